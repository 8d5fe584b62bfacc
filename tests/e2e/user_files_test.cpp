// The user's files through every transaction, on the simulated MPC's exFAT SD card: an update and
// a reinstall carry a preset of the user's and an edited factory preset into the new folder; an
// uninstall leaves them in a folder that is no install, which a later install joins, or which
// stays where it is when the plugin goes to another drive. Every start of the store finds
// nothing left of the transactions before it.
#include "tests/e2e/install_mpc.h"
#include "client/StoreClient.h"

#include <optional>

namespace
{
using namespace kvotest;

const juce::File nvme ("/nvme");
const juce::File sdcard ("/sdcard");
const juce::File records ("/data/.kvo-store-transactions");
const juce::File velboOnCard ("/sdcard/VST2 Plugins/KVO - VST - KVO Velbo");
const juce::File velboOnNvme ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");

// What the user has in velbo's folder once the update and the reinstall are through, in order:
// a preset of their own, then a factory preset they edited before each.
struct UserFile
{
    const char* path;
    const char* text;
    const char* factory;    // the factory preset it was edited from
};
const UserFile userFiles[] = {
    { "Presets/Mine.preset", "mine", nullptr },
    { "Presets/Lead (yours).preset", "edited lead", "Presets/Lead.preset" },
    { "Presets/Bass (yours).preset", "edited bass", "Presets/Bass.preset" },
};

// Velbo's release `version` with a factory preset, published into scratch/tree-{version}.
void publishVelbo (const juce::File& scratch, const juce::String& version)
{
    const juce::File folder = scratch.getChildFile ("velbo-" + version);
    writeReleaseFolder (folder, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", version);
    ASSERT_TRUE (folder.getChildFile ("Presets").createDirectory().wasOk());
    for (const char* factory : { "Presets/Lead.preset", "Presets/Bass.preset" })
        ASSERT_TRUE (folder.getChildFile (factory).replaceWithText ("factory " + version));
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("velbo") } },
        { "releases", juce::Array<juce::var> { release ("velbo", version) } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("velbo", folder) } },
    });
    const juce::File text = scratch.getChildFile ("site-" + version + ".json");
    text.replaceWithText (juce::JSON::toString (description));
    EXPECT_EQ (publish ({ "site", text.getFullPathName(), scratch.getChildFile ("tree-" + version).getFullPathName() }), "");
}

// The service offers `version` from now on: its tree takes the place of the one served.
void offer (const juce::String& version)
{
    const juce::File scratch (std::getenv ("KVO_USER_FILES_SCRATCH"));
    const juce::File served = scratch.getChildFile ("tree");
    ASSERT_TRUE (! served.exists() || served.moveFileTo (scratch.getChildFile ("tree-served")));
    scratch.getChildFile ("tree-served").deleteRecursively();
    ASSERT_TRUE (scratch.getChildFile ("tree-" + version).moveFileTo (served));
}

// The store started again, as the MPC does after a transaction, and refreshed: its first refresh
// settles every transaction, so no stage, folder set aside or record is left.
void startAgain (std::optional<StoreOnMpc>& store, int action)
{
    ASSERT_TRUE (transactionsEnded());
    EXPECT_FALSE (listTree (records).isEmpty()) << "a transaction's record stays until the next start";
    store.reset();
    store.emplace();
    store->refreshCatalog (action);
    for (const juce::File& drive : { nvme, sdcard })
        for (const auto& path : listTree (drive))
            EXPECT_FALSE (path.contains (".kvo-store-")) << drive.getFullPathName() << "/" << path;
    EXPECT_EQ (listTree (records), juce::StringArray());
}

// The first `count` of the user's files in the folder, each as the user left it; their paths.
juce::StringArray expectUserFiles (const juce::File& folder, int count)
{
    juce::StringArray paths;
    for (int i = 0; i < count; ++i)
    {
        paths.add (userFiles[i].path);
        EXPECT_EQ (folder.getChildFile (userFiles[i].path).loadFileAsString(), userFiles[i].text) << userFiles[i].path;
    }
    return paths;
}

// What an uninstall leaves: the folder holds all of the user's files and nothing else.
void expectUserFilesAlone (const juce::File& folder)
{
    juce::StringArray files;
    for (const auto& path : listTree (folder))
        if (! path.endsWith ("/"))
            files.add (path);
    juce::StringArray expected = expectUserFiles (folder, 3);
    expected.sort (false);
    EXPECT_EQ (files, expected);
}

// Uninstalls velbo, which the user's files outlive.
void uninstall (StoreOnMpc& store)
{
    store.press (requestUninstall);
    store.expectValue (uninstallNotice, 1.0f);
    store.expectStatusText ("Confirm to remove the plugin. Files you added stay");
    store.press (confirmUninstall);
    store.expectStatusText ("Plugin removed. Your files stay. Restarting MPC.");
    // What is left is no install: the page offers a fresh one.
    store.expectLabel (installedLabel, "Available");
    store.waitIdle (installable);
}

