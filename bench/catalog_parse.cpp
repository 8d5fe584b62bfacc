// The catalog refresh on its largest document (1000 entries, just under the 256 KiB route
// limit), against bare baselines on the same bytes:
// - parseCatalog from JSON text, against the JSON parse alone (what the catalog model adds);
// - inside kvo-sandbox, with kvo-service serving the same catalog, the whole refresh (request,
//   parse included) against `curl -s` of the same URL.
#include "CatalogText.h"
#include "Timing.h"

#include <cstdio>
#include <cstdlib>

namespace
{
constexpr size_t routeLimit = 262144;

void parseFigures (const juce::String& text)
{
    const std::string bytes = text.toStdString();
    const int rounds = 50;
    const double bare = kvobench::meanPer<std::milli> (rounds, [&] { juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()))); });
    size_t listed = 0;
    const double store = kvobench::meanPer<std::milli> (rounds, [&] { listed = kvostore::parseCatalog (kvostore::parseJson (bytes.data(), bytes.size())).size(); });
    const juce::var parsed = kvostore::parseJson (bytes.data(), bytes.size());
    const double model = kvobench::meanPer<std::milli> (rounds, [&] { kvostore::parseCatalog (parsed); });
    std::printf ("catalog of %zu bytes, %zu listings\n", bytes.size(), listed);
    std::printf ("parse:   text to listings %.2f ms (listings from parsed JSON %.2f ms)   JSON parse alone %.2f ms   ratio %.2f\n",
                 store, model, bare, store / bare);
}

void refreshFigures (const juce::String& origin)
{
    const int rounds = 20;
    const double store = kvobench::meanPer<std::milli> (rounds, [&] { kvostore::parseCatalog (kvostore::request (origin, "/plugin-catalog.json", {}, nullptr)); });
    const juce::String command = "curl -s -o /dev/null '" + origin + "/plugin-catalog.json'";
    const double curl = kvobench::meanPer<std::milli> (rounds, [&] { std::system (command.toRawUTF8()); });
    std::printf ("refresh: request + parse %.2f ms   curl -s %.2f ms (process start included)   ratio %.2f\n", store, curl, store / curl);
}

// Writes the catalog into a scratch tree and runs this program again inside kvo-sandbox, with
// kvo-service answering the store's origins from that tree.
void refreshInSandbox (const juce::String& text)
{
    const juce::File self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    const juce::File sandbox = self.getSiblingFile ("kvo-sandbox");
    if (! sandbox.existsAsFile())
    {
        std::printf ("refresh: skipped, no kvo-sandbox beside this program\n");
        return;
    }
    const juce::File tree = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvo-bench-", "");
    tree.createDirectory();
    tree.getChildFile ("plugin-catalog.json").replaceWithText (text, false, false, "\n");
    juce::ChildProcess child;
    if (child.start (juce::StringArray { sandbox.getFullPathName(), "-e", "service " + tree.getFullPathName(), "--",
                                         self.getFullPathName(), "--refresh" }))
    {
        std::printf ("%s", child.readAllProcessOutput().toRawUTF8());
        child.waitForProcessToFinish (-1);
    }
    tree.deleteRecursively();
}
} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && juce::String (argv[1]) == "--refresh")
    {
        refreshFigures (kvostore::catalogOrigin);
        return 0;
    }
    const juce::String text = kvobench::catalogOfSize (routeLimit);
    parseFigures (text);
    std::fflush (stdout);
    refreshInSandbox (text);
    return 0;
}
