// A large drum kit saved by the store (download of kit.zip, the archive checks, extraction into a
// stage, the move into the download folder) against `curl -s -o` plus `unzip -q` of the same
// archive, both on the simulated MPC with kvo-service on loopback: wall time, ratio, peak memory.
//   bench_drums_download [MiB [rounds [sounds]]]   (default 200 MiB, 3 rounds, 20 sounds; the best
//   round of each; 20000 sounds shows the cost per entry of the largest kit the store takes)
#include "Measure.h"
#include "client/StoreClient.h"
#include "drums/DrumKits.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
using kvobench::Run;

const char* const kitId = "bench-kit";

// A catalog of one kit whose archive holds `mebibytes` of sounds, half noise and half silence,
// so the archive is neither all stored nor all deflated.
void writeTree (const juce::File& tree, int64_t mebibytes, int sounds)
{
    juce::Array<juce::var> samples;
    juce::ZipFile::Builder builder;
    juce::Random random (7);
    const juce::File staging = tree.getSiblingFile ("kvo-bench-sounds");
    staging.createDirectory();
    for (int i = 0; i < sounds; ++i)
    {
        const juce::String name = "Sound " + juce::String (i + 1);
        juce::MemoryBlock bytes (static_cast<size_t> (mebibytes * 1048576 / sounds), true);
        if (i % 2 == 0)
            random.fillBitsRandomly (bytes.getData(), bytes.getSize());
        const juce::File file = staging.getChildFile (name + ".wav");
        file.replaceWithData (bytes.getData(), bytes.getSize());
        builder.addFile (file, 6, "Hits " + juce::String (i / 100) + "/" + name + ".wav");
        // The catalog lists a kit's first sounds only (it takes at most 10,000); the archive holds all.
        if (i < 100)
            samples.add (kvostore::object ({ { "id", "s" + juce::String (i + 1) }, { "name", name }, { "group", "Hits " + juce::String (i / 100) },
                                             { "format", "wav" } }));
    }
    const juce::var kit = kvostore::object ({ { "id", kitId }, { "name", "Bench Kit" }, { "genre", "trap" }, { "samples", samples } });
    const juce::var catalog = kvostore::object ({ { "schema", 1 }, { "kits", juce::Array<juce::var> { kit } } });
    const juce::File folder = tree.getChildFile ("drum-kits");
    folder.getChildFile (kitId).createDirectory();
    folder.getChildFile ("catalog-v2.json").replaceWithText (juce::JSON::toString (catalog));
    juce::FileOutputStream zip (folder.getChildFile (kitId).getChildFile ("kit.zip"));
    builder.writeToStream (zip, nullptr);
    staging.deleteRecursively();
}

// The store's side, run as its own process so its peak memory is its own.
int save (const juce::String& tree, const juce::String& folder)
{
    kvostore::DrumBrowser drums;
    try
    {
        const juce::var document = juce::JSON::parse (juce::File (tree).getChildFile ("drum-kits/catalog-v2.json"));
        drums.catalog = kvostore::parseDrumKits (document);
        drums.destination = juce::File (folder);
        kvostore::downloadDrums (drums, drums.catalog.front(), nullptr);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf (stderr, "%s\n", error.what());
        return 1;
    }
}

int compare (const std::string& self, const std::string& tree, int rounds)
{
    const std::string url = std::string (kvostore::drumKitOrigin) + "/drum-kits/" + kitId + "/kit.zip";
    const std::string folder = "/nvme/Kits";
    const std::string zip = std::string (std::getenv ("KVO_SANDBOX_WORK")) + "/kit.zip";
    const std::string baseline = "curl -s -o '" + zip + "' '" + url + "' && unzip -q -o '" + zip + "' -d /nvme/Plain";
    Run store, plain;
    for (int round = 0; round < rounds; ++round)
    {
        std::system ("rm -rf /nvme/Kits /nvme/Plain && mkdir -p /nvme/Kits /nvme/Plain");
        kvobench::keepBest (store, kvobench::measure ({ self, "--save", tree, folder }));
        kvobench::keepBest (plain, kvobench::measure ({ "sh", "-c", baseline }));
    }
    if (store.status != 0 || plain.status != 0)
    {
        std::printf ("kit download failed: store status %d, baseline status %d\n", store.status, plain.status);
        return 1;
    }
    std::printf ("%-26s %10s %14s\n", "", "seconds", "peak RSS KiB");
    std::printf ("%-26s %10.2f %14ld\n", "store kit download", store.seconds, store.peakKiB);
    std::printf ("%-26s %10.2f %14ld\n", "curl + unzip (baseline)", plain.seconds, plain.peakKiB);
    std::printf ("time ratio store / baseline: %.3f\n", store.seconds / plain.seconds);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const std::string self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    if (argc == 4 && std::string (argv[1]) == "--save")
        return save (argv[2], argv[3]);
    if (argc == 4 && std::string (argv[1]) == "--inside")
        return compare (self, argv[2], std::atoi (argv[3]));

    const int64_t mebibytes = argc > 1 ? std::atoll (argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi (argv[2]) : 3;
    const int sounds = argc > 3 ? std::atoi (argv[3]) : 20;
    const juce::File tree = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvo-bench-drums", "");
    writeTree (tree, mebibytes, sounds);
    std::printf ("drum kit of %d sounds, %lld MiB (%lld MiB compressed) saved into /nvme/Kits, best of %d rounds\n",
                 sounds, static_cast<long long> (mebibytes),
                 static_cast<long long> (tree.getChildFile ("drum-kits").getChildFile (kitId).getChildFile ("kit.zip").getSize() >> 20), rounds);
    std::fflush (stdout);
    const std::string sandbox = juce::File (self).getSiblingFile ("kvo-sandbox").getFullPathName().toStdString();
    const std::string path = tree.getFullPathName().toStdString();
    // Room for the archive and two unpacked copies, and inodes (one per 16 KiB) for two copies of every sound.
    const Run run = kvobench::measure ({ sandbox, "-e", "service " + path, "-e", "drive /nvme size=" + std::to_string (mebibytes * 3 + 64 + sounds / 16),
                                         "--", self, "--inside", path, std::to_string (rounds) });
    tree.deleteRecursively();
    return run.status;
}
