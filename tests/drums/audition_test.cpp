// Preview decoding and the audition player as the audio thread drives it.
#include "drums/DrumKits.h"
#include "tests/drums/Waves.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace kvostore;
using namespace kvotest;

// One row of the preview table: a WAV built in memory, the exception text parseDrumWave must
// throw, and for accepted rows the rate it reports and the samples it returns.
struct WaveCase
{
    const char* label;
    juce::MemoryBlock file;
    std::string error;        // empty: accepted
    int32_t rate;             // reported rate when accepted
    // Mono samples expected back; for stereo rows each value is the average of one frame's two
    // channels.
    std::vector<int16_t> mono;
};

// The rows show how chunks are walked and where the limits lie. The walk skips LIST, steps over
// the pad byte of a three-byte chunk, and lets a later data chunk replace an earlier one. Stereo
// frame {1000, -1001} averages to -0.5 and truncates to 0, and {3, 4} to 3. At 8000 Hz, 96000
// samples (12 s) pass and 104000 samples (13 s) are refused.
TEST (DrumAudition, PreviewFilesFollowTheRules)
{
    const std::vector<int16_t> four { 1, -2, 3, -4 };
    const auto oneSecond = std::vector<int16_t> (8000, 7);
    // The built file is 12 + 24 + 10 = 46 bytes; cutting it to 40 puts it under the 44-byte
    // minimum, so the size check fires first.
    juce::MemoryBlock shortFile = riff ({ formatChunk (1, 1, 8000, 16), dataChunk ({ 1 }) });
    shortFile.setSize (40);
    // Byte 8 is the first letter of the WAVE signature; overwriting it leaves the RIFF header and
    // size intact.
    juce::MemoryBlock notWave = riff ({ formatChunk (1, 1, 8000, 16), dataChunk (four) });
    notWave[8] = 'X';
    const WaveCase cases[] = {
        { "mono 44100", riff ({ formatChunk (1, 1, 44100, 16), dataChunk (four) }), "", 44100, four },
        { "stereo averages with truncation", riff ({ formatChunk (1, 2, 22050, 16), dataChunk ({ 1000, -1001, 3, 4 }) }), "", 22050, { 0, 3 } },
        { "LIST first, odd chunk and pad byte before data",
          riff ({ chunk ("LIST", std::string (10, 'x')), formatChunk (1, 1, 48000, 16), chunk ("odd ", "abc"), dataChunk (four) }), "", 48000, four },
        { "later data replaces earlier", riff ({ formatChunk (1, 1, 8000, 16), dataChunk ({ 9 }), dataChunk (four) }), "", 8000, four },
        { "under 44 bytes", shortFile, "Preview is not a WAV", 0, {} },
        { "no WAVE signature", notWave, "Preview is not a WAV", 0, {} },
        { "data past the end", riff ({ formatChunk (1, 1, 8000, 16), chunk ("data", std::string (8, '\0'), 100) }), "Preview WAV is incomplete", 0, {} },
        { "24-bit", riff ({ formatChunk (1, 1, 44100, 24), dataChunk (four) }), "Preview must be PCM 16-bit", 0, {} },
        { "float", riff ({ formatChunk (3, 1, 44100, 16), dataChunk (four) }), "Preview must be PCM 16-bit", 0, {} },
        { "short fmt", riff ({ chunk ("fmt ", std::string (14, '\x01')), dataChunk (four) }), "Preview must be PCM 16-bit", 0, {} },
        { "96000 Hz", riff ({ formatChunk (1, 1, 96000, 16), dataChunk (four) }), "Unsupported preview WAV", 0, {} },
        { "three channels", riff ({ formatChunk (1, 3, 44100, 16), dataChunk ({ 1, 2, 3 }) }), "Unsupported preview WAV", 0, {} },
        { "no data", riff ({ formatChunk (1, 1, 44100, 16), chunk ("JUNK", std::string (8, 'x')) }), "Unsupported preview WAV", 0, {} },
        { "empty data", riff ({ formatChunk (1, 1, 44100, 16), chunk ("data", ""), chunk ("JUNK", std::string (8, 'x')) }), "Unsupported preview WAV", 0, {} },
        { "half a stereo frame", riff ({ formatChunk (1, 2, 44100, 16), dataChunk ({ 1, 2, 3 }) }), "Unsupported preview WAV", 0, {} },
        { "12 seconds", riff ({ formatChunk (1, 1, 8000, 16), dataChunk (std::vector<int16_t> (96000, 1)) }), "", 8000, std::vector<int16_t> (96000, 1) },
        { "13 seconds", riff ({ formatChunk (1, 1, 8000, 16), dataChunk (std::vector<int16_t> (104000, 1)) }), "Unsupported preview WAV", 0, {} },
        { "one second", riff ({ formatChunk (1, 1, 8000, 16), dataChunk (oneSecond) }), "", 8000, oneSecond },
    };
    for (const WaveCase& row : cases)
    {
        int32_t rate = 0;
        std::string error;
        std::vector<int16_t> mono;
        try
        {
            // The returned block holds 16-bit mono samples, so half its byte size is the sample
            // count.
            const juce::MemoryBlock pcm = parseDrumWave (row.file, rate);
            const auto* samples = static_cast<const int16_t*> (pcm.getData());
            mono.assign (samples, samples + pcm.getSize() / 2);
        }
        catch (const std::runtime_error& thrown)
        {
            error = thrown.what();
        }
        // Accepted rows expect an empty error, so any throw fails them, and refused rows must
        // throw exactly this text.
        EXPECT_EQ (error, row.error) << row.label;
        if (row.error.empty())
        {
            EXPECT_EQ (rate, row.rate) << row.label;
            EXPECT_EQ (mono, row.mono) << row.label;
        }
    }
}

