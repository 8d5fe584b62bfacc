// The drum catalog document, the kit file routes, the names that may become files, the folders
// that may receive downloads, and the small store-state files that remember the user's folder.
#include "DrumKits.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"
#include "../library/SampleLibrary.h"
#include "../plugin/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace kvostore
{
namespace
{
// validIdentifier accepts only these characters, so a kit or sound id can hold no "/", "." or
// upper-case letter and stays one segment of a URL path or file name.
const char* const identifierCharacters = "abcdefghijklmnopqrstuvwxyz0123456789-";
// A kit's genre must equal one of these exactly; the comparison is case-sensitive, so "Trap" is
// rejected.
const char* const genreSlugs[] = { "trap", "hip-hop", "boom-bap", "rap" };

// A scalar member read as text; a missing key or a non-scalar reads as the empty text.
juce::String member (const juce::var& object, const char* key)
{
    // A missing key gives the default var(), which none of the type tests below accept.
    const juce::var value = object.getProperty (key, juce::var());
    if (value.isString() || value.isInt() || value.isInt64() || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}

bool validIdentifier (const juce::String& id)
{
    // For example, "808-kit" passes, while "808_kit" fails on the underscore and a 65-character id
    // fails on length.
    return id.isNotEmpty() && id.length() <= 64 && id.containsOnly (identifierCharacters);
}

bool knownGenre (const juce::String& genre)
{
    for (const char* slug : genreSlugs)
        if (genre == slug)
            return true;
    return false;
}

DrumSound parseSound (const juce::var& object, std::set<juce::String>& seen)
{
    // The fields are in DrumSound's declaration order, so the document's "format" member becomes
    // the extension.
    DrumSound sound { member (object, "id"), member (object, "name"), member (object, "group"), member (object, "format") };
    // Defaults are applied before validation, so a sound with no group or format checks as
    // "Sounds" and "wav".
    if (sound.group.isEmpty())
        sound.group = "Sounds";
    if (sound.extension.isEmpty())
        sound.extension = "wav";
    require (validIdentifier (sound.id), "Invalid drum sound");
    // The set comes fresh from parseKit for each kit: two kits may share a sound id, but a repeat
    // within one kit throws.
    require (seen.insert (sound.id).second, "Invalid drum sound");
    require (sound.name.isNotEmpty() && sound.name.length() <= 200, "Invalid drum sound");
    require (sound.group.length() <= 240, "Invalid drum sound");
    // Any other format, such as "flac" or "WAV", throws.
    require (sound.extension == "wav" || sound.extension == "mp3", "Invalid drum sound");
    return sound;
}

DrumKit parseKit (const juce::var& object, std::set<juce::String>& seen)
{
    DrumKit kit { member (object, "id"), member (object, "name"), member (object, "genre"), {} };
    const juce::var samples = object.getProperty ("samples", juce::var());
    require (validIdentifier (kit.id), "Invalid drum kit");
    require (seen.insert (kit.id).second, "Invalid drum kit");
    require (kit.name.isNotEmpty() && kit.name.length() <= 120, "Invalid drum kit");
    require (knownGenre (kit.genre), "Invalid drum kit");
    // isArray is tested first, so size() is read only on an array; at least one sample keeps a
    // kit's sound list non-empty.
    require (samples.isArray() && samples.size() >= 1 && samples.size() <= 10000, "Invalid drum kit");
    std::set<juce::String> soundIds;
    // getArray is non-null here because the require above has proven samples is an array.
    for (const juce::var& sound : *samples.getArray())
        kit.sounds.push_back (parseSound (sound, soundIds));
    return kit;
}

// True for an existing directory that resolves to itself on a mount that is not read-only.
bool writableCanonicalFolder (const juce::File& folder)
{
    // lstat does not follow links, so a symbolic link to a directory is not S_ISDIR and is
    // refused.
    struct stat info {};
    struct statvfs volume {};
    // statvfs is reached only after the lstat and canonical tests pass; ST_RDONLY refuses a
    // read-only mount even where the folder's permissions would allow writing.
    return ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode) && canonical (folder)
        && ::statvfs (folder.getFullPathName().toRawUTF8(), &volume) == 0 && (volume.f_flag & ST_RDONLY) == 0;
}

// On a mounted drive and, for every drive it lies on (drives may nest), below no reserved name.
bool onDrive (const juce::File& folder)
{
    bool found = false;
    for (const Drive& drive : drives())
    {
        // The loop does not stop at the first match because drives may nest: a folder on an inner
        // drive also lies under the outer one, and both roots must pass the reserved-name test.
        if (folder != drive.folder && ! folder.isAChildOf (drive.folder))
            continue;
        if (reservedDrumFolder (drive.folder, folder))
            return false;
        found = true;
    }
    return found;
}
} // namespace

std::vector<DrumKit> parseDrumKits (const juce::var& document)
{
    const juce::var kits = document.getProperty ("kits", juce::var());
    // The schema must be exactly 1 and the catalog may hold at most 500 kits; any failure throws
    // before a kit is parsed.
    require (kits.isArray() && jsonInteger (document.getProperty ("schema", juce::var())) == 1 && kits.size() <= 500,
             "Invalid drum kit catalog");
    std::vector<DrumKit> catalog;
    // One set is shared by all kits, so kit ids are unique across the whole catalog.
    std::set<juce::String> kitIds;
    for (const juce::var& kit : *kits.getArray())
        catalog.push_back (parseKit (kit, kitIds));
    return catalog;
}

juce::String drumEndpoint (const juce::String& kitId, const juce::String& rest)
{
    // Only the kit id is checked; rest is appended as given.
    require (validIdentifier (kitId), "Invalid drum kit ID");
    return "/drum-kits/" + kitId + "/" + rest;
}

bool drumFilename (const juce::String& name)
{
    // For example, "Kick: 1" fails on the colon. Length is counted in characters.
    if (name.isEmpty() || name == "." || name == ".." || name.length() > 200 || name.containsAnyOf ("<>:\"/\\|?*"))
        return false;
    // Control characters such as tab or newline are refused as well.
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20)
            return false;
    return true;
}

