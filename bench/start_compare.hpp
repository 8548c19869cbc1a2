// What the start-up benchmarks share: the customers of the busy shop they start, and how a start of that
// shop is timed and reported against the same start of an empty one.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"

namespace qor::bench {

/// The id of the `index`th customer `add_customers` writes.
inline std::string customer_id(int index)
{
    return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + index);
}

/// `count` customers, names with accents and blanks, phones written with signs (their search keys have work
/// to do); committed by the caller.
inline void add_customers(persistence::Session& session, int count)
{
    for (int i = 0; i < count; ++i) {
        persistence::ClienteDB c;
        c.id = customer_id(i);
        c.set_nombre("  José  Pérez Núñez " + std::to_string(i));
        c.set_telefono("+58 (412) 555-" + std::to_string(100000 + i));
        session.add(std::move(c));
    }
}

/// Each iteration times `start(busy)` then `start(empty)` (seconds), so both see the same machine; reports
/// the mean of each, their ratio and the goal.
template <typename Shop, typename Start>
void compare_starts(benchmark::State& state, const Shop& busy, const Shop& empty, Start start, double goal)
{
    double busy_seconds = 0;
    double empty_seconds = 0;
    int n = 0;
    for (auto _ : state) {
        busy_seconds += start(busy);
        empty_seconds += start(empty);
        ++n;
    }
    const double busy_ms = busy_seconds * 1000.0 / n;
    const double empty_ms = empty_seconds * 1000.0 / n;
    state.counters["customers_ms"] = busy_ms;
    state.counters["empty_ms"] = empty_ms;
    state.counters["ratio"] = busy_ms / empty_ms;
    state.counters["goal"] = goal;
    state.SetLabel(busy_ms / empty_ms <= goal ? "within goal" : "ABOVE GOAL");
}

} // namespace qor::bench
