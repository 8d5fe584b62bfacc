// The store's web client and the small utilities every subsystem uses. This folder (client/)
// owns every HTTPS transfer against the compiled-in service origins; it calls nothing else of
// the store.
//
// libcurl is never linked: the device provides "libcurl.so.4" and the first transfer opens it
// once for the whole process (Transport.cpp). When it is missing the store keeps running and
// only network operations fail. Every transfer is HTTPS-only, verifies the peer, never follows
// a redirect, and refuses a body over its limit; the route rules of `transfer` keep each origin
// to the route families its service serves.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvostore
{
// Raises the user-facing message when a check fails; each check is one line.
inline void require (bool condition, const char* message)
{
    if (! condition)
        throw std::runtime_error (message);
}

inline void require (bool condition, const juce::String& message)
{
    if (! condition)
        throw std::runtime_error (message.toStdString());
}

// The service origins, build options ("https://" + host, no path, no trailing slash).
extern const char* const catalogOrigin;        // plugin catalog; the same service as drumKitOrigin
extern const char* const drumKitOrigin;        // drum kit catalog and files
extern const char* const deliveryOrigin;       // release status and release packages
extern const char* const tavorinUpdatesOrigin; // store self-update and the ROM-player product

// The sink, limit and cancel flag of one transfer.
struct Response
{
    juce::MemoryBlock bytes;                     // the received body when destination is null
    juce::OutputStream* destination = nullptr;   // not owned; when set the body goes there instead
    uint64_t limit = 0;                          // most body bytes accepted
    uint64_t received = 0;                       // body bytes accepted so far; never above limit
    const std::atomic<bool>* cancel = nullptr;   // not owned; aborts the transfer when it reads true
    juce::File volume;                           // when set, a folder on the drive the body is written to
    int64_t announced = -1;                      // the answer's Content-Length; -1 until one arrives
    bool noRoom = false;                         // the body would leave less than spaceMargin free on volume
};

// Kept free on a drive beyond what a download or an unpack needs.
inline constexpr int64_t spaceMargin = 16777216;

// Bytes free for this process on the drive that holds the folder; -1 when it cannot be read.
int64_t freeSpace (const juce::File& folder);

// One HTTPS exchange with origin + path: GET when body is void, otherwise POST of its compact
// JSON text. Returns the HTTP status (0 when none arrived) without judging it.
long transfer (const juce::String& origin, const juce::String& path, const juce::var& body, Response& response);

// A JSON request limited by route; returns the answer's JSON object or throws the service's
// "error" text, "Store request refused" or "Invalid store response".
juce::var request (const juce::String& origin, const juce::String& path, const juce::var& body,
                   const std::atomic<bool>* cancel);

// Streams the body of a 200 answer into file (replacing it) through a 16 KiB buffer. A partial
// file stays behind on failure: the caller's stage folder owns the cleanup. Before the first byte
// is written the announced length plus spaceMargin must be free on the file's drive, and the
// margin must stay free as the body arrives; else "Not enough space to download".
void download (const juce::String& origin, const juce::String& path, const juce::var& body,
               const juce::File& file, uint64_t limit, const std::atomic<bool>& cancel);

// True for "https://" followed by a bare host (and optional port), nothing more.
bool validOrigin (const juce::String& origin);

// The library's write callback; response is the Response of the transfer.
size_t receive (char* data, size_t size, size_t count, void* response);

// The library's header callback: takes the announced body length of the answer.
size_t header (char* data, size_t size, size_t count, void* response);

// The library's transfer-information callback; non-zero aborts when the cancel flag is raised.
int progress (void* response, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal, int64_t uploadNow);

// True when text has exactly size characters, all lowercase hexadecimal digits.
bool hexString (const juce::String& text, int size);

// 32 fresh bytes from "/dev/urandom" as 64 lowercase hexadecimal characters.
juce::String nonce();

// True for well-formed UTF-8 without NUL, overlong forms or surrogates: the only bytes that are
// safe to make into text (text operations on anything else can run past the buffer).
bool validUtf8 (const char* text, size_t size);

// The one gate from outside bytes to text: directory and archive names, resolved paths, the
// mount table, file contents, the network library's sentences. Bytes that are not valid UTF-8
// give an empty text, which every caller already treats as "not there": a listing skips the
// name, and where the item was required the caller's own message follows. Nothing is repaired.
juce::String outsideText (const char* bytes, size_t size);

inline juce::String outsideText (const std::string& bytes)
{
    return outsideText (bytes.data(), bytes.size());
}

// A NUL-terminated text from the system (a directory entry, a path the kernel resolved).
inline juce::String outsideText (const char* text)
{
    return outsideText (text, text != nullptr ? std::strlen (text) : 0);
}

// The bytes of a regular file of at most `limit` bytes; false for anything else (missing, a
// link when followLinks is false, a device, a FIFO, too large). Never blocks on a FIFO.
bool readSmallFile (const juce::File& path, size_t limit, bool followLinks, std::string& bytes);

// Writes the bytes as the whole file with every step checked: the open (never through a final
// link; with `fresh`, only as a new file), each write, the sync to the medium and the close. False
// when any fails, and then the file is removed: a full drive never leaves a torn file behind.
bool writeWholeFile (const juce::File& file, const std::string& bytes, bool fresh = false);

// Writes everything of the volume holding folder to the medium; false when the volume reports an
// error for it (a write that failed after its call returned), or when `stop` is raised first: the
// sync then goes on in a process of its own, and the caller returns within 50 ms.
bool syncVolume (const juce::File& folder, const std::atomic<bool>& stop);

// The text's own bytes are valid UTF-8. Names taken from archives are checked with this before any
// other text operation, since JUCE walks malformed sequences past the end of their buffer.
inline bool validUtf8 (const juce::String& text)
{
    const char* bytes = text.toRawUTF8();
    return validUtf8 (bytes, std::strlen (bytes));
}

// The most a JSON document from outside may hold. A release manifest names at most 32767 files
// in one object (a package holds at most 32768 entries, the manifest among them); a drum catalog
// at its 2 MiB route limit holds at most about 260000 values (a sound is at least 3 in 24 bytes).
inline constexpr size_t jsonMemberLimit = 65536;    // members of one object, repeated names included
inline constexpr size_t jsonValueLimit = 524288;    // values of one document, containers included

// Reads JSON text from outside strictly (RFC 8259, UTF-8, no NUL in texts or empty member
// names) into value; false, leaving value alone, when the text is anything else, nests more
// than depth containers deep or holds more than the limits above. The reader keeps its own
// stack, so no depth exhausts the worker's, and no object's size makes its time grow faster than
// its text. A name repeated in one object keeps its first place and takes its last value. A
// raised `cancel` ends the reading (as a refusal) within a few thousand values.
bool readJson (const char* text, size_t size, int depth, juce::var& value, const std::atomic<bool>* cancel = nullptr);

// JSON text from outside parsed into a value; void when readJson refuses it. Every response
// body, drive file and package document goes through here.
juce::var parseJson (const char* text, size_t size, int depth = 256, const std::atomic<bool>* cancel = nullptr);

// A JSON object with one property per pair, set in list order.
juce::var object (const std::vector<std::pair<juce::String, juce::var>>& fields);
} // namespace kvostore
