// Closing the plugin while the worker holds a large stage: the close returns without deleting it,
// whatever the worker was doing, and the next start's sweep deletes what is left, then the record.
// The time each close took is printed, never judged here (bench/close_store.cpp reports the worst).
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <iostream>
#include <memory>

using namespace kvostore;

namespace
{
// A release of ten thousand files and one of 2 GiB, sparse, as a large library leaves in a stage.
void fillStage (const juce::File& stage)
{
    const juce::File chunks = stage.getChildFile ("library/FactoryChunks");
    ASSERT_TRUE (chunks.createDirectory());
    for (int i = 0; i < 10000; ++i)
        ASSERT_EQ (::close (::open (chunks.getChildFile (juce::String (i) + ".json").getFullPathName().toRawUTF8(),
                                    O_CREAT | O_WRONLY | O_CLOEXEC, 0600)),
                   0);
    const juce::File rom = stage.getChildFile ("library/ROM-decoded.bin");
    ASSERT_TRUE (rom.create().wasOk());
    ASSERT_EQ (::truncate (rom.getFullPathName().toRawUTF8(), int64_t (2) << 30), 0);
}

Store* storeIn (const juce::File& work)
{
    auto* store = new Store();
    store->transactionRecords = work.getChildFile ("records");
    store->moduleFolder = work;
    return store;
}

void startWorker (Store& store)
{
    ASSERT_EQ (pthread_create (&store.thread, nullptr, worker, &store), 0);
    store.workerStarted = true;
}

double timedClose (Store* store)
{
    const double start = milliseconds();
    closeStore (store);
    return milliseconds() - start;
}

// What the worker is doing with the stage when the plugin closes.
enum class Doing
{
    holdingPrepared,   // a verified release waits for Apply
    discarding,        // Cancel was pressed: the stage is being deleted
    sweeping,          // a refresh sweeps the stage of a store that died
};
} // namespace

TEST (CloseStore, LargeStageIsLeftToTheSweep)
{
    struct Case
    {
        const char* name;
        Doing doing;
    };
    const Case cases[] = {
        { "holding a prepared release", Doing::holdingPrepared },
        { "deleting a cancelled stage", Doing::discarding },
        { "sweeping a dead stage", Doing::sweeping },
    };
    for (const Case& c : cases)
    {
        const juce::File work = juce::File::createTempFile ("kvo-close");
        ASSERT_TRUE (work.createDirectory());
        Store* store = storeIn (work);
        const juce::File stage = makeStage (*store, work, "Cannot stage plugin on drive");
        const juce::File record = stageRecord (*store, stage);
        fillStage (stage);
        if (c.doing == Doing::sweeping)
        {
            // The stage of a store that died: owned by nobody alive, and no longer this store's.
            ASSERT_TRUE (disownStage (record));
            store->stage = juce::File();
        }
        else
            store->ready.store (true);
        startWorker (*store);
        if (c.doing == Doing::discarding)
            setParameter (*store, layout::cancel, 1.0f);
        if (c.doing == Doing::sweeping)
            setParameter (*store, layout::refresh, 1.0f);
        // The close comes while the command runs, or before it: either way nothing may hold it.
        while (c.doing != Doing::holdingPrepared && ! store->busy.load() && store->pending.load() >= 0)
            sched_yield();
        const double took = timedClose (store);
        std::cout << "[ closed   ] " << c.name << " in " << took << " ms" << std::endl;

        // What the close left goes at the next start's sweep, the record last.
        EXPECT_TRUE (! stage.exists() || record.existsAsFile()) << c.name << ": a stage left without its record";
        std::unique_ptr<Store> next (storeIn (work));
        sweepStages (*next);
        EXPECT_FALSE (stage.exists()) << c.name;
        EXPECT_FALSE (record.existsAsFile()) << c.name;
        work.deleteRecursively();
    }
}

// No flag stops a syncfs: a raised stop ends the wait for it, and the sync goes on without anyone.
TEST (CloseStore, SyncStopsWaitingWhenAsked)
{
    const juce::File work = juce::File::createTempFile ("kvo-sync");
    ASSERT_TRUE (work.createDirectory());
    const std::atomic<bool> go { false };
    EXPECT_TRUE (syncVolume (work, go));
    const std::atomic<bool> stop { true };
    EXPECT_FALSE (syncVolume (work, stop));
    work.deleteRecursively();
}
