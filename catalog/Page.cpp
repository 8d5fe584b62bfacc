// The catalog browser page: six product slots over the filtered catalog, paging, and the details
// panel of the selected product with its installed state and the action the install button
// offers. Everything slow (mount table, "plugin.json", the release-status service) is done
// before the lock is taken; the lock only covers copying the results into the bank.
#include "StoreCatalog.h"
#include "../client/StoreClient.h"
#include "../library/SampleLibrary.h"
#include "../plugin/Store.h"

#include <algorithm>
#include <utility>

namespace kvostore
{
namespace
{
using namespace layout;

// Slot names and types, and the selected name, are cut to this many characters.
constexpr int captionLength = 23;

// Description lines hold at most this many UTF-8 bytes.
constexpr int descriptionBytes = 23;
constexpr int descriptionLines = 4;

// What publishBrowser writes into the bank, gathered before the lock is taken.
struct PageWrites
{
    std::vector<std::pair<int, juce::String>> labels;   // label index and text
    std::vector<std::pair<int, float>> values;          // value index and value
};

float artValue (int art)
{
    return static_cast<float> (art + 1) / 9.0f;
}

int bytesOf (const juce::String& text)
{
    return static_cast<int> (text.getNumBytesAsUTF8());
}

// The word without trailing characters until it fits in the byte limit.
juce::String fitWord (juce::String word)
{
    while (bytesOf (word) > descriptionBytes)
        word = word.dropLastCharacters (1);
    return word;
}

// The newest release the delivery service names for the slug, or empty when its reply breaks
// any rule of the release status record.
juce::String releaseStatusVersion (const juce::var& reply, const juce::String& slug)
{
    const juce::var available = reply["available"];
    if (! available.isBool() || ! static_cast<bool> (available) || jsonInteger (reply["schema"]) != 1)
        return {};
    if (reply["product"].toString() != slug || reply["arch"].toString() != storeArch())
        return {};
    const juce::String version = reply["version"].toString();
    return validVersion (version) ? version : juce::String();
}

// The newest known release of an installed product; empty when it cannot be learnt.
juce::String newestVersion (Store& store, const juce::String& slug)
{
    try
    {
        if (slug == "tavorin")
            return latestTavorinVersion (storeArch(), store.cancelled);
        const juce::var reply = request (deliveryOrigin, "/api/" + slug + "/release-status/" + storeArch(), {}, &store.cancelled);
        return releaseStatusVersion (reply, slug);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// Where a delivered product's install folder is, resolved once per publish.
struct Location
{
    juce::File target;        // the install folder; empty when it could not be resolved
    bool failed = false;      // resolving it raised a storage error
    bool recognized = false;  // it holds a recognised installation of the product
};

Location locate (const Store& store, const Listing& listing)
{
    Location where;
    if (listing.delivery == nullptr)
        return where;
    try
    {
        where.target = destination (store, *listing.delivery, {}, false);
        where.recognized = recognizedInstallation (where.target, *listing.delivery);
    }
    catch (const std::exception&)
    {
        where.failed = true;
    }
    return where;
}

// The installed state of the selected listing.
PluginReleaseStatus releaseStatus (Store& store, const Listing& listing, const Location& where)
{
    if (! listing.released)
        return { "Coming soon", {}, false, false };
    if (listing.delivery == nullptr)
        return { "Install coming soon", {}, false, false };
    if (where.failed)
        return { "Check MPC storage", {}, true, false };
    // A folder of the user's files alone, as an uninstall leaves it, is no install.
    if (! installPresent (where.target))
        return { "Available", {}, false, false };
    if (! where.recognized)
        return { "Install needs repair", {}, true, false };
    const juce::String installed = pluginManifest (where.target)["version"].toString();
    const juce::String newest = newestVersion (store, listing.slug);
    if (validVersion (newest) && versionIsNewer (newest, installed))
        return { installed + " installed", newest, true, false };
    return { installed + " installed", {}, true, validVersion (newest) };
}

juce::String compatibility (const Listing& listing)
{
    if (listing.slug == "drovik")
        return "MPC standalone / Gen 1";
    return listing.delivery != nullptr ? "MPC standalone / Gen 1 + 2" : "MPC standalone";
}

layout::StoreAction actionFor (const Listing& listing, const PluginReleaseStatus& state)
{
    if (! canDeliver (listing))
        return unavailable;
    if (state.update.isNotEmpty())
        return update;
    if (! state.installed)
        return installable;
    return state.current ? current : unavailable;
}

// The page's six slots, its label and its scroll position.
void addSlots (PageWrites& page, const std::vector<const Listing*>& visible, int row)
{
    const int n = static_cast<int> (visible.size());
    const int start = row * 2;
    const int end = std::min (start + rows, n);
    for (int slot = 0; slot < rows; ++slot)
    {
        const Listing* listing = start + slot < n ? visible[static_cast<size_t> (start + slot)] : nullptr;
        const juce::String caption = listing == nullptr ? "" : listing->released ? "Free" : "Coming soon";
        page.labels.push_back ({ catalogParameter (firstAvailability, fifthAvailability, slot), caption });
        page.labels.push_back ({ catalogParameter (firstTitle, fifthTitle, slot), listing == nullptr ? "" : listing->name.substring (0, captionLength) });
        page.labels.push_back ({ catalogParameter (firstType, fifthType, slot), listing == nullptr ? "" : listing->type.substring (0, captionLength) });
        page.values.push_back ({ catalogParameter (firstArt, fifthArt, slot), listing == nullptr ? 0.0f : artValue (listing->art) });
    }
    const juce::String range = juce::String (start + 1) + "-" + juce::String (end) + " of " + juce::String (n);
    page.labels.push_back ({ pageLabel, n == 0 ? juce::String ("No results") : range });
    const int maximum = lastCatalogRow (n);
    page.values.push_back ({ catalogScroll, n > rows ? 1.0f - static_cast<float> (row) / static_cast<float> (maximum) : 1.0f });
    page.values.push_back ({ catalogCanScroll, n > rows ? 1.0f : 0.0f });
}

// The details panel of the selected listing, or an empty one.
void addDetails (PageWrites& page, const Listing* listing, const PluginReleaseStatus& state)
{
    const juce::StringArray lines = listing == nullptr ? juce::StringArray() : describe (listing->description);
    for (int line = 0; line < descriptionLines; ++line)
        page.labels.push_back ({ description0 + line, lines[line] });
    page.labels.push_back ({ selectedLabel, listing == nullptr ? "" : listing->name.substring (0, captionLength) });
    page.labels.push_back ({ selectedType, listing == nullptr ? "" : listing->type });
    page.labels.push_back ({ pluginCompatibility, listing == nullptr ? "" : compatibility (*listing) });
    page.labels.push_back ({ installedLabel, state.caption });
    const juce::String updateText = state.update.isNotEmpty() ? state.update + " update available" : state.current ? "Up to date" : "";
    page.labels.push_back ({ updateVersion, updateText });
    page.values.push_back ({ selectedArt, listing == nullptr ? 0.0f : artValue (listing->art) });
}

void slotPressed (Store& store, const std::vector<const Listing*>& visible, int slot, bool& changed)
{
    const size_t index = static_cast<size_t> (store.catalogRow * 2 + slot);
    if (index >= visible.size() || visible[index]->slug == store.selected)
        return;
    store.selected = visible[index]->slug;
    changed = true;
}

void pagePressed (Store& store, int count, int distance, bool& changed)
{
    int row = store.catalogRow + distance;
    row = row < 0 ? 0 : std::min (row, lastCatalogRow (count));
    if (row == store.catalogRow)
        return;
    store.catalogRow = row;
    changed = true;
}

void filterPressed (int32_t& filter, int value, Store& store, bool& changed)
{
    if (filter == value)
        return;
    filter = value;
    store.catalogRow = 0;
    changed = true;
}
} // namespace

juce::StringArray describe (const juce::String& text)
{
    juce::StringArray lines;
    juce::String line;
    for (const juce::String& token : juce::StringArray::fromTokens (text, " \r\n\t", ""))
    {
        if (token.isEmpty())
            continue;
        const juce::String word = fitWord (token);
        if (line.isNotEmpty() && bytesOf (line) + 1 + bytesOf (word) <= descriptionBytes)
        {
            line << " " << word;
            continue;
        }
        if (line.isNotEmpty())
            lines.add (line);
        if (lines.size() == descriptionLines)
            return lines;
        line = word;
    }
    if (line.isNotEmpty())
        lines.add (line);
    return lines;
}

void refreshCatalog (Store& store)
{
    // Nothing a transaction made outlives the next start: what killed runs left and what finished
    // ones set aside is settled before the page reads any drive.
    // A transaction waiting for its medium is tried again at each refresh, so putting the card back
    // and refreshing finishes it.
    if (! store.recovered || ! transactionsWaiting (store).isEmpty())
    {
        store.recovered = true;
        recoverTransactions (store);
    }
    // Stages of stores that died while preparing go at every refresh, so a drive plugged back in
    // is cleared the next time.
    sweepStages (store);
    const juce::var response = request (catalogOrigin, "/plugin-catalog.json", {}, &store.cancelled);
    std::vector<Listing> listings = parseCatalog (response);
    // A staged release belongs to the catalog being replaced.
    discard (store);
    store.catalog = std::move (listings);
    publishBrowser (store);
    const juce::StringArray waiting = transactionsWaiting (store);
    status (store, waiting.isEmpty() ? juce::String ("Store catalog refreshed")
                                     : "Put back the drive last used as " + driveName (juce::File (waiting[0])) + " to finish a transaction");
}

void browse (Store& store, int action)
{
    if (store.catalog.empty())
        refreshCatalog (store);
    const std::vector<const Listing*> visible = filterCatalog (store.catalog, store.kind, store.availability);
    const int count = static_cast<int> (visible.size());
    bool changed = false;
    if (productSlot (action) >= 0)
        slotPressed (store, visible, productSlot (action), changed);
    else if (action == previous || action == next)
        pagePressed (store, count, action == previous ? -3 : 3, changed);
    else if (action >= allKinds && action <= effects)
        filterPressed (store.kind, action - allKinds, store, changed);
    else if (action >= allAvailability && action <= coming)
        filterPressed (store.availability, action - allAvailability, store, changed);
    // A press that changes nothing leaves the page and the status lines as they are.
    if (! changed)
        return;
    discard (store);
    publishBrowser (store);
    status (store, "Ready");
}

void publishBrowser (Store& store)
{
    const std::vector<const Listing*> visible = filterCatalog (store.catalog, store.kind, store.availability);
    const int n = static_cast<int> (visible.size());
    store.catalogRow = juce::jlimit (0, lastCatalogRow (n), store.catalogRow);
    const int start = store.catalogRow * 2;
    const int end = std::min (start + rows, n);

    // The selection stays while it is on the page; otherwise the page's first product takes over.
    int chosen = -1;
    for (int index = start; index < end && chosen < 0; ++index)
        if (visible[static_cast<size_t> (index)]->slug == store.selected)
            chosen = index;
    if (chosen < 0 && start < n)
        chosen = start;
    const Listing* listing = chosen < 0 ? nullptr : visible[static_cast<size_t> (chosen)];

    const Location where = listing == nullptr ? Location() : locate (store, *listing);
    const PluginReleaseStatus state = listing == nullptr ? PluginReleaseStatus() : releaseStatus (store, *listing, where);
    store.selected = listing == nullptr ? juce::String() : listing->slug;

    PageWrites page;
    addSlots (page, visible, store.catalogRow);
    addDetails (page, listing, state);
    page.values.push_back ({ selectedRow, listing == nullptr ? 0.0f : static_cast<float> (chosen - start + 1) / 6.0f });
    page.values.push_back ({ kindIndex, static_cast<float> (store.kind) * 0.5f });
    page.values.push_back ({ availabilityIndex, static_cast<float> (store.availability) * 0.5f });

    std::lock_guard<std::mutex> hold (store.lock);
    for (const auto& [index, text] : page.labels)
        store.labels[index] = text;
    for (const auto& [index, value] : page.values)
        store.values[index] = value;
    store.selectedAction = listing == nullptr ? unavailable : actionFor (*listing, state);
    store.tavorinCurrent = listing != nullptr && listing->slug == "tavorin" && state.current;
    store.canUninstall = where.recognized;
}

const Listing& selectedInstall (const Store& store)
{
    const auto found = std::find_if (store.catalog.begin(), store.catalog.end(),
                                     [&store] (const Listing& listing) { return listing.slug == store.selected; });
    require (store.selected.isNotEmpty() && found != store.catalog.end() && canDeliver (*found), "Release unavailable");
    return *found;
}
} // namespace kvostore
