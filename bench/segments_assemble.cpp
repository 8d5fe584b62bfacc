// assembleSegments of a six-part package served by kvo-service on the simulated MPC, through
// fetchPackage, against `curl` of the same six parts plus `cat` and `sha256sum` (each part and
// the whole, as the store checks them), each run as its own process: wall time, ratio, peak memory.
//   bench_segments_assemble [MiB per part [rounds]]   (default 8 MiB, 2 rounds; quoted: 64)
#include "Measure.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using kvobench::Run;

// The store's side: one segmented package download into the stage.
int fetch (const char* stageFolder)
{
    const juce::File stage (stageFolder);
    std::atomic<bool> cancel { false };
    const juce::var order = kvostore::object ({ { "product", "pell" }, { "arch", "armv7" } });
    try
    {
        // Any failure of the download or its checks surfaces as an exception, which turns into
        // exit status 1 for the measuring parent; the progress callback ignores every report.
        kvostore::fetchPackage (kvostore::products[3], order, stage.getChildFile ("release.zip"), stage, cancel, [] (auto&) {});
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "%s\n", error.what());
        return 1;
    }
}

// Runs inside the sandbox beside kvo-service and keeps the best of `rounds` runs of each side.
int inside (const std::string& self, const char* stageFolder, int rounds)
{
    const juce::File stage (stageFolder);
    const juce::String base = juce::String (kvostore::deliveryOrigin) + "/api/pell/package-part/";
    juce::String script = "cd '" + stage.getFullPathName() + "' && ";
    // With -f, curl exits nonzero on an HTTP error, so the && chain stops and the baseline's
    // status shows the failure.
    for (int i = 0; i < 6; ++i)
        script << "curl -sf -o p" << i << " '" << base << i << "' && ";
    script << "cat p0 p1 p2 p3 p4 p5 > whole && sha256sum p0 p1 p2 p3 p4 p5 whole > /dev/null";
    // Empties the stage before each side, so neither finds the other's files or its own from a
    // previous round.
    const std::string clear = "rm -f '" + stage.getFullPathName().toStdString() + "'/*";

    Run store, baseline;
    double size = 0;
    for (int round = 0; round < rounds; ++round)
    {
        std::system (clear.c_str());
        kvobench::keepBest (store, kvobench::measure ({ self, "--fetch", stageFolder }));
        // The size of the store's assembled file sets the MB/s of both rows, so they divide the
        // same byte count.
        size = (double) stage.getChildFile ("release.zip").getSize();
        std::system (clear.c_str());
        kvobench::keepBest (baseline, kvobench::measure ({ "sh", "-c", script.toStdString() }));
    }
    std::system (clear.c_str());
    if (store.status != 0 || baseline.status != 0)
    {
        std::printf ("segments failed: store status %d, baseline status %d\n", store.status, baseline.status);
        return 1;
    }
    // With the default 8 MiB per part, the package is 6 × 8 × 1048576 = 50331648 bytes, printed as
    // 50 MB.
    std::printf ("six parts, %.0f MB, best of %d rounds\n", size / 1e6, rounds);
    std::printf ("%-30s %9s %9s %12s\n", "", "seconds", "MB/s", "peak KiB");
    std::printf ("%-30s %9.2f %9.0f %12ld\n", "store fetchPackage", store.seconds, size / 1e6 / store.seconds, store.peakKiB);
    std::printf ("%-30s %9.2f %9.0f %12ld\n", "curl + cat + sha256sum", baseline.seconds, size / 1e6 / baseline.seconds, baseline.peakKiB);
    std::printf ("time ratio store / baseline: %.2f\n", store.seconds / baseline.seconds);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    if (argc == 3 && juce::String (argv[1]) == "--fetch")
        return fetch (argv[2]);
    if (argc == 4 && juce::String (argv[1]) == "--inside")
        return inside (self.getFullPathName().toStdString(), argv[2], std::atoi (argv[3]));
    // atoi gives 0 for a non-number, which writes an empty package; rounds of 0 leave both runs
    // unmeasured.
    const int perPart = argc > 1 ? std::atoi (argv[1]) : 8;
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 2;
    const juce::File sandbox = self.getSiblingFile ("kvo-sandbox");
    if (! sandbox.existsAsFile())
    {
        std::printf ("segments: skipped, no kvo-sandbox beside this program\n");
        return 0;
    }
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-segments");
    // Making the stage folder also makes the scratch folder above it, whose path createTempFile
    // only named.
    scratch.getChildFile ("stage").createDirectory();
    {
        juce::FileOutputStream out (scratch.getChildFile ("pell.zip"));
        juce::HeapBlock<char> block (1 << 20);
        juce::Random random (5);
        // Random bytes, 1 MiB at a time, 6 × perPart times, with a fixed seed, so every run
        // segments the same content.
        for (int i = 0; i < 6 * perPart; ++i)
        {
            random.fillBitsRandomly (block.get(), 1 << 20);
            out.write (block.get(), 1 << 20);
        }
    }
    const juce::File tree = scratch.getChildFile ("tree");
    // kvo-publish cuts the package into the served tree under api/pell, where the six package-part
    // routes are read from.
    const juce::String segment = "'" + self.getSiblingFile ("kvo-publish").getFullPathName() + "' segment --version 1.0.0 package '"
                                 + scratch.getChildFile ("pell.zip").getFullPathName() + "' '" + tree.getChildFile ("api/pell").getFullPathName() + "'";
    if (std::system (segment.toRawUTF8()) != 0)
        return 1;
    juce::ChildProcess child;
    // The sandbox gets only the service and no drives; the stage folder and round count go to the
    // inner run as arguments.
    if (child.start (juce::StringArray { sandbox.getFullPathName(), "-e", "service " + tree.getFullPathName(), "--",
                                         self.getFullPathName(), "--inside", scratch.getChildFile ("stage").getFullPathName(),
                                         juce::String (rounds) }))
    {
        std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
        child.waitForProcessToFinish (-1);
    }
    // Removes the package, the served tree and the stage together.
    scratch.deleteRecursively();
    return 0;
}
