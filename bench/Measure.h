// Runs one program and measures it alone: wall time, and its own peak resident memory from
// wait4. Benchmarks that compare the store with a command-line baseline run both this way.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace kvobench
{
struct Run
{
    double seconds = 0.0;   // wall time of the child
    long peakKiB = 0;       // its peak resident memory
    int status = -1;        // its exit status
};

inline Run measure (const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back (const_cast<char*> (word.c_str()));
    argv.push_back (nullptr);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp (&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    int status = 0;
    rusage usage {};
    wait4 (child, &status, 0, &usage);
    run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}

// Keeps the fastest successful run.
inline void keepBest (Run& best, const Run& run)
{
    if (best.status != 0 || (run.status == 0 && run.seconds < best.seconds))
        best = run;
}
} // namespace kvobench
