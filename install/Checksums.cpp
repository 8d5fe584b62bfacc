// SHA-256 of files through libsodium's streaming state: JUCE's own is several times slower,
// which would make a 2 GiB package take minutes per pass.
#include "Packages.h"

#include <sodium.h>

namespace kvostore
{
juce::String fileSha256 (const juce::File& file)
{
    juce::FileInputStream in (file);
    if (in.failedToOpen())
        return {};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init (&state);
    unsigned char buffer[16384];
    for (;;)
    {
        const int count = in.read (buffer, (int) sizeof (buffer));
        if (count < 0)
            return {};
        if (count == 0)
            break;
        crypto_hash_sha256_update (&state, buffer, (unsigned long long) count);
    }
    if (in.getStatus().failed())
        return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final (&state, digest);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex (hex, sizeof (hex), digest, sizeof (digest));
    return juce::String (hex);
}

juce::String checksumLine (const juce::String& hash, const juce::String& name)
{
    return hash + "  " + name;
}
} // namespace kvostore
