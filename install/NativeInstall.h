// Installation, update and removal: drives and install folders, the drive picker, signed
// documents and packages, verification, preparation, root transactions, uninstall, the store's
// self-update and the version texts. This folder (install/) may call client/, catalog/ and
// library/ (where the ROM player's library lies).
//
// Where trust comes from: a release reaches a drive only through a hidden stage folder (mode
// 0700) that this store made itself, filled by `verifyExtract` from a package whose manifest is
// signed with the compiled-in publisher key. An existing install is replaced only when its
// managed marker says the store put it there, and never by the store: the root transaction
// script swaps the stage in. The store's own update takes the same path, for its own folder.
#pragma once

#include "../catalog/StoreCatalog.h"
#include "../plugin/StoreLayout.h"
#include "Packages.h"

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace kvostore
{
struct Store;

// One row of the drive picker.
struct InstallDrive
{
    juce::File folder;      // drive root
    juce::String issue;     // empty when the drive can be chosen, else the reason shown
    bool current = false;   // this root holds the product's existing install
};

// The planned uninstall.
struct Removal
{
    const Product* product = nullptr;   // what is removed; null when nothing is planned
    juce::File target;                  // the product's install folder
    juce::File library;                 // sample library removed with it; empty keeps it
    juce::StringArray checksums;        // "sha256  relative/name" per file the store installed, removed
    juce::StringArray kept;             // the same for the files the user added or changed, which stay
    bool unrecorded = false;            // the install has no file list: only its plugin files go, by name
    juce::StringArray shape;            // "mode size mtime inode  relative/name" per entry, read before hashing
};

// Drops a prepared release and, unless a transaction owns it, its stage folder. Never throws.
void discard (Store& store);

// Opens the drive picker for the selected product: one row per mounted volume, the product's own
// drive first. Throws "No MPC storage is mounted", "Release unavailable", "Multiple copies on MPC".
void chooseInstallDrive (Store& store, bool reinstall);

// A picker row's free space: bytes in units of 2^30 with one decimal, then " GB free".
juce::String gigabytesFree (int64_t bytes);

// Publishes the picker rows of the current page and its range label.
void showDrivePage (Store& store);

// One press of the picker (a row, a page button or cancel); a usable row starts preparation.
void handleDrivePicker (Store& store, int action);

// Stages the selected product's verified release on the drive root `requested` and arms Apply +
// Restart. Throws the user's message; the caller discards the stage.
void prepareRelease (Store& store, bool reinstallRequested, const juce::File& requested);

// Bytes a product needs free on its drive before anything is staged there.
int64_t requiredSpace (const Product& product);

// Writes the text as the whole file, UTF-8 without byte-order mark, with line feed line ends;
// false when that fails.
bool writeText (const juce::File& file, const juce::String& text);

// Makes the stage folder ".kvo-store-" + 24 fresh hexadecimal characters in `root` (mode 0700),
// after its record, and writes its "stage-token" (a fresh token and a line feed) into it;
// `store.stage` owns both from then on, its token and identity kept in the Store. Throws
// `cannotStage`, and then leaves neither.
juce::File makeStage (Store& store, const juce::File& root, const char* cannotStage);

// The stage's record, the one thing that lets root act on it: the file named by the stage's 24
// hexadecimal characters in `store.transactionRecords`, holding the stage's full path, its owner,
// its token and the volume id of its medium, each on a line. Empty for a folder not named as a stage.
juce::File stageRecord (const Store& store, const juce::File& stage);

// Writes the record of a stage about to be made, owned by this process; false when it cannot.
bool recordStage (Store& store, const juce::File& stage, const juce::String& token, const juce::String& volume);

// The volume id a stage's record names; empty when it names none (or is of the older two-line form).
juce::String recordedVolume (const juce::File& record);

// The stage opened as a folder, never through a link; -1 when it is not one.
int openStageFolder (const juce::File& stage);

// `store.stage` opened as the very folder this run made (same device and inode); -1 otherwise,
// such as when another medium now holds its path.
int openOwnStage (const Store& store);

// The open stage folder's "stage-token" is a regular file holding exactly the token and a line feed.
bool stageHoldsToken (int folder, const juce::String& token);

// Writes a new file into the open stage folder (never over anything, never through a link) and
// syncs it; false, with nothing left, when any step fails.
bool writeIntoStage (int folder, const char* name, const std::string& bytes, mode_t mode);

// Empties the open stage folder through its handle, then removes the folder if `stage` still
// names it; false when anything stays, such as when `stop` was raised on the way.
bool removeStage (int folder, const juce::File& stage, const std::atomic<bool>& stop);

// Gives a stage's record up to the sweep: its owner becomes one that is never alive, so the next
// refresh of any store deletes what is left of the stage, then the record.
bool disownStage (const juce::File& record);

// Deletes the stages, and then their records, that a store which has since died made and never
// handed to a transaction, each only while it holds its record's token. A stage whose medium is
// away or replaced by another keeps its record until the medium returns. Never throws.
void sweepStages (Store& store);

// The last recovery could not finish a transaction on the drive at `root`.
bool transactionBlocked (const Store& store, const juce::File& root);

// The drive roots whose recorded transactions wait, at the last recovery, for their own medium to
// be put back: it was absent, or another one was mounted there.
juce::StringArray transactionsWaiting (const Store& store);

// A stage made by makeStage with its empty "player". Throws the messages given.
juce::File openStage (Store& store, const juce::File& root, const char* cannotStage, const char* cannotCreatePlayer);

// Records the checksum list and then the managed marker of a verified release in the stage and
// removes the downloaded archive. Throws `cannotSave`.
void sealStage (Store& store, const StagedRelease& release, const char* cannotSave);
} // namespace kvostore

