// The drive picker: the modal page that lists the drive roots a release may go to, four rows a
// page. Rows are built once when the picker opens; a drive that changes meanwhile is judged
// again by preparation, which checks everything afresh.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <algorithm>
#include <cstdio>

namespace kvostore
{
namespace
{
using namespace layout;

// The issue that keeps a drive from being chosen, empty when it can be.
juce::String rowIssue (const Drive& drive, const juce::File& currentRoot)
{
    if (drive.issue.isNotEmpty())
        return drive.issue;
    const juce::File plugins = drive.folder.getChildFile ("VST2 Plugins");
    if (plugins.isSymbolicLink() || (plugins.exists() && ! plugins.isDirectory()))
        return "VST folder blocked";
    // While a product is installed, only its own drive can take the update.
    if (currentRoot != juce::File() && drive.folder != currentRoot)
        return "Update on current drive";
    return {};
}

juce::String rowName (const InstallDrive& row)
{
    return ((row.current ? "Current " : "") + driveName (row.folder)).substring (0, 23);
}
} // namespace

juce::String gigabytesFree (int64_t bytes)
{
    char text[48] = {};
    std::snprintf (text, sizeof (text), "%.1f GB free", static_cast<double> (bytes) * 9.313225746154785e-10);
    return text;
}

void chooseInstallDrive (Store& store, bool reinstall)
{
    std::vector<Drive> list = drives();
    const Product& product = *selectedInstall (store).delivery;
    const juce::File existing = existingTarget (product, list);
    const juce::File currentRoot = existing == juce::File() ? juce::File() : existing.getParentDirectory().getParentDirectory();

    std::stable_sort (list.begin(), list.end(), [&currentRoot] (const Drive& a, const Drive& b) {
        const bool aCurrent = a.folder == currentRoot;
        const bool bCurrent = b.folder == currentRoot;
        if (aCurrent || bCurrent)
            return aCurrent && ! bCurrent;
        return a.writable && ! b.writable;
    });

    store.installRoots.clear();
    for (const Drive& drive : list)
    {
        // One volume reached through two mount points is one row, under the first of them.
        const bool seen = std::any_of (store.installRoots.begin(), store.installRoots.end(),
                                       [&drive] (const InstallDrive& row) { return sameDirectory (row.folder, drive.folder); });
        if (seen)
            continue;
        store.installRoots.push_back ({ drive.folder, rowIssue (drive, currentRoot), drive.folder == currentRoot });
    }
    require (! store.installRoots.empty(), "No MPC storage is mounted");

    store.reinstallOnSelectedDrive = reinstall;
    store.drivePage = 0;
    showDrivePage (store);
    // Set last: the surface admits the picker's buttons only once its first page is published.
    store.drivePicker.store (true);
}

void showDrivePage (Store& store)
{
    // Free space is read before taking the lock: statvfs may block on a slow drive.
    const int count = static_cast<int> (store.installRoots.size());
    const int first = store.drivePage * driveRows;
    const int visible = std::min (count - first, driveRows);
    juce::StringArray spaces;
    for (int i = 0; i < visible; ++i)
    {
        const InstallDrive& row = store.installRoots[static_cast<size_t> (first + i)];
        spaces.add (row.issue.isNotEmpty() ? row.issue : gigabytesFree (row.folder.getBytesFreeOnVolume()));
    }

    std::lock_guard<std::mutex> hold (store.lock);
    store.visibleDrives = visible;
    store.labels[drivePageLabel] = juce::String (first + 1) + "-" + juce::String (first + visible) + " of " + juce::String (count);
    for (int i = 0; i < visible; ++i)
    {
        const InstallDrive& row = store.installRoots[static_cast<size_t> (first + i)];
        const juce::String path = row.folder.getFullPathName();
        store.labels[driveName0 + i] = rowName (row);
        store.labels[drivePath0 + i] = path.substring (0, 23);
        store.labels[drivePathEnd0 + i] = path.substring (23, 46);
        store.labels[driveSpace0 + i] = spaces[i];
    }
}

void handleDrivePicker (Store& store, int action)
{
    const int count = static_cast<int> (store.installRoots.size());
    if (action == cancelDrivePicker)
    {
        store.drivePicker.store (false);
        return;
    }
    if (action == previousDrivePage || action == nextDrivePage)
    {
        const int page = store.drivePage + (action == nextDrivePage ? 1 : -1);
        if (page < 0 || page * driveRows >= count)
            return;
        store.drivePage = page;
        showDrivePage (store);
        return;
    }
    if (action < chooseDrive0 || action > chooseDrive3)
        return;
    const int index = store.drivePage * driveRows + (action - chooseDrive0);
    if (index < 0 || index >= count)
        return;
    const InstallDrive row = store.installRoots[static_cast<size_t> (index)];
    if (row.issue.isNotEmpty())
    {
        status (store, row.issue);
        return;
    }
    // Closed before preparation, so the long download runs with the catalog page showing.
    store.drivePicker.store (false);
    prepareRelease (store, store.reinstallOnSelectedDrive, row.folder);
}
} // namespace kvostore
