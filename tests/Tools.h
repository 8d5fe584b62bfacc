// Running the programs this build made (kvo-publish, the test program itself) from tests. In the
// armhf build they are ARM programs, which run under the emulator on the development machine.
#pragma once

#include "client/StoreClient.h"
#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace kvotest
{
// The command that starts program (a path) on this machine.
inline juce::StringArray emulated (const juce::String& program)
{
    juce::StringArray command;
#if defined(__arm__)
    if (juce::File ("/usr/bin/qemu-arm").existsAsFile())
        command.add ("/usr/bin/qemu-arm");
#endif
    command.add (program);
    return command;
}

// The command that starts one of this build's programs by its name in the build folder.
inline juce::StringArray builtProgram (const juce::String& name)
{
    return emulated (juce::String (KVO_BINARY_DIR) + "/" + name);
}

struct ToolRun
{
    int exitCode = -1;      // the exit status; 128 + the signal for a program killed by one; -1 when it could not start
    juce::String output;    // everything it printed, standard output and error together
};

// Runs a command to its end, collecting what it printed. JUCE's child process reads a death by
// a signal as exit 0, which would let a crashed tool pass; this one reports it as the shells do.
inline ToolRun runTool (const juce::StringArray& command)
{
    ToolRun run;
    int channel[2];
    if (command.isEmpty() || ::pipe2 (channel, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> words;
    for (const juce::String& word : command)
        words.push_back (word.toStdString());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, channel[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, channel[1], 2);
    pid_t child = -1;
    const int started = ::posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    ::close (channel[1]);

    juce::MemoryOutputStream printed;
    char buffer[16384];
    for (ssize_t got; (got = ::read (channel[0], buffer, sizeof (buffer))) != 0;)
        if (got > 0)
            printed.write (buffer, static_cast<size_t> (got));
        else if (errno != EINTR)
            break;
    ::close (channel[0]);
    // Only valid UTF-8 becomes a string; anything else shows its bytes above ASCII as "?".
    std::string text (static_cast<const char*> (printed.getData()), printed.getDataSize());
    if (! kvostore::validUtf8 (text.data(), text.size()))
        for (char& c : text)
            c = static_cast<unsigned char> (c) < 0x80 ? c : '?';
    run.output = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    if (started != 0)
        return run;

    int state = 0;
    while (::waitpid (child, &state, 0) < 0 && errno == EINTR)
        ;
    run.exitCode = WIFEXITED (state) ? WEXITSTATUS (state) : 128 + WTERMSIG (state);
    return run;
}
} // namespace kvotest
