// Release preparation: everything between choosing a drive and Apply + Restart. The release is
// downloaded, verified and unpacked into a private stage folder on the chosen drive; nothing
// outside that folder changes, and the installed plugin is replaced only later, by the root
// transaction. Every failure leaves the stage to `discard`, which the worker runs.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <sys/stat.h>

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

bool writeText (const juce::File& file, const juce::String& text)
{
    return file.replaceWithText (text, false, false, "\n");
}

// An update must move forward; a reinstall may repeat the installed version but never go back.
bool rightDirection (bool reinstall, const juce::String& installed, const juce::String& staged)
{
    return reinstall ? ! versionIsNewer (installed, staged) : versionIsNewer (staged, installed);
}
} // namespace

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
    const juce::File stage = childFile (root, ".kvo-store-" + nonce().substring (0, 24));
    // mkdir, not createDirectory: an existing folder of that name must fail, never be reused.
    require (::mkdir (stage.getFullPathName().toRawUTF8(), 0700) == 0, cannotStage);
    store.stage = stage;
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

void prepareRelease (Store& store, bool reinstallRequested, const juce::File& requested)
{
    const Product& product = *selectedInstall (store).delivery;
    const juce::String slug (product.slug);
    // The ROM player also needs its version query, player download and sample library, which
    // this path does not stage yet: it is refused before anything is written.
    require (slug != "tavorin", "Release unavailable");

    const juce::String arch = storeArch();
    store.identity = object ({ { "arch", arch } });
    require (slug != "drovik" || arch == "armv7", "Drovik is Gen 1 only");

    const juce::File target = destination (store, product, requested, requested != juce::File());
    const juce::File root = target.getParentDirectory().getParentDirectory();
    const juce::StringArray installed = marker (target);
    const bool exists = target.exists();
    require (! reinstallRequested || (exists && recognizedInstallation (target, product)), "Select an installed plugin");
    require (! exists || managedMarker (installed), "Existing install must be managed");

    discard (store);
    setLabel (store, layout::driveTargetLabel, ("Drive: " + driveName (root)).substring (0, 23));
    store.target = target;
    store.expected = exists ? installed[1] : juce::String ("fresh");

    require (root.getBytesFreeOnVolume() > requiredSpace (product), "Not enough plugin drive space");
    const juce::File stage = openStage (store, root, "Cannot stage plugin on drive", "Cannot create staged player");
    const juce::File zip = stage.getChildFile ("release.zip");
    const StatusText report = [&store] (const juce::String& text) { status (store, text); };

    store.installPhase.store (1);
    status (store, "Downloading signed release");
    fetchPackage (product, object ({ { "product", slug }, { "arch", arch } }), zip, stage, store.cancelled, report);

    store.installPhase.store (2);
    status (store, "Verifying package files");
    const StagedRelease staged = verifyExtract (product, zip, stage.getChildFile ("player"), store.identity, store.cancelled, {});

    if (exists)
        require (installed[0] == staged.uid && rightDirection (reinstallRequested, store.expected, staged.version),
                 "Release identity or version mismatch");
    sealStage (store, staged, "Cannot save install transaction");

    store.uid = staged.uid;
    store.version = staged.version;
    store.installPhase.store (3);
    status (store, "Verified. Save project, stop playback, then tap Apply + Restart");
    store.ready.store (true);
}
} // namespace kvostore