namespace kvostore
{
// The files of an install folder as an uninstall sorts them, with `target` set: in `checksums`
// the files the store put there and finds unchanged (by ".kvo-files", or by `playerFiles` for a
// player installed by other means), in `kept` the user's, which every transaction keeps. Without
// any record only the files named like the plugin's discovery file (and with `player`, the ROM
// player's fixed files) go. Throws "Installed plugin could not be verified" for a folder holding
// links, pipes or unreadable names, and "Cancelled" once `cancel` is raised (a large plugin takes a
// while to hash on the device).
Removal installedFiles (const juce::File& target, const juce::StringArray& playerFiles, const std::atomic<bool>& cancel,
                        bool player = false);

// The uninstall of `product`: its install folder, the files the store put there and finds
// unchanged, and the files that stay. Throws "Installed plugin could not be verified", "Only
// managed installs can be uninstalled", "Cancelled" once `cancel` is raised, and the errors of
// destination.
Removal planRemoval (Store& store, const Product& product, const std::atomic<bool>& cancel);

// Plans the removal of the selected product and opens the confirmation. Throws "Select an
// installed plugin" and the errors of planRemoval.
void requestRemoval (Store& store);

// Checks that nothing in the folder changed since the plan by its shape (no file is hashed again), then stages the list of files to remove
// and runs the removal transaction. Throws "Select a plugin to uninstall", "Plugin changed.
// Reopen uninstall.", "Cannot stage uninstall", "Cannot record uninstall target" and the errors
// of planRemoval and launchTransaction.
void removePlugin (Store& store);
} // namespace kvostore

namespace kvostore
{
// Asks the updates service for a newer store; true when one is offered, which then opens the
// notice. The installed store's marker is checked before any traffic.
bool checkSelfUpdate (Store& store, bool manual, bool required);

// Sets the check state and its result label, then asks the host to refresh.
void reportStoreCheck (Store& store, layout::StoreCheckState state, const juce::String& message);

// False, with the notice open, while a newer store is offered; throws when the check fails.
bool pluginInstallAllowed (Store& store);

// Stages the offered store release over the store's own folder and arms Apply + Restart.
void prepareSelfUpdate (Store& store);
} // namespace kvostore

namespace kvostore
{
// The architecture this build names in every request, manifest check and identity record.
juce::String storeArch();

// Three dot-separated fields of 1 to 6 decimal digits each; leading zeros allowed.
bool validVersion (const juce::String& text);

// The candidate is strictly newer, comparing the fields numerically (a missing field reads as
// 0). Callers check both texts with validVersion first.
bool versionIsNewer (const juce::String& candidate, const juce::String& installed);

// A document member read as an integer ("schema" and the like): numbers truncate toward zero
// (0 beyond the 64-bit range), texts read their leading sign and digits, anything else reads 0.
int64_t jsonInteger (const juce::var& value);
} // namespace kvostore

