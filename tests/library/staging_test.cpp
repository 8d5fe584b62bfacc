// Library archives: every entry is judged before a byte is written, a library that extracts but
// is not whole is refused unmarked, and a whole one comes with one checksum line per file.
#include "library/SampleLibrary.h"
#include "tests/install/verify_fixtures.h"

#include <atomic>

using kvotest::thrown;
using kvotest::ZipItem;

namespace
{
// The entries of a whole library with three factory chunks, in archive order. Cases refused
// before extraction may shrink the ROM: its size is only judged once the library is written.
std::vector<ZipItem> wholeLibrary (int64_t romBytes = kvostore::tavorinRomBytes)
{
    std::vector<ZipItem> items;
    for (const char* name : kvostore::requiredLibraryFiles)
        items.push_back ({ name, std::string ("{\"table\": \"") + name + "\"}" });
    items[0].data = std::string (static_cast<size_t> (romBytes), 'r');
    items[1].data = " 3\n";
    for (int i = 0; i < 3; ++i)
        items.push_back ({ "FactoryChunks/" + std::to_string (i) + ".json", "{\"chunk\": " + std::to_string (i) + "}" });
    items.push_back ({ "ExpansionROM/Bank A-1.bin", "bank" });
    return items;
}

std::vector<ZipItem> with (std::vector<ZipItem> items, const ZipItem& extra)
{
    items.push_back (extra);
    return items;
}

std::vector<ZipItem> without (std::vector<ZipItem> items, const std::string& name)
{
    items.erase (std::remove_if (items.begin(), items.end(), [&] (const ZipItem& item) { return item.name == name; }), items.end());
    return items;
}
} // namespace

TEST (LibraryArchive, WholeLibraryExtractsWithOneLinePerEntry)
{
    kvotest::TempFolder temp;
    const auto items = wholeLibrary();
    kvotest::writeZip (temp["library.zip"], items);
    temp["library"].createDirectory();
    std::atomic<bool> cancel { false };

    const juce::StringArray lines = kvostore::extractTavorinLibrary (temp["library.zip"], temp["library"], cancel);
    ASSERT_EQ (lines.size(), (int) items.size());
    for (size_t i = 0; i < items.size(); ++i)
        EXPECT_TRUE (lines[(int) i].endsWith ("  " + items[i].name)) << lines[(int) i];
    EXPECT_EQ (kvotest::sha256sumRefuses (temp["library"], lines), "");
    EXPECT_TRUE (kvostore::libraryComplete (temp["library"]));
    EXPECT_FALSE (temp["library"].getChildFile (kvostore::tavorinLibraryMarker).exists()) << "the caller marks it";
}

// Refused archives: the entry checks come before any file is written, so those leave the folder
// empty; an incomplete library is refused after extraction, unmarked.
TEST (LibraryArchive, Refusals)
{
    struct Case
    {
        const char* name;
        std::vector<ZipItem> items;
        const char* message;
        bool written;   // files were extracted before the refusal
    };
    const auto whole = wholeLibrary (16);
    const auto wholeRom = wholeLibrary();
    ZipItem link { "ExpansionROM/link.bin", "/etc/passwd" };
    link.link = true;
    const Case cases[] = {
        { "a folder entry", with (whole, { "FactoryChunks/", "" }), "Unsafe Tavorin library file", false },
        { "a file the library does not name", with (whole, { "notes.txt", "hello" }), "Unsafe Tavorin library file", false },
        { "a path out of the folder", with (whole, { "../ROM-decoded.bin", "x" }), "Unsafe Tavorin library file", false },
        { "an expansion bank in a subfolder", with (whole, { "ExpansionROM/sub/x.bin", "x" }), "Unsafe Tavorin library file", false },
        { "names differing only in case", with (whole, { "rom-decoded.bin", "x" }), "Unsafe Tavorin library file", false },
        { "an empty expansion bank", with (whole, { "ExpansionROM/x.bin", "" }), "Unsafe Tavorin library file", false },
        { "a link", with (whole, link), "Unsafe Tavorin library file", false },
        { "a required file missing", without (wholeRom, "va-harmonics.bin"), "Tavorin factory library is incomplete", true },
        { "a chunk the count names missing", without (wholeRom, "FactoryChunks/2.json"), "Tavorin factory library is incomplete", true },
        { "no entries", {}, "Invalid Tavorin library ZIP", false },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        kvotest::TempFolder temp;
        kvotest::writeZip (temp["library.zip"], c.items);
        temp["library"].createDirectory();
        std::atomic<bool> cancel { false };
        EXPECT_EQ (thrown ([&] { kvostore::extractTavorinLibrary (temp["library.zip"], temp["library"], cancel); }), c.message);
        EXPECT_EQ (kvotest::listTree (temp["library"]).isEmpty(), ! c.written);
        EXPECT_FALSE (temp["library"].getChildFile (kvostore::tavorinLibraryMarker).exists());
    }
}

TEST (LibraryArchive, NotAnArchiveAndCancel)
{
    kvotest::TempFolder temp;
    temp["library"].createDirectory();
    std::atomic<bool> cancel { false };
    temp["text.zip"].replaceWithText ("not an archive");
    EXPECT_EQ (thrown ([&] { kvostore::extractTavorinLibrary (temp["text.zip"], temp["library"], cancel); }), "Invalid Tavorin library ZIP");

    kvotest::writeZip (temp["library.zip"], wholeLibrary (16));
    cancel.store (true);
    EXPECT_EQ (thrown ([&] { kvostore::extractTavorinLibrary (temp["library.zip"], temp["library"], cancel); }), "Library download cancelled");
}
