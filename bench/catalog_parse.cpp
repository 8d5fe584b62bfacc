// The catalog refresh on its largest document (1000 entries, just under the 256 KiB route
// limit), against bare baselines on the same bytes:
// - parseCatalog from JSON text, against the JSON parse alone (what the catalog model adds);
// - inside kvo-sandbox, with kvo-service serving the same catalog, the whole refresh (request,
//   parse included) against `curl -s` of the same URL.
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr size_t routeLimit = 262144;
constexpr int entryCount = 1000;

double millisecondsPer (int rounds, const std::function<void()>& work)
{
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count() / rounds;
}

juce::String catalogText (int descriptionLength)
{
    juce::Array<juce::var> entries;
    for (int i = 0; i < entryCount; ++i)
    {
        // Every known product appears once; the rest are unknown ids, as in a maker's full range.
        const juce::String id = i < kvostore::productCount ? juce::String (kvostore::products[i].slug) : "product-" + juce::String (i);
        entries.add (kvostore::object ({ { "id", id }, { "name", "Product " + juce::String (i) },
                                         { "visibility", "public" }, { "category", i % 3 == 0 ? "Creative Effect" : "Synth" },
                                         { "kind", i % 3 == 0 ? "effect" : "instrument" },
                                         { "release_status", i % 4 == 0 ? "coming-soon" : "released" },
                                         { "description", juce::String::repeatedString ("word ", descriptionLength / 5) } }));
    }
    return juce::JSON::toString (kvostore::object ({ { "schema", 1 }, { "products", entries } }), true);
}

// The largest catalog that still fits the route limit.
juce::String largestCatalog()
{
    const size_t bare = catalogText (0).getNumBytesAsUTF8();
    return catalogText (static_cast<int> ((routeLimit - bare) / entryCount));
}

void parseFigures (const juce::String& text)
{
    const std::string bytes = text.toStdString();
    const int rounds = 50;
    const double bare = millisecondsPer (rounds, [&] { juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size()))); });
    size_t listed = 0;
    const double store = millisecondsPer (rounds, [&] { listed = kvostore::parseCatalog (kvostore::parseJson (bytes.data(), bytes.size())).size(); });
    const juce::var parsed = kvostore::parseJson (bytes.data(), bytes.size());
    const double model = millisecondsPer (rounds, [&] { kvostore::parseCatalog (parsed); });
    std::printf ("catalog of %zu bytes, %zu listings\n", bytes.size(), listed);
    std::printf ("parse:   text to listings %.2f ms (listings from parsed JSON %.2f ms)   JSON parse alone %.2f ms   ratio %.2f\n",
                 store, model, bare, store / bare);
}

void refreshFigures (const juce::String& origin)
{
    const int rounds = 20;
    const double store = millisecondsPer (rounds, [&] { kvostore::parseCatalog (kvostore::request (origin, "/plugin-catalog.json", {}, nullptr)); });
    const juce::String command = "curl -s -o /dev/null '" + origin + "/plugin-catalog.json'";
    const double curl = millisecondsPer (rounds, [&] { std::system (command.toRawUTF8()); });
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
    const juce::String text = largestCatalog();
    parseFigures (text);
    std::fflush (stdout);
    refreshInSandbox (text);
    return 0;
}
