// The store's download of one large package from kvo-service on the simulated MPC against
// `curl -s -o` of the same URL in the same run: wall time, their ratio, and each side's peak
// resident memory (the store streams through a 16 KiB buffer, so its peak must not follow the
// file's size).
//   bench_download [MiB [rounds]]   (default 512 MiB, 3 rounds; the best round of each is shown)
#include "Measure.h"
#include "client/StoreClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using kvobench::Run;
using kvobench::keepBest;
using kvobench::measure;

const char* const route = "/api/bench/package";

// Inside the sandbox: alternate the two clients so that both see the same conditions.
int compare (const std::string& self, int rounds)
{
    const std::string url = std::string (kvostore::deliveryOrigin) + route;
    const std::string target = std::string (std::getenv ("KVO_SANDBOX_WORK")) + "/download.bin";
    Run store, curl;

    for (int round = 0; round < rounds; ++round)
    {
        keepBest (store, measure ({ self, "--fetch", target }));
        keepBest (curl, measure ({ "curl", "-s", "-o", target, url }));
    }

    if (store.status != 0 || curl.status != 0)
    {
        std::printf ("download failed: store status %d, curl status %d\n", store.status, curl.status);
        return 1;
    }

    std::printf ("%-22s %10s %14s\n", "", "seconds", "peak RSS KiB");
    std::printf ("%-22s %10.2f %14ld\n", "store download", store.seconds, store.peakKiB);
    std::printf ("%-22s %10.2f %14ld\n", "curl -s -o (baseline)", curl.seconds, curl.peakKiB);
    std::printf ("time ratio store / curl: %.3f\n", store.seconds / curl.seconds);
    return 0;
}

int fetch (const std::string& target)
{
    std::atomic<bool> cancel { false };

    try
    {
        kvostore::download (kvostore::deliveryOrigin, route, juce::var(), juce::File (target), 1ull << 31, cancel);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "%s\n", error.what());
        return 1;
    }
}
} // namespace

int main (int argc, char** argv)
{
    const std::string self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();

    if (argc == 3 && std::string (argv[1]) == "--fetch")
        return fetch (argv[2]);
    if (argc == 3 && std::string (argv[1]) == "--inside")
        return compare (self, std::atoi (argv[2]));

    const int64_t mebibytes = argc > 1 ? std::atoll (argv[1]) : 512;
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 3;
    const juce::File tree = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvo-bench-tree", "");
    const juce::File package = tree.getChildFile (juce::String (route).substring (1));
    package.getParentDirectory().createDirectory();

    {
        juce::FileOutputStream out (package);
        juce::HeapBlock<char> block (1 << 20);
        juce::Random random (1);
        for (int64_t i = 0; i < mebibytes; ++i)
        {
            random.fillBitsRandomly (block.get(), 1 << 20);
            out.write (block.get(), 1 << 20);
        }
    }

    std::printf ("download of %lld MiB over TLS from kvo-service on loopback, best of %d rounds\n",
                 static_cast<long long> (mebibytes), rounds);
    std::fflush (stdout);
    const std::string sandbox = juce::File (self).getSiblingFile ("kvo-sandbox").getFullPathName().toStdString();
    const Run run = measure ({ sandbox, "-e", "service " + tree.getFullPathName().toStdString(), "--", self, "--inside", std::to_string (rounds) });
    tree.deleteRecursively();
    return run.status;
}
