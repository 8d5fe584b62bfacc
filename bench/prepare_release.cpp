// The whole preparation of a Velbo release on the simulated MPC, as a musician starts it (Install,
// the drive picker, the download, verification and staging until Apply + Restart is offered),
// against the shell pipeline an engineer would script for the same work on the same service:
// `curl -o` of the package, `sha256sum` of it, `unzip`, and `sha256sum -c` of the files. Each
// side runs as its own process for its wall time and peak resident memory. The same tree is
// served in turn by kvo-service and by nginx with the site configuration makers are given, so a
// maker's stock server is measured against the reference service in the same run.
//   bench_prepare_release [MiB]   (default 32; the quoted figure is 512)
#include "Measure.h"
#include "ReleaseFolder.h"
#include "client/StoreClient.h"

#include <cstdio>
#include <cstdlib>

namespace
{
const char* const drive = "/media/BENCH";

// The store's side: kvo-host loads the store from its drive and is pressed through the install.
const char* const script = R"(press refresh
wait-label statusLabel 'Store catalog refreshed' 60000
press firstProduct
wait-label installedLabel 'Available' 60000
wait-value actionState 0.1666667 60000
press prepare
wait-value driveNotice 1 60000
press chooseDrive1
wait-value actionState 0.3333333 600000
)";

const char* const servers[] = { "kvo-service", "nginx" };

// Inside the sandbox: both sides, one after the other, on the same drive and service; their
// figures go to scratch/figures-SERVER for the table outside.
int compare (const juce::File& self, const juce::File& scratch, const juce::String& server)
{
    const juce::File host = self.getSiblingFile ("kvo-host");
    const juce::File commands = scratch.getChildFile ("prepare.kvo");
    commands.replaceWithText (script, false, false, "\n");
    const kvobench::Run store = kvobench::measure ({ host.getFullPathName().toStdString(),
                                                     "/nvme/VST2 Plugins/KVO - VST - Benchbazaar/kvo_store.so", "--script",
                                                     commands.getFullPathName().toStdString() }, true);
    // Closing the store discards its unapplied stage, so the drive holds nothing else now.
    if (store.status != 0 || juce::File (drive).findChildFiles (juce::File::findDirectories, false, ".kvo-store-*").size() != 0)
    {
        std::printf ("failed: the store's preparation ended with status %d\n", store.status);
        return 1;
    }
    const juce::File checksums = scratch.getChildFile ("checksums");
    const juce::String plain = juce::File (drive).getChildFile ("plain").getFullPathName();
    const juce::String pipeline = "mkdir '" + plain + "' && cd '" + plain + "' && curl -s -f -d '{\"product\": \"velbo\"}' -o release.zip "
                                  + kvostore::deliveryOrigin + "/api/velbo/package && sha256sum release.zip >/dev/null"
                                  + " && mkdir player && cd player && unzip -q ../release.zip && sha256sum -c --quiet '"
                                  + checksums.getFullPathName() + "'";
    const kvobench::Run baseline = kvobench::measure ({ "sh", "-c", pipeline.toStdString() });
    if (baseline.status != 0)
    {
        std::printf ("failed: the shell pipeline ended with status %d\n", baseline.status);
        return 1;
    }
    const juce::String figures = juce::String (store.seconds) + " " + juce::String (store.peakKiB) + " " + juce::String (baseline.seconds)
                                 + " " + juce::String (baseline.peakKiB);
    return scratch.getChildFile ("figures-" + server).replaceWithText (figures) ? 0 : 1;
}

