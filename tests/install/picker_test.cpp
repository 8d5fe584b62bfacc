// The drive picker on real mounts of the simulated MPC: row order, one row per volume, the
// issues shown in place of free space, the "Current " mark, paging, and what a press on a row
// does. The store record is driven directly, as the worker would.
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/client/Sandbox.h"
#include "tests/install/drives_helpers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

using namespace kvostore;
using namespace kvostore::layout;
using kvotest::thrown;

namespace
{
// Forty-three characters, so that "/media/" and the name make a 50-character root.
const juce::String longName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg";

const std::vector<std::string> mpc = {
    "drive /nvme",
    "drive /storage",
    "drive /media/RO ro",
    "drive /media/STICK",
    "drive /media/TWIN from=/media/STICK",
    "drive /media/" + longName.toStdString(),
    "drive /media/NOEXEC noexec",
    "plugin /storage velbo version=1.2.0",
};

// A store whose catalog offers ferrow (installed nowhere) and velbo (installed on /storage).
std::unique_ptr<Store> storeSelecting (const juce::String& slug)
{
    std::unique_ptr<Store> store (new Store());
    store->catalog.push_back ({ "ferrow", "Ferrow", "PCM Instrument", {}, false, true, 8, &products[7] });
    store->catalog.push_back ({ "velbo", "Velbo", "Motion Synth", {}, false, true, 2, &products[1] });
    store->selected = slug;
    return store;
}

std::string statusText (Store& store)
{
    return (store.labels[statusLabel] + store.labels[statusLabel + 1] + store.labels[statusLabel + 2]).toStdString();
}

// The shown rows of the page: name, path start, path end and space, one row a line.
std::string page (Store& store)
{
    std::string rows = store.labels[drivePageLabel].toStdString() + "\n";
    for (int i = 0; i < store.visibleDrives; ++i)
        rows += (store.labels[driveName0 + i] + "|" + store.labels[drivePath0 + i] + "|" + store.labels[drivePathEnd0 + i] + "|"
                 + (store.labels[driveSpace0 + i].endsWith (" GB free") ? juce::String ("free") : store.labels[driveSpace0 + i]) + "\n")
                    .toStdString();
    return rows;
}

TEST (Picker, FreeSpaceInGigabytes)
{
    EXPECT_EQ (gigabytesFree (13958643712LL), "13.0 GB free");
    EXPECT_EQ (gigabytesFree (13421772800LL), "12.5 GB free");
    EXPECT_EQ (gigabytesFree (0), "0.0 GB free");
}

TEST (Picker, OnTheSimulatedMpc)
{
    KVO_RUN_IN_SANDBOX (mpc, "PickerInside.*");
}

TEST (PickerInside, RowsPagesAndPresses)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = storeSelecting ("ferrow");
    chooseInstallDrive (*store, false);
    EXPECT_TRUE (store->drivePicker.load());
    // Writable drives first in drive priority; the twin mount of STICK gives no row of its own.
    const juce::String path = "/media/" + longName;
    EXPECT_EQ (page (*store), "1-4 of 6\n"
                              "Internal NVMe|/nvme||free\n"
                              "Internal storage|/storage||free\n"
                              "STICK|/media/STICK||free\n"
                              + longName.substring (0, 23).toStdString() + "|" + path.substring (0, 23).toStdString() + "|"
                              + path.substring (23, 46).toStdString() + "|free\n");

    struct Step
    {
        int press;
        const char* page;    // the page afterwards
        const char* status;  // the status afterwards
        bool open;           // the picker is still open
    };
    const Step steps[] = {
        { nextDrivePage, "5-6 of 6\nRO|/media/RO||Read-only\nNOEXEC|/media/NOEXEC||No execution\n", "", true },
        { nextDrivePage, "5-6 of 6\nRO|/media/RO||Read-only\nNOEXEC|/media/NOEXEC||No execution\n", "", true },
        { chooseDrive3, "5-6 of 6\nRO|/media/RO||Read-only\nNOEXEC|/media/NOEXEC||No execution\n", "", true },
        { chooseDrive1, "5-6 of 6\nRO|/media/RO||Read-only\nNOEXEC|/media/NOEXEC||No execution\n", "No execution", true },
        { previousDrivePage, nullptr, "No execution", true },
        { previousDrivePage, nullptr, "No execution", true },
        { cancelDrivePicker, nullptr, "No execution", false },
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE (enumeratorName (step.press));
        handleDrivePicker (*store, step.press);
        if (step.page != nullptr)
            EXPECT_EQ (page (*store), step.page);
        else
            EXPECT_EQ (store->labels[drivePageLabel], "1-4 of 6");
        EXPECT_EQ (statusText (*store), step.status);
        EXPECT_EQ (store->drivePicker.load(), step.open);
    }
    EXPECT_EQ (store->installRoots.size(), 6u) << "cancel keeps the rows";
}

TEST (PickerInside, AnInstalledProductOffersOnlyItsOwnDrive)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = storeSelecting ("velbo");
    chooseInstallDrive (*store, false);
    EXPECT_EQ (page (*store), "1-4 of 6\n"
                              "Current Internal storag|/storage||free\n"
                              "Internal NVMe|/nvme||Update on current drive\n"
                              "STICK|/media/STICK||Update on current drive\n"
                              + longName.substring (0, 23).toStdString() + "|/media/" + longName.substring (0, 16).toStdString() + "|"
                              + longName.substring (16, 39).toStdString() + "|Update on current drive\n");
    handleDrivePicker (*store, chooseDrive1);
    EXPECT_EQ (statusText (*store), "Update on current drive");
    EXPECT_TRUE (store->drivePicker.load());
}

TEST (PickerInside, BlockedPluginFolders)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File plugins ("/media/STICK/VST2 Plugins");
    for (const bool link : { false, true })
    {
        SCOPED_TRACE (link ? "a link" : "a file");
        if (link)
            ASSERT_EQ (symlink ("/nvme", plugins.getFullPathName().toRawUTF8()), 0);
        else
            ASSERT_TRUE (plugins.replaceWithText ("not a folder"));
        auto store = storeSelecting ("ferrow");
        chooseInstallDrive (*store, false);
        EXPECT_EQ (store->installRoots[2].folder, juce::File ("/media/STICK"));
        EXPECT_EQ (store->installRoots[2].issue, "VST folder blocked");
        ::unlink (plugins.getFullPathName().toRawUTF8());
    }
}

// The reinstall flag goes with the chosen row to preparation, which refuses a product not
// installed there; the picker is closed first and nothing is left on the drive.
TEST (PickerInside, ReinstallReachesPreparation)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = storeSelecting ("ferrow");
    chooseInstallDrive (*store, true);
    EXPECT_EQ (thrown ([&] { handleDrivePicker (*store, chooseDrive0); }), "Select an installed plugin");
    EXPECT_FALSE (store->drivePicker.load());
    EXPECT_EQ (store->stage, juce::File());
}

TEST (PickerInside, SelectionWithoutARelease)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = storeSelecting ("sarn");
    EXPECT_EQ (thrown ([&] { chooseInstallDrive (*store, false); }), "Release unavailable");
    EXPECT_FALSE (store->drivePicker.load());
}
} // namespace
