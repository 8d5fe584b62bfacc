// sign: a payload JSON file in, its signed envelope out. The signature covers the payload text
// exactly as the file holds it (trailing white space dropped), so what a test writes is what is
// signed.
#include "Packaging.h"

#include "client/StoreClient.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace kvopublish
{
// Parses options, resolves the publisher's secret key and wraps payload text in a signed envelope,
// for the other verbs and for sign itself. parseOptions splits arguments into named options and
// positional words, and option reads a named option with a fallback. publisherSecret picks the key
// file from --key or from the build's fallback path. signEnvelope signs the exact UTF-8 bytes of
// the payload text with Ed25519 and returns them beside a parsed copy. sign feeds it a payload
// file with its end trimmed.
Options parseOptions (const Arguments& arguments, const std::vector<std::string>& known)
{
    Options options;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const std::string& word = arguments[i];
        // Words not starting with "--" are positional and kept in order. The word after an option
        // is always taken as its value, so "--key --arch" sets key to "--arch".
        if (word.rfind ("--", 0) != 0)
        {
            options.words.push_back (word);
            continue;
        }
        const std::string name = word.substr (2);
        // Example: "--key k a b" gives named key = k and words a, b. A trailing "--key" with no
        // value throws here, as does a bare "--" unless "" is known.
        if (std::find (known.begin(), known.end(), name) == known.end() || i + 1 == arguments.size())
            throw std::runtime_error ("unknown option or missing value: " + word);
        if (options.named.count (name) != 0)
            throw std::runtime_error ("an option given twice: " + word);
        // The pre-increment consumes the value word, so the loop resumes after it.
        options.named[name] = arguments[++i];
    }
    return options;
}

std::string option (const Options& options, const std::string& name, const std::string& fallback)
{
    const auto found = options.named.find (name);
    return found == options.named.end() ? fallback : found->second;
}

SecretKey publisherSecret (const Options& options)
{
#ifdef KVO_PUBLISHER_SECRET
    const std::string fallback = KVO_PUBLISHER_SECRET;
#else
    const std::string fallback;
#endif
    const std::string path = option (options, "key", fallback);
    // Without the build macro and without --key the path is empty, so an explicit key file is
    // required.
    if (path.empty())
        throw std::runtime_error ("this build has no throwaway key: name the secret key file with --key");
    return readSecretKey (path);
}

juce::var signEnvelope (const juce::String& payloadText, const SecretKey& key)
{
    const juce::var payload = juce::JSON::parse (payloadText);
    // Parsing first ensures the text is a JSON object; invalid JSON, arrays and plain values throw
    // before anything is signed.
    if (payload.getDynamicObject() == nullptr)
        throw std::runtime_error ("the payload is not a JSON object");
    unsigned char signature[crypto_sign_BYTES];
    // The detached signature covers exactly the UTF-8 bytes of payloadText. key.data() passes
    // libsodium's 64-byte seed-and-public-key form.
    crypto_sign_detached (signature, nullptr, reinterpret_cast<const unsigned char*> (payloadText.toRawUTF8()),
                          payloadText.getNumBytesAsUTF8(), key.data());
    char base64[sodium_base64_ENCODED_LEN (crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    // The 64-byte signature is encoded as standard padded base64.
    sodium_bin2base64 (base64, sizeof (base64), signature, sizeof (signature), sodium_base64_VARIANT_ORIGINAL);
    return kvostore::object ({
        { "signed_payload", payloadText },
        { "signature", juce::String (base64) },
        { "payload", payload },
        { "algorithm", "Ed25519" },
    });
}

int sign (const Arguments& arguments)
{
    const Options options = parseOptions (arguments, { "key" });
    if (options.words.size() != 2)
        throw std::runtime_error ("usage: sign [--key SECRET-FILE] PAYLOAD.json ENVELOPE.json");
    const juce::File source = fileArgument (options.words[0]);
    if (! source.existsAsFile())
        throw std::runtime_error ("no payload file " + options.words[0]);
    const juce::var envelope = signEnvelope (source.loadFileAsString().trimEnd(), publisherSecret (options));
    const juce::File target = fileArgument (options.words[1]);
    // Any existing envelope file is overwritten, and the envelope is formatted over several lines
    // with a trailing newline.
    if (! target.replaceWithText (juce::JSON::toString (envelope, false) + "\n", false, false, "\n"))
        throw std::runtime_error ("cannot write " + options.words[1]);
    return 0;
}
} // namespace kvopublish
