// The store's own update against kvo-service on the simulated MPC: which listings count as a
// newer store, what each kind of check leaves in the check state and labels, and the refusals
// of staging that must leave the drive without a stage folder.
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/client/Sandbox.h"
#include "tests/install/drives_helpers.h"
#include "verify_fixtures.h"

#include <unistd.h>

#include <memory>

using namespace kvostore;
using namespace kvostore::layout;
using kvotest::thrown;

namespace
{
// The store install made by the sandbox's "store /nvme" line. installedStore rewrites its marker.
const juce::File storeFolder ("/nvme/VST2 Plugins/KVO - VST - Benchbazaar");

juce::File rulesFile()
{
    // Set by AgainstTheUpdatesService before the sandbox starts.
    return juce::File (std::getenv ("KVO_SELF_UPDATE_RULES"));
}

void setRules (const juce::String& rules)
{
    // Written as plain text with "\n" line endings and no header bytes.
    rulesFile().replaceWithText (rules, false, false, "\n");
}

// The listing the updates service answers, through a rule.
void offer (const juce::String& listing)
{
    // A single rule that answers the armv7 current-listing route with status 200 and this body.
    setRules ("/v1/store/armv7/current status 200 " + listing);
}

juce::String listing (const juce::String& version)
{
    // A well-formed listing. Cases with other field types are written out in full.
    return "{\"schema\": 1, \"product\": \"kvo-store\", \"arch\": \"armv7\", \"version\": \"" + version + "\"}";
}

// The installed store 1.0.0 as an instance sees it.
std::unique_ptr<Store> installedStore (const juce::File& folder = storeFolder)
{
    // Rewrites the marker so every test starts at 1.0.0 whatever an earlier test did. The marker
    // always goes into storeFolder, even when another folder is passed.
    std::unique_ptr<Store> store (new Store());
    store->moduleFolder = folder;
    EXPECT_TRUE (storeFolder.getChildFile (".kvo-managed").replaceWithText ("51575354\n1.0.0\n", false, false, "\n"));
    return store;
}

std::string statusText (Store& store)
{
    // The status text is spread over three consecutive labels starting at statusLabel and is
    // joined here with no separator.
    return (store.labels[statusLabel] + store.labels[statusLabel + 1] + store.labels[statusLabel + 2]).toStdString();
}

juce::Array<juce::File> stages()
{
    // Finds stage folders directly on /nvme only.
    return juce::File ("/nvme").findChildFiles (juce::File::findDirectories, false, ".kvo-store-*");
}

TEST (SelfUpdate, AgainstTheUpdatesService)
{
    kvotest::TempFolder temp;
    // The 1.1.0 release offered as the next store, including a skins subfolder, plugin.json and
    // the apply script.
    const juce::File next = temp["store"];
    next.getChildFile ("Plugin Skins").createDirectory();
    next.getChildFile ("kvo_store.so").replaceWithData (kvotest::armModule.data(), kvotest::armModule.size());
    next.getChildFile ("plugin-meta.xml")
        .replaceWithText ("<PLUGIN file=\"%payload-path%/KVO - VST - Benchbazaar/kvo_store.so\" uid=\"51575354\" version=\"1.1.0\" name=\"Store\"/>");
    next.getChildFile ("plugin.json").replaceWithText ("{\"file32\": \"kvo_store.so\"}");
    next.getChildFile ("apply-store-release.sh").replaceWithText ("#!/bin/sh\n");
    next.getChildFile ("Plugin Skins/TUI.json").replaceWithText ("{}");
    const juce::var description = object ({ { "store", object ({ { "version", "1.0.0" } }) },
                                            { "packages", object ({ { "product", "kvo-store" }, { "folder", next.getFullPathName() } }) } });
    temp["site.json"].replaceWithText (juce::JSON::toString (description));
    const auto run = kvotest::publish ({ "site", temp["site.json"].getFullPathName(), temp["tree"].getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // An empty rules file: until a test writes rules, the service answers from the published tree.
    temp["rules"].replaceWithText ("");
    setenv ("KVO_SELF_UPDATE_RULES", temp["rules"].getFullPathName().toRawUTF8(), 1);
    KVO_RUN_IN_SANDBOX (std::vector<std::string> ({ "service " + temp["tree"].getFullPathName().toStdString() + " rules="
                                                        + temp["rules"].getFullPathName().toStdString(),
                                                    "drive /nvme", "store /nvme" }),
                        "SelfUpdateInside.*");
}

TEST (SelfUpdateInside, ManualChecksOfListings)
{
    KVO_INSIDE_SANDBOX_ONLY();
    struct Case
    {
        const char* name;
        juce::String listing;
        const char* outcome;   // "newer", "current" or the message thrown
    };
    // A schema given as the text "1" is accepted, but a version given as a number is refused. The
    // product, architecture and schema must all match.
    const Case cases[] = {
        { "a newer version", listing ("1.1.0"), "newer" },
        { "schema given as text", "{\"schema\": \"1\", \"product\": \"kvo-store\", \"arch\": \"armv7\", \"version\": \"1.1.0\"}", "newer" },
        { "the installed version", listing ("1.0.0"), "current" },
        { "an older version", listing ("0.9.9"), "current" },
        { "version as a number", "{\"schema\": 1, \"product\": \"kvo-store\", \"arch\": \"armv7\", \"version\": 1.1}",
          "Invalid Store update listing" },
        { "another product", "{\"schema\": 1, \"product\": \"velbo\", \"arch\": \"armv7\", \"version\": \"1.1.0\"}",
          "Invalid Store update listing" },
        { "another architecture", "{\"schema\": 1, \"product\": \"kvo-store\", \"arch\": \"aarch64\", \"version\": \"1.1.0\"}",
          "Invalid Store update listing" },
        { "schema 2", "{\"schema\": 2, \"product\": \"kvo-store\", \"arch\": \"armv7\", \"version\": \"1.1.0\"}",
          "Invalid Store update listing" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        offer (c.listing);
        auto store = installedStore();
        bool newer = false;
        // A thrown message becomes the outcome. Otherwise the return value decides between newer
        // and current.
        const std::string error = thrown ([&] { newer = checkSelfUpdate (*store, true, false); });
        const std::string outcome = ! error.empty() ? error : (newer ? "newer" : "current");
        EXPECT_EQ (outcome, c.outcome);
        if (outcome == "newer")
        {
            EXPECT_EQ (store->checkState, StoreCheckState::available);
            EXPECT_EQ (store->labels[storeCheckResult], "New version: 1.1.0");
            EXPECT_EQ (store->labels[storeUpdateVersion], "Version 1.1.0");
            EXPECT_EQ (store->labels[storeUpdateHeading], "Update Available");
            EXPECT_TRUE (store->updateNotice.load());
        }
        if (outcome == "current")
        {
            EXPECT_EQ (store->checkState, StoreCheckState::current);
            EXPECT_EQ (store->labels[storeCheckResult], "Up to date: 1.0.0") << "the installed version, not the offered one";
            EXPECT_FALSE (store->updateNotice.load());
        }
    }
    setRules ("");
}

TEST (SelfUpdateInside, QuietChecksChangeNothingUnlessANewerStoreExists)
{
    KVO_INSIDE_SANDBOX_ONLY();
    offer (listing ("1.0.0"));
    auto store = installedStore();
    // The state is set to failed first, so the test can show that a quiet check finding nothing
    // newer leaves the state and label unchanged.
    store->checkState = StoreCheckState::failed;
    store->labels[storeCheckResult] = "Check failed. Tap retry";
    EXPECT_FALSE (checkSelfUpdate (*store, false, false));
    EXPECT_TRUE (pluginInstallAllowed (*store));
    EXPECT_EQ (store->checkState, StoreCheckState::failed);
    EXPECT_EQ (store->labels[storeCheckResult], "Check failed. Tap retry");

    // With 1.1.0 offered, pluginInstallAllowed itself finds the newer store, refuses, and sets the
    // status, heading, notice and offered version.
    offer (listing ("1.1.0"));
    EXPECT_FALSE (pluginInstallAllowed (*store));
    EXPECT_EQ (statusText (*store), "Update the Store before installing plugins.");
    EXPECT_EQ (store->labels[storeUpdateHeading], "Update Required");
    EXPECT_TRUE (store->updateNotice.load());
    EXPECT_EQ (store->availableStoreVersion, "1.1.0");
    setRules ("");
}

TEST (SelfUpdateInside, NoTrafficWithoutTheStoreMarker)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = installedStore();
    // With no marker, both calls throw and the service log is unchanged, so no request is sent.
    storeFolder.getChildFile (".kvo-managed").deleteFile();
    const juce::File log (std::getenv ("KVO_SERVICE_LOG"));
    const juce::String before = log.loadFileAsString();
    EXPECT_EQ (thrown ([&] { checkSelfUpdate (*store, true, false); }), "Store install marker missing");
    EXPECT_EQ (thrown ([&] { pluginInstallAllowed (*store); }), "Store install marker missing");
    EXPECT_EQ (log.loadFileAsString(), before);
}

// Each refusal leaves no stage once the worker's discard has run.
TEST (SelfUpdateInside, StagingRefusals)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File linked ("/nvme/VST2 Plugins/KVO - VST - KVO Store");
    // A symbolic link to the real store folder, used as the module folder in the first case.
    ASSERT_EQ (symlink (storeFolder.getFullPathName().toRawUTF8(), linked.getFullPathName().toRawUTF8()), 0);
    struct Case
    {
        const char* name;
        juce::File folder;
        const char* offered;
        const char* rules;
        const char* message;   // null: the transfer's own message
    };
    const Case cases[] = {
        { "store reached through a link", linked, "1.1.0", "", "A newer Store release is required" },
        { "offered version not newer", storeFolder, "1.0.0", "", "A newer Store release is required" },
        { "offered version invalid", storeFolder, "1.1", "", "A newer Store release is required" },
        { "archive over 32 MiB", storeFolder, "1.1.0", "/v1/store/armv7/1.1.0.zip size 33554433", nullptr },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.name);
        setRules (c.rules);
        auto store = installedStore (c.folder);
        store->availableStoreVersion = c.offered;
        // Set beforehand, so the test can show that every refusal clears it.
        store->updateNotice = true;
        const std::string error = thrown ([&] { prepareSelfUpdate (*store); });
        if (c.message != nullptr)
            EXPECT_EQ (error, c.message);
        else
            EXPECT_FALSE (error.empty()) << "transfer";
        EXPECT_FALSE (store->updateNotice.load());
        // Discard removes any stage a refusal left. After it, /nvme has no stage and the marker
        // still says 1.0.0.
        discard (*store);
        EXPECT_TRUE (stages().isEmpty());
        EXPECT_EQ (storeFolder.getChildFile (".kvo-managed").loadFileAsString(), juce::String ("51575354\n1.0.0\n"));
    }
    ::unlink (linked.getFullPathName().toRawUTF8());
    setRules ("");
}

TEST (SelfUpdateInside, StagesTheNewStore)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = installedStore();
    store->availableStoreVersion = "1.1.0";
    // Stages the release published as 1.1.0.
    prepareSelfUpdate (*store);
    EXPECT_TRUE (store->ready.load());
    EXPECT_EQ (store->installPhase.load(), 3);
    EXPECT_EQ (statusText (*store), "Store update verified. Save, stop playback and tap Apply + Restart");
    EXPECT_EQ (store->target, storeFolder);
    // The target is the store folder itself, and expected holds the installed version.
    EXPECT_EQ (store->expected, "1.0.0");
    EXPECT_EQ (store->uid, "51575354");
    EXPECT_EQ (store->version, "1.1.0");
    ASSERT_EQ (stages().size(), 1);
    EXPECT_EQ (stages()[0], store->stage);
    // The stage has the same layout as a plugin stage. The release, subfolder included, sits under
    // player/.
    EXPECT_EQ (kvotest::listTree (store->stage).joinIntoString (" "),
               "checksums player/ player/.kvo-files player/.kvo-managed player/Plugin Skins/ player/Plugin Skins/TUI.json "
               "player/apply-store-release.sh player/kvo_store.so player/plugin-meta.xml player/plugin.json stage-token");
    EXPECT_EQ (store->stage.getChildFile ("player/.kvo-managed").loadFileAsString(), "51575354\n1.1.0\n");
    discard (*store);
    EXPECT_TRUE (stages().isEmpty());
}
} // namespace
