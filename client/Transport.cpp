// HTTPS transfers through the run-time loaded libcurl, the route rules of the service origins,
// and the utilities every subsystem uses.
#include "StoreClient.h"

// The table below names the classic options, which every libcurl a device may carry understands.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <limits>
#include <type_traits>
#include <unistd.h>

namespace kvostore
{
// Performs HTTPS transfers by loading libcurl at run time, decides which origin and path pairs may
// be requested, and provides small helpers for JSON objects, hex checks and random nonces.
// transfer is the single way onto the network: it checks the origin and route, takes the function
// table loaded once, sets the options on one easy handle and runs it. During that run, header,
// receive and progress fill the caller's Response through its pointer. request keeps the body in
// memory and parses it as JSON, while download streams it into a file and has roomFor watch the
// free space of that file's folder. Failures are reported through require with short messages.
const char* const catalogOrigin = KVO_CATALOG_ORIGIN;
const char* const drumKitOrigin = KVO_CATALOG_ORIGIN;
const char* const deliveryOrigin = KVO_DELIVERY_ORIGIN;
const char* const tavorinUpdatesOrigin = KVO_UPDATES_ORIGIN;

// progress is registered as CURLOPT_XFERINFOFUNCTION with int64_t parameters, so the build fails
// if curl_off_t is any other type.
static_assert (std::is_same<curl_off_t, int64_t>::value, "progress takes the library's 64-bit counts");

namespace
{
// The entry points of "libcurl.so.4"; one table per process, never unloaded.
struct Curl
{
    void* lib = nullptr;                                                  // null when loading failed
    CURL* (*init)() = nullptr;                                            // curl_easy_init
    CURLcode (*option)(CURL*, CURLoption, ...) = nullptr;                 // curl_easy_setopt
    CURLcode (*perform)(CURL*) = nullptr;                                 // curl_easy_perform
    void (*cleanup)(CURL*) = nullptr;                                     // curl_easy_cleanup
    CURLcode (*info)(CURL*, CURLINFO, ...) = nullptr;                     // curl_easy_getinfo
    curl_slist* (*append)(curl_slist*, const char*) = nullptr;            // curl_slist_append
    void (*freeHeaders)(curl_slist*) = nullptr;                           // curl_slist_free_all

