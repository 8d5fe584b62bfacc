// assembleSegments of a six-part package served by kvo-service on the simulated MPC, through
// fetchPackage, against `curl` of the same six parts plus `cat` and `sha256sum` (each part and
// the whole, as the store checks them).
//   bench_segments_assemble [MiB per part]   (default 8; the quoted figure is 64)
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"
#include "segments_timing.h"

#include <cstdio>
#include <cstdlib>

namespace
{
using kvobench::seconds;

int inside (const char* stageFolder)
{
    const juce::File stage (stageFolder);
    std::atomic<bool> cancel { false };
    const juce::var order = kvostore::object ({ { "product", "pell" }, { "arch", "armv7" } });
    const double store = seconds ([&] { kvostore::fetchPackage (kvostore::products[3], order, stage.getChildFile ("release.zip"), stage, cancel, [] (auto&) {}); });

    const juce::String base = juce::String (kvostore::deliveryOrigin) + "/api/pell/package-part/";
    juce::String script = "cd '" + stage.getFullPathName() + "' && ";
    for (int i = 0; i < 6; ++i)
        script << "curl -sf -o p" << i << " '" << base << i << "' && ";
    script << "cat p0 p1 p2 p3 p4 p5 > whole && sha256sum p0 p1 p2 p3 p4 p5 whole > /dev/null";
    const double baseline = seconds ([&] { std::system (script.toRawUTF8()); });
    const double size = (double) stage.getChildFile ("release.zip").getSize();
    std::printf ("six parts, %.0f MB: fetchPackage %.2f s (%.0f MB/s)   curl + cat + sha256sum %.2f s (%.0f MB/s)   time ratio %.2f\n",
                 size / 1e6, store, size / 1e6 / store, baseline, size / 1e6 / baseline, store / baseline);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc == 3 && juce::String (argv[1]) == "--inside")
        return inside (argv[2]);
    const int perPart = argc > 1 ? std::atoi (argv[1]) : 8;
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const juce::File sandbox = self.getSiblingFile ("kvo-sandbox");
    if (! sandbox.existsAsFile())
    {
        std::printf ("segments: skipped, no kvo-sandbox beside this program\n");
        return 0;
    }
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-segments");
    scratch.getChildFile ("stage").createDirectory();
    {
        juce::FileOutputStream out (scratch.getChildFile ("pell.zip"));
        juce::HeapBlock<char> block (1 << 20);
        juce::Random random (5);
        for (int i = 0; i < 6 * perPart; ++i)
        {
            random.fillBitsRandomly (block.get(), 1 << 20);
            out.write (block.get(), 1 << 20);
        }
    }
    const juce::File tree = scratch.getChildFile ("tree");
    const juce::String segment = "'" + self.getSiblingFile ("kvo-publish").getFullPathName() + "' segment --version 1.0.0 package '"
                                 + scratch.getChildFile ("pell.zip").getFullPathName() + "' '" + tree.getChildFile ("api/pell").getFullPathName() + "'";
    if (std::system (segment.toRawUTF8()) != 0)
        return 1;
    juce::ChildProcess child;
    if (child.start (juce::StringArray { sandbox.getFullPathName(), "-e", "service " + tree.getFullPathName(), "--",
                                         self.getFullPathName(), "--inside", scratch.getChildFile ("stage").getFullPathName() }))
    {
        std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
        child.waitForProcessToFinish (-1);
    }
    scratch.deleteRecursively();
    return 0;
}
