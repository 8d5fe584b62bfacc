// The web transport through the real libcurl against kvo-service on the simulated MPC, with full
// TLS verification. Each Transport test builds a service tree and runs the TransportInside,
// TransportCertificateInside or TransportWithoutLibraryInside tests of this program inside kvo-sandbox.
#include "Sandbox.h"

#include "client/StoreClient.h"
#include "tools/host/Host.h"

#include <thread>

using namespace kvostore;

namespace
{
const juce::String catalog = catalogOrigin;
const juce::String delivery = deliveryOrigin;
const juce::String updates = tavorinUpdatesOrigin;
// The catalog origin without its scheme, used to build variants with an explicit port, the http
// scheme, or a user part.
const juce::String catalogHost = catalog.fromFirstOccurrenceOf ("https://", false, false);
// 4 << 20 is 4194304 bytes, large enough that a trickled download is still running when the cancel
// flag is set.
constexpr int64_t slowPackageSize = 4 << 20;

juce::File fromEnvironment (const char* name)
{
    // Paths set by the outer test reach the inner run through the environment; an unset variable
    // gives "/nonexistent", so reads find nothing instead of using a null pointer.
    const char* value = std::getenv (name);
    return juce::File (value != nullptr ? value : "/nonexistent");
}

void write (const juce::File& tree, const juce::String& route, const juce::MemoryBlock& bytes)
{
    // A route begins with "/", which is dropped so the file lands inside the tree; parent folders
    // are made for nested routes.
    const juce::File file = tree.getChildFile (route.substring (1));
    file.getParentDirectory().createDirectory();
    file.replaceWithData (bytes.getData(), bytes.getSize());
}

void write (const juce::File& tree, const juce::String& route, const juce::String& text)
{
    // The text is written as its UTF-8 bytes, without a terminator.
    write (tree, route, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

juce::MemoryBlock randomBytes (int64_t size)
{
    juce::MemoryBlock bytes (static_cast<size_t> (size));
    // The fixed seed gives the same bytes on every run, so each package file is the same from run
    // to run.
    juce::Random random (42);
    random.fillBitsRandomly (bytes.getData(), bytes.getSize());
    return bytes;
}

// A JSON object of exactly size bytes.
juce::String jsonOfSize (int size)
{
    // The frame {"pad": ""} takes 11 characters, so size - 11 x's give exactly size bytes: 65536
    // makes 65525 x's.
    return "{\"pad\": \"" + juce::String::repeatedString ("x", size - 11) + "\"}";
}

// The service tree every inner test reads; fault rules come per test.
juce::File makeTree()
{
    // A fresh name for each call, so the trees of separate runs do not mix.
    const juce::File tree = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kvo-transport-tree", "");

    // Each plain route answers a small JSON object naming its own route.
    for (const char* route : { "/plugin-catalog.json", "/api/velbo/release-status/armv7", "/api/velbo/order",
                               "/v1/store/armv7/current", "/v1/tavorin/armv7/current", "/drum-kits/catalog-v2.json",
                               "/drum-kits/kit1/snare.wav" })
        write (tree, route, "{\"route\": \"" + juce::String (route) + "\"}");

    // 300000 bytes is the size the download limits are checked against: a limit of 300000 passes
    // and 299999 fails.
    write (tree, "/api/velbo/package", randomBytes (300000));
    write (tree, "/api/slow/package", randomBytes (slowPackageSize));
    // 65536 and 65537 bytes fall on either side of the request size limit checked in
    // RequestAnswers.
    write (tree, "/api/size/65536", jsonOfSize (65536));
    write (tree, "/api/size/65537", jsonOfSize (65537));
    // A .status file beside a route sets its answer status: 404 with a JSON error, 500 with an
    // HTML page.
    write (tree, "/api/refused/404", "{\"error\": \"Unknown product\"}");
    write (tree, "/api/refused/404.status", "404");
    write (tree, "/api/refused/500", "<html><body>Internal error</body></html>");
    write (tree, "/api/refused/500.status", "500");
    // Bodies the store must refuse: an array, an object cut off, 60000 nested brackets, and an
    // empty file.
    write (tree, "/api/array", "[]");
    write (tree, "/api/malformed", "{\"version\": ");
    write (tree, "/api/nested", juce::String::repeatedString ("[", 60000));
    tree.getChildFile ("api/empty").create();
    return tree;
}

void setRules (const juce::String& rules)
{
    // The file named by KVO_TEST_RULES is the service's rules file; replacing its text changes the
    // faults for the requests that follow.
    fromEnvironment ("KVO_TEST_RULES").replaceWithText (rules);
}

// The message of the failure of step, or an empty text when it succeeded.
juce::String failureOf (const std::function<void()>& step)
{
    // Only std::runtime_error is caught; any other exception escapes and fails the test.
    try
    {
        step();
        return {};
    }
    catch (const std::runtime_error& error)
    {
        return error.what();
    }
}

// The requests the service logged after the first `skip` lines.
juce::Array<juce::var> loggedAfter (int skip)
{
    // The log holds one JSON object per line; empty lines are dropped so a trailing newline does
    // not count as an entry.
    juce::StringArray lines;
    lines.addLines (fromEnvironment ("KVO_SERVICE_LOG").loadFileAsString());
    lines.removeEmptyStrings();

    juce::Array<juce::var> entries;
    for (int i = skip; i < lines.size(); ++i)
        entries.add (juce::JSON::parse (lines[i]));
    return entries;
}

int loggedCount()
{
    // Counting before and after a call gives how many exchanges reached the service.
    return loggedAfter (0).size();
}

struct Expected
{
    juce::String message;   // empty for success
    bool prefix = false;    // the library's own texts carry details after their first words
};

// A prefix match is for libcurl's texts, which carry details after their first words; every other
// message must match exactly.
bool matches (const juce::String& failure, const Expected& expected)
{
    return expected.prefix ? failure.startsWith (expected.message) : failure == expected.message;
}

// libcurl's texts for a transfer the write callback refused, and for a connection that closed
// early.
const Expected writeError { "Failure writing output to destination", true };
const Expected truncated { "transfer closed with", true };

juce::var order()
{
    // The order body sent as a POST: product velbo, arch armv7, price 1.25.
    return object ({ { "product", "velbo" }, { "arch", "armv7" }, { "price", 1.25 } });
}
} // namespace

// ---- outer tests: build the tree, run the inner tests in a sandbox -------------------------

TEST (Transport, InSandbox)
{
    const juce::File tree = makeTree();
    // The rules file sits beside the tree and starts empty, so the inner run begins with no
    // faults.
    const juce::File rules = tree.getSiblingFile (tree.getFileName() + ".rules");
    rules.replaceWithText ({});
    // The third argument 1 overwrites any earlier value; the inner tests find the tree and rules
    // through these variables.
    setenv ("KVO_TEST_TREE", tree.getFullPathName().toRawUTF8(), 1);
    setenv ("KVO_TEST_RULES", rules.getFullPathName().toRawUTF8(), 1);

    // Besides the service, the sandbox gets a small drive at /media/SMALL, which
    // DownloadsLeaveTheMarginFree fills its free space against.
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "service " + tree.getFullPathName().toStdString() + " rules="
                                                        + rules.getFullPathName().toStdString(),
                                                    "drive /media/SMALL size=8" }),
                        "TransportInside.*");
    tree.deleteRecursively();
    rules.deleteFile();
}

