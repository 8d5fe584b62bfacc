// Transactions: the systemd-run command line and unit name as the stand-in records them, the
// confirmation failures that leave the stage on disk, the access checks, and the wait for the
// script's result (its text, the empty result, the time-out, and closing during the wait), and
// the record each stage gets before it is made.
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/DriveTree.h"
#include "tests/client/Sandbox.h"
#include "tests/install/drives_helpers.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

using namespace kvostore;
using kvotest::TempFolder;
using kvotest::thrown;

namespace
{
// A store with a module folder holding an apply script that reports its arguments beside the
// stage's record, and a stage made as the store makes one.
struct Transaction
{
    juce::File work = juce::File::createTempFile ("kvo-transaction");
    std::unique_ptr<Store> store { new Store() };
    juce::String hex;

    Transaction()
    {
        work.createDirectory();
        store->transactionRecords = work.getChildFile ("records");
        store->moduleFolder = work.getChildFile ("module");
        store->moduleFolder.createDirectory();
        const juce::String result = store->transactionRecords.getFullPathName() + "/${1##*.kvo-store-}.result";
        store->moduleFolder.getChildFile ("apply-store-release.sh")
            .replaceWithText ("printf '  Installed %s over %s  \\n' \"$4\" \"$5\" >\"" + result + ".part\"\n"
                              "mv \"" + result + ".part\" \"" + result + "\"\n",
                              false, false, "\n");
        makeStage (*store, work, "Cannot stage plugin on drive");
        hex = store->stage.getFileName().fromLastOccurrenceOf ("-", false, false);
        store->target = juce::File ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");
        store->uid = "51575642";
        store->version = "1.3.0";
        store->expected = "1.2.0";
        store->ready.store (true);
        store->installPhase.store (3);
    }

    ~Transaction() { work.deleteRecursively(); }

    // Read under the store's lock, as the host's control thread reads labels while the worker writes them.
    juce::String statusText()
    {
        std::lock_guard<std::mutex> hold (store->lock);
        return store->labels[layout::statusLabel] + store->labels[layout::statusLabel + 1] + store->labels[layout::statusLabel + 2];
    }
};

// The arguments of the stand-in's last call.
juce::StringArray lastCall()
{
    const juce::File calls = juce::File (std::getenv ("SYSTEMD_RUN_STANDIN_DIR")).getChildFile ("calls");
    const juce::StringArray lines = juce::StringArray::fromLines (calls.loadFileAsString().trimEnd());
    juce::StringArray call;
    // Each call is its arguments, one a line, then a line "--".
    for (int i = lines.size() - 2; i >= 0 && lines[i] != "--"; --i)
        call.insert (0, lines[i]);
    return call;
}

void standInMode (const char* mode)
{
    juce::File (std::getenv ("SYSTEMD_RUN_STANDIN_DIR")).getChildFile ("mode").replaceWithText (mode);
}

TEST (Transactions, NothingPrepared)
{
    Transaction t;
    t.store->handoff = true;
    EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "Prepare a release first");
    t.store->handoff = false;
    t.store->stage = juce::File();
    EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "Prepare a release first");
}

TEST (Transactions, AccessUnavailable)
{
    Transaction t;
    t.store->moduleFolder.getChildFile ("apply-store-release.sh").deleteFile();
    EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "MPC restart access unavailable");
    EXPECT_FALSE (t.store->handoff);
    discard (*t.store);
    EXPECT_FALSE (t.work.getChildFile (".kvo-store-" + t.hex).exists()) << "the worker's discard removes the stage";

    // In a user namespace without a mapping the effective user is not root. A process with
    // threads (a sanitizer's, the emulator's) cannot enter one, so this program starts again
    // inside one, made by unshare before the program's first thread exists.
    juce::StringArray command { "unshare", "--user", "--" };
    command.addArray (kvotest::emulated (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName()));
    command.add ("--gtest_filter=TransactionsUnprivilegedInside.*");
    const kvotest::ToolRun run = kvotest::runTool (command);
    ASSERT_EQ (kvotest::innerFailure (run), "") << kvotest::innerOutput (run);
}

TEST (TransactionsUnprivilegedInside, AccessUnavailable)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "runs in a user namespace without a mapping, started by an outer test";
    Transaction t;
    EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "MPC restart access unavailable");
}

