// Timing for the benchmark programs that set a goal: each side runs the same work in the same program,
// repeated until enough time has passed, and the ratio is printed next to the goal.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace qor::bench {

/// Keeps the compiler from dropping a result that is never read.
template <typename T> void keep(const T& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

/// Mean seconds of one run of `work` over one round of at least `round_seconds`.
template <typename Work> double round_mean(Work& work, double round_seconds)
{
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    double elapsed = 0;
    while (runs < 2 || elapsed < round_seconds) {
        work();
        ++runs;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return elapsed / runs;
}

/// Seconds of one run of `ours` and of `anchor`, measured in alternating rounds after a warm-up of
/// each, so that both see the same load of the machine; each is the best of its rounds.
template <typename Ours, typename Anchor>
std::pair<double, double> paired_seconds(Ours&& ours, Anchor&& anchor, int rounds = 9, double round_seconds = 0.1)
{
    ours();
    anchor();
    double best_ours = 0;
    double best_anchor = 0;
    for (int round = 0; round < rounds; ++round) {
        const double ours_mean = round_mean(ours, round_seconds);
        const double anchor_mean = round_mean(anchor, round_seconds);
        best_ours = round == 0 ? ours_mean : std::min(best_ours, ours_mean);
        best_anchor = round == 0 ? anchor_mean : std::min(best_anchor, anchor_mean);
    }
    return { best_ours, best_anchor };
}

inline double mib_per_second(double bytes, double seconds)
{
    return bytes / seconds / (1024.0 * 1024.0);
}

/// One line: our speed, the anchor's, our share of the anchor's speed and the goal for it.
inline void print_share(const std::string& what,
    double bytes,
    double ours_seconds,
    const std::string& anchor,
    double anchor_seconds,
    double goal_share)
{
    const double share = anchor_seconds / ours_seconds;
    std::printf("%-44s %9.1f MiB/s   %-22s %9.1f MiB/s   ours = %5.1f%% of it   goal >= %3.0f%%   %s\n",
        what.c_str(),
        mib_per_second(bytes, ours_seconds),
        anchor.c_str(),
        mib_per_second(bytes, anchor_seconds),
        100.0 * share,
        100.0 * goal_share,
        share >= goal_share ? "met" : "NOT MET");
}

/// One line: our time, the anchor's and the ratio of the times (below 1: we are faster).
inline void print_time_ratio(
    const std::string& what, double ours_seconds, const std::string& anchor, double anchor_seconds, double goal_ratio)
{
    const double ratio = ours_seconds / anchor_seconds;
    std::printf("%-44s %9.2f ms   %-22s %9.2f ms   time ratio %5.2fx   goal <= %4.2fx   %s\n",
        what.c_str(),
        1000.0 * ours_seconds,
        anchor.c_str(),
        1000.0 * anchor_seconds,
        ratio,
        goal_ratio,
        ratio <= goal_ratio ? "met" : "NOT MET");
}

} // namespace qor::bench
