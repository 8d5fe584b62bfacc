// The simulated MPC's own lines: the restart that ends a transaction, and exFAT drives. Each outer
// test builds an MPC with kvo-sandbox and runs the matching inner test inside it.
#include "tests/client/Sandbox.h"
#include "tools/host/Host.h"
#include "install/NativeInstall.h"
#include "plugin/StoreLayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace
{
using namespace kvostore::layout;

const std::string storeFolder = "/sdcard/VST2 Plugins/KVO - VST - Benchbazaar";

std::string readText (const std::string& path)
{
    std::ifstream in (path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts an uninstall exactly as the store does: the stage's record on the device's storage, a
// stage holding the checksums of the installed files and a copy of the script, handed to
// systemd-run. Returns the stage folder.
std::string startRemoval (const std::string& folder, const std::string& uid, const std::string& hex)
{
    const std::string target = "/sdcard/VST2 Plugins/" + folder;
    const std::string stage = "/sdcard/.kvo-store-" + hex;
    const juce::File records ("/data/.kvo-store-transactions");
    records.createDirectory();
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE (records.getChildFile (hex).replaceWithText (stage + "\n\n" + token + "\n" + kvostore::volumeId (juce::File ("/sdcard")).toStdString() + "\n",
                                                            false, false, "\n"));
    EXPECT_EQ (::mkdir (stage.c_str(), 0700), 0);
    EXPECT_TRUE (juce::File (stage + "/stage-token").replaceWithText (token + "\n", false, false, "\n"));
    const std::string command = "cd '" + target + "' && sha256sum plugin.json .kvo-managed >'" + stage + "/player-checksums' && cp '"
                              + storeFolder + "/remove-store-plugin.sh' '" + stage + "/apply.sh' && /usr/bin/systemd-run --unit=kvo-store-"
                              + hex + " --collect /bin/sh '" + stage + "/apply.sh' '" + stage + "' '" + target + "' " + uid + " >/dev/null";
    EXPECT_EQ (std::system (command.c_str()), 0);
    return stage;
}

TEST (SimulatedMpcInside, RestartClosesTheStoreAndLoadsItAgain)
{
    KVO_INSIDE_SANDBOX_ONLY();
    kvohost::Session session;
    ASSERT_EQ (kvohost::load (session, storeFolder + "/kvo_store.so"), "");
    // The drum browser's folder chooser is state only this instance has; a new one starts at its genres.
    kvohost::press (session, kitChooseFolder);
    ASSERT_TRUE (kvohost::waitLabel (session, kitHeading, "Choose download drive", 10000)) << kvohost::screen (session);

    // The restart arrives while the host waits for something else, and is served there.
    const std::string stage = startRemoval ("KVO - VST - KVO Velbo", "51575642", "0123456789abcdef01234567");
    EXPECT_TRUE (kvohost::waitLabel (session, kitHeading, "Genres", 60000)) << kvohost::screen (session);
    EXPECT_EQ (session.restarts, 1);
    EXPECT_EQ (session.path, storeFolder + "/kvo_store.so");
    EXPECT_EQ (readText ("/data/.kvo-store-transactions/0123456789abcdef01234567.result"), "Plugin removed. Restarting MPC.\n");
    EXPECT_FALSE (juce::File ("/sdcard/VST2 Plugins/KVO - VST - KVO Velbo").exists());

    kvohost::press (session, kitChooseFolder);
    ASSERT_TRUE (kvohost::waitLabel (session, kitHeading, "Choose download drive", 10000)) << kvohost::screen (session);
    startRemoval ("KVO - VST - KVO Drovik", "51447276", "89abcdef0123456789abcdef");
    EXPECT_EQ (kvohost::waitRestart (session, 60000), "");
    EXPECT_EQ (session.restarts, 2);
    EXPECT_EQ (kvohost::display (session, kitHeading), "Genres");
    EXPECT_EQ (kvohost::display (session, statusLabel), "Tap Refresh Store");
    kvohost::unload (session);
}

TEST (SimulatedMpc, RestartLineRestartsTheStoreAfterATransaction)
{
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "drive /sdcard exfat", "store /sdcard", "plugin /sdcard velbo", "plugin /sdcard drovik",
                                                    "systemd-run", "restart", "data" }),
                        "SimulatedMpcInside.RestartClosesTheStoreAndLoadsItAgain");
}