TEST (Transport, CertificatesTheDeviceWouldNotTrust)
{
    // Each message is the start of libcurl's verification error for that certificate; every row
    // gets its own sandbox, with the expected text passed in KVO_TEST_EXPECT.
    const struct { const char* certificate; const char* message; } cases[] = {
        { "untrusted", "SSL certificate problem: unable to get local issuer certificate" },
        { "wrongname", "SSL: no alternative certificate subject name matches target host name" },
    };
    const juce::File tree = makeTree();

    for (const auto& row : cases)
    {
        SCOPED_TRACE (row.certificate);
        setenv ("KVO_TEST_EXPECT", row.message, 1);
        KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "service " + tree.getFullPathName().toStdString(),
                                                        std::string ("certificate ") + row.certificate }),
                            "TransportCertificateInside.*");
    }
    tree.deleteRecursively();
}

TEST (Transport, WithoutTheLibrary)
{
    const juce::File tree = makeTree();
    // "hide libcurl.so.4" runs the inner tests with the HTTPS library absent.
    KVO_RUN_IN_SANDBOX ((std::vector<std::string> { "service " + tree.getFullPathName().toStdString(), "hide libcurl.so.4" }),
                        "TransportWithoutLibraryInside.*");
    tree.deleteRecursively();
}

// ---- inner tests ---------------------------------------------------------------------------

