// The ROM player's current-release document: every field that breaks its rules is refused.
#include "client/StoreClient.h"
#include "library/SampleLibrary.h"

#include <gtest/gtest.h>

using namespace kvostore;

namespace
{
// One row of the table: a label streamed into the failure message, the JSON text that is parsed,
// the architecture the caller asks for, and the text the outcome must equal.
struct CurrentCase
{
    const char* what;
    const char* document;
    const char* arch;
    const char* expected;   // the version, or the error message
};

// Only the first two rows pass. Each other row breaks one rule: an arch other than the one asked
// for, the arch in capitals, a schema other than 1 or none, another product or none, and a version
// that is a number, has two fields, or is absent. The second row keeps its leading zeros as
// written: "02.0.10" comes back unchanged.
const CurrentCase currents[] = {
    { "armv7 release", R"({"schema":1,"product":"tavorin","arch":"armv7","version":"2.0.1","notes":"x"})", "armv7", "2.0.1" },
    { "aarch64 release", R"({"schema":1,"product":"tavorin","arch":"aarch64","version":"02.0.10"})", "aarch64", "02.0.10" },
    { "armv7 answer to aarch64", R"({"schema":1,"product":"tavorin","arch":"armv7","version":"2.0.1"})", "aarch64", "Invalid Tavorin version response" },
    { "arch missing", R"({"schema":1,"product":"tavorin","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "arch in capitals", R"({"schema":1,"product":"tavorin","arch":"ARMV7","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "schema 2", R"({"schema":2,"product":"tavorin","arch":"armv7","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "schema missing", R"({"product":"tavorin","arch":"armv7","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "another product", R"({"schema":1,"product":"velbo","arch":"armv7","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "product missing", R"({"schema":1,"arch":"armv7","version":"2.0.1"})", "armv7", "Invalid Tavorin version response" },
    { "version a number", R"({"schema":1,"product":"tavorin","arch":"armv7","version":2.1})", "armv7", "Invalid Tavorin version response" },
    { "version of two fields", R"({"schema":1,"product":"tavorin","arch":"armv7","version":"2.1"})", "armv7", "Invalid Tavorin version response" },
    { "version missing", R"({"schema":1,"product":"tavorin","arch":"armv7"})", "armv7", "Invalid Tavorin version response" },
};

TEST (PlayerVersion, CurrentReleaseDocuments)
{
    for (const auto& row : currents)
    {
        juce::String outcome;
        try
        {
            // The document goes in already parsed, so the check works on the var's fields and not
            // on the raw text.
            outcome = tavorinVersionFrom (juce::JSON::parse (row.document), row.arch);
        }
        catch (const std::exception& error)
        {
            // A refusal is turned into its message, so one EXPECT_EQ checks a version and an error
            // the same way.
            outcome = error.what();
        }
        // The row's label names the failing case, and the loop goes on through the remaining rows
        // after a mismatch.
        EXPECT_EQ (outcome, juce::String (row.expected)) << row.what;
    }
}
} // namespace