// Root runs what the stage holds, so the script goes only into the folder this run made, holding
// its token; a stage changed since it was made is refused, with nothing written anywhere.
TEST (Transactions, ChangedStageTakesNoScript)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the script is handed over only as root";
    const struct
    {
        const char* what;
        std::function<void (const juce::File& stage, const juce::File& elsewhere)> arrange;
    } cases[] = {
        { "the stage is a link to a copy of it",
          [] (const juce::File& stage, const juce::File& elsewhere)
          {
              stage.getChildFile ("stage-token").copyFileTo (elsewhere.getChildFile ("stage-token"));
              stage.deleteRecursively();
              elsewhere.createSymbolicLink (stage, true);
          } },
        { "another folder took its path, holding its token",
          [] (const juce::File& stage, const juce::File& elsewhere)
          {
              stage.moveFileTo (elsewhere.getChildFile ("made"));
              stage.createDirectory();
              elsewhere.getChildFile ("made/stage-token").copyFileTo (stage.getChildFile ("stage-token"));
          } },
        { "its token changed", [] (const juce::File& stage, const juce::File&)
          { stage.getChildFile ("stage-token").replaceWithText ("ffffffffffffffffffffffffffffffff\n", false, false, "\n"); } },
        { "its token is a link", [] (const juce::File& stage, const juce::File& elsewhere)
          {
              stage.getChildFile ("stage-token").moveFileTo (elsewhere.getChildFile ("stage-token"));
              elsewhere.getChildFile ("stage-token").createSymbolicLink (stage.getChildFile ("stage-token"), true);
          } },
        { "a script link planted in it", [] (const juce::File& stage, const juce::File& elsewhere)
          { elsewhere.getChildFile ("apply.sh").createSymbolicLink (stage.getChildFile ("apply.sh"), true); } },
    };
    for (const auto& c : cases)
    {
        Transaction t;
        const juce::File elsewhere = t.work.getChildFile ("elsewhere");
        elsewhere.createDirectory();
        c.arrange (t.store->stage, elsewhere);
        const juce::StringArray before = kvotest::listTree (elsewhere);
        EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "MPC restart access unavailable") << c.what;
        EXPECT_FALSE (t.store->handoff) << c.what;
        EXPECT_EQ (kvotest::listTree (elsewhere), before) << c.what;
        EXPECT_FALSE (elsewhere.getChildFile ("apply.sh").existsAsFile()) << c.what;
    }
}

TEST (Transactions, ResultTexts)
{
    struct Case
    {
        const char* result;
        const char* shown;
    };
    const Case cases[] = {
        { "  Done  \n", "Done" },
        { "", "Operation result unavailable" },
        { " \n\t \r\n", "Operation result unavailable" },
    };
    for (const Case& c : cases)
    {
        Transaction t;
        t.store->handoff = true;
        // a result planted in the stage on a computer before Apply is never the transaction's
        t.store->stage.getChildFile ("result").replaceWithText ("Installed 9.9.9. Restarting MPC.");
        stageRecord (*t.store, t.store->stage).withFileExtension ("result").replaceWithText (c.result, false, false, nullptr);
        waitForTransaction (*t.store, "Installing KVO Velbo");
        EXPECT_EQ (t.statusText(), c.shown) << c.result;
        EXPECT_FALSE (t.store->ready.load());
        EXPECT_EQ (t.store->stage, juce::File());
        EXPECT_TRUE (t.work.getChildFile (".kvo-store-" + t.hex).isDirectory()) << "a handed-off stage stays";
    }
}

TEST (Transactions, ClosingEndsTheWaitSilently)
{
    Transaction t;
    t.store->handoff = true;
    std::thread waiting ([&t] { waitForTransaction (*t.store, "Installing KVO Velbo"); });
    usleep (250000);
    t.store->quit.store (true);
    waiting.join();
    EXPECT_EQ (t.statusText(), "");
    EXPECT_EQ (t.store->stage, t.work.getChildFile (".kvo-store-" + t.hex));
}

TEST (Transactions, NoResultTimesOut)
{
    Transaction t;
    t.store->handoff = true;
    waitForTransaction (*t.store, "Installing KVO Velbo");
    EXPECT_EQ (t.statusText(), "Operation timed out. Check the plugin list before retry.");
    EXPECT_FALSE (t.store->ready.load()) << "Apply is no longer offered";
    EXPECT_TRUE (t.work.getChildFile (".kvo-store-" + t.hex).isDirectory());
}