TEST (TransportInside, OriginsAndRoutes)
{
    KVO_INSIDE_SANDBOX_ONLY();
    setRules ({});
    const juce::var none;
    const Expected ok {};
    const Expected refused { "Invalid store endpoint" };

    // Only exact origins pass: a trailing slash, a base path, http, a user part, a query, a
    // fragment or no host are refused. The explicit port 443 is accepted for the plugin catalog
    // but not for drum kits. Each route is bound to some origins and body rules: the store's
    // current version refuses a body, the player's accepts one either way. Drum-kit paths with dot
    // segments, encoded characters, a backslash, a query or a fragment are refused.
    const struct { juce::String origin; juce::String path; juce::var body; Expected expected; } cases[] = {
        { catalog, "/plugin-catalog.json", none, ok },
        { delivery, "/plugin-catalog.json", none, ok },
        { updates, "/plugin-catalog.json", none, ok },
        { "https://" + catalogHost + ":443", "/plugin-catalog.json", none, ok },
        { catalog + "/", "/plugin-catalog.json", none, refused },
        { catalog + "/base", "/plugin-catalog.json", none, refused },
        { "http://" + catalogHost, "/plugin-catalog.json", none, refused },
        { "https://user@" + catalogHost, "/plugin-catalog.json", none, refused },
        { catalog + "?q=1", "/plugin-catalog.json", none, refused },
        { catalog + "#top", "/plugin-catalog.json", none, refused },
        { "https://", "/plugin-catalog.json", none, refused },
        { catalog, "/plugin-catalog.json.bak", none, refused },
        { catalog, "/api/velbo/release-status/armv7", none, ok },
        { updates, "/api/velbo/release-status/armv7", none, ok },
        { delivery, "/api/velbo/order", order(), ok },
        { updates, "/v1/store/armv7/current", none, ok },
        { updates, "/v1/store/armv7/current", order(), refused },
        { delivery, "/v1/store/armv7/current", none, refused },
        { updates, "/v1/tavorin/armv7/current", none, ok },
        { updates, "/v1/tavorin/armv7/current", order(), ok },
        { catalog, "/v1/tavorin/armv7/current", none, refused },
        { catalog, "/drum-kits/catalog-v2.json", none, ok },
        { catalog, "/drum-kits/catalog-v2.json", order(), refused },
        { delivery, "/drum-kits/catalog-v2.json", none, refused },
        { "https://" + catalogHost + ":443", "/drum-kits/catalog-v2.json", none, refused },
        { catalog, "/drum-kits/kit1/../../plugin-catalog.json", none, refused },
        { catalog, "/drum-kits/kit1/snare%2ewav", none, refused },
        { catalog, "/drum-kits/kit1\\snare.wav", none, refused },
        { catalog, "/drum-kits/kit1/snare.wav?x=1", none, refused },
        { catalog, "/drum-kits/kit1/snare.wav#x", none, refused },
        { catalog, "/other.json", none, refused },
    };

    for (const auto& row : cases)
    {
        // The count before each request shows whether that request reached the service.
        const int before = loggedCount();
        const juce::String failure = failureOf ([&] { request (row.origin, row.path, row.body, nullptr); });

        EXPECT_TRUE (matches (failure, row.expected)) << row.origin << " " << row.path << ": " << failure;
        // A refused endpoint never reaches the network.
        EXPECT_EQ (loggedCount() - before, row.expected.message.isEmpty() ? 1 : 0) << row.origin << " " << row.path;
    }
}

