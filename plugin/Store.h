// The record of one plugin instance and the operations of the shell: parameter bank, status
// lines and the worker loop. Every subsystem reads and writes its fields; the control thread
// touches only the bank (under `lock`) and the atomics.
#pragma once

#include "StoreLayout.h"
#include "Vst2.h"
#include "../catalog/StoreCatalog.h"
#include "../drums/DrumKits.h"
#include "../install/NativeInstall.h"

#include <juce_core/juce_core.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace kvostore
{
// What the idle worker sleeps on: the control thread raises `raised` under the short lock and
// signals; the worker sleeps until then or its next timer, on the monotonic clock.
struct Wake
{
    Wake();
    ~Wake();
    Wake (const Wake&) = delete;
    Wake& operator= (const Wake&) = delete;
    pthread_mutex_t lock;    // held only to raise, check and clear `raised`
    pthread_cond_t signal;   // on CLOCK_MONOTONIC
    bool raised = false;     // work arrived since the worker last looked
};

// Tells the idle worker there is work: a command, a scroll or wheel request, or the close.
void wakeWorker (Store& store);

struct Store
{
    vst2::AEffect effect {};                                   // handed to the host; first, so its address is the record's
    vst2::HostCallback host = nullptr;                         // display refresh requests
    std::mutex lock;                                           // guards values, labels, wheel fields, checkState, page state
    std::atomic<bool> quit { false };                          // set once at close
    std::atomic<bool> cancelled { false };                     // cancel request for the running or next store command
    std::atomic<bool> busy { false };                          // a store command is running
    std::atomic<bool> ready { false };                         // a verified release is staged
    std::atomic<int32_t> pending { -1 };                       // single-slot command cell
    std::atomic<float> catalogScrollRequest { -1.0f };         // absolute catalog scroll request, -1 when none
    WheelInput catalogWheelInput;                              // catalog wheel accumulator
    pthread_t thread {};                                       // the worker thread
    Wake wake;                                                 // wakes the idle worker when there is work
    bool workerStarted = false;                                // the worker thread exists
    float values[layout::parameterCount] {};                   // parameter values
    juce::String labels[layout::parameterCount];               // parameter display texts
    juce::File moduleFolder;                                   // folder holding this plugin's library file
    juce::File stage;                                          // stage folder of the prepared transaction
    juce::String stageToken;                                   // the stage's "stage-token", which root checks before acting on it
    uint64_t stageDevice = 0;                                  // device of the stage folder as made, so a swapped medium is told apart
    uint64_t stageInode = 0;                                   // inode of the stage folder as made
    juce::File target;                                         // install folder the transaction replaces
    juce::File library;                                        // sample library going with the transaction
    juce::String expected;                                     // installed version at target, or "fresh"
    juce::String uid;                                          // plugin id of the staged release
    juce::String version;                                      // version of the staged release
    juce::var identity;                                        // this device, for release preparation
    std::vector<Listing> catalog;                              // the parsed plugin catalog
    juce::String selected;                                     // slug of the selected product
    int32_t kind = 0;                                          // kind filter 0..2
    int32_t availability = 0;                                  // availability filter 0..2
    int32_t catalogRow = 0;                                    // first visible catalog row
    layout::StoreAction selectedAction = layout::unavailable;  // action offered for the selection
    bool canUninstall = false;                                 // the selection can be reinstalled or removed
    bool tavorinCurrent = false;                               // action state reads `current` regardless
    bool handoff = false;                                      // the stage belongs to the transaction script
    juce::File transactionRecords { "/data/.kvo-store-transactions" }; // root-owned records of the stages this store made
    bool recovered = false;                                    // the first refresh settled what transactions left
    std::atomic<bool> updateNotice { false };                  // store-update notice shown
    std::atomic<bool> removeNotice { false };                  // uninstall confirmation shown
    std::atomic<bool> drivePicker { false };                   // drive picker shown
    std::atomic<int32_t> installPhase { 0 };                   // 0 idle, 1 downloading, 2 verifying, 3 staged, 4 applying
    std::atomic<int32_t> touched { -1 };                       // command being highlighted, -1 none
    layout::StoreCheckState checkState = layout::StoreCheckState::idle;                      // self-update check state
    std::atomic<layout::CatalogRefreshState> refreshState { layout::CatalogRefreshState::idle }; // catalog refresh state
    juce::String availableStoreVersion;                        // newer store version found by the last check
    Removal removal;                                           // the planned uninstall
    std::vector<InstallDrive> installRoots;                    // the drive picker's candidates
    bool reinstallOnSelectedDrive = false;                     // drive picker state
    int32_t drivePage = 0;                                     // drive picker page
    int32_t visibleDrives = 0;                                 // drive rows on the current picker page
    DrumBrowser drums;                                         // drum browser, its flags and the audition player
};

// Stops the worker, lets it discard an unapplied stage, and frees the instance.
void closeStore (Store* store);

// Asks the host to re-read values and texts (opcode 42), when a host is set.
void refreshHost (Store& store);

// Shows a text on the three 23-character status lines and asks the host to refresh.
void status (Store& store, const juce::String& text);

// The 24-bit FNV-1a hash a label reports as its value.
float stamp (const juce::String& text);

// Sets a label under the lock.
void setLabel (Store& store, int index, const juce::String& text);

// Host parameter callbacks.
float getParameter (Store& store, int32_t index);
void setParameter (Store& store, int32_t index, float value);

// The largest admissible first catalog row for `count` visible listings.
int lastCatalogRow (int count);

// The worker thread function; `context` is the Store.
void* worker (void* context);

// A store command handler of the worker's command table.
using Command = void (*) (Store& store, int action);
} // namespace kvostore
