// The strict reader on untrusted bytes: it never crashes, what it accepts nests no deeper than the
// depth it was given, and, written back by JUCE, reads again as the same value. JUCE writes a bell
// as "\a", which is not JSON, and a large double to 15 significant digits, which need not read back
// as the same number: only a value holding either may fail to read again.
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace
{
constexpr int depth = 256;

// Containers on the deepest path of the value, itself included.
int depthOf (const juce::var& value)
{
    int deepest = 0;
    if (auto* object = value.getDynamicObject())
        for (const auto& member : object->getProperties())
            deepest = std::max (deepest, depthOf (member.value));
    else if (auto* array = value.getArray())
        for (const juce::var& item : *array)
            deepest = std::max (deepest, depthOf (item));
    else
        return 0;
    return deepest + 1;
}

bool holdsBell (const juce::var& value)
{
    if (auto* object = value.getDynamicObject())
    {
        for (const auto& member : object->getProperties())
            if (member.name.toString().containsChar ('\a') || holdsBell (member.value))
                return true;
        return false;
    }
    if (auto* array = value.getArray())
        return std::any_of (array->begin(), array->end(), holdsBell);
    return value.isString() && value.toString().containsChar ('\a');
}

// A number JUCE writes in its short exponent form (a double of 1e6 or more in size).
bool holdsLargeDouble (const juce::var& value)
{
    if (auto* object = value.getDynamicObject())
        return std::any_of (object->getProperties().begin(), object->getProperties().end(),
                            [] (const juce::NamedValueSet::NamedValue& member) { return holdsLargeDouble (member.value); });
    if (auto* array = value.getArray())
        return std::any_of (array->begin(), array->end(), holdsLargeDouble);
    return value.isDouble() && std::abs (static_cast<double> (value)) >= 1.0e6;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::var value;
    if (! kvostore::readJson (reinterpret_cast<const char*> (data), size, depth, value))
        return 0;
    if (depthOf (value) > depth)
        std::abort();
    const std::string written = juce::JSON::toString (value, true, 17).toStdString();
    juce::var again;
    const bool read = kvostore::readJson (written.data(), written.size(), depth, again);
    if (holdsLargeDouble (value))
        return 0;
    if (read ? ! kvostore::sameJson (value, again) : ! holdsBell (value))
        std::abort();
    return 0;
}