namespace kvostore
{
// One mounted storage candidate. A plugin lives in {folder}/VST2 Plugins/{product directory};
// the store writes only to writable mounts of devices under "/dev/", reached without links.
struct Drive
{
    juce::File folder;      // mount point, absolute, no trailing separator
    bool writable = false;  // true exactly when issue is empty
    juce::String issue;     // empty, "Read-only" or "No execution"
};

// The drives of the mounted volumes from "/proc/mounts", by priority (stable). Never fails: an
// unreadable table gives an empty list.
std::vector<Drive> drives();

// The drives of a mount table's bytes; the folders are checked on disk as they are read.
std::vector<Drive> drivesOf (const std::string& mountTable);

// The one rule for drive roots, shared with the transaction scripts: at most 512 bytes of valid
// UTF-8, "/nvme", "/storage", "/sdcard" or below them, "/media/", "/mnt/" or "/run/media/"; no
// empty, "." or ".." component, no trailing "/", no control byte, DEL or backslash.
bool allowedDrivePath (const std::string& path);

// The device field of the mount at `root` in a mount table (the last such line: it hides the
// ones before), escapes decoded; empty when nothing is mounted there.
std::string mountDevice (const std::string& mountTable, const std::string& root);

// What names a medium, from the first 4096 bytes of its device: "ext:" and the ext2/3/4 volume
// UUID, "exfat:", "ntfs:" or "fat:" and the volume serial, each as lowercase hexadecimal of the
// bytes in their order on the medium; empty for anything else or fewer bytes. The transaction
// scripts' volume_id reads the same bytes (tests/volume-ids.txt).
juce::String volumeIdOf (const std::string& head);

// The volume id of a block device under "/dev/"; empty for any other path or an unreadable one.
juce::String deviceVolumeId (const std::string& device);

// The volume id of the medium mounted at the drive root now; empty when none can be read.
juce::String volumeId (const juce::File& root);

// 0 "/nvme", 1 the SD card, 2 to 4 the internal storage mounts, 5 anything else.
int drivePriority (const juce::File& root);

// The name a drive is shown by: "Internal NVMe", "SD card", "Internal storage" or the last
// path component.
juce::String driveName (const juce::File& root);

// realpath gives the folder's own path text back: no link, no "." or "..", no doubled "/".
bool canonical (const juce::File& folder);

// folder + "/" + name as text. File::getChildFile reads a leading "~" as a home folder, so every
// name that comes from outside (archives, catalogs, folder listings) is joined with this.
juce::File childFile (const juce::File& folder, const juce::String& name);

// Both paths name the same directory (device and inode), neither being a symbolic link.
bool sameDirectory (const juce::File& a, const juce::File& b);

// Something of the product's is at its install folder: a link, a file, or a folder holding
// "plugin.json" or ".kvo-managed", broken or not. A folder with neither is what an uninstall
// leaves of the user's files: no copy of the product, and a fresh install joins it.
bool installPresent (const juce::File& target);

// The product's present install folder over the drives in order, or an empty file. Throws
// "Multiple copies on MPC".
juce::File existingTarget (const Product& product, const std::vector<Drive>& list);

// The install folder to use for the product; an empty requested root locates the existing
// install or the store's own drive. Throws "Plugin is installed on another drive", "No verified
// plugin drive", "Cannot create VST2 Plugins folder", "Invalid VST2 Plugins folder".
juce::File destination (const Store& store, const Product& product, const juce::File& requested, bool createParent);

// The folder holds a small regular "plugin.json" naming the product's uid and a valid version.
bool recognizedInstallation (const juce::File& target, const Product& product);

// The parsed "plugin.json" of an install folder when it is a regular file of at most 8192 bytes
// (no link, no folder); void otherwise.
juce::var pluginManifest (const juce::File& target);

// The lines of {folder}/.kvo-managed, unjudged; empty when missing or unreadable.
juce::StringArray marker (const juce::File& folder);
} // namespace kvostore

namespace kvostore
{
// The service name of a stage's transaction: "kvo-store-" and the stage name after its last "-".
juce::String transactionUnit (const juce::File& stage);

// systemd-run starting the stage's "apply.sh" under /bin/sh as a transient, collected service,
// with the stage folder and then the arguments.
juce::StringArray transactionCommand (const juce::File& stage, const juce::StringArray& arguments);

// Writes the script named `helper` from the module folder into the stage as "apply.sh", once the
// stage is checked to be the folder this run made, holding its token, and starts it as a
// service; returns once the service is confirmed. Throws "MPC restart access unavailable",
// "Cannot start MPC transaction", "MPC transaction did not confirm".
void launchTransaction (Store& store, const juce::String& helper, const juce::StringArray& arguments);

// Completes or undoes whatever a killed transaction left on the drives and deletes what finished ones left
// ("--recover" of the apply script, as a transient service that is waited for), so that what the store then reads
// is what the host will load. Call it before reading drive state: at the first refresh and before preparing
// anything. Starts nothing when no stage is recorded. Never throws; false when recovery could not run or failed.
bool recoverTransactions (Store& store);

// Waits for the running transaction's result, the ".result" beside the stage's record (never a
// "result" in the stage), and shows it. Meanwhile it shows the script's ".progress" as `doing`
// and a percentage, and gives up only once the progress stood still for 90 s or the run died:
// then it claims the restart, so that the script restarts nothing the page does not announce.
// Never throws; returns silently when the plugin is closing.
void waitForTransaction (Store& store, const juce::String& doing);

// The percentage the page shows for a ".progress" line, "<phase> <done> <total>"; -1 for a line
// that is not one.
int progressPercent (const juce::String& line);

// A product as the page names it from its install folder: "KVO Velbo" for "KVO - VST - KVO Velbo".
juce::String productShown (const juce::File& target);

// The script run of a stage wrote its ".run" and that process is gone.
bool transactionRunEnded (const Store& store, const juce::File& stage);

// Apply + Restart: hands the prepared stage to the apply script. Throws "Prepare a release
// first" and the errors of launchTransaction.
void applyRelease (Store& store);
} // namespace kvostore
