// Uninstalls end to end on the simulated MPC: the confirmation, the plan made again at the
// confirmation, and the real removal script started through the systemd-run stand-in. Each case
// lists the drive before and after: exactly the store's files go, everything else stays as it was.
#include "tests/e2e/install_mpc.h"
#include "tests/library/library_fixtures.h"
#include "client/StoreClient.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace
{
using namespace kvotest;

const juce::File nvme ("/nvme");
const juce::File emptyStick ("/media/EMPTY");
const juce::File stick ("/media/STICK");
const juce::File ferrowFolder ("/media/EMPTY/VST2 Plugins/KVO - VST - KVO Ferrow");
const juce::File velboFolder ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");
const juce::File drovikFolder ("/nvme/VST2 Plugins/KVO - VST - KVO Drovik");

// Asks to uninstall the selection and waits for the confirmation.
void request (StoreOnMpc& store, const std::string& message)
{
    store.press (requestUninstall);
    store.expectValue (uninstallNotice, 1.0f);
    store.expectStatusText (message);
}

// Asks to uninstall the selection and waits for the refusal; the confirmation stays closed.
void refused (StoreOnMpc& store, int action, const std::string& message)
{
    store.press (requestUninstall);
    store.expectStatusText (message);
    store.waitIdle (action);
    EXPECT_EQ (store.value (uninstallNotice), 0.0f);
}

TEST (UninstallOnMpc, OnlyWhatTheStoreInstalled)
{
    Scratch scratch;
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    ferrow.getChildFile ("Presets/Factory.preset").create();
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("ferrow"), entry ("velbo"), entry ("drovik"), entry ("pell"), entry ("tavorin") } },
        { "releases", juce::Array<juce::var> { release ("ferrow", "1.0.0"), release ("velbo", "1.2.0"), release ("drovik", "1.0.0"),
                                               release ("pell", "1.0.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("ferrow", ferrow) } },
    });
    const juce::File text = scratch.folder.getChildFile ("site.json");
    text.replaceWithText (juce::JSON::toString (description));
    const juce::File tree = scratch.folder.getChildFile ("tree");
    ASSERT_EQ (publish ({ "site", text.getFullPathName(), tree.getFullPathName() }), "");
    const std::vector<std::string> lines { "service " + tree.getFullPathName().toStdString(), "drive /nvme", "drive /media/EMPTY",
                                           "drive /media/STICK", "store /nvme", "data", "systemd-run start",
                                           "plugin /nvme velbo version=1.2.0", "plugin /nvme drovik marker=no",
                                           "plugin /media/STICK pell version=1.0.0", "drive /sdcard",
                                           "plugin /sdcard tavorin version=3.0.2" };
    KVO_RUN_IN_SANDBOX (lines, "UninstallInside.*");
}

