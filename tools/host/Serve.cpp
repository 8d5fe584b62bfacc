// The live page's server and the session thread's turn. Built where cpp-httplib is (native, plain
// builds); elsewhere --serve says it is missing.
#include "Serve.h"
#include "Picture.h"
#include "ScreenLayout.h"
#include "../../plugin/StoreLayout.h"

#if KVO_HOST_SERVE
#include <httplib.h>
#endif

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>

namespace kvohost
{
namespace
{
using Clock = std::chrono::steady_clock;

// How often a page sees the store: fast enough for a press's highlight, cheap for the host.
const auto readEvery = std::chrono::milliseconds (25);
// A press waits this long for the store to be idle, then this long for the worker to take it.
const auto pressPatience = std::chrono::seconds (30);
const auto startPatience = std::chrono::seconds (2);

// Applies queued inputs: turns and scrolls at once, presses one at a time once the store is idle,
// as a person presses again when the store has finished.
void applyInputs (LivePage& page, Session& session)
{
    const auto now = Clock::now();
    if (page.awaited >= 0 && (session.started.load() == page.awaited || now >= page.awaitedUntil))
        page.awaited = -1;
    while (true)
    {
        std::unique_lock<std::mutex> hold (page.lock);
        if (page.inputs.empty())
            return;
        const PageInput input = page.inputs.front();
        if (input.verb == "press")
        {
            // Stops reach a busy store: they are how a person ends a running command.
            const bool atOnce = input.index == kvostore::layout::cancel || input.index == kvostore::layout::kitStop;
            if (! atOnce && (page.awaited >= 0 || ! idle (session)))
            {
                if (now - input.at < pressPatience)
                    return;
                page.inputs.pop_front();
                continue;
            }
            page.inputs.pop_front();
            // A press that waited for the store goes only to a button that still takes it.
            const bool offered = page.offered.size() > static_cast<size_t> (input.index) && page.offered[static_cast<size_t> (input.index)];
            hold.unlock();
            if (! offered)
                continue;
            session.started.store (-1);
            press (session, input.index);
            page.awaited = atOnce ? -1 : input.index;
            page.awaitedUntil = now + startPatience;
            continue;
        }
        page.inputs.pop_front();
        hold.unlock();
        if (input.verb == "wheel")
            wheel (session, input.index, static_cast<int> (input.amount));
        else
            write (session, input.index, input.amount);
    }
}

bool sameSurface (const Surface& a, const Surface& b)
{
    return a.loaded == b.loaded && a.texts == b.texts && a.values == b.values;
}

// A whole decimal number within [low, high]; false for anything else, before any narrowing.
bool wholeNumber (const std::string& text, long low, long high, long& out)
{
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars (text.data(), end, out);
    return ! text.empty() && error == std::errc() && at == end && out >= low && out <= high;
}

bool isLoopback (const std::string& host)
{
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind ("127.", 0) == 0;
}

bool isWildcard (const std::string& host)
{
    return host == "0.0.0.0" || host == "::" || host == "[::]";
}

#if KVO_HOST_SERVE
const size_t inputLimit = 64;
// Streams beyond this get a 503, so the threads left over always answer presses and pages.
const int streamLimit = 8;
const int threads = 24;
// No route takes a body.
const size_t bodyLimit = 1024;
// Refusals are printed for whoever runs kvo-host, up to a number that cannot flood its output.
int refusalsShown = 0;
std::mutex refusalLock;

// An SVG as one server-sent event: every line of it a data line.
std::string screenEvent (long generation, const std::string& picture)
{
    std::string event = "id: " + std::to_string (generation) + "\nevent: screen\n";
    size_t start = 0;
    while (start < picture.size())
    {
        size_t end = picture.find ('\n', start);
        if (end == std::string::npos)
            end = picture.size();
        event += "data: " + picture.substr (start, end - start) + "\n";
        start = end + 1;
    }
    return event + "\n";
}

void refuse (httplib::Response& response, int status, const std::string& message)
{
    response.status = status;
    response.set_content (message + "\n", "text/plain; charset=utf-8");
}

void report (const httplib::Request& request, const std::string& why)
{
    std::lock_guard<std::mutex> hold (refusalLock);
    if (++refusalsShown > 50)
        return;
    // The target is outside bytes: only its printable ASCII reaches the console.
    std::string target;
    for (char c : request.method + " " + request.path)
        target += c >= 0x20 && c < 0x7f ? c : '?';
    std::cerr << "kvo-host: live page refused " << target.substr (0, 200) << ": " << why
              << (refusalsShown == 50 ? " (further refusals are not shown)" : "") << std::endl;
}

// A plain decimal fraction within [low, high] ("0.25", "1"): no spaces, exponents, hex or infinities.
bool fraction (const std::string& text, double low, double high, double& out)
{
    if (text.empty() || text.size() > 32 || text.find_first_not_of ("0123456789.-") != std::string::npos)
        return false;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars (text.data(), end, out);
    return error == std::errc() && at == end && std::isfinite (out) && out >= low && out <= high;
}

// Queues an input named by a request's parameters; an empty text, else why it was refused.
std::string queue (LivePage& page, const httplib::Request& request, const std::string& verb)
{
    using kvostore::layout::Role;
    const std::string name = request.get_param_value ("name");
    const int index = indexOf (name);
    if (index < 0 || index >= kvostore::layout::parameterCount)
        return "no control is named \"" + name.substr (0, 40) + "\"";
    const Role r = kvostore::layout::role (index);
    PageInput input { verb, index, 0.0f, Clock::now() };
    if (verb == "press" && r != Role::button)
        return name + " is not a button";
    if (verb == "wheel")
    {
        long steps = 0;
        if (r != Role::wheel)
            return name + " is not a wheel";
        if (! wholeNumber (request.get_param_value ("steps"), -64, 64, steps) || steps == 0)
            return "a wheel turns by a whole number of steps from -64 to 64, not 0";
        input.amount = static_cast<float> (steps);
    }
    if (verb == "scroll")
    {
        double position = 0.0;
        if (r != Role::scroll)
            return name + " is not a scroll bar";
        if (! fraction (request.get_param_value ("position"), 0.0, 1.0, position))
            return "a scroll position is a number from 0 to 1";
        input.amount = static_cast<float> (position);
    }
    std::lock_guard<std::mutex> hold (page.lock);
    // As on the device, a dimmed button or one under an overlay does nothing.
    if (verb == "press" && (static_cast<size_t> (index) >= page.offered.size() || ! page.offered[static_cast<size_t> (index)]))
        return name + " is not offered now";
    if (page.inputs.size() >= inputLimit)
        return "too many inputs are waiting for the store";
    page.inputs.push_back (input);
    return {};
}

// An address written as digits: a rebound DNS name never is one.
bool isAddressLiteral (const std::string& host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.find_first_not_of (":.0123456789abcdefABCDEF", 1) == host.size() - 1;
    return ! host.empty() && host.find_first_not_of (".0123456789") == std::string::npos;
}

bool ownHost (const LivePage& page, const std::string& value)
{
    for (const auto& host : page.hosts)
        if (value == host)
            return true;
    const std::string port = ":" + std::to_string (page.port);
    return isWildcard (page.host) && value.size() > port.size() && value.compare (value.size() - port.size(), port.size(), port) == 0
           && isAddressLiteral (value.substr (0, value.size() - port.size()));
}

bool sameToken (const std::string& a, const std::string& b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        difference |= static_cast<unsigned char> (a[i] ^ b[i]);
    return difference == 0;
}

// Why a request may not reach the routes; an empty text when it may.
std::string screened (const LivePage& page, const httplib::Request& request, int& status)
{
    status = 403;
    const std::string host = request.get_header_value ("Host");
    if (! ownHost (page, host))
        return "this page answers only at its own address";
    const std::string token = request.has_header ("X-Kvo-Token") ? request.get_header_value ("X-Kvo-Token") : request.get_param_value ("token");
    const bool tokened = sameToken (token, page.token);
    if (! page.loopback && ! tokened)
        return "this page needs the address kvo-host printed, with its token";
    const std::string origin = request.get_header_value ("Origin");
    const std::string site = request.get_header_value ("Sec-Fetch-Site");
    if (request.has_header ("Origin") && origin != "http://" + host)
        return "requests from other sites are refused";
    if (! site.empty() && site != "same-origin" && site != "none")
        return "requests from other sites are refused";
    if (request.method == "GET" || request.method == "HEAD")
        return {};
    if (request.method != "POST")
    {
        status = 405;
        return "this page takes GET and POST only";
    }
    // Browsers send Origin with every POST; Sec-Fetch-Site stands in where a proxy dropped it.
    if (! request.has_header ("Origin") && site != "same-origin")
        return "a press must come from the store's own page";
    if (! request.has_header ("X-Kvo-Token") || ! tokened)
        return "a press must come from the store's own page";
    const std::string length = request.get_header_value ("Content-Length");
    if (request.has_header ("Transfer-Encoding") || (! length.empty() && length != "0"))
    {
        status = 413;
        return "these requests take no body";
    }
    return {};
}

std::string pageHtml (const LivePage& page)
{
    std::string html = livePageHtml;
    const std::string mark = "@TOKEN@";
    for (size_t at = html.find (mark); at != std::string::npos; at = html.find (mark, at))
        html.replace (at, mark.size(), page.token);
    return html;
}

std::string newToken()
{
    std::random_device device;
    std::string token;
    const char* const hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i)
    {
        const unsigned word = device();
        for (int shift = 0; shift < 32; shift += 4)
            token += hex[(word >> shift) & 15u];
    }
    return token;
}

void route (LivePage& page, httplib::Server& server)
{
    server.set_payload_max_length (bodyLimit);
    server.set_pre_routing_handler ([&page] (const httplib::Request& request, httplib::Response& response) {
        // No cache keeps the screen, and no other site frames the page to steer clicks into it.
        response.set_header ("Cache-Control", "no-store");
        response.set_header ("X-Content-Type-Options", "nosniff");
        response.set_header ("X-Frame-Options", "DENY");
        response.set_header ("Content-Security-Policy", "frame-ancestors 'none'");
        int status = 0;
        const std::string why = screened (page, request, status);
        if (why.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        report (request, why);
        refuse (response, status, why);
        if (status == 413)
            response.set_header ("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    const std::string html = pageHtml (page);
    server.Get ("/", [html] (const httplib::Request&, httplib::Response& response) {
        response.set_content (html, "text/html; charset=utf-8");
    });
    server.Get ("/events.js", [] (const httplib::Request&, httplib::Response& response) {
        response.set_content (liveWorkerJs, "text/javascript; charset=utf-8");
    });
    server.Get ("/screen.svg", [&page] (const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold (page.lock);
        response.set_content (page.picture, "image/svg+xml; charset=utf-8");
    });
    server.Get ("/screen.txt", [&page] (const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold (page.lock);
        response.set_content (page.text, "text/plain; charset=utf-8");
    });
    server.Get ("/layout.json", [] (const httplib::Request&, httplib::Response& response) {
        response.set_content (layoutJson(), "application/json");
    });
    server.Get ("/events", [&page] (const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard<std::mutex> hold (page.lock);
            if (page.streams >= streamLimit)
            {
                report (request, "too many live views");
                refuse (response, 503, "too many live views are open; close one and reload");
                return;
            }
            ++page.streams;
        }
        response.set_chunked_content_provider (
            "text/event-stream",
            [&page, sent = -1L] (size_t, httplib::DataSink& sink) mutable {
                std::unique_lock<std::mutex> hold (page.lock);
                page.changed.wait_for (hold, std::chrono::seconds (15), [&] { return page.closing || page.generation != sent; });
                if (page.closing)
                    return false;
                // A comment line now and then tells a quiet stream from a dead one.
                std::string message = ": still here\n\n";
                if (page.generation != sent)
                {
                    message = (sent < 0 ? "retry: 1000\n" : "") + screenEvent (page.generation, page.picture);
                    sent = page.generation;
                }
                hold.unlock();
                return sink.write (message.data(), message.size());
            },
            [&page] (bool) {
                std::lock_guard<std::mutex> hold (page.lock);
                --page.streams;
            });
    });
    for (const char* verb : { "press", "wheel", "scroll" })
        server.Post ("/" + std::string (verb), [&page, verb = std::string (verb)] (const httplib::Request& request, httplib::Response& response) {
            const std::string why = queue (page, request, verb);
            if (why.empty())
                response.status = 204;
            else
                refuse (response, why.find ("not offered") != std::string::npos || why.find ("too many") != std::string::npos ? 409 : 400, why);
        });
}
#endif
} // namespace

std::string startLivePage (LivePage& page, const std::string& where)
{
#if KVO_HOST_SERVE
    const size_t colon = where.rfind (':');
    const std::string port = colon == std::string::npos ? where : where.substr (colon + 1);
    if (colon != std::string::npos)
        page.host = where.substr (0, colon);
    long number = 0;
    if (! wholeNumber (port, 0, 65535, number) || port.size() > 5 || page.host.empty())
        return "--serve takes [ADDR:]PORT, not " + where;
    // "[::1]" in the address and the Host header, "::1" to the socket.
    const bool bracketed = page.host.size() > 2 && page.host.front() == '[' && page.host.back() == ']';
    const std::string bound = bracketed ? page.host.substr (1, page.host.size() - 2) : page.host;
    if (! bracketed && page.host.find (':') != std::string::npos)
        page.host = "[" + page.host + "]";
    page.loopback = isLoopback (page.host);
    page.token = newToken();
    page.server = std::make_shared<httplib::Server>();
    // Each open stream holds a thread; streamLimit leaves the rest to presses and pages.
    page.server->new_task_queue = [] { return new httplib::ThreadPool (threads); };
    page.port = static_cast<int> (number);
    if (page.port == 0)
        page.port = page.server->bind_to_any_port (bound);
    else if (! page.server->bind_to_port (bound, page.port))
        page.port = -1;
    if (page.port <= 0)
        return "cannot listen on " + where;
    const std::string suffix = ":" + std::to_string (page.port);
    page.hosts = { page.host + suffix };
    if (page.loopback)
        page.hosts.push_back ("localhost" + suffix);
    route (page, *page.server);
    page.listener = std::thread ([&page] { page.server->listen_after_bind(); });
    // A stop before the server runs would not reach it, and the listener would never end.
    for (int i = 0; i < 500 && ! page.server->is_running(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    return {};
#else
    (void) page;
    (void) where;
    return "this kvo-host was built without its live page (it needs cpp-httplib, on a native plain build)";
#endif
}

std::string livePageAddress (const LivePage& page)
{
    return "http://" + page.host + ":" + std::to_string (page.port) + "/" + (page.loopback ? "" : "?token=" + page.token);
}

void serveLivePage (LivePage& page, Session& session)
{
    applyInputs (page, session);
    const auto now = Clock::now();
    if (now - page.readAt < readEvery)
        return;
    page.readAt = now;
    Surface surface = capture (session);
    if (page.generation > 0 && sameSurface (surface, page.shown))
        return;
    const std::string picture = svg (surface), text = screen (surface);
    std::vector<bool> offered = offeredButtons (surface.values);
    page.shown = std::move (surface);
    {
        std::lock_guard<std::mutex> hold (page.lock);
        page.picture = picture;
        page.text = text;
        page.offered = std::move (offered);
        ++page.generation;
    }
    page.changed.notify_all();
}

void stopLivePage (LivePage& page)
{
    {
        std::lock_guard<std::mutex> hold (page.lock);
        page.closing = true;
    }
    page.changed.notify_all();
#if KVO_HOST_SERVE
    if (page.server != nullptr)
        page.server->stop();
#endif
    if (page.listener.joinable())
        page.listener.join();
}
} // namespace kvohost
