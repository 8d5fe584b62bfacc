// Drives and install destinations: which mounted volumes the store may write to, how they rank
// and are named, and where a product is or will be installed. Nothing is cached: every call
// reads the mount table and the disk afresh, so a drive plugged in or removed is seen at once.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvostore
{
namespace
{
// The largest "plugin.json" an install may carry; anything bigger is not ours.
constexpr size_t pluginJsonLimit = 8192;

// A marker holds two short lines; anything much longer is not one.
constexpr size_t markerLimit = 4096;

// The longest mount point the store and its scripts accept, in bytes.
constexpr size_t drivePathLimit = 512;

const char* const pluginsFolder = "VST2 Plugins";

// --- System calls, wrapped by meaning -------------------------------------------------------

// Status of the path itself, a symbolic link not followed; false when it cannot be read.
bool linkStatus (const juce::File& path, struct stat64& info)
{
    return lstat64 (path.getFullPathName().toRawUTF8(), &info) == 0;
}

// Status of what the path leads to; false when it cannot be read.
bool targetStatus (const juce::File& path, struct stat64& info)
{
    return stat64 (path.getFullPathName().toRawUTF8(), &info) == 0;
}

bool isLink (const juce::File& path)
{
    struct stat64 info {};
    return linkStatus (path, info) && S_ISLNK (info.st_mode);
}

// The operating system's resolution of the path, or an empty text when it fails.
juce::String resolvedPath (const juce::File& path)
{
    char buffer[4096] = {};
    if (path.getFullPathName().getNumBytesAsUTF8() >= sizeof (buffer))
        return {};
    if (realpath (path.getFullPathName().toRawUTF8(), buffer) == nullptr)
        return {};
    return outsideText (buffer);
}

// The whole of a kernel table such as "/proc/mounts", whose size stat cannot tell.
std::string readKernelTable (const char* path)
{
    std::string bytes;
    FILE* file = std::fopen (path, "rb");
    if (file == nullptr)
        return bytes;
    char block[16384];
    for (size_t count; (count = std::fread (block, 1, sizeof (block), file)) > 0;)
        bytes.append (block, count);
    std::fclose (file);
    return bytes;
}

// --- Mount table ----------------------------------------------------------------------------

// Lines split at line feeds, carriage returns and carriage-return-line-feed pairs.
std::vector<std::string> splitLines (const std::string& text)
{
    std::vector<std::string> lines (1);
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        if (text[i] == '\r' || text[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += text[i];
    }
    return lines;
}

// Fields split at every single space, with no quoting.
std::vector<std::string> splitFields (const std::string& line, char separator)
{
    std::vector<std::string> fields (1);
    for (char c : line)
    {
        if (c == separator)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

void replaceAll (std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size()))
        text.replace (at, from.size(), to);
}

bool startsWith (const std::string& text, const char* prefix)
{
    return text.rfind (prefix, 0) == 0;
}

bool endsWith (const std::string& text, const char* suffix)
{
    const size_t size = std::char_traits<char>::length (suffix);
    return text.size() >= size && text.compare (text.size() - size, size, suffix) == 0;
}

bool contains (const std::string& text, const char* part)
{
    return text.find (part) != std::string::npos;
}

// The kernel escapes space and backslash in mount points; nothing else is decoded.
std::string decodeMountPoint (std::string raw)
{
    replaceAll (raw, "\\040", " ");
    replaceAll (raw, "\\134", "\\");
    return raw;
}

// The mount points the MPC gives its own storage and removable drives.
bool acceptedRoot (const std::string& path)
{
    if (path == "/nvme" || path == "/storage" || path == "/sdcard")
        return true;
    for (const char* prefix : { "/media/", "/mnt/", "/run/media/", "/nvme/", "/storage/", "/sdcard/" })
        if (startsWith (path, prefix))
            return true;
    return false;
}

// One spelling per folder: no empty, "." or ".." component and no trailing separator.
bool plainComponents (const std::string& path)
{
    return ! contains (path, "//") && ! contains (path, "/./") && ! contains (path, "/../") && ! endsWith (path, "/")
        && ! endsWith (path, "/.") && ! endsWith (path, "/..");
}

// Control bytes and backslashes would not survive as one word in the scripts' paths and logs.
bool plainBytes (const std::string& path)
{
    return std::none_of (path.begin(), path.end(), [] (char c)
                         { return static_cast<unsigned char> (c) < 0x20 || c == 0x7f || c == '\\'; });
}

juce::String mountIssue (const std::string& options)
{
    const std::vector<std::string> list = splitFields (options, ',');
    auto has = [&list] (const char* option) { return std::find (list.begin(), list.end(), option) != list.end(); };
    if (! has ("rw") || has ("ro"))
        return "Read-only";
    if (has ("noexec"))
        return "No execution";
    return {};
}
} // namespace

// --- Drives ---------------------------------------------------------------------------------

bool allowedDrivePath (const std::string& path)
{
    return path.size() <= drivePathLimit && acceptedRoot (path) && plainComponents (path) && plainBytes (path)
        && validUtf8 (path.data(), path.size());
}

std::vector<Drive> drivesOf (const std::string& mountTable)
{
    std::vector<Drive> result;
    for (const std::string& line : splitLines (mountTable))
    {
        const std::vector<std::string> fields = splitFields (line, ' ');
        if (fields.size() < 4)
            continue;
        const std::string path = decodeMountPoint (fields[1]);
        // A tab or line feed in the raw field is a mount point the kernel had to escape: never a plain one.
        if (contains (fields[1], "\\011") || contains (fields[1], "\\012") || ! allowedDrivePath (path))
            continue;
        const juce::File folder (outsideText (path));
        // A later line for the same mount point hides every earlier one, even if it is refused.
        result.erase (std::remove_if (result.begin(), result.end(), [&folder] (const Drive& d) { return d.folder == folder; }),
                      result.end());
        if (! startsWith (fields[0], "/dev/") || ! folder.isDirectory() || ! canonical (folder))
            continue;
        Drive drive;
        drive.folder = folder;
        drive.issue = mountIssue (fields[3]);
        drive.writable = drive.issue.isEmpty();
        result.push_back (drive);
    }
    std::stable_sort (result.begin(), result.end(),
                      [] (const Drive& a, const Drive& b) { return drivePriority (a.folder) < drivePriority (b.folder); });
    return result;
}

std::vector<Drive> drives()
{
    return drivesOf (readKernelTable ("/proc/mounts"));
}

std::string mountDevice (const std::string& mountTable, const std::string& root)
{
    std::string device;
    for (const std::string& line : splitLines (mountTable))
    {
        const std::vector<std::string> fields = splitFields (line, ' ');
        // Mounted over each other, the last line is the one the path shows.
        if (fields.size() >= 4 && decodeMountPoint (fields[1]) == root)
            device = decodeMountPoint (fields[0]);
    }
    return device;
}

juce::String volumeIdOf (const std::string& head)
{
    const auto bytes = [&head] (size_t from, size_t count)
    {
        juce::String hex;
        for (size_t i = from; i < from + count; ++i)
            hex << juce::String::toHexString (static_cast<unsigned char> (head[i])).paddedLeft ('0', 2);
        return hex;
    };
    const auto reads = [&head] (size_t at, const char* text) { return head.compare (at, std::strlen (text), text) == 0; };
    if (head.size() < 4096)
        return {};
    if (reads (1080, "\x53\xef"))
        return "ext:" + bytes (1128, 16);
    if (reads (3, "EXFAT   "))
        return "exfat:" + bytes (100, 4);
    if (reads (3, "NTFS    "))
        return "ntfs:" + bytes (72, 8);
    if (reads (82, "FAT32   "))
        return "fat:" + bytes (67, 4);
    if (reads (54, "FAT"))
        return "fat:" + bytes (39, 4);
    return {};
}

juce::String deviceVolumeId (const std::string& device)
{
    if (! startsWith (device, "/dev/"))
        return {};
    // A udev name under /dev may be a link; what it opens must be a block device, never a FIFO or a file.
    const int handle = ::open (device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0)
        return {};
    struct stat64 info {};
    std::string head (4096, '\0');
    const bool block = fstat64 (handle, &info) == 0 && S_ISBLK (info.st_mode);
    const bool read = block && ::pread (handle, &head[0], head.size(), 0) == static_cast<ssize_t> (head.size());
    ::close (handle);
    return read ? volumeIdOf (head) : juce::String();
}

juce::String volumeId (const juce::File& root)
{
    return deviceVolumeId (mountDevice (readKernelTable ("/proc/mounts"), root.getFullPathName().toStdString()));
}

int drivePriority (const juce::File& root)
{
    const juce::String path = root.getFullPathName();
    if (path == "/nvme")
        return 0;
    if (path == "/sdcard" || path.startsWith ("/media/az01-internal-sd"))
        return 1;
    if (path == "/media/az01-internal")
        return 2;
    if (path == "/media/acvs-content")
        return 3;
    if (path == "/storage")
        return 4;
    return 5;
}

juce::String driveName (const juce::File& root)
{
    switch (drivePriority (root))
    {
        case 0: return "Internal NVMe";
        case 1: return "SD card";
        case 2: case 3: case 4: return "Internal storage";
        default: return root.getFileName();
    }
}

bool canonical (const juce::File& folder)
{
    const juce::String resolved = resolvedPath (folder);
    return resolved.isNotEmpty() && resolved == folder.getFullPathName();
}

juce::File childFile (const juce::File& folder, const juce::String& name)
{
    return juce::File (folder.getFullPathName() + "/" + name);
}

bool sameDirectory (const juce::File& a, const juce::File& b)
{
    struct stat64 first {};
    struct stat64 second {};
    if (isLink (a) || isLink (b) || ! targetStatus (a, first) || ! targetStatus (b, second))
        return false;
    return S_ISDIR (first.st_mode) && S_ISDIR (second.st_mode)
        && static_cast<uint64_t> (first.st_dev) == static_cast<uint64_t> (second.st_dev)
        && static_cast<uint64_t> (first.st_ino) == static_cast<uint64_t> (second.st_ino);
}

// --- Install folders ------------------------------------------------------------------------

bool installPresent (const juce::File& target)
{
    struct stat64 info {};
    // A dangling link still counts: something of that name is in the way.
    if (! linkStatus (target, info))
        return false;
    if (! S_ISDIR (info.st_mode))
        return true;
    // Only a name provably absent leaves the folder to the user; an unreadable one may be the install's.
    auto absent = [&target] (const char* name)
    {
        struct stat64 child {};
        return ! linkStatus (target.getChildFile (name), child) && errno == ENOENT;
    };
    return ! absent ("plugin.json") || ! absent (".kvo-managed");
}

juce::File existingTarget (const Product& product, const std::vector<Drive>& list)
{
    juce::File result;
    bool onWritable = false;
    for (const Drive& drive : list)
    {
        const juce::File candidate = drive.folder.getChildFile (pluginsFolder).getChildFile (product.directory);
        if (! installPresent (candidate))
            continue;
        require (result == juce::File() || sameDirectory (candidate, result), "Multiple copies on MPC");
        // Two mounts of one directory: prefer the one the store can write through.
        if (result == juce::File() || (! onWritable && drive.writable))
        {
            result = candidate;
            onWritable = drive.writable;
        }
    }
    return result;
}

juce::File destination (const Store& store, const Product& product, const juce::File& requested, bool createParent)
{
    const std::vector<Drive> list = drives();
    juce::File target = existingTarget (product, list);
    juce::File root = target == juce::File() ? requested : target.getParentDirectory().getParentDirectory();
    // An existing install is only ever updated or reinstalled in place.
    require (target == juce::File() || requested == juce::File() || root == requested || sameDirectory (root, requested),
             "Plugin is installed on another drive");
    if (root == juce::File())
        root = store.moduleFolder.getParentDirectory().getParentDirectory();
    if (target == juce::File())
        target = root.getChildFile (pluginsFolder).getChildFile (product.directory);

    const bool verified = std::any_of (list.begin(), list.end(), [&root] (const Drive& d) { return d.folder == root && d.writable; });
    require (verified, "No verified plugin drive");
    const juce::File plugins = target.getParentDirectory();
    require (! isLink (plugins) && ! isLink (target), "No verified plugin drive");
    if (createParent)
        require (plugins.createDirectory().wasOk(), "Cannot create VST2 Plugins folder");
    require (plugins.isDirectory() && canonical (plugins), "Invalid VST2 Plugins folder");
    return target;
}

juce::var pluginManifest (const juce::File& target)
{
    std::string text;
    // The folder's own small file only: a link could lead off the drive, a device never ends.
    if (! readSmallFile (target.getChildFile ("plugin.json"), pluginJsonLimit, false, text))
        return {};
    return parseJson (text.data(), text.size());
}

bool recognizedInstallation (const juce::File& target, const Product& product)
{
    if (product.uid == nullptr)
        return false;
    const juce::var json = pluginManifest (target);
    if (json["uid"].toString().toLowerCase() != "0x" + juce::String (product.uid))
        return false;
    return validVersion (json["version"].toString());
}

juce::StringArray marker (const juce::File& folder)
{
    juce::StringArray lines;
    std::string bytes;
    if (! readSmallFile (folder.getChildFile (".kvo-managed"), markerLimit, false, bytes) || bytes.empty())
        return lines;
    for (const std::string& line : splitLines (bytes))
        lines.add (outsideText (line));
    return lines;
}
} // namespace kvostore
