// Small helpers of the install tests: thrown messages and scratch folders.
#pragma once

#include <juce_core/juce_core.h>

#include <stdexcept>
#include <string>

namespace kvotest
{
// The message an operation throws, or empty when it returns.
template <typename Operation>
std::string thrown (Operation operation)
{
    try
    {
        operation();
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
    return {};
}

// A scratch folder, removed with everything in it.
struct TempFolder
{
    juce::File folder = juce::File::createTempFile ("kvo-install");
    TempFolder() { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File operator[] (const juce::String& name) const { return folder.getChildFile (name); }
};
} // namespace kvotest
