// Release packages from kvo-publish and hostile ones from the small zip writer, each verified
// into a "player" folder on a drive that is listed before and after.
#include "verify_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

using kvotest::TempFolder;
using kvotest::ZipItem;

namespace
{
// Tests below pick products by index in kvostore::products; velbo.directory is the folder that
// genuine Velbo metadata must name, and only a successful tavorin verify is checked for an extra
// tavorin-integrity.json.
const kvostore::Product& velbo = kvostore::products[1];
const kvostore::Product& tavorin = kvostore::products[0];
// The target passed to every verifyExtract call; a payload whose "arch" is "aarch64" against it is
// refused with "Wrong product or MPC generation".
const juce::var armv7 = kvostore::object ({ { "arch", "armv7" } });

// The folder, uid and version written here are what verification compares against the product and
// signed payload: metaXml("KVO - VST - KVO Drovik", "kvo_velbo.so", "51575642", "1.2.3") yields
// file="%payload-path%/KVO - VST - KVO Drovik/kvo_velbo.so", which the hostile cases expect to be
// refused as "Invalid plugin discovery metadata".
juce::String metaXml (const juce::String& folder, const juce::String& module, const juce::String& uid,
                      const juce::String& version)
{
    return "<PLUGIN file=\"%payload-path%/" + folder + "/" + module + "\" uid=\"" + uid + "\" version=\"" + version
           + "\" name=\"Velbo\" manufacturer=\"KVO\" category=\"Synth\" isInstrument=\"true\" numOutputs=\"2\"/>";
}

// A plugin folder as the maker keeps it: module, discovery metadata, a skin and a note.
std::vector<ZipItem> velboFiles (const std::string& module = kvotest::armModule)
{
    // Entries are in byte order ("P" sorts before "k"), the same order the first test expects in
    // the checksums; the publisher refusal cases index this list, [0] being the skin and [2] the
    // metadata.
    return {
        { "Plugin Skins/TUI.json", "{\"skin\": 1}" },
        { "kvo_velbo.so", module },
        { "plugin-meta.xml", metaXml (velbo.directory, "kvo_velbo.so", "51575642", "1.2.3").toStdString() },
        { "readme.txt", "Velbo\n" },
    };
}

void writeFolder (const juce::File& folder, const std::vector<ZipItem>& files)
{
    for (const auto& file : files)
    {
        // Names such as "Plugin Skins/TUI.json" carry a subfolder, so the parent is created before
        // each write or the write fails.
        const juce::File target = folder.getChildFile (file.name);
        target.getParentDirectory().createDirectory();
        target.replaceWithData (file.data.data(), file.data.size());
    }
}

// The payload kvo-publish would sign for these files.
juce::var releasePayload (const std::vector<ZipItem>& files, const juce::String& product = "velbo")
{
    // Maps each file name to the hex SHA-256 of its bytes; the fixed uid, version, binary and arch
    // must agree with the metadata and module, so callers that change those files re-run this on
    // the edited list.
    juce::var listed = kvostore::object ({});
    for (const auto& file : files)
        listed.getDynamicObject()->setProperty (juce::String (file.name), kvotest::sha256 (file.data));
    return kvostore::object ({ { "schema", 1 }, { "product", product }, { "purpose", "mpc-install-release" },
                               { "uid", "51575642" }, { "version", "1.2.3" }, { "binary", "kvo_velbo.so" },
                               { "arch", "armv7" }, { "files", listed } });
}

// A hand-made package: the manifest signed by kvo-publish, then the entries as given.
void writePackage (const juce::File& zip, const juce::var& payload, const std::vector<ZipItem>& entries)
{
    // The payload is serialized on one line before signing; the envelope becomes kvo-release.json
    // and always goes first, ahead of the entries exactly as given, hostile ones included.
    const juce::var envelope = kvotest::signedEnvelope (juce::JSON::toString (payload, true));
    std::vector<ZipItem> items { { "kvo-release.json", juce::JSON::toString (envelope).toStdString() } };
    items.insert (items.end(), entries.begin(), entries.end());
    kvotest::writeZip (zip, items);
}

struct Outcome
{
    // Tests compare this text directly, so "ok" and each error string are part of the contract
    // under test.
    juce::String message;              // "ok" or the error
    kvostore::StagedRelease release;   // on success
};

// Verifies zip into drive/player and checks that nothing appeared on the drive outside it.
Outcome verifyOnDrive (const kvostore::Product& product, const juce::File& drive, const juce::File& zip,
                       bool cancelled = false, const juce::String& hostedVersion = {})
{
    // The player folder is made before the first listing so its own creation never counts as a
    // write outside it.
    const juce::File player = drive.getChildFile ("player");
    player.createDirectory();
    const juce::StringArray before = kvotest::listTree (drive);
    Outcome outcome { "ok", {} };
    // With cancelled set the flag is already raised when verifyExtract starts; the cancel test
    // expects "Install cancelled" and an empty folder.
    std::atomic<bool> cancel { cancelled };
    try
    {
        outcome.release = kvostore::verifyExtract (product, zip, player, armv7, cancel, hostedVersion);
    }
    catch (const std::exception& error)
    {
        // Failures surface only as exceptions; their what() text becomes the message and release
        // keeps its default value.
        outcome.message = error.what();
    }
    // The drive is listed again even after a failure, so a hostile package that is refused partway
    // is still caught if it wrote anywhere but under "player/".
    for (const auto& path : kvotest::listTree (drive))
        EXPECT_TRUE (before.contains (path) || path.startsWith ("player/")) << "written outside the folder: " << path;
    return outcome;
}

juce::var verifySignedLibrary (const juce::File& document)
{
    // Checks the signed library document under the "tavorin-install-library" purpose rather than
    // the "mpc-install-release" purpose that packages carry.
    return kvostore::verifySigned (juce::JSON::parse (document.loadFileAsString()), "KVO Tavorin", "tavorin-install-library", 65536);
}

// Takes the list by value so velboFiles() and shared lists stay untouched; with() can nest, as the
// two oversized entries show.
std::vector<ZipItem> with (std::vector<ZipItem> files, const ZipItem& extra)
{
    files.push_back (extra);
    return files;
}

// Sets the size the zip will claim for the entry while its real data stays the same; a name not in
// the list leaves the list unchanged.
std::vector<ZipItem> declared (std::vector<ZipItem> files, const std::string& name, int64_t size)
{
    for (auto& file : files)
        if (file.name == name)
            file.declared = size;
    return files;
}

// Swaps an entry's bytes but not its place in the list; callers that want a valid signature must
// also rebuild the payload from the result.
std::vector<ZipItem> replaced (std::vector<ZipItem> files, const std::string& name, const std::string& data)
{
    for (auto& file : files)
        if (file.name == name)
            file.data = data;
    return files;
}
} // namespace

