// The ROM player's library: what makes a library folder whole, which names a library archive may
// hold, where the library of a player lies across the drives, and the check of an installed
// player against its signed integrity record.
#include "library/SampleLibrary.h"
#include "install/NativeInstall.h"
#include "tests/client/Sandbox.h"
#include "tests/install/verify_fixtures.h"
#include "tests/library/library_fixtures.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>

namespace
{
using namespace kvotest;
using kvostore::libraryComplete;

TEST (LibraryLocation, Completeness)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> change;
        bool complete;
    };
    // Each use returns a change that writes the given text into the count file.
    const auto count = [] (const char* text) { return [text] (const juce::File& l) { l.getChildFile ("factory-chunks-count.txt").replaceWithText (text); }; };
    // writeLibrary makes chunks 0 to 2. A padded "2" is accepted after trimming, and with 2 only
    // chunks 0 and 1 matter. The 17-byte file holds a fine 3 plus 15 blanks and a newline yet is
    // refused, so the file's size is limited. Chunk 7 never existed, so deleting it shows files
    // past the count are not looked for.
    const Case cases[] = {
        { "as written", [] (const juce::File&) {}, true },
        { "the ROM one byte short",
          [] (const juce::File& l) { ::truncate (l.getChildFile ("ROM-decoded.bin").getFullPathName().toRawUTF8(), kvostore::tavorinRomBytes - 1); },
          false },
        { "a count of 0", count ("0"), false },
        { "a count of 10001", count ("10001"), false },
        { "a count with a plus sign", count ("+3"), false },
        { "a count of 2 between blanks", count ("  2 \n"), true },
        { "a count file of 17 bytes", count ("3               \n"), false },
        { "a missing chunk", [] (const juce::File& l) { l.getChildFile ("FactoryChunks/1.json").deleteFile(); }, false },
        { "an empty chunk", [] (const juce::File& l) { l.getChildFile ("FactoryChunks/2.json").replaceWithText (""); }, false },
        { "chunks past the count", [] (const juce::File& l) { l.getChildFile ("FactoryChunks/7.json").deleteFile(); }, true },
        { "an empty required file", [] (const juce::File& l) { l.getChildFile ("va-harmonics.bin").replaceWithText (""); }, false },
        { "a required file as a link",
          [] (const juce::File& l)
          {
              // The link leads to another required file that is present and not empty, so only its
              // being a link can make the library incomplete.
              l.getChildFile ("import-schema.json").deleteFile();
              link (l.getChildFile ("va-harmonics.bin"), l.getChildFile ("import-schema.json"));
          },
          false },
        { "the chunk folder as a link",
          [] (const juce::File& l)
          {
              // The chunks stay whole under a new name and a link takes the old one, so only the
              // link can refuse it.
              l.getChildFile ("FactoryChunks").moveFileTo (l.getChildFile ("chunks"));
              link (l.getChildFile ("chunks"), l.getChildFile ("FactoryChunks"));
          },
          false },
        { "no marker (not part of this test)", [] (const juce::File& l) { l.getChildFile (kvostore::tavorinLibraryMarker).deleteFile(); }, true },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh folder per case keeps each change apart from the others.
        TempFolder temp;
        writeLibrary (temp.folder, 3);
        c.change (temp.folder);
        EXPECT_EQ (libraryComplete (temp.folder), c.complete);
    }
    // A path that does not exist is incomplete rather than an error.
    EXPECT_FALSE (libraryComplete (juce::File ("/nonexistent/KVO_Tavorin_Library")));
}

TEST (LibraryLocation, ArchiveNames)
{
    // Accepted: the fixed root files, chunk numbers of up to five digits, leading zeros included,
    // and expansion banks whose names hold letters, digits, blanks, dashes, underscores and dots.
    for (const char* name : { "ROM-decoded.bin", "va-harmonics.bin", "FactoryChunks/0.json", "FactoryChunks/00042.json",
                              "ExpansionROM/Bank A-1.bin", "ExpansionROM/x_y.z.bin" })
        EXPECT_TRUE (kvostore::allowedLibraryFile (name)) << name;
    // Refused: six digits, a capital extension, an empty or non-numeric number, subfolders, other
    // extensions, non-ASCII, climbing out, a changed case, a leading slash and an empty name.
    for (const char* name : { "FactoryChunks/123456.json", "FactoryChunks/1.JSON", "FactoryChunks/.json", "FactoryChunks/1a.json",
                              "ExpansionROM/sub/x.bin", "ExpansionROM/x.wav", "ExpansionROM/é.bin", "../ROM-decoded.bin",
                              "rom-decoded.bin", "readme.txt", "/ROM-decoded.bin", "" })
        EXPECT_FALSE (kvostore::allowedLibraryFile (name)) << name;
}

