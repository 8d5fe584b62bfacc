// The shell as a host meets it: identity, text opcodes, sample rates, render and the worker's
// lifecycle, through the real module loaded by kvo-host and through the library in-process.
#include "StoreFixture.h"
#include "tools/host/Host.h"
#include "tests/client/Sandbox.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace kvostore;
using namespace kvostore::layout;
using namespace kvostore::testing;

namespace
{
// SetUp loads the built module into a fresh session for each test; load returns an empty string on
// success, so a failed load stops the test and shows its message.
struct LoadedModule : ::testing::Test
{
    kvohost::Session session;
    void SetUp() override { ASSERT_EQ (kvohost::load (session, KVO_MODULE_PATH), ""); }
    void TearDown() override { kvohost::unload (session); }
};

// The identity reports 206 parameters, so indices run 0 to 205: 206 and -1 both show an empty
// display, while an unknown index such as 9999 still gets the generic name and dispatches to 0.
TEST_F (LoadedModule, IdentityAsAHostSeesIt)
{
    EXPECT_EQ (kvohost::identity (session),
               "name: Benchbazaar\nvendor: KVO\nproduct: Benchbazaar\nprogram: Benchbazaar\nunique id: 0x51575354\n"
               "version: 5\nvendor version: 5\ncategory: 2\nvst version: 2400\nparameters: 206\ninputs: 0\n"
               "outputs: 2\nflags: 0x110\n");
    EXPECT_EQ (kvohost::display (session, statusLabel), "Tap Refresh Store");
    EXPECT_EQ (kvohost::display (session, kitHeading), "Genres");
    EXPECT_EQ (kvohost::display (session, 206), "");
    EXPECT_EQ (kvohost::display (session, -1), "");
    EXPECT_EQ (kvohost::parameterName (session, kitWheel), "Browse Drum Kits");
    EXPECT_EQ (kvohost::parameterName (session, catalogWheel), "Browse Plugins");
    EXPECT_EQ (kvohost::parameterName (session, 9999), "Store Control");
    EXPECT_EQ (kvohost::dispatch (session, 9999), 0);
}

// Presses that reach for a service run on the simulated MPC, whose network is its own: outside
// it they would ask the machine's name servers for the store's hosts.
using LoadedModuleInside = LoadedModule;

// Runs the three Inside suites, whose presses reach the network, on the simulated MPC; each of
// their tests is guarded by KVO_INSIDE_SANDBOX_ONLY.
TEST (LoadedModuleOnMpc, PressesThatReachTheNetwork)
{
    KVO_RUN_IN_SANDBOX (std::vector<std::string>(), "LoadedModuleInside.*:StressInside.*:CommandsInside.*");
}

// touchFeedback reads (index + 1) / 206 for the touched button and 0 for none, so refresh at 1/206
// is index 0; waiting for 0 between the presses checks that the highlight clears, not only that it
// moves.
TEST_F (LoadedModuleInside, TouchHighlightFollowsThePressedCommand)
{
    KVO_INSIDE_SANDBOX_ONLY();
    kvohost::press (session, refresh);
    EXPECT_TRUE (kvohost::waitValue (session, touchFeedback, 1.0f / 206.0f, 60000));
    EXPECT_TRUE (kvohost::waitValue (session, touchFeedback, 0.0f, 60000));
    kvohost::press (session, kitTrap);
    EXPECT_TRUE (kvohost::waitValue (session, touchFeedback, (kitTrap + 1) / 206.0f, 60000));
    EXPECT_GT (session.refreshes.load(), 0);
}

// Cancel is posted even while busy and replaces a waiting command, so the status ends as Cancelled
// whether or not the refresh had begun.
TEST_F (LoadedModuleInside, CancelReachesTheWorker)
{
    KVO_INSIDE_SANDBOX_ONLY();
    kvohost::press (session, refresh);
    kvohost::press (session, cancel);
    EXPECT_TRUE (kvohost::waitLabel (session, statusLabel, "Cancelled", 60000));
}

// Each listed opcode returns 1 with a null pointer; a null or foreign AEffect gets 0 from the
// dispatcher, and the other callbacks given a null effect do nothing, with getParameter reading 0.
TEST (Dispatcher, NullPointersAndForeignEffectsAreHarmless)
{
    Store* store = makeStoreWithoutWorker();
    auto* e = &store->effect;
    for (int opcode : { 5, 6, 7, 8, 29, 45, 47, 48 })
        EXPECT_EQ (e->dispatcher (e, opcode, 0, 0, nullptr, 0.0f), 1) << opcode;
    EXPECT_EQ (e->dispatcher (nullptr, vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f), 0);
    vst2::AEffect stranger {};
    EXPECT_EQ (e->dispatcher (&stranger, vst2::effGetVendorVersion, 0, 0, nullptr, 0.0f), 0);
    e->setParameter (nullptr, refresh, 1.0f);
    EXPECT_EQ (e->getParameter (nullptr, refresh), 0.0f);
    e->processReplacing (nullptr, nullptr, nullptr, 64);
    closeWithoutWorker (store);
}

// Text is cut to at most 23 bytes plus a terminator, never inside a UTF-8 sequence: 22 bytes plus
// the two-byte é would need 25, so é goes; 20 bytes plus the three-byte euro sign make 23 and fit.
TEST (Dispatcher, TextsAreCutToWholeCharactersWithinTwentyFourBytes)
{
    struct Case { const char* label; const char* shown; };
    const Case cases[] = {
        { "exactly twenty-three ok", "exactly twenty-three ok" },
        { "twenty-four characters!", "twenty-four characters!" },
        { "this label is much longer than the host allows", "this label is much long" },
        { "twenty-two characters.\xc3\xa9", "twenty-two characters." },
        { "twenty-one characters\xe2\x82\xac!", "twenty-one characters" },
        { "twenty characters...\xe2\x82\xac!", "twenty characters...\xe2\x82\xac" },
    };
    Store* store = makeStoreWithoutWorker();
    for (const auto& c : cases)
    {
        setLabel (*store, installedLabel, juce::String::fromUTF8 (c.label));
        // Sentinel bytes past the 24 the host gives; any write beyond the 24th byte changes one
        // and fails the loop below.
        char buffer[24 + 8];
        std::memset (buffer, 0x5A, sizeof (buffer));
        store->effect.dispatcher (&store->effect, vst2::effGetParamDisplay, installedLabel, 0, buffer, 0.0f);
        EXPECT_STREQ (buffer, c.shown) << c.label;
        for (size_t i = 24; i < sizeof (buffer); ++i)
            EXPECT_EQ (buffer[i], 0x5A) << "sentinel overwritten for " << c.label;
    }
    closeWithoutWorker (store);
}

// Rates from 8000 to 384000 are stored truncated (48000.7 gives 48000); a rate outside that range,
// NaN or infinity keeps the previous rate, as 7999.9 keeps 48000, yet the opcode still returns 1.
TEST (Dispatcher, SampleRateBounds)
{
    struct Case { float rate; int32_t stored; };
    const Case cases[] = { { 48000.7f, 48000 }, { 7999.9f, 48000 }, { 8000.0f, 8000 }, { 384000.0f, 384000 },
                           { 384000.1f, 384000 }, { 384001.0f, 384000 }, { std::numeric_limits<float>::quiet_NaN(), 384000 },
                           { INFINITY, 384000 }, { -44100.0f, 384000 }, { 96000.0f, 96000 } };
    Store* store = makeStoreWithoutWorker();
    EXPECT_EQ (store->drums.audio.hostRate.load(), 44100);
    for (const auto& c : cases)
    {
        EXPECT_EQ (store->effect.dispatcher (&store->effect, vst2::effSetSampleRate, 0, 0, nullptr, c.rate), 1);
        EXPECT_EQ (store->drums.audio.hostRate.load(), c.stored) << c.rate;
    }
    closeWithoutWorker (store);
}

// Only the frames and channels given are cleared: null outputs and zero or negative counts change
// nothing, a null left channel is skipped, and 4 frames clear right[3] but not right[4].
TEST (Render, ClearsOnlyWhatItIsGiven)
{
    Store* store = makeStoreWithoutWorker();
    auto* e = &store->effect;
    float left[8], right[8];
    std::fill (left, left + 8, 1.0f);
    std::fill (right, right + 8, 1.0f);
    float* both[2] = { left, right };
    float* onlyRight[2] = { nullptr, right };
    e->processReplacing (e, nullptr, nullptr, 8);
    e->processReplacing (e, nullptr, both, 0);
    e->processReplacing (e, nullptr, both, -5);
    EXPECT_EQ (left[0], 1.0f);
    e->processReplacing (e, nullptr, onlyRight, 4);
    EXPECT_EQ (right[3], 0.0f);
    EXPECT_EQ (right[4], 1.0f);
    e->processReplacing (e, nullptr, both, 8);
    EXPECT_EQ (left[7], 0.0f);
    closeWithoutWorker (store);
}

// A stage may hold gigabytes: a close deletes nothing, and the next start's sweep takes it by its
// record (tests/install/close_test.cpp).
TEST (Lifecycle, ClosingStopsTheWorkerAndLeavesAnUnappliedStage)
{
    const juce::File stage = juce::File::createTempFile (".kvo-store-test");
    ASSERT_TRUE (stage.createDirectory());
    // Pressing refresh starts the worker lazily, so the close below has a thread to stop; with
    // ready set and the stage unapplied, the folder must survive the close, and the test deletes
    // it itself.
    Store* store = makeStore();
    setParameter (*store, refresh, 1.0f);
    ASSERT_TRUE (store->workerStarted);
    store->stage = stage;
    // the folder as the store made it: only that one is ever deleted
    struct stat made {};
    ASSERT_EQ (::lstat (stage.getFullPathName().toRawUTF8(), &made), 0);
    store->stageDevice = made.st_dev;
    store->stageInode = made.st_ino;
    store->ready = true;
    closeStore (store);
    EXPECT_TRUE (stage.isDirectory());
    stage.deleteRecursively();
}

TEST (Lifecycle, ClosingANeverStartedInstanceFreesIt)
{
    Store* store = makeStore();
    EXPECT_FALSE (store->workerStarted);
    closeStore (store);
}

// With handoff set, discard keeps the stage folder on disk but still resets ready, installPhase,
// stage, library, handoff and the drive target label.
TEST (Lifecycle, DiscardKeepsAHandedOffStage)
{
    const juce::File stage = juce::File::createTempFile (".kvo-store-test");
    ASSERT_TRUE (stage.createDirectory());
    Store* store = makeStoreWithoutWorker();
    store->stage = stage;
    store->handoff = true;
    store->ready = true;
    store->installPhase = 4;
    store->library = stage.getChildFile ("lib");
    setLabel (*store, driveTargetLabel, "Target");
    discard (*store);
    EXPECT_TRUE (stage.isDirectory());
    EXPECT_FALSE (store->ready.load());
    EXPECT_EQ (store->installPhase.load(), 0);
    EXPECT_EQ (store->stage, juce::File());
    EXPECT_EQ (store->library, juce::File());
    EXPECT_FALSE (store->handoff);
    EXPECT_EQ (label (*store, driveTargetLabel), "");
    stage.deleteRecursively();
    closeWithoutWorker (store);
}
} // namespace
