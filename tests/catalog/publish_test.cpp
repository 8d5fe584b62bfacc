// kvo-publish's listing side: key pairs, service trees served as the store reads them, with
// the catalog and the player's current version fetched through the reference service, and the
// ROM player's factory library with the faults the store must catch.
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"
#include "library/SampleLibrary.h"
#include "tests/client/Sandbox.h"
#include "tests/install/verify_fixtures.h"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace kvostore;
using kvotest::publish;
using kvotest::TempFolder;

namespace
{
// Turns hex text into raw bytes through juce::MemoryBlock, so the keygen output can be given to
// libsodium and compared byte for byte.
std::vector<unsigned char> hexBytes (const juce::String& text)
{
    juce::MemoryBlock block;
    block.loadFromHexString (text);
    return { static_cast<const unsigned char*> (block.getData()), static_cast<const unsigned char*> (block.getData()) + block.getSize() };
}

TEST (Publish, KeygenWritesAMatchingPairAndNeverReplacesOne)
{
    TempFolder temp;
    const juce::File secretFile = temp["publisher.secret"];
    // keygen takes the secret file's path first and the public file's path second.
    const auto made = publish ({ "keygen", secretFile.getFullPathName(), temp["publisher.public"].getFullPathName() });
    ASSERT_EQ (made.exitCode, 0) << made.output;
    const juce::String secret = secretFile.loadFileAsString();
    const juce::String publicKey = temp["publisher.public"].loadFileAsString();
    // Each file holds exactly 64 hex characters and a newline; 64 hex characters are 32 bytes, the
    // size of an Ed25519 seed and of its public key.
    ASSERT_TRUE (secret.endsWith ("\n") && hexString (secret.trimEnd(), 64)) << secret;
    ASSERT_TRUE (publicKey.endsWith ("\n") && hexString (publicKey.trimEnd(), 64)) << publicKey;
    struct stat info {};
    ASSERT_EQ (::stat (secretFile.getFullPathName().toRawUTF8(), &info), 0);
    // Masking st_mode with 0777 drops the file-type bits, so the secret file must be readable and
    // writable by its owner alone.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    // The seed signs what the public key verifies.
    ASSERT_GE (sodium_init(), 0);
    unsigned char derived[crypto_sign_PUBLICKEYBYTES];
    unsigned char expanded[crypto_sign_SECRETKEYBYTES];
    // The 32-byte seed read back from the secret file rebuilds the whole pair; if the derived
    // public key equals the written one, the two files belong together.
    crypto_sign_seed_keypair (derived, expanded, hexBytes (secret.trimEnd()).data());
    EXPECT_EQ (std::vector<unsigned char> (derived, derived + sizeof derived), hexBytes (publicKey.trimEnd()));

    // A second keygen onto an existing secret file fails with the system's "File exists" text. The
    // first secret is left as it was and the second public file is never written, so the refusal
    // comes before any output.
    EXPECT_EQ (kvotest::refusal (publish ({ "keygen", secretFile.getFullPathName(), temp["other.public"].getFullPathName() })),
               "cannot create " + secretFile.getFullPathName().toStdString() + ": File exists");
    EXPECT_EQ (secretFile.loadFileAsString(), secret);
    EXPECT_FALSE (temp["other.public"].exists());
}

// A tree for the store's listings: the catalog, a release status, and the player's current
// version, with an armv7 document where an aarch64 one belongs and a refusal for "arm64".
const char* const description = R"({
  "catalog": [
    {"id": "velbo", "name": "Velbo", "visibility": "public", "release_status": "released"},
    {"id": "kessa", "name": "Kessa", "visibility": "public"},
    {"id": "ferrow", "name": "Ferrow", "visibility": "windows-manager", "release_status": "released"}
  ],
  "releases": {"product": "velbo", "version": "1.3.0"},
  "store": {"version": "1.1.0"},
  "tavorin": {"version": "2.0.1"},
  "documents": {
    "/v1/tavorin/aarch64/current": {"schema": 1, "product": "tavorin", "arch": "armv7", "version": "2.0.1"},
    "/v1/tavorin/arm64/current": {"error": "No player for arm64"}
  }
})";

