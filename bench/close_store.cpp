// How long a close keeps the host waiting, per thing the worker may be doing, worst of a few rounds,
// beside what the close used to wait for in that state: deleting the whole stage, the whole
// syncfs, hashing the whole plugin folder for the uninstall confirmation.
//
// Usage: bench_close_store [rounds] [folder]   (3 rounds, in $TMPDIR or /tmp; a stage of 10,000
// files and 2 GiB is written each round, so the disk's own speed shows in the baselines).
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace kvostore;

namespace
{
// A stage as a library preparation leaves it: 10,000 chunks of 2 KiB and 2 GiB of bank data.
void fillStage (const juce::File& stage)
{
    const juce::File chunks = stage.getChildFile ("library/FactoryChunks");
    chunks.createDirectory();
    std::string bytes (2048, 'k');
    for (int i = 0; i < 10000; ++i)
        chunks.getChildFile (juce::String (i) + ".json").replaceWithData (bytes.data(), bytes.size());
    std::string block (8 << 20, 'b');
    for (int bank = 0; bank < 4; ++bank)
    {
        juce::FileOutputStream out (stage.getChildFile ("library/Bank " + juce::String (bank) + ".bin"));
        for (int i = 0; i < 64; ++i)
            out.write (block.data(), block.size());
    }
}

Store* storeIn (const juce::File& work)
{
    auto* store = new Store();
    store->transactionRecords = work.getChildFile ("records");
    store->moduleFolder = work;
    return store;
}

double timed (const std::function<void()>& work)
{
    const double start = milliseconds();
    work();
    return milliseconds() - start;
}

enum class Doing
{
    holdingPrepared,
    discarding,
    sweeping,
};

// One close with the worker in the given state; `baseline` gets the time the whole deletion takes.
double closeWhile (const juce::File& folder, Doing doing, double& baseline)
{
    const juce::File work = folder.getNonexistentChildFile ("kvo-bench-close", "");
    work.createDirectory();
    Store* store = storeIn (work);
    const juce::File stage = makeStage (*store, work, "Cannot stage plugin on drive");
    const juce::File record = stageRecord (*store, stage);
    fillStage (stage);
    if (doing == Doing::sweeping)
    {
        disownStage (record);
        store->stage = juce::File();
    }
    else
        store->ready.store (true);
    pthread_create (&store->thread, nullptr, worker, store);
    store->workerStarted = true;
    if (doing == Doing::discarding)
        setParameter (*store, layout::cancel, 1.0f);
    if (doing == Doing::sweeping)
        setParameter (*store, layout::refresh, 1.0f);
    while (doing != Doing::holdingPrepared && ! store->busy.load() && store->pending.load() >= 0)
        sched_yield();
    const double took = timed ([store] { closeStore (store); });
    // What the close left, deleted as the sweep does: the work the close no longer waits for.
    std::unique_ptr<Store> next (storeIn (work));
    baseline = timed ([&next] { sweepStages (*next); });
    work.deleteRecursively();
    return took;
}

// A close during a sync of `dirty` bytes written just before; `baseline` gets the whole sync.
double closeDuringSync (const juce::File& folder, double& baseline)
{
    const juce::File work = folder.getNonexistentChildFile ("kvo-bench-sync", "");
    work.createDirectory();
    fillStage (work);
    std::atomic<bool> stop { false };
    std::thread syncing ([&] { syncVolume (work, stop); });
    usleep (20000);
    const double took = timed ([&] {
        stop.store (true);
        syncing.join();
    });
    baseline = timed ([&work] { syncVolume (work, std::atomic<bool> { false }); });
    work.deleteRecursively();
    return took;
}

// A close while the uninstall plan hashes a 2 GiB plugin folder; `baseline` gets the whole hashing,
// which the confirmation used to repeat with no way to stop it.
double closeDuringPlan (const juce::File& folder, double& baseline)
{
    const juce::File work = folder.getNonexistentChildFile ("kvo-bench-plan", "");
    work.createDirectory();
    fillStage (work);
    std::atomic<bool> cancel { false };
    std::thread planning ([&] {
        try
        {
            installedFiles (work, {}, cancel);
        }
        catch (const std::exception&)
        {
        }
    });
    usleep (20000);
    const double took = timed ([&] {
        cancel.store (true);
        planning.join();
    });
    const std::atomic<bool> never { false };
    baseline = timed ([&] { installedFiles (work, {}, never); });
    work.deleteRecursively();
    return took;
}
} // namespace

int main (int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 3;
    const char* tmp = std::getenv ("TMPDIR");
    const juce::File folder (argc > 2 ? argv[2] : tmp != nullptr ? tmp : "/tmp");
    std::printf ("worst close over %d rounds, beside what the close used to wait for (worst)\n", rounds);
    struct State
    {
        const char* name;
        std::function<double (double&)> close;
    };
    const State states[] = {
        { "holding a prepared stage", [&] (double& b) { return closeWhile (folder, Doing::holdingPrepared, b); } },
        { "deleting a cancelled stage", [&] (double& b) { return closeWhile (folder, Doing::discarding, b); } },
        { "sweeping a dead stage", [&] (double& b) { return closeWhile (folder, Doing::sweeping, b); } },
        { "syncing 2 GiB just written", [&] (double& b) { return closeDuringSync (folder, b); } },
        { "planning an uninstall (hashing)", [&] (double& b) { return closeDuringPlan (folder, b); } },
    };
    for (const State& state : states)
    {
        double worst = 0.0, worstBaseline = 0.0;
        for (int i = 0; i < rounds; ++i)
        {
            double baseline = 0.0;
            worst = std::max (worst, state.close (baseline));
            worstBaseline = std::max (worstBaseline, baseline);
        }
        std::printf ("  %-34s close %9.2f ms   whole work %9.2f ms\n", state.name, worst, worstBaseline);
    }
    return 0;
}
