// Release verification: an untrusted package zip becomes a trusted "player" folder. The archive's
// shape is checked before anything is read, the signed manifest before anything is written, and
// every file is proven against its signed SHA-256 from disk after it is flushed.
// Entries move through a 1 MiB step and a 16 KiB buffered write; the proof reads back 1 MiB at a time.
#include "Packages.h"
#include "NativeInstall.h"
#include "../client/StoreClient.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kvostore
{
namespace
{
// What a product's package must carry.
struct PackageKind
{
    juce::String manifestName;   // archive entry of the signed manifest
    juce::String purpose;        // purpose of the signed manifest
    juce::String product;        // "product" the manifest must name
    bool player = false;         // the ROM player: fixed identity, integrity copy
    bool store = false;          // the store itself
};

// The manifest and what the rest of the checks need from the archive scan.
struct Archive
{
    std::unordered_map<std::string, int> index;   // entry name to its index
    int64_t declared = 0;                          // sum of the declared uncompressed sizes
    juce::MemoryBlock manifest;                    // the manifest entry's bytes
};

// The identity the signed manifest gives the release.
struct Release
{
    juce::String arch;          // device architecture
    juce::String uid;           // plugin id
    juce::String version;       // release version
    juce::String module;        // module file name
    juce::var files;            // signed name to SHA-256, in extraction order
};

// Most entries a release package may hold.
constexpr int packageEntryLimit = 32768;

const char* const playerUid = "51575456";
const char* const playerModule = "kvo_tavorin.so";
const char* const storeUid = "51575354";
const char* const storeModule = "kvo_store.so";

PackageKind packageKind (const Product& product)
{
    if (juce::String (product.slug) == "tavorin")
        return { "tavorin-integrity.json", "player-integrity", "KVO Tavorin", true, false };
    return { "kvo-release.json", "mpc-install-release", product.slug, false,
             juce::String (product.slug) == nativeStore.slug };
}

juce::String crlf (const juce::String& text)
{
    return text.replace ("\r\n", "\n").replace ("\n", "\r\n");
}

// The archive's shape: entry count, names, links, declared sizes and case duplicates.
Archive scanArchive (juce::ZipFile& zip, const PackageKind& kind)
{
    const int count = zip.getNumEntries();
    require (count >= 1 && count <= packageEntryLimit, "Invalid release ZIP");
    Archive archive;
    std::unordered_set<std::string> folded;
    for (int i = 0; i < count; ++i)
    {
        const auto* entry = zip.getEntry (i);
        require (entry != nullptr && ! entry->isSymbolicLink && safeEntry (entry->filename) && entry->uncompressedSize >= 0,
                 "Unsafe release archive");
        archive.declared += entry->uncompressedSize;
        // Names differing only in case would land on one file of a FAT or exFAT drive.
        require (archive.declared <= packageLimit && folded.insert (entry->filename.toLowerCase().toStdString()).second,
                 "Unsafe release archive");
        archive.index[entry->filename.toStdString()] = i;
    }

    const auto manifest = archive.index.find (kind.manifestName.toStdString());
    require (manifest != archive.index.end() && zip.getEntry (manifest->second)->uncompressedSize <= signedDocumentLimit,
             "Missing release manifest");
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (manifest->second));
    require (in != nullptr, "Cannot read release manifest");
    // One byte more than declared shows an entry that inflates beyond its header.
    const auto size = (size_t) zip.getEntry (manifest->second)->uncompressedSize;
    require (in->readIntoMemoryBlock (archive.manifest, (ssize_t) size + 1) == size, "Invalid release manifest size");
    return archive;
}

Release releaseIdentity (const juce::var& payload, const juce::var& identity, const PackageKind& kind,
                         const juce::String& hostedVersion)
{
    Release release;
    release.arch = identity.getProperty ("arch", {}).toString();
    release.uid = kind.player ? juce::String (playerUid) : payload.getProperty ("uid", {}).toString();
    release.version = kind.player ? hostedVersion : payload.getProperty ("version", {}).toString();
    release.module = kind.player ? juce::String (playerModule) : payload.getProperty ("binary", {}).toString();
    release.files = payload.getProperty ("files", {});
    return release;
}

bool lists (const juce::var& files, const juce::String& name)
{
    return files.getDynamicObject() != nullptr && files.getDynamicObject()->hasProperty (name);
}

void checkRelease (const Release& release, const juce::var& payload, const PackageKind& kind, int entries,
                   const juce::String& hostedVersion)
{
    auto* files = release.files.getDynamicObject();
    const bool consistent = (kind.player || payload.getProperty ("arch", {}).toString() == release.arch)
                            && hexString (release.uid, 8) && validVersion (release.version)
                            && safeEntry (release.module) && ! release.module.containsChar ('/')
                            && release.module.endsWith (".so") && files != nullptr
                            && lists (release.files, release.module) && lists (release.files, "plugin-meta.xml")
                            && files->getProperties().size() + 1 == entries;
    require (consistent, "Wrong product or MPC generation");

    if (kind.player)
        require (lists (release.files, "plugin.json") && lists (release.files, "version.xml")
                     && lists (release.files, "Plugin Skins/TUI.json"),
                 "Tavorin player is incomplete");
    if (kind.store)
        require (release.uid == storeUid && release.version == hostedVersion && release.module == storeModule
                     && lists (release.files, "plugin.json") && lists (release.files, "apply-store-release.sh")
                     && lists (release.files, "Plugin Skins/TUI.json"),
                 "Invalid signed Store release");
}

bool signedName (const juce::String& name, const juce::String& hash, const PackageKind& kind)
{
    return safeEntry (name) && name != kind.manifestName && name != ".kvo-managed" && name != ".kvo-files"
           && ! (kind.player && (name == "tavorin-library-path.txt" || name.startsWith ("Library/")))
           && hexString (hash, 64);
}

// Streams one entry into its file, at most one byte past its declared size.
void extractEntry (juce::ZipFile& zip, int index, const juce::File& file, juce::HeapBlock<char>& buffer,
                   const std::atomic<bool>& cancel)
{
    const EntryCopy copied = copyEntry (zip, index, file, buffer, nullptr, true, cancel);
    require (copied != EntryCopy::cancelled, "Install cancelled");
    require (copied != EntryCopy::incomplete, "Incomplete release file");
    require (copied != EntryCopy::unsaved, "Release file checksum failed");
}

juce::StringArray extractFiles (juce::ZipFile& zip, const Archive& archive, const Release& release,
                                const PackageKind& kind, const juce::File& folder, const std::atomic<bool>& cancel)
{
    juce::StringArray checksums;
    juce::HeapBlock<char> buffer (entryCopyChunk);
    for (const auto& member : release.files.getDynamicObject()->getProperties())
    {
        require (! cancel.load(), "Install cancelled");
        const juce::String name = member.name.toString();
        const juce::String hash = member.value.toString();
        require (member.value.isString() && signedName (name, hash, kind), "Unsafe signed file path");
        const auto entry = archive.index.find (name.toStdString());
        require (entry != archive.index.end(), "Missing signed file");

        const juce::File file = childFile (folder, name);
        require (file.getParentDirectory().createDirectory().wasOk(), "Cannot prepare release directory");
        extractEntry (zip, entry->second, file, buffer, cancel);
        checksums.add (checksumLine (hash, name));
    }
    // The proof is read back from the medium once everything is written, never taken from the
    // bytes on their way in: a card that drops or wraps writes fails here, before the stage is sealed.
    require (syncVolume (folder, cancel), "Release file checksum failed");
    for (const auto& line : checksums)
    {
        const juce::String name = line.fromFirstOccurrenceOf ("  ", false, false);
        const juce::String hash = fileSha256 (childFile (folder, name), ReadFrom::medium, &cancel);
        require (! cancel.load(), "Install cancelled");
        require (hash == line.upToFirstOccurrenceOf ("  ", false, false), "Release file checksum failed");
    }
    return checksums;
}

// "plugin-meta.xml" must describe this module, id and version at the product's folder.
std::unique_ptr<juce::XmlElement> checkMeta (const juce::File& folder, const Product& product,
                                            const Release& release, const PackageKind& kind)
{
    auto meta = juce::XmlDocument::parse (childFile (folder, "plugin-meta.xml"));
    const juce::String file = meta != nullptr ? meta->getStringAttribute ("file") : juce::String();
    const auto place = [&] (const juce::String& directory)
    { return file == "%payload-path%/" + directory + "/" + release.module; };
    const bool valid = meta != nullptr && meta->hasTagName ("PLUGIN")
                       && meta->getStringAttribute ("uid").equalsIgnoreCase (release.uid)
                       && meta->getStringAttribute ("version") == release.version
                       && (place (product.directory != nullptr ? product.directory : "")
                           || (kind.store && place (legacyStoreDirectory)));
    require (valid, "Invalid plugin discovery metadata");
    return meta;
}

// The host's discovery file as the store writes it, members in the host's order.
juce::String discoveryText (const juce::XmlElement& meta, const Release& release, const juce::String& key)
{
    const juce::var text = object ({
        { "name", meta.getStringAttribute ("name") },
        { "manufacturer", meta.getStringAttribute ("manufacturer") },
        { "format", "vst2" },
        { "version", release.version },
        { "uid", "0x" + release.uid },
        { "kind", meta.getBoolAttribute ("isInstrument", false) ? "instrument" : "effect" },
        { "category", meta.getStringAttribute ("category") },
        { "numInputs", meta.getIntAttribute ("numInputs", 0) },
        { "numOutputs", meta.getIntAttribute ("numOutputs", 0) },
        { key, release.module },
    });
    return crlf (juce::JSON::toString (text, false, 15));
}

// Regenerates "plugin.json" unless the signed one already names the module, or for the ROM
// player checks it and keeps a copy of the signed manifest beside it.
void settleDiscovery (const juce::File& folder, const juce::XmlElement& meta, const Release& release,
                      const PackageKind& kind, const juce::MemoryBlock& manifest, juce::StringArray& checksums)
{
    const juce::File json = childFile (folder, "plugin.json");
    // Read as an installed one is: small, regular, through the strict reader.
    juce::var discovery = pluginManifest (folder);
    if (discovery.getDynamicObject() == nullptr)
        discovery = object ({});
    const juce::String key = release.arch == "aarch64" ? "file64" : "file32";

    if (kind.player)
    {
        require (discovery.getProperty (key, {}).toString() == release.module
                     && discovery.getProperty ("uid", {}).toString().toLowerCase() == "0x" + release.uid
                     && discovery.getProperty ("version", {}).toString() == release.version,
                 "Signed Tavorin discovery data mismatch");
        const juce::File copy = childFile (folder, kind.manifestName);
        // Valid UTF-8 by now (the envelope parsed and its signature held); the gate says so once more.
        const juce::String text = crlf (outsideText ((const char*) manifest.getData(), manifest.getSize()));
        require (writeWholeFile (copy, text.toStdString()), "Cannot save Tavorin player manifest");
        checksums.add (checksumLine (fileSha256 (copy), kind.manifestName));
        return;
    }
    if (discovery.getProperty (key, {}).toString() == release.module)
        return;
    const juce::String text = discoveryText (meta, release, key);
    require (writeWholeFile (json, text.toStdString()), "Cannot write plugin discovery file");
    for (int i = checksums.size(); --i >= 0;)
        if (checksums[i].endsWith ("  plugin.json"))
            checksums.remove (i);
    checksums.add (checksumLine (fileSha256 (json), "plugin.json"));
}
} // namespace