// The store installs ferrow, then: the confirmation dismissed; the folder changed while the
// confirmation is open; a preset of the user's kept through the removal.
TEST (UninstallInside, PluginTheStoreInstalled)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (installable);
    store.chooseDrive (prepare, "EMPTY", installable);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    store.press (apply);
    store.expectStatusText ("Installed version 1.0.0. Restarting MPC.");
    ASSERT_TRUE (transactionsEnded());
    // A fresh look at the page, as after the restart.
    store.refreshCatalog (current);
    EXPECT_EQ (store.text (selectedLabel), "Title ferrow");
    const juce::StringArray installed = listTree (emptyStick);

    request (store, "Confirm to remove the plugin");
    EXPECT_EQ (store.text (uninstallScope), "Remove factory content");
    store.press (dismissUninstall);
    store.expectValue (uninstallNotice, 0.0f);
    expectUnchanged (installed, emptyStick);

    struct Change
    {
        const char* name;
        std::function<void()> make, undo;
    };
    const juce::File preset = ferrowFolder.getChildFile ("Presets/Factory.preset");
    const juce::File added = ferrowFolder.getChildFile ("Presets/Added.preset");
    const juce::File aside = ferrowFolder.getParentDirectory().getChildFile ("readme-aside");
    const Change changes[] = {
        { "a file added", [&] { added.replaceWithText ("mine"); }, [&] { added.deleteFile(); } },
        { "a file changed", [&] { preset.replaceWithText ("edited"); }, [&] { preset.replaceWithText (""); } },
        { "a file removed", [&] { ferrowFolder.getChildFile ("readme.txt").moveFileTo (aside); },
          [&] { aside.moveFileTo (ferrowFolder.getChildFile ("readme.txt")); } },
    };
    for (const Change& change : changes)
    {
        SCOPED_TRACE (change.name);
        request (store, "Confirm to remove the plugin");
        change.make();
        const juce::StringArray changed = listTree (emptyStick);
        store.press (confirmUninstall);
        store.expectStatusText ("Plugin changed. Reopen uninstall.");
        store.waitIdle (current);
        EXPECT_EQ (store.value (uninstallNotice), 0.0f);
        expectUnchanged (changed, emptyStick);
        change.undo();
    }

    // The user saved a preset in the plugin's folder and edited one the store installed: both stay.
    added.replaceWithText ("mine");
    preset.replaceWithText ("edited");
    request (store, "Confirm to remove the plugin. Files you added stay");
    store.press (confirmUninstall);
    store.expectStatusText ("Plugin removed. Your files stay. Restarting MPC.");
    // The folder left holds the user's files alone: no install, and an install would join it.
    store.expectLabel (installedLabel, "Available");
    store.waitIdle (installable);
    EXPECT_EQ (store.value (uninstallAvailable), 0.0f);
    ASSERT_TRUE (transactionsEnded());
    const juce::String folder = "VST2 Plugins/KVO - VST - KVO Ferrow/";
    juce::StringArray expected = withoutFinishedStages (installed);
    for (int i = expected.size(); --i >= 0;)
        if (expected[i].startsWith (folder) && expected[i] != folder && ! expected[i].contains ("Presets"))
            expected.remove (i);
    expected.add ("VST2 Plugins/KVO - VST - KVO Ferrow/Presets/Added.preset");
    expected.sort (false);
    EXPECT_EQ (treeChanges (expected, withoutFinishedStages (listTree (emptyStick))), "");
    EXPECT_EQ (added.loadFileAsString(), "mine");
    EXPECT_EQ (preset.loadFileAsString(), "edited");
}

// Refusals leave the drives as they were and the worker free; an install older than the store's
// file record goes whole; a removal goes on when the plugin is closed.
TEST (UninstallInside, RefusalsAndOlderInstalls)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.press (refresh);
    store.expectLabel (statusLabel, "Store catalog refreshed");
    const juce::StringArray before = listTree (nvme);

    store.select (firstProduct + 2, "Title drovik", current);
    refused (store, current, "Only managed installs can be uninstalled");

    // Folders the script could not treat as the plan saw them.
    store.select (firstProduct + 1, "Title velbo", current);
    const std::string odd = velboFolder.getFullPathName().toStdString() + "/odd\xff.bin";
    const std::function<bool()> hostile[] = {
        [] { return ::symlink ("/etc/passwd", velboFolder.getChildFile ("passwd").getFullPathName().toRawUTF8()) == 0; },
        [] { return ::mkfifo (velboFolder.getChildFile ("pipe").getFullPathName().toRawUTF8(), 0644) == 0; },
        [&odd] { return ::close (::open (odd.c_str(), O_CREAT | O_WRONLY, 0644)) == 0; },
        [] { return velboFolder.getChildFile ("line\nfeed").replaceWithText ("x"); },
    };
    for (const auto& make : hostile)
    {
        ASSERT_TRUE (make());
        refused (store, current, "Installed plugin could not be verified");
        ASSERT_EQ (shell ("cd '" + velboFolder.getFullPathName().toStdString() + "' && rm -f passwd pipe line*feed odd*.bin"), 0);
        expectUnchanged (before, nvme);
    }

    // Pell's stick is unplugged while the confirmation is open.
    store.select (firstProduct + 3, "Title pell", current);
    request (store, "Confirm to remove the plugin");
    ASSERT_EQ (::umount2 ("/media/STICK", MNT_DETACH), 0);
    store.press (confirmUninstall);
    store.expectStatusText ("Installed plugin could not be verified");
    store.waitIdle (current);

    // Velbo was installed before installs recorded their files, and the user saved a preset in it:
    // only what makes it a plugin goes, and the confirmation says what stays. The plugin is closed
    // as soon as the removal starts; the script finishes on its own.
    const juce::File preset = velboFolder.getChildFile ("Presets/mine.preset");
    ASSERT_TRUE (preset.getParentDirectory().createDirectory() && preset.replaceWithText ("mine"));
    store.select (firstProduct + 1, "Title velbo", current);
    request (store, "Confirm to remove the plugin. It has no file list: all but plugin.json stays");
    const juce::File standIn (std::getenv ("SYSTEMD_RUN_STANDIN_DIR"));
    const int units = standIn.getNumberOfChildFiles (juce::File::findFiles, "*.pid");
    store.press (confirmUninstall);
    kvohost::unload (store.session);
    // the close does not wait for systemd-run, which starts the removal on its own
    ASSERT_TRUE (waitUntil ([&] { return standIn.getNumberOfChildFiles (juce::File::findFiles, "*.pid") > units; }, 60000));
    ASSERT_TRUE (transactionsEnded());
    juce::StringArray expected = withoutFinishedStages (before);
    expected.removeString ("VST2 Plugins/KVO - VST - KVO Velbo/plugin.json");
    expected.removeString ("VST2 Plugins/KVO - VST - KVO Velbo/.kvo-managed");
    expected.addArray ({ "VST2 Plugins/KVO - VST - KVO Velbo/Presets/", "VST2 Plugins/KVO - VST - KVO Velbo/Presets/mine.preset" });
    expected.sort (false);
    EXPECT_EQ (treeChanges (expected, withoutFinishedStages (listTree (nvme))), "");
    EXPECT_EQ (preset.loadFileAsString(), "mine");
}

