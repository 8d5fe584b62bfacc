// The catalog model: parsing the catalog document into listings matched to the product table,
// and filtering the listings for the page's switches.
#include "StoreCatalog.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"

#include <algorithm>
#include <set>

namespace kvostore
{
namespace
{
// A catalog with more entries than this is rejected as a whole, not cut short.
constexpr int maximumEntries = 1000;
constexpr int maximumSlugLength = 64;
constexpr int maximumDescriptionLength = 300;

// One to 64 characters, each a lowercase ASCII letter, a digit or a hyphen; "Velbo" fails on its
// capital.
bool validSlug (const juce::String& id)
{
    return id.isNotEmpty() && id.length() <= maximumSlugLength
        && id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-");
}

// The name needs a character that is not whitespace and no CR, LF or tab anywhere, so "  " fails.
bool validName (const juce::String& name)
{
    return name.trim().isNotEmpty() && ! name.containsAnyOf ("\r\n\t");
}

// Entries that are not public are hidden; "ferrow" is also offered to the windows manager.
bool listed (const juce::String& id, const juce::String& visibility)
{
    return visibility == "public" || (id == "ferrow" && visibility == "windows-manager");
}

// Linear search of the product table; -1 when the id is not there.
int productRow (const juce::String& id)
{
    for (int row = 0; row < productCount; ++row)
        if (id == products[row].slug)
            return row;
    return -1;
}

// Besides the fixed "drovik" case, a category such as "Delay Effect" counts, as the suffix check
// is on the lowercased category.
bool isEffect (const juce::String& id, const juce::var& entry, const juce::String& category)
{
    if (id == "drovik")
        return true;
    return entry["kind"].toString() == "effect" || category.toLowerCase().endsWith ("effect");
}

// Each CR, LF or tab becomes one space, then the text is cut to its first 300 characters.
juce::String plainDescription (const juce::String& text)
{
    return text.replaceCharacters ("\r\n\t", "   ").substring (0, maximumDescriptionLength);
}

// The listing of one entry already known to have a listed id and a valid name.
Listing makeListing (const juce::var& entry, const juce::String& id, const juce::String& name)
{
    const juce::String category = entry["category"].toString();
    const int row = productRow (id);

    Listing listing;
    listing.slug = id;
    listing.name = name;
    listing.type = category.isNotEmpty() ? category : juce::String (row >= 0 ? types[row] : "MPC Plugin");
    listing.description = plainDescription (entry["description"].toString());
    listing.effect = isEffect (id, entry, category);
    listing.released = entry["release_status"].toString() == "released";
    // Art is the table row plus one, so a product missing from the table gets art 0.
    listing.art = row + 1;
    listing.delivery = row >= 0 && products[row].directory != nullptr ? &products[row] : nullptr;
    return listing;
}
} // namespace

// The whole document is rejected unless schema is 1 and products is an array of at most 1000
// entries; each entry is then checked on its own, and a bad one is skipped.
std::vector<Listing> parseCatalog (const juce::var& response)
{
    const juce::var& entries = response["products"];
    require (entries.isArray() && jsonInteger (response["schema"]) == 1
                 && entries.size() <= maximumEntries,
             "Invalid Store catalog");

    std::vector<Listing> catalog;
    std::set<juce::String> seen;
    for (const juce::var& entry : *entries.getArray())
    {
        const juce::String id = entry["id"].toString();
        const juce::String name = entry["name"].toString();
        if (! listed (id, entry["visibility"].toString()) || id == nativeStore.slug || ! validSlug (id))
            continue;
        // Only accepted entries count as seen: the first acceptable occurrence of an id wins.
        if (! validName (name) || ! seen.insert (id).second)
            continue;
        catalog.push_back (makeListing (entry, id, name));
    }

    // Released listings move ahead of unreleased ones, each group keeping catalog order; "ferrow"
    // then moves to the front of the released group, so [a coming, b released, ferrow released]
    // becomes [ferrow, b, a].
    auto released = std::stable_partition (catalog.begin(), catalog.end(), [] (const Listing& l) { return l.released; });
    std::stable_partition (catalog.begin(), released, [] (const Listing& l) { return l.slug == "ferrow"; });
    return catalog;
}

// Kind 1 keeps only non-effects and kind 2 only effects; availability 1 keeps released and 2
// unreleased; 0 keeps all. The pointers point into catalog, so they are valid only while it is
// unchanged.
std::vector<const Listing*> filterCatalog (const std::vector<Listing>& catalog, int kind, int availability)
{
    std::vector<const Listing*> visible;
    for (const auto& listing : catalog)
    {
        if ((kind == 1 && listing.effect) || (kind == 2 && ! listing.effect))
            continue;
        if ((availability == 1 && ! listing.released) || (availability == 2 && listing.released))
            continue;
        visible.push_back (&listing);
    }
    return visible;
}

bool canDeliver (const Listing& entry)
{
    return entry.released && entry.delivery != nullptr;
}
} // namespace kvostore
