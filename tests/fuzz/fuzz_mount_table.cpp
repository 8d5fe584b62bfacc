// Mount-table parsing over arbitrary bytes: long lines, binary bytes, broken escapes and many
// entries must give a sane drive list, never a crash or a hang.
#include "install/NativeInstall.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
// One of the MPC's drive roots, or a folder below one, written out here apart from the store's rule.
bool onDriveRoot (const std::string& path)
{
    if (path == "/nvme" || path == "/storage" || path == "/sdcard")
        return true;
    for (const char* prefix : { "/media/", "/mnt/", "/run/media/", "/nvme/", "/storage/", "/sdcard/" })
        if (path.rfind (prefix, 0) == 0 && path.size() > std::string (prefix).size())
            return true;
    return false;
}

// No empty, "." or ".." component, and no control byte or backslash.
bool regular (const std::string& path)
{
    const std::string ends = path + "/";
    return ends.find ("//") == std::string::npos && ends.find ("/./") == std::string::npos && ends.find ("/../") == std::string::npos
        && std::none_of (path.begin(), path.end(), [] (char c) { return static_cast<unsigned char> (c) < 0x20 || c == 0x7f || c == '\\'; });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string table (reinterpret_cast<const char*> (data), size);
    for (const kvostore::Drive& drive : kvostore::drivesOf (table))
    {
        // Whatever is accepted is an absolute, regular path on one of the drive roots.
        const std::string path = drive.folder.getFullPathName().toStdString();
        const bool issue = drive.issue.isEmpty() || drive.issue == "Read-only" || drive.issue == "No execution";
        if (! onDriveRoot (path) || ! regular (path) || ! issue || drive.writable != drive.issue.isEmpty())
            __builtin_trap();
    }
    return 0;
}
