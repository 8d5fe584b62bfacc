// keygen: a publisher key pair, and the reading of key files for the verbs that sign.
#include "Publish.h"

#include <juce_core/juce_core.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kvopublish
{
namespace
{
// The one line of a key file as bytes; anything but 64 lowercase hex digits is refused.
std::array<unsigned char, 32> readKeyLine (const std::string& path)
{
    const juce::String text = fileArgument (path).loadFileAsString().trimEnd();
    if (text.length() != 64 || ! text.containsOnly ("0123456789abcdef"))
        throw std::runtime_error ("not a key file of 64 hexadecimal digits: " + path);
    std::array<unsigned char, 32> bytes {};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char> (text.substring (static_cast<int> (i) * 2, static_cast<int> (i) * 2 + 2).getHexValue32());
    return bytes;
}

std::string hexLine (const unsigned char* bytes, size_t size)
{
    return juce::String::toHexString (bytes, static_cast<int> (size), 0).toStdString() + "\n";
}

// Created, never replaced: an existing key may be the only copy of a publisher's secret.
void writeNewFile (const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error ("cannot create " + path + ": " + std::strerror (errno));
    const bool written = ::write (fd, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    const bool closed = ::close (fd) == 0;
    if (! written || ! closed)
    {
        ::unlink (path.c_str());
        throw std::runtime_error ("cannot write " + path);
    }
}

void requireSodium()
{
    if (sodium_init() < 0)
        throw std::runtime_error ("libsodium cannot start");
}
} // namespace

SecretKey readSecretKey (const std::string& path)
{
    requireSodium();
    const auto seed = readKeyLine (path);
    PublicKey publicKey {};
    SecretKey secretKey {};
    crypto_sign_seed_keypair (publicKey.data(), secretKey.data(), seed.data());
    return secretKey;
}

PublicKey readPublicKey (const std::string& path)
{
    return readKeyLine (path);
}

int keygen (const Arguments& arguments)
{
    if (arguments.size() != 2)
        throw std::runtime_error ("usage: keygen SECRET-FILE PUBLIC-FILE");
    requireSodium();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed {};
    PublicKey publicKey {};
    SecretKey secretKey {};
    randombytes_buf (seed.data(), seed.size());
    crypto_sign_seed_keypair (publicKey.data(), secretKey.data(), seed.data());

    writeNewFile (arguments[0], hexLine (seed.data(), seed.size()), 0600);
    try
    {
        writeNewFile (arguments[1], hexLine (publicKey.data(), publicKey.size()), 0644);
    }
    catch (...)
    {
        // Half a pair is no use to anyone.
        ::unlink (arguments[0].c_str());
        throw;
    }
    sodium_memzero (seed.data(), seed.size());
    sodium_memzero (secretKey.data(), secretKey.size());
    return 0;
}
} // namespace kvopublish
