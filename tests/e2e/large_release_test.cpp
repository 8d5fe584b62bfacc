// A release of 2 GiB through Apply + Restart on the simulated MPC: the script takes far longer
// than the store's shortened wait, yet the page follows its progress, never times out, and the
// restart comes only after the result is shown. The large file is made sparse at run time.
#include "tests/e2e/install_mpc.h"
#include "client/StoreClient.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace
{
using namespace kvotest;

const juce::File nvme ("/nvme");
const juce::File velboFolder ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");

TEST (LargeReleaseOnMpc, FollowedToItsResult)
{
    Scratch scratch;
    const juce::File velbo = scratch.folder.getChildFile ("velbo");
    writeReleaseFolder (velbo, "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.3.0");
    ASSERT_TRUE (velbo.getChildFile ("Samples").createDirectory());
    ASSERT_TRUE (velbo.getChildFile ("Samples/bank.bin").create().wasOk());
    // As large as a package may be: 2 GiB with the release's other files and its manifest.
    ASSERT_EQ (::truncate (velbo.getChildFile ("Samples/bank.bin").getFullPathName().toRawUTF8(), (int64_t (2) << 30) - (1 << 20)), 0);
    std::vector<std::string> lines = velboSiteLines (scratch, velbo);
    lines.insert (lines.end(), { "drive /nvme", "store /nvme", "data", "systemd-run start", "restart", "plugin /nvme velbo version=1.2.0" });
    KVO_RUN_IN_SANDBOX (lines, "LargeReleaseInside.*");
}

TEST (LargeReleaseInside, FollowedToItsResult)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnMpc store;
    store.refreshCatalog (update);
    store.select (firstProduct, "Title velbo", update);
    const juce::String checksums = stageOn (store, updatePlugin, "Current Internal NVMe", update, nvme);

    // Shorter than hashing 2 GiB takes here, longer than any step between two reports even on a
    // busy machine: only the script's progress keeps the store waiting.
    ::setenv ("KVO_STORE_RESULT_WAIT_MS", "5000", 1);
    const int restarts = store.session.restarts;
    store.press (apply);
    juce::StringArray shown;
    const bool resulted = waitUntil (
        [&]
        {
            const juce::String now = juce::String::fromUTF8 (store.statusText().c_str());
            shown.addIfNotAlreadyThere (now);
            return now == "Updated to version 1.3.0. Restarting MPC." || now.contains ("timed out");
        },
        600000);
    ::unsetenv ("KVO_STORE_RESULT_WAIT_MS");
    EXPECT_TRUE (resulted) << shown.joinIntoString (" | ");
    std::cout << "shown: " << shown.joinIntoString (" | ") << std::endl;
    EXPECT_TRUE (std::any_of (shown.begin(), shown.end(), [] (const juce::String& s) { return s.startsWith ("Installing KVO Velbo: "); }))
        << shown.joinIntoString (" | ");
    EXPECT_FALSE (std::any_of (shown.begin(), shown.end(), [] (const juce::String& s) { return s.contains ("timed out"); }))
        << shown.joinIntoString (" | ");
    // The store was still there to show the result: the restart comes after it.
    EXPECT_EQ (store.session.restarts, restarts);
    EXPECT_EQ (kvohost::waitRestart (store.session, 60000), "");
    EXPECT_EQ (store.session.restarts, restarts + 1);
    expectWholeRelease (velboFolder, checksums, "51575642", "1.3.0");
}
} // namespace
