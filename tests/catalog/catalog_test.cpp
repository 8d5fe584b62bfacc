// The catalog model: which entries of a catalog document become listings, in what order, with
// which captions, kinds and delivery records, and how the page's switches filter them.
#include "catalog/StoreCatalog.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kvostore;

namespace
{
using Members = std::vector<std::pair<const char*, juce::var>>;

// A public, released entry; later members replace the defaults.
juce::var named (const juce::String& id, const juce::String& name, const Members& members = {})
{
    // Starts from the minimum the parser accepts as a shown listing: an id, a name, public
    // visibility and released status. The cases then change one member at a time.
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", id);
    object->setProperty ("name", name);
    object->setProperty ("visibility", "public");
    object->setProperty ("release_status", "released");
    for (const auto& [key, value] : members)
    {
        // A void value, such as `hidden`, removes the default instead of setting it. This lets a
        // case test an entry whose member is absent, for example `{ "visibility", hidden }`.
        if (value.isVoid())
            object->removeProperty (key);
        else
            object->setProperty (key, value);
    }
    return juce::var (object);
}

juce::var entry (const juce::String& id, const Members& members = {})
{
    // Uses the id as the name too, so the comma-joined names in the table read as ids.
    return named (id, id, members);
}

// The schema defaults to 1, the only value the table expects to parse.
juce::var document (const juce::Array<juce::var>& entries, const juce::var& schema = 1)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("schema", schema);
    object->setProperty ("products", entries);
    return juce::var (object);
}

// Repeats one entry, so it only tests the size limit. Duplicates collapse to the first, which is
// why 1000 copies still show a single "velbo".
juce::var copies (const juce::var& one, int count)
{
    juce::Array<juce::var> entries;
    for (int i = 0; i < count; ++i)
        entries.add (one);
    return document (entries);
}

// The listings' names in order, or the error message.
juce::String names (const juce::var& response)
{
    // Parsing errors come back as text, so a failing document can be compared in the same table as
    // a succeeding one.
    try
    {
        juce::StringArray shown;
        for (const auto& listing : parseCatalog (response))
            shown.add (listing.name);
        return shown.joinIntoString (",");
    }
    catch (const std::exception& error)
    {
        return juce::String ("error: ") + error.what();
    }
}

// A default-constructed var is void, which `named` treats as "remove this member".
const juce::var hidden;   // removes a default member

struct DocumentCase
{
    const char* what;
    // A factory rather than a value, so each row builds its document only when the test runs.
    std::function<juce::var()> response;
    const char* expected;   // names joined by "," or "error: " + message
};

