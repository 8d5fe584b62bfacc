// The transport's pieces that need no network: the utilities, the body sink and its limit, the
// cancel check, and the JSON guard every response goes through.
#include "client/StoreClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace kvostore;

TEST (Utilities, HexString)
{
    const struct { const char* text; int size; bool expected; } cases[] = {
        { "0a9f", 4, true },
        { "0A9f", 4, false },
        { "0a9", 4, false },
        { "0a9fe", 4, false },
        { "0a9g", 4, false },
        { "", 0, true },
    };

    for (const auto& row : cases)
        EXPECT_EQ (hexString (row.text, row.size), row.expected) << row.text << " size " << row.size;
}

TEST (Utilities, NonceIsFreshLowercaseHex)
{
    const juce::String first = nonce();
    EXPECT_TRUE (hexString (first, 64)) << first;
    EXPECT_NE (first, nonce());
}

TEST (Utilities, ObjectKeepsPairOrder)
{
    const juce::var order = object ({ { "product", "velbo" }, { "arch", "armv7" }, { "manifest", true } });
    EXPECT_EQ (juce::JSON::toString (order, true), R"({"product": "velbo", "arch": "armv7", "manifest": true})");
}

TEST (Utilities, ReceiveTakesWholeChunksWithinTheLimit)
{
    const struct { uint64_t limit; uint64_t received; size_t size; size_t count; size_t taken; } cases[] = {
        { 10, 0, 1, 10, 10 },   // exactly the limit
        { 10, 0, 1, 11, 0 },    // one byte over: the whole chunk is refused
        { 10, 8, 2, 1, 2 },
        { 10, 9, 2, 1, 0 },     // the remainder is smaller than one item
        { 10, 10, 0, 5, 0 },    // empty items take nothing and are not refused
        { (1ull << 32) + 10, 1ull << 32, 1, 10, 10 },    // counts past 4 GiB stay exact on 32-bit
        { (1ull << 32) + 10, 1ull << 32, 1, 11, 0 },
    };

    for (const auto& row : cases)
    {
        std::vector<char> chunk (row.size * row.count, 'x');
        Response response;
        response.limit = row.limit;
        response.received = row.received;

        EXPECT_EQ (receive (chunk.data(), row.size, row.count, &response), row.taken) << "limit " << row.limit << " received " << row.received;
        EXPECT_EQ (response.received, row.received + row.taken);
        EXPECT_EQ (response.bytes.getSize(), row.taken);
    }
}

TEST (Utilities, ReceiveRefusesWhenTheDestinationFails)
{
    const juce::File readOnly ("/proc/version");
    juce::FileOutputStream stream (readOnly);
    Response response;
    response.limit = 100;
    response.destination = &stream;
    char chunk[4] = {};

    EXPECT_EQ (receive (chunk, 1, sizeof (chunk), &response), 0u);
    EXPECT_EQ (response.received, 0u);
}

TEST (Utilities, ProgressAbortsOnlyWhenCancelled)
{
    std::atomic<bool> cancel { false };
    Response response;
    EXPECT_EQ (progress (&response, 0, 0, 0, 0), 0);

    response.cancel = &cancel;
    EXPECT_EQ (progress (&response, 100, 50, 0, 0), 0);

    cancel = true;
    EXPECT_EQ (progress (&response, 100, 50, 0, 0), 1);
}

TEST (Utilities, ParseJsonRefusesWhatTheParserCannotSafelyRead)
{
    const auto nested = [] (int depth, const std::string& inside = {})
    { return std::string (static_cast<size_t> (depth), '[') + inside + std::string (static_cast<size_t> (depth), ']'); };

    const struct { std::string text; bool parsed; } cases[] = {
        { nested (256), true },
        { nested (257), false },
        { nested (200000), false },                              // would exhaust the stack
        { "{\"a\": \"" + nested (300) + "\"}", true },           // brackets inside strings do not count
        { "{\"a\": \"\\\"" + nested (300) + "\"}", true },       // nor after an escaped quote
        { "{\"a\": \"\xc3\xa9\"}", true },
        { std::string ("{\"a\": \"\xf0\x9f\x8e\xb9\"}"), true },
        { "{\"a\": \"\xe1\"}", false },                        // a sequence cut short
        { "{\"a\": \"\xe0\x80\x80\"}", false },                // an overlong NUL
        { "{\"a\": \"\xed\xa0\x80\"}", false },                // a surrogate
        { "{\"a\": \"\xf4\x90\x80\x80\"}", false },            // past U+10FFFF
        { std::string ("{\"a\": 1}\0", 9), false },              // NUL
        { "{\"a\": 1", false },
        { "{\"a\": 1}}", false },                              // unbalanced
        { "", false },
        { "['\"', " + nested (10000) + ", '\"']", false },       // a quote in single quotes hid the depth from a scan
        { "{'a': 1}", false },                                  // single quotes
        { "[1, 2,]", false },                                   // a trailing comma
        { "[1] // note", false },                               // a comment
        { "[\"\\uD83D\\uDE00\"]", true },                     // a surrogate pair
        { "[\"\\uD83D\"]", false },                             // a lone surrogate
        { "[\"a\\u0000b\"]", false },                           // NUL, which a text cannot hold
        { "{\"\": 1}", false },                                 // an empty member name
        { "[1e400]", false },                                   // beyond a double
    };

    for (const auto& row : cases)
        EXPECT_EQ (! parseJson (row.text.data(), row.text.size()).isVoid(), row.parsed) << row.text.substr (0, 40);

    // The pair becomes the UTF-8 of U+1F600, the bytes a publisher signs.
    const std::string pair = "[\"\\uD83D\\uDE00\"]";
    EXPECT_EQ (parseJson (pair.data(), pair.size())[0].toString(), juce::String::fromUTF8 ("\xf0\x9f\x98\x80"));
}

