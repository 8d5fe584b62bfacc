// The catalog page over listings set directly: paging and scrolling, the selection rules, the
// slot and details captions, the description lines and which presses change nothing. Installed
// states need drives and the release-status service: tests/e2e/page_test.cpp covers them.
#include "catalog/StoreCatalog.h"
#include "tests/plugin/StoreFixture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kvostore;
using namespace kvostore::layout;

namespace
{
// A listing as the parser makes it; products of the table get their art and delivery record.
Listing made (const juce::String& slug, bool released = true, bool effect = false, const juce::String& description = {})
{
    // Fills the fields the page reads without going through `parseCatalog`.
    Listing listing;
    listing.slug = slug;
    listing.name = "Name of " + slug;
    listing.type = "Type of " + slug;
    listing.description = description;
    listing.released = released;
    listing.effect = effect;
    // A slug not in `products` keeps `art` 0 and no delivery, like the parser's unknown products.
    for (int row = 0; row < productCount; ++row)
        if (slug == products[row].slug)
        {
            // Counts from 1 so that 0 stays free for "not in the table".
            listing.art = row + 1;
            // A product without a folder gets no delivery record, so the page treats it as not
            // deliverable.
            listing.delivery = products[row].directory != nullptr ? &products[row] : nullptr;
        }
    return listing;
}

// Listings "p01" ... of unknown products: nothing of theirs is looked up on the drives.
std::vector<Listing> unknown (int count, int effects = 0)
{
    // The last `effects` listings are effects: with count 13 and effects 8, `i > 5` makes p06 to
    // p13 effects.
    std::vector<Listing> list;
    for (int i = 1; i <= count; ++i)
        list.push_back (made (juce::String ("p") + juce::String (i).paddedLeft ('0', 2), true, i > count - effects));
    return list;
}

struct Page
{
    // The custom deleter pairs with the worker-less factory, so the store is torn down by the same
    // helper that built it.
    std::unique_ptr<Store, void (*) (Store*)> store { kvostore::testing::makeStoreWithoutWorker(), kvostore::testing::closeWithoutWorker };

    explicit Page (std::vector<Listing> catalog)
    {
        // Publishing after setting the catalog fills `labels` and `values`, which every check
        // reads back.
        store->catalog = std::move (catalog);
        publishBrowser (*store);
    }

