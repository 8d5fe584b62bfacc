// Small writers of RIFF WAVE files and ZIP archives for the drum tests, made at test time.
#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvotest
{
inline void putLittleEndian (juce::MemoryOutputStream& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte (static_cast<char> ((value >> (8 * i)) & 0xff));
}

// One chunk: header, payload, and the pad byte of an odd payload; `declared` overrides the size field.
inline juce::MemoryBlock chunk (const char* id, const std::string& payload, int64_t declared = -1)
{
    juce::MemoryOutputStream out;
    out.write (id, 4);
    putLittleEndian (out, static_cast<uint32_t> (declared >= 0 ? declared : static_cast<int64_t> (payload.size())), 4);
    out.write (payload.data(), payload.size());
    if (payload.size() % 2 == 1)
        out.writeByte (0);
    return out.getMemoryBlock();
}

inline juce::MemoryBlock formatChunk (int format, int channels, int rate, int bits)
{
    juce::MemoryOutputStream out;
    putLittleEndian (out, static_cast<uint32_t> (format), 2);
    putLittleEndian (out, static_cast<uint32_t> (channels), 2);
    putLittleEndian (out, static_cast<uint32_t> (rate), 4);
    putLittleEndian (out, static_cast<uint32_t> (rate * channels * bits / 8), 4);
    putLittleEndian (out, static_cast<uint32_t> (channels * bits / 8), 2);
    putLittleEndian (out, static_cast<uint32_t> (bits), 2);
    return chunk ("fmt ", std::string (static_cast<const char*> (out.getData()), out.getDataSize()));
}

inline juce::MemoryBlock dataChunk (const std::vector<int16_t>& samples)
{
    juce::MemoryOutputStream out;
    for (int16_t sample : samples)
        putLittleEndian (out, static_cast<uint16_t> (sample), 2);
    return chunk ("data", std::string (static_cast<const char*> (out.getData()), out.getDataSize()));
}

inline juce::MemoryBlock riff (const std::vector<juce::MemoryBlock>& chunks)
{
    juce::MemoryOutputStream body;
    for (const auto& part : chunks)
        body.write (part.getData(), part.getSize());
    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    putLittleEndian (out, static_cast<uint32_t> (4 + body.getDataSize()), 4);
    out.write ("WAVE", 4);
    out.write (body.getData(), body.getDataSize());
    return out.getMemoryBlock();
}

// A mono 16-bit WAV file of the samples.
inline juce::MemoryBlock monoWave (const std::vector<int16_t>& samples, int rate)
{
    return riff ({ formatChunk (1, 1, rate, 16), dataChunk (samples) });
}

// One archive entry: a stored name and its bytes.
struct ZipItem
{
    juce::String name;
    std::string bytes;
};

// A ZIP archive of the items in order, names stored exactly as given.
inline bool writeZip (const juce::File& file, const std::vector<ZipItem>& items, int level = 0)
{
    juce::ZipFile::Builder builder;
    for (const ZipItem& item : items)
        builder.addEntry (new juce::MemoryInputStream (item.bytes.data(), item.bytes.size(), true), level, item.name,
                          juce::Time (2024, 0, 1, 0, 0));
    file.deleteFile();
    juce::FileOutputStream out (file);
    return out.openedOk() && builder.writeToStream (out, nullptr);
}
} // namespace kvotest
