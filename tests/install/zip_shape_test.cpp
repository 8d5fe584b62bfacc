// The end record and central directory are checked before the zip reader opens an archive: one
// table of forged shapes, and forged offsets into a large file that must not cost memory.
#include "drums/DrumKits.h"
#include "verify_fixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>

using namespace kvostore;
using kvotest::TempFolder;
using kvotest::ZipItem;

namespace
{
// Reads the whole file into a string; a missing, unreadable or empty file gives an empty string
// rather than a string built from the block's data pointer.
std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.getSize() == 0 ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
}

// Overwrites two bytes in place, little-endian, as zip fields are stored; `at + 1` must already
// lie inside the string.
void set16 (std::string& zip, size_t at, unsigned value)
{
    zip[at] = static_cast<char> (value & 0xff);
    zip[at + 1] = static_cast<char> ((value >> 8) & 0xff);
}

// Low half first, so 0x06054b50 lands as the bytes 50 4b 05 06.
void set32 (std::string& zip, size_t at, uint32_t value)
{
    set16 (zip, at, value & 0xffff);
    set16 (zip, at + 2, value >> 16);
}

// Little-endian read: the loop starts at the highest byte and shifts it up, so bytes 50 4b 05 06
// come back as 0x06054b50.
uint32_t get32 (const std::string& zip, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<uint8_t> (zip[at + static_cast<size_t> (i)]);
    return value;
}

// Peak resident memory of this process so far, in KiB.
long peakKiB()
{
    // VmHWM is the kernel's high-water mark of resident memory in kB; atol skips the blanks after
    // the label and stops at " kB". Without the line, -1 comes back, which the memory test asserts
    // against.
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::atol (line.c_str() + 6);
    return -1;
}

// A sparse file of `mebibytes` zeros ending in an end record for one entry whose directory is
// said to sit at `offset` with `size` bytes: what a hostile service can send for a few bytes.
void writeForged (const juce::File& file, int64_t mebibytes, uint32_t offset, uint32_t size)
{
    // The 22-byte end record: signature, this disk 0, directory's disk 0, one entry on this disk
    // and one in all, directory size, directory offset, no comment.
    std::string end;
    kvotest::put32 (end, 0x06054b50);
    for (unsigned v : { 0u, 0u, 1u, 1u })
        kvotest::put16 (end, v);
    kvotest::put32 (end, size);
    kvotest::put32 (end, offset);
    kvotest::put16 (end, 0);
    // ftruncate extends the empty file with a hole, so 256 MiB of zeros cost no disk; pwrite then
    // puts the record in its last 22 bytes, at 268435434 for 256.
    const int handle = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (handle, 0);
    ASSERT_EQ (::ftruncate (handle, mebibytes << 20), 0);
    ASSERT_EQ (::pwrite (handle, end.data(), end.size(), (mebibytes << 20) - static_cast<off_t> (end.size())), static_cast<ssize_t> (end.size()));
    ::close (handle);
}

// Readable names let EXPECT_STREQ print the shape on failure; any value other than sound or
// malformed prints as "unsafe name".
const char* shapeName (ZipShape shape)
{
    return shape == ZipShape::sound ? "sound" : shape == ZipShape::malformed ? "malformed" : "unsafe name";
}