TEST (Transactions, ProgressPercent)
{
    struct Case
    {
        const char* line;
        int percent;
    };
    const Case cases[] = {
        { "checking 0 2147483648\n", 0 },
        { "checking 1073741824 2147483648", 30 },
        { "checking 2147483648 2147483648", 60 },
        { "keeping 1 2", 70 },
        { "deleting 512 512", 100 },
        { "deleting 0 0", 100 },
        { "checking 9 3", 60 },
        { "hashing 1 2", -1 },
        { "checking -1 2", -1 },
        { "checking 1", -1 },
        { "", -1 },
    };
    for (const Case& c : cases)
        EXPECT_EQ (progressPercent (c.line), c.percent) << c.line;
}

// The wait for the script set long, so that only what the script does can end it.
struct LongWait
{
    LongWait() { setenv ("KVO_STORE_RESULT_WAIT_MS", "3600000", 1); }
    ~LongWait() { unsetenv ("KVO_STORE_RESULT_WAIT_MS"); }
};

// The page shows how far the script is, and the result ends the wait.
TEST (Transactions, ProgressIsShownUntilTheResult)
{
    LongWait longWait;
    Transaction t;
    t.store->handoff = true;
    const juce::File record = stageRecord (*t.store, t.store->stage);
    record.withFileExtension ("progress").replaceWithText ("checking 1 2\n");
    std::thread waiting ([&t] { waitForTransaction (*t.store, "Installing KVO Velbo"); });
    while (t.statusText() != "Installing KVO Velbo: 30%")
        sched_yield();
    record.withFileExtension ("result").replaceWithText ("Updated to version 1.3.0. Restarting MPC.");
    waiting.join();
    EXPECT_EQ (t.statusText(), "Updated to version 1.3.0. Restarting MPC.");
}

// A run that died leaves no result to wait for: the store gives up at once, and by taking the
// restart claim, so that no restart of a script still around can follow unannounced.
TEST (Transactions, GivingUpTakesTheRestartClaim)
{
    LongWait longWait;
    Transaction t;
    t.store->handoff = true;
    const juce::File record = stageRecord (*t.store, t.store->stage);
    // a holder whose boot is not this one's is never alive
    record.withFileExtension ("run").replaceWithText (juce::String (::getpid()) + ":1:no-such-boot\n");
    waitForTransaction (*t.store, "Installing KVO Velbo");
    EXPECT_EQ (t.statusText(), "Operation timed out. Check the plugin list before retry.");
    char text[32] = {};
    const juce::String claim = record.getFullPathName() + ".restart";
    ASSERT_GT (::readlink (claim.toRawUTF8(), text, sizeof (text) - 1), 0);
    EXPECT_STREQ (text, "gave-up");
}

// ---- Stage records -------------------------------------------------------------------------

// The stages a folder holds.
int stagesIn (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".kvo-store-*").size();
}

