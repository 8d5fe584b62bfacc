// kvo-service: the reference HTTPS service of the store's four origins, served from a folder.
//
//   kvo-service --tree DIR --cert FILE --key FILE [--listen ADDR:PORT] [--log FILE]
//               [--rules FILE] [--rule LINE]... [--ready FILE]
//
// Service tree. A route is answered with the file of the same path below DIR:
//   plugin-catalog.json                     the plugin catalog
//   api/SLUG/release-status/ARCH            a release-status document
//   api/SLUG/package                        a whole release package (POST with the order)
//   api/SLUG/package.manifest.json          the segment manifest, answered when the order has
//                                           "manifest": true
//   api/SLUG/package-part/N                 segment N of a segmented package (POST)
//   v1/store/ARCH/current, v1/store/ARCH/VERSION.zip
//   v1/tavorin/ARCH/current, v1/tavorin/ARCH/VERSION.zip
//   v1/tavorin/library/current, v1/tavorin/library/L/NN.bin
//   drum-kits/catalog-v2.json, drum-kits/KIT/SOUND.wav, drum-kits/KIT/kit.zip,
//   drum-kits/KIT/sounds/SOUND.EXT
// GET and POST are answered alike. A POST body must be a JSON object; on routes under "/api/SLUG/"
// its "product" must be SLUG, else 400 {"error": "Invalid order"}. A file FILE.status beside
// FILE holds the HTTP status to answer with (for example 404, with FILE holding
// {"error": "..."}); FILE.status alone answers that status with an empty body. A missing file is
// 404 {"error": "Not found"}. Routes with "." or ".." components, or that leave DIR through a
// link, are 400 {"error": "Invalid route"}.
//
// Fault rules, one per line, "#" starts a comment line. --rule gives one on the command line;
// --rules names a file read again at each request, so a test can change faults between
// requests (rewriting the file restarts the "first N" counts):
//   ROUTE [first N] ACTION ARGS
// ROUTE is an exact route, "PREFIX*" or "*". With "first N" the rule applies to the first N
// matching requests only. Every matching rule applies, in order (command line first). Actions:
//   status CODE [BODY]      answer CODE with BODY (the rest of the line, may be empty)
//   redirect CODE LOCATION  answer CODE with a Location header and an empty body
//   size N                  cut or pad (with spaces) the body to N bytes, announced as N
//   truncate N              announce the whole body, send N bytes, then drop the connection
//   delay MS                wait MS milliseconds before answering
//   trickle BPS             send the body at BPS bytes per second
//   stall [N]               send N bytes (default 0), then nothing until the client gives up
//                           (the connection is dropped after 120 s at the latest)
//
// Log: with --log, one JSON object per line and request, written before the answer:
//   {"method": ..., "route": ..., "target": ..., "headers": {...}, "body": ...}
// --ready FILE is created once the port is bound, so a caller can wait for it.
#include "Service.h"

#include "client/StoreClient.h"

#include <juce_core/juce_core.h>

#include <httplib.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <thread>
#include <unistd.h>

