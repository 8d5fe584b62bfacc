// Version and architecture texts: how every version the store reads is checked and compared.
#include "NativeInstall.h"

#include <cmath>
#include <cstdlib>

namespace kvostore
{
namespace
{
constexpr int versionFields = 3;
constexpr int maximumFieldLength = 6;

// Reads like the C library's atoi (leading spaces, a sign, digits up to the first other
// character), but saturates instead of overflowing.
long fieldValue (const juce::StringArray& fields, int index)
{
    return index < fields.size() ? std::strtol (fields[index].toRawUTF8(), nullptr, 10) : 0;
}
} // namespace

juce::String storeArch()
{
    return "armv7";
}

bool validVersion (const juce::String& text)
{
    const auto fields = juce::StringArray::fromTokens (text, ".", "");
    if (fields.size() != versionFields)
        return false;
    for (const auto& field : fields)
        if (field.isEmpty() || field.length() > maximumFieldLength || ! field.containsOnly ("0123456789"))
            return false;
    return true;
}

bool versionIsNewer (const juce::String& candidate, const juce::String& installed)
{
    const auto offered = juce::StringArray::fromTokens (candidate, ".", "");
    const auto present = juce::StringArray::fromTokens (installed, ".", "");
    for (int index = 0; index < versionFields; ++index)
    {
        const long a = fieldValue (offered, index);
        const long b = fieldValue (present, index);
        if (a != b)
            return a > b;
    }
    return false;
}

int64_t jsonInteger (const juce::var& value)
{
    // A plain cast of an out-of-range double is undefined and differs between x86 and ARM.
    if (value.isDouble())
    {
        const double number = static_cast<double> (value);
        return std::isfinite (number) && std::fabs (number) < 9.0e18 ? static_cast<int64_t> (number) : 0;
    }
    if (value.isString())
        return std::strtoll (value.toString().toRawUTF8(), nullptr, 10);
    if (value.isInt() || value.isInt64() || value.isBool())
        return static_cast<juce::int64> (value);
    return 0;
}
} // namespace kvostore
