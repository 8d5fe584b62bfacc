// kvo-host's live page: an HTTP server (cpp-httplib) that shows the store's screen in a browser and
// redraws it as the store changes it. Pages get the picture of Picture.h through server-sent
// events and send presses, wheel turns and scroll positions back. The session belongs to the
// thread that runs it: the server's threads only read the latest picture and queue inputs, which
// that thread applies in its turns (serveLivePage, run from Session::alongside), so a restart of
// the store never pulls the instance from under a page.
//
//   GET  /              the page: HTML, CSS and a little JavaScript
//   GET  /events        server-sent events: "screen" with the SVG at each change
//   GET  /events.js     the shared worker that holds one stream for all of a browser's pages
//   GET  /screen.svg    the latest picture       GET /screen.txt   the latest screen text
//   GET  /layout.json   every placed item's rectangle (ScreenLayout.h)
//   POST /press?name=NAME   /wheel?name=NAME&steps=N   /scroll?name=NAME&position=P
//
// The server is reachable by every page a browser has open, so it trusts no request by default:
// the Host must be its own address (a rebound DNS name is not), a POST must come from its own page
// (Origin, or Sec-Fetch-Site) and carry the run's token in X-Kvo-Token (a header no foreign page
// can send without a preflight this server never grants). On an address other than loopback every
// request needs the token, as ?token= or that header: the address kvo-host prints carries it.
#pragma once

#include "Host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib
{
class Server;
}

namespace kvohost
{
// One input from a page.
struct PageInput
{
    std::string verb;                          // "press", "wheel" or "scroll"
    int index = -1;                            // the parameter it acts on
    float amount = 0.0f;                       // wheel steps, or the scroll position
    std::chrono::steady_clock::time_point at;  // when it arrived
};

struct LivePage
{
    std::string host = "127.0.0.1";   // the address it listens on
    int port = 0;                     // the port it listens on, once started
    std::string token;                // this run's secret: POSTs carry it, and off loopback every request
    bool loopback = true;             // listening on a loopback address only
    std::vector<std::string> hosts;   // the Host values it answers ("" for any IP literal on its port)
    std::mutex lock;                  // guards the fields up to `closing`, shared with the server's threads
    std::condition_variable changed;  // a new picture, or closing
    long generation = 0;              // pictures published so far
    std::string picture;              // the latest picture, SVG
    std::string text;                 // the latest screen text
    std::deque<PageInput> inputs;     // inputs from the pages, oldest first
    std::vector<bool> offered;        // per parameter: its button takes a press on the latest picture
    int streams = 0;                  // event streams open now
    bool closing = false;             // the streams end
    Surface shown;                    // the surface of the latest picture (session thread only)
    std::chrono::steady_clock::time_point readAt;      // when the surface was last read
    int awaited = -1;                                  // a press sent, until the worker starts it
    std::chrono::steady_clock::time_point awaitedUntil; // when to stop waiting for it
    std::shared_ptr<httplib::Server> server;           // the HTTP server
    std::thread listener;                              // runs the server
};

// Starts serving on "[ADDR:]PORT" (127.0.0.1 unless an address is given; port 0 takes a free one);
// an empty text on success, else the reason.
std::string startLivePage (LivePage& page, const std::string& where);

// The address a person opens: with the token when the page is reachable from other machines.
std::string livePageAddress (const LivePage& page);

// One turn on the session's thread: applies the pages' inputs and, at most every 25 ms, reads the
// surface and publishes a changed picture.
void serveLivePage (LivePage& page, Session& session);

// Ends the streams and stops the server.
void stopLivePage (LivePage& page);

// The page's HTML, its token written where it says @TOKEN@, and the shared worker (Page.cpp).
extern const char* const livePageHtml;
extern const char* const liveWorkerJs;
} // namespace kvohost
