// Origin texts from untrusted bytes: the check never crashes, and whatever it accepts is an
// HTTPS origin to which a route can only add a path, never change the host.
#include "client/StoreClient.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // Origins are texts of the build configuration, always well-formed UTF-8.
    if (! kvostore::validUtf8 (reinterpret_cast<const char*> (data), size))
        return 0;

    const juce::String origin = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), static_cast<int> (size));

    if (! kvostore::validOrigin (origin))
        return 0;

    const juce::URL bare (origin);
    const juce::URL routed (origin + "/plugin-catalog.json");
    const bool sound = origin.startsWith ("https://") && ! origin.endsWith ("/") && ! origin.containsAnyOf ("@?#")
                       && bare.getDomain().isNotEmpty() && routed.getDomain() == bare.getDomain()
                       && routed.getSubPath (false) == "plugin-catalog.json";
    if (! sound)
        std::abort();
    return 0;
}
