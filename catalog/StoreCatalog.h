// The plugin catalog: the compiled-in product table, the catalog model fetched from the catalog
// service, and the catalog browser page. This folder (catalog/) may call client/ and install/.
#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kvostore
{
// The static delivery record of a known product; directory and uid are null on rows that
// cannot be delivered.
struct Product
{
    const char* slug;        // catalog id, also the key in service routes
    const char* title;       // display title
    const char* directory;   // install folder inside "VST2 Plugins", or null
    const char* uid;         // plugin unique id as 8 lowercase hex digits, or null
};

// One entry of the parsed catalog.
struct Listing
{
    juce::String slug;                  // catalog id
    juce::String name;                  // display name as the catalog gives it
    juce::String type;                  // type caption: the category or a default
    juce::String description;           // at most 300 characters, no control breaks
    bool effect = false;                // an effect rather than an instrument
    bool released = false;              // released; otherwise coming soon
    int art = 0;                        // 0 for an unknown product, else table row + 1
    const Product* delivery = nullptr;  // the row used to install, or null
};

// The maker's products the store knows, in this order: a listing's art is its row + 1, and the
// rows with a directory are exactly those that can be delivered. Row 0 is the ROM player whose
// sample library library/ handles; row 2 is always an effect.
inline constexpr int productCount = 8;
inline constexpr Product products[productCount] = {
    { "tavorin", "Tavorin",    "KVO - VST - KVO Tavorin", "51575456" },
    { "velbo",   "Velbo",      "KVO - VST - KVO Velbo",   "51575642" },
    { "drovik",  "Drovik",     "KVO - VST - KVO Drovik",  "51447276" },
    { "pell",    "Pell Racks", "KVO - VST - Pell Racks",  "5157504c" },
    { "kessa",   "Kessa",      nullptr,                   nullptr },
    { "ostrel",  "Ostrel",     nullptr,                   nullptr },
    { "sarn",    "Sarn",       nullptr,                   nullptr },
    { "ferrow",  "Ferrow",     "KVO - VST - KVO Ferrow",  "51574652" },
};

// The type caption of each row of `products` when its catalog entry has no category.
inline constexpr const char* types[productCount] = {
    "ROM Synth", "Motion Synth", "Mixing Effect", "Rack Instrument",
    "Workstation", "Instrument & FX", "PCM Instrument", "PCM Instrument",
};

// The store itself: never listed, but updated and verified like a product.
inline constexpr Product nativeStore = { "kvo-store", "Store", "KVO - VST - Benchbazaar", nullptr };

// The folder name of older store installs, still accepted for the store's own folder.
inline constexpr const char* legacyStoreDirectory = "KVO - VST - KVO Store";
} // namespace kvostore

namespace kvostore
{
struct Store;

// The listings of a catalog document (the JSON object of "/plugin-catalog.json"): released
// first, "ferrow" leading them. Malformed entries are dropped; a malformed top level throws
// "Invalid Store catalog".
std::vector<Listing> parseCatalog (const juce::var& response);

// The listings that pass the kind (0 all, 1 instruments, 2 effects) and availability
// (0 all, 1 released, 2 coming soon) filters, in catalog order; any other value filters nothing.
// The pointers hold until the catalog is replaced.
std::vector<const Listing*> filterCatalog (const std::vector<Listing>& catalog, int kind, int availability);

// Only released listings with a delivery record can be installed.
bool canDeliver (const Listing& entry);

// Publishes the catalog page for the current filters, row and selection.
void publishBrowser (Store& store);
} // namespace kvostore

namespace kvostore
{
// The installed state of the selected listing, as the details panel shows it.
struct PluginReleaseStatus
{
    juce::String caption;   // shown on installedLabel
    juce::String update;    // the newer version on offer, empty when none
    bool installed = false; // present on a drive, also when broken
    bool current = false;   // the newest known release is installed
};

// Fetches and installs a new catalog, publishes the page and says so. Transport errors and
// "Invalid Store catalog" leave the old catalog and page in place.
void refreshCatalog (Store& store);

// One press of a page button (product slots, kind and availability filters, paging); a press
// that changes nothing publishes nothing and shows nothing.
void browse (Store& store, int action);

// The selected listing when it can be delivered; throws "Release unavailable" otherwise.
const Listing& selectedInstall (const Store& store);

// A description in at most four lines of at most 23 UTF-8 bytes, words kept whole where they fit.
juce::StringArray describe (const juce::String& text);
} // namespace kvostore
