// library: the ROM player's factory library archive as the maker publishes it: the decoded ROM of
// the build's size, the other required tables, the chunk count and its factory chunks, and any
// expansion banks. The large files are pseudo-random, the same for every run, so an archive
// neither compresses nor hides holes; --omit, --add and --add-empty make the faulty archives the
// store must refuse or find incomplete.
//
// juce::ZipFile::Builder holds each entry in memory before writing it, so a library of hundreds of
// MiB is written here entry by entry straight to the file, each local header patched once its
// checksum and sizes are known.
#include "Packaging.h"

#include "client/StoreClient.h"
#include "library/SampleLibrary.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kvopublish
{
namespace
{
constexpr int block = 1 << 20;
constexpr int64_t zipFieldLimit = 0xfffffffeLL;   // this writer makes no ZIP64 records
constexpr int dosDate = ((2025 - 1980) << 9) | (1 << 5) | 1;

// One archive entry: a small text or binary held whole, or `size` pseudo-random bytes made while
// it is written.
struct Entry
{
    juce::String name;       // as stored; a name ending "/" is a folder entry
    std::string bytes;       // the content of a small file
    int64_t size = -1;       // pseudo-random bytes to make instead, -1 for `bytes`
};

void check (bool condition, const juce::String& message)
{
    if (! condition)
        throw std::runtime_error (message.toStdString());
}

// splitmix64: fast, and every file gets its own stream from its name.
struct Noise
{
    uint64_t state;

    explicit Noise (const juce::String& name) : state (static_cast<uint64_t> (name.hashCode64()) ^ 0x9e3779b97f4a7c15ULL) {}

    void fill (char* data, size_t size)
    {
        for (size_t i = 0; i < size; i += 8)
        {
            uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            z ^= z >> 31;
            for (size_t j = 0; j < 8 && i + j < size; ++j)
                data[i + j] = static_cast<char> (z >> (8 * j));
        }
    }
};

std::string noiseBytes (const juce::String& name, size_t size)
{
    std::string bytes (size, '\0');
    Noise (name).fill (bytes.data(), size);
    return bytes;
}

// A table as the player's JSON files hold them: a name and a run of numbers.
std::string tableJson (const juce::String& name, int values)
{
    juce::Array<juce::var> numbers;
    juce::Random random (name.hashCode64());
    for (int i = 0; i < values; ++i)
        numbers.add (random.nextInt (4096));
    const juce::var table = kvostore::object ({ { "schema", 1 }, { "table", name.upToLastOccurrenceOf (".", false, false) }, { "values", numbers } });
    return (juce::JSON::toString (table, true) + "\n").toStdString();
}

std::string chunkJson (int index, int64_t romBytes)
{
    juce::Array<juce::var> tones;
    for (int tone = 0; tone < 4; ++tone)
    {
        const int64_t offset = romBytes > 0 ? (static_cast<int64_t> (index) * 4 + tone) * 4096 % romBytes : 0;
        tones.add (kvostore::object ({ { "name", "Tone " + juce::String (index) + "-" + juce::String (tone) },
                                       { "rom_offset", (juce::int64) offset }, { "length", 4096 } }));
    }
    return (juce::JSON::toString (kvostore::object ({ { "chunk", index }, { "tones", tones } }), true) + "\n").toStdString();
}

// Every entry of a whole library, in the order the archive holds them.
std::vector<Entry> plannedEntries (const LibrarySource& source)
{
    std::vector<Entry> entries;
    for (const char* required : kvostore::requiredLibraryFiles)
    {
        const juce::String name (required);
        if (name == "ROM-decoded.bin")
            entries.push_back ({ name, {}, source.romBytes });
        else if (name == "factory-chunks-count.txt")
            entries.push_back ({ name, std::to_string (source.chunks) + "\n" });
        else if (name.endsWith (".bin"))
            entries.push_back ({ name, noiseBytes (name, 4096) });
        else
            entries.push_back ({ name, tableJson (name, 64) });
    }
    for (int i = 0; i < source.chunks; ++i)
        entries.push_back ({ "FactoryChunks/" + juce::String (i) + ".json", chunkJson (i, source.romBytes) });
    for (int i = 0; i < source.banks; ++i)
        entries.push_back ({ "ExpansionROM/bank-" + juce::String (i).paddedLeft ('0', 2) + ".bin", {}, source.bankBytes });
    for (const auto& entry : entries)
        check (kvostore::allowedLibraryFile (entry.name), "not a name a library may hold: " + entry.name);
    return entries;
}

// The planned entries with the asked-for faults: one left out, extras added whatever their names.
std::vector<Entry> archiveEntries (const LibrarySource& source)
{
    std::vector<Entry> entries = plannedEntries (source);
    if (source.omit.isNotEmpty())
    {
        const auto before = entries.size();
        entries.erase (std::remove_if (entries.begin(), entries.end(), [&] (const Entry& e) { return e.name == source.omit; }), entries.end());
        check (entries.size() < before, "--omit names no entry of the library: " + source.omit);
    }
    if (source.add.isNotEmpty())
        entries.push_back ({ source.add, source.add.endsWith ("/") ? std::string() : std::string ("an entry the library does not list\n") });
    if (source.addEmpty.isNotEmpty())
        entries.push_back ({ source.addEmpty, {} });
    return entries;
}

void put16 (juce::OutputStream& out, int value)
{
    out.writeShort (static_cast<short> (value));
}

void put32 (juce::OutputStream& out, int64_t value)
{
    out.writeInt (static_cast<int> (static_cast<uint32_t> (value)));
}

// What the central directory repeats of an entry once it is written.
struct Written
{
    juce::String name;
    bool folder = false;
    bool deflated = false;
    uint32_t crc = 0;
    int64_t compressed = 0;
    int64_t size = 0;
    int64_t offset = 0;     // of the local header
};

// Method, time and date, checksum, sizes and name length: the run both headers share.
void putCommon (juce::OutputStream& out, const Written& entry)
{
    put16 (out, 20);
    // Flag 11: the name is UTF-8, for the odd test name beyond ASCII.
    put16 (out, juce::CharPointer_ASCII::isValidString (entry.name.toRawUTF8(), 65536) ? 0 : 0x0800);
    put16 (out, entry.deflated ? 8 : 0);
    put16 (out, 0);
    put16 (out, dosDate);
    put32 (out, entry.crc);
    put32 (out, entry.compressed);
    put32 (out, entry.size);
    put16 (out, static_cast<int> (entry.name.getNumBytesAsUTF8()));
}

// Streams the entry's bytes to sink, keeping the checksum.
void writeContent (const Entry& entry, juce::OutputStream& sink, Written& written)
{
    uLong crc = crc32 (0L, Z_NULL, 0);
    const auto emit = [&] (const char* data, size_t size) {
        crc = crc32 (crc, reinterpret_cast<const Bytef*> (data), static_cast<uInt> (size));
        check (sink.write (data, size), "cannot write the archive");
    };
    if (entry.size < 0)
    {
        emit (entry.bytes.data(), entry.bytes.size());
        written.size = static_cast<int64_t> (entry.bytes.size());
    }
    else
    {
        std::vector<char> buffer (block);
        Noise noise (entry.name);
        for (int64_t left = entry.size; left > 0; left -= block)
        {
            const auto size = static_cast<size_t> (std::min<int64_t> (left, block));
            noise.fill (buffer.data(), size);
            emit (buffer.data(), size);
        }
        written.size = entry.size;
    }
    written.crc = static_cast<uint32_t> (crc);
}

// Local header, content, then the header again with the checksum and sizes now known.
Written writeEntry (juce::FileOutputStream& out, const Entry& entry, int level)
{
    Written written;
    written.name = entry.name;
    written.folder = entry.name.endsWith ("/");
    written.deflated = level > 0 && ! written.folder;
    written.offset = out.getPosition();
    put32 (out, 0x04034b50);
    putCommon (out, written);
    put16 (out, 0);
    out.write (entry.name.toRawUTF8(), entry.name.getNumBytesAsUTF8());
    const int64_t start = out.getPosition();
    if (written.deflated)
    {
        juce::GZIPCompressorOutputStream deflater (out, level, juce::GZIPCompressorOutputStream::windowBitsRaw);
        writeContent (entry, deflater, written);
        deflater.flush();
    }
    else
    {
        writeContent (entry, out, written);
    }
    const int64_t end = out.getPosition();
    written.compressed = end - start;
    check (end < zipFieldLimit, "the archive would pass 4 GiB, which needs ZIP64 records this tool does not write");
    check (out.setPosition (written.offset + 4), "cannot write the archive");
    putCommon (out, written);
    check (out.setPosition (end), "cannot write the archive");
    return written;
}

void writeDirectory (juce::FileOutputStream& out, const std::vector<Written>& entries)
{
    const int64_t start = out.getPosition();
    for (const auto& entry : entries)
    {
        put32 (out, 0x02014b50);
        put16 (out, 0x031e);   // made on Unix, so the attributes below carry file modes
        putCommon (out, entry);
        put16 (out, 0);
        put16 (out, 0);
        put16 (out, 0);
        put16 (out, 0);
        put32 (out, entry.folder ? (040755LL << 16) | 0x10 : 0100644LL << 16);
        put32 (out, entry.offset);
        out.write (entry.name.toRawUTF8(), entry.name.getNumBytesAsUTF8());
    }
    const int64_t size = out.getPosition() - start;
    check (out.getPosition() < zipFieldLimit, "the archive would pass 4 GiB, which needs ZIP64 records this tool does not write");
    put32 (out, 0x06054b50);
    put16 (out, 0);
    put16 (out, 0);
    put16 (out, static_cast<int> (entries.size()));
    put16 (out, static_cast<int> (entries.size()));
    put32 (out, size);
    put32 (out, start);
    put16 (out, 0);
}

// A whole number within bounds, named in the message as `what`.
int64_t wholeNumber (const juce::String& text, const juce::String& what, int64_t lowest, int64_t highest)
{
    const int64_t value = text.getLargeIntValue();
    check (text.containsOnly ("0123456789") && text.isNotEmpty() && text.length() <= 12 && value >= lowest && value <= highest,
           what + " takes a whole number from " + juce::String (lowest) + " to " + juce::String (highest));
    return value;
}

int64_t number (const Options& options, const std::string& name, int64_t fallback, int64_t lowest, int64_t highest)
{
    return wholeNumber (option (options, name, std::to_string (fallback)), "--" + juce::String (name), lowest, highest);
}
} // namespace

const std::vector<std::string> libraryOptions { "rom-bytes", "chunks", "expansion", "level", "omit", "add", "add-empty" };

LibrarySource librarySource (const Options& options)
{
    LibrarySource source;
    source.romBytes = number (options, "rom-bytes", source.romBytes, 0, 1LL << 31);
    // The end record counts entries in 16 bits.
    source.chunks = static_cast<int> (number (options, "chunks", source.chunks, 0, 60000));
    source.level = static_cast<int> (number (options, "level", source.level, 0, 9));
    const juce::String expansion = option (options, "expansion", "0:0");
    check (expansion.contains (":"), "--expansion takes COUNT:BYTES");
    source.banks = static_cast<int> (wholeNumber (expansion.upToFirstOccurrenceOf (":", false, false), "--expansion's COUNT", 0, 99));
    source.bankBytes = wholeNumber (expansion.fromFirstOccurrenceOf (":", false, false), "--expansion's BYTES", source.banks > 0 ? 1 : 0, 1LL << 31);
    source.omit = option (options, "omit", "");
    source.add = option (options, "add", "");
    source.addEmpty = option (options, "add-empty", "");
    return source;
}

void writeLibrary (const LibrarySource& source, const juce::File& zip)
{
    const std::vector<Entry> entries = archiveEntries (source);
    check (zip.getParentDirectory().createDirectory().wasOk(), "cannot write " + zip.getFullPathName());
    // Made beside the target and moved over it whole, so a failed run leaves no half archive.
    const juce::TemporaryFile temporary (zip, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream out (temporary.getFile(), block);
        check (out.openedOk(), "cannot write " + zip.getFullPathName());
        std::vector<Written> written;
        for (const auto& entry : entries)
            written.push_back (writeEntry (out, entry, source.level));
        writeDirectory (out, written);
        out.flush();
        check (out.getStatus().wasOk(), "cannot write " + zip.getFullPathName());
    }
    check (temporary.overwriteTargetFileWithTemporary(), "cannot write " + zip.getFullPathName());
}

int library (const Arguments& arguments)
{
    const Options options = parseOptions (arguments, libraryOptions);
    if (options.words.size() != 1)
        throw std::runtime_error ("usage: library [--rom-bytes B] [--chunks N] [--expansion COUNT:BYTES] [--level 0-9] "
                                  "[--omit NAME] [--add NAME] [--add-empty NAME] OUT.zip");
    writeLibrary (librarySource (options), fileArgument (options.words[0]));
    return 0;
}
} // namespace kvopublish
