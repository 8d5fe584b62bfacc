// SHA-256 of one large file through the store's hashing (libsodium, 16 KiB reads) against
// coreutils `sha256sum` on the same file, both from a warm page cache.
//   bench_sha256_file [MiB]   (default 64; the figure quoted for packages is 512)
#include "install/Packages.h"
#include "segments_timing.h"

#include <cstdio>
#include <cstdlib>

namespace
{
using kvobench::seconds;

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
} // namespace

int main (int argc, char** argv)
{
    const int mebibytes = argc > 1 ? std::atoi (argv[1]) : 64;
    const juce::File file = juce::File::createTempFile ("kvo-bench-sha256");
    writeRandom (file, mebibytes);
    const juce::String command = "sha256sum '" + file.getFullPathName() + "' > /dev/null";

    // One pass of each first, so both read from the page cache.
    kvostore::fileSha256 (file);
    std::system (command.toRawUTF8());
    juce::String hash;
    const double store = seconds ([&] { hash = kvostore::fileSha256 (file); });
    const double baseline = seconds ([&] { std::system (command.toRawUTF8()); });
    const double size = mebibytes * 1048576.0 / 1e6;
    std::printf ("sha256 of %d MiB: store %.0f MB/s   sha256sum %.0f MB/s   throughput ratio %.2f\n", mebibytes,
                 size / store, size / baseline, baseline / store);
    file.deleteFile();
    return hash.length() == 64 ? 0 : 1;
}
