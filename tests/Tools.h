// Running the programs this build made (kvo-publish, the test program itself) from tests. In the
// armhf build they are ARM programs, which run under the emulator on the development machine.
#pragma once

#include <juce_core/juce_core.h>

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
    int exitCode = -1;      // the program's exit status, -1 when it could not start
    juce::String output;    // everything it printed
};

// Runs a command to its end, collecting what it printed.
inline ToolRun runTool (const juce::StringArray& command)
{
    juce::ChildProcess child;
    ToolRun run;
    if (! child.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return run;
    run.output = child.readAllProcessOutput();
    child.waitForProcessToFinish (-1);
    run.exitCode = static_cast<int> (child.getExitCode());
    return run;
}
} // namespace kvotest
