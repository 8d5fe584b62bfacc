// Drum downloads: everything is fetched and unpacked in a hidden stage folder inside the chosen
// folder, so the result appears under its final name in one rename and a stop or failure never
// leaves a half-written kit where the MPC software would see it.
#include "DrumKits.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"
#include "../install/Packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace kvostore
{
std::mutex publishLock;

namespace
{
const uint64_t kitArchiveLimit = 2147483648ULL;
const uint64_t soundLimit = 67108864ULL;
const int64_t unpackedLimit = 4294967296LL;
const int entryLimit = 20000;
const int copyChunk = 65536;
const int writeBuffer = 16384;
// Free names tried when another process takes each one first.
const int nameAttempts = 64;

bool present (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
}

// Size of the file itself, never of what a link points at; -1 when it cannot be read.
int64_t fileSize (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode) ? static_cast<int64_t> (info.st_size) : -1;
}

// Removes `name` below the open folder `parent`, without following links.
void removeTree (int parent, const char* name)
{
    if (::unlinkat (parent, name, 0) == 0)
        return;
    const int folder = ::openat (parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return;
    DIR* listing = ::fdopendir (folder);
    if (listing == nullptr)
    {
        ::close (folder);
        return;
    }
    while (const dirent* entry = ::readdir (listing))
        if (std::strcmp (entry->d_name, ".") != 0 && std::strcmp (entry->d_name, "..") != 0)
            removeTree (::dirfd (listing), entry->d_name);
    ::closedir (listing);
    ::unlinkat (parent, name, AT_REMOVEDIR);
}

// Removes the stage with everything in it however the download ends. It works through a handle
// on the download folder, so a drive unplugged meanwhile keeps no stage for its next mount.
struct StageGuard
{
    int folder;
    std::string name;
    ~StageGuard()
    {
        removeTree (folder, name.c_str());
        ::close (folder);
    }
};

// The catalog's name when it may be a file name that is not the store's own, else the id.
juce::String baseName (const juce::String& name, const juce::String& id)
{
    if (drumFilename (name) && ! reservedDrumName (name))
        return name;
    require (drumFilename (id) && ! reservedDrumName (id), "Invalid drum file name");
    return id;
}

// The file entries of the archive by name, checked one by one, with their total declared size.
// Kept in a map so extraction finds each entry without scanning the archive's list again (a
// scan per file is quadratic: seconds of processor time for a 20,000-entry kit).
std::map<std::string, int> checkedEntries (const juce::ZipFile& zip, int64_t& total)
{
    // Byte order of UTF-8 texts is code point order, the order files are extracted in.
    std::map<std::string, int> entries;
    total = 0;
    for (int i = 0; i < zip.getNumEntries(); ++i)
    {
        const juce::ZipFile::ZipEntry* entry = zip.getEntry (i);
        require (entry != nullptr && ! entry->isSymbolicLink && validUtf8 (entry->filename), "Unsafe drum kit entry");
        if (entry->filename.endsWithChar ('/'))
            continue;
        require (safeEntry (entry->filename) && entries.emplace (entry->filename.toStdString(), i).second, "Unsafe drum kit path");
        const juce::StringArray parts = juce::StringArray::fromTokens (entry->filename, "/", "");
        require (std::all_of (parts.begin(), parts.end(), drumFilename), "Invalid drum file name");
        require (entry->uncompressedSize >= 0 && entry->uncompressedSize <= unpackedLimit - total, "Kit download is too large");
        total += entry->uncompressedSize;
    }
    return entries;
}

void extractEntry (juce::ZipFile& zip, const juce::String& name, int index, const juce::File& output,
                   const std::atomic<bool>& cancel, juce::HeapBlock<char>& buffer)
{
    require (! cancel.load(), "Download cancelled");
    const juce::File target = childFile (output, name);
    require (target.isAChildOf (output) && target.getParentDirectory().createDirectory().wasOk(), "Cannot create drum kit folder");
    const juce::ZipFile::ZipEntry* entry = zip.getEntry (index);
    require (entry != nullptr && entry->filename == name, "Missing drum file");
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    // A name that already exists here differs only in letter case on a case-blind drive: never
    // append one file to another.
    std::unique_ptr<juce::FileOutputStream> out;
    if (! present (target))
        out = std::make_unique<juce::FileOutputStream> (target, writeBuffer);
    require (in != nullptr && out != nullptr && out->openedOk(), "Cannot extract drum file");
    for (int64_t left = entry->uncompressedSize; left > 0;)
    {
        require (! cancel.load(), "Download cancelled");
        const int read = in->read (buffer.get(), static_cast<int> (std::min<int64_t> (left, copyChunk)));
        require (read > 0 && out->write (buffer.get(), static_cast<size_t> (read)), "Drum file is incomplete");
        left -= read;
    }
    // Closing writes the last buffered bytes without JUCE's flush, which syncs every file to the
    // medium (20,000 syncs for the largest kit); the file must then hold exactly its bytes, and
    // the kit is synced once before it is published.
    out.reset();
    require (fileSize (target) == entry->uncompressedSize, "Cannot save drum file");
}

// Moves the staged file or folder to the first free name in folder and returns that name. The
// lock serialises this instance's downloads; another process may still take a name at the same
// moment, so the move itself never replaces and a taken name moves on to the next.
juce::String publish (const juce::File& staged, const juce::File& folder, const juce::String& base, const juce::String& suffix,
                      const char* failure)
{
    for (int attempt = 0; attempt < nameAttempts; ++attempt)
    {
        const juce::String name = firstFreeName (folder, base, suffix);
        const int result = moveWithoutReplacing (staged, childFile (folder, name));
        if (result == 0)
            return name;
        require (result == EEXIST, failure);
    }
    throw std::runtime_error (failure);
}

void saveKit (DrumBrowser& drums, const DrumKit& kit, const juce::File& folder, const juce::File& stage)
{
    const juce::String base = baseName (kit.name, kit.id);
    const juce::File unpacked = stage.getChildFile ("kit");
    require (::mkdir (unpacked.getFullPathName().toRawUTF8(), 0755) == 0, "Cannot stage kit files");
    const juce::File archive = stage.getChildFile ("kit.zip");
    fetchDrumFile (drums, kit, "kit.zip", archive, kitArchiveLimit);
    unpackDrumKit (archive, unpacked, drums.cancelled);
    require (! drums.cancelled.load() && verifiedDrumFolder (folder), "Download stopped");

    std::lock_guard<std::mutex> hold (publishLock);
    drums.message = "Saved " + publish (unpacked, folder, base, {}, "Cannot save downloaded kit");
}

void saveSound (DrumBrowser& drums, const DrumKit& kit, const DrumSound& sound, const juce::File& folder, const juce::File& stage)
{
    const juce::String kitName = baseName (kit.name, kit.id);
    const juce::String base = baseName (sound.name, sound.id);
    const juce::File file = stage.getChildFile ("sound");
    fetchDrumFile (drums, kit, "sounds/" + sound.id + "." + sound.extension, file, soundLimit);
    require (! drums.cancelled.load() && verifiedDrumFolder (folder), "Download stopped");

    std::lock_guard<std::mutex> hold (publishLock);
    const juce::File kitFolder = childFile (folder, kitName);
    const bool made = ! kitFolder.isSymbolicLink() && kitFolder.createDirectory().wasOk();
    require (made && canonical (kitFolder), "Kit folder is unsafe");
    drums.message = "Saved " + publish (file, kitFolder, base, "." + sound.extension, "Cannot save downloaded sound");
}
} // namespace

int moveWithoutReplacing (const juce::File& from, const juce::File& to)
{
    const char* source = from.getFullPathName().toRawUTF8();
    const char* target = to.getFullPathName().toRawUTF8();
    if (::renameat2 (AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return 0;
    // EINVAL: this file system cannot refuse to replace (exFAT and FAT through FUSE among them).
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    struct stat info {};
    if (::lstat (source, &info) != 0)
        return errno;
    const bool folder = S_ISDIR (info.st_mode);
    // A file's second link appears only if the name is free; where links exist this is exact.
    // The stage's own link goes with the stage should it stay.
    if (! folder && ::link (source, target) == 0)
    {
        ::unlink (source);
        return 0;
    }
    if (! folder && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    // Neither: claim the name exclusively with an empty placeholder, then move onto our own
    // placeholder. A folder moves only onto an empty one, so nothing written meanwhile is lost.
    const int claimed = folder ? ::mkdir (target, 0700) : ::open (target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claimed < 0)
        return errno;
    if (! folder)
        ::close (claimed);
    if (::rename (source, target) == 0)
        return 0;
    const int failure = errno;
    if (folder)
        ::rmdir (target);
    else
        ::unlink (target);
    return failure;
}

juce::String firstFreeName (const juce::File& folder, const juce::String& base, const juce::String& suffix)
{
    if (! present (childFile (folder, base + suffix)))
        return base + suffix;
    juce::String stem = base;
    int64_t number = 2;
    const juce::String trimmed = base.trimEnd();
    const bool bracketed = trimmed.endsWithChar (')');
    const int open = trimmed.lastIndexOfChar ('(');
    const juce::String digits = trimmed.substring (open + 1, trimmed.length() - 1);
    // "Drums (2)" counts on from 3; "(2)" alone and "Drums (Live)" keep their brackets.
    if (bracketed && open > 0 && digits.isNotEmpty() && digits.length() <= 9 && digits.containsOnly ("0123456789"))
    {
        number = digits.getLargeIntValue() + 1;
        stem = trimmed.substring (0, open);
    }
    const juce::String joiner = ! bracketed && juce::CharacterFunctions::isDigit (base.getLastCharacter()) ? "_" : "";
    for (;; ++number)
    {
        const juce::String numbered = bracketed ? "(" + juce::String (number) + ")" : joiner + juce::String (number);
        if (! present (childFile (folder, stem + numbered + suffix)))
            return stem + numbered + suffix;
    }
}

void fetchDrumFile (DrumBrowser& drums, const DrumKit& kit, const juce::String& path, const juce::File& target, uint64_t limit)
{
    download (drumKitOrigin, drumEndpoint (kit.id, path), juce::var(), target, limit, drums.cancelled);
}

void unpackDrumKit (const juce::File& compressed, const juce::File& output, const std::atomic<bool>& cancel)
{
    const ZipShape shape = checkZipShape (compressed, entryLimit);
    require (shape != ZipShape::malformed, "Invalid drum kit ZIP");
    require (shape == ZipShape::sound, "Unsafe drum kit entry");
    juce::ZipFile zip (compressed);
    require (zip.getNumEntries() >= 1 && zip.getNumEntries() <= entryLimit, "Invalid drum kit ZIP");
    int64_t total = 0;
    const std::map<std::string, int> entries = checkedEntries (zip, total);
    require (! entries.empty() && total + spaceMargin < freeSpace (output), "Insufficient room for this kit");
    juce::HeapBlock<char> buffer (copyChunk);
    for (const auto& [name, index] : entries)
        extractEntry (zip, juce::String::fromUTF8 (name.c_str(), static_cast<int> (name.size())), index, output, cancel, buffer);
    require (syncVolume (output, cancel), "Cannot save drum file");
}

void downloadDrums (DrumBrowser& drums, const DrumKit& kit, const DrumSound* sound)
{
    const juce::File folder = drums.destination;
    // Checked here too, before any byte is fetched, so no caller can stage below a plugin folder.
    require (verifiedDrumFolder (folder), "Drive or folder unavailable");
    const juce::String name = ".kvo-drum-stage-" + nonce().substring (0, 16);
    const int handle = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool staged = handle >= 0 && ::mkdirat (handle, name.toRawUTF8(), 0700) == 0;
    // An entry that already had this name is not ours to remove.
    if (! staged && handle >= 0)
        ::close (handle);
    require (staged, "Cannot stage drum download");
    const StageGuard guard { handle, name.toStdString() };
    const juce::File stage = childFile (folder, name);
    if (sound == nullptr)
        saveKit (drums, kit, folder, stage);
    else
        saveSound (drums, kit, *sound, folder, stage);
}
} // namespace kvostore