    std::string label (int index) { return store->labels[index].toStdString(); }
    float value (int index) { return store->values[index]; }
};

TEST (CatalogPage, PagesRowsAndScrollValues)
{
    struct Case
    {
        int listings;
        std::vector<int> presses;
        const char* page;
        float scroll;
        float canScroll;
    };
    // With 13 listings the expected first rows are 0, 6, 8 and, after "previous", 2. The scroll
    // value falls from 1 at row 0 to 0 at row 8, so row 6 gives 1 − 6/8 = 0.25. Six listings or
    // fewer cannot scroll at all.
    const Case cases[] = {
        { 13, {}, "1-6 of 13", 1.0f, 1.0f },
        { 13, { next }, "7-12 of 13", 0.25f, 1.0f },
        { 13, { next, next }, "9-13 of 13", 0.0f, 1.0f },
        { 13, { next, next, previous }, "3-8 of 13", 0.75f, 1.0f },
        { 13, { previous }, "1-6 of 13", 1.0f, 1.0f },
        { 7, {}, "1-6 of 7", 1.0f, 1.0f },
        { 7, { next }, "3-7 of 7", 0.0f, 1.0f },
        { 6, { next }, "1-6 of 6", 1.0f, 0.0f },
        { 1, {}, "1-1 of 1", 1.0f, 0.0f },
        { 0, {}, "No results", 1.0f, 0.0f },
    };
    for (const Case& c : cases)
    {
        Page page (unknown (c.listings));
        for (int press : c.presses)
            browse (*page.store, press);
        const std::string row = std::to_string (c.listings) + " listings, " + std::to_string (c.presses.size()) + " presses";
        EXPECT_EQ (page.label (pageLabel), c.page) << row;
        EXPECT_FLOAT_EQ (page.value (catalogScroll), c.scroll) << row;
        EXPECT_FLOAT_EQ (page.value (catalogCanScroll), c.canScroll) << row;
    }
}

TEST (CatalogPage, EmptyPageShowsNothingSelected)
{
    std::vector<Listing> catalog { made ("velbo", false), made ("sarn", false) };
    Page page (catalog);
    // Both listings are unreleased, so filtering to available leaves none. Every slot and detail
    // must then clear rather than keep the last values.
    browse (*page.store, available);
    EXPECT_EQ (page.label (pageLabel), "No results");
    for (int slot = 0; slot < rows; ++slot)
    {
        EXPECT_EQ (page.label (catalogParameter (firstTitle, fifthTitle, slot)), "") << slot;
        EXPECT_EQ (page.label (catalogParameter (firstAvailability, fifthAvailability, slot)), "") << slot;
        EXPECT_EQ (page.value (catalogParameter (firstArt, fifthArt, slot)), 0.0f) << slot;
    }
    EXPECT_EQ (page.store->selected, "");
    EXPECT_EQ (page.value (selectedRow), 0.0f);
    EXPECT_EQ (page.value (selectedArt), 0.0f);
    EXPECT_EQ (page.store->selectedAction, unavailable);
    EXPECT_FALSE (page.store->canUninstall);
    // `enumeratorName` labels each failure with the parameter's name instead of its index.
    for (int index : { selectedLabel, selectedType, description0, description3, pluginCompatibility, installedLabel, updateVersion })
        EXPECT_EQ (page.label (index), "") << enumeratorName (index);
}

TEST (CatalogPage, SelectionFollowsThePage)
{
    Page page (unknown (13));
    EXPECT_EQ (page.store->selected, "p01");
    browse (*page.store, firstProduct + 2);
    EXPECT_EQ (page.store->selected, "p03");
    EXPECT_FLOAT_EQ (page.value (selectedRow), 3.0f / 6.0f);
    EXPECT_EQ (page.label (selectedLabel), "Name of p03");

    // Still on the page after a move of one line; gone from it after paging on.
    page.store->catalogRow = 1;
    // Republishing after moving the row directly scrolls by one line without a press. p03 is still
    // visible, so it stays selected.
    publishBrowser (*page.store);
    EXPECT_EQ (page.store->selected, "p03");
    EXPECT_FLOAT_EQ (page.value (selectedRow), 1.0f / 6.0f);
    // The page moves to row 8, where p03 is no longer visible, so the selection jumps to the first
    // shown listing.
    browse (*page.store, next);
    EXPECT_EQ (page.store->selected, "p09");
    EXPECT_EQ (page.label (pageLabel), "9-13 of 13");
    // Only p09 to p13 are on this page, so the sixth slot is empty and pressing it keeps the
    // selection.
    browse (*page.store, sixthProduct);
    EXPECT_EQ (page.store->selected, "p09");
}

TEST (CatalogPage, PressesThatChangeNothingShowNothing)
{
    Page page (unknown (5));
    // With five listings each of these presses is a no-op: an empty sixth slot, the
    // already-selected first, filters already at "all", and no room to page either way.
    const int presses[] = { sixthProduct, firstProduct, allKinds, allAvailability, previous, next };
    for (int press : presses)
    {
        // Sentinels reveal whether the press republished anything.
        page.store->labels[statusLabel] = "untouched";
        page.store->labels[pageLabel] = "untouched";
        browse (*page.store, press);
        EXPECT_EQ (page.label (statusLabel), "untouched") << enumeratorName (press);
        EXPECT_EQ (page.label (pageLabel), "untouched") << enumeratorName (press);
        EXPECT_EQ (page.store->selected, "p01") << enumeratorName (press);
    }
    // A real change republishes, which replaces the sentinel status with "Ready".
    browse (*page.store, fifthProduct);
    EXPECT_EQ (page.store->selected, "p05");
    EXPECT_EQ (page.label (statusLabel), "Ready");
}

TEST (CatalogPage, FiltersResetTheRow)
{
    // p06 to p13 are effects, so filtering to effects leaves 8 listings.
    Page page (unknown (13, 8));
    browse (*page.store, next);
    EXPECT_EQ (page.label (pageLabel), "7-12 of 13");
    // The row goes back to 0, and the filtered first page p06 to p11 still contains p07.
    browse (*page.store, effects);
    EXPECT_EQ (page.store->catalogRow, 0);
    EXPECT_EQ (page.label (pageLabel), "1-6 of 8");
    EXPECT_FLOAT_EQ (page.value (kindIndex), 1.0f);
    // p07 was the first of the paged-to line and is still on the filtered page.
    EXPECT_EQ (page.store->selected, "p07");
    // All listings here are released, so "coming" leaves none.
    browse (*page.store, coming);
    EXPECT_EQ (page.label (pageLabel), "No results");
    EXPECT_FLOAT_EQ (page.value (availabilityIndex), 1.0f);
}

TEST (CatalogPage, CaptionsOfListingsNotInstalledHere)
{
    struct Case
    {
        Listing listing;
        const char* slotCaption;
        const char* installed;
        const char* compatibility;
        float art;
    };
    // The art value is (art + 1) / 9: unknown "mystery" with art 0 gives 1/9. Unreleased listings
    // read "Coming soon" in both captions. Released listings without a delivery record read "Free"
    // and "Install coming soon".
    const Case cases[] = {
        { made ("velbo", false), "Coming soon", "Coming soon", "MPC standalone / Gen 1 + 2", 3.0f / 9.0f },
        { made ("kessa"), "Free", "Install coming soon", "MPC standalone", 6.0f / 9.0f },
        { made ("drovik", false, true), "Coming soon", "Coming soon", "MPC standalone / Gen 1", 4.0f / 9.0f },
        { made ("mystery"), "Free", "Install coming soon", "MPC standalone", 1.0f / 9.0f },
    };
    for (const Case& c : cases)
    {
        Page page ({ c.listing });
        const std::string row = c.listing.slug.toStdString();
        EXPECT_EQ (page.label (firstAvailability), c.slotCaption) << row;
        EXPECT_EQ (page.label (installedLabel), c.installed) << row;
        EXPECT_EQ (page.label (pluginCompatibility), c.compatibility) << row;
        EXPECT_EQ (page.label (updateVersion), "") << row;
        EXPECT_FLOAT_EQ (page.value (firstArt), c.art) << row;
        EXPECT_FLOAT_EQ (page.value (selectedArt), c.art) << row;
        EXPECT_EQ (page.store->selectedAction, unavailable) << row;
        EXPECT_FALSE (page.store->canUninstall) << row;
        // There is only one listing, so the second slot's title stays empty.
        EXPECT_EQ (page.label (firstTitle + 1), "") << row;
    }
}

TEST (CatalogPage, NamesAndTypesAreCutToTwentyThreeCharacters)
{
    // Both strings are longer than 23 characters and contain non-ASCII letters, so the cut is
    // checked in characters.
    Listing listing = made ("kessa");
    listing.name = juce::String::fromUTF8 (u8"Überlanger Produktname mit Zusatz");
    listing.type = juce::String::fromUTF8 (u8"Sehr langer Typ für die Anzeige");
    Page page ({ listing });
    EXPECT_EQ (page.store->labels[firstTitle], listing.name.substring (0, 23));
    EXPECT_EQ (page.store->labels[selectedLabel], listing.name.substring (0, 23));
    EXPECT_EQ (page.store->labels[firstType], listing.type.substring (0, 23));
    // The details row shows the type uncut, unlike the slot.
    EXPECT_EQ (page.store->labels[selectedType], listing.type);
}

TEST (CatalogPage, DescriptionLines)
{
    const juce::String thirty = "abcdefghijklmnopqrstuvwxyzabcd";
    struct Case
    {
        juce::String text;
        juce::StringArray lines;
    };
    // Whitespace collapses to single spaces. Lines hold at most 23 bytes, so "aaaa bbbb cccc dddd
    // eeee" (24) wraps before "eeee". A longer word is cut to its first 23, and at most four lines
    // are kept, with the rest dropped.
    const Case cases[] = {
        { "", {} },
        { " \t\r\n ", {} },
        { thirty, { "abcdefghijklmnopqrstuvw" } },
        { "one two\tthree\nfour\r\nfive", { "one two three four five" } },
        { "aaaa bbbb cccc dddd eeee ffff", { "aaaa bbbb cccc dddd", "eeee ffff" } },
        { "a23456789012345678901 b2 c23456789012345678901 d2 e23456789012345678901 f2 g23456789012345678901 h2 "
          "i234567890",
          { "a23456789012345678901", "b2", "c23456789012345678901", "d2" } },
        { thirty + " " + thirty + " " + thirty + " " + thirty, { "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrstuvw" } },
        // Twelve two-byte letters are 24 bytes: the last one goes, and 22 bytes leave no room.
        { juce::String::fromUTF8 (u8"éééééééééééé x"), { juce::String::fromUTF8 (u8"ééééééééééé"), "x" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ (describe (c.text), c.lines) << c.text;

    // Lines beyond those `describe` returns are cleared on the page.
    Page page ({ made ("kessa", true, false, "aaaa bbbb cccc dddd eeee ffff") });
    EXPECT_EQ (page.label (description0), "aaaa bbbb cccc dddd");
    EXPECT_EQ (page.label (description1), "eeee ffff");
    EXPECT_EQ (page.label (description2), "");
}

TEST (CatalogPage, SelectedInstallNeedsADeliverableSelection)
{
    Page page ({ made ("velbo"), made ("kessa"), made ("pell", false) });
    // With a released, deliverable listing selected, the function returns a reference to the
    // catalog's own entry.
    EXPECT_EQ (&selectedInstall (*page.store), &page.store->catalog[0]);
    for (const char* slug : { "kessa", "pell", "", "gone" })
    {
        page.store->selected = slug;
        // kessa has no delivery record, pell is unreleased, and "" and "gone" match nothing. Each
        // of them must throw.
        EXPECT_THROW (
            {
                try
                {
                    selectedInstall (*page.store);
                }
                catch (const std::runtime_error& error)
                {
                    // The message is checked and then rethrown, so `EXPECT_THROW` still sees the
                    // exception.
                    EXPECT_STREQ (error.what(), "Release unavailable");
                    throw;
                }
            },
            std::runtime_error)
            << slug;
    }
}
} // namespace
