// Catalog documents from untrusted bytes: parsing never crashes, every listing obeys the rules
// the page relies on, and a refusal is the catalog's one message.
#include "Refusal.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace kvostore;
    try
    {
        for (const Listing& listing : parseCatalog (parseJson (reinterpret_cast<const char*> (data), size)))
        {
            const bool sound = listing.slug.isNotEmpty() && listing.slug.length() <= 64
                            && listing.name.trim().isNotEmpty() && ! listing.name.containsAnyOf ("\r\n\t")
                            && listing.description.length() <= 300 && ! listing.description.containsAnyOf ("\r\n\t")
                            && listing.art >= 0 && listing.art <= productCount
                            && (listing.delivery == nullptr || listing.delivery == &products[listing.art - 1]);
            if (! sound)
                std::abort();
        }
    }
    catch (const std::runtime_error& error)
    {
        // A malformed top level.
        kvofuzz::expectRefusal (error, { "Invalid Store catalog" });
    }
    return 0;
}