// Problems with the whole document (schema, products, top-level shape, more than 1000 entries)
// throw. Problems with a single entry only drop that entry: for example 7 and "velbo" are skipped
// while "pell" survives.
const DocumentCase documents[] = {
    { "empty products", [] { return document ({}); }, "" },
    { "schema 2", [] { return document ({ entry ("velbo") }, 2); }, "error: Invalid Store catalog" },
    { "schema missing", [] { return document ({ entry ("velbo") }, hidden); }, "error: Invalid Store catalog" },
    { "schema as text", [] { return document ({ entry ("velbo") }, "1"); }, "velbo" },
    { "schema far out of range", [] { return document ({ entry ("velbo") }, 1.0e300); }, "error: Invalid Store catalog" },
    { "products missing", [] { return juce::JSON::parse (R"({"schema":1})"); }, "error: Invalid Store catalog" },
    { "products an object", [] { return juce::JSON::parse (R"({"schema":1,"products":{"id":"velbo"}})"); }, "error: Invalid Store catalog" },
    { "top level an array", [] { return juce::JSON::parse (R"([{"schema":1,"products":[]}])"); }, "error: Invalid Store catalog" },
    { "1000 entries", [] { return copies (entry ("velbo"), 1000); }, "velbo" },
    { "1001 entries", [] { return copies (entry ("velbo"), 1001); }, "error: Invalid Store catalog" },
    { "entry not an object", [] { return document ({ 7, "velbo", entry ("pell") }); }, "pell" },
    { "private and missing visibility", [] { return document ({ entry ("velbo", { { "visibility", "private" } }), entry ("pell", { { "visibility", hidden } }), entry ("sarn") }); }, "sarn" },
    { "windows-manager only for ferrow", [] { return document ({ entry ("ferrow", { { "visibility", "windows-manager" } }), entry ("velbo", { { "visibility", "windows-manager" } }) }); }, "ferrow" },
    { "the store itself", [] { return document ({ entry ("kvo-store"), entry ("velbo") }); }, "velbo" },
    { "bad ids", [] { return document ({ entry ("Velbo"), entry ("vel_bo"), entry (""), entry (juce::String::repeatedString ("a", 65)), entry ("ok-2") }); }, "ok-2" },
    { "64-character id", [] { return document ({ named (juce::String::repeatedString ("a", 64), "long") }); }, "long" },
    { "bad names", [] { return document ({ named ("velbo", "   "), named ("pell", "Pell\tRacks"), named ("sarn", "Sarn\n"), named ("kessa", "") }); }, "" },
    { "leading spaces kept", [] { return document ({ named ("velbo", "  Velbo") }); }, "  Velbo" },
    { "first duplicate wins", [] { return document ({ named ("velbo", "first", { { "release_status", "soon" } }), named ("velbo", "second") }); }, "first" },
    { "dropped entries are not seen", [] { return document ({ named ("velbo", " "), named ("velbo", "second") }); }, "second" },
    { "released first, ferrow leading", [] { return document ({ entry ("velbo"), entry ("ferrow"), entry ("kessa", { { "release_status", "soon" } }), entry ("drovik") }); }, "ferrow,velbo,drovik,kessa" },
    { "unreleased ferrow stays behind", [] { return document ({ entry ("ferrow", { { "release_status", hidden } }), entry ("sarn", { { "release_status", "coming" } }), entry ("velbo") }); }, "velbo,ferrow,sarn" },
};

// `row.what` is streamed into the failure message so a failing row can be found without a separate
// test per case.
TEST (Catalog, DocumentsGiveTheirListingsInOrder)
{
    for (const auto& row : documents)
        EXPECT_EQ (names (row.response()), juce::String (row.expected)) << row.what;
}

// One listing as "type/kind/status/art/delivery/installable".
juce::String fields (const juce::var& one)
{
    // Wraps the single entry in a schema-1 document. "dropped" marks an entry the parser filtered
    // out, which no real result string can look like.
    const auto catalog = parseCatalog (document ({ one }));
    if (catalog.size() != 1)
        return "dropped";
    const Listing& l = catalog.front();
    // `art` is printed as a number, so 0 marks a slug outside the product table. A listing without
    // a delivery record prints "-" for its slug.
    return l.type + "/" + (l.effect ? "fx" : "inst") + "/" + (l.released ? "out" : "soon") + "/"
         + juce::String (l.art) + "/" + (l.delivery != nullptr ? l.delivery->slug : "-") + "/"
         + (canDeliver (l) ? "can" : "cannot");
}

struct EntryCase
{
    juce::var one;
    juce::String expected;
};

TEST (Catalog, EntriesGetTheirCaptionsKindsAndDelivery)
{
    // Here "can" needs both a delivery record and "released" in exactly that case: "Released"
    // counts as coming soon. Lowercase kind "effect" and effect categories such as "Creative
    // Effect" make a listing fx, while "Effect" and "Effects Rack" do not. An empty category falls
    // back to the product's own type.
    const EntryCase entries[] = {
        { entry ("zephyr"), "MPC Plugin/inst/out/0/-/cannot" },
        { entry ("kessa"), "Workstation/inst/out/5/-/cannot" },
        { entry ("tavorin"), juce::String (types[0]) + "/inst/out/1/tavorin/can" },
        { entry ("pell", { { "category", "" } }), "Rack Instrument/inst/out/4/pell/can" },
        { entry ("ferrow", { { "category", "Synth" } }), "Synth/inst/out/8/ferrow/can" },
        { entry ("velbo", { { "release_status", "Released" } }), "Motion Synth/inst/soon/2/velbo/cannot" },
        { entry ("drovik", { { "kind", "instrument" } }), "Mixing Effect/fx/out/3/drovik/can" },
        { entry ("velbo", { { "kind", "effect" } }), "Motion Synth/fx/out/2/velbo/can" },
        { entry ("velbo", { { "kind", "Effect" } }), "Motion Synth/inst/out/2/velbo/can" },
        { entry ("velbo", { { "category", "Creative Effect" } }), "Creative Effect/fx/out/2/velbo/can" },
        { entry ("zephyr", { { "category", "Multi-effect" } }), "Multi-effect/fx/out/0/-/cannot" },
        { entry ("zephyr", { { "category", "Effects Rack" } }), "Effects Rack/inst/out/0/-/cannot" },
    };
    for (const auto& row : entries)
        EXPECT_EQ (fields (row.one), row.expected) << juce::JSON::toString (row.one, true);
}

