// The control surface: presses, admission of commands in every modal state, wheels, scroll
// requests, label hashes and status lines.
#include "StoreFixture.h"

#include <cmath>
#include <functional>
#include <limits>

using namespace kvostore;
using namespace kvostore::layout;
using namespace kvostore::testing;

namespace
{
// Writes the value on the other side of 0.5 from the stored one, so each call is exactly one
// crossing and so one press.
void press (Store& store, int index)
{
    setParameter (store, index, store.values[index] < 0.5f ? 1.0f : 0.0f);
}

// One admission rule: setup puts a fresh store in a modal state, index is pressed once, and
// pending is what the single command cell then holds, -1 meaning empty.
struct Admission
{
    const char* name;
    std::function<void (Store&)> setup;
    int index;
    int pending;   // what the command cell holds afterwards
};

// The rows show the rules: busy drops store commands except cancel; the cell holds one command and
// a later press is dropped unless it is cancel, which replaces it; drum busy still admits
// kitRefresh and the genre buttons but drops cancel; an install phase or ready drops drum
// commands; prepare, update, reinstall and apply need their matching state.
const Admission admissions[] = {
    { "idle refresh posts", [] (Store&) {}, refresh, refresh },
    { "busy drops a store command", [] (Store& s) { s.busy = true; }, refresh, -1 },
    { "busy still posts cancel", [] (Store& s) { s.busy = true; }, cancel, cancel },
    { "cancel overwrites a waiting command", [] (Store& s) { s.pending = next; }, cancel, cancel },
    { "a full cell drops the press", [] (Store& s) { s.pending = next; }, refresh, next },
    { "busy posts drum genres", [] (Store& s) { s.busy = true; }, kitTrap, kitTrap },
    { "busy drops other drum commands", [] (Store& s) { s.busy = true; }, kitBack, -1 },
    { "drum busy posts kitRefresh", [] (Store& s) { s.drums.busy = true; }, kitRefresh, kitRefresh },
    { "drum busy posts genres", [] (Store& s) { s.drums.busy = true; }, kitRap, kitRap },
    { "drum busy drops kitOpen", [] (Store& s) { s.drums.busy = true; }, kitOpen0, -1 },
    { "drum busy drops store commands", [] (Store& s) { s.drums.busy = true; }, refresh, -1 },
    { "drum busy still drops cancel", [] (Store& s) { s.drums.busy = true; }, cancel, -1 },
    { "install phase drops drum commands", [] (Store& s) { s.installPhase = 1; }, kitTrap, -1 },
    { "ready drops drum commands", [] (Store& s) { s.ready = true; }, kitHipHop, -1 },
    { "install phase drops availability filters", [] (Store& s) { s.installPhase = 2; }, available, -1 },
    { "install phase keeps kind filters", [] (Store& s) { s.installPhase = 2; }, instruments, instruments },
    { "apply without a staged release drops", [] (Store&) {}, apply, -1 },
    { "apply when ready posts", [] (Store& s) { s.ready = true; }, apply, apply },
    { "update notice admits accept", [] (Store& s) { s.updateNotice = true; }, acceptStoreUpdate, acceptStoreUpdate },
    { "update notice drops refresh", [] (Store& s) { s.updateNotice = true; }, refresh, -1 },
    { "accept without notice drops", [] (Store&) {}, acceptStoreUpdate, -1 },
    { "uninstall confirmation admits confirm", [] (Store& s) { s.removeNotice = true; }, confirmUninstall, confirmUninstall },
    { "uninstall confirmation drops refresh", [] (Store& s) { s.removeNotice = true; }, refresh, -1 },
    { "confirm without confirmation drops", [] (Store&) {}, dismissUninstall, -1 },
    { "drive picker admits its cancel", [] (Store& s) { s.drivePicker = true; }, cancelDrivePicker, cancelDrivePicker },
    { "drive picker drops refresh", [] (Store& s) { s.drivePicker = true; }, refresh, -1 },
    { "drive rows without picker drop", [] (Store&) {}, chooseDrive0, -1 },
    { "prepare needs an installable product", [] (Store&) {}, prepare, -1 },
    { "prepare when installable posts", [] (Store& s) { s.selectedAction = installable; }, prepare, prepare },
    { "prepare when install posts", [] (Store& s) { s.selectedAction = StoreAction::install; }, prepare, prepare },
    { "update needs update offered", [] (Store& s) { s.selectedAction = installable; }, updatePlugin, -1 },
    { "update when offered posts", [] (Store& s) { s.selectedAction = StoreAction::update; }, updatePlugin, updatePlugin },
    { "reinstall needs canUninstall", [] (Store&) {}, reinstall, -1 },
    { "uninstall request with canUninstall posts", [] (Store& s) { s.canUninstall = true; }, requestUninstall, requestUninstall },
};

TEST (Surface, AdmissionRulesInEveryModalState)
{
    for (const auto& row : admissions)
    {
        // The worker is marked started but no thread runs, so the press stays in the cell for the
        // check.
        Store* store = makeStoreWithoutWorker();
        row.setup (*store);
        press (*store, row.index);
        EXPECT_EQ (store->pending.load(), row.pending) << row.name;
        closeWithoutWorker (store);
    }
}

// Cancel while busy raises cancelled as well as posting; kitStop while the drums are busy raises
// drums.cancelled and clears drum audio at once, and the cell still holding cancel shows that
// kitStop did not take it.
TEST (Surface, CancelAndKitStopRaiseTheirFlags)
{
    Store* store = makeStoreWithoutWorker();
    store->busy = true;
    press (*store, cancel);
    EXPECT_TRUE (store->cancelled.load());
    store->busy = false;
    store->drums.busy = true;
    store->drums.audio.active = true;
    press (*store, kitStop);
    EXPECT_TRUE (store->drums.cancelled.load());
    EXPECT_FALSE (store->drums.audio.active.load());
    EXPECT_EQ (store->pending.load(), cancel);
    closeWithoutWorker (store);
}

TEST (Surface, EveryCrossingOfOneHalfIsOnePress)
{
    // Each write is judged against the stored value, from a low start: 1.0 crosses, 1.0 again does
    // not, 0.0 crosses back, 0.4 to 0.49 stay below, 0.5 counts as above, 0.2 crosses down, and
    // NaN and infinity are ignored rather than counted as a crossing up from 0.2.
    struct Write { float value; bool press; };
    const Write writes[] = { { 1.0f, true }, { 1.0f, false }, { 0.0f, true }, { 0.4f, false }, { 0.45f, false },
                             { 0.49f, false }, { 0.5f, true }, { 0.7f, false }, { 0.2f, true },
                             { std::numeric_limits<float>::quiet_NaN(), false }, { INFINITY, false } };
    Store* store = makeStoreWithoutWorker();
    for (const auto& w : writes)
    {
        // Cleared before each write, so each row sees only its own press.
        store->pending = -1;
        setParameter (*store, refresh, w.value);
        EXPECT_EQ (store->pending.load() == refresh, w.press) << "write " << w.value;
    }
    closeWithoutWorker (store);
}

TEST (Surface, NonButtonsIgnoreWrites)
{
    Store* store = makeStoreWithoutWorker();
    // Labels, reserved slots, state parameters and out-of-range indices post nothing and never
    // take the written 1; out-of-range writes are checked by reading index 0, and 206 itself reads
    // 0.
    for (int index : { int (statusLabel), reserved90 + 5, int (actionState), int (kitMode), -1, 206, 100000 })
    {
        setParameter (*store, index, 1.0f);
        EXPECT_EQ (store->pending.load(), -1) << index;
        EXPECT_EQ (getParameter (*store, index < 0 || index > 205 ? 0 : index) == 1.0f, false) << index;
    }
    EXPECT_EQ (getParameter (*store, reserved90 + 5), 0.0f);
    EXPECT_EQ (getParameter (*store, 206), 0.0f);
    closeWithoutWorker (store);
}

TEST (Surface, LazyStartDropsPrepareApplyAndCancel)
{
    // makeStore leaves the worker unstarted; prepare, apply and cancel are dropped without
    // starting it even though this state admits prepare and apply, and only refresh starts it.
    Store* store = makeStore();
    store->selectedAction = installable;
    store->ready = true;
    for (int index : { prepare, apply, cancel })
    {
        press (*store, index);
        EXPECT_FALSE (store->workerStarted) << index;
        EXPECT_EQ (store->pending.load(), -1) << index;
    }
    press (*store, refresh);
    EXPECT_TRUE (store->workerStarted);
    closeStore (store);
}

TEST (Surface, WheelStepCounts)
{
    struct Turn { double at; bool hostReadBefore; float value; int steps; };
    struct Gesture { const char* name; std::vector<Turn> turns; };
    // Each 0.01 from the centre is one step, with at least one and at most 8: 0.53 gives 3.
    // Without a host read the next value replaces the offset, so 0.56 brings the total to 6; after
    // a read, or a gap of 400 where 100 is not enough, 0.56 adds 6 to give 9. 0.46 after 0.53
    // counts -4 from the centre, giving -1.
    const Gesture gestures[] = {
        { "0.53 then 0.56 without a read", { { 1000, false, 0.53f, 3 }, { 1100, false, 0.56f, 6 } } },
        { "0.53 then 0.56 with a read between", { { 1000, false, 0.53f, 3 }, { 1100, true, 0.56f, 9 } } },
        { "a full turn is capped", { { 1000, false, 1.0f, 8 } } },
        { "a tiny change is one step", { { 1000, false, 0.502f, 1 } } },
        { "downwards", { { 1000, false, 0.47f, -3 } } },
        { "a pause starts a new gesture", { { 1000, false, 0.53f, 3 }, { 1400, false, 0.56f, 9 } } },
        { "crossing the centre counts from it", { { 1000, false, 0.53f, 3 }, { 1100, false, 0.46f, -1 } } },
        { "values are clamped", { { 1000, false, -3.0f, -8 } } },
    };
    for (const auto& g : gestures)
    {
        WheelInput wheel;
        for (const auto& t : g.turns)
        {
            if (t.hostReadBefore)
                ++wheel.reads;
            turn (wheel, t.value, t.at);
            EXPECT_EQ (wheel.steps.load(), t.steps) << g.name << " at " << t.at;
        }
    }
}

TEST (Surface, WheelsAndScrollBarsOnlyActWhenTheListCanMove)
{
    // Until the store says the list can move, wheels leave zero steps and scroll bars leave the
    // request at -1, meaning none.
    Store* store = makeStoreWithoutWorker();
    setParameter (*store, catalogWheel, 0.6f);
    setParameter (*store, catalogScroll, 0.3f);
    setParameter (*store, kitWheel, 0.6f);
    setParameter (*store, kitScroll, 0.3f);
    EXPECT_EQ (store->catalogWheelInput.steps.load(), 0);
    EXPECT_EQ (store->catalogScrollRequest.load(), -1.0f);
    EXPECT_EQ (store->drums.wheel.steps.load(), 0);
    EXPECT_EQ (store->drums.scrollRequest.load(), -1.0f);

    // With the flags set, scroll requests are clamped into 0 to 1 and wheels count steps; reading
    // a wheel returns the centre 0.5 and counts one host read, which the step counting uses.
    store->values[catalogCanScroll] = 1.0f;
    store->values[kitCanScroll] = 1.0f;
    store->values[kitInList] = 1.0f;
    setParameter (*store, catalogScroll, 1.7f);
    setParameter (*store, kitScroll, -0.5f);
    setParameter (*store, catalogWheel, 0.53f);
    setParameter (*store, kitWheel, 0.47f);
    EXPECT_EQ (store->catalogScrollRequest.load(), 1.0f);
    EXPECT_EQ (store->drums.scrollRequest.load(), 0.0f);
    EXPECT_EQ (store->catalogWheelInput.steps.load(), 3);
    EXPECT_EQ (store->drums.wheel.steps.load(), -3);
    EXPECT_EQ (getParameter (*store, catalogWheel), 0.5f);
    EXPECT_EQ (store->catalogWheelInput.reads, 1u);
    // The scroll parameter shows what the page published, not what the host wrote.
    EXPECT_EQ (getParameter (*store, catalogScroll), 0.0f);
    closeWithoutWorker (store);
}

TEST (Surface, LabelsReportTheirHash)
{
    // stamp turns label text into a float, and a label parameter reads as the stamp of its text,
    // so the host sees a change of text as a change of value.
    EXPECT_NEAR (stamp (""), 0.1117824f, 1e-6);
    EXPECT_NEAR (stamp ("abc"), 0.2808997f, 1e-6);
    Store* store = makeStoreWithoutWorker();
    EXPECT_EQ (getParameter (*store, statusLabel), stamp ("Tap Refresh Store"));
    EXPECT_EQ (getParameter (*store, selectedLabel), stamp (""));
    closeWithoutWorker (store);
}

TEST (Surface, StateParametersFollowTheStore)
{
    // Later flags override earlier ones in actionState: update reads 1, tavorinCurrent 0.5, ready
    // 2/6 and busy 0. installPhase 3 reads 0.75, and touched refresh reads 1/206.
    Store* store = makeStoreWithoutWorker();
    store->selectedAction = StoreAction::update;
    EXPECT_FLOAT_EQ (getParameter (*store, actionState), 1.0f);
    store->tavorinCurrent = true;
    EXPECT_FLOAT_EQ (getParameter (*store, actionState), 0.5f);
    store->ready = true;
    EXPECT_FLOAT_EQ (getParameter (*store, actionState), 2.0f / 6.0f);
    store->busy = true;
    EXPECT_FLOAT_EQ (getParameter (*store, actionState), 0.0f);
    store->installPhase = 3;
    EXPECT_FLOAT_EQ (getParameter (*store, installProgress), 0.75f);
    store->touched = refresh;
    EXPECT_FLOAT_EQ (getParameter (*store, touchFeedback), 1.0f / 206.0f);
    store->drivePicker = true;
    store->visibleDrives = 2;
    EXPECT_EQ (getParameter (*store, driveOption1), 1.0f);
    EXPECT_EQ (getParameter (*store, driveOption2), 0.0f);
    EXPECT_EQ (getParameter (*store, driveNotice), 1.0f);
    closeWithoutWorker (store);
}

TEST (Surface, StatusSplitsIntoThreeLinesOfCharacters)
{
    struct Case { juce::String text; const char* lines[3]; };
    const juce::String accents = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 30);
    // status fills three 23-character lines and drops the rest: 50 characters give 23, 23 and 4,
    // and 80 give three full lines with 11 lost.
    const Case cases[] = {
        { juce::String::repeatedString ("a", 50), { "aaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaa", "aaaa" } },
        { "Cancelled", { "Cancelled", "", "" } },
        { juce::String::repeatedString ("b", 80), { "bbbbbbbbbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbbbbbbbbb" } },
    };
    Store* store = makeStoreWithoutWorker();
    for (const auto& c : cases)
    {
        status (*store, c.text);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ (store->labels[statusLabel + i], juce::String (c.lines[i])) << c.text;
    }
    // Lengths count characters, not bytes: thirty two-byte é characters fill 23 then 7, though the
    // first line holds 46 bytes; the 23-byte cut belongs to the display.
    status (*store, accents);
    EXPECT_EQ (store->labels[statusLabel].length(), 23);
    EXPECT_EQ (store->labels[statusLabel + 1].length(), 7);
    closeWithoutWorker (store);
}

