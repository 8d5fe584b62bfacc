// One publish of the catalog page, which runs on every wheel step that changes the row: the
// selected product installed on the last of five drives, its release status served on loopback
// by kvo-service inside kvo-sandbox. Side by side: the same page's parts alone (locating the
// install on the drives, the release-status request) and `curl -s` of the same route.
#include "Timing.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/NativeInstall.h"
#include "plugin/Store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace
{

// Runs inside the sandbox, against the service and drives that main sets up, and prints one line
// of labels and one line of timings.
void figures()
{
    using namespace kvostore;
    std::unique_ptr<Store> store (new Store());
    // The store's own module folder sits on /nvme, the first drive, while the product is installed
    // on /media/B, the last, so locating it has to look past every other drive.
    store->moduleFolder = juce::File ("/nvme/VST2 Plugins/KVO - VST - Benchbazaar");
    Listing velbo;
    velbo.slug = "velbo";
    velbo.name = "Velbo";
    velbo.released = true;
    velbo.art = 2;
    // Points the listing at the same delivery entry, products[1], that the locate step below uses.
    velbo.delivery = &products[1];
    store->catalog = { velbo };
    store->selected = "velbo";

    const int rounds = 50;
    const double publish = kvobench::meanPer<std::milli> (rounds, [&] { publishBrowser (*store); });
    // Prints the two labels the last publish left, so a wrong page shows up beside its timing.
    std::printf ("publishBrowser: \"%s\", \"%s\"\n", store->labels[layout::installedLabel].toRawUTF8(),
                 store->labels[layout::updateVersion].toRawUTF8());
    const double locate = kvobench::meanPer<std::milli> (rounds, [&] { recognizedInstallation (destination (*store, products[1], {}, false), products[1]); });
    const juce::String route = "/api/velbo/release-status/armv7";
    const double status = kvobench::meanPer<std::milli> (rounds, [&] { request (deliveryOrigin, route, {}, nullptr); });
    const juce::String command = "curl -s -o /dev/null '" + juce::String (deliveryOrigin) + route + "'";
    // Each round starts a shell and a curl process, so this figure includes process start-up as
    // well as the request.
    const double curl = kvobench::meanPer<std::milli> (rounds, [&] { std::system (command.toRawUTF8()); });
    std::printf ("publish %.2f ms   (locate on drives %.3f ms + release status request %.2f ms)   curl -s %.2f ms   ratio to curl %.2f\n",
                 publish, locate, status, curl, publish / curl);
}
} // namespace

int main (int argc, char** argv)
{
    // The sandboxed child re-enters here; the outer run only builds the sandbox and relays output.
    if (argc > 1 && juce::String (argv[1]) == "--inside")
    {
        figures();
        return 0;
    }
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const juce::File sandbox = self.getSiblingFile ("kvo-sandbox");
    if (! sandbox.existsAsFile())
    {
        std::printf ("skipped: no kvo-sandbox beside this program\n");
        return 0;
    }
    const juce::File tree = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvo-bench-page", "");
    // create() makes the missing parent folders and an empty file, which replaceWithText then
    // fills with the release-status body served at that route.
    tree.getChildFile ("api/velbo/release-status/armv7").create();
    tree.getChildFile ("api/velbo/release-status/armv7")
        .replaceWithText (R"({"available": true, "schema": 1, "product": "velbo", "arch": "armv7", "version": "1.3.0"})");
    juce::StringArray command { sandbox.getFullPathName() };
    // One service over the tree, five drives in order, and Velbo 1.2.0 on /media/B, older than the
    // served 1.3.0.
    for (const juce::String line : { "service " + tree.getFullPathName(), juce::String ("drive /nvme"), juce::String ("drive /sdcard"),
                                     juce::String ("drive /storage"), juce::String ("drive /media/A"), juce::String ("drive /media/B"),
                                     juce::String ("plugin /media/B velbo version=1.2.0") })
        command.addArray ({ "-e", line });
    command.addArray ({ "--", self.getFullPathName(), "--inside" });
    juce::ChildProcess child;
    if (child.start (command))
    {
        // readAllProcessOutput returns only once the child's output closes, so both printed lines
        // arrive here together.
        std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
        child.waitForProcessToFinish (-1);
    }
    tree.deleteRecursively();
    return 0;
}