// Writes the description, publishes it into temp's "tree", then puts "404" in a .status file
// beside the arm64 route. The service then answers that route with status 404 and the error body,
// which PlayerVersions expects as "No player for arm64".
juce::File writeTree (const TempFolder& temp)
{
    temp["site.json"].replaceWithText (description);
    const juce::File tree = temp["tree"];
    const auto written = publish ({ "site", temp["site.json"].getFullPathName(), tree.getFullPathName() });
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
    // so cannot be used in one that returns a value.
    EXPECT_EQ (written.exitCode, 0) << written.output;
    tree.getChildFile ("v1/tavorin/arm64/current.status").replaceWithText ("404");
    return tree;
}

TEST (Publish, SiteWritesEachDocumentAtItsRoute)
{
    TempFolder temp;
    const juce::File tree = writeTree (temp);
    // Parses the file at a route relative to the tree, which is the file the service serves for
    // that route.
    const auto document = [&] (const char* route) { return juce::JSON::parse (tree.getChildFile (route)); };

    juce::StringArray slugs;
    for (const auto& listing : parseCatalog (document ("plugin-catalog.json")))
        slugs.add (listing.slug);
    // The expected order is ferrow, velbo, kessa, not the description's velbo, kessa, ferrow; the
    // order parseCatalog returns is part of what is checked.
    EXPECT_EQ (slugs.joinIntoString (","), "ferrow,velbo,kessa");
    // The release-status document gains "available": true, schema 1 and arch armv7 around the
    // releases entry's product and version; toString with true prints it on one line for the
    // comparison.
    EXPECT_EQ (juce::JSON::toString (document ("api/velbo/release-status/armv7"), true),
               R"({"available": true, "schema": 1, "product": "velbo", "arch": "armv7", "version": "1.3.0"})");
    EXPECT_EQ (juce::JSON::toString (document ("v1/store/armv7/current"), true),
               R"({"schema": 1, "product": "kvo-store", "arch": "armv7", "version": "1.1.0"})");
    // The armv7 document written from "tavorin" passes the same check the store applies to a
    // fetched one.
    EXPECT_EQ (tavorinVersionFrom (document ("v1/tavorin/armv7/current"), "armv7"), "2.0.1");

    // A route that would leave the tree is refused before anything is written.
    temp["bad.json"].replaceWithText (R"({"documents": {"/v1/../../escaped": {}}})");
    // Resolved against temp/tree, "/v1/../../escaped" lands on temp/escaped, outside the tree. The
    // run must refuse it and leave that file unwritten.
    EXPECT_EQ (kvotest::refusal (publish ({ "site", temp["bad.json"].getFullPathName(), tree.getFullPathName() })),
               "not a route inside the tree: /v1/../../escaped");
    EXPECT_FALSE (temp["escaped"].exists());
}

TEST (Publish, TheServiceAnswersTheStoreFromThePublishedTree)
{
    TempFolder temp;
    const juce::File tree = writeTree (temp);
    // Runs this program again inside kvo-sandbox, with a service serving the tree, on the
    // PublishInside tests; those fetch over the network instead of reading files.
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "PublishInside.*");
}

TEST (PublishInside, CatalogRefresh)
{
    KVO_INSIDE_SANDBOX_ONLY();
    std::atomic<bool> cancel { false };
    juce::StringArray slugs;
    // Fetched from catalogOrigin through the store's own request, with a flag that is never set,
    // and expected in the same order as reading the file directly.
    for (const auto& listing : parseCatalog (request (catalogOrigin, "/plugin-catalog.json", {}, &cancel)))
        slugs.add (listing.slug);
    EXPECT_EQ (slugs.joinIntoString (","), "ferrow,velbo,kessa");
}

struct PlayerCase
{
    const char* arch;
    const char* expected;   // the version, or the error message
};

TEST (PublishInside, PlayerVersions)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // armv7 gets its document. aarch64 gets the armv7 document placed at its route and is refused
    // by the arch check. arm64 gets the message from its 404 body. x86 has no document at all and
    // ends with "Not found".
    const PlayerCase cases[] = {
        { "armv7", "2.0.1" },
        { "aarch64", "Invalid Tavorin version response" },
        { "arm64", "No player for arm64" },
        { "x86", "Not found" },
    };
    std::atomic<bool> cancel { false };
    for (const auto& row : cases)
    {
        juce::String outcome;
        try
        {
            outcome = latestTavorinVersion (row.arch, cancel);
        }
        catch (const std::exception& error)
        {
            outcome = error.what();
        }
        EXPECT_EQ (outcome, juce::String (row.expected)) << row.arch;
    }
}

