// SHA-256 of files and of bytes in passing, through OpenSSL's libcrypto: it picks the processor's
// fastest code when the module loads (SHA extensions on x86-64, NEON or the ARMv8 crypto
// instructions on 32-bit ARM), several times faster than portable C on the device.
// The low-level interface, not EVP: EVP would link OpenSSL's whole provider machinery (megabytes)
// into the module for one digest.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "Packages.h"

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

// libcrypto's processor probe and the capability words it fills; read to name the path taken.
extern "C" void OPENSSL_cpuid_setup (void);
#if defined(__arm__)
extern "C" unsigned int OPENSSL_armcap_P;
#elif defined(__x86_64__)
extern "C" unsigned int OPENSSL_ia32cap_P[4];
#endif

namespace kvostore
{
namespace
{
static_assert (sizeof (SHA256_CTX) <= sizeof (Sha256::state), "Sha256 cannot hold the library's state");

SHA256_CTX* context (Sha256& hash)
{
    return reinterpret_cast<SHA256_CTX*> (hash.state);
}

// A static module may not run the library's own start-up probe, so ask for it once.
void probeProcessor()
{
    static std::once_flag once;
    std::call_once (once, [] { OPENSSL_cpuid_setup(); });
}

// Read-back buffer: large reads keep the page cache copy the only cost besides hashing.
constexpr int readBuffer = 1 << 20;
} // namespace

void sha256Start (Sha256& hash)
{
    probeProcessor();
    SHA256_Init (context (hash));
}

void sha256Add (Sha256& hash, const void* data, size_t size)
{
    SHA256_Update (context (hash), data, size);
}

juce::String sha256Hex (Sha256 hash)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final (digest, context (hash));
    return juce::String::toHexString (digest, (int) sizeof (digest), 0);
}

juce::String sha256Path()
{
    probeProcessor();
#if defined(__arm__)
    // Bit 0: NEON; bit 4: the ARMv8 SHA-256 instructions (OpenSSL's arm_arch.h).
    if ((OPENSSL_armcap_P & (1u << 4)) != 0)
        return "ARMv8 SHA-256 instructions";
    return (OPENSSL_armcap_P & 1u) != 0 ? "NEON" : "integer ARM code";
#elif defined(__x86_64__)
    // Word 2 holds CPUID leaf 7's EBX; bit 29 is the SHA extensions, bit 5 AVX2.
    if ((OPENSSL_ia32cap_P[2] & (1u << 29)) != 0)
        return "x86-64 SHA extensions";
    return (OPENSSL_ia32cap_P[2] & (1u << 5)) != 0 ? "x86-64 AVX2" : "x86-64 integer or SSSE3 code";
#else
    return "portable C";
#endif
}

juce::String fileSha256 (const juce::File& file, ReadFrom from, const std::atomic<bool>* cancel)
{
    // Judged by what was opened: a link is not followed and a FIFO neither blocks the open nor counts.
    const int handle = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (handle < 0)
        return {};
    struct stat64 info {};
    bool readable = fstat64 (handle, &info) == 0 && S_ISREG (info.st_mode);
    // Cached pages would answer with what was written, whatever the card kept: write them out, then
    // drop them, so the read below comes from the medium.
    if (readable && from == ReadFrom::medium)
        readable = ::fsync (handle) == 0 && ::posix_fadvise (handle, 0, 0, POSIX_FADV_DONTNEED) == 0;
    Sha256 hash;
    sha256Start (hash);
    juce::HeapBlock<char> buffer (readBuffer);
    for (ssize_t count = 1; readable && count > 0;)
    {
        count = ::read (handle, buffer.get(), readBuffer);
        readable = count >= 0 && (cancel == nullptr || ! cancel->load());
        if (count > 0)
            sha256Add (hash, buffer.get(), static_cast<size_t> (count));
    }
    ::close (handle);
    return readable ? sha256Hex (hash) : juce::String();
}

juce::String checksumLine (const juce::String& hash, const juce::String& name)
{
    return hash + "  " + name;
}
} // namespace kvostore
