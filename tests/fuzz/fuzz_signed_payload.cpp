// Payload texts signed with the build's key: what passes the signature is still checked for its
// identity and is the value of the signed text, and a correctly signed text is refused only as a
// document that is not the publisher's (never as a bad signature).
#include "Refusal.h"
#include "Resign.h"
#include "install/NativeInstall.h"
#include "install/Packages.h"

#include <cstdlib>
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
                        && payload["purpose"].toString() == "mpc-install-release" && kvostore::jsonInteger (payload["schema"]) == 1
                        && kvostore::sameJson (payload, kvostore::parseJson (text.data(), text.size()));
        if (! sound)
            std::abort();
    }
    catch (const std::runtime_error& error)
    {
        if (text.empty())
            kvofuzz::expectRefusal (error, { "Missing publisher signature" });
        else
            kvofuzz::expectRefusal (error, { "Invalid signed document", "Signed release identity mismatch" });
    }
    return 0;
}
