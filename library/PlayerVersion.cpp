// The ROM player's current version, asked of the updates service.
#include "SampleLibrary.h"
#include "../client/StoreClient.h"
#include "../install/NativeInstall.h"

namespace kvostore
{
juce::String tavorinVersionFrom (const juce::var& document, const juce::String& arch)
{
    const juce::String version = document["version"].toString();
    // A number is refused too: its text is never three dot-separated fields.
    const bool valid = jsonInteger (document["schema"]) == 1 && document["product"].toString() == "tavorin"
                    && document["arch"].toString() == arch && validVersion (version);
    require (valid, "Invalid Tavorin version response");
    return version;
}

juce::String latestTavorinVersion (const juce::String& arch, const std::atomic<bool>& cancel)
{
    return tavorinVersionFrom (request (tavorinUpdatesOrigin, "/v1/tavorin/" + arch + "/current", {}, &cancel), arch);
}
} // namespace kvostore
