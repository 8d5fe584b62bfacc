// The worker's command table: every store button the surface admits, pressed in a state that
// offers it, must reach a handler that changes something the host can see. A button added to
// the surface without a handler fails here, not silently on the device.
#include "StoreFixture.h"
#include "tests/client/Sandbox.h"

#include <functional>
#include <set>

using namespace kvostore;
using namespace kvostore::layout;
using namespace kvostore::testing;

namespace
{
void press (Store& store, int index)
{
    setParameter (store, index, store.values[index] < 0.5f ? 1.0f : 0.0f);
}

// The worker as the first admissible press would start it; prepare, apply and cancel never start it.
void startWorker (Store& store)
{
    ASSERT_EQ (pthread_create (&store.thread, nullptr, worker, &store), 0);
    store.workerStarted = true;
}

bool waitFor (const std::function<bool()>& done)
{
    for (int i = 0; i < 6000 && ! done(); ++i)
        usleep (10000);
    return done();
}

std::string statusText (Store& store)
{
    return label (store, statusLabel) + label (store, statusLabel + 1) + label (store, statusLabel + 2);
}

// Thirteen listings the store cannot deliver, so browsing never asks a service.
std::vector<Listing> unknownListings()
{
    std::vector<Listing> listings;
    for (int i = 0; i < 13; ++i)
        listings.push_back ({ "p" + juce::String (i), "Title " + juce::String (i), "PCM Instrument", {}, i == 3, true, 0, nullptr });
    return listings;
}

void withCatalog (Store& store)
{
    store.catalog = unknownListings();
}

// Five picker rows, each carrying an issue, so a choice only shows it.
void withPicker (Store& store, int page)
{
    for (const char* issue : { "Read-only", "No execution", "VST folder blocked", "Update on current drive", "Read-only" })
        store.installRoots.push_back ({ juce::File ("/media/STICK"), issue, false });
    store.drivePage = page;
    store.drivePicker = true;
}

struct CommandCase
{
    int index;                                 // the button pressed
    std::function<void (Store&)> offer;        // a state in which the surface admits it
    int watched;                               // a parameter whose value the handler changes
    const char* status;                        // the status text it ends with, or null
    bool asksService = false;                  // pressed only on the simulated MPC, whose network is its own
};

const CommandCase commandCases[] = {
    { refresh, [] (Store&) {}, catalogRefreshState, nullptr, true },
    { firstProduct, withCatalog, pageLabel, nullptr },
    { firstProduct + 1, withCatalog, pageLabel, nullptr },
    { firstProduct + 2, withCatalog, pageLabel, nullptr },
    { firstProduct + 3, withCatalog, pageLabel, nullptr },
    { fifthProduct, withCatalog, pageLabel, nullptr },
    { sixthProduct, withCatalog, pageLabel, nullptr },
    { allKinds, [] (Store& s) { withCatalog (s); s.kind = 1; }, pageLabel, nullptr },
    { instruments, withCatalog, pageLabel, nullptr },
    { effects, withCatalog, pageLabel, nullptr },
    { allAvailability, [] (Store& s) { withCatalog (s); s.availability = 1; }, pageLabel, nullptr },
    { available, withCatalog, pageLabel, nullptr },
    { coming, withCatalog, pageLabel, nullptr },
    { previous, [] (Store& s) { withCatalog (s); s.catalogRow = 2; }, pageLabel, nullptr },
    { next, withCatalog, pageLabel, nullptr },
    // The test program's folder has no store marker, so the compulsory check stops every install.
    { prepare, [] (Store& s) { s.selectedAction = installable; }, statusLabel, "Store install marker missing" },
    { reinstall, [] (Store& s) { s.canUninstall = true; }, statusLabel, "Store install marker missing" },
    { updatePlugin, [] (Store& s) { s.selectedAction = update; }, statusLabel, "Store install marker missing" },
    { apply, [] (Store& s) { s.ready = true; }, statusLabel, "Prepare a release first" },
    { cancel, [] (Store&) {}, statusLabel, "Cancelled" },
    { checkStoreUpdate, [] (Store&) {}, storeCheckResult, "Store install marker missing" },
    { acceptStoreUpdate, [] (Store& s) { s.updateNotice = true; s.availableStoreVersion = "9.0.0"; }, storeUpdateNotice,
      "A newer Store release is required" },
    { dismissStoreUpdate, [] (Store& s) { s.updateNotice = true; }, storeUpdateNotice, nullptr },
    { dismissUninstall, [] (Store& s) { s.removeNotice = true; }, uninstallNotice, nullptr },
    { requestUninstall, [] (Store& s) { s.canUninstall = true; }, statusLabel, "Select an installed plugin" },
    { confirmUninstall, [] (Store& s) { s.removeNotice = true; }, uninstallNotice, "Select a plugin to uninstall" },
    { chooseDrive0, [] (Store& s) { withPicker (s, 0); }, statusLabel, "Read-only" },
    { chooseDrive1, [] (Store& s) { withPicker (s, 0); }, statusLabel, "No execution" },
    { chooseDrive2, [] (Store& s) { withPicker (s, 0); }, statusLabel, "VST folder blocked" },
    { chooseDrive3, [] (Store& s) { withPicker (s, 0); }, statusLabel, "Update on current drive" },
    { previousDrivePage, [] (Store& s) { withPicker (s, 1); }, drivePageLabel, nullptr },
    { nextDrivePage, [] (Store& s) { withPicker (s, 0); }, drivePageLabel, nullptr },
    { cancelDrivePicker, [] (Store& s) { withPicker (s, 0); }, driveNotice, nullptr },
};

// Presses the buttons of the table that ask a service, or those that do not.
void pressEach (bool asksService)
{
    for (const CommandCase& c : commandCases)
    {
        if (c.asksService != asksService)
            continue;
        SCOPED_TRACE (enumeratorName (c.index));
        Store* store = makeStore();
        c.offer (*store);
        const float before = getParameter (*store, c.watched);
        startWorker (*store);
        press (*store, c.index);
        EXPECT_TRUE (waitFor ([&] { return getParameter (*store, c.watched) != before; })) << "nothing changed";
        if (c.status != nullptr)
            EXPECT_TRUE (waitFor ([&] { return statusText (*store) == c.status; })) << statusText (*store);
        EXPECT_TRUE (waitFor ([&] { return ! store->busy.load() && store->pending.load() < 0; }));
        closeStore (store);
    }
}

// The buttons that ask a service are pressed by CommandsInside, on the simulated MPC
// (LoadedModuleOnMpc starts it); outside it they would ask the machine's name servers.
TEST (Commands, EveryAdmittedStoreButtonReachesItsHandler)
{
    pressEach (false);
    std::set<int> pressed;
    for (const CommandCase& c : commandCases)
        pressed.insert (c.index);
    for (int index = 0; index < parameterCount; ++index)
        if (role (index) == Role::button && ! kitControl (index))
            EXPECT_EQ (pressed.count (index), 1u) << enumeratorName (index) << " is a store button no case presses";
}

TEST (CommandsInside, ButtonsThatAskAServiceReachTheirHandlers)
{
    KVO_INSIDE_SANDBOX_ONLY();
    pressEach (true);
}
} // namespace
