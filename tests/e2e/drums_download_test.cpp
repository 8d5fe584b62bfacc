// Drum downloads end to end into real simulated drives: free names, hostile archives, stops,
// unplugged drives, linked kit folders, two instances at once, and the room check on a small drive.
#include "tests/e2e/drums_mpc.h"
#include "tests/drums/Waves.h"
#include "tests/DriveTree.h"
#include "drums/DrumKits.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <set>

namespace
{
using namespace kvotest;

// Builds one sample entry by splicing the id and name unescaped into JSON text, so neither may
// hold a quote or backslash; every sound is at rate 8000, and `ms` sets its length, 20 unless
// given.
juce::var sound (const juce::String& id, const juce::String& name, int ms = 20)
{
    return parse ("{\"id\": \"" + id.toStdString() + "\", \"name\": \"" + name.toStdString() + "\", \"ms\": " + std::to_string (ms)
                  + ", \"rate\": 8000}");
}

// Every kit gets genre "trap", which is why each test reaches its kits through `kitTrap`; the
// returned var takes over the reference-counted object.
juce::var kit (const juce::String& id, const juce::String& name, const juce::Array<juce::var>& sounds)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("name", name);
    object->setProperty ("genre", "trap");
    object->setProperty ("samples", sounds);
    return object;
}

// Trap kits in page order: 808 Kit 1, Drums (2), Bad: Kit, Evil Kit, Big Kit, Slow Kit.
juce::File downloadTree (const juce::File& folder)
{
    // Kits go in page order because `openKit` addresses them by row: 0 is 808 Kit 1, 3 Evil Kit, 4
    // Big Kit, 5 Slow Kit.
    juce::Array<juce::var> kits;
    // The second sound's name holds a slash, so it cannot serve as a file name; the test expects
    // it saved under its id as "hard.wav".
    kits.add (kit ("808-kit", "808 Kit 1", { sound ("kick", "Kick"), sound ("hard", "Kick/Hard") }));
    kits.add (kit ("drums-2", "Drums (2)", { sound ("kick", "Kick") }));
    kits.add (kit ("colon-kit", "Bad: Kit", { sound ("kick", "Kick") }));
    kits.add (kit ("evil-kit", "Evil Kit", { sound ("kick", "Kick") }));
    // The 9000 ms length gives a large sound, and the big kit's archive is also trickled by the
    // rules, so a stop lands while it is still downloading.
    kits.add (kit ("big-kit", "Big Kit", { sound ("long", "Long", 9000) }));
    kits.add (kit ("slow-kit", "Slow Kit", { sound ("slow", "Slow", 5000) }));
    auto* description = new juce::DynamicObject();
    description->setProperty ("kits", kits);
    const juce::File tree = drumTree (folder, description);
    // Overwrites the published evil kit archive with one holding a "../" entry, which the kit
    // download must refuse.
    EXPECT_TRUE (writeZip (tree.getChildFile ("drum-kits/evil-kit/kit.zip"), { { "ok.wav", "x" }, { "../evil.wav", "y" } }));
    return tree;
}

// Lists only direct children, sorted case-sensitively, so upper case sorts first: "Sounds" comes
// before "hard.wav".
juce::StringArray listing (const juce::File& folder)
{
    juce::StringArray names;
    for (const juce::File& child : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (child.getFileName());
    names.sort (false);
    return names;
}

// From the kits page, opens kit row `row` and its "All sounds" list when `sounds`.
void openKit (Plugin& plugin, int row, bool sounds)
{
    // `kitMode` steps in 0.2 per page level: 0.4 is an open kit and 0.6 its sound list, which
    // `backToKits` walks back one step at a time.
    plugin.press (kitOpen0 + row);
    plugin.expectValue (kitMode, 0.4f);
    if (! sounds)
        return;
    // Inside an open kit, row 0 is the "All sounds" entry, so the same button opens the list.
    plugin.press (kitOpen0);
    plugin.expectValue (kitMode, 0.6f);
}

void backToKits (Plugin& plugin)
{
    // Presses back until the mode is at or below 0.3, waiting on each level so the next press
    // never reaches a page mid-change; from 0.6 that is two presses, 0.6 to 0.4 to 0.2.
    while (plugin.value (kitMode) > 0.3f)
    {
        const float mode = plugin.value (kitMode);
        plugin.press (kitBack);
        plugin.expectValue (kitMode, mode - 0.2f);
    }
}

// One service rule per line: a route, the word trickle and a number, slowing the big archive and
// the slow sound so a stop or an unplug can happen mid-transfer.
const std::string trickle = "/drum-kits/big-kit/kit.zip trickle 200000\n/drum-kits/slow-kit/sounds/slow.wav trickle 20000\n";

// Outer half: publishes the tree and rules outside, then reruns the named inside test in the
// sandbox with the service serving them.
TEST (DrumDownloadsOnMpc, NamesRefusalsAndStops)
{
    Scratch scratch;
    const juce::File tree = downloadTree (scratch.folder);
    const juce::File rules = scratch.folder.getChildFile ("rules");
    rules.replaceWithText (trickle);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() + " rules=" + rules.getFullPathName().toStdString() },
                        "DrumDownloadsInside.NamesRefusalsAndStops");
}

