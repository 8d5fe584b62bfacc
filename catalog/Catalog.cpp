// The catalog model: filtering the parsed listings for the page's switches.
#include "StoreCatalog.h"

namespace kvostore
{
std::vector<Listing> filterCatalog (const std::vector<Listing>& catalog, int kind, int availability)
{
    std::vector<Listing> visible;
    for (const auto& listing : catalog)
    {
        if ((kind == 1 && listing.effect) || (kind == 2 && ! listing.effect))
            continue;
        if ((availability == 1 && ! listing.released) || (availability == 2 && listing.released))
            continue;
        visible.push_back (listing);
    }
    return visible;
}
} // namespace kvostore
