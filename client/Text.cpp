// The gate between outside bytes and text, and the bounded read of small files from drives.
// juce::String walks malformed UTF-8 past the end of its buffer, so nothing from outside becomes
// one without passing `outsideText` (or `validUtf8` where another reader makes the text).
#include "StoreClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kvostore
{
bool validUtf8 (const char* text, size_t size)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);

    for (size_t i = 0; i < size;)
    {
        const unsigned lead = bytes[i];
        // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
        const size_t length = lead >= 0x01 && lead <= 0x7f ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        const unsigned low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;

        if (length == 0 || size - i < length)
            return false;
        if (length > 1 && (bytes[i + 1] < low || bytes[i + 1] > high))
            return false;
        for (size_t k = 2; k < length; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;

        i += length;
    }

    return size <= static_cast<size_t> (std::numeric_limits<int>::max());
}

juce::String outsideText (const char* bytes, size_t size)
{
    if (bytes == nullptr || ! validUtf8 (bytes, size))
        return {};
    return juce::String::fromUTF8 (bytes, static_cast<int> (size));
}

bool readSmallFile (const juce::File& path, size_t limit, bool followLinks, std::string& bytes)
{
    // Opened first and judged by what was opened, so nothing can be swapped in between.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    const int file = open (path.getFullPathName().toRawUTF8(), flags);
    if (file < 0)
        return false;
    struct stat64 info {};
    const bool small = fstat64 (file, &info) == 0 && S_ISREG (info.st_mode) && static_cast<uint64_t> (info.st_size) <= limit;
    bytes.assign (small ? static_cast<size_t> (info.st_size) : 0, '\0');
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t count = read (file, &bytes[done], bytes.size() - done);
        if (count <= 0)
            break;
        done += static_cast<size_t> (count);
    }
    close (file);
    bytes.resize (done);
    return small;
}

bool writeWholeFile (const juce::File& file, const std::string& bytes, bool fresh)
{
    const char* path = file.getFullPathName().toRawUTF8();
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_EXCL : O_TRUNC);
    const int handle = ::open (path, flags, 0644);
    if (handle < 0)
        return false;
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t count = ::write (handle, bytes.data() + done, bytes.size() - done);
        if (count <= 0)
            break;
        done += static_cast<size_t> (count);
    }
    // A full or failing drive may accept the writes and refuse only when the data goes out.
    const bool synced = done == bytes.size() && ::fsync (handle) == 0;
    const bool closed = ::close (handle) == 0;
    if (! synced || ! closed)
        ::unlink (path);
    return synced && closed;
}

bool syncVolume (const juce::File& folder, const std::atomic<bool>& stop)
{
    const int handle = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int ends[2] = { -1, -1 };
    if (handle < 0 || pipe2 (ends, O_CLOEXEC) != 0)
    {
        if (handle >= 0)
            ::close (handle);
        return false;
    }
    // No flag stops a syncfs, and gigabytes may be waiting for a slow card, so a grandchild process
    // does it and reports through the pipe: a close stops waiting at once, and the module may go
    // while the sync goes on. Its parent ends at once, so no process of the host is left to reap.
    // Both children only make system calls, as a child of a threaded process may.
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::fork() == 0)
        {
            const char synced = ::syncfs (handle) == 0 ? 1 : 0;
            (void) ::write (ends[1], &synced, 1);
        }
        ::_exit (0);
    }
    ::close (ends[1]);
    bool synced = false;
    if (child < 0)
        synced = ::syncfs (handle) == 0;
    else
    {
        ::waitpid (child, nullptr, 0);
        char answer = 0;
        pollfd reply { ends[0], POLLIN, 0 };
        while (! stop.load())
        {
            const int ready = ::poll (&reply, 1, 50);
            if (ready > 0)
            {
                synced = ::read (ends[0], &answer, 1) == 1 && answer == 1;
                break;
            }
            if (ready < 0 && errno != EINTR)
                break;
        }
    }
    ::close (ends[0]);
    ::close (handle);
    return synced;
}
} // namespace kvostore
