// The store's own update: the check against the updates service, the notice it opens, and the
// staging of a newer store over the store's own folder. The listing only says that a version
// exists; what is staged is trusted because `verifyExtract` proves it against the signed
// manifest, for the version the listing named.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

namespace kvostore
{
namespace
{
using namespace layout;

// The plugin id of the store itself, as its marker's first line gives it.
const char* const storeId = "51575354";

// Largest store release archive.
constexpr uint64_t storeArchiveLimit = 33554432;

bool storeMarker (const juce::StringArray& lines)
{
    return lines.size() >= 2 && lines[0] == storeId && validVersion (lines[1]);
}

juce::String storeRoute (const juce::String& arch, const juce::String& leaf)
{
    return "/v1/store/" + arch + "/" + leaf;
}

// The store may only replace a folder that is plainly its own: reached without links, in "VST2
// Plugins", under one of its two names, with its own marker.
bool ownFolder (const juce::File& target, const juce::StringArray& installed)
{
    const juce::String name = target.getFileName();
    return canonical (target) && target.getParentDirectory().getFileName() == "VST2 Plugins"
        && (name == nativeStore.directory || name == legacyStoreDirectory) && storeMarker (installed);
}
} // namespace

void reportStoreCheck (Store& store, StoreCheckState state, const juce::String& message)
{
    {
        std::lock_guard<std::mutex> hold (store.lock);
        store.checkState = state;
        store.labels[storeCheckResult] = message;
    }
    refreshHost (store);
}

bool checkSelfUpdate (Store& store, bool manual, bool required)
{
    const juce::StringArray installed = marker (store.moduleFolder);
    require (storeMarker (installed), "Store install marker missing");
    const juce::String arch = storeArch();
    const juce::var latest = request (tavorinUpdatesOrigin, storeRoute (arch, "current"), {}, &store.cancelled);
    const juce::String version = latest.getProperty ("version", {}).toString();
    require (jsonInteger (latest.getProperty ("schema", {})) == 1 && latest.getProperty ("product", {}).toString() == nativeStore.slug
                 && latest.getProperty ("arch", {}).toString() == arch && validVersion (version),
             "Invalid Store update listing");

    if (! versionIsNewer (version, installed[1]))
    {
        if (manual)
            reportStoreCheck (store, StoreCheckState::current, "Up to date: " + installed[1]);
        return false;
    }
    store.availableStoreVersion = version;
    {
        std::lock_guard<std::mutex> hold (store.lock);
        store.labels[storeUpdateVersion] = "Version " + version;
        store.labels[storeUpdateHeading] = required ? "Update Required" : "Update Available";
    }
    store.updateNotice.store (true);
    reportStoreCheck (store, StoreCheckState::available, "New version: " + version);
    return true;
}

bool pluginInstallAllowed (Store& store)
{
    status (store, "Checking Store version...");
    if (! checkSelfUpdate (store, false, true))
        return true;
    status (store, "Update the Store before installing plugins.");
    return false;
}

void prepareSelfUpdate (Store& store)
{
    const juce::String version = store.availableStoreVersion;
    store.updateNotice.store (false);
    discard (store);

    const juce::String arch = storeArch();
    const juce::File target = store.moduleFolder;
    const juce::StringArray installed = marker (target);
    require (ownFolder (target, installed) && validVersion (version) && versionIsNewer (version, installed[1]),
             "A newer Store release is required");

    const juce::File root = target.getParentDirectory().getParentDirectory();
    const juce::File stage = openStage (store, root, "Cannot stage Store update", "Cannot create staged Store");
    const juce::File archive = stage.getChildFile ("release.zip");

    store.installPhase.store (1);
    status (store, "Downloading signed Store update");
    download (tavorinUpdatesOrigin, storeRoute (arch, version + ".zip"), {}, archive, storeArchiveLimit, store.cancelled);

    store.installPhase.store (2);
    status (store, "Verifying signed Store update");
    const StagedRelease release = verifyExtract (nativeStore, archive, stage.getChildFile ("player"),
                                                 object ({ { "arch", arch } }), store.cancelled, version);
    sealStage (store, release, "Cannot save Store update transaction");

    store.target = target;
    store.expected = installed[1];
    store.uid = release.uid;
    store.version = release.version;
    store.installPhase.store (3);
    status (store, "Store update verified. Save, stop playback and tap Apply + Restart");
    store.ready.store (true);
}
} // namespace kvostore