// `library` with options into temp's "library.zip", which must be an archive the store opens.
juce::File makeLibrary (const TempFolder& temp, const juce::StringArray& options)
{
    // Options come between the "library" command and the output path, which goes last.
    juce::StringArray arguments { "library" };
    arguments.addArray (options);
    arguments.add (temp["library.zip"].getFullPathName());
    const auto run = publish (arguments);
    EXPECT_EQ (run.exitCode, 0) << run.output;
    // Every archive these tests make must pass the store's shape check with libraryEntryLimit
    // first, so the faults tested later are faults of content, not of shape.
    EXPECT_EQ (checkZipShape (temp["library.zip"], libraryEntryLimit), ZipShape::sound);
    return temp["library.zip"];
}

// Entries the store refuses before extracting anything: a name outside the library's rules, or
// no bytes.
juce::String refusedEntries (const juce::File& archive)
{
    // Judges entries by name and declared uncompressed size only, without extracting anything: a
    // name allowedLibraryFile rejects, or a size below 1 byte, lands in the comma-joined list, and
    // an empty result means none was refused.
    juce::ZipFile zip (archive);
    juce::StringArray refused;
    for (int i = 0; i < zip.getNumEntries(); ++i)
        if (! allowedLibraryFile (zip.getEntry (i)->filename) || zip.getEntry (i)->uncompressedSize < 1)
            refused.add (zip.getEntry (i)->filename);
    return refused.joinIntoString (",");
}

// Unpacks with JUCE's own unzip and not the store's extraction, then asks libraryComplete whether
// the result holds everything the library needs.
bool extractsComplete (const juce::File& archive, const juce::File& folder)
{
    EXPECT_TRUE (juce::ZipFile (archive).uncompressTo (folder).wasOk());
    return libraryComplete (folder);
}

TEST (Publish, LibraryExtractsToACompleteLibrary)
{
    TempFolder temp;
    // Three factory chunks and two expansion banks of 70000 bytes each.
    const juce::File archive = makeLibrary (temp, { "--chunks", "3", "--expansion", "2:70000" });
    EXPECT_EQ (refusedEntries (archive), "");
    EXPECT_TRUE (extractsComplete (archive, temp["library"]));
    // The count file holds the chunk count followed by a newline.
    EXPECT_EQ (temp["library/factory-chunks-count.txt"].loadFileAsString(), "3\n");
    EXPECT_EQ (temp["library/ExpansionROM/bank-01.bin"].getSize(), 70000);
    // Stored and incompressible: nothing of the ROM or the banks shrinks away.
    EXPECT_GT (archive.getSize(), tavorinRomBytes + 2 * 70000);

    // Deflated, the same files come back.
    const juce::StringArray small { "--rom-bytes", "65536", "--chunks", "3", "--expansion", "2:70000" };
    // With a 65536-byte ROM both archives stay small; this first one gets no --level.
    ASSERT_TRUE (juce::ZipFile (makeLibrary (temp, small)).uncompressTo (temp["stored"]).wasOk());
    // The same options plus --level 6 make the deflated archive, so the two differ only in
    // compression.
    juce::StringArray deflated (small);
    deflated.addArray ({ "--level", "6" });
    ASSERT_TRUE (juce::ZipFile (makeLibrary (temp, deflated)).uncompressTo (temp["deflated"]).wasOk());
    // Every file of the stored tree must hash the same in the deflated tree, and the two listings
    // must match, so no file is added or lost.
    for (const auto& path : kvotest::listTree (temp["stored"]))
        EXPECT_EQ (fileSha256 (temp["deflated"].getChildFile (path)), fileSha256 (temp["stored"].getChildFile (path))) << path;
    EXPECT_EQ (kvotest::listTree (temp["deflated"]), kvotest::listTree (temp["stored"]));
}

