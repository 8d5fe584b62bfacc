// Running part of a test program on the simulated MPC. An outer test prepares what the inner
// tests need (a service tree, rules and paths passed through the environment), then runs its own
// program again through kvo-sandbox with a --gtest_filter naming the inner tests. Inner tests
// begin with KVO_INSIDE_SANDBOX_ONLY() so that a plain run of the program skips them; ctest never
// lists them (suites named ...Inside are left out where the tests are registered).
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

// kvo-sandbox exits with this status when it cannot run here (no kvo-service for this build):
// a fault of the set-up, which fails the test like any other.
constexpr int sandboxUnavailable = 77;

// The inner program's status (or the sandbox's own) and everything both printed.
using SandboxRun = ToolRun;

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
    return runTool (command);
}

// The inner run's output as a failure message shows it. ctest reads GoogleTest's skip marker
// anywhere in a test's output as "skipped", even when the test failed, so the inner run's
// markers are renamed before they reach the outer test's output.
inline std::string innerOutput (const SandboxRun& run)
{
    return run.output.replace ("[  SKIPPED ]", "[  inner skip  ]").toStdString();
}

// Why an inner run does not count as passed; empty when it passed. Every selected inner test
// must have run and passed: a skip, a filter that selects nothing, the sandbox missing a part,
// or a program killed by a signal each fail.
inline std::string innerFailure (const SandboxRun& run)
{
    if (run.exitCode == sandboxUnavailable)
        return "kvo-sandbox cannot run here (is kvo-service built for this build?)";
    if (run.exitCode != 0)
        return "the inner run ended with status " + std::to_string (run.exitCode);
    if (run.output.contains ("[  SKIPPED ]"))
        return "an inner test skipped";
    if (! run.output.contains ("[       OK ]") || run.output.contains ("[  PASSED  ] 0 tests"))
        return "no inner test ran";
    return {};
}

// Runs the inner tests and requires every one of them to run and pass.
#define KVO_RUN_IN_SANDBOX(lines, filter)                                              \
    do                                                                                 \
    {                                                                                  \
        const auto run = kvotest::runInSandbox (lines, filter);                        \
        const std::string failure = kvotest::innerFailure (run);                       \
        ASSERT_EQ (failure, "") << kvotest::innerOutput (run);                         \
    } while (false)
} // namespace kvotest
