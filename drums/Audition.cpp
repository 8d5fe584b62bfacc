// The audition player: previews are decoded to mono 16-bit once on the worker so that the audio
// thread only reads an array, under a lock it never waits for.
#include "DrumKits.h"
#include "../client/StoreClient.h"

#include <algorithm>
#include <cstring>

namespace kvostore
{
namespace
{
// Turns downloaded preview WAV bytes into mono 16-bit samples and plays them into the host's
// output, reading every header field little-endian through read16 and read32. parseDrumWave walks
// the RIFF chunks, checks the format and mixes stereo down to mono. load then swaps the result
// into a DrumAudition under its mutex. render, on the audio side, only try-locks that mutex and
// resamples to the host rate by linear interpolation. auditionDrum stops the old preview, fetches
// the new one through transfer and passes it to load, while stop clears the samples.
uint32_t read32 (const uint8_t* p)
{
    return static_cast<uint32_t> (p[0]) | static_cast<uint32_t> (p[1]) << 8 | static_cast<uint32_t> (p[2]) << 16
         | static_cast<uint32_t> (p[3]) << 24;
}

uint16_t read16 (const uint8_t* p)
{
    return static_cast<uint16_t> (p[0] | p[1] << 8);
}

struct WaveChunks
{
    // Set once a valid fmt chunk has been read; channels and rate mean nothing without it.
    bool format = false;
    uint32_t channels = 0;
    uint32_t rate = 0;
    // Offset of the data payload, counted from the start of the file.
    size_t dataOffset = 0;
    size_t dataSize = 0;
};

// Chunks start after the 12-byte RIFF header, and each has a 4-byte id and a 4-byte little-endian
// size. If fmt or data appears more than once, the last one found wins.
WaveChunks walkChunks (const uint8_t* bytes, size_t length)
{
    WaveChunks wave;
    size_t c = 12;
    while (c + 8 <= length)
    {
        const size_t s = read32 (bytes + c + 4);
        // The test is written as a subtraction so a huge size cannot overflow. The loop guarantees
        // c + 8 <= length, so length - 8 - c never wraps.
        require (s <= length - 8 - c, "Preview WAV is incomplete");
        const uint8_t* payload = bytes + c + 8;
        if (std::memcmp (bytes + c, "fmt ", 4) == 0)
        {
            // The format tag at offset 0 must be 1, which is PCM, and bits per sample sit at
            // offset 14.
            require (s >= 16 && read16 (payload) == 1 && read16 (payload + 14) == 16, "Preview must be PCM 16-bit");
            wave.format = true;
            wave.channels = read16 (payload + 2);
            wave.rate = read32 (payload + 4);
        }
        else if (std::memcmp (bytes + c, "data", 4) == 0)
        {
            wave.dataOffset = c + 8;
            wave.dataSize = s;
        }
        // A chunk of odd size carries one pad byte. A chunk of size 3 at offset 12 puts the next
        // one at 12 + 8 + 3 + 1 = 24.
        c += 8 + s + (s & 1);
    }
    return wave;
}
} // namespace

juce::MemoryBlock parseDrumWave (const juce::MemoryBlock& bytes, int32_t& rate)
{
    const auto* data = static_cast<const uint8_t*> (bytes.getData());
    const size_t length = bytes.getSize();
    // 44 bytes is the size of the smallest canonical WAV header.
    require (length >= 44 && std::memcmp (data, "RIFF", 4) == 0 && std::memcmp (data + 8, "WAVE", 4) == 0,
             "Preview is not a WAV");
    const WaveChunks wave = walkChunks (data, length);
    // rate is updated as soon as a fmt chunk is found, even when the file is refused below. With
    // no fmt chunk, the caller's value stays.
    if (wave.format)
        rate = static_cast<int32_t> (wave.rate);
    // channels is tested before the modulo, so a file with no fmt chunk (channels 0) is refused
    // without a division by zero. The last bound allows 12 seconds: 24 * channels * rate bytes, at
    // 2 * channels bytes per frame, is 12 * rate frames. At 44100 Hz mono that is 1,058,400 bytes.
    const bool usable = wave.dataSize > 0 && (wave.channels == 1 || wave.channels == 2) && wave.rate >= 8000
                     && wave.rate <= 48000 && wave.dataSize % (2 * wave.channels) == 0
                     && wave.dataSize <= static_cast<size_t> (24) * wave.channels * wave.rate;
    require (usable, "Unsupported preview WAV");

    const size_t frames = wave.dataSize / (2 * wave.channels);
    juce::MemoryBlock mono (frames * 2);
    auto* out = static_cast<int16_t*> (mono.getData());
    const uint8_t* in = data + wave.dataOffset;
    for (size_t i = 0; i < frames; ++i)
    {
        if (wave.channels == 1)
            out[i] = static_cast<int16_t> (read16 (in + 2 * i));
        else
        {
            const int32_t left = static_cast<int16_t> (read16 (in + 4 * i));
            const int32_t right = static_cast<int16_t> (read16 (in + 4 * i + 2));
            // The sum is taken in int32_t, so two full-scale samples give 32767 + 32767 = 65534
            // and halve back to 32767 without overflow.
            out[i] = static_cast<int16_t> ((left + right) / 2);
        }
    }
    return mono;
}

void load (DrumAudition& audio, const juce::MemoryBlock& bytes, const std::atomic<bool>* cancel)
{
    // 44100 is used when the WAV has no fmt chunk. Parsing happens before the lock is taken, so
    // render is never held up by decoding.
    int32_t rate = 44100;
    juce::MemoryBlock pcm = parseDrumWave (bytes, rate);
    std::lock_guard<std::mutex> hold (audio.lock);
    // Because the test is made under the lock, a cancel raised before this point keeps the new
    // samples from being installed.
    require (cancel == nullptr || ! cancel->load(), "Preview cancelled");
    // The old samples are released by `pcm` going out of scope, after the lock.
    audio.pcm.swapWith (pcm);
    audio.position = 0.0;
    audio.rate = rate;
    // active is set last, after samples, position and rate, while the lock is still held.
    audio.active.store (true);
}

void stop (DrumAudition& audio)
{
    // The flag is cleared first, without the lock, so render returns at once instead of trying for
    // the lock.
    audio.active.store (false);
    // released takes the old samples and frees them when the function returns, outside the lock.
    juce::MemoryBlock released;
    {
        std::lock_guard<std::mutex> hold (audio.lock);
        // Again under the lock: a preview starting meanwhile must not stay marked as playing.
        audio.active.store (false);
        audio.position = 0.0;
        audio.pcm.swapWith (released);
    }
}

// Runs on the audio thread. With try_to_lock, a busy lock makes it skip the block and leave the
// host's buffers as they were, instead of waiting.
void render (DrumAudition& audio, float** outputs, int32_t frames)
{
    if (! audio.active.load())
        return;
    std::unique_lock<std::mutex> hold (audio.lock, std::try_to_lock);
    if (! hold.owns_lock() || ! audio.active.load())
        return;

    const auto* samples = static_cast<const int16_t*> (audio.pcm.getData());
    const double n = static_cast<double> (audio.pcm.getSize() / 2);
    // step is how far the source advances per output frame. A 22050 Hz preview on a 44100 Hz host
    // gives 0.5, so each source sample spans two output frames.
    const double step = static_cast<double> (audio.rate) / static_cast<double> (audio.hostRate.load());
    const int64_t last = static_cast<int64_t> (n) - 1;
    double p = audio.position;
    for (int32_t i = 0; i < frames && p < n; ++i)
    {
        const int64_t j = static_cast<int64_t> (p);
        // k is clamped to the last sample, so interpolating past the end reads the final sample
        // again rather than going beyond the array.
        const int64_t k = std::min (j + 1, last);
        const double f = p - static_cast<double> (j);
        // Interpolates linearly between samples j and k and scales the result by 1 / 32768 into
        // the float range -1 to 1.
        const auto sample = static_cast<float> ((samples[j] * (1.0 - f) + samples[k] * f) * 0.000030517578125);
        // The mono sample goes to both channels, and a null channel pointer is skipped.
        if (outputs[0] != nullptr)
            outputs[0][i] = sample;
        if (outputs[1] != nullptr)
            outputs[1][i] = sample;
        p += step;
        audio.position = p;
    }
    // Once the end is passed, the preview stops itself. Frames in this block after the end are not
    // written.
    if (p >= n)
        audio.active.store (false);
}

// Fetches the preview into memory with a 2 MiB limit and the browser's cancel flag, then loads it
// for playback.
void auditionDrum (DrumBrowser& drums, const DrumKit& kit, const DrumSound& sound, bool wheel)
{
    stop (drums.audio);
    Response response;
    response.limit = 2097152;
    response.cancel = &drums.cancelled;
    // The preview is always the WAV route, whatever format the sound downloads in.
    const long status = transfer (drumKitOrigin, drumEndpoint (kit.id, sound.id + ".wav"), juce::var(), response);
    require (status == 200, "Preview unavailable");
    require (! drums.cancelled.load(), "Preview cancelled");
    // The wheel moved on while this preview was fetched: the idle pass schedules the next one.
    if (wheel && drums.wheel.steps.load() != 0)
        return;
    load (drums.audio, response.bytes, &drums.cancelled);
    drums.message = "Playing " + sound.name;
}
} // namespace kvostore