// Renders blocks one after another into two channel buffers, each block at offset b * blockSize,
// so the result reads as one continuous stream; the second channel is copied out only when asked
// for.
std::vector<float> renderAll (DrumAudition& audio, int blockSize, int blocks, std::vector<float>* right = nullptr)
{
    std::vector<float> left (static_cast<size_t> (blockSize * blocks), 0.0f);
    std::vector<float> second (left.size(), 0.0f);
    for (int b = 0; b < blocks; ++b)
    {
        float* outputs[] = { left.data() + b * blockSize, second.data() + b * blockSize };
        render (audio, outputs, blockSize);
    }
    if (right != nullptr)
        *right = second;
    return left;
}

// Samples scale by 1/32768, so 16384 gives 0.5. At 22050 Hz into 44100 Hz each sample spans two
// frames, and odd frames interpolate: (0 + 1000) / 2 = 500. Frame 5 still holds the last sample,
// 3000. Both channels carry the same value.
TEST (DrumAudition, RenderInterpolatesToTheHostRate)
{
    const struct
    {
        const char* label;
        int previewRate;
        int hostRate;
        std::vector<int16_t> samples;
        std::vector<float> expected;
    } rows[] = {
        { "same rate, exact samples", 44100, 44100, { 16384, -32768, 0, 1 }, { 0.5f, -1.0f, 0.0f, 0.000030517578125f } },
        { "half rate, two frames per sample", 22050, 44100, { 0, 1000, 3000 },
          { 0.0f, 500 * 0.000030517578125f, 1000 * 0.000030517578125f, 2000 * 0.000030517578125f, 3000 * 0.000030517578125f, 3000 * 0.000030517578125f } },
    };
    for (const auto& row : rows)
    {
        DrumAudition audio;
        // The player steps through the preview by previewRate / hostRate per frame; here that
        // ratio is 1 or 0.5.
        audio.hostRate.store (row.hostRate);
        load (audio, riff ({ formatChunk (1, 1, row.previewRate, 16), dataChunk (row.samples) }));
        std::vector<float> right;
        const std::vector<float> left = renderAll (audio, 8, 1, &right);
        for (size_t i = 0; i < row.expected.size(); ++i)
        {
            EXPECT_FLOAT_EQ (left[i], row.expected[i]) << row.label << " frame " << i;
            EXPECT_FLOAT_EQ (right[i], row.expected[i]) << row.label << " frame " << i;
        }
        // The preview is shorter than the 8-frame block, so the player turns itself off inside
        // that block.
        EXPECT_FALSE (audio.active.load()) << row.label;
    }
}