TEST (ZipShape, ForgedEndRecordsAndDirectories)
{
    TempFolder temp;
    const juce::File file = temp["a.zip"];
    // writeZip adds no comment, so the end record is exactly the last 22 bytes and its offset
    // field at +16 points at the first central record.
    kvotest::writeZip (file, { { "Kicks/Kick.wav", "kick" }, { "Snare.wav", "snare" } });
    const std::string good = bytesOf (file);
    const size_t end = good.size() - 22;
    const size_t directory = get32 (good, end + 16);

    // Offsets used below. End record: +4 this disk, +8 and +10 the two entry counts, +12 directory
    // size, +16 directory offset, +20 comment length. Central record: +24 declared size, +28 name
    // length, +42 local header offset, +46 the name, so +47 is the 'i' of "Kicks/Kick.wav". "Sized
    // to the record" claims a directory spanning the local entries too.
    const struct
    {
        const char* what;
        std::function<void (std::string&)> change;
        ZipShape shape;
    } rows[] = {
        { "as written", [] (std::string&) {}, ZipShape::sound },
        { "a comment after the record", [&] (std::string& z) { set16 (z, end + 20, 5); z += "hello"; }, ZipShape::sound },
        { "directory at 0, sized to the record", [&] (std::string& z) { set32 (z, end + 16, 0); set32 (z, end + 12, static_cast<uint32_t> (end)); }, ZipShape::malformed },
        { "directory at 0, its own size", [&] (std::string& z) { set32 (z, end + 16, 0); }, ZipShape::malformed },
        { "a byte between directory and record", [&] (std::string& z) { z.insert (end, 1, '\0'); }, ZipShape::malformed },
        { "bytes after the record", [] (std::string& z) { z += "x"; }, ZipShape::malformed },
        { "a second record in the comment", [&] (std::string& z) { const std::string r = z.substr (end); set16 (z, end + 20, 22); z += r; }, ZipShape::malformed },
        { "a signature just before the record", [&] (std::string& z) { set32 (z, end - 4, 0x06054b50); }, ZipShape::malformed },
        { "no entries", [&] (std::string& z) { set16 (z, end + 8, 0); set16 (z, end + 10, 0); }, ZipShape::malformed },
        { "more entries than records", [&] (std::string& z) { set16 (z, end + 8, 3); set16 (z, end + 10, 3); }, ZipShape::malformed },
        { "fewer entries than records", [&] (std::string& z) { set16 (z, end + 8, 1); set16 (z, end + 10, 1); }, ZipShape::malformed },
        { "counts that differ", [&] (std::string& z) { set16 (z, end + 8, 1); }, ZipShape::malformed },
        { "a second disk", [&] (std::string& z) { set16 (z, end + 4, 1); }, ZipShape::malformed },
        { "zip64 directory offset", [&] (std::string& z) { set32 (z, end + 16, 0xffffffff); }, ZipShape::malformed },
        { "zip64 entry size", [&] (std::string& z) { set32 (z, directory + 24, 0xffffffff); }, ZipShape::malformed },
        { "local header inside the directory", [&] (std::string& z) { set32 (z, directory + 42, static_cast<uint32_t> (directory)); }, ZipShape::malformed },
        { "directory record unsigned", [&] (std::string& z) { set32 (z, directory, 0); }, ZipShape::malformed },
        { "name longer than its record", [&] (std::string& z) { set16 (z, directory + 28, 4000); }, ZipShape::malformed },
        { "Latin-1 name", [&] (std::string& z) { z[directory + 46 + 1] = '\xe9'; }, ZipShape::unsafeName },
        { "name with NUL", [&] (std::string& z) { z[directory + 46 + 1] = '\0'; }, ZipShape::unsafeName },
        { "too short", [] (std::string& z) { z = z.substr (z.size() - 21); }, ZipShape::malformed },
        { "empty", [] (std::string& z) { z.clear(); }, ZipShape::malformed },
    };
    for (const auto& row : rows)
    {
        // Each row changes its own copy of the good archive, so no change carries into the next
        // row.
        std::string zip = good;
        row.change (zip);
        ASSERT_TRUE (file.replaceWithData (zip.data(), zip.size()));
        // 20000 is the entry limit passed to the check, far above the two entries here.
        EXPECT_STREQ (shapeName (checkZipShape (file, 20000)), shapeName (row.shape)) << row.what;
    }
    ASSERT_TRUE (file.replaceWithData (good.data(), good.size()));
    // The same sound two-entry archive becomes malformed once the caller allows only one entry.
    EXPECT_STREQ (shapeName (checkZipShape (file, 1)), "malformed") << "more entries than the caller allows";
    EXPECT_STREQ (shapeName (checkZipShape (temp["absent.zip"], 20000)), "malformed");
}

// The zip reader would load everything from the forged offset to the end of the file: 256 MiB
// here. Both callers refuse with their own message while this process's peak stays where it was.
TEST (ZipShape, ForgedOffsetsCostNoMemory)
{
    TempFolder temp;
    const juce::File forged = temp["forged.zip"];
    const juce::File player = temp["player"];
    const juce::File kit = temp["kit"];
    player.createDirectory();
    kit.createDirectory();
    // Never set, so any refusal comes from the archive and not from cancellation.
    std::atomic<bool> cancel { false };
    // Both callers' refusals joined by "|", so one expectation checks the drum kit unpacker and
    // the release extractor together.
    const auto refusals = [&] {
        return kvotest::thrown ([&] { unpackDrumKit (forged, kit, cancel); }) + "|"
             + kvotest::thrown ([&] { verifyExtract (products[1], forged, player, object ({ { "arch", "armv7" } }), cancel, {}); });
    };

    const int64_t size = 256;
    // 256 << 20 minus 22 is 268435434, where writeForged puts the end record; a directory ending
    // there covers every byte before it.
    const uint32_t recordAt = static_cast<uint32_t> ((size << 20) - 22);
    const long before = peakKiB();
    // A 46-byte directory at 0 holds only zeros, so it has no central signature.
    writeForged (forged, size, 0, 46);
    EXPECT_EQ (refusals(), "Invalid drum kit ZIP|Invalid release ZIP");
    // A directory from 0 up to the record claims all 256 MiB.
    writeForged (forged, size, 0, recordAt);
    EXPECT_EQ (refusals(), "Invalid drum kit ZIP|Invalid release ZIP");
    // Starting at 4096 with the size cut to match still ends exactly at the record.
    writeForged (forged, size, 4096, recordAt - 4096);
    EXPECT_EQ (refusals(), "Invalid drum kit ZIP|Invalid release ZIP");
    const long after = peakKiB();

    // A positive reading shows VmHWM was found, so the difference below means something.
    ASSERT_GT (before, 0);
    // 8192 KiB leaves room for ordinary allocations while staying far below the 256 MiB a full
    // read would add.
    EXPECT_LT (after - before, 8192) << "peak resident memory grew from " << before << " KiB to " << after << " KiB";
    // Neither refusal left anything behind in its destination folder.
    EXPECT_EQ (kit.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    EXPECT_EQ (player.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
} // namespace
