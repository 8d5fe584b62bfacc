// The one timing helper the benchmarks share: mean wall time of a piece of work over rounds.
#pragma once

#include <chrono>
#include <functional>

namespace kvobench
{
// Mean time per round in the given unit (std::nano, std::micro, std::milli).
template <typename Unit>
double meanPer (int rounds, const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    return std::chrono::duration<double, Unit> (std::chrono::steady_clock::now() - start).count() / rounds;
}
} // namespace kvobench
