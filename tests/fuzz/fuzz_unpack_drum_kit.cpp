// Kit archives from untrusted bytes, unpacked into a fresh folder: nothing ever appears outside
// it, and nothing inside is a link.
#include "drums/DrumKits.h"

#include <cstdlib>
#include <stdexcept>

namespace
{
juce::File scratch()
{
    static const juce::File folder = [] {
        juce::File made = juce::File::createTempFile ("kvo-fuzz-unpack");
        made.createDirectory();
        return made;
    }();
    return folder;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace kvostore;
    const juce::File base = scratch();
    const juce::File archive = base.getChildFile ("kit.zip");
    const juce::File output = base.getChildFile ("out");
    output.deleteRecursively();
    output.createDirectory();
    archive.replaceWithData (data, size);
    std::atomic<bool> cancel { false };
    try
    {
        unpackDrumKit (archive, output, cancel);
    }
    catch (const std::runtime_error&)
    {
    }
    // Only the archive and the output folder may exist beside each other.
    for (const juce::File& entry : base.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        if (entry != archive && entry != output)
            std::abort();
    for (const auto& entry : juce::RangedDirectoryIterator (output, true, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, juce::File::FollowSymlinks::no))
        if (entry.getFile().isSymbolicLink() || ! entry.getFile().isAChildOf (output))
            std::abort();
    return 0;
}