bool moduleFitsArch (const juce::File& module, const juce::String& arch)
{
    unsigned char header[20] = {};
    juce::FileInputStream in (module);
    const bool read = in.openedOk() && in.read (header, 20) == 20;
    const bool wide = arch == "aarch64";
    return read && header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F'
           && header[4] == (wide ? 2 : 1) && header[5] == 1
           && header[16] == 3 && header[17] == 0
           && header[18] == (wide ? 183 : 40) && header[19] == 0;
}

bool safeEntry (const juce::String& name)
{
    if (! validUtf8 (name) || name.isEmpty() || name.length() > 512 || name.startsWith ("/") || name.endsWith ("/") || name.contains ("//")
        || name.containsAnyOf ("\\:\r\n\t"))
        return false;
    juce::StringArray parts;
    parts.addTokens (name, "/", "");
    for (const auto& part : parts)
        if (part.isEmpty() || part == "." || part == "..")
            return false;
    return true;
}

EntryCopy copyEntry (juce::ZipFile& zip, int index, const juce::File& file, juce::HeapBlock<char>& buffer, Sha256* hash,
                     bool syncEach, const std::atomic<bool>& cancel)
{
    const int64_t declared = zip.getEntry (index)->uncompressedSize;
    std::unique_ptr<juce::InputStream> in (zip.createStreamForEntry (index));
    // JUCE's truncate syncs the file to the medium: only a file that was already there needs it.
    const bool existed = file.exists();
    auto out = std::make_unique<juce::FileOutputStream> (file, 16384);
    if (in == nullptr || ! out->openedOk() || (existed && ! (out->setPosition (0) && out->truncate().wasOk())))
        return EntryCopy::incomplete;
    int64_t copied = 0;
    while (copied <= declared)
    {
        // One entry may be 2 GiB: closing the plugin must not wait for the whole of it.
        if (cancel.load())
            return EntryCopy::cancelled;
        const int wanted = (int) juce::jmin ((int64_t) entryCopyChunk, declared + 1 - copied);
        const int count = in->read (buffer.get(), wanted);
        if (count <= 0)
            break;
        if (! out->write (buffer.get(), (size_t) count))
            return EntryCopy::unsaved;
        if (hash != nullptr)
            sha256Add (*hash, buffer.get(), (size_t) count);
        copied += count;
    }
    if (copied != declared)
        return EntryCopy::incomplete;
    if (syncEach)
    {
        out->flush();
        return out->getStatus().wasOk() ? EntryCopy::ok : EntryCopy::unsaved;
    }
    // Closing writes the last buffered bytes without a sync; the file must then hold them all.
    out.reset();
    return file.getSize() == declared ? EntryCopy::ok : EntryCopy::unsaved;
}

