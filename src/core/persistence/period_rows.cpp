#include "core/persistence/period_rows.hpp"

namespace qor::persistence {

PeriodCondition period_condition(std::string_view column, DateTime start, DateTime end_exclusive)
{
    PeriodCondition condition;
    const StoredTextBounds bounds = stored_text_bounds(start, end_exclusive);
    if (bounds.none) {
        condition.none = true;
        return condition;
    }
    const std::string quoted = "\"" + std::string(column) + "\"";
    if (bounds.from) {
        condition.where += " AND " + quoted + " >= ?";
        condition.params.emplace_back(*bounds.from);
    }
    if (bounds.before) {
        condition.where += " AND " + quoted + " < ?";
        condition.params.emplace_back(*bounds.before);
    }
    return condition;
}

std::optional<DateTime> stored_time_of(const Value& value)
{
    const auto* text = std::get_if<std::string>(&value);
    return text == nullptr ? std::nullopt : read_stored_time(*text);
}

std::optional<DateTime> stored_time_of(const Statement& row, int column)
{
    return row.column_type_is_text(column) ? read_stored_time(row.column_view(column)) : std::nullopt;
}

} // namespace qor::persistence