TEST (SimulatedMpcInside, ExfatDriveIsCaseBlindLinklessAndListed)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const std::vector<kvostore::Drive> list = kvostore::drives();
    for (const char* point : { "/sdcard", "/media/MPC STICK" })
    {
        const auto drive = std::find_if (list.begin(), list.end(), [&] (const kvostore::Drive& d) { return d.folder == juce::File (point); });
        ASSERT_NE (drive, list.end()) << point << " is not listed:\n" << readText ("/proc/mounts");
        EXPECT_TRUE (drive->writable) << point << ": " << drive->issue;
    }
    EXPECT_NE (readText ("/proc/mounts").find (" /sdcard fuseblk rw,"), std::string::npos) << readText ("/proc/mounts");

    ASSERT_TRUE (juce::File ("/sdcard/VST2 Plugins").createDirectory());
    EXPECT_TRUE (juce::File ("/sdcard/vst2 PLUGINS").isDirectory());
    EXPECT_NE (::symlink ("VST2 Plugins", "/sdcard/link"), 0);
    EXPECT_FALSE (juce::File ("/sdcard/link").existsAsFile() || juce::File ("/sdcard/link").isDirectory());
    ASSERT_TRUE (juce::File ("/sdcard/Other").createDirectory());
    EXPECT_NE (::renameat2 (AT_FDCWD, "/sdcard/Other", AT_FDCWD, "/sdcard/VST2 Plugins", RENAME_EXCHANGE), 0);
}

// Two cards take turns at /sdcard, each with its own files and volume id; a card put back is the
// same medium as before, and a pulled one leaves the path unmounted.
TEST (SimulatedMpcInside, MediaTakeTurnsAtOnePath)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const std::string swap = std::getenv ("KVO_SANDBOX_MEDIUM");
    const juce::File card ("/sdcard");
    const juce::String first = kvostore::volumeId (card);
    ASSERT_TRUE (first.startsWith ("ext:")) << first;
    ASSERT_TRUE (card.getChildFile ("on-a").create());
    const juce::StringArray turns[] = { { "B", "absent" }, { "A", "present" }, { "-", "absent" } };
    for (const auto& turn : turns)
    {
        ASSERT_EQ (std::system ((swap + " /sdcard " + turn[0].toStdString()).c_str()), 0) << turn[0];
        EXPECT_EQ (juce::String (card.getChildFile ("on-a").existsAsFile() ? "present" : "absent"), turn[1]) << turn[0];
        const std::vector<kvostore::Drive> list = kvostore::drives();
        const bool listed = std::any_of (list.begin(), list.end(), [&card] (const kvostore::Drive& d) { return d.folder == card; });
        EXPECT_EQ (listed, turn[0] != "-") << turn[0];
        const juce::String id = kvostore::volumeId (card);
        if (turn[0] == "A")
            EXPECT_EQ (id, first);
        else if (turn[0] == "B")
            EXPECT_TRUE (id.startsWith ("ext:") && id != first) << id;
        else
            EXPECT_EQ (id, juce::String());
    }
}

TEST (SimulatedMpc, MediumLine)
{
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "medium /sdcard B size=16", "medium /sdcard A size=16" }),
                        "SimulatedMpcInside.MediaTakeTurnsAtOnePath");
}

TEST (SimulatedMpc, ExfatDriveLine)
{
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "drive /sdcard exfat", "drive /media/MPC\\040STICK exfat size=32" }),
                        "SimulatedMpcInside.ExfatDriveIsCaseBlindLinklessAndListed");
}
} // namespace