StagedRelease verifyExtract (const Product& product, const juce::File& archive, const juce::File& player,
                             const juce::var& identity, const std::atomic<bool>& cancel,
                             const juce::String& hostedVersion)
{
    const PackageKind kind = packageKind (product);
    const ZipShape shape = checkZipShape (archive, packageEntryLimit);
    require (shape != ZipShape::malformed, "Invalid release ZIP");
    require (shape == ZipShape::sound, "Unsafe release archive");
    juce::ZipFile zip (archive);
    const Archive scanned = scanArchive (zip, kind);

    const juce::var envelope = parseJson ((const char*) scanned.manifest.getData(), scanned.manifest.getSize(), 256, &cancel);
    require (! cancel.load(), "Install cancelled");
    const juce::var payload = verifySigned (envelope, kind.product, kind.purpose, signedDocumentLimit, &cancel);
    const Release release = releaseIdentity (payload, identity, kind, hostedVersion);
    checkRelease (release, payload, kind, zip.getNumEntries(), hostedVersion);
    require (player.getBytesFreeOnVolume() > scanned.declared + spaceMargin, "Not enough free space to unpack");

    juce::StringArray checksums = extractFiles (zip, scanned, release, kind, player, cancel);
    require (moduleFitsArch (childFile (player, release.module), release.arch), "Invalid MPC plugin binary");
    const auto meta = checkMeta (player, product, release, kind);
    settleDiscovery (player, *meta, release, kind, scanned.manifest, checksums);
    return { release.uid, release.version, checksums };
}
} // namespace kvostore

