// The catalog page end to end: the real module, run from the simulated MPC's NVMe drive in
// kvo-host, refreshes from kvo-service and shows installed states of real installs on real
// mounts (an update on offer, a broken install, two copies, a current ROM player).
#include "tests/e2e/drums_mpc.h"
#include "client/StoreClient.h"

namespace
{
using namespace kvotest;

// Builds one public catalog listing whose display name is "Title " plus the id, so the tests can
// tell a listing by its selected label.
juce::var entry (const juce::String& id, const juce::String& status = "released", const juce::String& description = {})
{
    return kvostore::object ({ { "id", id }, { "name", "Title " + id }, { "visibility", "public" }, { "release_status", status },
                               { "description", description } });
}

// Thirteen listings: five products the store can install, seven unknown ones, one coming soon.
juce::var siteDescription()
{
    juce::Array<juce::var> catalog { entry ("ferrow"), entry ("velbo", "released", "A motion synth with eight voices and a long tail"),
                                     entry ("pell"), entry ("drovik"), entry ("tavorin") };
    // Adds p01 to p07, and sarn follows, so the catalog counts 5 + 7 + 1 = 13, as the page labels
    // expect.
    for (int i = 1; i <= 7; ++i)
        catalog.add (entry ("p0" + juce::String (i)));
    catalog.add (entry ("sarn", "coming-soon"));
    // Velbo's release 1.3.0 is newer than its 1.2.0 install below, which gives the "update
    // available" case.
    juce::Array<juce::var> releases { kvostore::object ({ { "product", "velbo" }, { "version", "1.3.0" } }),
                                      kvostore::object ({ { "product", "pell" }, { "version", "1.0.0" } }) };
    // Tavorin's version here matches its 2.0.0 install, which gives the "Up to date" case.
    return kvostore::object ({ { "catalog", catalog }, { "releases", releases },
                               { "tavorin", kvostore::object ({ { "version", "2.0.0" } }) } });
}

juce::File rulesFile()
{
    // The path comes from KVO_PAGE_RULES, which the outer test sets before starting the sandbox
    // cases.
    return juce::File (std::getenv ("KVO_PAGE_RULES"));
}

void setRules (const juce::String& rules)
{
    // The service is started with this rules file, so rewriting it changes the service's answers
    // during a case; an empty string clears every rule.
    rulesFile().replaceWithText (rules, false, false, "\n");
}

// The store as shipped on the NVMe drive, so that its own drive is a drive of the MPC.
struct StoreOnDrive : Plugin
{
    StoreOnDrive()
    {
        // Unloads whatever the session holds before loading the store from the MPC's drive path;
        // an empty string from load means it loaded.
        kvohost::unload (session);
        EXPECT_EQ (kvohost::load (session, "/nvme/VST2 Plugins/KVO - VST - Benchbazaar/kvo_store.so"), "");
    }

    void select (int slot, const std::string& name)
    {
        // Waits for the selection label to show the name, so later checks read the product just
        // pressed.
        press (slot);
        expectLabel (selectedLabel, name);
    }
};

TEST (PageOnMpc, RefreshBrowseAndInstalledStates)
{
    Scratch scratch;
    const juce::File description = scratch.folder.getChildFile ("site.json");
    description.replaceWithText (juce::JSON::toString (siteDescription()));
    const juce::File tree = scratch.folder.getChildFile ("tree");
    // An empty result means the site was published into the tree folder.
    ASSERT_EQ (publish ({ "site", description.getFullPathName(), tree.getFullPathName() }), "");
    const juce::File rules = scratch.folder.getChildFile ("rules");
    // The rules file starts empty, so the service begins with no failures or delays.
    rules.replaceWithText ("");
    setenv ("KVO_PAGE_RULES", rules.getFullPathName().toRawUTF8(), 1);

    // Sets up one installed state per product: velbo behind its release, pell with a damaged
    // install, drovik on two drives, tavorin current and ferrow not installed.
    const std::vector<std::string> lines = {
        "service " + tree.getFullPathName().toStdString() + " rules=" + rules.getFullPathName().toStdString(),
        "drive /nvme",
        "drive /media/STICK",
        "store /nvme",
        "data",
        "plugin /nvme velbo version=1.2.0",
        "plugin /nvme pell json=binary",
        "plugin /nvme drovik",
        "plugin /media/STICK drovik",
        "plugin /nvme tavorin version=2.0.0",
    };
    KVO_RUN_IN_SANDBOX (lines, "PageInside.*");
}

TEST (PageInside, RefreshAndPages)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnDrive store;
    // Delays the first catalog request so the in-progress state can be seen before the refresh
    // completes.
    setRules ("/plugin-catalog.json first 1 delay 1500\n");
    store.press (refresh);
    store.expectLabel (statusLabel, "Refreshing catalog...");
    // The refresh state is reported in thirds: 1/3 while refreshing, 2/3 once refreshed and 1
    // after a failure.
    store.expectValue (catalogRefreshState, 1.0f / 3.0f);
    store.expectLabel (statusLabel, "Store catalog refreshed");
    store.expectValue (catalogRefreshState, 2.0f / 3.0f);
    // The quiet store-update check still runs: the first product's action shows once it is done.
    store.expectValue (actionState, static_cast<float> (installable) / 6.0f);
    store.expectLabel (pageLabel, "1-6 of 13");
    store.expectValue (catalogCanScroll, 1.0f);