// The sections run in sequence and depend on each other: each relies on the folders and the page
// left by the one before.
TEST (DrumDownloadsInside, NamesRefusalsAndStops)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File stick = drives.add ("STICK");
    const juce::File kits = stick.getChildFile ("Kits");
    kits.createDirectory();
    Plugin plugin;
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "5 of 6");

    // Without a folder the chooser opens instead of a download.
    openKit (plugin, 0, false);
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Choose a folder and retry");
    // A download refused for lack of a folder leaves the mode at 0.8; one back press returns to
    // the kit at 0.4.
    EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.8f);
    plugin.press (kitBack);
    plugin.expectValue (kitMode, 0.4f);
    // Drive row 0 is STICK, the only drive added, and "Kits" is the folder created above.
    plugin.chooseFolder (0, { "Kits" });
    EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.4f);

    // Kits always get a new folder; sounds gather in the kit's folder under free names.
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Saved 808 Kit 1");
    // A second whole-kit download never reuses the taken folder; it gets a "_2" suffix.
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Saved 808 Kit 1_2");
    plugin.press (kitOpen0);
    plugin.expectValue (kitMode, 0.6f);
    plugin.press (kitDownload0);
    plugin.expectStatus ("Saved Kick.wav");
    // A repeated single sound is numbered "Kick2.wav", with no underscore, unlike kit folders.
    plugin.press (kitDownload0);
    plugin.expectStatus ("Saved Kick2.wav");
    plugin.press (kitDownload1);
    plugin.expectStatus ("Saved hard.wav");
    EXPECT_EQ (listing (kits.getChildFile ("808 Kit 1")), juce::StringArray ({ "Kick.wav", "Kick2.wav", "Sounds", "hard.wav" }));

    backToKits (plugin);
    openKit (plugin, 1, false);
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Saved Drums (2)");
    plugin.press (kitDownloadAll);
    // A name already ending in "(2)" steps to "(3)" rather than taking a "_2" suffix.
    plugin.expectStatus ("Saved Drums (3)");
    backToKits (plugin);
    openKit (plugin, 2, false);
    plugin.press (kitDownloadAll);
    // The colon makes the kit name unusable, so the folder is named by the kit's id.
    plugin.expectStatus ("Saved colon-kit");

    // Refusals leave the folder as it was: no stage, no partial kit.
    const juce::StringArray before = listing (kits);
    backToKits (plugin);
    openKit (plugin, 3, false);
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Unsafe drum kit path");
    EXPECT_EQ (listing (kits), before);

    backToKits (plugin);
    openKit (plugin, 4, true);
    // Puts a symlink to /tmp where the Big Kit folder would go; the sound download must refuse to
    // follow it.
    ASSERT_EQ (::symlink ("/tmp", kits.getChildFile ("Big Kit").getFullPathName().toRawUTF8()), 0);
    plugin.press (kitDownload0);
    plugin.expectStatus ("Kit folder is unsafe");
    // `deleteFile` removes the link itself, so /tmp is untouched and the listing can be compared
    // again.
    kits.getChildFile ("Big Kit").deleteFile();
    EXPECT_EQ (listing (kits), before);

    plugin.press (kitBack);
    plugin.expectValue (kitMode, 0.4f);
    // The trickled archive keeps the status on the downloading label long enough for the stop
    // press.
    plugin.press (kitDownloadAll);
    plugin.expectLabel (kitStatus0, "Downloading kit\xe2\x80\xa6");
    // `pressNow`, because `press` waits for an idle store and would not land while the download
    // runs.
    plugin.pressNow (kitStop);
    plugin.expectStatus ("Download cancelled");
    EXPECT_EQ (listing (kits), before);

    // The drive goes away after the sound arrived: nothing is published.
    backToKits (plugin);
    openKit (plugin, 5, true);
    plugin.press (kitDownload0);
    plugin.expectLabel (kitStatus0, "Downloading sound\xe2\x80\xa6");
    // The pause lets the trickled sound transfer get under way before the drive is pulled.
    juce::Thread::sleep (300);
    // A lazy unmount, after which the listing reads the backing folder under `drives.work`, since
    // /media/STICK no longer holds the drive.
    drives.unplug (stick);
    plugin.expectStatus ("Download stopped");
    EXPECT_EQ (listing (drives.work.getChildFile ("STICK/Kits")), before);
}