namespace kvostore
{
namespace
{
constexpr uint32_t endSignature = 0x06054b50;
constexpr uint32_t directorySignature = 0x02014b50;
constexpr size_t endRecordSize = 22;
constexpr size_t endSearch = endRecordSize + 65535;        // the record and its longest comment
constexpr size_t directoryRecordSize = 46;
constexpr size_t directoryRecordLimit = 4096;              // a 512-character name in UTF-8 and room for extras
constexpr int64_t directoryLimit = 16777216;
constexpr uint32_t zip64Marker = 0xffffffff;

uint32_t little16 (const uint8_t* at)
{
    return static_cast<uint32_t> (at[0]) | static_cast<uint32_t> (at[1]) << 8;
}

uint32_t little32 (const uint8_t* at)
{
    return little16 (at) | little16 (at + 2) << 16;
}

bool readAt (juce::FileInputStream& in, int64_t offset, juce::MemoryBlock& bytes, size_t size)
{
    bytes.setSize (size);
    return in.setPosition (offset) && in.read (bytes.getData(), static_cast<int> (size)) == static_cast<int> (size);
}

// Position in tail of the end record the zip reader will pick, or -1. The reader scans backwards
// and takes the first signature it meets, so the record must be the last one in the file, with
// none in the 21 bytes before it (the reader's scan window) and its comment running to the end.
int64_t endRecordAt (const juce::MemoryBlock& tail)
{
    const auto* bytes = static_cast<const uint8_t*> (tail.getData());
    const size_t size = tail.getSize();
    int64_t found = -1;
    for (size_t at = size - 3; at-- > 0;)
    {
        if (little32 (bytes + at) != endSignature)
            continue;
        if (found >= 0 && static_cast<int64_t> (at) + 21 >= found)
            return -1;
        if (found >= 0)
            break;
        found = static_cast<int64_t> (at);
    }
    if (found < 0 || static_cast<size_t> (found) + endRecordSize > size)
        return -1;
    return found + static_cast<int64_t> (endRecordSize + little16 (bytes + found + 20)) == static_cast<int64_t> (size) ? found : -1;
}

// Walks exactly `count` records filling the directory; each is signed, bounded, not zip64, and
// points at a local header before the directory.
ZipShape walkDirectory (const juce::MemoryBlock& directory, uint32_t count, int64_t directoryOffset)
{
    const auto* bytes = static_cast<const uint8_t*> (directory.getData());
    const size_t size = directory.getSize();
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (size - at < directoryRecordSize || little32 (bytes + at) != directorySignature)
            return ZipShape::malformed;
        const size_t name = little16 (bytes + at + 28);
        const size_t record = directoryRecordSize + name + little16 (bytes + at + 30) + little16 (bytes + at + 32);
        const bool wide = little32 (bytes + at + 20) == zip64Marker || little32 (bytes + at + 24) == zip64Marker;
        if (record > directoryRecordLimit || size - at < record || wide || int64_t { little32 (bytes + at + 42) } + 30 > directoryOffset)
            return ZipShape::malformed;
        // The reader makes text of the name as it opens the file: it passes the gate here.
        if (name == 0 || ! validUtf8 (reinterpret_cast<const char*> (bytes + at + directoryRecordSize), name))
            return ZipShape::unsafeName;
        at += record;
    }
    return at == size ? ZipShape::sound : ZipShape::malformed;
}
} // namespace

