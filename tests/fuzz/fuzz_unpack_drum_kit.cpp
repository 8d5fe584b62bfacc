// Kit archives from untrusted bytes, unpacked into a fresh folder: every refusal is one of the
// store's messages, nothing inside is a link, and nothing appears outside the folder: it lies
// eight folders below the scratch folder, where an entry climbing out by up to eight levels lands.
#include "Refusal.h"
#include "drums/DrumKits.h"

#include <cstdlib>
#include <stdexcept>

namespace
{
const juce::String above = "1/2/3/4/5/6/7/8";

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
    const juce::File output = base.getChildFile (above);
    base.deleteRecursively();
    output.createDirectory();
    archive.replaceWithData (data, size);
    std::atomic<bool> cancel { false };
    try
    {
        unpackDrumKit (archive, output, cancel);
    }
    catch (const std::runtime_error& error)
    {
        kvofuzz::expectStoreMessage (error);
    }
    // Only the archive and the folders down to the output may exist outside it.
    for (const auto& entry : juce::RangedDirectoryIterator (base, true, "*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
    {
        const juce::String path = entry.getFile().getRelativePathFrom (base);
        const bool folderAbove = entry.isDirectory() && (above + "/").startsWith (path + "/");
        if (! folderAbove && path != "kit.zip" && ! path.startsWith (above + "/"))
            std::abort();
    }
    for (const auto& entry : juce::RangedDirectoryIterator (output, true, "*", juce::File::findFilesAndDirectories, juce::File::FollowSymlinks::no))
        if (entry.getFile().isSymbolicLink())
            std::abort();
    return 0;
}
