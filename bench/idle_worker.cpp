// The idle worker's share of a core: the store's worker started and left alone, its thread's own
// CPU time over the wall time, beside the same measure of a thread polling every 10 ms as the
// worker used to (the polling alone, without the idle pass it ran each time).
//
// Usage: bench_idle_worker [seconds]   (60 when not given)
#include "plugin/Store.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

using namespace kvostore;

namespace
{
double threadSeconds (pthread_t thread)
{
    clockid_t clock {};
    timespec used {};
    if (pthread_getcpuclockid (thread, &clock) != 0 || clock_gettime (clock, &used) != 0)
        return 0.0;
    return static_cast<double> (used.tv_sec) + static_cast<double> (used.tv_nsec) * 1.0e-9;
}

std::atomic<bool> pollingStops { false };

void* pollEvery10ms (void*)
{
    while (! pollingStops.load())
        usleep (10000);
    return nullptr;
}

// The share of a core the thread used over `seconds` of wall time, in percent.
double share (pthread_t thread, int seconds)
{
    const double before = threadSeconds (thread);
    sleep (static_cast<unsigned> (seconds));
    return (threadSeconds (thread) - before) / seconds * 100.0;
}
} // namespace

int main (int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max (1, std::atoi (argv[1])) : 60;
    auto* store = new Store();
    pthread_create (&store->thread, nullptr, worker, store);
    store->workerStarted = true;
    const double worker = share (store->thread, seconds);
    closeStore (store);

    pthread_t polling {};
    pthread_create (&polling, nullptr, pollEvery10ms, nullptr);
    const double polled = share (polling, seconds);
    pollingStops.store (true);
    pthread_join (polling, nullptr);

    std::printf ("idle over %d s: worker %.4f%% of a core, a 10 ms poll %.4f%%\n", seconds, worker, polled);
    return 0;
}
