// The shell's hot paths against bare baselines in the same process:
// - a full redraw pass (206 values and display texts, as a host reads them) against copying the
//   same number of floats and 24-byte texts from plain arrays;
// - render of 512 silent frames against two memsets of the same buffers, and its share of the
//   block's real-time budget at 48 kHz;
// - the idle worker's processor use over 5 seconds against a thread that only sleeps 10 ms.
#include "Timing.h"
#include "tools/host/Host.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>
#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>

namespace
{

double processSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double cpuShareOver (double seconds)
{
    const double before = processSeconds();
    std::this_thread::sleep_for (std::chrono::duration<double> (seconds));
    return (processSeconds() - before) / seconds;
}
} // namespace

int main (int argc, char** argv)
{
    kvohost::Session session;
    const std::string error = kvohost::load (session, argc > 1 ? argv[1] : KVO_MODULE_PATH);
    if (! error.empty())
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return 1;
    }
    auto* effect = session.effect;

    volatile float sink = 0;
    char text[32];
    const double pass = kvobench::meanPer<std::nano> (2000, [&] {
        for (int i = 0; i < effect->numParams; ++i)
        {
            sink = sink + effect->getParameter (effect, i);
            effect->dispatcher (effect, 7, i, 0, text, 0.0f);
        }
    });
    std::vector<float> values (206, 0.25f);
    std::vector<std::array<char, 24>> labels (206);
    const double bare = kvobench::meanPer<std::nano> (2000, [&] {
        for (int i = 0; i < 206; ++i)
        {
            sink = sink + values[static_cast<size_t> (i)];
            std::memcpy (text, labels[static_cast<size_t> (i)].data(), 24);
        }
    });
    std::printf ("redraw pass (206 values + texts): %.0f ns; bare arrays: %.0f ns; ratio %.1f\n", pass, bare, pass / bare);

    std::vector<float> left (512), right (512);
    float* outputs[2] = { left.data(), right.data() };
    const double block = kvobench::meanPer<std::nano> (20000, [&] { effect->processReplacing (effect, nullptr, outputs, 512); });
    const double memsets = kvobench::meanPer<std::nano> (20000, [&] {
        std::memset (left.data(), 0, 2048);
        std::memset (right.data(), 0, 2048);
        sink = sink + left[7];
    });
    const double budget = 512.0 / 48000.0 * 1e9;
    std::printf ("render 512 silent frames: %.0f ns (%.4f%% of the 48 kHz block budget); two memsets: %.0f ns\n",
                 block, 100.0 * block / budget, memsets);

    const double seconds = argc > 2 ? std::atof (argv[2]) : 5.0;
    // Any press starts the worker; a drum genre leaves it idle afterwards.
    kvohost::press (session, 112);
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const double idle = cpuShareOver (seconds);
    kvohost::unload (session);

    std::atomic<bool> run { true };
    std::thread sleeper ([&] {
        while (run.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    });
    const double sleeping = cpuShareOver (seconds);
    run = false;
    sleeper.join();
    std::printf ("idle worker over %.0f s: %.3f%% of one core; a bare 10 ms sleep loop: %.3f%%\n", seconds, 100.0 * idle,
                 100.0 * sleeping);
    return 0;
}