bool reservedDrumName (const juce::String& name)
{
    // Leading dots cover the store's own hidden names, such as ".kvo-store-state" and the download
    // stages.
    if (name.startsWithChar ('.'))
        return true;
    // Linux's FAT and exFAT drivers drop trailing dots, and exFAT compares names case-blind.
    const juce::String stored = name.trimCharactersAtEnd (".");
    for (const char* own : { "VST2 Plugins", "Synths", tavorinLibraryName })
        if (stored.equalsIgnoreCase (own))
            return true;
    return false;
}

bool reservedDrumFolder (const juce::File& root, const juce::File& folder)
{
    // The appended slash keeps a sibling such as "/media/usb2" from matching the root
    // "/media/usb". The root itself also returns false.
    const juce::String top = root.getFullPathName() + "/";
    const juce::String path = folder.getFullPathName();
    if (! path.startsWith (top))
        return false;
    // The rest of the path splits into its components; for "VST2 Plugins/Kits", the first
    // component matches.
    const juce::StringArray parts = juce::StringArray::fromTokens (path.substring (top.length()), "/", "");
    return std::any_of (parts.begin(), parts.end(), reservedDrumName);
}

void loadDrumCatalog (Store& store)
{
    DrumBrowser& drums = store.drums;
    // The request watches cancelled so that a stop can end it. An exception from the request or
    // the parse leaves loaded false and the old catalog in place.
    const juce::var document = request (drumKitOrigin, "/drum-kits/catalog-v2.json", juce::var(), &drums.cancelled);
    drums.catalog = parseDrumKits (document);
    drums.loaded = true;
    // A folder chosen earlier in this session wins over the remembered one.
    if (drums.destination != juce::File())
        return;
    const juce::String remembered = readStoreState (storeStateFile (store, "drum-kit-folder"));
    // Only an absolute path that still verifies is restored; a path on an unplugged drive is
    // ignored.
    if (remembered.startsWith ("/") && verifiedDrumFolder (juce::File (remembered)))
        drums.destination = juce::File (remembered);
}

bool verifiedDrumFolder (const juce::File& folder)
{
    return writableCanonicalFolder (folder) && onDrive (folder);
}

juce::File storeStateFile (const Store& store, const juce::String& key)
{
    const juce::File storeDrive = store.moduleFolder.getParentDirectory().getParentDirectory();
    // "/data" is tried first; the store's drive is used only when "/data" cannot hold the state
    // folder.
    for (const juce::File& base : { juce::File ("/data"), storeDrive })
    {
        if (base.getFullPathName().isEmpty() || ! writableCanonicalFolder (base))
            continue;
        const juce::File state = base.getChildFile (".kvo-store-state");
        // An existing entry is fine as long as it is a real folder that resolves to itself.
        ::mkdir (state.getFullPathName().toRawUTF8(), 0700);
        if (state.isDirectory() && ! state.isSymbolicLink() && canonical (state))
            return state.getChildFile (key);
    }
    // This is reached when neither base yields a real, self-resolving state folder.
    throw std::runtime_error ("No writable Store state folder");
}

juce::String readStoreState (const juce::File& file)
{
    std::string bytes;
    // Any failure of readSmallFile, including a file over 4096 bytes, reads as empty text.
    if (! readSmallFile (file, 4096, false, bytes))
        return {};
    return outsideText (bytes).trim();
}

void saveStoreState (const juce::File& file, const juce::String& text)
{
    // O_EXCL on the random temporary name makes a name collision fail instead of writing into an
    // existing file.
    const juce::String temporary = file.getFullPathName() + ".tmp-" + nonce().substring (0, 12);
    const int fd = ::open (temporary.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool saved = fd >= 0;
    if (saved)
    {
        const size_t size = text.getNumBytesAsUTF8();
        // A short write counts as a failure.
        saved = ::write (fd, text.toRawUTF8(), size) == static_cast<ssize_t> (size);
        // The descriptor is closed even after a failed write, and a failed close also fails the
        // save.
        saved = ::close (fd) == 0 && saved;
        // Rename swaps the new text in as one step, so a reader sees either the old text or the
        // new, never a partial file.
        saved = saved && ::rename (temporary.toRawUTF8(), file.getFullPathName().toRawUTF8()) == 0;
    }
    if (saved)
        return;
    // Only a temporary file we created is removed: an open that failed made nothing.
    if (fd >= 0)
        ::unlink (temporary.toRawUTF8());
    throw std::runtime_error ("Could not save Store state");
}
} // namespace kvostore