    // lib is not tested here. If dlopen failed, every pointer stayed null and ready is false. A
    // library that lacks any one of the seven symbols is refused too.
    bool ready() const
    {
        return init && option && perform && cleanup && info && append && freeHeaders;
    }
};

// dlsym returns a void pointer, and the cast gives it the entry's exact function type, including
// the variadic setopt and getinfo signatures. A symbol that is not found leaves the entry null.
template <typename Function>
void lookUp (void* lib, const char* name, Function& entry)
{
    entry = reinterpret_cast<Function> (dlsym (lib, name));
}

// RTLD_NOW resolves the library's symbols at load time, so a broken library fails here rather than
// partway through a transfer. The handle is never closed, so the pointers looked up from it stay
// valid for the life of the process.
Curl loadCurl()
{
    Curl curl;
    curl.lib = dlopen ("libcurl.so.4", RTLD_NOW);

    if (curl.lib != nullptr)
    {
        lookUp (curl.lib, "curl_easy_init", curl.init);
        lookUp (curl.lib, "curl_easy_setopt", curl.option);
        lookUp (curl.lib, "curl_easy_perform", curl.perform);
        lookUp (curl.lib, "curl_easy_cleanup", curl.cleanup);
        lookUp (curl.lib, "curl_easy_getinfo", curl.info);
        lookUp (curl.lib, "curl_slist_append", curl.append);
        lookUp (curl.lib, "curl_slist_free_all", curl.freeHeaders);
    }

    return curl;
}

// Created by the first transfer; a static local makes the one-time loading thread-safe.
const Curl& curlTable()
{
    // A failed load is kept as well. Every later transfer gets the same table and fails ready()
    // without calling dlopen again.
    static const Curl table = loadCurl();
    return table;
}

bool isUpdatesRoute (const juce::String& origin, const juce::String& path)
{
    // Applies only on the updates origin, with or without a body.
    return origin == tavorinUpdatesOrigin && path.startsWith ("/v1/tavorin/");
}

bool isStoreUpdateRoute (const juce::String& origin, const juce::String& path, const juce::var& body)
{
    // Allows GET only, because a void body means no POST.
    return origin == tavorinUpdatesOrigin && path.startsWith ("/v1/store/") && body.isVoid();
}

bool isDrumRoute (const juce::String& origin, const juce::String& path, const juce::var& body)
{
    // The path must start under /drum-kits/, and it may contain no .. and no percent escape,
    // backslash, query or fragment mark, so it cannot be turned into a path outside that prefix.
    // Only bodiless requests to the drum kit origin pass.
    return origin == drumKitOrigin && body.isVoid() && path.startsWith ("/drum-kits/")
           && ! path.contains ("..") && ! path.containsAnyOf ("%\\?#");
}

bool allowedRoute (const juce::String& origin, const juce::String& path, const juce::var& body)
{
    // Paths under /api/ and the plugin catalog are accepted on any origin that passes validOrigin.
    // The other routes are tied to their own origin.
    return path.startsWith ("/api/") || path == "/plugin-catalog.json" || isUpdatesRoute (origin, path)
           || isStoreUpdateRoute (origin, path, body) || isDrumRoute (origin, path, body);
}

// Sets the options of one transfer in a fixed order; the strings and buffers outlive perform.
void setOptions (const Curl& curl, CURL* handle, const std::string& url, curl_slist* headers,
                 Response& response, const std::string& payload, bool post, char* errorBuffer)
{
    curl.option (handle, CURLOPT_URL, url.c_str());
    curl.option (handle, CURLOPT_HTTPHEADER, headers);
    // receive and header both get the caller's Response as their last argument, so status, size
    // and body all collect in that one object.
    curl.option (handle, CURLOPT_WRITEFUNCTION, &receive);
    curl.option (handle, CURLOPT_WRITEDATA, static_cast<void*> (&response));
    curl.option (handle, CURLOPT_HEADERFUNCTION, &header);
    curl.option (handle, CURLOPT_HEADERDATA, static_cast<void*> (&response));
    // Both the peer certificate and the host name are verified. The value 2 is the one libcurl
    // takes for full host-name checking.
    curl.option (handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.option (handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Redirects are not followed, so a 3xx answer ends the transfer with its own status. request
    // and download then treat that status as a failure.
    curl.option (handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl.option (handle, CURLOPT_CONNECTTIMEOUT, 5L);
    // A download to a file may run for up to 15 minutes, while an in-memory request is cut off
    // after 20 seconds. Connecting is capped at 5 seconds in both cases.
    curl.option (handle, CURLOPT_TIMEOUT, response.destination != nullptr ? 900L : 20L);
    // The host process owns signal handling.
    curl.option (handle, CURLOPT_NOSIGNAL, 1L);
    // Progress reporting must be on for the xferinfo callback to run, and that callback is the
    // only place where cancellation is checked.
    curl.option (handle, CURLOPT_NOPROGRESS, 0L);
    curl.option (handle, CURLOPT_XFERINFOFUNCTION, &progress);
    curl.option (handle, CURLOPT_XFERINFODATA, static_cast<void*> (&response));
    curl.option (handle, CURLOPT_USERAGENT, "KVO-Plugin-Manager/1.0");
    curl.option (handle, CURLOPT_ERRORBUFFER, errorBuffer);
    // Only HTTPS is allowed, whatever scheme the URL names.
    curl.option (handle, CURLOPT_PROTOCOLS, static_cast<long> (CURLPROTO_HTTPS));

    if (post)
    {
        curl.option (handle, CURLOPT_POST, 1L);
        curl.option (handle, CURLOPT_POSTFIELDS, payload.c_str());
        // The size is given explicitly, so libcurl does not measure the payload as a C string.
        curl.option (handle, CURLOPT_POSTFIELDSIZE, static_cast<long> (payload.size()));
    }
}
} // namespace

// An origin must be nothing but an https scheme and a host. A trailing slash, a path after the
// host, user info, or a query or fragment mark each reject it. For example, an origin with /api
// appended has a sub path and fails, while the same origin without it passes.
bool validOrigin (const juce::String& origin)
{
    if (origin.endsWith ("/"))
        return false;

    const juce::URL url (origin);

    if (url.getDomain().isEmpty() || url.getSubPath (false).isNotEmpty())
        return false;

    if (origin.containsAnyOf ("@?#"))
        return false;

    return origin.startsWith ("https://");
}

namespace
{
// How often a body of no announced length has the margin checked again as it grows.
constexpr uint64_t roomCheckStep = 16777216;

// Whether the drive keeps the margin free once `coming` more bytes are written.
bool roomFor (Response& response, uint64_t coming)
{
    // The file system is asked only on the first chunk or when the total crosses a 16 MiB
    // boundary. For example, with 16,700,000 bytes received and 100,000 more coming, 16,700,000 /
    // 16,777,216 is 0 but 16,800,000 / 16,777,216 is 1, so that chunk is checked. A Response with
    // no volume, such as the one request uses, is never checked.
    const bool first = response.received == 0;
    const bool stepped = response.received / roomCheckStep != (response.received + coming) / roomCheckStep;
    if (response.volume == juce::File() || ! (first || stepped))
        return true;
    // On the first chunk, an announced Content-Length stands for the whole body. Otherwise only
    // the incoming chunk is weighed against the free space and margin.
    const int64_t still = first && response.announced >= 0 ? response.announced : static_cast<int64_t> (coming);
    const int64_t free = freeSpace (response.volume);
    // A drive that cannot be asked (unplugged meanwhile) is judged by the write itself.
    response.noRoom = free >= 0 && free < still + spaceMargin;
    return ! response.noRoom;
}
} // namespace

// f_bavail counts the blocks an unprivileged process may use, and multiplying by f_frsize turns
// that into bytes. -1 means statvfs itself failed.
int64_t freeSpace (const juce::File& folder)
{
    struct statvfs volume {};
    if (::statvfs (folder.getFullPathName().toRawUTF8(), &volume) != 0)
        return -1;
    return static_cast<int64_t> (volume.f_bavail) * static_cast<int64_t> (volume.f_frsize);
}

// libcurl calls this once for each header line, the status line included, and the data is not
// null-terminated. Returning n tells libcurl the whole line was taken.
size_t header (char* data, size_t size, size_t count, void* sink)
{
    auto& response = *static_cast<Response*> (sink);
    const size_t n = size * count;
    const juce::String line = outsideText (data, n);
    // Each answer's headers start afresh (an interim answer may come first).
    if (line.startsWithIgnoreCase ("HTTP/"))
        response.announced = -1;
    if (line.startsWithIgnoreCase ("content-length:"))
    {
        const juce::String value = line.fromFirstOccurrenceOf (":", false, false).trim();
        // At most 18 digits are accepted, so the value always fits in int64_t. Anything else,
        // including a sign or inner spaces, leaves announced at -1.
        if (value.isNotEmpty() && value.length() <= 18 && value.containsOnly ("0123456789"))
            response.announced = value.getLargeIntValue();
    }
    return n;
}

// The limit is checked by division rather than multiplication, so size * count cannot overflow.
// For example, with limit 65536 and 65000 received, a chunk of 1000 one-byte items gives 536 <
// 1000 and is refused.
size_t receive (char* data, size_t size, size_t count, void* sink)
{
    auto& response = *static_cast<Response*> (sink);

    // Refusing the whole chunk makes the library end the transfer with its write error.
    if (size != 0 && (response.limit - response.received) / size < count)
        return 0;

    const size_t n = size * count;
    // Free space is checked only for file downloads, and before anything is written.
    if (response.destination != nullptr && ! roomFor (response, n))
        return 0;

    if (response.destination != nullptr)
    {
        if (! response.destination->write (data, n))
            return 0;
    }
    else
    {
        response.bytes.append (data, n);
    }

    // received counts only accepted bytes. Both the limit test and roomFor measure against it.
    response.received += n;
    return n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which transfer reports as a
// cancelled download. A null cancel pointer never aborts.
int progress (void* sink, int64_t, int64_t, int64_t, int64_t)
{
    const auto* cancel = static_cast<Response*> (sink)->cancel;
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

long transfer (const juce::String& origin, const juce::String& path, const juce::var& body, Response& response)
{
    // Both route checks come before libcurl is loaded, so a refused route never touches the
    // network.
    require (validOrigin (origin), "Invalid store endpoint");
    require (allowedRoute (origin, path, body), "Invalid store endpoint");

    const Curl& curl = curlTable();
    require (curl.ready(), "MPC HTTPS library unavailable");

    CURL* handle = curl.init();
    require (handle != nullptr, "Network allocation failed");

    const std::string url = (origin + path).toStdString();
    const bool post = ! body.isVoid();
    // The body is written on one line with up to 15 decimal places.
    const std::string payload = post ? juce::JSON::toString (body, true, 15).toStdString() : std::string();
    // The JSON content type header is sent with GET requests as well.
    curl_slist* headers = curl.append (nullptr, "Content-Type: application/json");
    char errorBuffer[CURL_ERROR_SIZE] = {};

    setOptions (curl, handle, url, headers, response, payload, post, errorBuffer);
    const CURLcode result = curl.perform (handle);

    // The status is read even after a failed perform. It stays 0 when no answer arrived.
    long status = 0;
    curl.info (handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle is freed before the header list, because the handle refers to that list until
    // cleanup.
    curl.cleanup (handle);
    curl.freeHeaders (headers);

    // The order of these checks matters. A chunk refused for lack of space also ends in a libcurl
    // write error, so noRoom is tested first to report the real cause, then a cancel.
    require (! response.noRoom, "Not enough space to download");
    require (result != CURLE_ABORTED_BY_CALLBACK, "Download cancelled");
    // The library's sentence can quote what the server sent: it passes the gate like any outside text.
    const juce::String libraryMessage = outsideText (errorBuffer);
    require (result == CURLE_OK, libraryMessage.isNotEmpty() ? libraryMessage : juce::String ("Store network request failed"));
    // The HTTP status is returned without being judged; each caller applies its own rule to it.
    return status;
}

juce::var request (const juce::String& origin, const juce::String& path, const juce::var& body,
                   const std::atomic<bool>* cancel)
{
    Response response;
    response.cancel = cancel;
    // Body size caps are 256 KiB for the plugin catalog, 2 MiB for the drum catalog and 64 KiB for
    // every other path. A larger body is stopped in receive.
    response.limit = path == "/plugin-catalog.json" ? 262144 : path == "/drum-kits/catalog-v2.json" ? 2097152 : 65536;

    const long status = transfer (origin, path, body, response);
    // The body is parsed whatever the status, so an error answer can still supply its message.
    const juce::var value = parseJson (static_cast<const char*> (response.bytes.getData()), response.bytes.getSize());

    if (status >= 200 && status <= 299)
    {
        // A JSON array is an object to the parser's value type too: only a real object passes.
        require (value.getDynamicObject() != nullptr, "Invalid store response");
        return value;
    }

    // On a non-2xx answer, a non-empty string field named error is passed to require as its
    // message. Any other body ends in the generic runtime_error below.
    const juce::var error = value.getDynamicObject() != nullptr ? value["error"] : juce::var();
    require (! error.isString() || error.toString().isEmpty(), error.toString());
    throw std::runtime_error ("Store request refused");
}

void download (const juce::String& origin, const juce::String& path, const juce::var& body,
               const juce::File& file, uint64_t limit, const std::atomic<bool>& cancel)
{
    // juce::FileOutputStream writes at the end of an existing file, so the position is set to 0
    // and the file truncated to replace an earlier staged copy.
    juce::FileOutputStream stream (file, 16384);
    const bool opened = stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk();
    require (opened, "Cannot open staged package");

    Response response;
    response.destination = &stream;
    response.limit = limit;
    response.cancel = &cancel;
    // The parent folder is the volume whose free space roomFor checks.
    response.volume = file.getParentDirectory();

    const long status = transfer (origin, path, body, response);
    // Flushing before the stream status is read makes a failed write of the last buffered bytes
    // show up.
    stream.flush();

    // Only a 200 with at least one byte counts as success; a 204 or an empty 200 both fail.
    require (status == 200 && response.received > 0 && stream.getStatus().wasOk(), "Package download failed");
}

// Requires the exact length and lowercase hex digits only, so uppercase hex is refused.
bool hexString (const juce::String& text, int size)
{
    return text.length() == size && text.containsOnly ("0123456789abcdef");
}

// Reads 32 random bytes and returns them as 64 lowercase hex characters with no separators.
juce::String nonce()
{
    const int fd = open ("/dev/urandom", O_RDONLY | O_CLOEXEC);
    require (fd >= 0, "Secure randomness unavailable");

    unsigned char buffer[32];
    size_t gathered = 0;

    // read may return fewer bytes than asked, so the loop goes on until the buffer is full. A
    // result of 0 or -1 ends it, and the descriptor is closed first.
    while (gathered < sizeof (buffer))
    {
        const ssize_t got = read (fd, buffer + gathered, sizeof (buffer) - gathered);

        if (got <= 0)
        {
            close (fd);
            require (false, "Secure randomness unavailable");
        }

        gathered += static_cast<size_t> (got);
    }

    close (fd);
    return juce::String::toHexString (buffer, sizeof (buffer), 0);
}

// The returned var takes shared ownership of the new DynamicObject. Fields are set in order, so a
// repeated name keeps its last value.
juce::var object (const std::vector<std::pair<juce::String, juce::var>>& fields)
{
    auto* result = new juce::DynamicObject();

    for (const auto& [name, value] : fields)
        result->setProperty (juce::Identifier (name), value);

    return juce::var (result);
}
} // namespace kvostore