TEST (Catalog, DescriptionsLoseLineBreaksAndStopAt300Characters)
{
    // Gives 299 copies of one non-ASCII character plus "xyz", 302 characters in all. Keeping
    // exactly 300 shows that the cut counts characters, not UTF-8 bytes.
    const juce::String longText = juce::String::repeatedString (juce::String::charToString (0xe9), 299) + "xyz";
    const auto catalog = parseCatalog (document ({
        entry ("velbo", { { "description", "one\r\ntwo\tthree" } }),
        entry ("pell", { { "description", longText } }),
        entry ("sarn"),
    }));
    ASSERT_EQ (catalog.size(), 3u);
    // Each break character becomes one space without collapsing: "\r\n" gives two spaces and the
    // tab gives one.
    EXPECT_EQ (catalog[0].description, "one  two three");
    EXPECT_EQ (catalog[1].description, longText.substring (0, 300));
    EXPECT_EQ (catalog[1].description.length(), 300);
    // A missing description yields an empty string rather than dropping the entry.
    EXPECT_EQ (catalog[2].description, "");
}

TEST (Catalog, TheStoreAndItsOlderFolderAreKnown)
{
    EXPECT_STREQ (nativeStore.slug, "kvo-store");
    EXPECT_STREQ (nativeStore.directory, "KVO - VST - Benchbazaar");
    EXPECT_EQ (nativeStore.uid, nullptr);
    // Only the length of the older folder name is pinned here.
    EXPECT_EQ (juce::String (legacyStoreDirectory).length(), 21);
    // Every product in the table has both a folder and a uid, or neither.
    for (const auto& product : products)
        EXPECT_EQ (product.directory == nullptr, product.uid == nullptr) << product.slug;
}

struct FilterCase
{
    int kind;
    int availability;
    const char* expected;
};

TEST (Catalog, FiltersKeepCatalogOrder)
{
    const auto catalog = parseCatalog (document ({ entry ("velbo"), entry ("ferrow"),
                                                   entry ("kessa", { { "release_status", "soon" } }), entry ("drovik") }));
    // Kind 0 is all, 1 is instruments and 2 is effects. Availability 0 is all, 1 is released and 2
    // is coming. Out-of-range values (3, -1) filter nothing.
    const FilterCase filters[] = {
        { 0, 0, "ferrow,velbo,drovik,kessa" },
        { 1, 0, "ferrow,velbo,kessa" },
        { 2, 0, "drovik" },
        { 0, 1, "ferrow,velbo,drovik" },
        { 0, 2, "kessa" },
        { 2, 2, "" },
        { 3, -1, "ferrow,velbo,drovik,kessa" },
    };
    for (const auto& row : filters)
    {
        juce::StringArray shown;
        // The pointer range check below proves each result points into `catalog`, so the results
        // stay valid only as long as that vector is unchanged.
        for (const Listing* listing : filterCatalog (catalog, row.kind, row.availability))
        {
            // The filter hands out the catalog's own listings, not copies.
            EXPECT_TRUE (listing >= catalog.data() && listing < catalog.data() + catalog.size());
            shown.add (listing->slug);
        }
        EXPECT_EQ (shown.joinIntoString (","), juce::String (row.expected)) << "kind " << row.kind << " availability " << row.availability;
    }
}
} // namespace
