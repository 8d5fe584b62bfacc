// drums: writes the drum-kit content of a service tree from a short JSON description: the
// catalog document, one WAV preview per sound, each sound's downloadable file and each kit's
// archive, each at the route the store fetches it from.
//
// The description is {"kits": [kit, ...]} and may carry "schema" (default 1). A kit has the
// catalog members "id", "name", "genre" and "samples"; a sound has "id", "name", "group" and
// "format" as the catalog gives them, plus what makes its audio, none of which reaches the
// catalog:
//   "file":      a WAV file to serve as preview and, for the "wav" format, as the sound itself
//   "download":  a file served as the downloadable sound as is (any format, "mp3" included)
//   "frequency", "ms", "rate", "channels", "noise":  a synthesised hit (a decaying sine of
//                frequency Hz, default 110, lasting ms, default 250, at rate Hz, default 44100,
//                1 or 2 channels, with noise mixed in when "noise" is true)
// Kit members "archive": false leaves the kit without a kit.zip; "level" sets its compression
// (0-9, default 6). Archive entries are {last group level}/{sound name}.{format}.
//   drum-kits/catalog-v2.json, drum-kits/KIT/SOUND.wav, drum-kits/KIT/sounds/SOUND.EXT,
//   drum-kits/KIT/kit.zip
#include "Publish.h"

#include "client/StoreClient.h"
#include "drums/DrumKits.h"

#include <cmath>
#include <stdexcept>

