// The worker thread: takes one command at a time from the single-slot cell, runs the owning
// subsystem's handler, turns any failure into the user's message, and keeps the surface alive
// between commands (scrolling, wheel steps, the deferred drum preview, the touch highlight).
#include "Store.h"
#include "../client/StoreClient.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <exception>

namespace kvostore
{
namespace
{
using namespace layout;

// Worker locals that live across cycles, all on the millisecond counter.
struct WorkerClock
{
    double tapUntil = 0.0;          // when the touch highlight ends
    double wheelAuditionAt = 0.0;   // when the sound under the drum cursor plays; 0: none
};

juce::String messageOf (const std::exception& error)
{
    return juce::String::fromUTF8 (error.what());
}

void dismissStoreUpdateCommand (Store& store, int)
{
    store.updateNotice.store (false);
}

void dismissUninstallCommand (Store& store, int)
{
    store.removeNotice.store (false);
}

// A failed refresh keeps the prepared release: only the refresh state and the text report it.
void refreshCatalogFromButton (Store& store, int)
{
    store.refreshState.store (CatalogRefreshState::refreshing);
    status (store, "Refreshing catalog...");
    try
    {
        refreshCatalog (store);
    }
    catch (const std::exception& error)
    {
        store.refreshState.store (CatalogRefreshState::failed);
        status (store, messageOf (error));
        return;
    }
    store.refreshState.store (CatalogRefreshState::refreshed);
    refreshHost (store);
    // The quiet check: an unreachable updates service must not spoil a good refresh.
    try
    {
        checkSelfUpdate (store, false, false);
    }
    catch (const std::exception&)
    {
    }
}

// Completes or undoes what killed transactions left; a cancel pressed while that runs (it may wait
// for another transaction) ends the command there.
void settleTransactions (Store& store)
{
    recoverTransactions (store);
    require (! store.cancelled.load(), "Cancelled");
}

// Install, reinstall and update all open the picker, and only while the store is the newest. A
// transaction a crash left unfinished is completed or undone first, so that the picker and the
// preparation read what the host will load, and the first retry after a crash succeeds.
void installCommand (Store& store, int action)
{
    if (action == updatePlugin && store.selectedAction != update)
        return;
    if (! pluginInstallAllowed (store))
        return;
    settleTransactions (store);
    chooseInstallDrive (store, action == reinstall);
}

void drivePickerCommand (Store& store, int action)
{
    handleDrivePicker (store, action);
}

// A failed manual check keeps a prepared release: it reports in its own label and the status.
void checkStoreUpdateCommand (Store& store, int)
{
    reportStoreCheck (store, StoreCheckState::checking, "Checking for update...");
    try
    {
        checkSelfUpdate (store, true, false);
    }
    catch (const std::exception& error)
    {
        reportStoreCheck (store, StoreCheckState::failed, "Check failed. Tap retry");
        status (store, messageOf (error));
    }
}

void acceptStoreUpdateCommand (Store& store, int)
{
    settleTransactions (store);
    prepareSelfUpdate (store);
}

// The plan reads the install folder, so a transaction a crash left unfinished is settled first.
void requestUninstallCommand (Store& store, int)
{
    settleTransactions (store);
    requestRemoval (store);
}

// Without a restart setting the page would go on showing the removed plugin as installed.
void confirmUninstallCommand (Store& store, int)
{
    removePlugin (store);
    try
    {
        publishBrowser (store);
    }
    catch (const std::exception&)
    {
    }
}

void browseCommand (Store& store, int action)
{
    browse (store, action);
}

void applyCommand (Store& store, int)
{
    applyRelease (store);
}

// The store command table; an action without an entry does nothing.
Command storeCommand (int action)
{
    switch (action)
    {
        case checkStoreUpdate: return checkStoreUpdateCommand;
        case acceptStoreUpdate: return acceptStoreUpdateCommand;
        case dismissStoreUpdate: return dismissStoreUpdateCommand;
        case requestUninstall: return requestUninstallCommand;
        case confirmUninstall: return confirmUninstallCommand;
        case dismissUninstall: return dismissUninstallCommand;
        case refresh: return refreshCatalogFromButton;
        case firstProduct: case firstProduct + 1: case firstProduct + 2: case firstProduct + 3:
        case fifthProduct: case sixthProduct:
        case allKinds: case instruments: case effects:
        case previous: case next:
        case allAvailability: case available: case coming:
            return browseCommand;
        case prepare: case reinstall: case updatePlugin:
            return installCommand;
        case chooseDrive0: case chooseDrive1: case chooseDrive2: case chooseDrive3:
        case previousDrivePage: case nextDrivePage: case cancelDrivePicker:
            return drivePickerCommand;
        case apply: return applyCommand;
        default: return nullptr;
    }
}

void runDrumCommand (Store& store, int action)
{
    // Cleared before the command counts as running: a stop is only taken while it runs, so one
    // pressed as the last command ended can never reach this one, and none pressed now is lost.
    store.drums.cancelled.store (false);
    store.drums.busy.store (true);
    store.drums.message = {};
    try
    {
        handleDrums (store, action);
    }
    catch (const std::exception& error)
    {
        store.drums.message = messageOf (error);
        try
        {
            showDrums (store);
        }
        catch (...)
        {
        }
    }
    store.drums.busy.store (false);
}

void runStoreCommand (Store& store, int action)
{
    store.busy.store (true);
    try
    {
        if (Command command = storeCommand (action))
            command (store, action);
    }
    catch (const std::exception& error)
    {
        discard (store);
        status (store, messageOf (error));
    }
    catch (...)
    {
        discard (store);
        status (store, "Operation failed");
    }
    store.busy.store (false);
}

void runCommand (Store& store, int action, WorkerClock& clock)
{
    store.touched.store (action);
    clock.tapUntil = milliseconds() + 350.0;
    refreshHost (store);

    if (kitControl (action))
        runDrumCommand (store, action);
    else if (action == cancel)
    {
        store.cancelled.store (false);
        discard (store);
        status (store, "Cancelled");
    }
    else if (store.cancelled.exchange (false))
    {
        discard (store);
        status (store, "Cancelled");
    }
    else
        runStoreCommand (store, action);

    clock.wheelAuditionAt = 0.0;
    refreshHost (store);
}

void scrollCatalog (Store& store)
{
    const float drag = store.catalogScrollRequest.exchange (-1.0f);
    const int32_t distance = store.catalogWheelInput.steps.exchange (0);
    if (drag < 0.0f && distance == 0)
        return;
    if (store.ready.load() || store.updateNotice.load() || store.removeNotice.load() || store.drivePicker.load())
        return;

    const int maximum = lastCatalogRow (static_cast<int> (filterCatalog (store.catalog, store.kind, store.availability).size()));
    // The top of the scroll bar (1.0) is the first row; a drag wins over wheel steps.
    const int row = drag >= 0.0f ? static_cast<int> (std::lround ((1.0f - drag) * static_cast<float> (maximum)))
                                 : juce::jlimit (0, maximum, store.catalogRow + distance);
    if (row == store.catalogRow)
        return;
    store.catalogRow = row;
    try
    {
        publishBrowser (store);
    }
    catch (const std::exception& error)
    {
        status (store, messageOf (error));
    }
    refreshHost (store);
}

void endHighlight (Store& store, const WorkerClock& clock)
{
    if (store.touched.load() >= 0 && milliseconds() >= clock.tapUntil)
    {
        store.touched.store (-1);
        refreshHost (store);
    }
}

// Sleeps until the control thread raises the wake, or until the next timer this worker owns: the
// end of the touch highlight and the deferred drum preview. With neither it sleeps until woken.
void sleepUntilWork (Store& store, const WorkerClock& clock)
{
    double until = 0.0;
    if (store.touched.load() >= 0)
        until = clock.tapUntil;
    if (clock.wheelAuditionAt > 0.0 && (until == 0.0 || clock.wheelAuditionAt < until))
        until = clock.wheelAuditionAt;
    const double wait = until - milliseconds();
    if (until > 0.0 && wait <= 0.0)
        return;
    timespec deadline {};
    clock_gettime (CLOCK_MONOTONIC, &deadline);
    const auto ahead = static_cast<long long> (std::ceil (wait * 1.0e6));
    deadline.tv_sec += static_cast<time_t> (ahead / 1000000000LL);
    deadline.tv_nsec += static_cast<long> (ahead % 1000000000LL);
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    Wake& wake = store.wake;
    pthread_mutex_lock (&wake.lock);
    while (! wake.raised)
    {
        const int waited = until > 0.0 ? pthread_cond_timedwait (&wake.signal, &wake.lock, &deadline)
                                       : pthread_cond_wait (&wake.signal, &wake.lock);
        if (waited == ETIMEDOUT)
            break;
    }
    wake.raised = false;
    pthread_mutex_unlock (&wake.lock);
}

void idle (Store& store, WorkerClock& clock)
{
    scrollCatalog (store);
    idleDrums (store, clock.wheelAuditionAt);
    endHighlight (store, clock);
    // A request that arrived during this pass has raised the wake, so the sleep ends at once.
    if (store.pending.load() < 0 && ! store.quit.load())
        sleepUntilWork (store, clock);
}
} // namespace

int lastCatalogRow (int count)
{
    return std::max ((count + 1) / 2, 3) - 3;
}

void* worker (void* context)
{
    Store& store = *static_cast<Store*> (context);
    WorkerClock clock;
    while (! store.quit.load())
    {
        const int32_t action = store.pending.exchange (-1);
        if (action < 0)
        {
            idle (store, clock);
            continue;
        }
        if (store.quit.load())
            break;
        runCommand (store, action, clock);
    }
    discard (store);
    return nullptr;
}

Wake::Wake()
{
    pthread_mutex_init (&lock, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init (&attributes);
    pthread_condattr_setclock (&attributes, CLOCK_MONOTONIC);
    pthread_cond_init (&signal, &attributes);
    pthread_condattr_destroy (&attributes);
}

Wake::~Wake()
{
    pthread_cond_destroy (&signal);
    pthread_mutex_destroy (&lock);
}

void wakeWorker (Store& store)
{
    pthread_mutex_lock (&store.wake.lock);
    store.wake.raised = true;
    pthread_cond_signal (&store.wake.signal);
    pthread_mutex_unlock (&store.wake.lock);
}

void closeStore (Store* store)
{
    store->quit.store (true);
    store->cancelled.store (true);
    store->drums.cancelled.store (true);
    wakeWorker (*store);
    if (store->workerStarted)
        pthread_join (store->thread, nullptr);
    delete store;
}
} // namespace kvostore
