// Wall-clock timing shared by the hashing and segment benchmarks.
#pragma once

#include <chrono>
#include <functional>

namespace kvobench
{
inline double seconds (const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}
} // namespace kvobench
