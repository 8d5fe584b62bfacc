// Envelope texts from untrusted bytes: parsing and verification answer with one of their
// messages and never crash; nothing but a correctly signed payload is returned.
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    try
    {
        const juce::var envelope = kvostore::parseJson (reinterpret_cast<const char*> (data), size);
        const juce::var payload = kvostore::verifySigned (envelope, "velbo", "mpc-install-release", 8388608);
        // Random bytes never carry a valid signature of the build's key.
        if (payload.getDynamicObject() == nullptr)
            std::abort();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
