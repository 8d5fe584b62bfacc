// kvo-host MODULE [--rate HZ] [--serve [ADDR:]PORT] [--script FILE | -e LINE ...]
// Loads a VST 2.4 module and drives it: from a script file, from -e lines, or as a console
// reading one command per line (type "help"). With --serve it also shows the store's screen live
// in a browser (Serve.h) while the commands run, and goes on serving once they are done, until
// "quit" or SIGINT or SIGTERM. On kvo-sandbox with a "restart" line, the restart
// a transaction script asks for is served between commands and while one waits ("wait-restart"
// waits for it, so a script can show the screen of the store loaded again).
#include "Host.h"
#include "Serve.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>

namespace
{
const char* const help =
    "commands: identity | params | screen [--picture FILE.svg|FILE.png] | press NAME [MS] | press-now NAME | set NAME V | get NAME |\n"
    "  wheel NAME STEPS | scroll NAME POS | wait-label NAME 'TEXT' [MS] | wait-value NAME V [MS] | sleep MS |\n"
    "  audio RATE [BLOCK] | audio stop | capture | capture stop | save-capture FILE.wav | refreshes |\n"
    "  restart | wait-restart [MS] | print TEXT | quit\n";

std::atomic<bool> stopServing { false };

void stop (int)
{
    stopServing.store (true);
}

// At the prompt a person may type nothing for long, and a pipe may stay open with nothing in it:
// a restart the MPC asks for meanwhile is served at once, so the console shows the store as it
// comes back, and so is the live page.
void serveRestartsUntilInput (kvohost::Session& session)
{
    pollfd input { 0, POLLIN, 0 };
    while (! stopServing.load())
    {
        const int ready = ::poll (&input, 1, session.alongside ? 10 : 100);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return;
        // An empty line does nothing but serve a pending restart.
        std::string out;
        kvohost::runLine (session, "", out);
        if (! out.empty())
            std::cout << "\n" << out << (isatty (0) ? "> " : "") << std::flush;
    }
}

// Standard input line by line, read only once poll says there is something: a line that has not
// come whole never blocks the session's turns.
struct LineReader
{
    std::string buffer; // bytes read past the last whole line
    bool ended = false; // end of input, or an error reading it
};

bool nextLine (kvohost::Session& session, LineReader& in, std::string& line)
{
    while (true)
    {
        const size_t end = in.buffer.find ('\n');
        if (end != std::string::npos)
        {
            line = in.buffer.substr (0, end);
            in.buffer.erase (0, end + 1);
            return true;
        }
        if (in.ended || stopServing.load())
        {
            line.swap (in.buffer);
            in.buffer.clear();
            return ! line.empty() && ! stopServing.load();
        }
        serveRestartsUntilInput (session);
        if (stopServing.load())
            continue;
        char bytes[4096];
        const ssize_t got = ::read (0, bytes, sizeof bytes);
        if (got > 0)
            in.buffer.append (bytes, static_cast<size_t> (got));
        else if (got == 0 || errno != EINTR)
            in.ended = true;
    }
}

bool run (kvohost::Session& session, const std::string& line)
{
    std::string out;
    const bool ok = kvohost::runLine (session, line, out);
    std::cout << out << std::flush;
    if (! ok)
        std::cerr << "kvo-host: failed: " << line << "\n";
    return ok;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: kvo-host MODULE [--rate HZ] [--serve [ADDR:]PORT] [--script FILE | -e LINE ...]\n" << help;
        return 2;
    }
    kvohost::Session session;
    std::vector<std::string> lines;
    std::string script, serve;
    for (int i = 2; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--rate" && i + 1 < argc)
            session.sampleRate = std::stoi (argv[++i]);
        else if (a == "--script" && i + 1 < argc)
            script = argv[++i];
        else if (a == "-e" && i + 1 < argc)
            lines.push_back (argv[++i]);
        else if (a == "--serve" && i + 1 < argc)
            serve = argv[++i];
    }
    const std::string error = kvohost::load (session, argv[1]);
    if (! error.empty())
    {
        std::cerr << "kvo-host: " << error << "\n";
        return 1;
    }
    kvohost::LivePage page;
    if (! serve.empty())
    {
        const std::string refused = kvohost::startLivePage (page, serve);
        if (! refused.empty())
        {
            std::cerr << "kvo-host: " << refused << "\n";
            kvohost::unload (session);
            return 2;
        }
        session.alongside = [&] { kvohost::serveLivePage (page, session); };
        std::cout << "kvo-host: serving " << kvohost::livePageAddress (page) << std::endl;
        if (! page.loopback)
            std::cerr << "kvo-host: the live page is open to other machines, unencrypted: whoever has this address, token "
                         "included, sees the store and presses its buttons\n";
    }
    int failures = 0;
    bool quit = false;
    if (! script.empty())
    {
        std::ifstream in (script);
        if (! in)
        {
            std::cerr << "kvo-host: cannot read " << script << "\n";
            kvohost::stopLivePage (page);
            kvohost::unload (session);
            return 2;
        }
        for (std::string line; std::getline (in, line);)
            if (! run (session, line))
                ++failures;
    }
    for (const auto& line : lines)
        if (! run (session, line))
            ++failures;
    // From here on a signal ends the serving, and the store is unloaded properly.
    if (! serve.empty())
    {
        ::signal (SIGINT, stop);
        ::signal (SIGTERM, stop);
    }
    if (script.empty() && lines.empty())
    {
        const bool console = isatty (0);
        if (console)
            std::cout << "kvo-host: module loaded; type 'help'\n> " << std::flush;
        std::string line;
        LineReader input;
        while (true)
        {
            if (! nextLine (session, input, line))
                break;
            if (line == "quit" || line == "exit")
            {
                quit = true;
                break;
            }
            if (line == "help")
                std::cout << help;
            else if (! run (session, line))
                ++failures;
            if (console)
                std::cout << "> " << std::flush;
        }
    }
    if (! serve.empty())
    {
        if (! quit)
        {
            while (! stopServing.load())
            {
                run (session, "");
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        }
        session.alongside = nullptr;
        kvohost::stopLivePage (page);
    }
    kvohost::unload (session);
    return failures == 0 ? 0 : 1;
}