TEST (TransportInside, RequestAnswers)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::String status = "/api/velbo/release-status/armv7";

    const juce::String plugins = "/plugin-catalog.json";
    const juce::String drums = "/drum-kits/catalog-v2.json";

    // Size limits differ by route: 65536 bytes for API answers, 262144 for the plugin catalog and
    // 2097152 for drum kits, and one byte over fails as a write error. A 404 with a string error
    // gives that string. An error that is not a string, an empty error, or an HTML page gives
    // "Store request refused", as does a redirect, which is not followed. A slow start or a
    // trickle still succeeds.
    const struct { juce::String origin; juce::String path; juce::String rules; Expected expected; } cases[] = {
        { delivery, "/api/size/65536", "", {} },
        { delivery, "/api/size/65537", "", writeError },
        { delivery, status, status + " size 70000", writeError },
        { catalog, plugins, plugins + " size 262144", {} },
        { catalog, plugins, plugins + " size 262145", writeError },
        { catalog, drums, drums + " size 2097152", {} },
        { catalog, drums, drums + " size 2097153", writeError },
        { delivery, "/api/refused/404", "", { "Unknown product" } },
        { delivery, "/api/refused/500", "", { "Store request refused" } },
        { delivery, status, status + " status 404 {\"error\": 5}", { "Store request refused" } },
        { delivery, status, status + " status 503 {\"error\": \"\"}", { "Store request refused" } },
        { delivery, "/api/array", "", { "Invalid store response" } },
        { delivery, "/api/malformed", "", { "Invalid store response" } },
        { delivery, "/api/nested", "", { "Invalid store response" } },
        { delivery, "/api/empty", "", { "Invalid store response" } },
        { delivery, "/api/moved", "/api/moved redirect 302 " + delivery + status, { "Store request refused" } },
        { delivery, status, status + " truncate 5", truncated },
        { delivery, status, status + " delay 300", {} },
        { delivery, status, status + " trickle 200", {} },
    };

    for (const auto& row : cases)
    {
        // The rules are set before counting, so only the request itself is logged.
        setRules (row.rules);
        const int before = loggedCount();
        const juce::String failure = failureOf ([&] { request (row.origin, row.path, juce::var(), nullptr); });

        EXPECT_TRUE (matches (failure, row.expected)) << row.path << " [" << row.rules << "]: " << failure;
        // One exchange each: no redirect is followed, nothing is retried.
        EXPECT_EQ (loggedCount() - before, 1) << row.path << " [" << row.rules << "]";
    }
}

TEST (TransportInside, HeadersAndBodies)
{
    KVO_INSIDE_SANDBOX_ONLY();
    setRules ({});
    const int before = loggedCount();

    // A GET with no body, then a POST carrying the order.
    request (catalog, "/plugin-catalog.json", juce::var(), nullptr);
    request (delivery, "/api/velbo/order", order(), nullptr);
    const auto entries = loggedAfter (before);

    ASSERT_EQ (entries.size(), 2);
    const struct { const char* method; juce::String body; } expected[] = {
        { "GET", "" },
        { "POST", juce::JSON::toString (order(), true) },
    };

    for (int i = 0; i < 2; ++i)
    {
        const juce::var& entry = entries.getReference (i);
        EXPECT_EQ (entry["method"].toString(), expected[i].method);
        // Both requests carry the same User-Agent and a JSON Content-Type, the GET included.
        EXPECT_EQ (entry["headers"]["User-Agent"].toString(), "KVO-Plugin-Manager/1.0");
        EXPECT_EQ (entry["headers"]["Content-Type"].toString(), "application/json");
        EXPECT_EQ (entry["body"].toString(), expected[i].body);
        // The body goes out as one-line JSON with no line breaks.
        EXPECT_FALSE (entry["body"].toString().containsAnyOf ("\r\n"));
    }
}

