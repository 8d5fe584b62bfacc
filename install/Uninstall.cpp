// Uninstall: the store removes only what it put on the drive. Installs record their files and
// hashes in ".kvo-files"; a file found there unchanged is the store's and goes, anything else in
// the folder (a preset the user saved, a file they edited) stays. An install without a sound
// record loses only its discovery file and the store's records, so no byte of the user's goes with
// it. The plan is made once, at the request, where a cancel stops its hashing; the confirmation
// only checks that no entry of the folder changed its size, time or inode since, so nothing that
// changed while the confirmation was open is removed. The root script removes exactly the listed
// files, each checked by its hash.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../library/SampleLibrary.h"
#include "../plugin/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

namespace kvostore
{
namespace
{
// A release holds at most 32768 files with names of at most 512 characters.
constexpr int64_t installedListLimit = 24 * 1024 * 1024;

const char* const unverifiable = "Installed plugin could not be verified";

// A name the removal script can move and list: text without control characters; empty otherwise.
juce::String plainName (const char* bytes)
{
    const bool control = std::any_of (bytes, bytes + std::strlen (bytes), [] (char c) { return (unsigned char) c < 0x20 || c == 0x7f; });
    return control ? juce::String() : outsideText (bytes);
}

// Walks everything below `folder` without following links, each folder before what it holds,
// with each entry's path relative to `folder`. Stops with false as soon as `visit` does, or at a
// folder that cannot be read or a name that is not plain text.
bool walkFolder (const juce::File& folder, const std::function<bool (const juce::String&, const struct stat&)>& visit)
{
    juce::StringArray pending { juce::String() };
    while (! pending.isEmpty())
    {
        const juce::String relative = pending[pending.size() - 1];
        pending.remove (pending.size() - 1);
        const juce::File here = relative.isEmpty() ? folder : childFile (folder, relative);
        std::unique_ptr<DIR, int (*) (DIR*)> listing (opendir (here.getFullPathName().toRawUTF8()), closedir);
        if (listing == nullptr)
            return false;
        while (const dirent* entry = readdir (listing.get()))
        {
            if (std::strcmp (entry->d_name, ".") == 0 || std::strcmp (entry->d_name, "..") == 0)
                continue;
            struct stat info {};
            const juce::String plain = plainName (entry->d_name);
            if (plain.isEmpty() || fstatat (dirfd (listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                return false;
            const juce::String name = (relative.isEmpty() ? "" : relative + "/") + plain;
            if (! visit (name, info))
                return false;
            if (S_ISDIR (info.st_mode))
                pending.add (name);
        }
    }
    return true;
}

// Every regular file below `folder`, by path relative to it, sorted. Links, pipes, devices and
// names that are not plain text make the folder unverifiable: the script could not treat them
// as the plan saw them.
juce::StringArray filesBelow (const juce::File& folder)
{
    juce::StringArray files;
    const bool plain = walkFolder (folder, [&files] (const juce::String& name, const struct stat& info)
    {
        if (S_ISREG (info.st_mode))
            files.add (name);
        return S_ISREG (info.st_mode) || S_ISDIR (info.st_mode);
    });
    require (plain, unverifiable);
    files.sort (false);
    return files;
}

// The hashes ".kvo-files" records by file name. False, with nothing recorded, for an install
// made before installs recorded their files and for a list that is not as the store writes it
// (CRLF line ends, a damaged line): such a list cannot tell the store's files from the user's.
bool readInstalledList (const juce::File& target, std::map<juce::String, juce::String>& installed)
{
    std::string bytes;
    if (! readSmallFile (target.getChildFile (".kvo-files"), installedListLimit, false, bytes))
        return false;
    const juce::String text = outsideText (bytes);
    if (text.isEmpty() || ! text.endsWithChar ('\n'))
        return false;
    std::map<juce::String, juce::String> listed;
    for (const juce::String& line : juce::StringArray::fromTokens (text.dropLastCharacters (1), "\n", ""))
    {
        const juce::String hash = line.substring (0, 64);
        const juce::String name = line.substring (66);
        if (! hexString (hash, 64) || line.substring (64, 66) != "  " || ! safeEntry (name))
            return false;
        listed[name] = hash;
    }
    installed.insert (listed.begin(), listed.end());
    return true;
}

// The library holds nothing but what a library archive may: no link, no folder of its own, no
// file of the user's.
bool onlyLibraryFiles (const juce::File& library)
{
    return walkFolder (library, [] (const juce::String& name, const struct stat& info)
    {
        if (S_ISDIR (info.st_mode))
            return name == "FactoryChunks" || name == "ExpansionROM";
        return S_ISREG (info.st_mode) && (name == tavorinLibraryMarker || allowedLibraryFile (name));
    });
}

// The path text names the library: the same path, a link leading to it, or the same directory.
bool namesLibrary (const juce::String& path, const juce::File& library)
{
    if (! path.startsWithChar ('/'))
        return false;
    char resolved[4096] = {};
    const bool leadsThere = path.getNumBytesAsUTF8() < sizeof (resolved) && realpath (path.toRawUTF8(), resolved) != nullptr
                            && outsideText (resolved) == library.getFullPathName();
    return path == library.getFullPathName() || leadsThere || sameDirectory (juce::File (path), library);
}

// Another installed player on any drive names the library in its preference file; a preference
// that is not a small regular file (too large, a link, a FIFO) keeps the library too.
bool otherPlayerUses (const juce::File& library, const juce::File& target, const std::vector<Drive>& list)
{
    for (const Drive& drive : list)
        for (const char* plugins : { "VST2 Plugins", "Synths" })
        {
            const juce::File folder = childFile (drive.folder, plugins);
            std::unique_ptr<DIR, int (*) (DIR*)> listing (opendir (folder.getFullPathName().toRawUTF8()), closedir);
            while (listing != nullptr)
            {
                const dirent* entry = readdir (listing.get());
                if (entry == nullptr)
                    break;
                const juce::String name = plainName (entry->d_name);
                if (name.isEmpty() || name.startsWithChar ('.'))
                    continue;
                const juce::File player = childFile (folder, name);
                if (! player.isDirectory() || sameDirectory (player, target))
                    continue;
                const juce::File preference = player.getChildFile (tavorinLibraryPreference);
                struct stat info {};
                if (::lstat (preference.getFullPathName().toRawUTF8(), &info) != 0)
                    continue;
                std::string bytes;
                if (! readSmallFile (preference, 4096, false, bytes))
                    return true;
                if (namesLibrary (outsideText (bytes).trim(), library))
                    return true;
            }
        }
    return false;
}

// The ROM player's library goes with it only when it lies where the store puts libraries, holds
// nothing but library files and no other player uses it. Any doubt keeps it.
juce::File removableLibrary (const juce::File& target)
{
    try
    {
        const juce::File library = tavorinLibraryFor (target, true);
        const std::vector<Drive> list = drives();
        const bool onWritableRoot = std::any_of (list.begin(), list.end(), [&library] (const Drive& drive)
                                                 { return drive.writable && drive.folder == library.getParentDirectory(); });
        if (onWritableRoot && onlyLibraryFiles (library) && ! otherPlayerUses (library, target, list))
            return library;
    }
    catch (const std::exception&)
    {
    }
    return {};
}

// Every entry below the folder as the plan saw it, read without hashing: a file written since
// changes its size or time, a file replaced its inode.
juce::StringArray folderShape (const juce::File& folder)
{
    juce::StringArray shape;
    const bool plain = walkFolder (folder, [&shape] (const juce::String& name, const struct stat& info)
    {
        shape.add (juce::String::formatted ("%o %lld %lld.%09ld %llu  ", static_cast<unsigned> (info.st_mode),
                                            static_cast<long long> (info.st_size), static_cast<long long> (info.st_mtim.tv_sec),
                                            static_cast<long> (info.st_mtim.tv_nsec), static_cast<unsigned long long> (info.st_ino))
                   + name);
        return true;
    });
    require (plain, unverifiable);
    shape.sort (false);
    return shape;
}

bool managedInstall (const juce::File& target, const Product& product)
{
    const juce::StringArray lines = marker (target);
    return ! target.getChildFile (".kvo-managed").isSymbolicLink() && lines.size() >= 2 && lines[0] == juce::String (product.uid)
           && validVersion (lines[1]);
}

} // namespace

Removal installedFiles (const juce::File& target, const juce::StringArray& playerFiles, const std::atomic<bool>& cancel, bool player)
{
    Removal plan;
    plan.target = target;
    std::map<juce::String, juce::String> installed;
    bool recorded = readInstalledList (target, installed);
    for (const juce::String& line : playerFiles)
    {
        installed[line.substring (66)] = line.substring (0, 64);
        recorded = true;
    }
    // With no record at all (an older store's install), no file can be told from the user's by its
    // content: only what makes the folder a plugin for the host and an install for the store goes
    // (for the ROM player, the files every player holds under fixed names), and everything else
    // stays. What an uninstall left is the user's whole folder.
    plan.unrecorded = ! recorded && installPresent (target);
    juce::StringArray byName { "plugin.json" };
    if (player)
        byName.addArray ({ "kvo_tavorin.so", "tavorin-integrity.json", tavorinLibraryPreference });
    for (const juce::String& name : filesBelow (target))
    {
        const juce::String hash = fileSha256 (childFile (target, name), ReadFrom::cache, &cancel);
        require (! cancel.load(), "Cancelled");
        // A file that vanished or cannot be read while planning leaves nothing certain to remove.
        require (hash.isNotEmpty(), unverifiable);
        const auto found = installed.find (name);
        const bool stores = name == ".kvo-managed" || name == ".kvo-files" || (plan.unrecorded && byName.contains (name))
                            || (found != installed.end() && found->second == hash);
        (stores ? plan.checksums : plan.kept).add (checksumLine (hash, name));
    }
    return plan;
}

Removal planRemoval (Store& store, const Product& product, const std::atomic<bool>& cancel)
{
    const juce::File target = destination (store, product, juce::File(), false);
    require (target.isDirectory() && canonical (target) && recognizedInstallation (target, product), unverifiable);
    const bool player = juce::String (product.slug) == "tavorin";
    const bool managed = managedInstall (target, product);
    require (managed || player, "Only managed installs can be uninstalled");
    const juce::StringArray shape = folderShape (target);
    // A player installed by other means goes when its signed integrity record vouches for it,
    // with every file that record lists and that is unchanged.
    juce::StringArray playerFiles;
    if (! managed)
    {
        const ExistingTavorin existing = inspectTavorin (target, storeArch(), false);
        playerFiles = existing.checksums;
        playerFiles.addArray (existing.signedFiles);
    }
    Removal plan = installedFiles (target, playerFiles, cancel, player);
    plan.product = &product;
    plan.shape = shape;
    if (player)
        plan.library = removableLibrary (target);
    return plan;
}

void requestRemoval (Store& store)
{
    const auto found = std::find_if (store.catalog.begin(), store.catalog.end(),
                                     [&store] (const Listing& listing) { return listing.slug == store.selected; });
    require (store.selected.isNotEmpty() && found != store.catalog.end() && found->delivery != nullptr, "Select an installed plugin");
    status (store, "Checking installed files");
    store.removal = planRemoval (store, *found->delivery, store.cancelled);
    const bool libraryKept = found->slug == "tavorin" && store.removal.library == juce::File();
    setLabel (store, layout::uninstallScope, libraryKept ? "Separate library kept" : "Remove factory content");
    if (store.removal.unrecorded && ! store.removal.kept.isEmpty())
        status (store, found->slug == "tavorin" ? "Confirm to remove the plugin. It has no file list: all but the player's own files stay"
                                                : "Confirm to remove the plugin. It has no file list: all but plugin.json stays");
    else
        status (store, store.removal.kept.isEmpty() ? "Confirm to remove the plugin" : "Confirm to remove the plugin. Files you added stay");
    store.removeNotice.store (true);
}

void removePlugin (Store& store)
{
    store.removeNotice.store (false);
    require (store.removal.product != nullptr, "Select a plugin to uninstall");
    const Removal plan = store.removal;
    require (folderShape (plan.target) == plan.shape, "Plugin changed. Reopen uninstall.");
    discard (store);

    const juce::File root = plan.target.getParentDirectory().getParentDirectory();
    const juce::File stage = makeStage (store, root, "Cannot stage uninstall");
    require (writeText (stage.getChildFile ("player-checksums"), plan.checksums.joinIntoString ("\n") + "\n"),
             "Cannot record uninstall target");

    juce::StringArray arguments { plan.target.getFullPathName(), juce::String (plan.product->uid) };
    if (plan.library != juce::File())
        arguments.add (plan.library.getFullPathName());
    launchTransaction (store, "remove-store-plugin.sh", arguments);
    status (store, "Uninstalling plugin and restarting MPC");
    waitForTransaction (store, "Removing " + productShown (plan.target));
}
} // namespace kvostore