TEST (VerifyExtract, PublishedPackageExtractsAndRegeneratesDiscoveryFile)
{
    TempFolder temp;
    writeFolder (temp["velbo"], velboFiles());
    // Runs the real publisher, so this test covers the format kvo-publish writes, not the
    // hand-made zips of the hostile cases.
    const auto run = kvotest::publish ({ "package", "velbo", temp["velbo"].getFullPathName(), temp["velbo.zip"].getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const Outcome outcome = verifyOnDrive (velbo, temp["drive"], temp["velbo.zip"]);
    ASSERT_EQ (outcome.message, "ok");
    EXPECT_EQ (outcome.release.uid, "51575642");
    EXPECT_EQ (outcome.release.version, "1.2.3");
    const juce::File player = temp["drive/player"];
    // Manifest files come first in manifest order, then plugin.json, which the store writes itself
    // and appends; plugin-meta.xml and plugin.json are hashed from what landed in the folder, not
    // from the source text.
    const juce::StringArray expected {
        kvostore::checksumLine (kvotest::sha256 ("{\"skin\": 1}"), "Plugin Skins/TUI.json"),
        kvostore::checksumLine (kvotest::sha256 (kvotest::armModule), "kvo_velbo.so"),
        kvostore::checksumLine (kvostore::fileSha256 (player.getChildFile ("plugin-meta.xml")), "plugin-meta.xml"),
        kvostore::checksumLine (kvotest::sha256 ("Velbo\n"), "readme.txt"),
        kvostore::checksumLine (kvostore::fileSha256 (player.getChildFile ("plugin.json")), "plugin.json"),
    };
    EXPECT_EQ (outcome.release.checksums, expected);
    // An empty result means the checksum lines verify against the extracted folder the way
    // sha256sum would check them.
    EXPECT_EQ (kvotest::sha256sumRefuses (player, outcome.release.checksums), "");
    // The regenerated discovery file uses CRLF line ends, prefixes the uid with 0x, turns
    // isInstrument="true" into kind "instrument", writes numInputs 0 and names the module under
    // file32.
    EXPECT_EQ (player.getChildFile ("plugin.json").loadFileAsString(),
               "{\r\n  \"name\": \"Velbo\",\r\n  \"manufacturer\": \"KVO\",\r\n  \"format\": \"vst2\",\r\n"
               "  \"version\": \"1.2.3\",\r\n  \"uid\": \"0x51575642\",\r\n  \"kind\": \"instrument\",\r\n"
               "  \"category\": \"Synth\",\r\n  \"numInputs\": 0,\r\n  \"numOutputs\": 2,\r\n"
               "  \"file32\": \"kvo_velbo.so\"\r\n}");
    // The signed manifest is read from the zip but never left in the player folder.
    EXPECT_FALSE (player.getChildFile ("kvo-release.json").exists());
}

TEST (VerifyExtract, DiscoveryFileIsKeptOnlyWhenItNamesTheModule)
{
    const struct
    {
        const char* name;
        std::string json;
        bool kept;
    } cases[] = {
        { "names the module under file32", "{\"file32\": \"kvo_velbo.so\", \"name\": \"Mine\"}", true },
        { "names it only under file64", "{\"file64\": \"kvo_velbo.so\"}", false },
        { "not JSON", "[[[", false },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        // The folder now carries its own plugin.json as a fifth file, which the publisher signs
        // like any other.
        const auto files = with (velboFiles(), { "plugin.json", c.json });
        writeFolder (temp["velbo"], files);
        ASSERT_EQ (kvotest::publish ({ "package", "velbo", temp["velbo"].getFullPathName(), temp["v.zip"].getFullPathName() }).exitCode, 0);
        const Outcome outcome = verifyOnDrive (velbo, temp["drive"], temp["v.zip"]);
        ASSERT_EQ (outcome.message, "ok") << c.name;
        const juce::String written = temp["drive/player/plugin.json"].loadFileAsString();
        EXPECT_EQ (written == juce::String (c.json), c.kept) << c.name;
        // In manifest byte order plugin.json sits at index 3, between "plugin-meta.xml" ('-' sorts
        // before '.') and "readme.txt"; a kept file shows its own hash there, while a refused one
        // is absent (-1) and the regenerated file's line is appended at index 4.
        const juce::String ownLine = kvostore::checksumLine (kvotest::sha256 (c.json), "plugin.json");
        const juce::String newLine = kvostore::checksumLine (kvostore::fileSha256 (temp["drive/player/plugin.json"]), "plugin.json");
        // The kept file keeps its place in manifest order; a regenerated one replaces it at the end.
        EXPECT_EQ (outcome.release.checksums.indexOf (ownLine), c.kept ? 3 : -1) << c.name;
        EXPECT_EQ (outcome.release.checksums.indexOf (newLine), c.kept ? 3 : 4) << c.name;
        // Either way exactly five lines result: the own file is replaced, never listed beside a
        // regenerated one.
        EXPECT_EQ (outcome.release.checksums.size(), 5) << c.name;
        EXPECT_EQ (kvotest::sha256sumRefuses (temp["drive/player"], outcome.release.checksums), "") << c.name;
    }
}

// The published examples of the SHA-256 standard, and a message longer than the read buffer.
// The standard's examples, a million "a" and a message longer than the file read buffer, each
// hashed from a file and fed in uneven pieces to the running hash. The build's tests run this
// again with the hashing forced onto each of its processor paths (tests/install/tests.cmake).
TEST (FileSha256, KnownAnswers)
{
    std::string pattern;
    // Builds 2 MiB plus 3 bytes (2097155), so the length is not a multiple of the 64-byte block;
    // its expected digest comes from kvotest::sha256, so this case checks that fileSha256 and the
    // streaming hash agree with the test helper.
    for (int i = 0; pattern.size() < (2u << 20) + 3; ++i)
        pattern += (char) (i * 7 + i / 251);
    const struct
    {
        std::string message;
        juce::String digest;
    } cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
          "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
        { std::string (1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
        { pattern, kvotest::sha256 (pattern) },
    };
    // Names the processor path the hashing chose, so a failing run shows which implementation
    // produced it.
    std::printf ("SHA-256 runs on: %s\n", kvostore::sha256Path().toRawUTF8());
    for (const auto& c : cases)
    {
        TempFolder temp;
        // JUCE deletes a file replaced with no bytes.
        ASSERT_TRUE (c.message.empty() ? temp["message"].create().wasOk() : temp["message"].replaceWithData (c.message.data(), c.message.size()));
        // Hashes the whole message from a file, the way installs hash extracted files.
        EXPECT_EQ (kvostore::fileSha256 (temp["message"]), c.digest) << c.message.size() << " bytes";

        // Pieces of 1 to 129 bytes cross every block boundary, partial blocks included.
        kvostore::Sha256 hash;
        kvostore::sha256Start (hash);
        // Piece sizes run 1, 2, ..., 129 and back to 1 (129 % 129 + 1), placed at offsets 0, 1, 3,
        // 6, ...; the last piece is clamped to what remains, and an empty message adds nothing, so
        // the digest of the bare start state is checked.
        for (size_t at = 0, piece = 1; at < c.message.size(); at += piece, piece = piece % 129 + 1)
            kvostore::sha256Add (hash, c.message.data() + at, std::min (piece, c.message.size() - at));
        EXPECT_EQ (kvostore::sha256Hex (hash), c.digest) << c.message.size() << " bytes in pieces";
    }
    // Where a test names the path it forced, the hashing must have taken it.
    if (const char* expected = std::getenv ("KVO_SHA256_PATH"))
        EXPECT_EQ (kvostore::sha256Path(), juce::String (expected));
}

TEST (VerifyExtract, HostilePackagesAreRefusedWithNothingOutsideTheFolder)
{
    const auto files = velboFiles();
    // Each call signs a fresh payload for the unedited files; edit, when given, changes only the
    // signed side while the zip entries stay as listed in the case.
    const auto payload = [&] (std::function<void (juce::var&)> edit = {})
    {
        juce::var p = releasePayload (files);
        if (edit)
            edit (p);
        return p;
    };
    // Moves a listed hash under another name, so the signed list names a file the zip does not
    // hold, or, for the module, the signed list no longer mentions kvo_velbo.so.
    const auto rename = [] (const char* from, const char* to)
    {
        return [=] (juce::var& p)
        {
            auto* listed = p["files"].getDynamicObject();
            listed->setProperty (to, listed->getProperty (from));
            listed->removeProperty (from);
        };
    };
    // Both helpers edit the metadata and re-sign the hashes of the edited files, so these cases
    // fail on the metadata or module content itself rather than on a checksum mismatch.
    const auto meta = [&] (const juce::String& folder, const juce::String& uid, const juce::String& version)
    { return replaced (files, "plugin-meta.xml", metaXml (folder, "kvo_velbo.so", uid, version).toStdString()); };
    const auto metaPayload = [&] (const std::vector<ZipItem>& edited, const char* uid = "51575642")
    {
        juce::var p = releasePayload (edited);
        // The uid override lets the payload differ from the metadata in letter case only:
        // "5157564a" signed against metadata "5157564A" is expected to pass.
        p.getDynamicObject()->setProperty ("uid", uid);
        return p;
    };

    struct Case
    {
        const char* name;
        juce::var payload;
        std::vector<ZipItem> entries;
        const char* expected;
    };
    // A void payload means no signed manifest is prepended and the zip holds the entries as given;
    // the two declared sizes of 1100000000 add up to 2200000000, past 2 GiB, while their data is
    // empty.
    const std::vector<Case> cases = {
        { "as signed", payload(), files, "ok" },
        { "a directory entry", payload(), with (files, { "Plugin Skins/", "" }), "Unsafe release archive" },
        { "a symbolic-link entry", payload(), with (files, { "link", "/etc/passwd", true }), "Unsafe release archive" },
        { "names differing only in case", payload(), with (files, { "README.TXT", "x" }), "Unsafe release archive" },
        { "entry ../x", payload(), with (files, { "../x", "x" }), "Unsafe release archive" },
        { "entry C:x", payload(), with (files, { "C:x", "x" }), "Unsafe release archive" },
        { "entry a//b", payload(), with (files, { "a//b", "x" }), "Unsafe release archive" },
        { "entry name cut inside a character", payload(), with (files, { std::string ("bad\xe2\x82"), "x" }), "Unsafe release archive" },
        { "declared sizes over 2 GiB", payload(),
          with (with (files, { "big1", "", false, 1100000000 }), { "big2", "", false, 1100000000 }), "Unsafe release archive" },
        { "no manifest", juce::var(), files, "Missing release manifest" },
        { "a manifest nested beyond the parser's reach", juce::var(), with (files, { "kvo-release.json", std::string (100000, '[') }),
          "Missing publisher signature" },
        { "a manifest of malformed UTF-8", juce::var(), with (files, { "kvo-release.json", "{\"algorithm\":\"\xff\xfe" }),
          "Missing publisher signature" },
        { "a manifest shorter than declared", juce::var(), with (files, { "kvo-release.json", "{}", false, 10 }),
          "Invalid release manifest size" },
        { "an extra unlisted file", payload(), with (files, { "extra.txt", "x" }), "Wrong product or MPC generation" },
        { "another architecture", payload ([] (juce::var& p) { p.getDynamicObject()->setProperty ("arch", "aarch64"); }), files,
          "Wrong product or MPC generation" },
        { "a bad uid", payload ([] (juce::var& p) { p.getDynamicObject()->setProperty ("uid", "5157564G"); }), files,
          "Wrong product or MPC generation" },
        { "module not listed", payload (rename ("kvo_velbo.so", "kvo_other.so")), files, "Wrong product or MPC generation" },
        { "a listed ../x", payload (rename ("readme.txt", "../readme.txt")), files, "Unsafe signed file path" },
        { "a listed C:x", payload (rename ("readme.txt", "C:readme.txt")), files, "Unsafe signed file path" },
        { "a listed a//b", payload (rename ("readme.txt", "a//readme.txt")), files, "Unsafe signed file path" },
        { "a listed managed marker", payload (rename ("readme.txt", ".kvo-managed")), files, "Unsafe signed file path" },
        { "an upper-case listed hash", payload ([] (juce::var& p) { p["files"].getDynamicObject()->setProperty ("readme.txt", kvotest::sha256 ("Velbo\n").toUpperCase()); }),
          files, "Unsafe signed file path" },
        { "a listed file under another name", payload (rename ("readme.txt", "notes.txt")), files, "Missing signed file" },
        { "an entry shorter than declared", payload(), declared (files, "readme.txt", 100), "Incomplete release file" },
        { "a 64-bit module", metaPayload (replaced (files, "kvo_velbo.so", kvotest::elfHeader (2, 3, 183))),
          replaced (files, "kvo_velbo.so", kvotest::elfHeader (2, 3, 183)), "Invalid MPC plugin binary" },
        { "an ARM executable", metaPayload (replaced (files, "kvo_velbo.so", kvotest::elfHeader (1, 2, 40))),
          replaced (files, "kvo_velbo.so", kvotest::elfHeader (1, 2, 40)), "Invalid MPC plugin binary" },
        { "a module of 19 bytes", metaPayload (replaced (files, "kvo_velbo.so", kvotest::armModule.substr (0, 19))),
          replaced (files, "kvo_velbo.so", kvotest::armModule.substr (0, 19)), "Invalid MPC plugin binary" },
        { "metadata naming another uid", metaPayload (meta (velbo.directory, "51575643", "1.2.3")),
          meta (velbo.directory, "51575643", "1.2.3"), "Invalid plugin discovery metadata" },
        { "metadata naming another version", metaPayload (meta (velbo.directory, "51575642", "1.2.4")),
          meta (velbo.directory, "51575642", "1.2.4"), "Invalid plugin discovery metadata" },
        { "metadata naming another folder", metaPayload (meta ("KVO - VST - KVO Drovik", "51575642", "1.2.3")),
          meta ("KVO - VST - KVO Drovik", "51575642", "1.2.3"), "Invalid plugin discovery metadata" },
        { "metadata naming the store's legacy folder", metaPayload (meta (kvostore::legacyStoreDirectory, "51575642", "1.2.3")),
          meta (kvostore::legacyStoreDirectory, "51575642", "1.2.3"), "Invalid plugin discovery metadata" },
        { "metadata with an upper-case uid", metaPayload (meta (velbo.directory, "5157564A", "1.2.3"), "5157564a"),
          meta (velbo.directory, "5157564A", "1.2.3"), "ok" },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        // Cases without a payload test manifests that are missing, unparsable or cut short, which
        // writePackage could not produce.
        if (c.payload.isVoid())
            kvotest::writeZip (temp["drive/p.zip"], c.entries);
        else
            writePackage (temp["drive/p.zip"], c.payload, c.entries);
        EXPECT_EQ (verifyOnDrive (velbo, temp["drive"], temp["drive/p.zip"]).message, c.expected) << c.name;
    }
}

TEST (VerifyExtract, NameStartingWithTildeStaysInsideTheFolder)
{
    TempFolder temp;
    // The entry name begins with "~/" and is signed like any other file.
    const auto files = with (velboFiles(), { "~/kvo-install-test-tilde", "x" });
    writePackage (temp["drive/p.zip"], releasePayload (files), files);
    EXPECT_EQ (verifyOnDrive (velbo, temp["drive"], temp["drive/p.zip"]).message, "ok");
    EXPECT_TRUE (temp["drive/player/~/kvo-install-test-tilde"].existsAsFile());
    // The name must be written literally under player; this checks that the same path, as JUCE
    // resolves it outside the folder, was not created.
    EXPECT_FALSE (juce::File ("~/kvo-install-test-tilde").exists());
}

TEST (VerifyExtract, ArchiveShapeLimits)
{
    TempFolder temp;
    std::vector<ZipItem> many;
    // 32769 entries, one past 32768, each named uniquely and empty.
    for (int i = 0; i < 32769; ++i)
        many.push_back ({ "f" + std::to_string (i), "" });
    kvotest::writeZip (temp["drive/many.zip"], many);
    temp["drive/empty.zip"].create();
    kvotest::writeZip (temp["drive/none.zip"], {});
    // Too many entries, a file of zero bytes, a zip with no entries and a file that does not exist
    // all give the same message.
    for (const char* zip : { "many.zip", "empty.zip", "none.zip", "absent.zip" })
        EXPECT_EQ (verifyOnDrive (velbo, temp["drive"], temp["drive"].getChildFile (zip)).message, "Invalid release ZIP") << zip;
}

TEST (VerifyExtract, AlteredFileFailsAfterEarlierFilesAreExtracted)
{
    TempFolder temp;
    // Only readme.txt differs from what was signed; it comes last in order, so the files before it
    // are written before the checksum fails.
    writePackage (temp["drive/p.zip"], releasePayload (velboFiles()), replaced (velboFiles(), "readme.txt", "Velbo!"));
    EXPECT_EQ (verifyOnDrive (velbo, temp["drive"], temp["drive/p.zip"]).message, "Release file checksum failed");
    // Extracted files are not removed when a later file fails; the outer install must deal with
    // the partial folder.
    EXPECT_TRUE (temp["drive/player/kvo_velbo.so"].existsAsFile());
    EXPECT_TRUE (temp["drive/player/plugin-meta.xml"].existsAsFile());
}

TEST (VerifyExtract, CancelBeforeTheFirstFileLeavesTheFolderEmpty)
{
    TempFolder temp;
    writePackage (temp["drive/p.zip"], releasePayload (velboFiles()), velboFiles());
    // The flag is raised before the call, so not even the first file is written.
    EXPECT_EQ (verifyOnDrive (velbo, temp["drive"], temp["drive/p.zip"], true).message, "Install cancelled");
    EXPECT_TRUE (kvotest::listTree (temp["drive/player"]).isEmpty());
}

TEST (VerifyExtract, StoreAndPlayerPackagesFromThePublisher)
{
    // FOLDER is a marker that storeFiles replaces with the folder under test, once the current
    // store folder and once the legacy one.
    const std::string storeMeta = "<PLUGIN file=\"%payload-path%/FOLDER/kvo_store.so\" uid=\"51575354\" version=\"2.0.0\" name=\"Store\"/>";
    const std::string playerMeta = metaXml (tavorin.directory, "kvo_tavorin.so", "51575456", "3.1.0").toStdString();
    const std::string playerJson = "{\"uid\": \"0x51575456\", \"version\": \"3.1.0\", \"file32\": \"kvo_tavorin.so\"}";
    const auto storeFiles = [&] (const juce::String& folder)
    {
        return std::vector<ZipItem> {
            { "kvo_store.so", kvotest::armModule },
            { "plugin-meta.xml", juce::String (storeMeta).replace ("FOLDER", folder).toStdString() },
            { "plugin.json", "{\"file32\": \"kvo_store.so\"}" },
            { "apply-store-release.sh", "#!/bin/sh\n" },
            { "Plugin Skins/TUI.json", "{}" },
        };
    };
    const std::vector<ZipItem> playerFiles {
        { "kvo_tavorin.so", kvotest::armModule },
        { "plugin-meta.xml", playerMeta },
        { "plugin.json", playerJson },
        { "version.xml", "<VERSION/>" },
        { "Plugin Skins/TUI.json", "{}" },
    };
    const struct
    {
        const char* name;
        const kvostore::Product& product;
        std::vector<ZipItem> files;
        const char* hosted;
        const char* expected;
    } cases[] = {
        { "store", kvostore::nativeStore, storeFiles (kvostore::nativeStore.directory), "2.0.0", "ok" },
        { "store in its legacy folder", kvostore::nativeStore, storeFiles (kvostore::legacyStoreDirectory), "2.0.0", "ok" },
        { "store of another version than expected", kvostore::nativeStore, storeFiles (kvostore::nativeStore.directory), "2.0.1",
          "Invalid signed Store release" },
        { "player", tavorin, playerFiles, "3.1.0", "ok" },
        { "player of another version than expected", tavorin, playerFiles, "3.1.1", "Invalid plugin discovery metadata" },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        writeFolder (temp["source"], c.files);
        const auto run = kvotest::publish ({ "package", c.product.slug, temp["source"].getFullPathName(), temp["drive/p.zip"].getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << c.name << ": " << run.output;
        const Outcome outcome = verifyOnDrive (c.product, temp["drive"], temp["drive/p.zip"], false, c.hosted);
        EXPECT_EQ (outcome.message, c.expected) << c.name;
        // Only a verified tavorin package gets a player-integrity copy, and its checksum line must
        // be the last one.
        if (outcome.message == "ok" && c.product.slug == tavorin.slug)
        {
            const juce::File copy = temp["drive/player/tavorin-integrity.json"];
            EXPECT_TRUE (copy.loadFileAsString().contains ("\"player-integrity\""));
            EXPECT_EQ (outcome.release.checksums[outcome.release.checksums.size() - 1],
                       kvostore::checksumLine (kvostore::fileSha256 (copy), "tavorin-integrity.json"));
        }
    }
}

TEST (VerifyExtract, PublisherRefusesFoldersTheStoreWouldRefuse)
{
    const struct
    {
        const char* name;
        std::vector<ZipItem> files;
        const char* reason;
    } cases[] = {
        { "no module", { velboFiles()[0], velboFiles()[2] }, "the module kvo_velbo.so is missing from " },
        { "a bad uid", replaced (velboFiles(), "plugin-meta.xml", metaXml (velbo.directory, "kvo_velbo.so", "5157", "1.2.3").toStdString()),
          "plugin-meta.xml names uid \"5157\": a uid is 8 hexadecimal digits" },
        { "a 64-bit module", replaced (velboFiles(), "kvo_velbo.so", kvotest::elfHeader (2, 3, 183)), "kvo_velbo.so is not an ELF shared object for armv7" },
    };
    for (const auto& c : cases)
    {
        TempFolder temp;
        writeFolder (temp["velbo"], c.files);
        const auto run = kvotest::publish ({ "package", "velbo", temp["velbo"].getFullPathName(), temp["v.zip"].getFullPathName() });
        EXPECT_TRUE (juce::String (kvotest::refusal (run)).startsWith (c.reason)) << c.name << ": " << kvotest::refusal (run);
    }
}

TEST (VerifyExtract, SafeEntryRules)
{
    const struct
    {
        juce::String name;
        bool safe;
    } cases[] = {
        { "a.txt", true }, { "Plugin Skins/TUI.json", true }, { "~x", true }, { ".hidden", true },
        { "", false }, { "/a", false }, { "a/", false }, { "a//b", false }, { "../x", false }, { "a/./b", false },
        { "a\\b", false }, { "C:x", false }, { juce::String::fromUTF8 ("a\xc3", 2), false }, { "a\rb", false }, { "a\nb", false }, { "a\tb", false },
        { juce::String::repeatedString ("a", 512), true }, { juce::String::repeatedString ("a", 513), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (kvostore::safeEntry (c.name), c.safe) << c.name;
}

TEST (VerifyExtract, SitePlacesPackagesAndSegmentsAtTheirRoutes)
{
    TempFolder temp;
    writeFolder (temp["velbo"], velboFiles());
    // The library file only needs an ELF header and 5000 filler bytes; the site command signs and
    // splits it without unpacking it.
    const std::string library = kvotest::elfHeader (1, 1, 1) + std::string (5000, 'x');
    temp["library.zip"].replaceWithData (library.data(), library.size());
    // The second velbo entry gives six parts for armv7 at the same route, so no whole package is
    // left and parts are numbered from 0 to 5.
    temp["site.json"].replaceWithText (R"({"packages": [{"product": "velbo", "folder": "velbo"}, {"product": "velbo", "folder": "velbo", "arch": "armv7", "parts": 6}],
                                           "library": {"file": "library.zip", "version": "12", "parts": 3}})");
    // The second entry turns the same package into segments at the same route.
    const auto run = kvotest::publish ({ "site", temp["site.json"].getFullPathName(), temp["tree"].getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const juce::var manifest = juce::JSON::parse (temp["tree/api/velbo/package.manifest.json"].loadFileAsString());
    EXPECT_EQ (manifest["parts"].size(), 6);
    EXPECT_EQ (manifest["version"].toString(), "1.2.3");
    EXPECT_FALSE (temp["tree/api/velbo/package"].exists());
    EXPECT_TRUE (temp["tree/api/velbo/package-part/5"].existsAsFile());
    // The library pointer at "current" must verify as signed under the library purpose and list
    // three parts, stored as 00.bin to 02.bin under the version folder.
    const juce::var document = verifySignedLibrary (temp["tree/v1/tavorin/library/current"]);
    EXPECT_EQ (document["parts"].size(), 3);
    EXPECT_TRUE (temp["tree/v1/tavorin/library/12/02.bin"].existsAsFile());
}
