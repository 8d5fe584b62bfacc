// The live page's server and the session thread's turn. Built where cpp-httplib is (native, plain
// builds); elsewhere --serve says it is missing.
#include "Serve.h"
#include "Picture.h"
#include "ScreenLayout.h"
#include "../../plugin/StoreLayout.h"

#if KVO_HOST_SERVE
#include <httplib.h>
#endif

#include <cmath>
#include <cstdlib>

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
            hold.unlock();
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

#if KVO_HOST_SERVE
const size_t inputLimit = 64;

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

// Queues an input named by a request's parameters; false when they name no such control.
bool queue (LivePage& page, const httplib::Request& request, const std::string& verb)
{
    using kvostore::layout::Role;
    const int index = indexOf (request.get_param_value ("name"));
    if (index < 0 || index >= kvostore::layout::parameterCount)
        return false;
    const Role r = kvostore::layout::role (index);
    PageInput input { verb, index, 0.0f, Clock::now() };
    if (verb == "press" && r != Role::button)
        return false;
    if (verb == "wheel")
    {
        const int steps = std::atoi (request.get_param_value ("steps").c_str());
        if (r != Role::wheel || steps == 0 || std::abs (steps) > 64)
            return false;
        input.amount = static_cast<float> (steps);
    }
    if (verb == "scroll")
    {
        const float position = std::strtof (request.get_param_value ("position").c_str(), nullptr);
        if (r != Role::scroll || ! std::isfinite (position))
            return false;
        input.amount = std::fmin (1.0f, std::fmax (0.0f, position));
    }
    std::lock_guard<std::mutex> hold (page.lock);
    if (page.inputs.size() >= inputLimit)
        return false;
    page.inputs.push_back (input);
    return true;
}

void route (LivePage& page, httplib::Server& server)
{
    server.Get ("/", [] (const httplib::Request&, httplib::Response& response) {
        response.set_header ("Cache-Control", "no-store");
        response.set_content (livePageHtml, "text/html; charset=utf-8");
    });
    server.Get ("/screen.svg", [&page] (const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold (page.lock);
        response.set_header ("Cache-Control", "no-store");
        response.set_content (page.picture, "image/svg+xml; charset=utf-8");
    });
    server.Get ("/screen.txt", [&page] (const httplib::Request&, httplib::Response& response) {
        std::lock_guard<std::mutex> hold (page.lock);
        response.set_header ("Cache-Control", "no-store");
        response.set_content (page.text, "text/plain; charset=utf-8");
    });
    server.Get ("/layout.json", [] (const httplib::Request&, httplib::Response& response) {
        response.set_content (layoutJson(), "application/json");
    });
    server.Get ("/events", [&page] (const httplib::Request&, httplib::Response& response) {
        response.set_header ("Cache-Control", "no-store");
        response.set_chunked_content_provider ("text/event-stream", [&page, sent = -1L] (size_t, httplib::DataSink& sink) mutable {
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
        });
    });
    for (const char* verb : { "press", "wheel", "scroll" })
        server.Post ("/" + std::string (verb), [&page, verb = std::string (verb)] (const httplib::Request& request, httplib::Response& response) {
            response.status = queue (page, request, verb) ? 204 : 400;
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
    if (port.empty() || port.size() > 5 || port.find_first_not_of ("0123456789") != std::string::npos || std::atoi (port.c_str()) > 65535)
        return "--serve takes [ADDR:]PORT, not " + where;
    page.server = std::make_shared<httplib::Server>();
    // Each open page holds one thread with its event stream.
    page.server->new_task_queue = [] { return new httplib::ThreadPool (24); };
    route (page, *page.server);
    page.port = std::atoi (port.c_str());
    if (page.port == 0)
        page.port = page.server->bind_to_any_port (page.host);
    else if (! page.server->bind_to_port (page.host, page.port))
        page.port = -1;
    if (page.port <= 0)
        return "cannot listen on " + where;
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
    page.shown = std::move (surface);
    {
        std::lock_guard<std::mutex> hold (page.lock);
        page.picture = picture;
        page.text = text;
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
