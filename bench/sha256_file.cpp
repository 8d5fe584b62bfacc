// SHA-256 of one large file: the store's fileSha256 against coreutils `sha256sum` and, as the
// limit of the processor, `openssl dgst -sha256`, each run as its own process on the same file
// from a warm page cache: throughput, peak memory, ratios, and the code path the store took.
//   bench_sha256_file [MiB [rounds]]   (default 64 MiB, 3 rounds, best of each; quoted: 512)
//   bench_sha256_file --hash FILE      (the store's side, run by the above)
// Under an emulator (the armhf build under qemu-arm) set KVO_BENCH_EMULATOR=qemu-arm and
// KVO_BENCH_TOOLS to a folder with that architecture's sha256sum and openssl, so every side
// runs under the same emulator.
#include "Measure.h"
#include "install/Packages.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using kvobench::Run;

void writeRandom (const juce::File& file, int mebibytes)
{
    juce::FileOutputStream out (file);
    out.setPosition (0);
    out.truncate();
    juce::HeapBlock<char> block (1 << 20);
    juce::Random random (1);
    for (int i = 0; i < mebibytes; ++i)
    {
        random.fillBitsRandomly (block.get(), 1 << 20);
        out.write (block.get(), 1 << 20);
    }
}

std::string fromEnvironment (const char* name, const char* otherwise)
{
    const char* value = std::getenv (name);
    return value != nullptr && *value != 0 ? value : otherwise;
}

// The command under the emulator, when there is one.
std::vector<std::string> emulated (std::vector<std::string> command)
{
    const std::string emulator = fromEnvironment ("KVO_BENCH_EMULATOR", "");
    if (! emulator.empty())
        command.insert (command.begin(), emulator);
    return command;
}

void report (const char* name, const Run& run, double megabytes, const Run& store)
{
    std::printf ("%-24s %9.2f %9.0f %12ld %16.2f\n", name, run.seconds, megabytes / run.seconds, run.peakKiB,
                 run.seconds / store.seconds);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--hash")
        return kvostore::fileSha256 (juce::File (argv[2])).length() == 64 ? 0 : 1;

    const int mebibytes = argc > 1 ? std::atoi (argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 3;
    const std::string self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    const std::string tools = fromEnvironment ("KVO_BENCH_TOOLS", "");
    const std::string prefix = tools.empty() ? "" : tools + "/";
    const juce::File file = juce::File::createTempFile ("kvo-bench-sha256");
    writeRandom (file, mebibytes);
    const std::string path = file.getFullPathName().toStdString();

    Run store, coreutils, openssl;
    for (int round = 0; round <= rounds; ++round)
    {
        // Round 0 only warms the page cache.
        const Run a = kvobench::measure (emulated ({ self, "--hash", path }), true);
        const Run b = kvobench::measure (emulated ({ prefix + "sha256sum", path }), true);
        const Run c = kvobench::measure (emulated ({ prefix + "openssl", "dgst", "-sha256", path }), true);
        if (round == 0)
            continue;
        kvobench::keepBest (store, a);
        kvobench::keepBest (coreutils, b);
        kvobench::keepBest (openssl, c);
    }
    file.deleteFile();
    if (store.status != 0 || coreutils.status != 0 || openssl.status != 0)
    {
        std::printf ("sha256 failed: store %d, sha256sum %d, openssl %d\n", store.status, coreutils.status, openssl.status);
        return 1;
    }
    const double megabytes = mebibytes * 1048576.0 / 1e6;
    std::printf ("SHA-256 of %d MiB, best of %d rounds; the store hashes on: %s\n", mebibytes, rounds,
                 kvostore::sha256Path().toRawUTF8());
    std::printf ("%-24s %9s %9s %12s %16s\n", "", "seconds", "MB/s", "peak KiB", "time / store");
    report ("store fileSha256", store, megabytes, store);
    report ("sha256sum", coreutils, megabytes, store);
    report ("openssl dgst -sha256", openssl, megabytes, store);
    std::printf ("store throughput: %.2fx sha256sum, %.2fx openssl dgst -sha256\n", coreutils.seconds / store.seconds,
                 openssl.seconds / store.seconds);
    return 0;
}