// A made stage has its record; the store deletes both while it owns the stage and neither after a hand-off.
TEST (StageRecords, RecordFollowsTheStage)
{
    for (const bool handedOff : { false, true })
    {
        Transaction t;
        const juce::String firstToken = t.store->stageToken;
        const juce::File stage = makeStage (*t.store, t.work, "Cannot stage uninstall");
        const juce::File record = t.store->transactionRecords.getChildFile (stage.getFileName().fromLastOccurrenceOf ("-", false, false));
        EXPECT_EQ (stageRecord (*t.store, stage), record);
        const juce::String text = record.loadFileAsString();
        const juce::StringArray lines = juce::StringArray::fromLines (text);
        EXPECT_EQ (lines[0], stage.getFullPathName());
        EXPECT_TRUE (lines[1].startsWith (juce::String (::getpid()) + ":")) << "owned by this process: " << lines[1];
        EXPECT_TRUE (hexString (lines[2], 32)) << lines[2];
        EXPECT_EQ (text, lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + volumeId (t.work) + "\n") << "four lines, each ended";
        EXPECT_EQ (stage.getChildFile ("stage-token").loadFileAsString(), lines[2] + "\n");
        EXPECT_NE (lines[2], firstToken) << "a fresh token per stage";
        struct stat info {};
        ASSERT_EQ (::lstat (t.store->transactionRecords.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 07777, 0700u) << "the records folder is made private";

        t.store->handoff = handedOff;
        discard (*t.store);
        EXPECT_EQ (stage.isDirectory(), handedOff) << handedOff;
        EXPECT_EQ (record.existsAsFile(), handedOff) << handedOff;
    }
}

// A card swapped while a release is prepared: the store's discard deletes nothing at the stage's
// path that it did not make, and keeps the record, so that the stage on the card that was pulled
// is swept once that card is back.
TEST (StageRecords, DiscardAfterASwapKeepsTheRecord)
{
    const struct
    {
        const char* what;
        std::function<void (const juce::File& stage, const juce::File& pulled)> swap;
    } cases[] = {
        { "the card is pulled", [] (const juce::File& stage, const juce::File& pulled) { stage.moveFileTo (pulled); } },
        { "another card holds a folder of that name", [] (const juce::File& stage, const juce::File& pulled)
          {
              stage.moveFileTo (pulled);
              stage.getChildFile ("player/user.wav").create();
          } },
    };
    for (const auto& c : cases)
    {
        Transaction t;
        const juce::File stage = t.store->stage;
        const juce::File record = stageRecord (*t.store, stage);
        c.swap (stage, t.work.getChildFile ("pulled"));
        const juce::StringArray before = kvotest::listTree (t.work);
        discard (*t.store);
        EXPECT_EQ (kvotest::listTree (t.work), before) << c.what;
        EXPECT_TRUE (record.existsAsFile()) << c.what;
        EXPECT_EQ (t.store->stage, juce::File()) << c.what;
    }
}

// Staging is refused, with no stage and no record left anywhere, unless the record can be written
// into a real records folder and the stage made after it.
TEST (StageRecords, RefusedStagingLeavesNothing)
{
    const struct
    {
        const char* what;
        std::function<void (const juce::File& records, const juce::File& elsewhere, const juce::File& drive)> arrange;
    } cases[] = {
        { "records folder is a link to a folder",
          [] (const juce::File& records, const juce::File& elsewhere, const juce::File&) { elsewhere.createSymbolicLink (records, true); } },
        { "records folder is a dangling link",
          [] (const juce::File& records, const juce::File& elsewhere, const juce::File&)
          { elsewhere.getChildFile ("missing").createSymbolicLink (records, true); } },
        { "records folder is a file", [] (const juce::File& records, const juce::File&, const juce::File&) { records.replaceWithText ("x"); } },
        { "the drive is gone", [] (const juce::File&, const juce::File&, const juce::File& drive) { drive.deleteRecursively(); } },
    };
    for (const auto& c : cases)
    {
        Transaction t;
        t.store->transactionRecords = t.work.getChildFile ("fresh-records");
        const juce::File drive = t.work.getChildFile ("drive");
        const juce::File elsewhere = t.work.getChildFile ("elsewhere");
        drive.createDirectory();
        elsewhere.createDirectory();
        c.arrange (t.store->transactionRecords, elsewhere, drive);

        EXPECT_EQ (thrown ([&] { makeStage (*t.store, drive, "Cannot stage plugin on drive"); }), "Cannot stage plugin on drive") << c.what;
        EXPECT_EQ (stagesIn (drive), 0) << c.what;
        EXPECT_EQ (elsewhere.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << c.what;
        if (t.store->transactionRecords.isDirectory() && ! t.store->transactionRecords.isSymbolicLink())
            EXPECT_EQ (t.store->transactionRecords.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << c.what;
    }
}

// What a store that died while preparing left is swept at the next refresh; what a live store is
// still preparing, what a script was handed and what a script began stay.
TEST (StageRecords, SweptWhenTheirStoreDied)
{
    Transaction t;
    const juce::File drive = t.work.getChildFile ("drive");
    drive.createDirectory();
    const auto stageOf = [&] (const char* hex) { return drive.getChildFile (juce::String (".kvo-store-") + hex); };
    // the two-line form of the store before tokens, and the four-line form with a token and a volume id
    const auto deadRecord = [&] (const juce::File& stage)
    {
        t.store->transactionRecords.createDirectory();
        stageRecord (*t.store, stage).replaceWithText (stage.getFullPathName() + "\n1:1:another-boot\n");
    };
    const juce::String token = "0123456789abcdef0123456789abcdef";
    const auto tokenRecord = [&] (const juce::File& stage)
    {
        t.store->transactionRecords.createDirectory();
        stageRecord (*t.store, stage).replaceWithText (stage.getFullPathName() + "\n1:1:another-boot\n" + token + "\next:00\n", false, false, "\n");
    };
    const auto holdsToken = [&] (const juce::File& stage, const juce::String& text)
    { stage.getChildFile ("stage-token").replaceWithText (text, false, false, "\n"); };
    const struct
    {
        const char* what;
        const char* hex;
        std::function<void (const juce::File& stage)> arrange;
        bool swept;
    } cases[] = {
        { "its store died", "aaaaaaaaaaaaaaaaaaaaaaaa", [&] (const juce::File& stage) { deadRecord (stage); stage.getChildFile ("release.zip").create(); }, true },
        { "a live store prepares it", "bbbbbbbbbbbbbbbbbbbbbbbb", [&] (const juce::File& stage) { ASSERT_TRUE (recordStage (*t.store, stage, "0123456789abcdef0123456789abcdef", "")); }, false },
        { "handed to a script", "cccccccccccccccccccccccc", [&] (const juce::File& stage) { deadRecord (stage); stage.getChildFile ("apply.sh").create(); }, false },
        { "a script began it", "dddddddddddddddddddddddd",
          [&] (const juce::File& stage) { deadRecord (stage); stageRecord (*t.store, stage).withFileExtension ("journal").replaceWithText ("begin"); },
          false },
        { "a script runs it", "ffffffffffffffffffffffff",
          [&] (const juce::File& stage) { tokenRecord (stage); holdsToken (stage, token + "\n"); stageRecord (*t.store, stage).withFileExtension ("run").create(); },
          false },
        { "its store died, its token in place", "a0a0a0a0a0a0a0a0a0a0a0a0",
          [&] (const juce::File& stage) { tokenRecord (stage); holdsToken (stage, token + "\n"); stage.getChildFile ("player/x").create(); }, true },
        { "another medium's folder at its path", "b0b0b0b0b0b0b0b0b0b0b0b0",
          [&] (const juce::File& stage) { tokenRecord (stage); stage.getChildFile ("user.wav").create(); }, false },
        { "another token at its path", "c0c0c0c0c0c0c0c0c0c0c0c0",
          [&] (const juce::File& stage) { tokenRecord (stage); holdsToken (stage, "ffffffffffffffffffffffffffffffff\n"); }, false },
        { "its token behind a link", "d0d0d0d0d0d0d0d0d0d0d0d0",
          [&] (const juce::File& stage)
          {
              tokenRecord (stage);
              holdsToken (t.work, token + "\n");
              t.work.getChildFile ("stage-token").createSymbolicLink (stage.getChildFile ("stage-token"), true);
          },
          false },
    };
    for (const auto& c : cases)
    {
        const juce::File stage = stageOf (c.hex);
        stage.createDirectory();
        c.arrange (stage);
    }
    // a stage on a drive that is not mounted now: its record waits for the drive
    const juce::File elsewhere = t.work.getChildFile ("unplugged/.kvo-store-eeeeeeeeeeeeeeeeeeeeeeee");
    deadRecord (elsewhere);
    // a stage path that is a link to a folder holding the token: never followed, never deleted
    const juce::File linked = stageOf ("e0e0e0e0e0e0e0e0e0e0e0e0");
    const juce::File outside = t.work.getChildFile ("outside");
    outside.getChildFile ("keep").create();
    holdsToken (outside, token + "\n");
    outside.createSymbolicLink (linked, true);
    tokenRecord (linked);

    sweepStages (*t.store);
    for (const auto& c : cases)
    {
        EXPECT_EQ (stageOf (c.hex).exists(), ! c.swept) << c.what;
        EXPECT_EQ (stageRecord (*t.store, stageOf (c.hex)).exists(), ! c.swept) << c.what;
    }
    EXPECT_TRUE (stageRecord (*t.store, elsewhere).existsAsFile()) << "the unplugged drive's record stays";
    EXPECT_TRUE (stageRecord (*t.store, linked).existsAsFile());
    EXPECT_TRUE (outside.getChildFile ("keep").existsAsFile());
    EXPECT_TRUE (stageOf ("b0b0b0b0b0b0b0b0b0b0b0b0").getChildFile ("user.wav").existsAsFile()) << "another medium's files are untouched";
}

// A drive the last recovery could not settle takes no new stage; another drive does.
TEST (StageRecords, BlockedDriveTakesNoStage)
{
    Transaction t;
    const juce::File blocked = t.work.getChildFile ("sdcard");
    const juce::File other = t.work.getChildFile ("nvme");
    blocked.createDirectory();
    other.createDirectory();
    t.store->transactionRecords.createDirectory();
    t.store->transactionRecords.getChildFile ("blocked").replaceWithText (blocked.getFullPathName() + "\n");
    EXPECT_EQ (thrown ([&] { makeStage (*t.store, blocked, "Cannot stage plugin on drive"); }),
               "An earlier transaction on sdcard is unfinished");
    EXPECT_EQ (stagesIn (blocked), 0);
    EXPECT_NO_THROW (makeStage (*t.store, other, "Cannot stage plugin on drive"));
}

// ---- A full drive ---------------------------------------------------------------------------

TEST (StageRecords, FullDrive)
{
    KVO_RUN_IN_SANDBOX (std::vector<std::string> ({ "drive /media/FULL size=8" }), "FullDriveInside.*");
}

// On a drive filled to its last MiB, a write that does not fit fails with its step's message and
// leaves no torn file.
TEST (FullDriveInside, WritesFailWithTheirMessage)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File drive ("/media/FULL");
    const juce::File filler = drive.getChildFile ("filler");
    const int64_t fill = freeSpace (drive) - (1 << 20);
    ASSERT_GT (fill, 0);
    ASSERT_EQ (std::system (("fallocate -l " + std::to_string (fill) + " '" + filler.getFullPathName().toStdString() + "'").c_str()), 0);

    const juce::String big = juce::String::repeatedString ("0123456789abcdef", 1 << 17);
    EXPECT_FALSE (writeText (drive.getChildFile ("big.txt"), big));
    EXPECT_FALSE (drive.getChildFile ("big.txt").exists()) << "no torn file";

    Transaction t;
    t.store->stage = drive.getChildFile (".kvo-store-" + t.hex);
    ASSERT_TRUE (t.store->stage.getChildFile ("player").createDirectory());
    StagedRelease release { "51575642", "1.3.0", {} };
    for (int i = 0; i < 20000; ++i)
        release.checksums.add (checksumLine (juce::String::repeatedString ("0", 64), "Presets/" + juce::String (i) + ".preset"));
    EXPECT_EQ (thrown ([&] { sealStage (*t.store, release, "Cannot save staged release"); }), "Cannot save staged release");
    EXPECT_FALSE (t.store->stage.getChildFile ("player/.kvo-managed").exists()) << "never marked";
}

// ---- Through the systemd-run stand-in ------------------------------------------------------

TEST (Transactions, ThroughTheStandIn)
{
    KVO_RUN_IN_SANDBOX (std::vector<std::string> ({ "systemd-run start" }), "TransactionsInside.*");
}

TEST (TransactionsInside, CommandLineAndResult)
{
    KVO_INSIDE_SANDBOX_ONLY();
    for (const bool withLibrary : { false, true })
    {
        Transaction t;
        standInMode ("start");
        if (withLibrary)
            t.store->library = juce::File ("/nvme/KVO Tavorin Library");
        applyRelease (*t.store);

        const juce::String stage = t.work.getChildFile (".kvo-store-" + t.hex).getFullPathName();
        juce::StringArray expected { "--unit=kvo-store-" + t.hex, "--collect", "/bin/sh", stage + "/apply.sh", stage,
                                     "/nvme/VST2 Plugins/KVO - VST - KVO Velbo", "51575642", "1.3.0", "1.2.0" };
        if (withLibrary)
            expected.add ("/nvme/KVO Tavorin Library");
        EXPECT_EQ (lastCall(), expected);
        EXPECT_EQ (t.statusText(), "Installed 1.3.0 over 1.2.0");
        EXPECT_TRUE (juce::File (stage + "/apply.sh").existsAsFile());
        EXPECT_TRUE (juce::File (stage).isDirectory()) << "the script owns the stage";
        EXPECT_EQ (t.store->installPhase.load(), 0);
    }
}

TEST (TransactionsInside, UnconfirmedServiceKeepsTheStage)
{
    KVO_INSIDE_SANDBOX_ONLY();
    for (const char* mode : { "fail", "hang" })
    {
        Transaction t;
        standInMode (mode);
        EXPECT_EQ (thrown ([&] { applyRelease (*t.store); }), "MPC transaction did not confirm") << mode;
        EXPECT_TRUE (t.store->handoff) << mode;
        discard (*t.store);
        EXPECT_TRUE (t.work.getChildFile (".kvo-store-" + t.hex).isDirectory()) << mode;
        EXPECT_EQ (t.store->stage, juce::File()) << mode;
    }
    standInMode ("start");
}
} // namespace