// An installed player: its files, the library path it names and an integrity record signed for
// the binary as written; `binary` then replaces the binary after signing.
void writePlayer (const juce::File& target, const juce::String& library, const juce::String& file32 = "kvo_tavorin.so",
                  const juce::String& uid = "0x51575456", const juce::String& signedExtra = {})
{
    target.createDirectory();
    // file32 and file64 both name the same file, so a test that changes the name changes it for
    // both.
    target.getChildFile ("plugin.json")
        .replaceWithText ("{\"uid\": \"" + uid + "\", \"version\": \"3.0.2\", \"file32\": \"" + file32 + "\", \"file64\": \"" + file32 + "\"}");
    target.getChildFile ("kvo_tavorin.so").replaceWithText ("player 3.0.2");
    // The preference file holds the library path the installed player names.
    target.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText (library + "\n");
    // The hashes are taken before the record exists, so the record never lists itself; signedExtra
    // goes inside "files" and so must begin with ", ".
    const juce::String payload = "{\"schema\": 1, \"product\": \"KVO Tavorin\", \"purpose\": \"player-integrity\", \"files\": "
                                 "{\"plugin.json\": \"" + kvostore::fileSha256 (target.getChildFile ("plugin.json"))
                                 + "\", \"kvo_tavorin.so\": \"" + kvostore::fileSha256 (target.getChildFile ("kvo_tavorin.so")) + "\""
                                 + signedExtra + "}}";
    // kvo-publish signs the payload text exactly as written, so the record matches the files as
    // they stand now.
    const juce::var envelope = signedEnvelope (payload);
    target.getChildFile ("tavorin-integrity.json").replaceWithText (juce::JSON::toString (envelope));
}

// A player installed by other means brings every file of its release: those its signed record
// lists and that are in place unchanged are the player's, whatever else the folder holds.
TEST (LibraryLocation, InstalledPlayerFileSet)
{
    TempFolder temp;
    const juce::File target = temp["player"];
    const std::pair<const char*, const char*> shipped[] = { { "version.xml", "<VERSION number=\"3.0.2\"/>" },
                                                             { "Plugin Skins/TUI.json", "{}" },
                                                             { "Presets/Init.fxp", "init" },
                                                             { "Presets/Gone.fxp", "gone" } };
    juce::String extra;
    for (const auto& [name, text] : shipped)
    {
        // create() makes the missing parent folders, such as "Plugin Skins" and "Presets", before
        // the text is written.
        target.getChildFile (name).create();
        target.getChildFile (name).replaceWithText (text);
        extra << ", \"" << name << "\": \"" << kvostore::fileSha256 (target.getChildFile (name)) << "\"";
    }
    // A listed name that climbs out of the player's folder; the expectation below shows it never
    // counts as the player's.
    extra << ", \"../outside.txt\": \"" << juce::String::repeatedString ("0", 64) << "\"";
    writePlayer (target, "/nvme/KVO_Tavorin_Library", "kvo_tavorin.so", "0x51575456", extra);
    // Changes made after signing: one shipped file edited, one deleted and one unsigned file
    // added.
    target.getChildFile ("Presets/Init.fxp").replaceWithText ("edited");
    target.getChildFile ("Presets/Gone.fxp").deleteFile();
    target.getChildFile ("Presets/mine.fxp").replaceWithText ("mine");

    juce::StringArray names;
    // substring (66) skips the 64 hex digits and the two separators of each "hash  name" line.
    for (const auto& line : kvostore::inspectTavorin (target, "armv7", false).signedFiles)
        names.add (line.substring (66));
    // Only the two shipped files still present and unchanged remain; plugin.json and the binary
    // are not in this list.
    EXPECT_EQ (names.joinIntoString (","), "version.xml,Plugin Skins/TUI.json");
}