ZipShape checkZipShape (const juce::File& archive, int entryLimit)
{
    juce::FileInputStream in (archive);
    const int64_t fileSize = in.openedOk() ? in.getTotalLength() : 0;
    if (fileSize < static_cast<int64_t> (endRecordSize))
        return ZipShape::malformed;
    const size_t tailSize = static_cast<size_t> (std::min<int64_t> (fileSize, endSearch));
    juce::MemoryBlock tail;
    if (! readAt (in, fileSize - static_cast<int64_t> (tailSize), tail, tailSize))
        return ZipShape::malformed;
    const int64_t found = endRecordAt (tail);
    if (found < 0)
        return ZipShape::malformed;

    const auto* end = static_cast<const uint8_t*> (tail.getData()) + found;
    const int64_t endOffset = fileSize - static_cast<int64_t> (tailSize) + found;
    const uint32_t count = little16 (end + 10);
    const int64_t size = little32 (end + 12);
    const int64_t offset = little32 (end + 16);
    // One disk only, and a directory that ends exactly where the end record starts: nothing
    // between, no zip64 record, no offset the reader would read a whole file from.
    const bool plain = little16 (end + 4) == 0 && little16 (end + 6) == 0 && little16 (end + 8) == count;
    const bool bounded = count >= 1 && count <= static_cast<uint32_t> (entryLimit)
                         && size >= int64_t { count } * int64_t { directoryRecordSize }
                         && size <= std::min (directoryLimit, int64_t { count } * int64_t { directoryRecordLimit });
    if (! plain || ! bounded || offset + size != endOffset)
        return ZipShape::malformed;

    juce::MemoryBlock directory;
    if (! readAt (in, offset, directory, static_cast<size_t> (size)))
        return ZipShape::malformed;
    return walkDirectory (directory, count, offset);
}
} // namespace kvostore
