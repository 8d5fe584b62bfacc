// Peak memory on an archive whose end record points its directory at offset 0 of a large file:
// the zip reader opening it unchecked (what the store did before it checked the end record)
// against the store's kit and package paths, each run as its own process.
//   bench_forged_zip [MiB]   (default 256)
//   bench_forged_zip --open|--kit|--package FILE   (one side, run by the above)
#include "Measure.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "drums/DrumKits.h"
#include "install/Packages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{
int side (const juce::String& which, const juce::File& file)
{
    std::atomic<bool> cancel { false };
    const juce::File scratch = file.getSiblingFile ("out");
    scratch.createDirectory();
    try
    {
        if (which == "--open")
            return juce::ZipFile (file).getNumEntries() >= 0 ? 0 : 1;
        if (which == "--kit")
            kvostore::unpackDrumKit (file, scratch, cancel);
        else
            kvostore::verifyExtract (kvostore::products[1], file, scratch, kvostore::object ({ { "arch", "armv7" } }), cancel, {});
    }
    catch (const std::exception& error)
    {
        std::printf ("%s\n", error.what());
    }
    return 0;
}

// Zeros, then an end record for one entry whose directory is said to start at offset 0 and run
// up to the record.
bool writeForged (const juce::File& file, int64_t mebibytes)
{
    const int64_t size = mebibytes << 20;
    const uint32_t directory = static_cast<uint32_t> (size - 22);
    unsigned char end[22] = { 0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 1, 0, 1, 0 };
    for (int i = 0; i < 4; ++i)
        end[12 + i] = static_cast<unsigned char> (directory >> (8 * i));
    const int handle = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool written = handle >= 0 && ::ftruncate (handle, size) == 0 && ::pwrite (handle, end, sizeof (end), size - 22) == 22;
    if (handle >= 0)
        ::close (handle);
    return written;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 3)
        return side (argv[1], juce::File (argv[2]));
    const int mebibytes = argc > 1 ? std::atoi (argv[1]) : 256;
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-forged");
    scratch.createDirectory();
    const juce::File forged = scratch.getChildFile ("forged.zip");
    if (! writeForged (forged, mebibytes))
        return 1;
    const std::string path = forged.getFullPathName().toStdString();
    const kvobench::Run open = kvobench::measure ({ self.getFullPathName().toStdString(), "--open", path }, true);
    const kvobench::Run kit = kvobench::measure ({ self.getFullPathName().toStdString(), "--kit", path }, true);
    const kvobench::Run package = kvobench::measure ({ self.getFullPathName().toStdString(), "--package", path }, true);
    std::printf ("forged %d MiB archive, directory offset 0: zip reader unchecked %ld KiB peak   "
                 "kit path %ld KiB peak   package path %ld KiB peak\n",
                 mebibytes, open.peakKiB, kit.peakKiB, package.peakKiB);
    scratch.deleteRecursively();
    return 0;
}
