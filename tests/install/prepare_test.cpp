// Release preparation against kvo-service on the simulated MPC: what a staged release looks like,
// and the refusals, each of which leaves every drive as it was once the worker has discarded.
#include "install/NativeInstall.h"
#include "plugin/Store.h"
#include "tests/client/Sandbox.h"
#include "verify_fixtures.h"

#include <memory>

using namespace kvostore;
using namespace kvostore::layout;
using kvotest::thrown;

namespace
{
// The Velbo install that the sandbox places on /nvme. StagedUpdate expects it as the update
// target, and FreshInstallOnAStickWithALongName moves it aside and puts it back.
const juce::File velboOnNvme ("/nvme/VST2 Plugins/KVO - VST - KVO Velbo");
// A drive whose name is longer than the drive label keeps, so the label must be cut short.
const juce::File longStick ("/media/MY-LONG-STICK-NAME-2024");
// The four drives the sandbox mounts, matching the "drive" lines given to KVO_RUN_IN_SANDBOX.
// everyDrive lists only these, so a drive added to the sandbox must be added here for the refusals
// to be checked against it.
const juce::String drives[] = { "/nvme", "/media/NOMARK", "/media/ODD", "/media/MY-LONG-STICK-NAME-2024" };

// A store whose catalog offers every deliverable product, with `slug` selected.
std::unique_ptr<Store> storeSelecting (const juce::String& slug)
{
    std::unique_ptr<Store> store (new Store());
    // Only products with a directory enter the catalog. Each entry keeps a pointer into products,
    // and every entry gets the same fixed values for its other fields. The selected slug is set
    // without checking that it is in the catalog.
    for (const Product& product : products)
        if (product.directory != nullptr)
            store->catalog.push_back ({ product.slug, product.title, {}, {}, false, true, 1, &product });
    store->selected = slug;
    return store;
}

// Every drive's listing, to compare before and after.
juce::String everyDrive()
{
    // Writes one line per drive in the form "drive: entry entry ...". Comparing two results
    // catches any entry that was added, removed or renamed on any drive. It compares names only,
    // so a file whose contents change in place is not caught.
    juce::String all;
    for (const auto& drive : drives)
        all << drive << ": " << kvotest::listTree (juce::File (drive)).joinIntoString (" ") << "\n";
    return all;
}

void writeRelease (const juce::File& folder, const juce::String& directory, const juce::String& module, const juce::String& uid,
                   const juce::String& version)
{
    folder.createDirectory();
    folder.getChildFile (module).replaceWithData (kvotest::armModule.data(), kvotest::armModule.size());
    folder.getChildFile ("plugin-meta.xml")
        .replaceWithText ("<PLUGIN file=\"%payload-path%/" + directory + "/" + module + "\" uid=\"" + uid + "\" version=\"" + version
                          + "\" name=\"P\" manufacturer=\"KVO\" category=\"Synth\" isInstrument=\"true\" numOutputs=\"2\"/>");
    folder.getChildFile ("readme.txt").replaceWithText ("notes\n");
}

TEST (Prepare, RequiredSpace)
{
    // Exact byte counts for each product index: pell is products[3], ferrow is products[7] and
    // velbo is products[1]. The streamed text names which product failed.
    EXPECT_EQ (requiredSpace (products[3]), 2621440000LL) << "pell";
    EXPECT_EQ (requiredSpace (products[7]), 268435456LL) << "ferrow";
    EXPECT_EQ (requiredSpace (products[1]), 67108864LL) << "velbo";
}

TEST (Prepare, AgainstTheDeliveryService)
{
    // The two releases are published as a site tree that the sandbox's service serves, and every
    // PrepareInside test then runs against it.
    kvotest::TempFolder temp;
    // Velbo 1.3.0 is newer than the 1.2.0 placed on /nvme below, so StagedUpdate stages an update
    // from 1.2.0 to 1.3.0.
    writeRelease (temp["velbo"], "KVO - VST - KVO Velbo", "kvo_velbo.so", "51575642", "1.3.0");
    // Drovik is published with uid 51447276 at 1.1.0, while the install on /media/ODD claims uid
    // deadbeef at 1.0.0. That is the identity mismatch Refusals expects.
    writeRelease (temp["drovik"], "KVO - VST - KVO Drovik", "kvo_drovik.so", "51447276", "1.1.0");
    juce::Array<juce::var> packages { object ({ { "product", "velbo" }, { "folder", temp["velbo"].getFullPathName() } }),
                                      object ({ { "product", "drovik" }, { "folder", temp["drovik"].getFullPathName() } }) };
    temp["site.json"].replaceWithText (juce::JSON::toString (object ({ { "packages", packages } })));
    const auto run = kvotest::publish ({ "site", temp["site.json"].getFullPathName(), temp["tree"].getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    // Each "plugin" line places an install before the inside tests run: velbo 1.2.0 on /nvme,
    // ferrow on NOMARK with no marker, and drovik on ODD with a different uid. The inside tests
    // rely on exactly this layout.
    KVO_RUN_IN_SANDBOX (std::vector<std::string> ({ "service " + temp["tree"].getFullPathName().toStdString(), "drive /nvme",
                                                    "drive /media/NOMARK", "drive /media/ODD", "drive /media/MY-LONG-STICK-NAME-2024",
                                                    "plugin /nvme velbo version=1.2.0", "plugin /media/NOMARK ferrow marker=no",
                                                    "plugin /media/ODD drovik uid=deadbeef version=1.0.0" }),
                        "PrepareInside.*");
}

TEST (PrepareInside, Refusals)
{
    KVO_INSIDE_SANDBOX_ONLY();
    struct Case
    {
        const char* slug;
        const char* drive;
        bool reinstall;
        const char* message;
    };
    // Each case pairs a selection and a drive with the state set up for it. Drovik on ODD is tried
    // both as a reinstall and as an update, and each gives a different message. Velbo is refused
    // on the stick because it is installed on /nvme.
    const Case cases[] = {
        // The ROM player asks its updates service first, which here offers no player.
        { "tavorin", "/nvme", false, "Not found" },
        { "ferrow", "/media/NOMARK", false, "Existing install must be managed" },
        { "drovik", "/media/ODD", true, "Select an installed plugin" },
        { "drovik", "/media/ODD", false, "Release identity or version mismatch" },
        { "velbo", "/media/MY-LONG-STICK-NAME-2024", false, "Plugin is installed on another drive" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.slug + std::string (" on ") + c.drive);
        // Taken inside the loop, so each comparison covers only that case's prepare and discard.
        const juce::String before = everyDrive();
        auto store = storeSelecting (c.slug);
        // A case passes only if prepareRelease throws exactly this message.
        EXPECT_EQ (thrown ([&] { prepareRelease (*store, c.reinstall, juce::File (c.drive)); }), c.message);
        // The drives are compared after discard, not before. A refusal may leave a stage for the
        // worker to remove, and discard is what must bring every drive back.
        discard (*store);
        EXPECT_EQ (everyDrive(), before);
        // After a refusal and discard, the install phase is back at 0 and ready is false.
        EXPECT_EQ (store->installPhase.load(), 0);
        EXPECT_FALSE (store->ready.load());
    }
}

TEST (PrepareInside, StagedUpdate)
{
    KVO_INSIDE_SANDBOX_ONLY();
    auto store = storeSelecting ("velbo");
    // An update, not a reinstall, of velbo onto /nvme, where 1.2.0 is installed.
    prepareRelease (*store, false, juce::File ("/nvme"));
    EXPECT_TRUE (store->ready.load());
    // Phase 3 together with ready is the state of a fully staged release.
    EXPECT_EQ (store->installPhase.load(), 3);
    EXPECT_EQ (store->labels[driveTargetLabel], "Drive: Internal NVMe");
    EXPECT_EQ (store->target, velboOnNvme);
    // expected holds the installed version, while uid and version hold the release's own identity.
    EXPECT_EQ (store->expected, "1.2.0");
    EXPECT_EQ (store->uid, "51575642");
    EXPECT_EQ (store->version, "1.3.0");
    EXPECT_EQ (store->identity["arch"].toString(), "armv7");
    EXPECT_EQ (store->stage.getParentDirectory(), juce::File ("/nvme"));
    // The stage sits directly on the target drive and is named .kvo-store- followed by exactly 24
    // characters.
    EXPECT_TRUE (store->stage.getFileName().matchesWildcard (".kvo-store-" + juce::String::repeatedString ("?", 24), false));
    // The release sits under player/ together with the added .kvo-files, .kvo-managed and
    // plugin.json files. A checksums file and a stage-token sit at the top of the stage.
    EXPECT_EQ (kvotest::listTree (store->stage).joinIntoString (" "),
               "checksums player/ player/.kvo-files player/.kvo-managed player/kvo_velbo.so player/plugin-meta.xml player/plugin.json "
               "player/readme.txt stage-token");
    const juce::String checksums = store->stage.getChildFile ("checksums").loadFileAsString();
    EXPECT_TRUE (checksums.endsWith ("\n"));
    EXPECT_FALSE (checksums.contains (".kvo-managed"));
    // The install's own file list is the release's lines, and the stage's list adds the record's line.
    const juce::String installed = store->stage.getChildFile ("player/.kvo-files").loadFileAsString();
    // This checks that checksums minus its final .kvo-files line equals player/.kvo-files. For
    // example, "A\nB\nH  .kvo-files\n" is cut to "A\nB\nH" and then to "A\nB\n", and that must be
    // the install's list.
    EXPECT_EQ (checksums.upToFirstOccurrenceOf ("  .kvo-files", false, false).upToLastOccurrenceOf ("\n", true, false), installed);
    EXPECT_TRUE (checksums.endsWith ("  .kvo-files\n"));
    // The new marker holds the uid and then the version, one per line.
    EXPECT_EQ (store->stage.getChildFile ("player/.kvo-managed").loadFileAsString(), juce::String ("51575642\n1.3.0\n"));
    EXPECT_EQ (velboOnNvme.getChildFile (".kvo-managed").loadFileAsString(), juce::String ("51575642\n1.2.0\n")) << "the install is untouched";
    discard (*store);
    // Discard must remove the stage. The check covers any name containing .kvo-store- anywhere
    // under /nvme.
    EXPECT_EQ (kvotest::listTree (juce::File ("/nvme")).joinIntoString (" ").contains (".kvo-store-"), false);
}

TEST (PrepareInside, FreshInstallOnAStickWithALongName)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File aside ("/nvme/velbo-aside");
    // With the install moved aside, velbo is installed nowhere, so the stick is a fresh target
    // instead of "installed on another drive". The last line moves it back for the tests that
    // follow.
    ASSERT_TRUE (velboOnNvme.moveFileTo (aside));
    auto store = storeSelecting ("velbo");
    prepareRelease (*store, false, longStick);
    // The label keeps only the first 16 characters of the drive name.
    EXPECT_EQ (store->labels[driveTargetLabel], "Drive: MY-LONG-STICK-NA");
    // "fresh" stands in for the installed version when there is no install.
    EXPECT_EQ (store->expected, "fresh");
    EXPECT_EQ (store->target, longStick.getChildFile ("VST2 Plugins/KVO - VST - KVO Velbo"));
    EXPECT_TRUE (store->ready.load());
    discard (*store);
    // After discard, only the VST2 Plugins folder is left on the stick.
    EXPECT_EQ (kvotest::listTree (longStick).joinIntoString (" "), "VST2 Plugins/");
    ASSERT_TRUE (aside.moveFileTo (velboOnNvme));
}
} // namespace
