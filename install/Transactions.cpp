// Root transactions: the store only stages; a script started as a transient service swaps the
// files in and restarts the MPC software. The service must outlive this process, so the script
// runs from its own copy in the stage folder, and the only link back is the ".result" it writes
// beside the stage's record, on the device's own storage where no drive can plant one.
// `discard` drops a prepared release that no transaction has taken yet.
#include "NativeInstall.h"
#include "../client/StoreClient.h"
#include "../plugin/Store.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

extern char** environ;

namespace kvostore
{
namespace
{
// How long systemd-run may take to accept and start the service.
constexpr int confirmationMs = 5000;

// How long the script may go without reporting progress before the store stops waiting for its
// result. Test builds shorten it so a time-out case does not wait a minute and a half in every
// build, and let the simulated MPC shorten it further through the environment.
#ifndef KVO_RESULT_WAIT_SECONDS
#define KVO_RESULT_WAIT_SECONDS 90
#endif
double resultWaitMs()
{
#if KVO_RESULT_WAIT_SECONDS != 90
    if (const char* text = std::getenv ("KVO_STORE_RESULT_WAIT_MS"))
        if (const int shortened = juce::String (text).getIntValue(); shortened > 0)
            return shortened;
#endif
    return KVO_RESULT_WAIT_SECONDS * 1000.0;
}

// The script's progress line, "<phase> <done> <total>", is a few dozen bytes.
constexpr size_t progressLimit = 256;

// Each phase the scripts report fills its share of the one percentage the page shows, in the
// order they run: checking the files, keeping the user's, deleting the old copy.
struct PhaseSpan
{
    const char* phase;   // the script's word
    int from;            // percentage at its start
    int to;              // percentage at its end
};
constexpr PhaseSpan phaseSpans[] = { { "checking", 0, 60 }, { "keeping", 60, 80 }, { "deleting", 80, 100 } };

// The script's result is one short sentence; anything longer is not its.
constexpr size_t resultLimit = 4096;

// The transaction scripts are some tens of KiB; anything far larger is not one.
constexpr size_t scriptLimit = 1 << 20;

// Recovery may wait for a running transaction's lock (60 s in the script) and then delete what it set aside.
constexpr int recoveryWaitMs = 120000;

// Closing the plugin must never wait longer than one poll for the result file.
constexpr useconds_t resultPollUs = 100000;

bool runsAsRoot()
{
    return geteuid() == 0;
}

// A started child whose output nobody reads.
struct Child
{
    pid_t id = -1;      // process id, -1 when it could not be started
};

// Starts the program of command[0] (an absolute path) with every text as one argument, empty
// ones included; the id stays -1 when it cannot be started. Its output goes to /dev/null, never
// into a pipe: a child the store stops waiting for (at a close) must never die of SIGPIPE before
// it has started the service.
Child startChild (const juce::StringArray& command)
{
    Child child;
    std::vector<char*> argv;
    for (const juce::String& text : command)
        argv.push_back (const_cast<char*> (text.toRawUTF8()));
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t id = -1;
    if (posix_spawn (&id, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        child.id = id;
    posix_spawn_file_actions_destroy (&actions);
    return child;
}

// True when the child exited normally with code 0 within the time; a child still running is
// left alone (its service may be starting) and a signal counts as failure. The wait ends within a
// poll once `interrupted` says so (the plugin closing, or a cancel), and counts as failure.
bool exitedCleanly (Child& child, int timeoutMs, const std::function<bool()>& interrupted)
{
    const double deadline = milliseconds() + timeoutMs;
    int state = 0;
    pid_t done = 0;
    while ((done = waitpid (child.id, &state, WNOHANG)) == 0 && milliseconds() < deadline && ! interrupted())
        usleep (2000);
    return done == child.id && WIFEXITED (state) && WEXITSTATUS (state) == 0;
}

// Deletes a stage no transaction took, then its record. A stage that stays keeps its record, so
// that root may still clear it; so does one whose path another medium holds now, so that the
// sweep clears it once its own medium is back. The record is given to the sweep first: a close
// deletes nothing (a stage may hold gigabytes) and stops a deletion under way, and the next
// refresh finishes the job.
void dropStage (Store& store)
{
    const juce::File record = stageRecord (store, store.stage);
    if (record != juce::File())
        disownStage (record);
    if (store.quit.load())
        return;
    const int folder = openOwnStage (store);
    const bool removed = folder >= 0 && removeStage (folder, store.stage, store.quit);
    if (folder >= 0)
        ::close (folder);
    struct stat64 info {};
    const bool gone = lstat64 (store.stage.getFullPathName().toRawUTF8(), &info) != 0;
    const juce::String recorded = recordedVolume (record);
    const bool sameMedium = gone && recorded.isNotEmpty() && volumeId (store.stage.getParentDirectory()) == recorded;
    if (record != juce::File() && (removed || sameMedium))
        ::unlink (record.getFullPathName().toRawUTF8());
}
} // namespace

juce::String productShown (const juce::File& target)
{
    return target.getFileName().fromFirstOccurrenceOf ("KVO - VST - ", false, false);
}

juce::String transactionUnit (const juce::File& stage)
{
    return "kvo-store-" + stage.getFileName().fromLastOccurrenceOf ("-", false, false);
}

juce::StringArray transactionCommand (const juce::File& stage, const juce::StringArray& arguments)
{
    juce::StringArray command { "/usr/bin/systemd-run", "--unit=" + transactionUnit (stage), "--collect", "/bin/sh",
                                stage.getChildFile ("apply.sh").getFullPathName(), stage.getFullPathName() };
    command.addArray (arguments);
    return command;
}

void launchTransaction (Store& store, const juce::String& helper, const juce::StringArray& arguments)
{
    std::string script;
    require (runsAsRoot(), "MPC restart access unavailable");
    require (readSmallFile (store.moduleFolder.getChildFile (helper), scriptLimit, false, script), "MPC restart access unavailable");
    // Root runs what is in the stage, so the stage must still be the folder this run made, on the
    // same medium, holding its token; the script goes in through that folder, never through a link.
    const int folder = openOwnStage (store);
    const bool written = folder >= 0 && stageHoldsToken (folder, store.stageToken) && writeIntoStage (folder, "apply.sh", script, 0700);
    if (folder >= 0)
        ::close (folder);
    require (written, "MPC restart access unavailable");

    Child systemdRun = startChild (transactionCommand (store.stage, arguments));
    require (systemdRun.id >= 0, "Cannot start MPC transaction");
    store.handoff = true;
    // A close stops only the wait: systemd-run goes on and starts the service, whose script owns
    // the stage from here.
    require (exitedCleanly (systemdRun, confirmationMs, [&store] { return store.quit.load(); }), "MPC transaction did not confirm");
}

bool recoverTransactions (Store& store)
{
    // Run from the module folder, not a stage: nothing is prepared yet, and a running script keeps its file open
    // even if recovery moves this folder back into place.
    const juce::File script = store.moduleFolder.getChildFile ("apply-store-release.sh");
    if (! script.existsAsFile() || ! runsAsRoot())
        return false;
    // Every stage and every run is recorded first, so with no record there is nothing to settle.
    if (store.transactionRecords.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0)
        return true;
    Child systemdRun = startChild ({ "/usr/bin/systemd-run", "--unit=kvo-store-recover", "--collect", "--wait",
                                     "--quiet", "/bin/sh", script.getFullPathName(), "--recover" });
    return systemdRun.id >= 0
           && exitedCleanly (systemdRun, recoveryWaitMs, [&store] { return store.quit.load() || store.cancelled.load(); });
}

int progressPercent (const juce::String& line)
{
    const juce::StringArray words = juce::StringArray::fromTokens (line.trim(), " ", "");
    if (words.size() != 3 || ! words[1].containsOnly ("0123456789") || ! words[2].containsOnly ("0123456789"))
        return -1;
    const double done = words[1].getDoubleValue();
    const double total = words[2].getDoubleValue();
    const double share = total > 0.0 ? juce::jlimit (0.0, 1.0, done / total) : 1.0;
    for (const PhaseSpan& span : phaseSpans)
        if (words[0] == span.phase)
            return span.from + static_cast<int> (share * (span.to - span.from));
    return -1;
}

namespace
{
// Shows the script's one-line result, read small, never through a link, and through the text gate;
// false while there is none.
bool showResult (Store& store, const juce::File& result)
{
    struct stat64 info {};
    if (result == juce::File() || lstat64 (result.getFullPathName().toRawUTF8(), &info) != 0)
        return false;
    std::string bytes;
    readSmallFile (result, resultLimit, false, bytes);
    const juce::String message = outsideText (bytes).trim();
    discard (store);
    status (store, message.isNotEmpty() ? message : juce::String ("Operation result unavailable"));
    return true;
}

// The store stops waiting only by taking the restart claim the script takes before it restarts:
// made in one step, so either the store gave up and no restart follows, or the script has written
// its result and the restart it announces comes.
bool claimGivingUp (const juce::File& record)
{
    const juce::String claim = record.getFullPathName() + ".restart";
    if (::symlink ("gave-up", claim.toRawUTF8()) == 0)
        return true;
    char text[16] = {};
    const ssize_t length = ::readlink (claim.toRawUTF8(), text, sizeof (text) - 1);
    return length > 0 && std::string (text, static_cast<size_t> (length)) == "gave-up";
}
} // namespace

void waitForTransaction (Store& store, const juce::String& doing)
{
    // Only the script's files beside the record count: a "result" in the stage may have been put
    // there on a computer before Apply.
    const juce::File record = stageRecord (store, store.stage);
    const juce::File result = record.withFileExtension ("result");
    const juce::File progress = record.withFileExtension ("progress");
    const double waitMs = resultWaitMs();
    double advanced = milliseconds();
    std::string seen;
    while (! store.quit.load())
    {
        if (showResult (store, result))
            return;
        std::string now;
        readSmallFile (progress, progressLimit, false, now);
        if (now != seen)
        {
            seen = now;
            advanced = milliseconds();
            const int percent = progressPercent (outsideText (now));
            if (percent >= 0)
                status (store, doing + ": " + juce::String (percent) + "%");
        }
        // A run that died without a result will write none; a live one gets the wait again each time it advances.
        else if (milliseconds() - advanced >= waitMs || transactionRunEnded (store, store.stage))
            break;
        usleep (resultPollUs);
    }
    // Closing is the normal end: the script is restarting the MPC software with this host.
    if (store.quit.load())
        return;
    // A result that is there announces what follows; without one the store gives up only by taking
    // the restart claim, and a script that took it first wrote its result before.
    if (showResult (store, result))
        return;
    if (record != juce::File() && ! claimGivingUp (record) && showResult (store, result))
        return;
    discard (store);
    status (store, "Operation timed out. Check the plugin list before retry.");
}

void applyRelease (Store& store)
{
    require (store.stage != juce::File() && store.stage.isDirectory() && ! store.handoff, "Prepare a release first");
    juce::StringArray arguments { store.target.getFullPathName(), store.uid, store.version, store.expected };
    if (store.library != juce::File())
        arguments.add (store.library.getFullPathName());
    launchTransaction (store, "apply-store-release.sh", arguments);
    store.installPhase.store (4);
    status (store, "Applying verified release");
    waitForTransaction (store, "Installing " + productShown (store.target));
}

void discard (Store& store)
{
    store.ready.store (false);
    store.installPhase.store (0);
    // After a hand-off the stage and its record belong to the script; the store only forgets them.
    if (! store.handoff && store.stage != juce::File())
        dropStage (store);
    store.stage = juce::File();
    store.stageToken = {};
    store.stageDevice = 0;
    store.stageInode = 0;
    store.handoff = false;
    store.library = juce::File();
    setLabel (store, layout::driveTargetLabel, {});
}
} // namespace kvostore
