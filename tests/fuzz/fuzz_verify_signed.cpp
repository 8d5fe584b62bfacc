// Envelope texts from untrusted bytes: parsing and verification answer with one of their
// messages and never crash, and nothing is returned unless libsodium itself, asked here apart
// from the store, finds the envelope's signature good for its text under the publisher key.
// Random bytes carry no such signature, so any payload returned is a forgery the store took.
#include "Refusal.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <sodium.h>

#include <cstdlib>
#include <stdexcept>

namespace
{
bool signedByPublisher (const juce::var& envelope)
{
    const std::string text = envelope.getProperty ("signed_payload", {}).toString().toStdString();
    const std::string base64 = envelope.getProperty ("signature", {}).toString().toStdString();
    unsigned char signature[crypto_sign_BYTES];
    size_t length = 0;
    return sodium_init() >= 0
        && sodium_base642bin (signature, sizeof (signature), base64.data(), base64.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL) == 0
        && length == sizeof (signature)
        && crypto_sign_verify_detached (signature, reinterpret_cast<const unsigned char*> (text.data()), text.size(),
                                        kvostore::publisherKey) == 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::var envelope = kvostore::parseJson (reinterpret_cast<const char*> (data), size);
    try
    {
        kvostore::verifySigned (envelope, "velbo", "mpc-install-release", 8388608);
    }
    catch (const std::runtime_error& error)
    {
        kvofuzz::expectRefusal (error, { "Missing publisher signature", "Invalid publisher signature", "Publisher signature failed",
                                         "Invalid signed document", "Signed release identity mismatch" });
        return 0;
    }
    if (! signedByPublisher (envelope))
        std::abort();
    return 0;
}
