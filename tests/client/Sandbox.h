// Running part of a test program on the simulated MPC. An outer test prepares what the inner
// tests need (a service tree, rules and paths passed through the environment), then runs its own
// program again through kvo-sandbox with a --gtest_filter naming the inner tests. Inner tests
// begin with KVO_INSIDE_SANDBOX_ONLY() so that a plain run of the program skips them.
#pragma once

#include "tests/Tools.h"
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kvotest
{
inline bool insideSandbox()
{
    return std::getenv ("KVO_SANDBOX_WORK") != nullptr;
}

#define KVO_INSIDE_SANDBOX_ONLY()                                       \
    if (! kvotest::insideSandbox())                                     \
    GTEST_SKIP() << "runs inside kvo-sandbox, started by an outer test"

// kvo-sandbox exits with this status when it cannot run here (no kvo-service for this build).
constexpr int sandboxUnavailable = 77;

struct SandboxRun
{
    int exitCode = -1;      // the inner program's status, or the sandbox's own
    juce::String output;    // everything the sandbox and the inner program printed
};

// Runs this program inside a sandbox made from the description lines, on the inner tests that
// match filter.
inline SandboxRun runInSandbox (const std::vector<std::string>& lines, const std::string& filter)
{
    juce::StringArray command { juce::String (KVO_BINARY_DIR) + "/kvo-sandbox" };

    for (const auto& line : lines)
        command.addArray ({ "-e", juce::String (line) });

    command.add ("--");
    command.addArray (emulated (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName()));
    command.add ("--gtest_filter=" + juce::String (filter));
    const ToolRun run = runTool (command);
    return { run.exitCode, run.output };
}

// Runs the inner tests and requires them to pass; skips where the sandbox cannot run.
#define KVO_RUN_IN_SANDBOX(lines, filter)                                              \
    do                                                                                 \
    {                                                                                  \
        const auto run = kvotest::runInSandbox (lines, filter);                        \
        if (run.exitCode == kvotest::sandboxUnavailable)                               \
            GTEST_SKIP() << run.output;                                                \
        ASSERT_EQ (run.exitCode, 0) << run.output;                                     \
        ASSERT_FALSE (run.output.contains ("[  SKIPPED ]")) << run.output;             \
    } while (false)
} // namespace kvotest
