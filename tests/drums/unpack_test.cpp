// Kit archives: hostile names and shapes are refused before anything is written; good ones unpack.
#include "drums/DrumKits.h"
#include "tests/drums/Waves.h"

#include <gtest/gtest.h>

namespace
{
using namespace kvostore;
using namespace kvotest;

// Each row and test gets its own temporary folder holding the archive and the output folder,
// removed with everything in it when the Scratch goes out of scope. The folder is expected to hold
// just these two children after an unpack, which the check at the end of each row relies on.
struct Scratch
{
    juce::File folder = juce::File::createTempFile ("kvo-unpack");
    juce::File archive = folder.getChildFile ("kit.zip");
    juce::File output = folder.getChildFile ("kit");
    Scratch()
    {
        folder.createDirectory();
        output.createDirectory();
    }
    ~Scratch() { folder.deleteRecursively(); }
};

// Returns the runtime_error text from unpackDrumKit, or an empty string when the unpack finishes.
// Passing true starts the run with its cancel flag already raised. Any other exception type is not
// caught and fails the test.
std::string unpackError (const Scratch& scratch, bool cancelled = false)
{
    std::atomic<bool> cancel { cancelled };
    try
    {
        unpackDrumKit (scratch.archive, scratch.output, cancel);
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

// Marks the first central-directory entry as a symbolic link (Unix mode 0120777).
void markFirstEntryAsLink (const juce::File& file)
{
    // The ZIP central-directory header has a fixed part of 46 bytes, and its bytes 40 and 41 are
    // the high half of the external attributes, where the Unix mode sits little-endian. 0xa1ff is
    // 0120777 in octal. Only the first header found is changed; with none, the file is written
    // back unchanged.
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    auto* data = static_cast<uint8_t*> (bytes.getData());
    for (size_t i = 0; i + 46 <= bytes.getSize(); ++i)
        if (data[i] == 'P' && data[i + 1] == 'K' && data[i + 2] == 1 && data[i + 3] == 2)
        {
            data[i + 40] = 0xff;
            data[i + 41] = 0xa1;
            break;
        }
    file.replaceWithData (bytes.getData(), bytes.getSize());
}

TEST (DrumUnpack, HostileArchivesAreRefusedBeforeWriting)
{
    // Entry 0 is the only file and the other 20000 are folders, so the refusal comes from the
    // entry count alone.
    std::vector<ZipItem> tooMany;
    for (int i = 0; i < 20001; ++i)
        tooMany.push_back ({ i == 0 ? juce::String ("k.wav") : "d" + juce::String (i) + "/", "" });
    // Each row's error is compared as the exact message text.
    const struct
    {
        const char* label;
        std::vector<ZipItem> items;
        const char* error;
    } rows[] = {
        { "parent entry", { { "../evil.wav", "x" } }, "Unsafe drum kit path" },
        { "absolute entry", { { "/x.wav", "x" } }, "Unsafe drum kit path" },
        { "doubled separator", { { "a//b.wav", "x" } }, "Unsafe drum kit path" },
        { "backslash", { { "a\\b.wav", "x" } }, "Unsafe drum kit path" },
        { "name cut inside a character", { { juce::String::fromUTF8 ("k\xe2\x82", 3), "x" } }, "Unsafe drum kit entry" },
        { "duplicate", { { "k.wav", "x" }, { "k.wav", "y" } }, "Unsafe drum kit path" },
        // The entry rule refuses colons before the file-name rule sees them.
        { "folder a:b", { { "a:b/k.wav", "x" } }, "Unsafe drum kit path" },
        { "folder a?b", { { "a?b/k.wav", "x" } }, "Invalid drum file name" },
        { "file with a control character", { { juce::String ("k\x01.wav"), "x" } }, "Invalid drum file name" },
        { "only folders", { { "Kicks/", "" }, { "Snares/", "" } }, "Insufficient room for this kit" },
        { "20001 entries", tooMany, "Invalid drum kit ZIP" },
        { "a file where a folder must go", { { "a", "x" }, { "a/b.wav", "y" } }, "Cannot create drum kit folder" },
    };
    // A fresh Scratch per row keeps one row's leftovers out of the next row's counts.
    for (const auto& row : rows)
    {
        Scratch scratch;
        ASSERT_TRUE (writeZip (scratch.archive, row.items)) << row.label;
        EXPECT_EQ (unpackError (scratch), row.error) << row.label;
        // The one refusal found while extracting leaves its first file for the stage removal.
        if (std::string (row.error) != "Cannot create drum kit folder")
            EXPECT_EQ (scratch.output.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0) << row.label;
        // Only kit.zip and kit remain, so no staging folder is left beside the output.
        EXPECT_EQ (scratch.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 2) << row.label;
    }
}

TEST (DrumUnpack, UnreadableShapes)
{
    Scratch scratch;
    // Plain text with no ZIP structure.
    scratch.archive.replaceWithText ("not an archive at all");
    EXPECT_EQ (unpackError (scratch), "Invalid drum kit ZIP");

    ASSERT_TRUE (writeZip (scratch.archive, { { "link.wav", "target" } }));
    // The entry keeps its bytes and name; only its mode marks it as a link.
    markFirstEntryAsLink (scratch.archive);
    EXPECT_EQ (unpackError (scratch), "Unsafe drum kit entry");
    // A link entry is refused before any file is written.
    EXPECT_EQ (scratch.output.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (DrumUnpack, GoodArchiveUnpacksInNameOrderAndStopsOnCancel)
{
    Scratch scratch;
    const std::string big (200000, 'b');
    ASSERT_TRUE (writeZip (scratch.archive, { { "Snares/", "" }, { "Snares/Snare.wav", big }, { "Kicks/Kick.wav", "kick" } }, 6));
    // With the flag already raised, the unpack stops before the output gets any child.
    EXPECT_EQ (unpackError (scratch, true), "Download cancelled");
    EXPECT_EQ (scratch.output.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);

    // The same archive unpacked again without cancelling succeeds, so the cancelled run left
    // nothing in the way.
    EXPECT_EQ (unpackError (scratch), "");
    EXPECT_EQ (scratch.output.getChildFile ("Kicks/Kick.wav").loadFileAsString(), "kick");
    EXPECT_EQ (scratch.output.getChildFile ("Snares/Snare.wav").getSize(), static_cast<int64_t> (big.size()));
    // The whole 200000-byte content is compared, not just its length.
    EXPECT_EQ (scratch.output.getChildFile ("Snares/Snare.wav").loadFileAsString().toStdString(), big);
}
// Entries in reverse name order across many folders: every file lands under its own name with
// its own bytes, so extraction's lookup never pairs a name with another entry's data.
TEST (DrumUnpack, EveryNameIsPairedWithItsOwnEntry)
{
    Scratch scratch;
    std::vector<ZipItem> items;
    // i counts down from 1999 to 0, so entries go in reverse name order. i / 50 gives 40 folders;
    // for example, i = 1999 lands in "Group 39/Hit 1999.wav".
    for (int i = 2000; --i >= 0;)
    {
        const juce::String name = "Group " + juce::String (i / 50) + "/Hit " + juce::String (i) + ".wav";
        // Each entry's bytes are its own name, so a mismatch shows which entry's data was paired
        // with the wrong name.
        items.push_back ({ name, name.toStdString() });
    }
    ASSERT_TRUE (writeZip (scratch.archive, items, 0));
    EXPECT_EQ (unpackError (scratch), "");
    for (const auto& item : items)
        ASSERT_EQ (scratch.output.getChildFile (item.name).loadFileAsString().toStdString(), item.bytes) << item.name;
}
} // namespace
