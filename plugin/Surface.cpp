// The parameter bank as the host's control thread sees it: reads, writes, presses and their
// admission, wheel and scroll requests, and the status lines. Nothing here blocks: the lock is
// held for short copies only and every operation runs on the worker.
#include "Store.h"

#include <cmath>

namespace kvostore
{
namespace
{
using namespace layout;

bool isFinite (float value)
{
    return std::isfinite (value);
}

float clamp01 (float value)
{
    return std::fmin (std::fmax (value, 0.0f), 1.0f);
}

// Callers must hold `store.lock`: the first switch derives live values from atomics and worker
// state, and every other index falls back to its role.
float readLocked (Store& store, int32_t index)
{
    switch (index)
    {
        case kitWheel:
            // The read is counted in `reads`, which `turn` later receives. The host always reads
            // the midpoint 0.5, whatever it last wrote.
            ++store.drums.wheel.reads;
            return 0.5f;
        case catalogWheel:
            ++store.catalogWheelInput.reads;
            return 0.5f;
        // Precedence is running command, then staged release, then `tavorinCurrent`, then the
        // selection's action. Dividing by 6 spreads the 0..6 choices over 0..1: `applyRestart`
        // reads 2/6 ≈ 0.333 and `update` reads 1.0.
        case actionState:
            if (store.busy.load())
                return 0.0f;
            if (store.ready.load())
                return static_cast<float> (applyRestart) / 6.0f;
            if (store.tavorinCurrent)
                return static_cast<float> (current) / 6.0f;
            return static_cast<float> (store.selectedAction) / 6.0f;
        case storeUpdateNotice:
            return store.updateNotice.load() ? 1.0f : 0.0f;
        case uninstallNotice:
            return store.removeNotice.load() ? 1.0f : 0.0f;
        case driveNotice:
            return store.drivePicker.load() ? 1.0f : 0.0f;
        case uninstallAvailable:
            return store.canUninstall ? 1.0f : 0.0f;
        case installProgress:
            // Phases 0..4 in steps of 0.25, so staged (3) reads 0.75.
            return static_cast<float> (store.installPhase.load()) * 0.25f;
        case storeCheckState:
            return static_cast<float> (store.checkState) * 0.25f;
        case catalogRefreshState:
            // The four refresh states land on 0, 1/3, 2/3 and 1.
            return static_cast<float> (store.refreshState.load()) / 3.0f;
        case touchFeedback:
            // The +1 shift makes "none" (-1) read 0.0, and the last index (205) read 1.0.
            return static_cast<float> (store.touched.load() + 1) / 206.0f;
        case driveOption0: case driveOption1: case driveOption2: case driveOption3:
            // A drive row is lit only while the picker is shown and the row is on the page. With
            // `visibleDrives` at 2, options 0 and 1 read 1.0 and options 2 and 3 read 0.0.
            return store.drivePicker.load() && (index - driveOption0) < store.visibleDrives ? 1.0f : 0.0f;
        default:
            break;
    }
    // Text roles report the hash of their label, so the host sees a new value whenever the text
    // changes.
    switch (role (index))
    {
        case Role::reserved:
            return 0.0f;
        case Role::button:
        case Role::value:
        case Role::scroll:
            return store.values[index];
        default:
            return stamp (store.labels[index]);
    }
}

void requestScroll (Store& store, int32_t index, float value)
{
    std::lock_guard<std::mutex> hold (store.lock);
    if (index == kitScroll && store.values[kitCanScroll] > 0.0f)
        store.drums.scrollRequest.store (clamp01 (value));
    else if (index == catalogScroll && store.values[catalogCanScroll] > 0.0f)
        store.catalogScrollRequest.store (clamp01 (value));
    else
        return;
    wakeWorker (store);
}

void turnWheel (Store& store, int32_t index, float value)
{
    std::lock_guard<std::mutex> hold (store.lock);
    // The catalog wheel needs `catalogCanScroll`, but the kit wheel needs `kitInList` instead.
    if (index == catalogWheel && store.values[catalogCanScroll] > 0.0f)
        turn (store.catalogWheelInput, value, milliseconds());
    else if (index == kitWheel && store.values[kitInList] > 0.0f)
        turn (store.drums.wheel, value, milliseconds());
    else
        return;
    wakeWorker (store);
}

// Preconditions that depend on the selection, checked under the lock.
bool selectionAllows (const Store& store, int32_t index)
{
    if (index == updatePlugin)
        return store.selectedAction == update;
    if (index == prepare)
        return store.selectedAction == installable || store.selectedAction == install;
    if (index == reinstall || index == requestUninstall)
        return store.canUninstall;
    return true;
}

// Starts the worker on the first admissible press; false when the press must be dropped.
bool startWorker (Store& store, int32_t index)
{
    // The worker is created on the first press that passes the edge and selection checks. Prepare,
    // apply or cancel cannot create it; those presses are dropped. This runs under the lock, which
    // is why the status label is written directly.
    if (store.workerStarted)
        return true;
    if (index == prepare || index == apply || index == cancel)
        return false;
    if (pthread_create (&store.thread, nullptr, worker, &store) != 0)
    {
        store.labels[statusLabel] = "Store worker unavailable";
        return false;
    }
    store.workerStarted = true;
    return true;
}

void post (Store& store, int32_t index)
{
    int32_t idle = -1;
    // A command is posted only into an empty cell. A press while another command waits is dropped,
    // not queued.
    if (store.pending.compare_exchange_strong (idle, index))
        wakeWorker (store);
}

void admitDrumCommand (Store& store, int32_t index)
{
    // Drum presses are refused during any install phase or while a release is staged. During a
    // store command, only genre controls may be posted.
    if (store.installPhase.load() != 0 || store.ready.load())
        return;
    if (store.busy.load())
    {
        if (kitGenreControl (index))
            post (store, index);
        return;
    }
    if (index == kitStop && store.drums.busy.load())
    {
        store.drums.cancelled.store (true);
        stop (store.drums.audio);
        return;
    }
    if (store.drums.busy.load() && index != kitRefresh && ! kitGenreControl (index))
        return;
    post (store, index);
}

void admitStoreCommand (Store& store, int32_t index)
{
    // Each overlay admits only its own buttons. While the update notice shows, only accept and
    // dismiss pass, and those two are dropped once it is gone. The removal notice and the drive
    // picker follow the same rule.
    const bool noticeButton = index == acceptStoreUpdate || index == dismissStoreUpdate;
    if (store.updateNotice.load() != noticeButton)
        return;
    const bool removalButton = index == dismissUninstall || index == confirmUninstall;
    if (store.removeNotice.load() != removalButton)
        return;
    const bool pickerButton = index >= chooseDrive0 && index <= cancelDrivePicker;
    if (store.drivePicker.load() != pickerButton)
        return;
    if (store.drums.busy.load())
        return;
    if ((index == allAvailability || index == available || index == coming) && store.installPhase.load() != 0)
        return;
    // Cancel skips the busy check and overwrites the cell outright, replacing any waiting command.
    if (index == cancel)
    {
        store.cancelled.store (true);
        store.pending.store (cancel);
        wakeWorker (store);
        return;
    }
    if (store.busy.load())
        return;
    if (index == apply && ! store.ready.load())
        return;
    post (store, index);
}

// Every write is stored, but only a crossing of 0.5 acts, in either direction. Moving from 0.2 to
// 0.8 or from 0.8 to 0.2 is a press; moving from 0.6 to 0.9 is not.
void press (Store& store, int32_t index, float value)
{
    {
        std::lock_guard<std::mutex> hold (store.lock);
        const float last = store.values[index];
        store.values[index] = value;
        if ((last < 0.5f) == (value < 0.5f))
            return;
        if (! selectionAllows (store, index))
            return;
        if (! startWorker (store, index))
            return;
    }
    // Admission runs after the lock is released and reads only atomics.
    if (kitControl (index))
        admitDrumCommand (store, index);
    else
        admitStoreCommand (store, index);
}
} // namespace

float stamp (const juce::String& text)
{
    // These are the 32-bit FNV-1a offset basis and prime. Masking to 24 bits keeps the hash
    // exactly representable in a float, and dividing by 2^24 − 1 maps it onto 0..1.
    uint32_t hash = 2166136261u;
    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        hash ^= static_cast<unsigned char> (*p);
        hash *= 16777619u;
    }
    return static_cast<float> (hash & 0xFFFFFFu) / 16777215.0f;
}

