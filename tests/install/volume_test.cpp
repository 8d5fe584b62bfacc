// Media, known by what they are: the volume ids of real file systems made by their own mkfs and
// read through a loop device (the table the transaction scripts' test reads too), the mount a
// drive path shows, and a sweep that forgets a record only on the medium it was made on.
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/Tools.h"
#include "tests/client/Sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kvostore;

namespace
{
// Each case of tests/volume-ids.txt made as an image, attached to a loop device and read as the
// store reads a drive's device.
TEST (VolumeIds, FromTheSharedTable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    const juce::File scratch = juce::File::createTempFile ("kvo-volume");
    ASSERT_TRUE (scratch.createDirectory());
    const juce::File image = scratch.getChildFile ("image");
    const juce::StringArray table = juce::StringArray::fromLines (juce::File (KVO_SOURCE_DIR "/tests/volume-ids.txt").loadFileAsString());
    int cases = 0;
    for (const juce::String& line : table)
    {
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;
        ++cases;
        const juce::String command = line.upToFirstOccurrenceOf ("\t", false, false);
        const juce::String expected = line.fromFirstOccurrenceOf ("\t", false, false);
        image.deleteFile();
        ASSERT_EQ (kvotest::runTool ({ "truncate", "-s", "40M", image.getFullPathName() }).exitCode, 0);
        const kvotest::ToolRun made = kvotest::runTool ({ "sh", "-c", command, "sh", image.getFullPathName() });
        ASSERT_EQ (made.exitCode, 0) << command << "\n" << made.output;
        const kvotest::ToolRun attached = kvotest::runTool ({ "losetup", "--find", "--show", "--read-only", image.getFullPathName() });
        if (attached.exitCode != 0)
        {
            scratch.deleteRecursively();
            GTEST_SKIP() << "no loop devices here: " << attached.output;
        }
        const juce::String device = attached.output.trim();
        EXPECT_EQ (deviceVolumeId (device.toStdString()), expected) << command;
        kvotest::runTool ({ "losetup", "-d", device });
        // the same bytes as a plain file are not a device, and give none
        EXPECT_EQ (deviceVolumeId (image.getFullPathName().toStdString()), "") << command;
    }
    EXPECT_GE (cases, 8);
    scratch.deleteRecursively();
}

// Bytes too few, or outside /dev/, name no medium.
TEST (VolumeIds, NothingElseNamesAMedium)
{
    std::string head (4096, '\0');
    head[1080] = '\x53';
    head[1081] = '\xef';
    EXPECT_EQ (volumeIdOf (head), "ext:00000000000000000000000000000000");
    EXPECT_EQ (volumeIdOf (head.substr (0, 4095)), "");
    for (const char* device : { "", "kvo-tmpfs", "/dev/null", "/dev/../proc/self/mem", "/proc/self/mem", "/dev/nonexistent" })
        EXPECT_EQ (deviceVolumeId (device), "") << device;
}

TEST (VolumeIds, TheMountADrivePathShows)
{
    const struct
    {
        const char* table;
        const char* root;
        const char* device;
    } cases[] = {
        { "/dev/sda1 /sdcard vfat rw 0 0\n", "/sdcard", "/dev/sda1" },
        { "/dev/sda1 /sdcard vfat rw 0 0\n/dev/sdb1 /sdcard ext4 rw 0 0\n", "/sdcard", "/dev/sdb1" },
        { "/dev/sda1 /media/MY\\040STICK vfat rw 0 0\n", "/media/MY STICK", "/dev/sda1" },
        { "/dev/disk/by-label/A\\040B /media/A exfat rw 0 0\n", "/media/A", "/dev/disk/by-label/A B" },
        { "/dev/sda1 /media/A vfat rw 0 0\n", "/media/AB", "" },
        { "/dev/sda1 /media/A/sub vfat rw 0 0\n", "/media/A", "" },
        { "/dev/sda1 /sdcard\n", "/sdcard", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (mountDevice (c.table, c.root), c.device) << c.table;
}

// ---- The sweep on real media -----------------------------------------------------------------

TEST (VolumeIds, SweepForgetsOnlyOnItsOwnMedium)
{
    KVO_RUN_IN_SANDBOX (std::vector<std::string> ({ "drive /media/CARD size=8" }), "VolumeIdsInside.*");
}

// A dead store's stage that is gone: forgotten when the card at its path is the one it was made
// on, kept while another card is there.
TEST (VolumeIdsInside, SweepForgetsOnlyOnItsOwnMedium)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File card ("/media/CARD");
    const juce::String id = volumeId (card);
    ASSERT_TRUE (id.startsWith ("ext:")) << id;
    Store store;
    store.transactionRecords = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("records");
    ASSERT_TRUE (store.transactionRecords.createDirectory());
    const struct
    {
        const char* hex;
        juce::String volume;
        bool forgotten;
    } cases[] = {
        { "aaaaaaaaaaaaaaaaaaaaaaaa", id, true },
        { "bbbbbbbbbbbbbbbbbbbbbbbb", "ext:0123456789abcdef0123456789abcdef", false },
        { "cccccccccccccccccccccccc", "", false },
    };
    for (const auto& c : cases)
        stageRecord (store, card.getChildFile (juce::String (".kvo-store-") + c.hex))
            .replaceWithText (card.getFullPathName() + "/.kvo-store-" + c.hex + "\n1:1:another-boot\n0123456789abcdef0123456789abcdef\n" + c.volume + "\n", false, false, "\n");
    sweepStages (store);
    for (const auto& c : cases)
        EXPECT_EQ (store.transactionRecords.getChildFile (c.hex).existsAsFile(), ! c.forgotten) << c.hex << " " << c.volume;
}
} // namespace