namespace kvoservice
{
namespace
{
struct Options
{
    std::string tree;          // the service tree folder
    std::string cert;          // server certificate chain, PEM
    std::string key;           // server private key, PEM
    std::string host = "127.0.0.1";
    int port = 443;
    std::string log;           // request log, may be empty
    std::string ready;         // created once listening, may be empty
};

// The answer of the tree before any rule: a status and a body from a file or a text.
struct Answer
{
    int status = 200;
    std::string contentType = "application/json";
    std::string text;          // the body when file is empty
    std::string file;          // the body's file, may be empty
    int64_t length = 0;        // body bytes before any rule
};

// Client bytes as text; malformed UTF-8 becomes empty, since text operations would overrun it.
juce::String utf8 (const std::string& bytes)
{
    return kvostore::validUtf8 (bytes.data(), bytes.size()) ? juce::String::fromUTF8 (bytes.data(), static_cast<int> (bytes.size())) : juce::String();
}

Answer errorAnswer (int status, const std::string& message)
{
    Answer answer;
    answer.status = status;
    auto object = juce::var (new juce::DynamicObject());
    object.getDynamicObject()->setProperty ("error", juce::String (message));
    answer.text = juce::JSON::toString (object, true).toStdString();
    answer.length = static_cast<int64_t> (answer.text.size());
    return answer;
}

bool safeRoute (const std::string& route)
{
    if (route.empty() || route[0] != '/' || route.find ('\\') != std::string::npos)
        return false;

    const juce::String text = utf8 (route);
    const juce::StringArray parts = juce::StringArray::fromTokens (text.substring (1), "/", "");

    if (text.isEmpty())
        return false;

    for (const auto& part : parts)
        if (part.isEmpty() || part == "." || part == "..")
            return false;

    return true;
}

std::string contentTypeOf (const juce::File& file)
{
    const auto extension = file.getFileExtension();

    if (extension == ".zip")
        return "application/zip";
    if (extension == ".wav")
        return "audio/wav";
    if (extension == ".json" || extension.isEmpty())
        return "application/json";
    return "application/octet-stream";
}

// The order must name the product of its "/api/SLUG/" route.
bool validOrder (const std::string& route, const juce::var& order)
{
    if (order.getDynamicObject() == nullptr)
        return false;

    const juce::StringArray parts = juce::StringArray::fromTokens (utf8 (route), "/", "");

    if (parts.size() > 2 && parts[1] == "api")
        return order["product"].isString() && order["product"].toString() == parts[2];

    return true;
}

Answer fromTree (const std::string& tree, const httplib::Request& request)
{
    const std::string& route = request.path;

    if (! safeRoute (route))
        return errorAnswer (400, "Invalid route");

    juce::String relative = utf8 (route).substring (1);

    if (request.method == "POST")
    {
        const juce::var order = juce::JSON::parse (utf8 (request.body));

        if (! validOrder (route, order))
            return errorAnswer (400, "Invalid order");
        if (order["manifest"].isBool() && static_cast<bool> (order["manifest"]))
            relative += ".manifest.json";
    }

    const juce::File root (tree);
    const juce::File file = root.getChildFile (relative);
    const juce::File statusFile = file.getSiblingFile (file.getFileName() + ".status");

    // Links may not lead out of the tree.
    char real[PATH_MAX];
    const bool inside = realpath (file.getFullPathName().toRawUTF8(), real) == nullptr
                        || juce::String (real).startsWith (root.getFullPathName() + "/");

    if (! inside)
        return errorAnswer (400, "Invalid route");
    if (! file.existsAsFile() && ! statusFile.existsAsFile())
        return errorAnswer (404, "Not found");

    Answer answer;
    answer.status = statusFile.existsAsFile() ? statusFile.loadFileAsString().trim().getIntValue() : 200;
    answer.contentType = contentTypeOf (file);

    if (file.existsAsFile())
    {
        answer.file = file.getFullPathName().toStdString();
        answer.length = file.getSize();
    }

    return answer;
}

void logRequest (const std::string& logFile, const httplib::Request& request)
{
    static std::mutex lock;

    if (logFile.empty())
        return;

    auto headers = juce::var (new juce::DynamicObject());

    // The library adds the socket addresses as headers; only what the client sent is logged.
    for (const auto& [name, value] : request.headers)
        if (name.rfind ("LOCAL_", 0) != 0 && name.rfind ("REMOTE_", 0) != 0)
            headers.getDynamicObject()->setProperty (utf8 (name), utf8 (value));

    auto entry = juce::var (new juce::DynamicObject());
    entry.getDynamicObject()->setProperty ("method", juce::String (request.method));
    entry.getDynamicObject()->setProperty ("route", utf8 (request.path));
    entry.getDynamicObject()->setProperty ("target", utf8 (request.target));
    entry.getDynamicObject()->setProperty ("headers", headers);
    entry.getDynamicObject()->setProperty ("body", utf8 (request.body));

    const std::lock_guard<std::mutex> hold (lock);
    std::ofstream out (logFile, std::ios::app);
    out << juce::JSON::toString (entry, true).toStdString() << "\n";
}

// The bytes of a body: the answer's file or text, padded with spaces past its end.
struct Body
{
    Answer answer;
    int fd = -1;

    size_t read (int64_t offset, char* buffer, size_t wanted) const
    {
        size_t got = 0;

        if (offset < answer.length)
        {
            const size_t available = static_cast<size_t> (std::min<int64_t> (answer.length - offset, static_cast<int64_t> (wanted)));

            if (fd >= 0)
                got = static_cast<size_t> (std::max<ssize_t> (0, pread (fd, buffer, available, offset)));
            else
                got = answer.text.copy (buffer, available, static_cast<size_t> (offset));
        }

        std::fill (buffer + got, buffer + wanted, ' ');
        return wanted;
    }

