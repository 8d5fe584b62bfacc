// The ROM player's sample library: where the library folder lives and what a complete one
// holds, its staging from signed segments beside the player, and the player's current-version
// query. This folder (library/) may call client/, catalog/ and install/.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace kvostore
{
// The player's current version for an architecture, from the updates service. Throws
// "Invalid Tavorin version response" when the answer breaks the document rules; transport
// errors pass through.
juce::String latestTavorinVersion (const juce::String& arch, const std::atomic<bool>& cancel);

// The version a current-release document names for arch, checked as latestTavorinVersion does.
juce::String tavorinVersionFrom (const juce::var& document, const juce::String& arch);
} // namespace kvostore
