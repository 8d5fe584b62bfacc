// The catalog document the benchmarks read: up to 1000 entries, the most a catalog lists, with
// every known product once and descriptions long enough to bring the text close to a given size.
#pragma once

#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"

namespace kvobench
{
inline juce::String catalogText (int entryCount, int descriptionLength)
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

// The largest catalog of `entryCount` entries of at most `bytes` bytes.
inline juce::String catalogOfSize (size_t bytes, int entryCount = 1000)
{
    const size_t bare = catalogText (entryCount, 0).getNumBytesAsUTF8();
    jassert (bare <= bytes);
    return catalogText (entryCount, static_cast<int> ((bytes - bare) / static_cast<size_t> (entryCount)));
}
} // namespace kvobench