    ~Body()
    {
        if (fd >= 0)
            close (fd);
    }
};

void sleepMs (int64_t ms)
{
    std::this_thread::sleep_for (std::chrono::milliseconds (ms));
}

// Sends the body in chunks, shaped by the plan's trickle, stall and truncation.
bool sendChunk (const Body& body, const Plan& plan, size_t offset, size_t length, httplib::DataSink& sink)
{
    if (plan.stallAfter >= 0 && static_cast<int64_t> (offset) >= plan.stallAfter)
    {
        for (int waited = 0; waited < 1200 && sink.is_writable(); ++waited)
            sleepMs (100);
        return false;
    }

    if (plan.truncateAt >= 0 && static_cast<int64_t> (offset) >= plan.truncateAt)
        return false;

    int64_t chunk = std::min<int64_t> (static_cast<int64_t> (length), 256 * 1024);

    if (plan.bytesPerSecond > 0)
        chunk = std::min<int64_t> (chunk, std::max<int64_t> (1, plan.bytesPerSecond / 10));
    if (plan.stallAfter > static_cast<int64_t> (offset))
        chunk = std::min<int64_t> (chunk, plan.stallAfter - static_cast<int64_t> (offset));
    if (plan.truncateAt > static_cast<int64_t> (offset))
        chunk = std::min<int64_t> (chunk, plan.truncateAt - static_cast<int64_t> (offset));

    std::vector<char> buffer (static_cast<size_t> (chunk));
    body.read (static_cast<int64_t> (offset), buffer.data(), buffer.size());

    if (! sink.write (buffer.data(), buffer.size()))
        return false;

    if (plan.bytesPerSecond > 0)
        sleepMs (chunk * 1000 / plan.bytesPerSecond);

    return true;
}

void answer (const Options& options, Faults& faults, const httplib::Request& request, httplib::Response& response)
{
    logRequest (options.log, request);

    Plan plan;

    try
    {
        plan = planFor (faults, request.path);
    }
    catch (const std::exception& error)
    {
        std::cerr << "kvo-service: " << error.what() << "\n";
        plan.status = 500;
        plan.replaceBody = true;
        plan.body = "{\"error\": \"Bad fault rule\"}";
    }

    auto body = std::make_shared<Body>();
    body->answer = plan.replaceBody ? Answer() : fromTree (options.tree, request);

    if (plan.replaceBody)
    {
        body->answer.text = plan.body;
        body->answer.length = static_cast<int64_t> (plan.body.size());
    }
    if (plan.status != 0)
        body->answer.status = plan.status;
    if (! plan.location.empty())
        response.set_header ("Location", plan.location);
    if (! body->answer.file.empty())
        body->fd = open (body->answer.file.c_str(), O_RDONLY | O_CLOEXEC);

    sleepMs (plan.delayMs);
    response.status = body->answer.status;
    const int64_t length = plan.size >= 0 ? plan.size : body->answer.length;

    if (length == 0)
        return;

    response.set_content_provider (static_cast<size_t> (length), body->answer.contentType,
                                   [body, plan] (size_t offset, size_t remaining, httplib::DataSink& sink)
                                   { return sendChunk (*body, plan, offset, remaining, sink); });
}

Options parseOptions (int argc, char** argv, Faults& faults)
{
    Options options;

    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];

        if (name == "--tree")
            options.tree = juce::File (value).getFullPathName().toStdString();
        else if (name == "--cert")
            options.cert = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--ready")
            options.ready = value;
        else if (name == "--rules")
            faults.rulesFile = value;
        else if (name == "--rule")
            faults.fixed.push_back (parseRules (value).at (0));
        else if (name == "--listen")
        {
            const auto colon = value.rfind (':');
            options.host = value.substr (0, colon);
            options.port = std::atoi (value.c_str() + colon + 1);
        }
        else
            throw std::runtime_error ("unknown option " + name);
    }

    if (options.tree.empty() || options.cert.empty() || options.key.empty() || argc % 2 == 0)
        throw std::runtime_error ("usage: kvo-service --tree DIR --cert FILE --key FILE [--listen ADDR:PORT] "
                                  "[--log FILE] [--rules FILE] [--rule LINE]... [--ready FILE]");

    return options;
}
} // namespace
} // namespace kvoservice

int main (int argc, char** argv)
{
    using namespace kvoservice;
    Faults faults;
    Options options;

    try
    {
        options = parseOptions (argc, argv, faults);
    }
    catch (const std::exception& error)
    {
        std::cerr << "kvo-service: " << error.what() << "\n";
        return 2;
    }

    httplib::SSLServer server (options.cert.c_str(), options.key.c_str());

    if (! server.is_valid())
    {
        std::cerr << "kvo-service: cannot use the certificate or key\n";
        return 1;
    }

    server.set_payload_max_length (1 << 20);
    const auto handler = [&] (const httplib::Request& request, httplib::Response& response)
    { answer (options, faults, request, response); };
    server.Get (".*", handler);
    server.Post (".*", handler);

    if (! server.bind_to_port (options.host, options.port))
    {
        std::cerr << "kvo-service: cannot listen on " << options.host << ":" << options.port << "\n";
        return 1;
    }

    if (! options.ready.empty())
        std::ofstream (options.ready) << "ready\n";

    return server.listen_after_bind() ? 0 : 1;
}
