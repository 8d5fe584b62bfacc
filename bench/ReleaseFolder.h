// The Velbo release folder the package benchmarks publish: a module header for 32-bit ARM, its
// discovery files, and 8 MiB sample files, alternately text and random bytes.
#pragma once

#include "catalog/StoreCatalog.h"

#include <juce_core/juce_core.h>

#include <cstring>

namespace kvobench
{
// A plugin folder of about `mebibytes`: 8 MiB files, alternately text and random bytes.
inline void writeReleaseFolder (const juce::File& folder, int mebibytes, const char* version = "1.0.0")
{
    folder.getChildFile ("Samples").createDirectory();
    std::string module (1 << 20, '\0');
    const unsigned char header[20] = { 0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 40, 0 };
    memcpy (module.data(), header, sizeof (header));
    folder.getChildFile ("kvo_velbo.so").replaceWithData (module.data(), module.size());
    folder.getChildFile ("plugin-meta.xml").replaceWithText (
        "<PLUGIN file=\"%payload-path%/" + juce::String (kvostore::products[1].directory) + "/kvo_velbo.so\" uid=\"51575642\" version=\"" + juce::String (version) + "\"/>");
    folder.getChildFile ("plugin.json").replaceWithText ("{\"file32\": \"kvo_velbo.so\"}");
    juce::HeapBlock<char> block (1 << 20);
    juce::Random random (3);
    for (int file = 0; file * 8 < mebibytes; ++file)
    {
        juce::FileOutputStream out (folder.getChildFile ("Samples/part" + juce::String (file) + ".bin"));
        for (int i = 0; i < 8; ++i)
        {
            if (file % 2 == 0)
                for (int j = 0; j < (1 << 20); ++j)
                    block[j] = "sample text of a release, "[j % 26];
            else
                random.fillBitsRandomly (block.get(), 1 << 20);
            out.write (block.get(), 1 << 20);
        }
    }
}
} // namespace kvobench