// The ROM player on the SD card with its library beside it: the library goes with the player only
// when it holds nothing but library files and no other player names it.
TEST (UninstallInside, RomPlayerAndItsLibrary)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File player ("/sdcard/VST2 Plugins/KVO - VST - KVO Tavorin");
    const juce::File library ("/sdcard/KVO_Tavorin_Library");
    const juce::File other ("/nvme/Synths/Other Player");
    writeLibrary (library);
    player.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText (library.getFullPathName() + "\n");
    StoreOnMpc store;
    store.press (refresh);
    store.expectLabel (statusLabel, "Store catalog refreshed");
    store.press (fifthProduct);
    store.expectLabel (selectedLabel, "Title tavorin");
    store.expectValue (uninstallAvailable, 1.0f);
    const juce::StringArray before = listTree (juce::File ("/sdcard"));

    struct Case
    {
        const char* name;
        std::function<void()> make, undo;
        const char* scope;
    };
    const Case cases[] = {
        { "a file of the user's in the library", [&] { library.getChildFile ("notes.txt").replaceWithText ("mine"); },
          [&] { library.getChildFile ("notes.txt").deleteFile(); }, "Separate library kept" },
        { "another player on another drive names it",
          [&] { other.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText (" " + library.getFullPathName() + "\n"); },
          [&] { other.deleteRecursively(); }, "Separate library kept" },
        { "another player's preference too large to read",
          [&] { other.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText (juce::String::repeatedString ("/", 5000)); },
          [&] { other.deleteRecursively(); }, "Separate library kept" },
        { "another player's preference is a link",
          [&] { juce::File ("/nvme/nowhere").createSymbolicLink (other.getChildFile (kvostore::tavorinLibraryPreference), true); },
          [&] { other.deleteRecursively(); }, "Separate library kept" },
        { "another player naming a relative path", [&] { other.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText ("KVO_Tavorin_Library"); },
          [&] { other.deleteRecursively(); }, "Remove factory content" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        other.createDirectory();
        c.make();
        request (store, "Confirm to remove the plugin");
        EXPECT_EQ (store.text (uninstallScope), c.scope);
        store.press (dismissUninstall);
        store.expectValue (uninstallNotice, 0.0f);
        c.undo();
        other.deleteRecursively();
    }
    EXPECT_EQ (treeChanges (before, listTree (juce::File ("/sdcard"))), "");

    request (store, "Confirm to remove the plugin");
    EXPECT_EQ (store.text (uninstallScope), "Remove factory content");
    store.press (confirmUninstall);
    store.expectStatusText ("Plugin and its library removed. Restarting MPC.");
    ASSERT_TRUE (transactionsEnded());
    juce::StringArray expected = before;
    for (int i = expected.size(); --i >= 0;)
        if (expected[i].startsWith ("KVO_Tavorin_Library/") || expected[i].startsWith ("VST2 Plugins/KVO - VST - KVO Tavorin/"))
            expected.remove (i);
    EXPECT_EQ (treeChanges (expected, withoutFinishedStages (listTree (juce::File ("/sdcard")))), "");
}
} // namespace
