// verifyExtract of a release package (mixed compressible and random files, built by kvo-publish)
// against `unzip -q` followed by `sha256sum -c` of the same files, each run as its own process
// for its wall time and peak resident memory.
//   bench_verify_extract [MiB]   (default 32; the quoted figure is 512)
//   bench_verify_extract --extract ZIP FOLDER   (the store's side, run by the above)
#include "Measure.h"
#include "ReleaseFolder.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdio>
#include <cstdlib>

namespace
{
// The product every extraction here is verified against.
const kvostore::Product& velbo = kvostore::products[1];

// The store's side, run in its own process: an uncaught exception from verifyExtract ends it
// through std::terminate, while a normal return always gives status 0.
int extract (const char* zip, const char* folder)
{
    std::atomic<bool> cancel { false };
    const auto staged = kvostore::verifyExtract (velbo, juce::File (zip), juce::File (folder),
                                                 kvostore::object ({ { "arch", "armv7" } }), cancel, {});
    // The staged checksums go one per line with a trailing newline into "checksums" beside the
    // extract folder, which is the scratch folder the baseline's sha256sum -c reads.
    juce::File (folder).getSiblingFile ("checksums").replaceWithText (staged.checksums.joinIntoString ("\n") + "\n", false, false, "\n");
    return 0;
}

} // namespace

int main (int argc, char** argv)
{
    if (argc == 4 && juce::String (argv[1]) == "--extract")
        return extract (argv[2], argv[3]);
    // A non-number argument gives 0 MiB through atoi.
    const int mebibytes = argc > 1 ? std::atoi (argv[1]) : 32;
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-verify");
    scratch.createDirectory();
    kvobench::writeReleaseFolder (scratch.getChildFile ("plugin"), mebibytes);
    const juce::File zip = scratch.getChildFile ("velbo.zip");
    const juce::String publish = "'" + self.getSiblingFile ("kvo-publish").getFullPathName() + "' package velbo '"
                                 + scratch.getChildFile ("plugin").getFullPathName() + "' '" + zip.getFullPathName() + "'";
    // Without the package there is nothing to measure, so a failed kvo-publish ends the run with
    // status 1.
    if (std::system (publish.toRawUTF8()) != 0)
        return 1;
    // After packaging only the zip is needed; the release folder is removed before either side
    // runs.
    scratch.getChildFile ("plugin").deleteRecursively();

    const juce::File player = scratch.getChildFile ("player");
    const juce::File plain = scratch.getChildFile ("plain");
    player.createDirectory();
    // The store must run before the baseline, because its extraction writes the checksums file the
    // baseline checks against.
    const kvobench::Run store = kvobench::measure ({ self.getFullPathName().toStdString(), "--extract", zip.getFullPathName().toStdString(),
                                                     player.getFullPathName().toStdString() });
    // sha256sum -c runs from inside the unzipped folder, so the paths listed in the checksums file
    // resolve against the baseline's own extracted tree.
    const juce::String plainCheck = "unzip -q '" + zip.getFullPathName() + "' -d '" + plain.getFullPathName() + "' && cd '"
                                    + plain.getFullPathName() + "' && sha256sum -c --quiet '"
                                    + scratch.getChildFile ("checksums").getFullPathName() + "'";
    const kvobench::Run baseline = kvobench::measure ({ "sh", "-c", plainCheck.toStdString() });
    // A failed side is reported, but the timings are still printed and the program still returns
    // 0.
    if (store.status != 0 || baseline.status != 0)
        std::printf ("failed: store status %d, baseline status %d\n", store.status, baseline.status);
    std::printf ("verifyExtract of a %d MiB package (%lld bytes zipped): store %.2f s, %ld KiB peak   "
                 "unzip + sha256sum -c %.2f s, %ld KiB peak   time ratio %.2f\n",
                 mebibytes, (long long) zip.getSize(), store.seconds, store.peakKiB, baseline.seconds, baseline.peakKiB,
                 store.seconds / baseline.seconds);
    scratch.deleteRecursively();
    return 0;
}
