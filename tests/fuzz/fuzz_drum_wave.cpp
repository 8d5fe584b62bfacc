// Preview files from untrusted bytes: decoding never reads past the input, an accepted preview
// is whole mono frames of at most 12 seconds at a supported rate, and every refusal is one of the
// four preview messages.
#include "Refusal.h"
#include "drums/DrumKits.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace kvostore;
    try
    {
        int32_t rate = 0;
        const juce::MemoryBlock pcm = parseDrumWave (juce::MemoryBlock (data, size), rate);
        const bool sound = pcm.getSize() > 0 && pcm.getSize() % 2 == 0 && rate >= 8000 && rate <= 48000
                        && pcm.getSize() <= static_cast<size_t> (24) * static_cast<size_t> (rate);
        if (! sound)
            std::abort();
    }
    catch (const std::runtime_error& error)
    {
        kvofuzz::expectRefusal (error, { "Preview is not a WAV", "Preview WAV is incomplete", "Preview must be PCM 16-bit",
                                         "Unsupported preview WAV" });
    }
    return 0;
}
