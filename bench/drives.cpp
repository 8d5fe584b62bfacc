// The drive list over a mount table of 200 lines, in microseconds per call, against glibc's
// getmntent reading the same text (parsing only, no disk checks) and against reading the
// kernel's own table the way drives() does.
#include "Timing.h"
#include "install/NativeInstall.h"

#include <mntent.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace
{

// System mounts, a few drives, and many removable ones, as on a busy device.
std::string mountTable()
{
    std::string table = "/dev/root / ext4 rw,relatime 0 0\nproc /proc proc rw,nosuid,nodev,noexec 0 0\n"
                        "/dev/nvme0n1p1 /nvme ext4 rw,relatime 0 0\n/dev/mmcblk1p1 /sdcard vfat rw,noexec 0 0\n";
    for (int i = 0; i < 96; ++i)
        table += "tmpfs /run/user/" + std::to_string (i) + " tmpfs rw,nosuid,nodev 0 0\n";
    for (int i = 0; i < 100; ++i)
        table += "/dev/sd" + std::string (1, static_cast<char> ('a' + i % 26)) + std::to_string (i) + " /media/USB\\040" + std::to_string (i)
               + " vfat rw,nosuid,nodev,relatime 0 0\n";
    return table;
}

size_t glibcEntries (const std::string& table)
{
    FILE* file = fmemopen (const_cast<char*> (table.data()), table.size(), "r");
    size_t count = 0;
    while (getmntent (file) != nullptr)
        ++count;
    std::fclose (file);
    return count;
}
} // namespace

int main()
{
    const std::string table = mountTable();
    const int rounds = 2000;
    size_t drives = 0;
    size_t entries = 0;
    const double store = kvobench::meanPer<std::micro> (rounds, [&] { drives = kvostore::drivesOf (table).size(); });
    const double glibc = kvobench::meanPer<std::micro> (rounds, [&] { entries = glibcEntries (table); });
    const double kernel = kvobench::meanPer<std::micro> (rounds, [&] { kvostore::drives(); });
    std::printf ("mount table of %zu lines, %zu bytes: %zu drives\n", entries, table.size(), drives);
    std::printf ("drivesOf %.1f us/call   glibc getmntent parse alone %.1f us/call   ratio %.2f\n", store, glibc, store / glibc);
    std::printf ("drives() on this machine's /proc/mounts %.1f us/call\n", kernel);
    return 0;
}
