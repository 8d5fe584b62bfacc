// kvo-publish's listing side: key pairs, and service trees served as the store reads them, with
// the catalog and the player's current version fetched through the reference service.
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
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
    const auto made = publish ({ "keygen", secretFile.getFullPathName(), temp["publisher.public"].getFullPathName() });
    ASSERT_EQ (made.exitCode, 0) << made.output;
    const juce::String secret = secretFile.loadFileAsString();
    const juce::String publicKey = temp["publisher.public"].loadFileAsString();
    ASSERT_TRUE (secret.endsWith ("\n") && hexString (secret.trimEnd(), 64)) << secret;
    ASSERT_TRUE (publicKey.endsWith ("\n") && hexString (publicKey.trimEnd(), 64)) << publicKey;
    struct stat info {};
    ASSERT_EQ (::stat (secretFile.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    // The seed signs what the public key verifies.
    ASSERT_GE (sodium_init(), 0);
    unsigned char derived[crypto_sign_PUBLICKEYBYTES];
    unsigned char expanded[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair (derived, expanded, hexBytes (secret.trimEnd()).data());
    EXPECT_EQ (std::vector<unsigned char> (derived, derived + sizeof derived), hexBytes (publicKey.trimEnd()));

    EXPECT_NE (publish ({ "keygen", secretFile.getFullPathName(), temp["other.public"].getFullPathName() }).exitCode, 0);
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

juce::File writeTree (const TempFolder& temp)
{
    temp["site.json"].replaceWithText (description);
    const juce::File tree = temp["tree"];
    const auto written = publish ({ "site", temp["site.json"].getFullPathName(), tree.getFullPathName() });
    EXPECT_EQ (written.exitCode, 0) << written.output;
    tree.getChildFile ("v1/tavorin/arm64/current.status").replaceWithText ("404");
    return tree;
}

TEST (Publish, SiteWritesEachDocumentAtItsRoute)
{
    TempFolder temp;
    const juce::File tree = writeTree (temp);
    const auto document = [&] (const char* route) { return juce::JSON::parse (tree.getChildFile (route)); };

    juce::StringArray slugs;
    for (const auto& listing : parseCatalog (document ("plugin-catalog.json")))
        slugs.add (listing.slug);
    EXPECT_EQ (slugs.joinIntoString (","), "ferrow,velbo,kessa");
    EXPECT_EQ (juce::JSON::toString (document ("api/velbo/release-status/armv7"), true),
               R"({"available": true, "schema": 1, "product": "velbo", "arch": "armv7", "version": "1.3.0"})");
    EXPECT_EQ (juce::JSON::toString (document ("v1/store/armv7/current"), true),
               R"({"schema": 1, "product": "kvo-store", "arch": "armv7", "version": "1.1.0"})");
    EXPECT_EQ (tavorinVersionFrom (document ("v1/tavorin/armv7/current"), "armv7"), "2.0.1");

    // A route that would leave the tree is refused before anything is written.
    temp["bad.json"].replaceWithText (R"({"documents": {"/v1/../../escaped": {}}})");
    EXPECT_NE (publish ({ "site", temp["bad.json"].getFullPathName(), tree.getFullPathName() }).exitCode, 0);
    EXPECT_FALSE (temp["escaped"].exists());
}

TEST (Publish, TheServiceAnswersTheStoreFromThePublishedTree)
{
    TempFolder temp;
    const juce::File tree = writeTree (temp);
    KVO_RUN_IN_SANDBOX ({ "service " + tree.getFullPathName().toStdString() }, "PublishInside.*");
}

TEST (PublishInside, CatalogRefresh)
{
    KVO_INSIDE_SANDBOX_ONLY();
    std::atomic<bool> cancel { false };
    juce::StringArray slugs;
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
} // namespace
