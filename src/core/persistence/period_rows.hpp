#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/sqlite.hpp"
#include "core/support/time.hpp"

/// How every figure selects the rows of a period from a stored date-time column: the column is narrowed
/// in SQL by `stored_text_bounds` (so an index on it still serves the query), and each row is then kept
/// by `within` on its `read_stored_time` reading. Pure helpers; any thread.
namespace qor::persistence {

/// " AND "column" >= ? AND "column" < ?" (either part left out when its bound is open) and its
/// parameters; `none` when no stored time can fall in the period, so the query need not run.
struct PeriodCondition
{
    std::string where;
    std::vector<Value> params;
    bool none = false;
};
[[nodiscard]] PeriodCondition period_condition(std::string_view column, DateTime start, DateTime end_exclusive);

/// A stored date-time cell read as local clock time; nullopt for null, numbers and unreadable text.
[[nodiscard]] std::optional<DateTime> stored_time_of(const Value& value);
[[nodiscard]] std::optional<DateTime> stored_time_of(const Statement& row, int column);

} // namespace qor::persistence
