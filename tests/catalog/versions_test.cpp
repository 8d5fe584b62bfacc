// Version texts: which texts are versions, and how two versions compare.
#include "install/NativeInstall.h"

#include <gtest/gtest.h>

using namespace kvostore;

namespace
{
struct ValidCase
{
    const char* text;
    bool valid;
};

TEST (Versions, ValidTexts)
{
    // A valid text has exactly three fields of digits joined by dots. Leading zeros are allowed.
    // Six digits in a field pass but seven fail ("1.0.1234567"). Signs, spaces, empty fields and
    // suffixes are all refused.
    const ValidCase cases[] = {
        { "1.0.0", true },
        { "000001.2.999999", true },
        { "01.2.003", true },
        { "1.0", false },
        { "1.0.0.0", false },
        { "1.2.3.", false },
        { "1..0", false },
        { ".1.0", false },
        { "1.0.a", false },
        { "1.0.1234567", false },
        { " 1.0.0", false },
        { "1.0.0 ", false },
        { "+1.0.0", false },
        { "1.-0.0", false },
        { "", false },
        { "1.0.0-beta", false },
    };
    for (const auto& row : cases)
        EXPECT_EQ (validVersion (row.text), row.valid) << '"' << row.text << '"';
}

struct NewerCase
{
    const char* candidate;
    const char* installed;
    bool newer;
};

TEST (Versions, NewerComparesFieldsAsNumbers)
{
    // Fields compare as numbers, so 1.10.0 is newer than 1.9.9. Leading zeros do not count: 01.2.3
    // is not newer than 1.2.3. A two-field text loses against three fields either way. In this
    // table 1.0.0 is newer than the installed text "fresh".
    const NewerCase cases[] = {
        { "1.10.0", "1.9.9", true },
        { "1.9.9", "1.10.0", false },
        { "2.0.0", "2.0.0", false },
        { "01.2.3", "1.2.3", false },
        { "1.2.3", "1.2", true },
        { "1.2", "1.2.0", false },
        { "1.2.4", "1.2.3", true },
        { "2.0.0", "1.999999.999999", true },
        { "1.0.0", "fresh", true },
    };
    for (const auto& row : cases)
        EXPECT_EQ (versionIsNewer (row.candidate, row.installed), row.newer) << row.candidate << " over " << row.installed;
}

TEST (Versions, StoreArchitecture)
{
    // This build's store architecture is armv7, the one the armv7 routes serve.
    EXPECT_EQ (storeArch(), "armv7");
}
} // namespace