// Names the store and its transaction scripts own never become a kit's name, even at a drive root.
TEST (DrumDownloadsOnMpc, ReservedNamesBecomeIds)
{
    Scratch scratch;
    juce::Array<juce::var> kits;
    // The kit name carries the store's reserved prefix, so the kit must fall back to its id.
    kits.add (kit ("stage-kit", ".kvo-store-0123456789abcdef01234567", { sound ("kick", "Kick") }));
    kits.add (kit ("synths", "Synths", { sound ("kick", "Kick") }));
    auto* description = new juce::DynamicObject();
    description->setProperty ("kits", kits);
    const juce::File tree = drumTree (scratch.folder, description);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumDownloadsInside.ReservedNamesBecomeIds");
}

TEST (DrumDownloadsInside, ReservedNamesBecomeIds)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File stick = drives.add ("STICK");
    Plugin plugin;
    plugin.press (kitTrap);
    plugin.expectLabel (kitRange, "1" + dash() + "2 of 2");
    // An empty folder list selects the drive root itself, so kits land directly in /media/STICK.
    plugin.chooseFolder (0, {});

    openKit (plugin, 0, false);
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Saved stage-kit");
    // The root holds only the kit folder: no staging folder or other store file remains.
    EXPECT_EQ (listing (stick), juce::StringArray ({ "stage-kit" }));

    // An id that is itself reserved leaves nothing to name the kit by.
    backToKits (plugin);
    openKit (plugin, 1, false);
    plugin.press (kitDownloadAll);
    plugin.expectStatus ("Invalid drum file name");
    EXPECT_EQ (listing (stick), juce::StringArray ({ "stage-kit" }));
}

// A kit holding a plugin's discovery file and a module, aimed by a remembered choice at the folder
// the host loads plugins from on an exFAT card (where case and trailing dots do not tell names
// apart): refused before anything is fetched, and nothing is written to the card.
TEST (DrumDownloadsOnMpc, NothingLandsWhereTheHostLoadsPlugins)
{
    Scratch scratch;
    juce::Array<juce::var> kits;
    kits.add (kit ("plugin-kit", "Plugin Kit", { sound ("kick", "Kick") }));
    auto* description = new juce::DynamicObject();
    description->setProperty ("kits", kits);
    const juce::File tree = drumTree (scratch.folder, description);
    EXPECT_TRUE (writeZip (tree.getChildFile ("drum-kits/plugin-kit/kit.zip"),
                           { { "plugin.json", "{\"name\": \"Plugin Kit\"}" }, { "plugin-kit.so", "\x7f" "ELF" } }));
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "drive /media/CARD exfat size=16", "data", "service " + tree.getFullPathName().toStdString() }),
                        "DrumDownloadsInside.NothingLandsWhereTheHostLoadsPlugins");
}

