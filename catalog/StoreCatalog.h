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
} // namespace kvostore

namespace kvostore
{
struct Store;

// The listings that pass the kind (0 all, 1 instruments, 2 effects) and availability
// (0 all, 1 released, 2 coming soon) filters; any other value filters nothing.
std::vector<Listing> filterCatalog (const std::vector<Listing>& catalog, int kind, int availability);

// Publishes the catalog page for the current filters, row and selection.
void publishBrowser (Store& store);
} // namespace kvostore
