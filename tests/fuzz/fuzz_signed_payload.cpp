// Payload texts signed with the build's key: what passes the signature is still checked for its
// identity, and every refusal is one of the store's messages.
#include "Resign.h"
#include "install/Packages.h"

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string text (reinterpret_cast<const char*> (data), size);
    if (! kvofuzz::textual (text))
        return 0;
    try
    {
        const juce::var payload = kvostore::verifySigned (kvofuzz::signedEnvelope (text), "velbo", "mpc-install-release", 262144);
        const bool sound = payload.getDynamicObject() != nullptr && payload["product"].toString() == "velbo"
                        && payload["purpose"].toString() == "mpc-install-release";
        if (! sound)
            std::abort();
    }
    catch (const std::runtime_error&)
    {
    }
    return 0;
}