    struct Step
    {
        int press;
        const char* page;
        const char* selected;
    };
    // Each page change selects the first row of the new page: previous from 9-13 goes back six
    // rows to 3-8 and selects item 3, pell.
    const Step steps[] = {
        { next, "7-12 of 13", "Title p02" },
        { next, "9-13 of 13", "Title p04" },
        { previous, "3-8 of 13", "Title pell" },
        { effects, "1-1 of 1", "Title drovik" },
        { coming, "No results", "" },
        { allKinds, "1-1 of 1", "Title sarn" },
        { allAvailability, "1-6 of 13", "Title ferrow" },
    };
    for (const Step& step : steps)
    {
        store.press (step.press);
        store.expectLabel (pageLabel, step.page);
        store.expectLabel (selectedLabel, step.selected);
    }

    // A failing catalog service keeps the previous catalog and page.
    setRules ("/plugin-catalog.json status 503 {\"error\": \"Catalog offline\"}\n");
    store.press (refresh);
    store.expectLabel (statusLabel, "Catalog offline");
    store.expectValue (catalogRefreshState, 1.0f);
    EXPECT_EQ (store.text (pageLabel), "1-6 of 13");
    EXPECT_EQ (store.text (selectedLabel), "Title ferrow");
    // Clears the failure rule so the next case sees a working service.
    setRules ("");
}

TEST (PageInside, InstalledStates)
{
    KVO_INSIDE_SANDBOX_ONLY();
    StoreOnDrive store;
    store.press (refresh);
    store.expectLabel (statusLabel, "Store catalog refreshed");
    // Waiting for the first product's action means the quiet update check is done before any
    // product is selected.
    store.expectValue (actionState, static_cast<float> (installable) / 6.0f);

    struct Case
    {
        int slot;
        const char* name;
        const char* installed;
        const char* update;
        const char* compatibility;
        int action;
        float canUninstall;
    };
    // One case per installed state, with the action and uninstall values each state should offer.
    const Case cases[] = {
        { firstProduct + 1, "Title velbo", "1.2.0 installed", "1.3.0 update available", "MPC standalone / Gen 1 + 2", update, 1.0f },
        { firstProduct + 2, "Title pell", "Install needs repair", "", "MPC standalone / Gen 1 + 2", unavailable, 0.0f },
        { firstProduct + 3, "Title drovik", "Check MPC storage", "", "MPC standalone / Gen 1", unavailable, 0.0f },
        { fifthProduct, "Title tavorin", "2.0.0 installed", "Up to date", "MPC standalone / Gen 1 + 2", current, 1.0f },
        { firstProduct, "Title ferrow", "Available", "", "MPC standalone / Gen 1 + 2", installable, 0.0f },
        { sixthProduct, "Title p01", "Install coming soon", "", "MPC standalone", unavailable, 0.0f },
    };
    for (const Case& c : cases)
    {
        store.select (c.slot, c.name);
        store.expectLabel (installedLabel, c.installed);
        store.expectLabel (updateVersion, c.update);
        // The host reads at most 23 bytes of a label.
        store.expectLabel (pluginCompatibility, std::string (c.compatibility).substr (0, 23));
        store.expectValue (actionState, static_cast<float> (c.action) / 6.0f);
        store.expectValue (uninstallAvailable, c.canUninstall);
    }

    store.select (firstProduct + 1, "Title velbo");
    // The description is split over three labels at word boundaries within 23 bytes: adding
    // "eight" to "A motion synth with" would give 25 bytes, so it starts the second line, which is
    // exactly 23.
    EXPECT_EQ (store.text (description0), "A motion synth with");
    EXPECT_EQ (store.text (description1), "eight voices and a long");
    EXPECT_EQ (store.text (description2), "tail");

    // With the release-status service failing, the install shows but nothing is offered.
    setRules ("/api/velbo/release-status/armv7 status 500 {\"error\": \"Down\"}\n");
    store.select (firstProduct, "Title ferrow");
    store.select (firstProduct + 1, "Title velbo");
    store.expectLabel (installedLabel, "1.2.0 installed");
    store.expectLabel (updateVersion, "");
    store.expectValue (actionState, static_cast<float> (unavailable) / 6.0f);
    // Uninstall stays available because velbo is still installed, even with no status.
    store.expectValue (uninstallAvailable, 1.0f);

    // A status that names another architecture or product is no status.
    setRules ("/api/velbo/release-status/armv7 status 200 {\"available\": true, \"schema\": 1, \"product\": \"velbo\", "
              "\"arch\": \"x86\", \"version\": \"1.3.0\"}\n");
    store.select (firstProduct, "Title ferrow");
    store.select (firstProduct + 1, "Title velbo");
    store.expectLabel (updateVersion, "");
    // Clears the rule so later tests see a working service.
    setRules ("");
}
} // namespace