TEST (DrumDownloadsInside, NothingLandsWhereTheHostLoadsPlugins)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File card ("/media/CARD");
    // Creates the Kits subfolder so the third choice names an existing path.
    ASSERT_TRUE (card.getChildFile ("VST2 Plugins/Kits").createDirectory().wasOk());
    ASSERT_TRUE (juce::File ("/data/.kvo-store-state").createDirectory().wasOk());
    const juce::File remembered ("/data/.kvo-store-state/drum-kit-folder");
    // Three spellings of the plugin folder that exFAT treats as one: exact, lower case, and upper
    // case with a trailing dot plus the Kits subfolder.
    for (const char* choice : { "/media/CARD/VST2 Plugins", "/media/CARD/vst2 plugins", "/media/CARD/VST2 PLUGINS./Kits" })
    {
        ASSERT_TRUE (remembered.replaceWithText (choice));
        // Per-choice snapshot of the card; `treeChanges` must report nothing afterwards.
        const juce::StringArray before = kvotest::listTree (card);
        // Each pass loads a new store instance with that choice remembered.
        Plugin plugin;
        plugin.press (kitTrap);
        plugin.expectLabel (kitRange, "1" + dash() + "1 of 1");
        // The rejected choice is not shown; the two destination lines together read as the prompt.
        EXPECT_EQ (plugin.text (kitDestination0) + plugin.text (kitDestination1), "Choose a download folder") << choice;
        openKit (plugin, 0, false);
        plugin.press (kitDownloadAll);
        plugin.expectStatus ("Choose a folder and retry");
        EXPECT_FLOAT_EQ (plugin.value (kitMode), 0.8f) << choice;
        // The service log shows no request for the archive: the refusal comes before any fetch.
        EXPECT_EQ (requestsFor ("/drum-kits/plugin-kit/kit.zip"), 0) << choice;
        EXPECT_EQ (kvotest::treeChanges (before, kvotest::listTree (card)), "") << choice;
    }
}

TEST (DrumDownloadsOnMpc, TwoInstancesAndTheRoomCheck)
{
    Scratch scratch;
    const juce::File tree = downloadTree (scratch.folder);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "DrumDownloadsInside.TwoInstancesAndTheRoomCheck");
}

TEST (DrumDownloadsInside, TwoInstancesAndTheRoomCheck)
{
    KVO_INSIDE_SANDBOX_ONLY();
    Drives drives;
    const juce::File kits = drives.add ("STICK").getChildFile ("Kits");
    kits.createDirectory();
    juce::File ("/data/.kvo-store-state").createDirectory();
    // Both instances read the remembered folder, so neither needs the chooser.
    juce::File ("/data/.kvo-store-state/drum-kit-folder").replaceWithText ("/media/STICK/Kits");
    {
        // Both instances share /data and the drive; closing this scope unloads them before the
        // room check.
        Plugin first, second;
        for (Plugin* plugin : { &first, &second })
        {
            plugin->press (kitTrap);
            plugin->expectLabel (kitDestination0, "/media/STICK/Kits");
            openKit (*plugin, 0, false);
        }
        first.press (kitDownloadAll);
        // The second press follows at once so the two downloads overlap and race for the same free
        // name.
        second.press (kitDownloadAll);
        // Either may finish first; together they hold both names.
        std::set<std::string> saved;
        // Polls up to 2000 times at 10 ms, rebuilding the set from both status lines each time; if
        // both reported the same name, the set stays at one and the loop runs out.
        for (int wait = 0; wait < 2000 && saved.size() < 2; ++wait)
        {
            juce::Thread::sleep (10);
            saved.clear();
            for (Plugin* plugin : { &first, &second })
                if (plugin->text (kitStatus0).rfind ("Saved ", 0) == 0)
                    saved.insert (plugin->text (kitStatus0));
        }
        EXPECT_EQ (saved, (std::set<std::string> { "Saved 808 Kit 1", "Saved 808 Kit 1_2" }));
        EXPECT_EQ (listing (kits), juce::StringArray ({ "808 Kit 1", "808 Kit 1_2" }));
    }

    // A kit that would leave less than the margin free is refused; one byte less fits.
    const juce::File small = drives.loop ("SMALL", 48);
    const juce::File output = small.getChildFile ("kit");
    output.createDirectory();
    struct statvfs volume {};
    ASSERT_EQ (::statvfs (output.getFullPathName().toRawUTF8(), &volume), 0);
    // Room open to unprivileged writes: available blocks `f_bavail` times fragment size
    // `f_frsize`.
    const auto room = static_cast<size_t> (static_cast<int64_t> (volume.f_bavail) * static_cast<int64_t> (volume.f_frsize));
    const juce::File archive = drives.work.getChildFile ("room.zip");
    const struct
    {
        size_t size;
        std::string error;
    } rows[] = { { room - kvostore::spaceMargin, "Insufficient room for this kit" }, { room - kvostore::spaceMargin - 1, "" } };
    for (const auto& row : rows)
    {
        // The archive sits under `drives.work`, off the small drive, and zeros compress well at
        // level 9, so only the unpacked size weighs against the room.
        ASSERT_TRUE (writeZip (archive, { { "big.wav", std::string (row.size, '\0') } }, 9));
        // The cancel flag is never set, so only the room check can stop the unpack.
        std::atomic<bool> cancel { false };
        std::string error;
        try
        {
            // Calls the unpacker directly; a refusal arrives as a `runtime_error` whose message is
            // compared with the row's expected error.
            kvostore::unpackDrumKit (archive, output, cancel);
        }
        catch (const std::runtime_error& thrown)
        {
            error = thrown.what();
        }
        EXPECT_EQ (error, row.error) << row.size;
        // Deletes the unpacked file so the next row measures against the same free room.
        output.getChildFile ("big.wav").deleteFile();
    }
}
// The final move of a download never replaces what another process put under the free name a
// moment before, on a file system with a no-replace rename and on exFAT, which has neither that
// nor hard links.
TEST (DrumDownloadsOnMpc, FinalMoveNeverReplaces)
{
    // An exFAT drive and a default drive, covering both ways the move can be done.
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "drive /media/EXFAT exfat size=16", "drive /media/STICK" }),
                        "DrumDownloadsInside.FinalMoveNeverReplaces");
}