TEST (Surface, IndexHelpers)
{
    // Products 1 to 4 map to slots 0 to 3, fifthProduct and sixthProduct to 4 and 5, and index 5
    // is no product; in catalogParameter, offset 3 stays in the first block while offset 5 lands
    // on sixthTitle.
    EXPECT_EQ (productSlot (1), 0);
    EXPECT_EQ (productSlot (4), 3);
    EXPECT_EQ (productSlot (fifthProduct), 4);
    EXPECT_EQ (productSlot (sixthProduct), 5);
    EXPECT_EQ (productSlot (5), -1);
    EXPECT_EQ (catalogParameter (firstTitle, fifthTitle, 3), firstTitle + 3);
    EXPECT_EQ (catalogParameter (firstTitle, fifthTitle, 5), sixthTitle);
    // Six or fewer listings give 0 as the last row, 7 give 1 and 13 give 4.
    EXPECT_EQ (lastCatalogRow (13), 4);
    EXPECT_EQ (lastCatalogRow (6), 0);
    EXPECT_EQ (lastCatalogRow (7), 1);
    int buttons = 0;
    for (int i = 0; i < parameterCount; ++i)
        buttons += control (i) ? 1 : 0;
    // control() is true for exactly 63 parameters, and parameterIndex inverts enumeratorName for
    // every index.
    EXPECT_EQ (buttons, 11 + 5 + 3 + 4 + 7 + 28 + 5);
    for (int i = 0; i < parameterCount; ++i)
        EXPECT_EQ (parameterIndex (enumeratorName (i)), i) << enumeratorName (i);
}
} // namespace
