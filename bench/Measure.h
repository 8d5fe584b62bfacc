// Runs one program and measures it alone: wall time, and its own peak resident memory. Benchmarks
// that compare the store with a command-line baseline run both this way.
#pragma once

#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// With `quiet` the program's standard output goes to /dev/null (tools that print their result).
inline Run measure (const std::vector<std::string>& command, bool quiet = false)
{
    // A child spawned from this process reports at least this process's resident size as its
    // peak, so /usr/bin/time, a small parent, stands between and writes the program's own peak.
    char report[] = "/tmp/kvo-bench-peak-XXXXXX";
    const int reportFile = ::mkstemp (report);
    const bool timed = reportFile >= 0 && ::access ("/usr/bin/time", X_OK) == 0;
    std::vector<std::string> words;
    if (timed)
        words = { "/usr/bin/time", "-q", "-f", "%M", "-o", report };
    words.insert (words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back (word.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    if (quiet)
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawnp (&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
    {
        int status = 0;
        rusage usage {};
        wait4 (child, &status, 0, &usage);
        run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        run.peakKiB = usage.ru_maxrss;
        run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        if (FILE* peak = timed ? std::fopen (report, "r") : nullptr)
        {
            if (std::fscanf (peak, "%ld", &run.peakKiB) != 1)
                run.peakKiB = usage.ru_maxrss;
            std::fclose (peak);
        }
    }
    posix_spawn_file_actions_destroy (&actions);
    if (reportFile >= 0)
    {
        ::close (reportFile);
        ::unlink (report);
    }
    return run;
}

// Keeps the fastest successful run.
inline void keepBest (Run& best, const Run& run)
{
    if (best.status != 0 || (run.status == 0 && run.seconds < best.seconds))
        best = run;
}
} // namespace kvobench
