// The strict JSON reader every outside document goes through, against python3's json module
// parsing the same file, each at two sizes so that a time growing faster than the text shows:
// - one object of distinct member names in shuffled order, shaped like a release manifest's file
//   list (a path and its SHA-256 per member), at 2 and 4 MiB;
// - the plugin catalog of 500 entries in 128 KiB and of 1000, the most, at its route limit of 256 KiB.
// Then an 8 MiB object of short distinct names in falling order, far more members than a
// document may hold: the time the reader takes to refuse it. Beside each, nlohmann's SAX parser
// alone on the same bytes with a handler that only counts: the floor under the reader's own work.
#include "CatalogText.h"
#include "Timing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
// The fastest of `rounds` parses of the file, in milliseconds.
const char* const pythonParse = "import json, sys, time\n"
                                "text = open(sys.argv[1], 'rb').read()\n"
                                "best = float('inf')\n"
                                "for _ in range(int(sys.argv[2])):\n"
                                "    start = time.perf_counter()\n"
                                "    json.loads(text)\n"
                                "    best = min(best, time.perf_counter() - start)\n"
                                "print(best * 1000)\n";

// Members of about 110 bytes each until the text reaches `bytes`, in a shuffled order.
std::string manifestObject (size_t bytes)
{
    std::vector<std::string> members;
    for (size_t size = 2; size < bytes; size += members.back().size() + 1)
    {
        char member[160];
        const size_t i = members.size();
        std::snprintf (member, sizeof (member), "\"Samples/Kit %04zu/sound-%06zu.wav\": \"%064zx\"", i / 100, i, i * 2654435761u);
        members.emplace_back (member);
    }
    std::shuffle (members.begin(), members.end(), std::mt19937 (1));
    std::string text = "{";
    for (const std::string& member : members)
        text += (text.size() > 1 ? "," : "") + member;
    return text + "}";
}

// Short distinct names counting down, so each sorts before every name already read.
std::string fallingNames (size_t bytes)
{
    std::string text = "{";
    for (long i = static_cast<long> (bytes / 14); text.size() < bytes; --i)
        text += (text.size() > 1 ? ",\"" : "\"") + std::to_string (1000000000 + i) + "\":0";
    return text + "}";
}

// Milliseconds of python3's json module for the same bytes, the best of `rounds`, or -1.
double pythonMilliseconds (const std::string& text, int rounds)
{
    const juce::File file = juce::File::createTempFile ("kvo-bench-json");
    file.replaceWithData (text.data(), text.size());
    juce::ChildProcess python;
    double milliseconds = -1.0;
    if (python.start (juce::StringArray { "python3", "-c", pythonParse, file.getFullPathName(), juce::String (rounds) }))
    {
        const juce::String printed = python.readAllProcessOutput().trim();
        if (python.waitForProcessToFinish (-1) && python.getExitCode() == 0 && printed.isNotEmpty())
            milliseconds = printed.getDoubleValue();
    }
    file.deleteFile();
    return milliseconds;
}

// Takes every event of the parse and keeps nothing.
struct Counter
{
    using Json = nlohmann::json;
    size_t events = 0;

    bool step() { return ++events > 0; }
    bool null() { return step(); }
    bool boolean (bool) { return step(); }
    bool number_integer (Json::number_integer_t) { return step(); }
    bool number_unsigned (Json::number_unsigned_t) { return step(); }
    bool number_float (Json::number_float_t, const std::string&) { return step(); }
    bool string (std::string&) { return step(); }
    bool binary (Json::binary_t&) { return false; }
    bool start_object (std::size_t) { return step(); }
    bool end_object() { return step(); }
    bool start_array (std::size_t) { return step(); }
    bool end_array() { return step(); }
    bool key (std::string&) { return step(); }
    bool parse_error (std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Milliseconds of the fastest of `rounds` runs of work.
double fastest (int rounds, const std::function<void()>& work)
{
    double best = 1e9;
    for (int round = 0; round < rounds; ++round)
        best = std::min (best, kvobench::meanPer<std::milli> (1, work));
    return best;
}

struct Figures
{
    double store = 0.0;    // ms of the fastest parse
    double python = 0.0;   // ms of the fastest parse
};

Figures compare (const char* what, const std::string& text, int rounds)
{
    bool parsed = false;
    // Each parse starts afresh and lets its value go, as python's does, so no name is left over.
    const double store = fastest (rounds, [&] {
        juce::var value;
        parsed = kvostore::readJson (text.data(), text.size(), 256, value);
    });
    const double events = fastest (rounds, [&] {
        Counter counter;
        nlohmann::json::sax_parse (text.data(), text.data() + text.size(), &counter, nlohmann::json::input_format_t::json, true, false);
    });
    const double python = pythonMilliseconds (text, rounds);
    std::printf ("%-36s %10zu %8s %10.2f %10.2f %10.2f %7.2f\n", what, text.size(), parsed ? "read" : "REFUSED", store, events,
                 python, store / python);
    return { store, python };
}

void growth (const char* what, const Figures& small, const Figures& large)
{
    std::printf ("%-36s time at twice the size: store %.2fx, python %.2fx\n", what, large.store / small.store, large.python / small.python);
}
} // namespace

int main()
{
    std::printf ("%-36s %10s %8s %10s %10s %10s %7s\n", "document", "bytes", "store", "store ms", "SAX ms", "python ms", "ratio");
    const Figures object2 = compare ("object of file members, 2 MiB", manifestObject (2 << 20), 10);
    const Figures object4 = compare ("object of file members, 4 MiB", manifestObject (4 << 20), 5);
    const Figures catalog128 = compare ("catalog, 128 KiB", kvobench::catalogOfSize (131072, 500).toStdString(), 50);
    const Figures catalog256 = compare ("catalog, 256 KiB", kvobench::catalogOfSize (262144).toStdString(), 50);
    compare ("8 MiB of short names, falling", fallingNames (8 << 20), 3);
    growth ("object", object2, object4);
    growth ("catalog", catalog128, catalog256);
    return 0;
}