// No host rate is stored, so this test relies on the player's default; the expected value divides
// 48000 by 44100.
TEST (DrumAudition, FortyEightKilohertzAdvancesFasterThanOneSamplePerFrame)
{
    DrumAudition audio;
    // Sample i holds i * 10, so each output divided by the scale is ten times the read position.
    // For frame 99 that is 99 * 48000 / 44100 * 10, about 1077.6.
    std::vector<int16_t> ramp (480);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t> (i * 10);
    load (audio, riff ({ formatChunk (1, 1, 48000, 16), dataChunk (ramp) }));
    const std::vector<float> left = renderAll (audio, 100, 1);
    // Frame 100 reads position 100 * 48000 / 44100, about 108.84.
    EXPECT_NEAR (left[99] / 0.000030517578125, 99 * 48000.0 / 44100.0 * 10, 0.01);
}

TEST (DrumAudition, ShortPreviewEndsInTheFirstBlock)
{
    DrumAudition audio;
    // 64 samples at the host rate fill frames 0 to 63; frame 64 onward is silent.
    load (audio, riff ({ formatChunk (1, 1, 44100, 16), dataChunk (std::vector<int16_t> (64, 100)) }));
    const std::vector<float> first = renderAll (audio, 256, 1);
    EXPECT_FLOAT_EQ (first[63], 100 * 0.000030517578125f);
    EXPECT_FLOAT_EQ (first[64], 0.0f);
    EXPECT_FALSE (audio.active.load());
    // The next block returns before the lock: held elsewhere, it is never waited for.
    std::lock_guard<std::mutex> hold (audio.lock);
    const std::vector<float> second = renderAll (audio, 256, 1);
    EXPECT_EQ (second, std::vector<float> (256, 0.0f));
}

// The test thread holds the lock while another thread renders. Render must give up and write
// silence rather than wait, or the join would never return.
TEST (DrumAudition, BusyLockLeavesTheBlockSilentAndLoadFailureKeepsThePlayer)
{
    DrumAudition audio;
    load (audio, riff ({ formatChunk (1, 1, 44100, 16), dataChunk (std::vector<int16_t> (1000, 100)) }));
    {
        std::lock_guard<std::mutex> hold (audio.lock);
        std::thread audioThread ([&] { EXPECT_EQ (renderAll (audio, 256, 1), std::vector<float> (256, 0.0f)); });
        audioThread.join();
    }
    // The silent block neither stopped the preview nor advanced it, so the next render still
    // starts at the first sample.
    EXPECT_TRUE (audio.active.load());
    // Fifty zero bytes are not a WAV; the failed load must leave the playing preview untouched.
    EXPECT_THROW (load (audio, juce::MemoryBlock (50)), std::runtime_error);
    EXPECT_TRUE (audio.active.load());
    EXPECT_FLOAT_EQ (renderAll (audio, 4, 1)[0], 100 * 0.000030517578125f);

    // Null channel pointers must be tolerated by render without writing anything.
    float* absent[] = { nullptr, nullptr };
    render (audio, absent, 16);
    stop (audio);
    EXPECT_FALSE (audio.active.load());
    // Stopping both turns the player off and releases its samples.
    EXPECT_EQ (audio.pcm.getSize(), 0u);
}
// A stop raises the cancel flag and then stops the player, while the worker checks the flag and
// starts the preview it fetched: whichever comes first, the preview never plays on after the stop.
TEST (DrumAudition, StopRacingAPreviewStartLeavesItStopped)
{
    const juce::MemoryBlock wave = riff ({ formatChunk (1, 1, 44100, 16), dataChunk (std::vector<int16_t> (64, 100)) });
    DrumAudition audio;
    // With the flag already raised, load refuses before starting playback.
    std::atomic<bool> cancel { true };
    EXPECT_THROW (load (audio, wave, &cancel), std::runtime_error);
    EXPECT_FALSE (audio.active.load());

    // Two thousand rounds let the press thread land before, during and after load, exercising
    // different interleavings.
    for (int round = 0; round < 2000; ++round)
    {
        cancel.store (false);
        // Raises the flag before stopping, the same order a stop press uses, so a load that misses
        // the flag is stopped afterward.
        std::thread press ([&] {
            cancel.store (true);
            stop (audio);
        });
        try
        {
            // Load either sees the flag and throws "Preview cancelled", or starts the preview that
            // stop then ends; both outcomes are allowed.
            load (audio, wave, &cancel);
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ (error.what(), "Preview cancelled");
        }
        press.join();
        // ASSERT ends the test at the first round that leaves the player active.
        ASSERT_FALSE (audio.active.load()) << "round " << round;
    }
}
} // namespace
