// A package verified on a scratch drive: every failure must be one of the store's messages, and
// nothing may appear on the drive outside the folder the package is unpacked into.
#pragma once

#include "catalog/StoreCatalog.h"
#include "client/StoreClient.h"
#include "install/Packages.h"

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace kvofuzz
{
// Writes the package with `write`, verifies it as a Velbo release into the drive's "player"
// folder, and aborts when anything else appeared on the drive.
inline void verifyOnScratchDrive (const std::function<bool (const juce::File& zip)>& write)
{
    static const juce::File drive = juce::File::createTempFile ("kvo-fuzz-drive");
    drive.deleteRecursively();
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
    catch (const std::runtime_error&)
    {
    }
    for (const auto& entry : juce::RangedDirectoryIterator (drive, true, "*", juce::File::findFilesAndDirectories,
                                                            juce::File::FollowSymlinks::no))
    {
        const juce::String path = entry.getFile().getRelativePathFrom (drive);
        if (path != "release.zip" && path != "player" && ! path.startsWith ("player/"))
            std::abort();
    }
    drive.deleteRecursively();
}
} // namespace kvofuzz
