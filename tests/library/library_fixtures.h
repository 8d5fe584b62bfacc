// A library folder as the store stages it, made at test time.
#pragma once

#include "library/SampleLibrary.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace kvotest
{
// A symbolic link at `at` leading to `to`.
inline void link (const juce::File& to, const juce::File& at)
{
    ASSERT_EQ (::symlink (to.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0) << at.getFullPathName();
}

// A complete library of `chunks` factory chunks; the ROM is a sparse file of the exact size.
inline void writeLibrary (const juce::File& folder, int chunks = 3)
{
    folder.getChildFile ("FactoryChunks").createDirectory();
    folder.getChildFile ("ExpansionROM").createDirectory();
    for (const char* name : kvostore::requiredLibraryFiles)
        folder.getChildFile (name).replaceWithText ("{}");
    folder.getChildFile ("factory-chunks-count.txt").replaceWithText (juce::String (chunks) + "\n");
    ASSERT_EQ (::truncate (folder.getChildFile ("ROM-decoded.bin").getFullPathName().toRawUTF8(), kvostore::tavorinRomBytes), 0);
    for (int i = 0; i < chunks; ++i)
        folder.getChildFile ("FactoryChunks/" + juce::String (i) + ".json").replaceWithText ("{}");
    folder.getChildFile (kvostore::tavorinLibraryMarker).replaceWithText ("KVO Tavorin library 1.0.0\n");
}

} // namespace kvotest
