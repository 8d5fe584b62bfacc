// Transactions belong to the medium they change, end to end on the simulated MPC, where every SD
// card mounts at /sdcard. An update or uninstall on card A is cut off right after a step; card B,
// holding the same plugin and a preset of its user, takes A's place; the store started again
// leaves B as it was, offers B's plugin as usual, and names the drive to put back. Once A is back,
// a refresh finishes or undoes A's transaction, the user's files whole on both cards. Some rows
// also delete A's hidden stage while A is away, as a computer would.
#include "tests/e2e/install_mpc.h"
#include "client/StoreClient.h"

#include <optional>

namespace
{
using namespace kvotest;

const juce::File sdcard ("/sdcard");
const juce::File records ("/data/.kvo-store-transactions");
const juce::File velboOnCard ("/sdcard/VST2 Plugins/KVO - VST - KVO Velbo");
const char* const putBack = "Put back the drive last used as SD card to finish a transaction";

// The card `medium` at /sdcard in place of the one there, made the first time it is named.
void insert (const juce::String& medium)
{
    ASSERT_EQ (shell (std::string (std::getenv ("KVO_SANDBOX_MEDIUM")) + " /sdcard " + medium.toStdString()), 0) << medium;
}

// Velbo 1.2.0 on the card at /sdcard as a store installed it, with a preset its user saved.
void installVelbo (const juce::String& preset)
{
    ASSERT_TRUE (velboOnCard.getChildFile ("Presets").createDirectory().wasOk());
    ASSERT_TRUE (velboOnCard.getChildFile ("plugin.json").replaceWithText ("{\"uid\": \"0x51575642\", \"version\": \"1.2.0\"}\n"));
    ASSERT_TRUE (velboOnCard.getChildFile (".kvo-managed").replaceWithText ("51575642\n1.2.0\n", false, false, "\n"));
    ASSERT_TRUE (velboOnCard.getChildFile ("Presets/Mine.preset").replaceWithText (preset));
}

// Every file on the card with its text, so that a change anywhere shows.
juce::StringArray cardContents()
{
    juce::StringArray contents;
    for (const juce::String& path : listTree (sdcard))
        contents.add (path.endsWith ("/") ? path : path + " = " + sdcard.getChildFile (path).loadFileAsString());
    return contents;
}

// The stand-in's started transactions, counted by the process id file each leaves.
int startedTransactions()
{
    return juce::File (std::getenv ("SYSTEMD_RUN_STANDIN_DIR")).findChildFiles (juce::File::findFiles, false, "kvo-store-????*.pid").size();
}

TEST (MediaOnMpc, SwappedCardsWaitForTheirOwnTransaction)
{
    Scratch scratch;
    const juce::File velbo = scratch.folder.getChildFile ("velbo");
    writeReleaseFolder (velbo, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.3.0");
    std::vector<std::string> lines = velboSiteLines (scratch, velbo);
    lines.insert (lines.end(), { "drive /nvme", "store /nvme", "data", "systemd-run start", "medium /sdcard A1 size=100" });
    KVO_RUN_IN_SANDBOX (lines, "MediaInside.*");
}

TEST (MediaInside, SwappedCardsWaitForTheirOwnTransaction)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const struct
    {
        bool uninstall;         // an uninstall, else an update to 1.3.0
        const char* cutAfter;   // the script's step it dies after
        bool stageDeleted;      // A's hidden stage is deleted while A is away
        const char* version;    // velbo's version on A once it is back: finished 1.3.0, undone 1.2.0
    } rows[] = {
        { false, "begun", false, "1.2.0" },
        { false, "target-aside", false, "1.2.0" },
        { false, "committed", false, "1.3.0" },
        { true, "target-aside", false, "1.2.0" },
        { false, "target-aside", true, "1.2.0" },
        { false, "committed", true, "1.3.0" },
    };
    int number = 0;
    for (const auto& row : rows)
    {
        ++number;
        SCOPED_TRACE (juce::String (row.uninstall ? "uninstall" : "update") + " cut after " + row.cutAfter
                      + (row.stageDeleted ? ", stage deleted" : ""));
        const juce::String cardA = "A" + juce::String (number);
        const juce::String cardB = "B" + juce::String (number);
        insert (cardB);
        installVelbo ("preset on B");
        const juce::StringArray onB = cardContents();
        insert (cardA);
        installVelbo ("preset on A");
        const juce::StringArray onA = cardContents();

        // On A: prepared, then cut off right after the step, the store gone with the MPC software.
        std::optional<StoreOnMpc> store;
        store.emplace();
        store->refreshCatalog (update);
        const int started = startedTransactions();
        const juce::File cut = juce::File (std::getenv ("SYSTEMD_RUN_STANDIN_DIR")).getChildFile ("kill-after");
        if (row.uninstall)
        {
            store->press (requestUninstall);
            store->expectValue (uninstallNotice, 1.0f);
            ASSERT_TRUE (cut.replaceWithText (row.cutAfter));
            store->press (confirmUninstall);
        }
        else
        {
            store->chooseDrive (updatePlugin, "Current SD card", update);
            store->waitIdle (applyRestart);
            ASSERT_TRUE (cut.replaceWithText (row.cutAfter));
            store->press (apply);
        }
        ASSERT_TRUE (waitUntil ([&] { return startedTransactions() > started; })) << kvohost::screen (store->session);
        ASSERT_TRUE (transactionsEnded());
        store.reset();
        const auto stages = stagesOn (sdcard);
        ASSERT_EQ (stages.size(), 1);
        const juce::String stageName = stages[0].getFileName();
        const juce::File record = records.getChildFile (stageName.fromLastOccurrenceOf ("-", false, false));
        ASSERT_TRUE (record.existsAsFile());
        if (row.stageDeleted)
            ASSERT_TRUE (stages[0].deleteRecursively());

        // B in A's place: left as it was, its plugin offered as usual, the page naming A's drive.
        insert (cardB);
        store.emplace();
        store->press (refresh);
        store->expectStatusText (putBack);
        store->waitIdle (update);
        EXPECT_EQ (cardContents(), onB);
        EXPECT_TRUE (record.existsAsFile()) << "A's transaction waits for A";
        EXPECT_FALSE (records.getChildFile ("blocked").loadFileAsString().contains ("/sdcard")) << "waiting blocks nothing";

        // A back: one refresh settles its transaction.
        insert (cardA);
        store->press (refresh);
        store->expectLabel (statusLabel, "Store catalog refreshed");
        store->waitIdle (juce::String (row.version) == "1.3.0" ? current : update);
        EXPECT_FALSE (record.existsAsFile());
        EXPECT_FALSE (records.getChildFile ("waiting").existsAsFile());
        EXPECT_EQ (velboOnCard.getChildFile ("Presets/Mine.preset").loadFileAsString(), "preset on A");
        EXPECT_EQ (velboOnCard.getChildFile (".kvo-managed").loadFileAsString(), juce::String ("51575642\n") + row.version + "\n");
        if (juce::String (row.version) == "1.2.0")
            EXPECT_EQ (cardContents(), onA) << "undone: A as it was";
        for (const auto& path : listTree (sdcard))
            EXPECT_FALSE (path.contains (".kvo-store-")) << path;
        store.reset();
    }
}
} // namespace
