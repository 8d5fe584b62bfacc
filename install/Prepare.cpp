// Release preparation: everything between choosing a drive and Apply + Restart. The release is
// downloaded, verified and unpacked into a private stage folder on the chosen drive; nothing
// outside that folder changes, and the installed plugin is replaced only later, by the root
// transaction. Every failure leaves the stage to `discard`, which the worker runs.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../library/SampleLibrary.h"
#include "../plugin/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvostore
{
namespace
{
// A marker the store wrote: the plugin id and a valid version. Without one an install folder is
// someone else's and is never overwritten.
bool managedMarker (const juce::StringArray& lines)
{
    return lines.size() >= 2 && hexString (lines[0], 8) && validVersion (lines[1]);
}

// The folder the release goes into holds files of the user's, which the transaction keeps beside
// the release. False when it holds none, or something that cannot be told apart.
bool userFilesStay (const juce::File& target, const juce::StringArray& playerFiles, const std::atomic<bool>& cancel)
{
    try
    {
        return target.isDirectory() && ! installedFiles (target, playerFiles, cancel).kept.isEmpty();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// An update must move forward; a reinstall may repeat the installed version but never go back.
bool rightDirection (bool reinstall, const juce::String& installed, const juce::String& staged)
{
    return reinstall ? ! versionIsNewer (installed, staged) : versionIsNewer (staged, installed);
}

} // namespace

bool writeText (const juce::File& file, const juce::String& text)
{
    return writeWholeFile (file, text.toStdString());
}

int64_t requiredSpace (const Product& product)
{
    const juce::String slug (product.slug);
    if (slug == "pell")
        return 2621440000LL;
    if (slug == "ferrow")
        return 268435456LL;
    return 67108864LL;
}

juce::File makeStage (Store& store, const juce::File& root, const char* cannotStage)
{
    // A drive whose last transaction could not finish takes no new one: nothing is downloaded there.
    require (! transactionBlocked (store, root), "An earlier transaction on " + driveName (root) + " is unfinished");
    const juce::File stage = childFile (root, ".kvo-store-" + nonce().substring (0, 24));
    const juce::File record = stageRecord (store, stage);
    const juce::String token = nonce().substring (0, 32);
    // Root recovers only the stages recorded on the device's own storage, so the record comes first;
    // it names the medium, since another card may take this path before root acts.
    require (recordStage (store, stage, token, volumeId (root)), cannotStage);
    // mkdir, not createDirectory: an existing folder of that name must fail, never be reused.
    const bool made = ::mkdir (stage.getFullPathName().toRawUTF8(), 0700) == 0;
    // The token is written through the folder just made, so a link swapped in at its path is never followed.
    const int folder = made ? openStageFolder (stage) : -1;
    struct stat64 info {};
    const bool tokened = folder >= 0 && fstat64 (folder, &info) == 0 && writeIntoStage (folder, "stage-token", (token + "\n").toStdString(), 0600);
    if (folder >= 0)
        ::close (folder);
    if (! tokened)
    {
        if (made)
            ::rmdir (stage.getFullPathName().toRawUTF8());
        struct stat64 left {};
        if (lstat64 (stage.getFullPathName().toRawUTF8(), &left) != 0)
            ::unlink (record.getFullPathName().toRawUTF8());
    }
    require (tokened, cannotStage);
    store.stage = stage;
    store.stageToken = token;
    store.stageDevice = info.st_dev;
    store.stageInode = info.st_ino;
    return stage;
}

juce::File openStage (Store& store, const juce::File& root, const char* cannotStage, const char* cannotCreatePlayer)
{
    const juce::File stage = makeStage (store, root, cannotStage);
    require (::mkdir (stage.getChildFile ("player").getFullPathName().toRawUTF8(), 0755) == 0, cannotCreatePlayer);
    return stage;
}

void sealStage (Store& store, const StagedRelease& release, const char* cannotSave)
{
    const juce::File player = store.stage.getChildFile ("player");
    // The install keeps its own file list, so that an uninstall removes what the store put there
    // and nothing the user adds later. The transaction checks the list like every other file.
    const juce::File installed = player.getChildFile (".kvo-files");
    require (writeText (installed, release.checksums.joinIntoString ("\n") + "\n"), cannotSave);
    juce::StringArray checksums (release.checksums);
    checksums.add (checksumLine (fileSha256 (installed), ".kvo-files"));
    require (writeText (store.stage.getChildFile ("checksums"), checksums.joinIntoString ("\n") + "\n"), cannotSave);
    // The marker goes last: a stage without it is never taken for a complete release.
    require (writeText (player.getChildFile (".kvo-managed"), release.uid + "\n" + release.version + "\n"), cannotSave);
    store.stage.getChildFile ("release.zip").deleteFile();
    store.stage.getChildFile ("segment.bin").deleteFile();
}

namespace
{
// What the ROM player's preparation learns before anything is staged.
struct PlayerPlan
{
    juce::String latest;            // the version the updates service offers
    juce::StringArray previous;     // checksum lines of the installed player being replaced
    bool current = false;           // installed and up to date: nothing to stage
};

// The offered version, the library's folder and, for an installed player, its verified state.
PlayerPlan planPlayer (Store& store, bool exists, bool reinstallRequested, const juce::String& arch)
{
    PlayerPlan plan;
    status (store, "Checking Tavorin release");
    plan.latest = latestTavorinVersion (arch, store.cancelled);
    store.library = tavorinLibraryFor (store.target, exists);
    if (! exists)
        return plan;
    const ExistingTavorin existing = inspectTavorin (store.target, arch, reinstallRequested);
    if (! reinstallRequested && ! versionIsNewer (plan.latest, existing.version))
    {
        plan.current = true;
        discard (store);
        setLabel (store, layout::installedLabel, "Up to date " + existing.version);
        {
            std::lock_guard<std::mutex> hold (store.lock);
            store.tavorinCurrent = true;
        }
        status (store, "Tavorin is ready. Open it from External VST Plugins.");
        return plan;
    }
    require (! versionIsNewer (existing.version, plan.latest), "Tavorin downgrade refused");
    store.expected = "tavorin-" + existing.version;
    plan.previous = existing.checksums;
    plan.previous.addArray (existing.signedFiles);
    return plan;
}

// The library goes with the player unless one is already in place; the player then records
// where its library is.
void stagePlayerLibrary (Store& store, StagedRelease& staged, const StatusText& report)
{
    struct stat64 info {};
    const bool taken = lstat64 (store.library.getFullPathName().toRawUTF8(), &info) == 0;
    // Only a marked library counts as one in place (the library lookup has proven it complete);
    // a bare folder of that name, a file or a link is someone else's and is never staged over.
    const bool inPlace = taken && S_ISDIR (info.st_mode) && store.library.getChildFile (tavorinLibraryMarker).existsAsFile();
    require (! taken || inPlace, "Tavorin library destination is in use");
    if (! inPlace)
    {
        store.installPhase.store (1);
        stageTavorinLibrary (store.stage, store.cancelled, report);
        store.installPhase.store (2);
    }
    const juce::File path = store.stage.getChildFile ("player").getChildFile (tavorinLibraryPreference);
    require (writeText (path, store.library.getFullPathName() + "\n"), "Cannot set Tavorin library path");
    staged.checksums.add (checksumLine (fileSha256 (path), tavorinLibraryPreference));
}

void stageRelease (Store& store, bool reinstallRequested, const juce::File& requested)
{
    const Product& product = *selectedInstall (store).delivery;
    const juce::String slug (product.slug);
    const bool isTavorin = slug == "tavorin";
    const juce::String arch = storeArch();
    store.identity = object ({ { "arch", arch } });
    require (slug != "drovik" || arch == "armv7", "Drovik is Gen 1 only");

    const juce::File target = destination (store, product, requested, requested != juce::File());
    const juce::File root = target.getParentDirectory().getParentDirectory();
    const juce::StringArray installed = marker (target);
    const bool exists = installPresent (target);
    require (! reinstallRequested || (exists && recognizedInstallation (target, product)), "Select an installed plugin");
    // The player is trusted through its signed integrity record instead of a marker.
    require (isTavorin || ! exists || managedMarker (installed), "Existing install must be managed");

    discard (store);
    setLabel (store, layout::driveTargetLabel, ("Drive: " + driveName (root)).substring (0, 23));
    store.target = target;
    store.expected = isTavorin || ! exists ? juce::String ("fresh") : installed[1];

    PlayerPlan player;
    if (isTavorin)
        player = planPlayer (store, exists, reinstallRequested, arch);
    if (player.current)
        return;

    require (root.getBytesFreeOnVolume() > requiredSpace (product), "Not enough plugin drive space");
    const juce::File stage = openStage (store, root, "Cannot stage plugin on drive", "Cannot create staged player");
    const juce::File zip = stage.getChildFile ("release.zip");
    const StatusText report = [&store] (const juce::String& text) { status (store, text); };
    if (! player.previous.isEmpty())
        require (writeText (stage.getChildFile ("previous-player-checksums"), player.previous.joinIntoString ("\n") + "\n"),
                 "Cannot record installed Tavorin");

    store.installPhase.store (1);
    status (store, "Downloading signed release");
    if (isTavorin)
        downloadTavorinPlayer (arch, player.latest, zip, store.cancelled);
    else
        fetchPackage (product, object ({ { "product", slug }, { "arch", arch } }), zip, stage, store.cancelled, report);

    store.installPhase.store (2);
    status (store, "Verifying package files");
    StagedRelease staged = verifyExtract (product, zip, stage.getChildFile ("player"), store.identity, store.cancelled, player.latest);

    if (isTavorin)
    {
        const bool update = store.expected != "fresh" && ! reinstallRequested;
        require (! update || versionIsNewer (staged.version, store.expected.substring (8)), "Tavorin update is already installed");
        stagePlayerLibrary (store, staged, report);
    }
    else if (exists)
    {
        require (installed[0] == staged.uid && rightDirection (reinstallRequested, store.expected, staged.version),
                 "Release identity or version mismatch");
    }
    const bool keepsFiles = userFilesStay (target, player.previous, store.cancelled);
    sealStage (store, staged, "Cannot save install transaction");

    store.uid = staged.uid;
    store.version = staged.version;
    store.installPhase.store (3);
    status (store, keepsFiles ? "Verified. Your files stay. Save, stop playback, tap Apply + Restart"
                              : "Verified. Save project, stop playback, then tap Apply + Restart");
    store.ready.store (true);
}
} // namespace

void prepareRelease (Store& store, bool reinstallRequested, const juce::File& requested)
{
    // A first install on a drive makes its "VST2 Plugins" folder before anything is known about
    // the release; a preparation that fails takes it away again while it is still empty, so a
    // refused install leaves the drive as it was.
    const juce::File plugins = requested.getChildFile ("VST2 Plugins");
    const bool hadPlugins = requested == juce::File() || plugins.exists();
    try
    {
        stageRelease (store, reinstallRequested, requested);
    }
    catch (...)
    {
        if (! hadPlugins)
            ::rmdir (plugins.getFullPathName().toRawUTF8());
        throw;
    }
}
} // namespace kvostore