TEST (UserFilesOnMpc, ThroughEveryTransaction)
{
    Scratch scratch;
    publishVelbo (scratch.folder, "1.2.0");
    publishVelbo (scratch.folder, "1.3.0");
    setenv ("KVO_USER_FILES_SCRATCH", scratch.folder.getFullPathName().toRawUTF8(), 1);
    offer ("1.2.0");
    const std::vector<std::string> lines { "service " + scratch.folder.getChildFile ("tree").getFullPathName().toStdString(),
                                           "drive /nvme", "drive /sdcard exfat size=100", "store /nvme", "data", "systemd-run start" };
    KVO_RUN_IN_SANDBOX (lines, "UserFilesInside.*");
}

// The store installs velbo 1.2.0 on the card and the user saves a preset; velbo is updated to
// 1.3.0, then reinstalled, the user having edited a factory preset before each.
TEST (UserFilesInside, UpdateAndReinstallCarryThem)
{
    KVO_INSIDE_SANDBOX_ONLY();
    std::optional<StoreOnMpc> store;
    store.emplace();
    store->refreshCatalog (installable);
    store->chooseDrive (prepare, "SD card", installable);
    store->expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store->waitIdle (applyRestart);
    store->press (apply);
    store->expectStatusText ("Installed version 1.2.0. Restarting MPC.");
    ASSERT_TRUE (velboOnCard.getChildFile (userFiles[0].path).replaceWithText (userFiles[0].text));
    offer ("1.3.0");

    struct Step
    {
        const char* name;
        int button;
        int action;
        const char* result;
    };
    const Step steps[] = {
        { "update", updatePlugin, update, "Updated to version 1.3.0. Your files stay. Restarting MPC." },
        { "reinstall", reinstall, current, "Reinstalled version 1.3.0. Your files stay. Restarting MPC." },
    };
    int kept = 1;
    for (const Step& step : steps)
    {
        SCOPED_TRACE (step.name);
        const juce::File factory = velboOnCard.getChildFile (userFiles[kept].factory);
        ASSERT_TRUE (factory.replaceWithText (userFiles[kept].text));
        startAgain (store, step.action);
        store->chooseDrive (step.button, "Current SD card", step.action);
        store->expectStatusText ("Verified. Your files stay. Save, stop playback, tap Apply + Restart");
        store->waitIdle (applyRestart);
        const juce::String checksums = store->stagedChecksums (sdcard);
        store->press (apply);
        store->expectStatusText (step.result);
        store->waitIdle (step.action);
        ASSERT_TRUE (transactionsEnded());
        ++kept;
        // The edited factory preset sits beside the new one under a name of its own.
        expectWholeRelease (velboOnCard, checksums, "51575642", "1.3.0", expectUserFiles (velboOnCard, kept));
        EXPECT_EQ (factory.loadFileAsString(), "factory 1.3.0");
    }
}

// After the previous test: velbo 1.3.0 on the card with the user's three presets. Uninstalled, it
// leaves them in a folder that is no install; installed again on the card, it joins them;
// uninstalled again and installed on the NVMe drive, it leaves them on the card.
TEST (UserFilesInside, UninstallLeavesThemToTheNextInstall)
{
    KVO_INSIDE_SANDBOX_ONLY();
    struct Round
    {
        const char* row;
        const juce::File& target;
        const char* verified;
        const char* result;
        int userFilesThere;
    };
    const Round rounds[] = {
        { "SD card", velboOnCard, "Verified. Your files stay. Save, stop playback, tap Apply + Restart",
          "Installed version 1.3.0. Your files stay. Restarting MPC.", 3 },
        { "Internal NVMe", velboOnNvme, "Verified. Save project, stop playback, then tap Apply + Restart",
          "Installed version 1.3.0. Restarting MPC.", 0 },
    };
    std::optional<StoreOnMpc> store;
    for (const Round& round : rounds)
    {
        SCOPED_TRACE (round.row);
        startAgain (store, current);
        uninstall (*store);
        ASSERT_TRUE (transactionsEnded());
        expectUserFilesAlone (velboOnCard);

        startAgain (store, installable);
        store->expectLabel (installedLabel, "Available");
        EXPECT_EQ (store->value (uninstallAvailable), 0.0f);
        store->chooseDrive (prepare, round.row, installable);
        store->expectStatusText (round.verified);
        store->waitIdle (applyRestart);
        const juce::String checksums = store->stagedChecksums (round.target.getParentDirectory().getParentDirectory());
        store->press (apply);
        store->expectStatusText (round.result);
        store->waitIdle (installable);
        expectWholeRelease (round.target, checksums, "51575642", "1.3.0", expectUserFiles (round.target, round.userFilesThere));
    }
    // The folder on the card is no second copy of the plugin installed on the NVMe drive.
    expectUserFilesAlone (velboOnCard);
    startAgain (store, current);
    store->expectLabel (installedLabel, "1.3.0 installed");
    EXPECT_EQ (store->value (uninstallAvailable), 1.0f);
}
} // namespace