// Both servers' figures side by side, and the store's time through nginx against kvo-service's.
void printFigures (const juce::File& scratch)
{
    std::printf ("preparation of a %lld byte package; baseline: curl + sha256sum + unzip + sha256sum -c\n",
                 (long long) scratch.getChildFile ("size").loadFileAsString().getLargeIntValue());
    std::printf ("%-12s %9s %15s %11s %18s %17s\n", "served by", "store s", "store peak KiB", "baseline s", "baseline peak KiB",
                 "store / baseline");
    double storeSeconds[2] = {};
    for (int i = 0; i < 2; ++i)
    {
        const juce::File figures = scratch.getChildFile ("figures-" + juce::String (servers[i]));
        const auto words = juce::StringArray::fromTokens (figures.loadFileAsString(), " ", "");
        storeSeconds[i] = words[0].getDoubleValue();
        std::printf ("%-12s %9.2f %15s %11.2f %18s %17.2f\n", servers[i], storeSeconds[i], words[1].toRawUTF8(),
                     words[2].getDoubleValue(), words[3].toRawUTF8(), storeSeconds[i] / words[2].getDoubleValue());
    }
    std::printf ("store's preparation served by nginx / by kvo-service: %.2f\n", storeSeconds[1] / storeSeconds[0]);
}
} // namespace

int main (int argc, char** argv)
{
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    if (argc == 4 && juce::String (argv[1]) == "--inside")
        return compare (self, juce::File (argv[2]), argv[3]);

    const int mebibytes = argc > 1 ? std::atoi (argv[1]) : 32;
    const juce::File scratch = juce::File::createTempFile ("kvo-bench-prepare");
    scratch.createDirectory();
    kvobench::writeReleaseFolder (scratch.getChildFile ("velbo"), mebibytes);
    const juce::var site = kvostore::object ({
        { "catalog", juce::Array<juce::var> { kvostore::object ({ { "id", "velbo" }, { "name", "Velbo" }, { "visibility", "public" },
                                                                  { "release_status", "released" } }) } },
        { "releases", juce::Array<juce::var> { kvostore::object ({ { "product", "velbo" }, { "version", "1.0.0" } }) } },
        { "store", kvostore::object ({ { "version", "1.0.0" } }) },
        { "packages", juce::Array<juce::var> { kvostore::object ({ { "product", "velbo" }, { "folder", "velbo" } }) } },
    });
    scratch.getChildFile ("site.json").replaceWithText (juce::JSON::toString (site));
    const juce::File tree = scratch.getChildFile ("tree");
    const juce::String publish = "'" + self.getSiblingFile ("kvo-publish").getFullPathName() + "' site '"
                                 + scratch.getChildFile ("site.json").getFullPathName() + "' '" + tree.getFullPathName() + "'";
    if (std::system (publish.toRawUTF8()) != 0)
        return 1;
    // The list the engineer checks the unpacked files against: every file of the release.
    const juce::String list = "cd '" + scratch.getChildFile ("velbo").getFullPathName() + "' && find . -type f -printf '%P\\0' | xargs -0 sha256sum > '"
                              + scratch.getChildFile ("checksums").getFullPathName() + "'";
    if (std::system (list.toRawUTF8()) != 0)
        return 1;
    scratch.getChildFile ("velbo").deleteRecursively();
    scratch.getChildFile ("size").replaceWithText (juce::String (tree.getChildFile ("api/velbo/package").getSize()));

    // The BENCH drive is a real loop-mounted file system large enough for both sides' copies.
    const int driveMiB = 3 * mebibytes + 256;
    int status = 0;
    for (const char* server : servers)
    {
        const juce::String inside = "'" + self.getSiblingFile ("kvo-sandbox").getFullPathName() + "' -e 'service "
                                    + tree.getFullPathName() + " server=" + server + "' -e 'drive /nvme' -e 'drive " + drive + " size="
                                    + juce::String (driveMiB) + "' -e 'store /nvme version=1.0.0' -e data -- '"
                                    + self.getFullPathName() + "' --inside '" + scratch.getFullPathName() + "' " + server;
        if (status == 0 && std::system (inside.toRawUTF8()) != 0)
            status = 1;
    }
    if (status == 0)
        printFigures (scratch);
    scratch.deleteRecursively();
    return status;
}
