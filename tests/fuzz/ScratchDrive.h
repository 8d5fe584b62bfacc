// A package verified on a scratch drive: every failure must be one of the store's messages, and
// nothing may appear outside the folder the package is unpacked into, on the drive or in the
// folders above it.
#pragma once

#include "Refusal.h"
#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace kvofuzz
{
// Writes the package with `write`, verifies it as a Velbo release into the drive's "player"
// folder, and aborts when the store failed with anything but its own message or anything else
// appeared under the scratch folder. The drive lies eight folders below it, so that an entry
// climbing out of the drive by up to eight levels lands where it is seen.
inline void verifyOnScratchDrive (const std::function<bool (const juce::File& zip)>& write)
{
    static const juce::File scratch = juce::File::createTempFile ("kvo-fuzz-drive");
    static const juce::String above = "1/2/3/4/5/6/7/8";
    const juce::File drive = scratch.getChildFile (above);
    scratch.deleteRecursively();
    const juce::File player = drive.getChildFile ("player");
    const juce::File zip = drive.getChildFile ("release.zip");
    if (! player.createDirectory() || ! write (zip))
        std::abort();

    std::atomic<bool> cancel { false };
    const juce::var identity = kvostore::object ({ { "arch", "armv7" } });
    try
    {
        kvostore::verifyExtract (kvostore::products[1], zip, player, identity, cancel, {});
    }
    catch (const std::runtime_error& error)
    {
        expectStoreMessage (error);
    }
    for (const auto& entry : juce::RangedDirectoryIterator (scratch, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        const juce::String path = entry.getFile().getRelativePathFrom (scratch);
        const bool folderAbove = entry.isDirectory() && (above + "/").startsWith (path + "/");
        if (! folderAbove && path != above + "/release.zip" && path != above + "/player" && ! path.startsWith (above + "/player/"))
            std::abort();
    }
    scratch.deleteRecursively();
}
} // namespace kvofuzz
