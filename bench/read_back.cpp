// What reading a staged library back from the medium costs: the store's check of every file
// (its pages written out and dropped, then read and hashed) against `sha256sum` of the same
// files from a cold cache (after `sync` and dropping every cache), each as its own process, on a
// library-shaped set of files: one large ROM file and many small chunks.
//   bench_read_back [MiB [chunks]]   (default 256 MiB and 2000 chunks of 64 KiB; needs root for
//                                     the cold cache; the folder is ${BENCH_TMP:-/tmp})
//   bench_read_back --check LIST     (the store's side, run by the above)
#include "Measure.h"
#include "install/Packages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using kvobench::Run;

void writeRandom (const juce::File& file, int64_t bytes, juce::Random& random)
{
    juce::FileOutputStream out (file);
    juce::HeapBlock<char> block (1 << 20);
    for (int64_t left = bytes; left > 0; left -= 1 << 20)
    {
        random.fillBitsRandomly (block.get(), 1 << 20);
        out.write (block.get(), (size_t) juce::jmin<int64_t> (left, 1 << 20));
    }
}

// The store's side: every file of the list read back from the medium and compared with its line.
int check (const char* listPath)
{
    const juce::File list (listPath);
    const juce::File folder = list.getParentDirectory().getChildFile ("library");
    for (const auto& line : juce::StringArray::fromLines (list.loadFileAsString().trimEnd()))
    {
        const juce::File file = folder.getChildFile (line.fromFirstOccurrenceOf ("  ", false, false));
        if (kvostore::fileSha256 (file, kvostore::ReadFrom::medium) != line.upToFirstOccurrenceOf ("  ", false, false))
        {
            std::fprintf (stderr, "mismatch: %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
    }
    return 0;
}

int compare (int64_t mebibytes, int chunks)
{
    const char* base = std::getenv ("BENCH_TMP");
    const juce::File work = juce::File (base != nullptr ? base : "/tmp").getNonexistentChildFile ("kvo-bench-read-back", "");
    const juce::File library = work.getChildFile ("library");
    library.getChildFile ("FactoryChunks").createDirectory();
    juce::Random random (7);
    const int64_t chunkBytes = 64 << 10;
    writeRandom (library.getChildFile ("ROM-decoded.bin"), (mebibytes << 20) - chunks * chunkBytes, random);
    for (int i = 0; i < chunks; ++i)
        writeRandom (library.getChildFile ("FactoryChunks/" + juce::String (i) + ".json"), chunkBytes, random);
    const juce::File list = work.getChildFile ("library-checksums");
    juce::String lines;
    for (const auto& entry : juce::RangedDirectoryIterator (library, true, "*", juce::File::findFiles))
        lines << kvostore::fileSha256 (entry.getFile()) << "  " << entry.getFile().getRelativePathFrom (library) << "\n";
    list.replaceWithText (lines);

    const std::string cold = "sync && echo 3 >/proc/sys/vm/drop_caches";
    const std::string self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    // Both sides start from the same cold cache; the store then writes its (clean) pages out and
    // drops them itself, as it does right after extracting.
    kvobench::measure ({ "sh", "-c", cold });
    const Run store = kvobench::measure ({ self, "--check", list.getFullPathName().toStdString() });
    kvobench::measure ({ "sh", "-c", cold });
    const Run baseline = kvobench::measure ({ "sh", "-c", "cd '" + library.getFullPathName().toStdString()
                                                             + "' && sha256sum --quiet -c '" + list.getFullPathName().toStdString() + "'" },
                                            true);
    work.deleteRecursively();
    if (store.status != 0 || baseline.status != 0)
    {
        std::printf ("read-back failed: store status %d, baseline status %d\n", store.status, baseline.status);
        return 1;
    }
    std::printf ("%lld MiB in %d files, SHA-256 on %s\n", (long long) mebibytes, chunks + 1,
                 kvostore::sha256Path().toRawUTF8());
    std::printf ("%-46s %9s %10s %12s\n", "", "seconds", "MB/s", "peak KiB");
    const double megabytes = (double) (mebibytes << 20) / 1e6;
    std::printf ("%-46s %9.2f %10.0f %12ld\n", "store read-back (fsync, drop, read, hash)", store.seconds,
                 megabytes / store.seconds, store.peakKiB);
    std::printf ("%-46s %9.2f %10.0f %12ld\n", "sha256sum -c from a cold cache", baseline.seconds,
                 megabytes / baseline.seconds, baseline.peakKiB);
    std::printf ("ratio store / sha256sum: %.2f\n", store.seconds / baseline.seconds);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 3 && std::string (argv[1]) == "--check")
        return check (argv[2]);
    const int64_t mebibytes = argc > 1 ? std::atoll (argv[1]) : 256;
    const int chunks = argc > 2 ? std::atoi (argv[2]) : 2000;
    if (mebibytes * 16 < chunks || chunks < 1)
    {
        std::printf ("usage: bench_read_back [MiB [chunks]] with at least 64 KiB per chunk\n");
        return 2;
    }
    return compare (mebibytes, chunks);
}
