// The store's records of its stages, kept on the device's own storage and never on a drive: root
// acts only on a stage recorded here, and the store sweeps the stages of runs that died. A record
// is named by its stage's 24 hexadecimal characters and holds four lines: the stage's full path,
// its owner (process id, start time and boot, as the transaction scripts name a lock's holder),
// the token written into the stage as "stage-token", and the volume id of the medium it is on.
// Many media take turns at one path (every SD card mounts at /sdcard), so a stage counts as the
// record's only while it holds the token; a record whose medium is away waits for it. Once a
// script begins, it keeps its ".transaction", ".journal" and ".run" beside the record and writes
// its outcome to ".result"; its recovery lists in "blocked" the drives whose transactions it could
// not finish and in "waiting" those whose medium is absent or another.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvostore
{
namespace
{
const char* const stagePrefix = ".kvo-store-";

// The records folder is made private on first use; what is there already must be a real folder
// of this user, never a link that would send the records elsewhere.
bool recordsFolderReady (const juce::File& folder)
{
    const char* path = folder.getFullPathName().toRawUTF8();
    struct stat64 info {};
    const bool made = ::mkdir (path, 0700) == 0 || errno == EEXIST;
    return made && lstat64 (path, &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == geteuid();
}

// A kernel text of unknown size ("/proc" reports none), up to 4 KiB.
std::string kernelText (const juce::String& path)
{
    std::string text (4096, '\0');
    FILE* file = std::fopen (path.toRawUTF8(), "rb");
    text.resize (file != nullptr ? std::fread (&text[0], 1, text.size(), file) : 0);
    if (file != nullptr)
        std::fclose (file);
    return text;
}

// "id:start:boot" of a running process, empty when there is none of that id: a reused id has
// another start time, and an id from before a restart another boot.
juce::String processOwner (const juce::String& id)
{
    const juce::String stat = outsideText (kernelText ("/proc/" + id + "/stat"));
    // The command name in parentheses may hold blanks; the fields after it are plain numbers.
    const juce::StringArray fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false).trim(), " ", "");
    const juce::String boot = outsideText (kernelText ("/proc/sys/kernel/random/boot_id")).trim();
    if (fields.size() < 20 || boot.isEmpty())
        return {};
    return id + ":" + fields[19] + ":" + boot;
}

bool ownerAlive (const juce::String& owner)
{
    const juce::String id = owner.upToFirstOccurrenceOf (":", false, false);
    return id.isNotEmpty() && id.containsOnly ("0123456789") && processOwner (id) == owner;
}

// The record's two lines; empty when it is not a small regular file.
juce::StringArray recordLines (const juce::File& record)
{
    std::string bytes;
    if (! readSmallFile (record, 4096, false, bytes))
        return {};
    return juce::StringArray::fromLines (outsideText (bytes));
}

bool present (const juce::File& path)
{
    struct stat64 info {};
    return lstat64 (path.getFullPathName().toRawUTF8(), &info) == 0;
}

bool holds (int folder, const char* name)
{
    struct stat64 info {};
    return fstatat64 (folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Deletes what the open folder holds without ever following a link: its path may have been
// swapped since it was checked, the open folder cannot have been.
bool emptyFolder (int folder, const std::atomic<bool>& stop)
{
    const int listed = ::dup (folder);
    DIR* listing = listed >= 0 ? fdopendir (listed) : nullptr;
    if (listing == nullptr)
    {
        if (listed >= 0)
            ::close (listed);
        return false;
    }
    bool emptied = true;
    while (const dirent* entry = readdir (listing))
    {
        if (stop.load())
        {
            emptied = false;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp (name, ".") == 0 || std::strcmp (name, "..") == 0)
            continue;
        struct stat64 info {};
        if (fstatat64 (folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            emptied = false;
        else if (! S_ISDIR (info.st_mode))
            emptied = ::unlinkat (folder, name, 0) == 0 && emptied;
        else
        {
            const int child = ::openat (folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const bool childEmptied = child >= 0 && emptyFolder (child, stop);
            if (child >= 0)
                ::close (child);
            emptied = childEmptied && ::unlinkat (folder, name, AT_REMOVEDIR) == 0 && emptied;
        }
    }
    closedir (listing);
    return emptied;
}

bool sameVolume (const juce::File& root, const juce::String& recorded)
{
    return recorded.isNotEmpty() && volumeId (root) == recorded;
}

// The stage of a record whose owner died before handing it to a script: deleted with its record,
// but only while it holds the record's token. A stage holding the script is root's. A stage whose
// drive is away, or whose path another medium now holds, keeps its record until its medium returns;
// a stage gone from its own medium (deleted on a computer) is forgotten.
void sweepRecord (Store& store, const juce::File& record, const std::vector<Drive>& mounted)
{
    const juce::StringArray lines = recordLines (record);
    const juce::File stage (lines[0].startsWithChar ('/') ? lines[0] : juce::String());
    if (stage == juce::File() || stageRecord (store, stage) != record || stage == store.stage || ownerAlive (lines[1]))
        return;
    const juce::File root = stage.getParentDirectory();
    const bool driveMounted = std::any_of (mounted.begin(), mounted.end(), [&root] (const Drive& drive) { return drive.folder == root; });
    // A record of the two-line form, from a store before tokens, is judged by its path alone.
    const bool tokened = lines.size() > 2 && lines[2].isNotEmpty();
    const int folder = openStageFolder (stage);
    if (folder >= 0)
    {
        const bool ours = ! tokened || stageHoldsToken (folder, lines[2]);
        const bool removed = ours && ! holds (folder, "apply.sh") && removeStage (folder, stage, store.quit);
        ::close (folder);
        if (removed)
            ::unlink (record.getFullPathName().toRawUTF8());
        return;
    }
    if (present (stage) || ! driveMounted || (tokened && ! sameVolume (root, lines[3])))
        return;
    ::unlink (record.getFullPathName().toRawUTF8());
}
} // namespace

juce::File stageRecord (const Store& store, const juce::File& stage)
{
    const juce::String name = stage.getFileName();
    const juce::String hex = name.substring (juce::String (stagePrefix).length());
    if (! name.startsWith (stagePrefix) || ! hexString (hex, 24))
        return {};
    return childFile (store.transactionRecords, hex);
}

bool recordStage (Store& store, const juce::File& stage, const juce::String& token, const juce::String& volume)
{
    const juce::String text = stage.getFullPathName() + "\n" + processOwner (juce::String (::getpid())) + "\n" + token + "\n" + volume + "\n";
    return recordsFolderReady (store.transactionRecords) && writeWholeFile (stageRecord (store, stage), text.toStdString(), true);
}

bool disownStage (const juce::File& record)
{
    juce::StringArray lines = recordLines (record);
    if (lines.size() < 2)
        return false;
    lines.set (1, "released");
    // Written aside and renamed, so a cut leaves the whole old record or the whole new one.
    const juce::File written = record.getSiblingFile (record.getFileName() + ".tmp");
    ::unlink (written.getFullPathName().toRawUTF8());
    return writeWholeFile (written, (lines.joinIntoString ("\n") + "\n").toStdString(), true)
           && ::rename (written.getFullPathName().toRawUTF8(), record.getFullPathName().toRawUTF8()) == 0;
}

juce::String recordedVolume (const juce::File& record)
{
    return recordLines (record)[3];
}

int openStageFolder (const juce::File& stage)
{
    return ::open (stage.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openOwnStage (const Store& store)
{
    const int folder = openStageFolder (store.stage);
    struct stat64 info {};
    if (folder >= 0 && fstat64 (folder, &info) == 0 && info.st_dev == store.stageDevice && info.st_ino == store.stageInode)
        return folder;
    if (folder >= 0)
        ::close (folder);
    return -1;
}

bool stageHoldsToken (int folder, const juce::String& token)
{
    const int file = ::openat (folder, "stage-token", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0)
        return false;
    char bytes[64] = {};
    struct stat64 info {};
    const bool regular = fstat64 (file, &info) == 0 && S_ISREG (info.st_mode);
    const ssize_t count = regular ? ::read (file, bytes, sizeof (bytes)) : -1;
    ::close (file);
    return hexString (token, 32) && count == 33 && std::string (bytes, 33) == (token + "\n").toStdString();
}

bool writeIntoStage (int folder, const char* name, const std::string& bytes, mode_t mode)
{
    const int file = ::openat (folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file < 0)
        return false;
    size_t done = 0;
    for (ssize_t count = 0; done < bytes.size() && (count = ::write (file, bytes.data() + done, bytes.size() - done)) > 0;)
        done += static_cast<size_t> (count);
    const bool written = done == bytes.size() && ::fsync (file) == 0;
    if (::close (file) != 0 || ! written)
    {
        ::unlinkat (folder, name, 0);
        return false;
    }
    return true;
}

bool removeStage (int folder, const juce::File& stage, const std::atomic<bool>& stop)
{
    struct stat64 open {}, now {};
    if (! emptyFolder (folder, stop) || fstat64 (folder, &open) != 0)
        return false;
    // The emptied folder goes only if its path still names it.
    const char* path = stage.getFullPathName().toRawUTF8();
    return lstat64 (path, &now) == 0 && now.st_dev == open.st_dev && now.st_ino == open.st_ino && ::rmdir (path) == 0;
}

void sweepStages (Store& store)
{
    const std::vector<Drive> mounted = drives();
    for (const auto& entry : juce::RangedDirectoryIterator (store.transactionRecords, false, "*", juce::File::findFiles))
    {
        // What is left goes at the next refresh; a close never waits for a deletion.
        if (store.quit.load())
            return;
        const juce::File record = entry.getFile();
        // A run that began is the script's: its recovery settles it under the transaction lock.
        if (hexString (record.getFileName(), 24) && ! present (record.withFileExtension ("transaction"))
            && ! present (record.withFileExtension ("journal")) && ! present (record.withFileExtension ("run")))
            sweepRecord (store, record, mounted);
    }
}

bool transactionRunEnded (const Store& store, const juce::File& stage)
{
    const juce::File run = stageRecord (store, stage).withFileExtension ("run");
    std::string bytes;
    const juce::String owner = run != juce::File() && readSmallFile (run, 256, false, bytes) ? outsideText (bytes).trim() : juce::String();
    return owner.isNotEmpty() && ! ownerAlive (owner);
}

bool transactionBlocked (const Store& store, const juce::File& root)
{
    const juce::StringArray blocked = recordLines (store.transactionRecords.getChildFile ("blocked"));
    return blocked.contains (root.getFullPathName());
}

juce::StringArray transactionsWaiting (const Store& store)
{
    juce::StringArray waiting;
    for (const juce::String& line : recordLines (store.transactionRecords.getChildFile ("waiting")))
        if (allowedDrivePath (line.toStdString()))
            waiting.addIfNotAlreadyThere (line);
    return waiting;
}
} // namespace kvostore
