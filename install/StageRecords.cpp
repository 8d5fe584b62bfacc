// The store's records of its stages, kept on the device's own storage and never on a drive: root
// acts only on a stage recorded here, and the store sweeps the stages of runs that died. A record
// is named by its stage's 24 hexadecimal characters and holds two lines: the stage's full path,
// and its owner (process id, start time and boot, as the transaction scripts name a lock's
// holder). Once a script begins, it keeps its ".transaction" and ".journal" beside the record;
// its recovery lists in "blocked" the drives whose transactions it could not finish.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

bool realFolder (const juce::File& path)
{
    struct stat64 info {};
    return lstat64 (path.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode);
}

// The stage of a record whose owner died before handing it to a script: deleted with its record.
// A stage on a drive that is not mounted now waits for it; one holding the script is root's.
void sweepRecord (Store& store, const juce::File& record, const std::vector<Drive>& mounted)
{
    const juce::StringArray lines = recordLines (record);
    const juce::File stage (lines[0].startsWithChar ('/') ? lines[0] : juce::String());
    if (stage == juce::File() || stageRecord (store, stage) != record || stage == store.stage || ownerAlive (lines[1]))
        return;
    const bool driveMounted = std::any_of (mounted.begin(), mounted.end(),
                                           [&stage] (const Drive& drive) { return drive.folder == stage.getParentDirectory(); });
    if (realFolder (stage))
    {
        if (present (stage.getChildFile ("apply.sh")))
            return;
        stage.deleteRecursively (false);
    }
    else if (present (stage) || ! driveMounted)
        return;
    if (! present (stage))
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

bool recordStage (Store& store, const juce::File& stage)
{
    const juce::String text = stage.getFullPathName() + "\n" + processOwner (juce::String (::getpid())) + "\n";
    return recordsFolderReady (store.transactionRecords) && writeWholeFile (stageRecord (store, stage), text.toStdString(), true);
}

void sweepStages (Store& store)
{
    const std::vector<Drive> mounted = drives();
    for (const auto& entry : juce::RangedDirectoryIterator (store.transactionRecords, false, "*", juce::File::findFiles))
    {
        const juce::File record = entry.getFile();
        // A run that began is the script's: its recovery settles it under the transaction lock.
        if (hexString (record.getFileName(), 24) && ! present (record.withFileExtension ("transaction"))
            && ! present (record.withFileExtension ("journal")))
            sweepRecord (store, record, mounted);
    }
}

bool transactionBlocked (const Store& store, const juce::File& root)
{
    const juce::StringArray blocked = recordLines (store.transactionRecords.getChildFile ("blocked"));
    return blocked.contains (root.getFullPathName());
}
} // namespace kvostore
