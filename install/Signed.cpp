// Signed documents: a JSON envelope whose "signed_payload" text is signed with the publisher's
// Ed25519 key. The signature is checked over the raw text before any parser sees it.
#include "Packages.h"
#include "NativeInstall.h"
#include "../client/StoreClient.h"

#include <sodium.h>

#include <map>

namespace kvostore
{
const unsigned char publisherKey[32] = { KVO_PUBLISHER_KEY };

namespace
{
// A decoded 64-byte signature, or false for anything else than standard padded Base64 of 64 bytes.
bool decodeSignature (const juce::String& text, unsigned char (&signature)[crypto_sign_BYTES])
{
    const char* base64 = text.toRawUTF8();
    size_t length = 0;
    const int failed = sodium_base642bin (signature, sizeof (signature), base64, strlen (base64), nullptr, &length,
                                          nullptr, sodium_base64_VARIANT_ORIGINAL);
    return failed == 0 && length == sizeof (signature);
}

bool isContainer (const juce::var& value)
{
    return value.getDynamicObject() != nullptr || value.isArray();
}
} // namespace

bool sameJson (const juce::var& a, const juce::var& b)
{
    if (auto* object = a.getDynamicObject())
    {
        auto* other = b.getDynamicObject();
        if (other == nullptr || other->getProperties().size() != object->getProperties().size())
            return false;
        // Looked up through an index: a manifest lists tens of thousands of files, and the
        // object's own lookup searches every member.
        std::map<juce::String, const juce::var*> members;
        for (const auto& member : other->getProperties())
            members.emplace (member.name.toString(), &member.value);
        for (const auto& member : object->getProperties())
        {
            const auto found = members.find (member.name.toString());
            if (found == members.end() || ! sameJson (member.value, *found->second))
                return false;
        }
        return true;
    }
    if (a.isArray())
    {
        if (! b.isArray() || a.size() != b.size())
            return false;
        for (int i = 0; i < a.size(); ++i)
            if (! sameJson (a[i], b[i]))
                return false;
        return true;
    }
    // A scalar never renders like a container; comparing early keeps deep copies unrendered.
    if (isContainer (b))
        return false;
    return juce::JSON::toString (a, true, 15) == juce::JSON::toString (b, true, 15);
}

juce::var verifySigned (const juce::var& envelope, const juce::String& product, const juce::String& purpose,
                        int64_t limit, const std::atomic<bool>* cancel)
{
    const juce::String payloadText = envelope.getProperty ("signed_payload", {}).toString();
    const juce::String algorithm = envelope.getProperty ("algorithm", {}).toString();
    const int64_t payloadSize = (int64_t) payloadText.getNumBytesAsUTF8();
    require (algorithm == "Ed25519" && payloadSize > 0 && payloadSize <= limit, "Missing publisher signature");

    unsigned char signature[crypto_sign_BYTES];
    require (decodeSignature (envelope.getProperty ("signature", {}).toString(), signature),
             "Invalid publisher signature");

    require (sodium_init() >= 0, "Publisher signature failed");
    const auto* payloadBytes = reinterpret_cast<const unsigned char*> (payloadText.toRawUTF8());
    require (crypto_sign_verify_detached (signature, payloadBytes, (unsigned long long) payloadSize, publisherKey) == 0,
             "Publisher signature failed");

    // A signed document nests little; deeper text is no document of the publisher's.
    juce::var payload;
    const bool read = readJson (payloadText.toRawUTF8(), (size_t) payloadSize, signedDocumentDepth, payload, cancel);
    require (cancel == nullptr || ! cancel->load(), "Install cancelled");
    require (read, "Invalid signed document");
    const bool identity = payload.getDynamicObject() != nullptr
                          && jsonInteger (payload.getProperty ("schema", {})) == 1
                          && payload.getProperty ("product", {}).toString() == product
                          && payload.getProperty ("purpose", {}).toString() == purpose
                          && sameJson (payload, envelope.getProperty ("payload", {}));
    require (identity, "Signed release identity mismatch");
    return payload;
}
} // namespace kvostore
