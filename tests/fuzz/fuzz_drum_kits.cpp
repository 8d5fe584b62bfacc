// Drum catalogs from untrusted JSON text: parsing never crashes, and every kit it returns obeys
// the rules the browser and the downloads rely on.
#include "client/StoreClient.h"
#include "drums/DrumKits.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace kvostore;
    try
    {
        for (const DrumKit& kit : parseDrumKits (parseJson (reinterpret_cast<const char*> (data), size)))
        {
            bool sound = kit.name.isNotEmpty() && kit.name.length() <= 120 && ! kit.sounds.empty()
                      && drumEndpoint (kit.id, "kit.zip").startsWith ("/drum-kits/");
            for (const DrumSound& drum : kit.sounds)
                sound = sound && drum.id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-") && drum.name.isNotEmpty()
                     && (drum.extension == "wav" || drum.extension == "mp3") && drum.group.isNotEmpty();
            if (! sound)
                std::abort();
        }
    }
    catch (const std::runtime_error&)
    {
        // The three catalog messages, or "Invalid drum kit ID" were an id to slip through.
    }
    return 0;
}
