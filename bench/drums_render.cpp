// The audition player on the audio thread: 512-frame blocks of a 48 kHz preview at a 44.1 kHz
// host rate, against a bare interpolation loop over the same samples, then the worst block of
// 10,000 while another thread keeps swapping sounds in and out.
#include "drums/DrumKits.h"
#include "tests/drums/Waves.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
const int frames = 512;
const int blocks = 10000;
const double budgetNs = 1e9 * frames / 44100.0;
volatile float sink = 0.0f;   // keeps the bare loop's output alive

std::vector<int16_t> preview()
{
    std::vector<int16_t> samples (48000 * 12);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t> ((i * 37) % 20000 - 10000);
    return samples;
}

// The same interpolation with no lock and no player: the floor any renderer pays.
double bareLoop (const std::vector<int16_t>& s, float* left, float* right)
{
    const auto start = Clock::now();
    double p = 0.0;
    const double step = 48000.0 / 44100.0;
    const auto n = static_cast<double> (s.size());
    for (int b = 0; b < blocks; ++b)
    {
        // Restart at the end, as the player's run restarts with a fresh load.
        if (p >= n)
            p = 0.0;
        for (int i = 0; i < frames && p < n; ++i, p += step)
        {
            const auto j = static_cast<size_t> (p);
            const size_t k = std::min (j + 1, s.size() - 1);
            const double f = p - static_cast<double> (j);
            left[i] = right[i] = static_cast<float> ((s[j] * (1.0 - f) + s[k] * f) * 0.000030517578125);
        }
        sink = sink + left[0];
    }
    return std::chrono::duration<double, std::nano> (Clock::now() - start).count() / blocks;
}
} // namespace

int main()
{
    using namespace kvostore;
    const std::vector<int16_t> samples = preview();
    const juce::MemoryBlock wave = kvotest::monoWave (samples, 48000);
    std::vector<float> left (frames), right (frames);
    float* outputs[] = { left.data(), right.data() };

    DrumAudition audio;
    audio.hostRate.store (44100);
    load (audio, wave);
    double renderNs = 0.0;
    for (int b = 0; b < blocks; ++b)
    {
        // Reloading is the worker's cost, not the audio thread's: only render is timed.
        if (! audio.active.load())
            load (audio, wave);
        const auto start = Clock::now();
        render (audio, outputs, frames);
        renderNs += std::chrono::duration<double, std::nano> (Clock::now() - start).count();
    }
    const double playerNs = renderNs / blocks;
    const double bareNs = bareLoop (samples, left.data(), right.data());

    std::atomic<bool> running { true };
    std::thread worker ([&] {
        while (running.load())
        {
            load (audio, wave);
            std::this_thread::sleep_for (std::chrono::microseconds (200));
            stop (audio);
        }
    });
    double worstNs = 0.0;
    int silent = 0;
    for (int b = 0; b < blocks; ++b)
    {
        left[0] = 0.0f;
        const auto blockStart = Clock::now();
        render (audio, outputs, frames);
        worstNs = std::max (worstNs, std::chrono::duration<double, std::nano> (Clock::now() - blockStart).count());
        silent += left[0] == 0.0f ? 1 : 0;
    }
    running.store (false);
    worker.join();

    std::printf ("render, 512 frames, 48 kHz preview at 44.1 kHz host rate (%d blocks)\n", blocks);
    std::printf ("  player          %10.0f ns/block  %6.3f %% of the %.0f ns budget\n", playerNs, 100.0 * playerNs / budgetNs, budgetNs);
    std::printf ("  bare loop       %10.0f ns/block  %6.3f %%   (player / bare %.2f)\n", bareNs, 100.0 * bareNs / budgetNs, playerNs / bareNs);
    std::printf ("  worst block while swapping sounds %10.0f ns  %6.3f %% of budget; %d of %d blocks silent\n", worstNs,
                 100.0 * worstNs / budgetNs, silent, blocks);
    return 0;
}