TEST (TransportInside, Downloads)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::String package = "/api/velbo/package";
    const juce::File packageFile = fromEnvironment ("KVO_TEST_TREE").getChildFile (package.substring (1));
    const juce::File target = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("release.zip");
    // A 2 GiB limit, far above the package, for the rows that do not test the limit.
    const uint64_t packageLimit = 1ull << 31;

    // The limit equal to the package passes and one byte less fails. A 206 or 201 status, an empty
    // body, a 404 and a redirect each give "Package download failed". A cut transfer gives
    // libcurl's text.
    const struct { juce::String path; juce::String rules; uint64_t limit; Expected expected; } cases[] = {
        { package, "", packageLimit, {} },
        { package, "", 300000, {} },
        { package, "", 299999, writeError },
        { package, package + " status 206 partial", packageLimit, { "Package download failed" } },
        { package, package + " status 201 created", packageLimit, { "Package download failed" } },
        { "/api/empty", "", packageLimit, { "Package download failed" } },
        { "/api/refused/404", "", packageLimit, { "Package download failed" } },
        { "/api/moved", "/api/moved redirect 302 " + delivery + package, packageLimit, { "Package download failed" } },
        { package, package + " truncate 1000", packageLimit, truncated },
    };

    for (const auto& row : cases)
    {
        setRules (row.rules);
        // Stale content longer than the package must not survive a download.
        target.replaceWithText (juce::String::repeatedString ("z", 400000));
        // Only velbo routes are sent the order body.
        const juce::var body = row.path.startsWith ("/api/velbo/") ? order() : juce::var();
        std::atomic<bool> cancel { false };
        const juce::String failure = failureOf ([&] { download (delivery, row.path, body, target, row.limit, cancel); });

        EXPECT_TRUE (matches (failure, row.expected)) << row.path << " [" << row.rules << "] limit " << row.limit << ": " << failure;
        if (row.expected.message.isEmpty())
            EXPECT_TRUE (target.hasIdenticalContentTo (packageFile)) << row.path;
    }
}

// A download never fills a drive: on a small stick the announced length plus the margin does not
// fit, so not a byte is written.
TEST (TransportInside, DownloadsLeaveTheMarginFree)
{
    KVO_INSIDE_SANDBOX_ONLY();
    setRules ("");
    const juce::File target ("/media/SMALL/release.zip");
    // Precondition: the small drive's free space is below the margin plus the 300000-byte package.
    ASSERT_LT (freeSpace (target.getParentDirectory()), spaceMargin + 300000);
    std::atomic<bool> cancel { false };
    const juce::String failure = failureOf ([&] { download (delivery, "/api/velbo/package", order(), target, 1ull << 31, cancel); });
    EXPECT_EQ (failure, "Not enough space to download");
    // getSize gives 0 both for an empty file and for one never created.
    EXPECT_EQ (target.getSize(), 0);
}

TEST (TransportInside, CancelEndsATransferInFlight)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File target = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("slow.zip");
    // The slow package trickles and the release-status route stalls, so both transfers are still
    // running when cancelled.
    setRules ("/api/slow/package trickle 262144\n/api/velbo/release-status/armv7 stall\n");

    // A download counts as started once the file has bytes; a request needs no sign of starting.
    const struct { const char* what; std::function<void (std::atomic<bool>&)> transfer; std::function<bool()> started; } cases[] = {
        { "download",
          [&] (std::atomic<bool>& cancel) { download (delivery, "/api/slow/package", juce::var(), target, 1ull << 31, cancel); },
          [&] { return target.getSize() > 0; } },
        { "request",
          [&] (std::atomic<bool>& cancel) { request (delivery, "/api/velbo/release-status/armv7", juce::var(), &cancel); },
          [] { return true; } },
    };

    for (const auto& row : cases)
    {
        std::atomic<bool> cancel { false };
        juce::String failure;
        // The transfer runs on its own thread and writes failure there; it is read only after
        // join.
        std::thread worker ([&] { failure = failureOf ([&] { row.transfer (cancel); }); });

        // Waits in 10 ms steps, up to 1000 of them (10 seconds), for the transfer to start.
        for (int waited = 0; waited < 1000 && ! row.started(); ++waited)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        // Setting the flag must end the transfer in flight, and join waits until it has.
        cancel = true;
        worker.join();

        EXPECT_EQ (failure, "Download cancelled") << row.what;
    }

    // The partial file stays for the caller's stage cleanup.
    EXPECT_GT (target.getSize(), 0);
    // Smaller than the 4194304-byte package, so the cancel came before the download finished.
    EXPECT_LT (target.getSize(), slowPackageSize);
}