TEST (DrumDownloadsInside, FinalMoveNeverReplaces)
{
    KVO_INSIDE_SANDBOX_ONLY();
    for (const char* drive : { "/media/STICK", "/media/EXFAT" })
    {
        const juce::File root (drive);
        // The staging folder sits on the same drive as the target, so the move stays within one
        // file system.
        const juce::File stage = root.getChildFile (".stage");
        ASSERT_TRUE (stage.createDirectory().wasOk()) << drive;
        // Four cases, file or folder to a free or a taken name; a taken folder is an empty one.
        const struct
        {
            const char* what;
            bool folder;
            bool taken;
        } rows[] = { { "file to a free name", false, false }, { "file to a taken name", false, true },
                     { "folder to a free name", true, false }, { "folder to a taken empty folder", true, true } };
        for (const auto& row : rows)
        {
            const juce::File from = stage.getChildFile ("staged");
            const juce::File to = root.getChildFile (row.what);
            ASSERT_TRUE (row.folder ? from.createDirectory().wasOk() : from.replaceWithText ("new")) << drive << ": " << row.what;
            if (row.folder)
                from.getChildFile ("Kick.wav").replaceWithText ("new");
            if (row.taken)
                ASSERT_TRUE (row.folder ? to.createDirectory().wasOk() : to.replaceWithText ("theirs")) << drive << ": " << row.what;

            // The move returns 0 on success and `EEXIST` when anything already occupies the name.
            EXPECT_EQ (kvostore::moveWithoutReplacing (from, to), row.taken ? EEXIST : 0) << drive << ": " << row.what;
            const juce::File content = row.folder ? to.getChildFile ("Kick.wav") : to;
            // For a taken folder the empty folder stays empty, so the missing Kick.wav reads as
            // ""; a taken file keeps "theirs".
            EXPECT_EQ (content.loadFileAsString(), row.taken ? (row.folder ? "" : "theirs") : "new") << drive << ": " << row.what;
            // After a refusal the staged source is still in place; after success it is gone.
            EXPECT_EQ (from.exists(), row.taken) << drive << ": " << row.what;
            // Clears both paths so the next row starts with a free name and a fresh source.
            from.deleteRecursively();
            to.deleteRecursively();
        }
        stage.deleteRecursively();
    }
}
} // namespace
