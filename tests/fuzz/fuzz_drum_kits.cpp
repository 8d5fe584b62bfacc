// Drum catalogs from untrusted JSON text: parsing never crashes, every kit it returns obeys the
// rules the browser and the downloads rely on, and every refusal is one of the catalog's messages.
#include "Refusal.h"
#include "client/StoreClient.h"
#include "drums/DrumKits.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

namespace
{
bool knownGenre (const juce::String& genre)
{
    return genre == "trap" || genre == "hip-hop" || genre == "boom-bap" || genre == "rap";
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace kvostore;
    std::vector<DrumKit> kits;
    try
    {
        kits = parseDrumKits (parseJson (reinterpret_cast<const char*> (data), size));
    }
    catch (const std::runtime_error& error)
    {
        kvofuzz::expectRefusal (error, { "Invalid drum kit catalog", "Invalid drum kit", "Invalid drum sound" });
        return 0;
    }
    if (kits.size() > 500)
        std::abort();
    std::set<juce::String> kitIds;
    for (const DrumKit& kit : kits)
    {
        bool sound = kit.name.isNotEmpty() && kit.name.length() <= 120 && knownGenre (kit.genre) && ! kit.sounds.empty()
                  && kit.sounds.size() <= 10000 && kitIds.insert (kit.id).second;
        try
        {
            // An id the catalog let through that the routes refuse would show here as "Invalid drum kit ID".
            sound = sound && drumEndpoint (kit.id, "kit.zip") == "/drum-kits/" + kit.id + "/kit.zip";
        }
        catch (const std::runtime_error&)
        {
            std::abort();
        }
        std::set<juce::String> soundIds;
        for (const DrumSound& drum : kit.sounds)
            sound = sound && drum.id.isNotEmpty() && drum.id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-")
                 && soundIds.insert (drum.id).second && drum.name.isNotEmpty() && drum.name.length() <= 200
                 && (drum.extension == "wav" || drum.extension == "mp3") && drum.group.isNotEmpty() && drum.group.length() <= 240;
        if (! sound)
            std::abort();
    }
    return 0;
}