TEST (TransportInside, StalledRequestEndsAtTheTimeout)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // A stall with no cancel flag can end only at the transfer's timeout.
    setRules ("/api/velbo/release-status/armv7 stall\n");

    const juce::String failure = failureOf ([] { request (delivery, "/api/velbo/release-status/armv7", juce::var(), nullptr); });
    EXPECT_TRUE (failure.startsWith ("Operation timed out")) << failure;
}

TEST (TransportInside, ServiceFailsTheFirstRequestsOfARoute)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // The first two requests get 503 with "Busy" and the third gets the normal answer, shown as an
    // empty failure.
    setRules ("/api/velbo/release-status/armv7 first 2 status 503 {\"error\": \"Busy\"}\n");

    for (const char* expected : { "Busy", "Busy", "" })
        EXPECT_EQ (failureOf ([] { request (delivery, "/api/velbo/release-status/armv7", juce::var(), nullptr); }), expected);
}

TEST (TransportCertificateInside, Refused)
{
    KVO_INSIDE_SANDBOX_ONLY();
    // The expected text comes from the outer test, one certificate per sandbox run.
    const juce::String expected = std::getenv ("KVO_TEST_EXPECT");
    const juce::String failure = failureOf ([] { request (catalog, "/plugin-catalog.json", juce::var(), nullptr); });

    EXPECT_TRUE (failure.startsWith (expected)) << failure;
    // The failed handshake means no request reaches the service's log.
    EXPECT_EQ (loggedCount(), 0);
}

TEST (TransportWithoutLibraryInside, EveryTransferFailsAndTheModuleStillWorks)
{
    KVO_INSIDE_SANDBOX_ONLY();
    const juce::File target = juce::File (std::getenv ("KVO_SANDBOX_WORK")).getChildFile ("release.zip");
    std::atomic<bool> cancel { false };

    // Covers request, download and transfer; request comes first and last, so the same message
    // holds after the other transfers have failed.
    const std::function<void()> transfers[] = {
        [] { request (catalog, "/plugin-catalog.json", juce::var(), nullptr); },
        [&] { download (delivery, "/api/velbo/package", order(), target, 1000, cancel); },
        [] { Response response; response.limit = 2097152; transfer (catalog, "/drum-kits/kit1/snare.wav", juce::var(), response); },
        [] { request (catalog, "/plugin-catalog.json", juce::var(), nullptr); },
    };

    for (const auto& step : transfers)
        EXPECT_EQ (failureOf (step), "MPC HTTPS library unavailable");

    kvohost::Session session;
    // An empty text from load means the module loaded with the library missing.
    ASSERT_EQ (kvohost::load (session, KVO_MODULE_PATH), "");
    // Pressing refresh must put the library's message on the status label.
    kvohost::press (session, kvohost::indexOf ("refresh"));
    // The status is cut into lines of 23 characters.
    EXPECT_TRUE (kvohost::waitLabel (session, kvohost::indexOf ("statusLabel"), "MPC HTTPS library unava", 60000))
        << kvohost::screen (session);
    // Unloaded only when the label assertion above let the test get this far.
    kvohost::unload (session);
}
