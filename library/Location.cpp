// Where the ROM player's library lies and what makes one whole: the library is a folder of its
// own at the top of a drive, found by its marker, and never taken when half there. An installed
// player is trusted for an update or removal only as far as its signed integrity record vouches.
#include "SampleLibrary.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"

#include <sys/stat.h>

namespace kvostore
{
const char* const requiredLibraryFiles[17] = {
    "ROM-decoded.bin",
    "factory-chunks-count.txt",
    "rom-player-library-expanded.json",
    "import-schema.json",
    "filter-depth-tables.json",
    "step-curve-multipliers.bin",
    "tone-amp-attack-response.json",
    "tone-amp-level-response.json",
    "tone-controller-additional.json",
    "tone-controller-response.json",
    "tone-envelope-keyfollow.json",
    "tone-envelope-times.json",
    "tone-lfo-depth-tables.json",
    "tone-lfo-periods.json",
    "tone-matrix-tables-all.json",
    "tone-velocity-response.bin",
    "va-harmonics.bin",
};

namespace
{
constexpr int maximumChunks = 10000;
constexpr size_t chunkCountLimit = 16;
constexpr size_t preferenceLimit = 4096;
constexpr int64_t playerFileLimit = 33554432;
const char* const playerModule = "kvo_tavorin.so";
const char* const integrityRecord = "tavorin-integrity.json";
const char* const unverified = "Existing Tavorin files failed verification";

// The size of a regular file reached without a link; -1 for anything else.
int64_t plainFileSize (const juce::File& file)
{
    struct stat64 info {};
    if (lstat64 (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return -1;
    return static_cast<int64_t> (info.st_size);
}

bool isLinkPath (const juce::File& path)
{
    struct stat64 info {};
    return lstat64 (path.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode);
}

bool allDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}

// The factory chunk count, 1 to 10000; 0 when the count file says anything else.
int chunkCount (const juce::File& library)
{
    std::string bytes;
    if (! readSmallFile (library.getChildFile ("factory-chunks-count.txt"), chunkCountLimit, false, bytes))
        return 0;
    const juce::String text = outsideText (bytes).trim();
    if (! allDigits (text) || text.length() > 5)
        return 0;
    const int count = text.getIntValue();
    return count >= 1 && count <= maximumChunks ? count : 0;
}

// The library a preference file names; throws when the installed player has none it can read.
juce::File configuredLibrary (const juce::File& target)
{
    std::string bytes;
    const bool readable = readSmallFile (target.getChildFile (tavorinLibraryPreference), preferenceLimit, false, bytes);
    require (readable, "Tavorin library path missing");
    const juce::String path = outsideText (bytes).trim();
    require (juce::File::isAbsolutePath (path) && path.startsWithChar ('/'), "Tavorin library path invalid");
    return juce::File (path);
}

// The checksum line of one player file; a file that cannot be read counts as 64 zeros.
juce::String playerLine (const juce::File& target, const juce::String& name)
{
    const juce::String hash = fileSha256 (target.getChildFile (name));
    return checksumLine (hash.isNotEmpty() ? hash : juce::String::repeatedString ("0", 64), name);
}

// The payload of the signed integrity record beside the player.
juce::var integrityPayload (const juce::File& target)
{
    std::string bytes;
    const bool readable = readSmallFile (target.getChildFile (integrityRecord), installedDocumentLimit, false, bytes);
    require (readable, "Existing Tavorin manifest is unavailable");
    const juce::var envelope = parseJson (bytes.data(), bytes.size(), signedDocumentDepth);
    return verifySigned (envelope, "KVO Tavorin", "player-integrity", installedDocumentLimit);
}

// The checksum lines of the files the signed record lists besides those checked one by one, for
// each one in place as a regular file reached without links and holding the signed content. A
// file the user changed or a name the record should not hold is left out: it is the user's.
juce::StringArray unchangedSignedFiles (const juce::File& target, const juce::var& files)
{
    juce::StringArray lines;
    juce::DynamicObject* listed = files.getDynamicObject();
    if (listed == nullptr)
        return lines;
    for (const auto& member : listed->getProperties())
    {
        const juce::String name = member.name.toString();
        const juce::String expected = member.value.toString();
        if (name == "plugin.json" || name == playerModule || name == integrityRecord || name == tavorinLibraryPreference
            || name == ".kvo-managed" || name == ".kvo-files" || ! safeEntry (name) || ! hexString (expected, 64))
            continue;
        const juce::File file = childFile (target, name);
        if (plainFileSize (file) >= 0 && canonical (file) && fileSha256 (file) == expected)
            lines.add (checksumLine (expected, name));
    }
    return lines;
}
} // namespace

bool libraryComplete (const juce::File& folder)
{
    for (const char* name : requiredLibraryFiles)
        if (plainFileSize (folder.getChildFile (name)) <= 0)
            return false;
    if (plainFileSize (folder.getChildFile ("factory-chunks-count.txt")) > static_cast<int64_t> (chunkCountLimit))
        return false;
    if (plainFileSize (folder.getChildFile ("ROM-decoded.bin")) != tavorinRomBytes)
        return false;
    if (isLinkPath (folder.getChildFile ("FactoryChunks")) || isLinkPath (folder.getChildFile ("ExpansionROM")))
        return false;
    const int count = chunkCount (folder);
    if (count == 0)
        return false;
    for (int i = 0; i < count; ++i)
        if (plainFileSize (folder.getChildFile ("FactoryChunks/" + juce::String (i) + ".json")) <= 0)
            return false;
    return true;
}

bool allowedLibraryFile (const juce::String& name)
{
    if (! safeEntry (name))
        return false;
    for (const char* required : requiredLibraryFiles)
        if (name == required)
            return true;
    if (name.startsWith ("FactoryChunks/") && name.endsWith (".json"))
    {
        const juce::String number = name.substring (14, name.length() - 5);
        return number.length() <= 5 && allDigits (number);
    }
    if (name.startsWith ("ExpansionROM/") && name.endsWith (".bin"))
        return name.substring (13).containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-. ");
    return false;
}

juce::File tavorinLibraryFor (const juce::File& target, bool existing)
{
    const juce::File configured = existing ? configuredLibrary (target) : juce::File();
    juce::File found;
    for (const Drive& drive : drives())
    {
        const juce::File candidate = childFile (drive.folder, tavorinLibraryName);
        if (existing && candidate.getFullPathName() != configured.getFullPathName() && ! sameDirectory (candidate, configured))
            continue;
        const juce::File marker = candidate.getChildFile (tavorinLibraryMarker);
        if (! marker.existsAsFile())
            continue;
        require (! isLinkPath (candidate) && ! isLinkPath (marker) && canonical (candidate) && libraryComplete (candidate),
                 "Existing Tavorin library is incomplete");
        require (found == juce::File() || sameDirectory (candidate, found), "Multiple Tavorin libraries are present");
        if (found == juce::File())
            found = candidate;
    }
    if (found != juce::File())
        return found;
    require (! existing, "Existing Tavorin library is unavailable");
    return childFile (target.getParentDirectory().getParentDirectory(), tavorinLibraryName);
}

ExistingTavorin inspectTavorin (const juce::File& target, const juce::String& arch, bool repairPlayer)
{
    require (! isLinkPath (target) && canonical (target), "Tavorin folder is not safe to update");
    const juce::var files = integrityPayload (target)["files"];

    ExistingTavorin existing;
    for (const char* name : { "plugin.json", playerModule })
    {
        const juce::File file = target.getChildFile (name);
        const juce::String expected = files[name].toString();
        require (! isLinkPath (file) && hexString (expected, 64), unverified);
        const bool underRepair = repairPlayer && file.getFileName() == playerModule;
        if (underRepair && ! file.exists())
            continue;
        const int64_t size = plainFileSize (file);
        require (size >= 0 && size <= playerFileLimit, unverified);
        const juce::String hash = fileSha256 (file);
        require (hash.isNotEmpty() && (underRepair || hash == expected), unverified);
        existing.checksums.add (checksumLine (hash, name));
    }

    const juce::var manifest = pluginManifest (target);
    const juce::String module = manifest[arch == "aarch64" ? "file64" : "file32"].toString();
    existing.version = manifest["version"].toString();
    require (manifest["uid"].toString().toLowerCase() == "0x51575456" && module == playerModule && validVersion (existing.version),
             "Existing Tavorin has the wrong architecture");

    existing.checksums.add (playerLine (target, integrityRecord));
    existing.checksums.add (playerLine (target, tavorinLibraryPreference));
    existing.signedFiles = unchangedSignedFiles (target, files);
    return existing;
}
} // namespace kvostore
