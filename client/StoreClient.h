// The store's web client and the small utilities every subsystem uses. This folder (client/)
// owns every HTTPS transfer against the compiled-in service origins; it calls nothing else of
// the store.
#pragma once

#include <juce_core/juce_core.h>

#include <stdexcept>
#include <string>

namespace kvostore
{
// Raises the user-facing message when a check fails; each check is one line.
inline void require (bool condition, const char* message)
{
    if (! condition)
        throw std::runtime_error (message);
}

inline void require (bool condition, const juce::String& message)
{
    if (! condition)
        throw std::runtime_error (message.toStdString());
}
} // namespace kvostore