TEST (LibraryLocation, InstalledPlayerChecks)
{
    TempFolder temp;
    const juce::File target = temp["player"];
    writePlayer (target, "/nvme/KVO_Tavorin_Library");
    // Empty text when the inspection passes, otherwise the refusal it throws.
    const auto inspect = [&target] (bool repair) { return thrown ([&] { kvostore::inspectTavorin (target, "armv7", repair); }); };

    const kvostore::ExistingTavorin existing = kvostore::inspectTavorin (target, "armv7", false);
    EXPECT_EQ (existing.version, "3.0.2");
    juce::StringArray names;
    for (const auto& line : existing.checksums)
        names.add (line.substring (66));
    // The order is plugin.json, the binary, the integrity record and then the preference file.
    EXPECT_EQ (names.joinIntoString (","), "plugin.json,kvo_tavorin.so,tavorin-integrity.json,tavorin-library-path.txt");
    // The expected line is built from the coreutils hash, so it does not depend on fileSha256.
    EXPECT_EQ (existing.checksums[0], kvostore::checksumLine (sha256 (target.getChildFile ("plugin.json").loadFileAsString().toStdString()), "plugin.json"));

    // A changed binary passes only a repair; a missing one leaves three lines.
    target.getChildFile ("kvo_tavorin.so").replaceWithText ("changed");
    EXPECT_EQ (inspect (false), "Existing Tavorin files failed verification");
    EXPECT_EQ (inspect (true), "");
    target.getChildFile ("kvo_tavorin.so").deleteFile();
    EXPECT_EQ (inspect (false), "Existing Tavorin files failed verification");
    // With repair the missing binary is dropped and the other three lines are kept.
    EXPECT_EQ (kvostore::inspectTavorin (target, "armv7", true).checksums.size(), 3);

    struct Case
    {
        const char* name;
        std::function<void()> make;
        const char* message;
    };
    // A uid written as "0X" passes, so its prefix is matched without regard to case. A different
    // file32 and a different uid both give the wrong-architecture message. A binary behind a link
    // fails verification even though its bytes are unchanged.
    const Case cases[] = {
        { "uid in capitals", [&] { writePlayer (target, "/nvme/L", "kvo_tavorin.so", "0X51575456"); }, "" },
        { "another binary for this architecture", [&] { writePlayer (target, "/nvme/L", "other.so"); }, "Existing Tavorin has the wrong architecture" },
        { "another product's uid", [&] { writePlayer (target, "/nvme/L", "kvo_tavorin.so", "0x51575457"); }, "Existing Tavorin has the wrong architecture" },
        { "no integrity record", [&] { writePlayer (target, "/nvme/L"); target.getChildFile ("tavorin-integrity.json").deleteFile(); },
          "Existing Tavorin manifest is unavailable" },
        { "plugin.json edited after signing",
          [&] { writePlayer (target, "/nvme/L"); target.getChildFile ("plugin.json").appendText (" "); },
          "Existing Tavorin files failed verification" },
        { "the binary as a link",
          [&]
          {
              writePlayer (target, "/nvme/L");
              target.getChildFile ("kvo_tavorin.so").moveFileTo (temp["binary"]);
              link (temp["binary"], target.getChildFile ("kvo_tavorin.so"));
          },
          "Existing Tavorin files failed verification" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case builds its player in an empty folder, so nothing from an earlier case remains.
        target.deleteRecursively();
        c.make();
        EXPECT_EQ (inspect (false), c.message);
    }
    target.deleteRecursively();
    // The player itself is sound; only the target folder being a link to it is refused.
    writePlayer (temp["real"], "/nvme/L");
    link (temp["real"], target);
    EXPECT_EQ (inspect (false), "Tavorin folder is not safe to update");
}

TEST (LibraryLocation, OnTheSimulatedMpc)
{
    // /media/AGAIN shows the same drive as /media/STICK; the later expectations depend on a
    // library seen through both counting once.
    const std::vector<std::string> lines { "drive /nvme", "drive /sdcard", "drive /media/STICK", "drive /media/AGAIN from=/media/STICK" };
    KVO_RUN_IN_SANDBOX (lines, "LibraryLocationInside.*");
}

// Where the library of a player lies, as the drives show it.
TEST (LibraryLocationInside, AcrossTheDrives)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File player ("/sdcard/VST2 Plugins/KVO - VST - KVO Tavorin");
    const juce::File onStick ("/media/STICK/KVO_Tavorin_Library");
    const auto placed = [&player] (bool existing)
    {
        juce::File found;
        // The placement path on success, or the refusal it throws, so paths and errors compare in
        // one expectation.
        const std::string error = thrown ([&] { found = kvostore::tavorinLibraryFor (player, existing); });
        return error.empty() ? found.getFullPathName().toStdString() : error;
    };
    player.createDirectory();

    // Nothing anywhere: a new library goes onto the player's drive; an unmarked folder is no library.
    EXPECT_EQ (placed (false), "/sdcard/KVO_Tavorin_Library");
    // A folder with the library's name but no marker is not a library, so the placement stays on
    // /sdcard.
    juce::File ("/nvme/KVO_Tavorin_Library").createDirectory();
    EXPECT_EQ (placed (false), "/sdcard/KVO_Tavorin_Library");

    // A library on the stick, seen through two mounts, counts once.
    writeLibrary (onStick);
    // writeLibrary writes the marker, so this folder is a library and is chosen over the player's
    // own drive.
    EXPECT_EQ (placed (false), "/media/STICK/KVO_Tavorin_Library");

    // The installed player's preference file decides; the same library through another mount is
    // the one found first.
    EXPECT_EQ (placed (true), "Tavorin library path missing");
    player.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText ("KVO_Tavorin_Library\n");
    // A relative path is refused as invalid.
    EXPECT_EQ (placed (true), "Tavorin library path invalid");
    player.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText ("  /media/AGAIN/KVO_Tavorin_Library \n");
    // The blanks around the path are trimmed, and the library reached through /media/AGAIN comes
    // back under /media/STICK.
    EXPECT_EQ (placed (true), "/media/STICK/KVO_Tavorin_Library");
    player.getChildFile (kvostore::tavorinLibraryPreference).replaceWithText ("/media/GONE/KVO_Tavorin_Library\n");
    EXPECT_EQ (placed (true), "Existing Tavorin library is unavailable");

    // A second library elsewhere, or a half-written one, stops every preparation.
    writeLibrary (juce::File ("/nvme/KVO_Tavorin_Library"));
    EXPECT_EQ (placed (false), "Multiple Tavorin libraries are present");
    juce::File ("/nvme/KVO_Tavorin_Library/va-harmonics.bin").deleteFile();
    // Without va-harmonics.bin the /nvme folder is a half-written library and stops placement as
    // well.
    EXPECT_EQ (placed (false), "Existing Tavorin library is incomplete");
}
} // namespace
