// The strict reader on untrusted bytes: it never crashes or recurses past its depth, and what it
// accepts, written back by JUCE, reads again as the same value. (JUCE writes a bell as "\a",
// which is not JSON, so its text is only compared where the reader takes it.)
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    juce::var value;
    if (! kvostore::readJson (reinterpret_cast<const char*> (data), size, 256, value))
        return 0;
    const std::string written = juce::JSON::toString (value, true, 17).toStdString();
    juce::var again;
    if (kvostore::readJson (written.data(), written.size(), 256, again) && ! kvostore::sameJson (value, again))
        std::abort();
    return 0;
}
