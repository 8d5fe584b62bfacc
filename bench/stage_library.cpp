// stageTavorinLibrary of a factory library in 32 signed segments, served by kvo-service on the
// simulated MPC, against the shell pipeline for the same work in the same run: `curl` and
// `sha256sum` per segment, `cat`, `sha256sum` of the whole and `unzip`. Each side runs as its own
// process: wall time, their ratio, and each side's peak resident memory (the store streams every
// file through fixed buffers, so its peak must not follow the library's size).
//   bench_stage_library [MiB [rounds]]   (default 128 MiB, the smallest whole library of the
//                                          release build, and 2 rounds; the quoted figure is 512)
#include "Measure.h"
#include "client/StoreClient.h"
#include "library/SampleLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using kvobench::Run;

constexpr int parts = 32;
constexpr int64_t bankLimit = 32LL << 20;   // expansion banks fill the library beyond the ROM
const char* const version = "1";

// The store's side: one whole staging into an empty stage folder.
int stage (const char* stageFolder)
{
    std::atomic<bool> cancel { false };
    try
    {
        kvostore::stageTavorinLibrary (juce::File (stageFolder), cancel, [] (const juce::String&) {});
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "%s\n", error.what());
        return 1;
    }
}

// The engineer's pipeline for the same segments: fetch and check each, join, check, unpack, and
// leave what the store leaves (the library, no segments, no archive).
juce::String pipeline (const juce::File& stageFolder)
{
    const juce::String base = juce::String (kvostore::tavorinUpdatesOrigin) + "/v1/tavorin/library/";
    juce::String script = "cd '" + stageFolder.getFullPathName() + "' && curl -sf -o current '" + base + "current' && ";
    juce::String names;
    for (int i = 0; i < parts; ++i)
    {
        const juce::String name = juce::String (i).paddedLeft ('0', 2) + ".bin";
        script << "curl -sf -o " << name << " '" << base << version << "/" << name << "' && sha256sum " << name << " >/dev/null && ";
        names << name << " ";
    }
    script << "cat " << names << "> library.zip && rm " << names << "&& sha256sum library.zip >/dev/null && "
           << "unzip -q library.zip -d library && rm library.zip";
    return script;
}

int inside (const std::string& self, const juce::File& stageFolder, int rounds)
{
    const auto clear = [&] { stageFolder.deleteRecursively(); stageFolder.createDirectory(); };
    const std::string script = pipeline (stageFolder).toStdString();
    Run store, baseline;
    bool staged = true;
    for (int round = 0; round < rounds; ++round)
    {
        clear();
        kvobench::keepBest (store, kvobench::measure ({ self, "--stage", stageFolder.getFullPathName().toStdString() }));
        staged = staged && kvostore::libraryComplete (stageFolder.getChildFile ("library"))
                 && stageFolder.getChildFile ("library-checksums").existsAsFile();
        clear();
        kvobench::keepBest (baseline, kvobench::measure ({ "sh", "-c", script }));
    }
    clear();
    if (store.status != 0 || baseline.status != 0 || ! staged)
    {
        std::printf ("staging failed: store status %d%s, baseline status %d\n", store.status,
                     staged ? "" : " (library incomplete)", baseline.status);
        return 1;
    }
    std::printf ("%-50s %9s %12s\n", "", "seconds", "peak KiB");
    std::printf ("%-50s %9.2f %12ld\n", "store stageTavorinLibrary", store.seconds, store.peakKiB);
    std::printf ("%-50s %9.2f %12ld\n", "curl + sha256sum per part, cat, sha256sum, unzip", baseline.seconds, baseline.peakKiB);
    std::printf ("time ratio store / baseline: %.2f\n", store.seconds / baseline.seconds);
    return 0;
}

// The site of a library of about `mebibytes`: the ROM, 16 chunks and as many banks as fill it.
juce::var librarySite (int64_t mebibytes)
{
    const int64_t rest = std::max<int64_t> (0, (mebibytes << 20) - kvostore::tavorinRomBytes);
    const int64_t banks = (rest + bankLimit - 1) / bankLimit;
    const juce::var make = kvostore::object ({ { "expansion", juce::String (banks) + ":" + juce::String (banks > 0 ? rest / banks : 0) } });
    return kvostore::object ({ { "library", kvostore::object ({ { "make", make }, { "version", version }, { "parts", parts } }) } });
}
} // namespace

int main (int argc, char** argv)
{
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    if (argc == 3 && juce::String (argv[1]) == "--stage")
        return stage (argv[2]);
    if (argc == 4 && juce::String (argv[1]) == "--inside")
        return inside (self.getFullPathName().toStdString(), juce::File (argv[2]), std::atoi (argv[3]));
    // Nothing smaller than the ROM is a whole library.
    const int64_t mebibytes = std::max<int64_t> (argc > 1 ? std::atoll (argv[1]) : 128, kvostore::tavorinRomBytes >> 20);
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 2;
    const juce::File sandbox = self.getSiblingFile ("kvo-sandbox");
    if (! sandbox.existsAsFile())
    {
        std::printf ("stage library: skipped, no kvo-sandbox beside this program\n");
        return 0;
    }
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-library");
    scratch.getChildFile ("stage").createDirectory();
    scratch.getChildFile ("site.json").replaceWithText (juce::JSON::toString (librarySite (mebibytes)));
    const juce::File tree = scratch.getChildFile ("tree");
    const juce::String publish = "'" + self.getSiblingFile ("kvo-publish").getFullPathName() + "' site '"
                                 + scratch.getChildFile ("site.json").getFullPathName() + "' '" + tree.getFullPathName() + "'";
    int status = std::system (publish.toRawUTF8()) == 0 ? 0 : 1;
    if (status == 0)
    {
        int64_t archive = 0;
        for (const auto& part : tree.findChildFiles (juce::File::findFiles, true, "*.bin"))
            archive += part.getSize();
        std::printf ("library of %lld MiB in %d segments, a %.0f MB archive, best of %d rounds\n", (long long) mebibytes, parts,
                     (double) archive / 1e6, rounds);
        std::fflush (stdout);
        const kvobench::Run run = kvobench::measure ({ sandbox.getFullPathName().toStdString(), "-e",
                                                       "service " + tree.getFullPathName().toStdString(), "--", self.getFullPathName().toStdString(),
                                                       "--inside", scratch.getChildFile ("stage").getFullPathName().toStdString(), std::to_string (rounds) });
        status = run.status;
    }
    scratch.deleteRecursively();
    return status;
}
