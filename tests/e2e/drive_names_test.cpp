// Drives named as users name them: a stick whose label has an accent, parentheses, an
// apostrophe and an ampersand takes an install through Apply + Restart and its uninstall, the
// store and both transaction scripts applying the one rule for drive paths.
#include "tests/e2e/install_mpc.h"
#include "client/StoreClient.h"

namespace
{
using namespace kvotest;

const juce::File namedStick (juce::CharPointer_UTF8 ("/media/Cl\xc3\xa9 (2) & Mike's"));
const std::string namedStickName = "Cl\xc3\xa9 (2) & Mike's";

TEST (DriveNamesOnMpc, InstallAndUninstall)
{
    // The release files are staged in the scratch folder and served to the store as the ferrow
    // package.
    Scratch scratch;
    const juce::File ferrow = scratch.folder.getChildFile ("ferrow");
    writeReleaseFolder (ferrow, "KVO - VST - KVO Ferrow", "kvo_ferrow.so", "51574652", "1.0.0");
    const juce::var description = kvostore::object ({
        { "catalog", juce::Array<juce::var> { entry ("ferrow") } },
        { "releases", juce::Array<juce::var> { release ("ferrow", "1.0.0") } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { package ("ferrow", ferrow) } },
    });
    std::vector<std::string> lines = siteLines (scratch, description);
    // The mount table writes each space as \040, so the named stick is given in that escaped form
    // while its real path keeps plain spaces.
    lines.insert (lines.end(), { "drive /nvme", "drive /media/Cl\xc3\xa9\\040(2)\\040&\\040Mike's", "store /nvme", "data",
                                 "systemd-run start" });
    // Starts the sandbox and runs the DriveNamesInside tests in it.
    KVO_RUN_IN_SANDBOX (lines, "DriveNamesInside.*");
}

TEST (DriveNamesInside, InstallAndUninstall)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File folder = namedStick.getChildFile ("VST2 Plugins/KVO - VST - KVO Ferrow");
    // A snapshot of the stick before the install, so the uninstall can be checked as leaving it
    // unchanged.
    const juce::StringArray before = listTree (namedStick);
    StoreOnMpc store;
    store.refreshCatalog (installable);
    // The drive is picked by its label as users see it, with the accent, parentheses, ampersand
    // and apostrophe.
    store.chooseDrive (prepare, namedStickName, installable);
    store.expectStatusText ("Verified. Save project, stop playback, then tap Apply + Restart");
    store.waitIdle (applyRestart);
    store.press (apply);
    store.expectStatusText ("Installed version 1.0.0. Restarting MPC.");
    // Both transaction scripts must have finished before the files on the stick are checked.
    ASSERT_TRUE (transactionsEnded());
    EXPECT_TRUE (folder.getChildFile (".kvo-managed").existsAsFile());

    store.refreshCatalog (current);
    store.press (requestUninstall);
    store.expectValue (uninstallNotice, 1.0f);
    store.press (confirmUninstall);
    store.expectStatusText ("Plugin removed. Restarting MPC.");
    ASSERT_TRUE (transactionsEnded());
    EXPECT_FALSE (folder.exists());
    // Finished stages are ignored on both sides, and the plugin folder's parent is allowed to
    // remain. Any other difference from the snapshot fails the test.
    juce::StringArray after = withoutFinishedStages (listTree (namedStick));
    after.removeString ("VST2 Plugins/");
    EXPECT_EQ (treeChanges (withoutFinishedStages (before), after), "");
}
} // namespace