// What the store's extraction says of an archive: "ok" or its message.
juce::String extracted (const juce::File& archive, const juce::File& library)
{
    // The library folder is created before extraction, and the cancel flag is never set.
    std::atomic<bool> cancel { false };
    library.createDirectory();
    try
    {
        // Extraction reports a fault by throwing, so "ok" is returned only when it returns
        // normally.
        extractTavorinLibrary (archive, library, cancel);
        return "ok";
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
}

TEST (Publish, LibraryFaultsAreTheOnesTheStoreRefuses)
{
    // Each faulty archive still passes makeLibrary's shape check, so the refusal comes from the
    // store's extraction. Leaving out a required file makes the library incomplete. An unlisted
    // name, a bare folder entry, a path leaving the library, a bank name in capitals, or an empty
    // bank is unsafe. "--rom-bytes 4096" keeps these archives small.
    const struct
    {
        juce::StringArray options;
        const char* expected;   // what the store's extraction says
    } cases[] = {
        { {}, "ok" },
        { { "--omit", "va-harmonics.bin" }, "Tavorin factory library is incomplete" },
        { { "--omit", "FactoryChunks/1.json" }, "Tavorin factory library is incomplete" },
        { { "--rom-bytes", "4096", "--add", "notes.txt" }, "Unsafe Tavorin library file" },
        { { "--rom-bytes", "4096", "--add", "FactoryChunks/" }, "Unsafe Tavorin library file" },
        { { "--rom-bytes", "4096", "--add", "../ROM-decoded.bin" }, "Unsafe Tavorin library file" },
        { { "--rom-bytes", "4096", "--expansion", "1:16", "--add", "ExpansionROM/BANK-00.bin" }, "Unsafe Tavorin library file" },
        { { "--rom-bytes", "4096", "--add-empty", "ExpansionROM/x.bin" }, "Unsafe Tavorin library file" },
    };
    for (const auto& row : cases)
    {
        // A fresh TempFolder per row, so every archive and library starts empty.
        TempFolder temp;
        EXPECT_EQ (extracted (makeLibrary (temp, row.options), temp["library"]), juce::String (row.expected))
            << row.options.joinIntoString (" ");
    }

    // These options are refused by kvo-publish itself, before any archive exists.
    TempFolder temp;
    const struct
    {
        juce::StringArray options;
        const char* reason;
    } refused[] = {
        { { "--omit", "nothing.bin" }, "--omit names no entry of the library: nothing.bin" },
        { { "--level", "10" }, "--level takes a whole number from 0 to 9" },
        { { "--expansion", "3" }, "--expansion takes COUNT:BYTES" },
    };
    for (const auto& row : refused)
    {
        juce::StringArray arguments { "library" };
        arguments.addArray (row.options);
        arguments.add (temp["refused.zip"].getFullPathName());
        EXPECT_EQ (kvotest::refusal (publish (arguments)), row.reason) << row.options.joinIntoString (" ");
        // A refused run leaves nothing at the output path.
        EXPECT_FALSE (temp["refused.zip"].exists()) << row.options.joinIntoString (" ");
    }
}

TEST (Publish, SiteMakesTheLibraryInSignedParts)
{
    TempFolder temp;
    // A site description whose library section makes a two-chunk library as version "7", split
    // into 32 parts.
    temp["site.json"].replaceWithText (R"({"library": {"make": {"chunks": 2}, "version": "7", "parts": 32}})");
    const auto run = publish ({ "site", temp["site.json"].getFullPathName(), temp["tree"].getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const juce::var envelope = juce::JSON::parse (temp["tree/v1/tavorin/library/current"].loadFileAsString());
    // The published document is read out of its signed envelope through verifySigned, and its
    // fields are then checked.
    const juce::var document = verifySigned (envelope, "KVO Tavorin", "tavorin-install-library", 65536);
    ASSERT_EQ (document["parts"].size(), 32);
    EXPECT_EQ (document["version"].toString(), "7");

    // The parts in order are the archive the document signs, and it is a whole library.
    {
        // The block ends before the hash is taken, so the output stream is closed and flushed when
        // whole.zip is read.
        juce::FileOutputStream whole (temp["whole.zip"]);
        for (int i = 0; i < 32; ++i)
        {
            // Parts are named by their index padded to two digits: part 0 is "00.bin" and part 31
            // is "31.bin", in the version's folder.
            juce::FileInputStream part (temp["tree/v1/tavorin/library/7/" + juce::String (i).paddedLeft ('0', 2) + ".bin"]);
            ASSERT_TRUE (part.openedOk()) << i;
            // -1 copies each part to its end.
            whole.writeFromInputStream (part, -1);
        }
    }
    EXPECT_EQ (fileSha256 (temp["whole.zip"]), document["sha256"].toString());
    EXPECT_TRUE (extractsComplete (temp["whole.zip"], temp["library"]));

    // "rom" is not an accepted key under "make", so the run is refused and no version 8 folder
    // appears.
    temp["bad.json"].replaceWithText (R"({"library": {"make": {"rom": 4096}, "version": "8"}})");
    EXPECT_EQ (kvotest::refusal (publish ({ "site", temp["bad.json"].getFullPathName(), temp["tree"].getFullPathName() })),
               "not a library option: rom");
    EXPECT_FALSE (temp["tree/v1/tavorin/library/8"].exists());
}
} // namespace