// Members of one object and values of one document stop at the reader's limits, which hold the
// largest documents the store reads; a refused text leaves the value alone, as malformed text does.
TEST (Utilities, ReadJsonKeepsToItsLimits)
{
    const auto members = [] (size_t count, bool distinct)
    {
        std::string text = "{";
        for (size_t i = 0; i < count; ++i)
            text += (i > 0 ? ",\"" : "\"") + (distinct ? std::to_string (i) : std::string ("a")) + "\":0";
        return text + "}";
    };
    // An array of count - 1 numbers: count values with the array itself.
    const auto values = [] (size_t count)
    {
        std::string text = "[0";
        for (size_t i = 2; i < count; ++i)
            text += ",0";
        return text + "]";
    };
    const auto items = [] (const juce::var& value)
    { return value.getDynamicObject() != nullptr ? value.getDynamicObject()->getProperties().size() : value.size(); };

    const struct { const char* what; std::string text; bool read; int items; } rows[] = {
        { "an object at the member limit", members (jsonMemberLimit, true), true, static_cast<int> (jsonMemberLimit) },
        { "one member more", members (jsonMemberLimit + 1, true), false, 0 },
        { "one name repeated past the limit", members (jsonMemberLimit + 1, false), false, 0 },
        { "two objects at the member limit", "[" + members (jsonMemberLimit, true) + "," + members (jsonMemberLimit, true) + "]", true, 2 },
        { "a document at the value limit", values (jsonValueLimit), true, static_cast<int> (jsonValueLimit) - 1 },
        { "one value more", values (jsonValueLimit + 1), false, 0 },
    };
    for (const auto& row : rows)
    {
        juce::var value ("untouched");
        EXPECT_EQ (readJson (row.text.data(), row.text.size(), 256, value), row.read) << row.what;
        EXPECT_EQ (row.read ? items (value) : 0, row.items) << row.what;
        EXPECT_EQ (value == juce::var ("untouched"), ! row.read) << row.what;
    }
}

// A name repeated in one object keeps its first place and takes its last value; the same name in
// another object is that object's own.
TEST (Utilities, ReadJsonRepeatedNames)
{
    const struct { const char* text; const char* read; } rows[] = {
        { R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})" },
        { R"({"a":1,"a":1.5})", R"({"a": 1.5})" },
        { R"({"a":{"x":1},"b":[2],"a":[3],"b":null})", R"({"a": [3], "b": null})" },
        { R"([{"a":1,"a":2},{"a":3}])", R"([{"a": 2}, {"a": 3}])" },
        { R"({"b":{"a":1,"b":2},"a":{"b":3,"a":4}})", R"({"b": {"a": 1, "b": 2}, "a": {"b": 3, "a": 4}})" },
        { R"({"a":{"a":{"a":1,"a":2},"a":3}})", R"({"a": {"a": 3}})" },
    };
    for (const auto& row : rows)
    {
        const juce::var value = parseJson (row.text, std::strlen (row.text));
        EXPECT_EQ (juce::JSON::toString (value, true), row.read) << row.text;
    }
}

// A raised cancel ends the reading of a long document; lowered, the same document reads whole.
TEST (Utilities, ReadJsonStopsAtCancel)
{
    std::string text = "[";
    for (int i = 0; i < 20000; ++i)
        text += (i == 0 ? "" : ",") + std::to_string (i);
    text += "]";
    for (const bool raised : { false, true })
    {
        std::atomic<bool> cancel { raised };
        juce::var value;
        EXPECT_EQ (readJson (text.data(), text.size(), 256, value, &cancel), ! raised) << raised;
        EXPECT_EQ (value.size(), raised ? 0 : 20000) << raised;
    }
}

TEST (Utilities, DownloadRefusesAFileItCannotOpen)
{
    std::atomic<bool> cancel { false };
    const juce::File nowhere ("/proc/kvo-no-such-folder/release.zip");

    try
    {
        download (deliveryOrigin, "/api/velbo/package", juce::var(), nowhere, 1000, cancel);
        FAIL() << "download succeeded";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "Cannot open staged package");
    }
}

// Every outside byte string becomes text here or not at all; one row per way bytes fail.
TEST (Utilities, OutsideTextPassesOnlyUtf8)
{
    const struct
    {
        const char* what;
        std::string bytes;
        const char* text;   // the UTF-8 text expected, or empty for a refusal
    } rows[] = {
        { "plain", "Kits", "Kits" },
        { "two-byte", "Voil\xc3\xa0", "Voil\xc3\xa0" },
        { "four-byte", "Kit \xf0\x9f\xa5\x81", "Kit \xf0\x9f\xa5\x81" },
        { "Latin-1", "Voil\xe0", "" },
        { "cut inside a character", "Kit\xe2\x82", "" },
        { "lone continuation", "\x80", "" },
        { "overlong slash", "a\xc0\xaf", "" },
        { "overlong three-byte", "\xe0\x80\xaf", "" },
        { "surrogate", "s\xed\xa0\x80", "" },
        { "past U+10FFFF", "\xf4\x90\x80\x80", "" },
        { "NUL inside", std::string ("a\0b", 3), "" },
        { "empty", "", "" },
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ (outsideText (row.bytes).toStdString(), row.text) << row.what;
        EXPECT_EQ (validUtf8 (row.bytes.data(), row.bytes.size()), *row.text != 0 || row.bytes.empty()) << row.what;
    }
}
