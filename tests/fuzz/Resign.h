// Signing what the fuzzer made with the build's throwaway publisher key, so that the checks
// behind the signature (the signed payload, the manifest, the archive it describes) see
// mutated input instead of stopping at "Publisher signature failed" on every run.
#pragma once

#include "client/StoreClient.h"

#include <juce_core/juce_core.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

namespace kvofuzz
{
// The build's secret key, from the seed file the build wrote (fuzz builds always make one).
inline const std::array<unsigned char, crypto_sign_SECRETKEYBYTES>& publisherSecret()
{
    static const auto key = [] {
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret {};
        const juce::String hex = juce::File (KVO_PUBLISHER_SECRET).loadFileAsString().trim();
        unsigned char seed[crypto_sign_SEEDBYTES];
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        if (sodium_init() < 0 || sodium_hex2bin (seed, sizeof (seed), hex.toRawUTF8(), hex.getNumBytesAsUTF8(), nullptr, nullptr, nullptr) != 0
            || crypto_sign_seed_keypair (publicKey, secret.data(), seed) != 0)
            std::abort();
        return secret;
    }();
    return key;
}

// The envelope of payload text signed with the build's key; its "payload" member is the text
// parsed by the store's own reader (void when that refuses it).
inline juce::var signedEnvelope (const std::string& payloadText)
{
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached (signature, nullptr, reinterpret_cast<const unsigned char*> (payloadText.data()), payloadText.size(),
                          publisherSecret().data());
    char base64[sodium_base64_ENCODED_LEN (crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64 (base64, sizeof (base64), signature, sizeof (signature), sodium_base64_VARIANT_ORIGINAL);
    const juce::String text = juce::String::fromUTF8 (payloadText.data(), static_cast<int> (payloadText.size()));
    return kvostore::object ({
        { "signed_payload", text },
        { "signature", juce::String (base64) },
        { "payload", kvostore::parseJson (payloadText.data(), payloadText.size()) },
        { "algorithm", "Ed25519" },
    });
}

// Only valid UTF-8 becomes a string: the signed text must survive as the bytes that were signed.
inline bool textual (const std::string& bytes)
{
    return kvostore::validUtf8 (bytes.data(), bytes.size());
}
} // namespace kvofuzz
