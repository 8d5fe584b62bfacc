// Signed documents, release packages and their verification. Nothing a service sends is trusted
// for how it arrived: trust comes from a JSON envelope signed with the compiled-in publisher key.
// A package is fetched whole or as checksummed segments (the checksums only make the download
// robust), then `verifyExtract` proves every file it unpacks against the signed manifest inside
// the package. Files stream through fixed buffers (16 KiB writes, 1 MiB hash reads); only the
// manifest is ever held in memory.
#pragma once

#include "../catalog/StoreCatalog.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>

namespace kvostore
{
// The publisher's Ed25519 public key, a build option: the only key signed documents pass with.
extern const unsigned char publisherKey[32];

inline constexpr int64_t packageLimit = 2147483648LL;          // largest package, whole or reassembled
inline constexpr int64_t signedDocumentLimit = 8388608;        // largest signed payload or manifest entry
inline constexpr int64_t installedDocumentLimit = 65536;       // signed documents kept beside a player or library
inline constexpr int64_t packagePartLimit = 96000000;          // largest segment of a plugin package
inline constexpr int packagePartCount = 6;                     // segments of a segmented plugin package
inline constexpr int signedDocumentDepth = 24;                 // deepest nesting of a signed payload

// The signed payload of an envelope for `product` and `purpose`, whose "signed_payload" text is at
// most `limit` bytes; throws the user's message for any forged or malformed envelope.
juce::var verifySigned (const juce::var& envelope, const juce::String& product, const juce::String& purpose,
                        int64_t limit, const std::atomic<bool>* cancel = nullptr);

// Structural equality: members in any order, arrays element by element, scalars by their text.
bool sameJson (const juce::var& a, const juce::var& b);


// Reports one status text of a long operation.
using StatusText = std::function<void (const juce::String& text)>;

// Leaves segment `index` (0-based) of `size` bytes in `segment`, or throws.
using FetchPart = std::function<void (int index, const juce::File& segment, int64_t size)>;

// Downloads the release package of `product` for `order` into `zip`, in segments for "pell";
// temporary files go to `stage`, which the caller discards on failure.
void fetchPackage (const Product& product, const juce::var& order, const juce::File& zip, const juce::File& stage,
                   const std::atomic<bool>& cancel, const StatusText& status);

// Reassembles `zip` from the parts `manifest` lists, each fetched into "segment.bin" in `stage`
// and tried up to three times, then proves the whole against the manifest's checksum.
void assembleSegments (const juce::var& manifest, const juce::File& zip, const juce::File& stage, int maxParts,
                       int64_t partLimit, const std::atomic<bool>& cancel, const StatusText& status,
                       const FetchPart& fetchPart);

// A verified release unpacked into a stage's "player" folder.
struct StagedRelease
{
    juce::String uid;              // 8 lowercase hexadecimal digits
    juce::String version;          // release version
    juce::StringArray checksums;   // "sha256  relative/name" per staged file, in extraction order
};

// What the end record and central directory of an archive say about it, checked by the store
// itself before the zip reader opens the file.
enum class ZipShape
{
    sound,        // one end record right after a bounded directory of well-formed records
    malformed,    // anything else: no end record, a directory that is not where it says, zip64
    unsafeName    // a directory record whose name is empty or not UTF-8
};

// The zip reader trusts the end record's directory offset and reads from there to the end of
// the file into memory, and makes text of every name it finds: so the directory must end exactly
// where the end record starts, hold at most `entryLimit` records of bounded size (16 MiB in all),
// and name every entry in UTF-8. Reads the last 64 KiB and the directory, nothing else.
ZipShape checkZipShape (const juce::File& archive, int entryLimit);

// True for a relative path the store may create: no empty, "." or ".." part, no leading,
// trailing or doubled "/", no backslash, colon or control break, at most 512 characters.
bool safeEntry (const juce::String& name);

struct Sha256;

// How copying one archive entry into its file ended.
enum class EntryCopy
{
    ok,           // exactly the declared size, flushed
    incomplete,   // the entry or the file could not be opened, or the entry gave other than its declared size
    unsaved,      // writing the file failed
    cancelled     // the cancel flag was raised while copying
};

// Bytes moved per step from an entry to its file: large steps keep system calls out of the way;
// the write side stays a 16 KiB buffered stream.
inline constexpr int entryCopyChunk = 1 << 20;

// Streams entry `index` of `zip` into `file` (replacing it) through `buffer` of entryCopyChunk
// bytes, reading at most one byte past the declared size; `hash`, when given, is fed the bytes
// as they are written. With `syncEach` the file is on the medium when the call returns; without,
// it is only closed (one sync per file costs seconds for a library of 10,000 files on an SD
// card), and the caller syncs the volume once. A raised `cancel` ends the copy between steps.
EntryCopy copyEntry (juce::ZipFile& zip, int index, const juce::File& file, juce::HeapBlock<char>& buffer, Sha256* hash,
                     bool syncEach, const std::atomic<bool>& cancel);

// Verifies the release package `archive` of `product` and extracts exactly what its signed
// manifest lists into the empty folder `player`. `identity` names the device's "arch";
// `hostedVersion` is the version the caller expects for the ROM player and the store.
StagedRelease verifyExtract (const Product& product, const juce::File& archive, const juce::File& player,
                             const juce::var& identity, const std::atomic<bool>& cancel,
                             const juce::String& hostedVersion);

// True when the module's first 20 bytes are an ELF header of a little-endian shared object for
// `arch` ("armv7": 32-bit ARM; "aarch64": 64-bit ARM).
bool moduleFitsArch (const juce::File& module, const juce::String& arch);

// A running SHA-256, fed as bytes pass, so that copying data and hashing it are one pass. A
// plain value: a copy is a snapshot to return to when a part turns out bad.
struct Sha256
{
    alignas (16) unsigned char state[128] = {};   // the hashing library's context, opaque here
};

void sha256Start (Sha256& hash);
void sha256Add (Sha256& hash, const void* data, size_t size);

// The digest of what was added so far as 64 lowercase hexadecimal digits; the original runs on.
juce::String sha256Hex (Sha256 hash);

// Which code the hashing runs on this processor, for benchmarks and test logs.
juce::String sha256Path();

// How a file is read for its digest: through the page cache, or from the medium itself (its
// pages written out and dropped first, so a card that lost or wrapped a write shows it).
enum class ReadFrom
{
    cache,
    medium
};

// SHA-256 of a whole file as 64 lowercase hexadecimal digits, read through a 1 MiB buffer; empty
// when the file cannot be read, synced or is not a regular file (a symbolic link is not followed),
// or when `cancel` is raised meanwhile (a 2 GiB file takes a while on the device).
juce::String fileSha256 (const juce::File& file, ReadFrom from = ReadFrom::cache, const std::atomic<bool>* cancel = nullptr);

// The checksum line of one file: hash, two spaces, relative path.
juce::String checksumLine (const juce::String& hash, const juce::String& name);
} // namespace kvostore
