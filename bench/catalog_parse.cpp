// The catalog refresh on its largest document (1000 entries, just under the 256 KiB route
// limit), against bare baselines on the same bytes:
// - parseCatalog from JSON text, against the JSON parse alone (what the catalog model adds);
// - with KVO_BENCH_ORIGIN set (run inside the sandbox, the tree served by kvo-service), the
//   whole refresh (request, parse included) against `curl -s` of the same URL.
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
    std::printf ("catalog of %zu bytes, %zu listings\n", bytes.size(), listed);
    std::printf ("parse:   parseCatalog %.2f ms   JSON parse alone %.2f ms   ratio %.2f\n", store, bare, store / bare);
}

void refreshFigures (const juce::String& origin)
{
    const int rounds = 20;
    const double store = millisecondsPer (rounds, [&] { kvostore::parseCatalog (kvostore::request (origin, "/plugin-catalog.json", {}, nullptr)); });
    const juce::String command = "curl -s -o /dev/null '" + origin + "/plugin-catalog.json'";
    const double curl = millisecondsPer (rounds, [&] { std::system (command.toRawUTF8()); });
    std::printf ("refresh: request + parse %.2f ms   curl -s %.2f ms (process start included)   ratio %.2f\n", store, curl, store / curl);
}
} // namespace

int main (int argc, char** argv)
{
    const juce::String text = largestCatalog();
    // With a folder argument, also write the catalog there for kvo-service to serve.
    if (argc > 1)
        juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getChildFile ("plugin-catalog.json").replaceWithText (text, false, false, "\n");
    parseFigures (text);
    if (const char* origin = std::getenv ("KVO_BENCH_ORIGIN"))
        refreshFigures (origin);
    return 0;
}
