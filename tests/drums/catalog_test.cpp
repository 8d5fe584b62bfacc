// The drum catalog document, kit routes, file names, reserved names, free names, display lines and
// state files.
#include "drums/DrumKits.h"
#include "install/NativeInstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
using namespace kvostore;

// Concatenates count copies of text; used to build strings exactly at or one past a length limit.
std::string repeat (const std::string& text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

// JSON of one sound named Kick; extra is spliced before the closing brace, so it must start with a
// comma.
std::string sound (const std::string& id, const std::string& extra = "")
{
    return "{\"id\": \"" + id + "\", \"name\": \"Kick\"" + extra + "}";
}

// By default each kit has one sound with id "kick", so two default kits share a sound id across
// kits.
std::string kit (const std::string& id, const std::string& samples = "[" + sound ("kick") + "]",
                 const std::string& name = "808 Kit", const std::string& genre = "trap")
{
    return "{\"id\": \"" + id + "\", \"name\": \"" + name + "\", \"genre\": \"" + genre + "\", \"samples\": " + samples + "}";
}

// schema is spliced as raw JSON text, so "1" is a number and not a string.
std::string catalog (const std::string& kits, const std::string& schema = "1")
{
    return "{\"schema\": " + schema + ", \"kits\": " + kits + "}";
}

// Ids k0, k1 and so on are all distinct, so only the kit count can cause a refusal.
std::string manyKits (int count)
{
    std::string kits = "[";
    for (int i = 0; i < count; ++i)
        kits += (i > 0 ? "," : "") + kit ("k" + std::to_string (i));
    return kits + "]";
}

// Expected outcome of one catalog document: the exception text (empty if accepted) and the number
// of kits parsed.
struct DocumentCase
{
    const char* label;
    std::string json;
    std::string error;   // empty: accepted
    size_t kits;         // kits when accepted
};

// The rows set the limits. There are at most 500 kits, and kit ids use lowercase letters, digits
// and hyphens, up to 64 characters, with no repeats. Genre "trap" passes while "Trap" and "lofi"
// fail. Kit names go up to 120, sound names 1 to 200, groups up to 240. Format "mp3" passes but
// "WAV" and "flac" fail. Sound ids must differ within one kit only.
TEST (DrumCatalog, DocumentsFollowTheRules)
{
    // 120 letters of two bytes each make 240 bytes; the row that accepts them shows the kit-name
    // limit is not counted in bytes.
    const std::string twoByte = repeat ("\xc3\xa9", 120);
    const DocumentCase cases[] = {
        { "schema 2", catalog ("[]", "2"), "Invalid drum kit catalog", 0 },
        { "kits an object", catalog ("{}"), "Invalid drum kit catalog", 0 },
        { "empty kits", catalog ("[]"), "", 0 },
        { "500 kits", catalog (manyKits (500)), "", 500 },
        { "501 kits", catalog (manyKits (501)), "Invalid drum kit catalog", 0 },
        { "ids 808-kit and a", catalog ("[" + kit ("808-kit") + "," + kit ("a") + "]"), "", 2 },
        { "id with underscore", catalog ("[" + kit ("808_kit") + "]"), "Invalid drum kit", 0 },
        { "id with capital", catalog ("[" + kit ("Kit1") + "]"), "Invalid drum kit", 0 },
        { "id of 64", catalog ("[" + kit (repeat ("a", 64)) + "]"), "", 1 },
        { "id of 65", catalog ("[" + kit (repeat ("a", 65)) + "]"), "Invalid drum kit", 0 },
        { "duplicate kit ids", catalog ("[" + kit ("a") + "," + kit ("a") + "]"), "Invalid drum kit", 0 },
        { "genre Trap", catalog ("[" + kit ("a", "[" + sound ("k") + "]", "A", "Trap") + "]"), "Invalid drum kit", 0 },
        { "genre lofi", catalog ("[" + kit ("a", "[" + sound ("k") + "]", "A", "lofi") + "]"), "Invalid drum kit", 0 },
        { "empty samples", catalog ("[" + kit ("a", "[]") + "]"), "Invalid drum kit", 0 },
        { "samples an object", catalog ("[" + kit ("a", "{}") + "]"), "Invalid drum kit", 0 },
        { "kit name of 120", catalog ("[" + kit ("a", "[" + sound ("k") + "]", repeat ("n", 120)) + "]"), "", 1 },
        { "kit name of 121", catalog ("[" + kit ("a", "[" + sound ("k") + "]", repeat ("n", 121)) + "]"), "Invalid drum kit", 0 },
        { "kit name of 120 two-byte letters", catalog ("[" + kit ("a", "[" + sound ("k") + "]", twoByte) + "]"), "", 1 },
        { "format flac", catalog ("[" + kit ("a", "[" + sound ("k", ", \"format\": \"flac\"") + "]") + "]"), "Invalid drum sound", 0 },
        { "format WAV", catalog ("[" + kit ("a", "[" + sound ("k", ", \"format\": \"WAV\"") + "]") + "]"), "Invalid drum sound", 0 },
        { "format mp3", catalog ("[" + kit ("a", "[" + sound ("k", ", \"format\": \"mp3\"") + "]") + "]"), "", 1 },
        { "duplicate sound ids", catalog ("[" + kit ("a", "[" + sound ("k") + "," + sound ("k") + "]") + "]"), "Invalid drum sound", 0 },
        { "same sound id in two kits", catalog ("[" + kit ("a") + "," + kit ("b") + "]"), "", 2 },
        { "sound id with capital", catalog ("[" + kit ("a", "[" + sound ("Kick") + "]") + "]"), "Invalid drum sound", 0 },
        { "sound name of 200", catalog ("[" + kit ("a", "[{\"id\": \"k\", \"name\": \"" + repeat ("n", 200) + "\"}]") + "]"), "", 1 },
        { "sound name of 201", catalog ("[" + kit ("a", "[{\"id\": \"k\", \"name\": \"" + repeat ("n", 201) + "\"}]") + "]"), "Invalid drum sound", 0 },
        { "empty sound name", catalog ("[" + kit ("a", "[{\"id\": \"k\", \"name\": \"\"}]") + "]"), "Invalid drum sound", 0 },
        { "group of 240", catalog ("[" + kit ("a", "[" + sound ("k", ", \"group\": \"" + repeat ("g", 240) + "\"") + "]") + "]"), "", 1 },
        { "group of 241", catalog ("[" + kit ("a", "[" + sound ("k", ", \"group\": \"" + repeat ("g", 241) + "\"") + "]") + "]"), "Invalid drum sound", 0 },
    };
    for (const DocumentCase& row : cases)
    {
        // The document is parsed with juce::JSON directly, so these rows test parseDrumKits alone
        // and not the guarded reader.
        const juce::var document = juce::JSON::parse (juce::String::fromUTF8 (row.json.c_str()));
        std::string error;
        // kits is set only when parseDrumKits returns, so refused rows keep 0.
        size_t kits = 0;
        try
        {
            kits = parseDrumKits (document).size();
        }
        catch (const std::runtime_error& thrown)
        {
            error = thrown.what();
        }
        EXPECT_EQ (error, row.error) << row.label;
        EXPECT_EQ (kits, row.kits) << row.label;
    }
}

// Kits and sounds keep document order: b before a, s2 before s1. A sound with no group gets
// "Sounds", and one with no format gets extension "wav".
TEST (DrumCatalog, SoundDefaultsAndOrder)
{
    const std::string json = catalog ("[" + kit ("b", "[" + sound ("s2", ", \"group\": \"Drums / Kicks\", \"format\": \"mp3\"") + "," + sound ("s1") + "]") + ","
                                      + kit ("a", "[{\"id\": \"k\", \"name\": 808}]") + "]");
    const auto kits = parseDrumKits (juce::JSON::parse (juce::String (json)));
    ASSERT_EQ (kits.size(), 2u);
    EXPECT_EQ (kits[0].id, "b");
    EXPECT_EQ (kits[0].sounds[0].group, "Drums / Kicks");
    EXPECT_EQ (kits[0].sounds[0].extension, "mp3");
    EXPECT_EQ (kits[0].sounds[1].id, "s1");
    EXPECT_EQ (kits[0].sounds[1].group, "Sounds");
    EXPECT_EQ (kits[0].sounds[1].extension, "wav");
    // A number reads as its decimal text.
    EXPECT_EQ (kits[1].sounds[0].name, "808");
}

TEST (DrumCatalog, EndpointsAndFileNames)
{
    EXPECT_EQ (drumEndpoint ("808-kit", "kit.zip"), "/drum-kits/808-kit/kit.zip");
    // The inner catch checks the message and rethrows, so EXPECT_THROW checks the exception type
    // as well.
    EXPECT_THROW (
        {
            try
            {
                drumEndpoint ("../x", "kit.zip");
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_STREQ (error.what(), "Invalid drum kit ID");
                throw;
            }
        },
        std::runtime_error);

    const struct
    {
        juce::String name;
        bool accepted;
    } names[] = {
        { "Kick 01", true },
        { juce::CharPointer_UTF8 ("Caf\xc3\xa9 Snare \xc3\x84"), true },
        { "", false }, { ".", false }, { "..", false }, { "a/b", false }, { "a:b", false }, { "a\tb", false },
        { juce::String (repeat ("n", 200)), true }, { juce::String (repeat ("n", 201)), false },
        { "a<b", false }, { "a\\b", false }, { "a|b", false }, { "a?b", false }, { "a*b", false }, { "a\"b", false },
    };
    for (const auto& row : names)
        EXPECT_EQ (drumFilename (row.name), row.accepted) << row.name;
}

// Names the store or its transaction scripts own on a drive are never a download's name.
TEST (DrumCatalog, ReservedNames)
{
    // The rows show matching ignores case and trailing dots ("VST2 PLUGINS..",
    // "kvo_tavorin_library."), and any leading dot is reserved. A trailing dot on another name
    // ("Kick.") or a suffix such as " 2" or "_2" does not make it reserved.
    const struct
    {
        juce::String name;
        bool reserved;
    } names[] = {
        { ".kvo-store-0123456789abcdef01234567", true }, { ".kvo-managed", true }, { ".kvo-store-state", true },
        { ".kvo-drum-stage-0123456789abcdef", true }, { ".hidden", true }, { "..", true },
        { "VST2 Plugins", true }, { "vst2 plugins", true }, { "VST2 PLUGINS..", true }, { "synths", true }, { "SYNTHS", true },
        { "KVO_Tavorin_Library", true }, { "kvo_tavorin_library.", true },
        { "Synths 2", false }, { "VST2 Plugins (2)", false }, { "My Synths", false }, { "KVO_Tavorin_Library_2", false },
        { "Kick.", false }, { "808 Kit", false }, { "a.kvo-store", false },
    };
    for (const auto& row : names)
        EXPECT_EQ (reservedDrumName (row.name), row.reserved) << row.name;
}

// A download folder is judged by every component below its drive root, with the rule above.
TEST (DrumCatalog, ReservedFoldersBelowTheDriveRoot)
{
    const struct
    {
        const char* root;
        const char* folder;
        bool reserved;
    } rows[] = {
        { "/media/STICK", "/media/STICK", false },
        { "/media/STICK", "/media/STICK/VST2 Plugins", true },
        { "/media/STICK", "/media/STICK/VST2 Plugins/Kits", true },
        { "/media/STICK", "/media/STICK/vst2 plugins./Evil/Deeper", true },
        { "/sdcard", "/sdcard/Synths", true },
        { "/sdcard", "/sdcard/SYNTHS../808", true },
        { "/nvme", "/nvme/KVO_Tavorin_Library", true },
        { "/nvme", "/nvme/Kits/kvo_tavorin_library/Sub", true },
        { "/nvme", "/nvme/Kits/.kvo-store-state", true },
        { "/nvme", "/nvme/.kvo-store-0123456789abcdef01234567/player", true },
        { "/media/STICK", "/media/STICK/Kits/.hidden", true },
        { "/media/STICK", "/media/STICK/My Synths Kits", false },
        { "/media/STICK", "/media/STICK/Kits/VST2 Plugins (2)/808", false },
        { "/media/STICK", "/media/STICK/KVO_Tavorin_Library_2", false },
        { "/media/STICK", "/media/STICK/Kits/Synths 2", false },
        // The drive root's own name is the drive's, not a folder the store keeps.
        { "/media/Synths", "/media/Synths/Kits", false },
        { "/media/.STICK", "/media/.STICK", false },
        // Another drive's path is not judged against this root.
        { "/media/STICK", "/media/STICKER/VST2 Plugins", false },
    };
    // A folder is reserved if any component between the root and itself is a reserved name. The
    // root itself is never judged, and "/media/STICKER" is not treated as lying under
    // "/media/STICK".
    for (const auto& row : rows)
        EXPECT_EQ (reservedDrumFolder (juce::File (row.root), juce::File (row.folder)), row.reserved) << row.folder;
}

TEST (DrumCatalog, NamesSplitOverTwoLines)
{
    const struct
    {
        juce::String name;
        juce::String first;
        juce::String second;
    } rows[] = {
        // Spaces at 5 and 16: the break moves back to the space at 16.
        { "Snare Hit Extra Crunchy Layer 1", "Snare Hit Extra", "Crunchy Layer 1" },
        // No space at 12 or later within the first 23: break at character 23.
        { "Snare HitExtraCrunchyLayer01", "Snare HitExtraCrunchyLa", "yer01" },
        { "Short", "Short", "" },
        { juce::String (repeat ("x", 23)), juce::String (repeat ("x", 23)), "" },
        // Two-byte letters: eleven take 22 bytes, the twelfth would pass 23.
        { juce::CharPointer_UTF8 ("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
          juce::CharPointer_UTF8 ("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
          juce::CharPointer_UTF8 ("\xc3\xa9") },
    };
    for (const auto& row : rows)
    {
        // splitName fills first and second; second is empty when the whole name fits the first
        // line.
        const NameLines lines = splitName (row.name);
        EXPECT_EQ (lines.first, row.first) << row.name;
        EXPECT_EQ (lines.second, row.second) << row.name;
    }
}

// Uses a fresh temporary path as a folder and deletes it with its contents on destruction, so
// every row starts empty.
struct TempFolder
{
    juce::File folder = juce::File::createTempFile ("kvo-drums");
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
};

// A free name appends 2, 3 and so on directly to the base. A base ending in a digit gets "_2", a
// trailing "(n)" is incremented, and any other parenthesis gets "(2)" appended. The number goes
// before the suffix, and only the same name with the same suffix counts as taken.
TEST (DrumCatalog, FirstFreeNames)
{
    const struct
    {
        const char* base;
        const char* suffix;
        std::vector<std::string> taken;
        const char* expected;
    } rows[] = {
        { "Kit", "", {}, "Kit" },
        { "Kit", "", { "Kit" }, "Kit2" },
        { "Kit", "", { "Kit", "Kit2" }, "Kit3" },
        { "808 Kit 1", "", { "808 Kit 1" }, "808 Kit 1_2" },
        { "Drums (2)", "", { "Drums (2)" }, "Drums (3)" },
        { "Drums (Live)", "", { "Drums (Live)" }, "Drums (Live)(2)" },
        { "(2)", "", { "(2)" }, "(2)(2)" },
        { "Kick", ".wav", { "Kick.wav" }, "Kick2.wav" },
        { "Kick", ".wav", { "Kick.mp3" }, "Kick.wav" },
        // A leading "~" is a name in this folder, never the home folder.
        { "~", "", {}, "~" },
        { "~", "", { "~" }, "~2" },
    };
    for (const auto& row : rows)
    {
        TempFolder temp;
        for (const auto& name : row.taken)
            childFile (temp.folder, juce::String (name)).createDirectory();
        EXPECT_EQ (firstFreeName (temp.folder, row.base, row.suffix), juce::String (row.expected)) << row.base;
    }
}

// A missing file reads as "", and saving and reading back trims the surrounding whitespace.
TEST (DrumCatalog, StateFilesAreReadAndWrittenWhole)
{
    TempFolder temp;
    const juce::File file = temp.folder.getChildFile ("drum-kit-folder");
    EXPECT_EQ (readStoreState (file), "");
    saveStoreState (file, "/media/STICK/Drums");
    EXPECT_EQ (readStoreState (file), "/media/STICK/Drums");
    saveStoreState (file, "  /nvme/Kits \n");
    EXPECT_EQ (readStoreState (file), "/nvme/Kits");
    // Only the saved file remains: the temporary one was renamed over it.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);

    const juce::File link = temp.folder.getChildFile ("linked");
    // The link points at a file holding a valid path, yet reading through it gives "", so a
    // symlink is refused whatever it points to.
    ASSERT_EQ (::symlink (file.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ (readStoreState (link), "");
    const juce::File large = temp.folder.getChildFile ("large");
    // 4097 bytes is one past the size that still reads; 4096 reads whole.
    large.replaceWithText (juce::String (repeat ("/", 4097)));
    EXPECT_EQ (readStoreState (large), "");
    large.replaceWithText (juce::String (repeat ("/", 4096)));
    EXPECT_EQ (readStoreState (large).length(), 4096);
    // A folder in place of the file reads as "".
    EXPECT_EQ (readStoreState (temp.folder), "");

    // Saving does not create the missing parent folder; it throws instead.
    EXPECT_THROW (saveStoreState (temp.folder.getChildFile ("missing/key"), "x"), std::runtime_error);
}
} // namespace
