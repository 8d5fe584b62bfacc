// Mount-table parsing over arbitrary bytes: long lines, binary bytes, broken escapes and many
// entries must give a sane drive list, never a crash or a hang.
#include "install/NativeInstall.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string table (reinterpret_cast<const char*> (data), size);
    for (const kvostore::Drive& drive : kvostore::drivesOf (table))
    {
        // Whatever is accepted is an absolute, regular path on one of the drive roots.
        const juce::String path = drive.folder.getFullPathName();
        if (! path.startsWith ("/") || path.contains ("//") || drive.writable != drive.issue.isEmpty())
            __builtin_trap();
    }
    return 0;
}
