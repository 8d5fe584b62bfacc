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

#include <functional>
#include <vector>

extern char** environ;

namespace kvostore
{
namespace
{
// How long systemd-run may take to accept and start the service.
constexpr int confirmationMs = 5000;

// How long the script may take to write its result; the MPC software restarts meanwhile. Test
// builds shorten it so a time-out case does not wait a minute and a half in every build.
#ifndef KVO_RESULT_WAIT_SECONDS
#define KVO_RESULT_WAIT_SECONDS 90
#endif
constexpr double resultWaitMs = KVO_RESULT_WAIT_SECONDS * 1000.0;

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

// A started child whose output goes into a pipe that nobody reads.
struct Child
{
    pid_t id = -1;      // process id, -1 when it could not be started
    int output = -1;    // read end of the output pipe, kept open so the child never gets SIGPIPE
};

// Starts the program of command[0] (an absolute path) with every text as one argument, empty
// ones included; the id stays -1 when it cannot be started.
Child startChild (const juce::StringArray& command)
{
    Child child;
    int pipeEnds[2] = { -1, -1 };
    if (pipe2 (pipeEnds, O_CLOEXEC) != 0)
        return child;
    std::vector<char*> argv;
    for (const juce::String& text : command)
        argv.push_back (const_cast<char*> (text.toRawUTF8()));
    argv.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDERR_FILENO);
    pid_t id = -1;
    if (posix_spawn (&id, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        child.id = id;
    posix_spawn_file_actions_destroy (&actions);
    close (pipeEnds[1]);
    if (child.id < 0)
        close (pipeEnds[0]);
    else
        child.output = pipeEnds[0];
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
    close (child.output);
    return done == child.id && WIFEXITED (state) && WEXITSTATUS (state) == 0;
}

// Deletes a stage no transaction took, then its record. A stage that stays keeps its record, so
// that root may still clear it; so does one whose path another medium holds now, so that the
// sweep clears it once its own medium is back.
void dropStage (Store& store)
{
    const juce::File record = stageRecord (store, store.stage);
    const int folder = openOwnStage (store);
    const bool removed = folder >= 0 && removeStage (folder, store.stage);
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
    // The confirmation is waited for even when the plugin is closing (at most 5 s): a service
    // abandoned before systemd-run confirmed it might never start.
    require (exitedCleanly (systemdRun, confirmationMs, [] { return false; }), "MPC transaction did not confirm");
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

void waitForTransaction (Store& store)
{
    // Only the script's result beside the record counts: a "result" in the stage may have been put
    // there on a computer before Apply.
    const juce::File result = stageRecord (store, store.stage).withFileExtension ("result");
    const double deadline = milliseconds() + resultWaitMs;
    while (! store.quit.load() && milliseconds() < deadline)
    {
        struct stat64 info {};
        if (result != juce::File() && lstat64 (result.getFullPathName().toRawUTF8(), &info) == 0)
        {
            // The script's one line, read small, never through a link, and through the text gate.
            std::string bytes;
            readSmallFile (result, resultLimit, false, bytes);
            const juce::String message = outsideText (bytes).trim();
            discard (store);
            status (store, message.isNotEmpty() ? message : juce::String ("Operation result unavailable"));
            return;
        }
        usleep (resultPollUs);
    }
    // Closing is the normal end: the script is restarting the MPC software with this host.
    if (store.quit.load())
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
    waitForTransaction (store);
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