float getParameter (Store& store, int32_t index)
{
    // Out-of-range indices read 0 without taking the lock.
    if (index < 0 || index >= parameterCount)
        return 0.0f;
    std::lock_guard<std::mutex> hold (store.lock);
    return readLocked (store, index);
}

void setParameter (Store& store, int32_t index, float value)
{
    // Non-finite values and out-of-range indices are ignored. Any index that is not a scroll, a
    // wheel or a control is not acted on.
    if (index < 0 || index >= parameterCount || ! isFinite (value))
        return;
    if (index == catalogScroll || index == kitScroll)
        requestScroll (store, index, value);
    else if (index == catalogWheel || index == kitWheel)
        turnWheel (store, index, value);
    else if (control (index))
        press (store, index, value);
}

void refreshHost (Store& store)
{
    if (store.host != nullptr)
        store.host (&store.effect, vst2::audioMasterUpdateDisplay, 0, 0, nullptr, 0.0f);
}

void setLabel (Store& store, int index, const juce::String& text)
{
    std::lock_guard<std::mutex> hold (store.lock);
    store.labels[index] = text;
}

void status (Store& store, const juce::String& text)
{
    {
        std::lock_guard<std::mutex> hold (store.lock);
        // Text is cut into 23-character slices and anything past 69 characters is lost. A
        // 30-character text fills the first line, puts 7 characters on the second and leaves the
        // third empty.
        store.labels[statusLabel] = text.substring (0, 23);
        store.labels[statusLabel + 1] = text.substring (23, 46);
        store.labels[statusLabel + 2] = text.substring (46, 69);
    }
    // The host is asked to refresh only once `effect.object` is set.
    if (store.effect.object != nullptr)
        refreshHost (store);
}
} // namespace kvostore