namespace kvopublish
{
namespace
{
void fail (const juce::String& text)
{
    throw std::runtime_error (text.toStdString());
}

juce::var property (const juce::var& object, const char* key, const juce::var& fallback)
{
    return object.hasProperty (key) ? object[key] : fallback;
}

void appendLittleEndian (juce::MemoryOutputStream& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.writeByte (static_cast<char> ((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV of interleaved frames.
juce::MemoryBlock wave (const std::vector<int16_t>& samples, int channels, int rate)
{
    juce::MemoryOutputStream out;
    const auto dataSize = static_cast<uint32_t> (samples.size() * 2);
    out.write ("RIFF", 4);
    appendLittleEndian (out, 36 + dataSize, 4);
    out.write ("WAVEfmt ", 8);
    appendLittleEndian (out, 16, 4);
    appendLittleEndian (out, 1, 2);
    appendLittleEndian (out, static_cast<uint32_t> (channels), 2);
    appendLittleEndian (out, static_cast<uint32_t> (rate), 4);
    appendLittleEndian (out, static_cast<uint32_t> (rate * channels * 2), 4);
    appendLittleEndian (out, static_cast<uint32_t> (channels * 2), 2);
    appendLittleEndian (out, 16, 2);
    out.write ("data", 4);
    appendLittleEndian (out, dataSize, 4);
    for (int16_t sample : samples)
        appendLittleEndian (out, static_cast<uint16_t> (sample), 2);
    return out.getMemoryBlock();
}

// A drum-like hit: a sine falling in pitch and level, noise optional, the same on every channel.
juce::MemoryBlock synthesise (const juce::var& sound)
{
    const double frequency = property (sound, "frequency", 110.0);
    const int ms = property (sound, "ms", 250);
    const int rate = property (sound, "rate", 44100);
    const int channels = property (sound, "channels", 1);
    const bool noise = property (sound, "noise", false);
    const int frames = static_cast<int> (static_cast<int64_t> (rate) * ms / 1000);
    std::vector<int16_t> samples;
    uint32_t seed = 22222;
    double phase = 0.0;
    for (int i = 0; i < frames; ++i)
    {
        const double t = static_cast<double> (i) / rate;
        const double level = std::exp (-6.0 * t * 1000.0 / std::max (ms, 1));
        phase += 2.0 * juce::MathConstants<double>::pi * frequency * (1.0 + 0.5 * std::exp (-40.0 * t)) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double hiss = noise ? (static_cast<double> (seed >> 16) / 32768.0 - 1.0) * 0.5 : 0.0;
        const auto value = static_cast<int16_t> (juce::jlimit (-32768.0, 32767.0, 26000.0 * level * (std::sin (phase) + hiss)));
        for (int c = 0; c < channels; ++c)
            samples.push_back (value);
    }
    return wave (samples, channels, rate);
}

juce::MemoryBlock loadFile (const juce::var& sound, const char* key)
{
    juce::MemoryBlock bytes;
    const juce::File file = fileArgument (sound[key].toString().toStdString());
    if (! file.loadFileAsData (bytes))
        fail ("cannot read " + file.getFullPathName());
    return bytes;
}

void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    if (! file.getParentDirectory().createDirectory().wasOk() || ! file.replaceWithData (bytes.getData(), bytes.getSize()))
        fail ("cannot write " + file.getFullPathName());
}

juce::String archiveName (const juce::var& sound, const juce::String& extension)
{
    const juce::String group = sound["group"].toString().isEmpty() ? juce::String ("Sounds") : sound["group"].toString();
    const int split = group.lastIndexOf (" / ");
    const juce::String folder = split < 0 ? group : group.substring (split + 3);
    const juce::String name = kvostore::drumFilename (sound["name"].toString()) ? sound["name"].toString() : sound["id"].toString();
    return (kvostore::drumFilename (folder) ? folder + "/" : juce::String()) + name + "." + extension;
}

// The catalog members of a sound or kit, without what only this tool reads.
juce::var catalogEntry (const juce::var& given, const juce::StringArray& keys)
{
    auto* entry = new juce::DynamicObject();
    for (const auto& key : keys)
        if (given.hasProperty (key))
            entry->setProperty (key, given[juce::Identifier (key)]);
    return juce::var (entry);
}

juce::var publishKit (const juce::var& kit, const juce::File& tree)
{
    const juce::String id = kit["id"].toString();
    const juce::File folder = tree.getChildFile ("drum-kits").getChildFile (id);
    if (! id.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-") || id.isEmpty())
        fail ("kit id not usable as a route: " + id);
    juce::ZipFile::Builder archive;
    juce::Array<juce::var> sounds;
    for (const juce::var& sound : *kit["samples"].getArray())
    {
        const juce::String soundId = sound["id"].toString();
        const juce::String format = sound["format"].toString().isEmpty() ? juce::String ("wav") : sound["format"].toString();
        const juce::MemoryBlock preview = sound.hasProperty ("file") ? loadFile (sound, "file") : synthesise (sound);
        const juce::MemoryBlock download = sound.hasProperty ("download") ? loadFile (sound, "download") : preview;
        if (! sound.hasProperty ("download") && format != "wav")
            fail ("sound " + soundId + " of format " + format + " needs a \"download\" file");
        writeBytes (folder.getChildFile (soundId + ".wav"), preview);
        writeBytes (folder.getChildFile ("sounds").getChildFile (soundId + "." + format), download);
        archive.addEntry (new juce::MemoryInputStream (download, true), kit.getProperty ("level", 6), archiveName (sound, format),
                          juce::Time::getCurrentTime());
        sounds.add (catalogEntry (sound, { "id", "name", "group", "format" }));
    }
    if (kit.getProperty ("archive", true))
    {
        juce::FileOutputStream out (folder.getChildFile ("kit.zip"));
        if (! out.openedOk() || ! out.setPosition (0) || ! out.truncate().wasOk() || ! archive.writeToStream (out, nullptr))
            fail ("cannot write the archive of " + id);
    }
    juce::var entry = catalogEntry (kit, { "id", "name", "genre" });
    entry.getDynamicObject()->setProperty ("samples", sounds);
    return entry;
}
} // namespace

int drums (const Arguments& arguments)
{
    if (arguments.size() != 2)
        fail ("usage: drums DESCRIPTION.json TREE");
    const juce::var description = juce::JSON::parse (fileArgument (arguments[0]));
    const juce::File tree = fileArgument (arguments[1]);
    if (! description["kits"].isArray())
        fail ("the description needs a \"kits\" array");
    juce::Array<juce::var> kits;
    for (const juce::var& kit : *description["kits"].getArray())
        kits.add (publishKit (kit, tree));
    const juce::var document = kvostore::object ({ { "schema", property (description, "schema", 1) }, { "kits", kits } });
    const juce::String text = juce::JSON::toString (document, true);
    writeBytes (tree.getChildFile ("drum-kits/catalog-v2.json"), juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    return 0;
}
} // namespace kvopublish
