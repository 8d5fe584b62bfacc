// Arbitrary bytes as a release package, verified into a fresh folder on a scratch drive: every
// failure is one of the store's messages, and nothing appears on the drive outside the folder.
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdlib>
#include <stdexcept>

namespace
{
juce::StringArray listTree (const juce::File& root)
{
    juce::StringArray paths;
    for (const auto& entry : juce::RangedDirectoryIterator (root, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
        paths.add (entry.getFile().getRelativePathFrom (root));
    return paths;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const juce::File drive = juce::File::createTempFile ("kvo-fuzz-drive");
    drive.deleteRecursively();
    const juce::File player = drive.getChildFile ("player");
    const juce::File zip = drive.getChildFile ("release.zip");
    if (! player.createDirectory() || ! zip.replaceWithData (data, size))
        std::abort();

    std::atomic<bool> cancel { false };
    const juce::var identity = kvostore::object ({ { "arch", "armv7" } });
    try
    {
        kvostore::verifyExtract (kvostore::products[1], zip, player, identity, cancel, {});
    }
    catch (const std::runtime_error&)
    {
    }
    for (const auto& path : listTree (drive))
        if (path != "release.zip" && path != "player" && ! path.startsWith ("player/"))
            std::abort();
    drive.deleteRecursively();
    return 0;
}
