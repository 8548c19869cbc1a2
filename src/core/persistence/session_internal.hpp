#pragma once

// What the session's own source files share: the tracking entry, the undo record and the SQL helpers.
// Not for use outside the session.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

struct Session::Tracked
{
    const TableInfo* table = nullptr;
    std::shared_ptr<void> object;
    State state = State::Pending;
    RowSnapshot snapshot;
    /// The members of each owned collection as last loaded or flushed; empty until one has any, so a long
    /// list of records without collections costs no allocation for them.
    std::vector<std::vector<std::shared_ptr<void>>> members;
    bool touched = false;
    std::uint64_t sequence = 0;
    std::string identity;
    /// The session's write transaction in which the values were last read or written (0: before any).
    std::uint64_t transaction = 0;
    bool unreadable_revision = false;
    /// Let go of by `expunge_clean`: a rollback no longer restores it or takes it back.
    bool dropped = false;
    /// The column the last comparison found changed: asked first by the next one, so that a changed record
    /// is found changed again at its first comparison instead of after every column before it.
    mutable std::uint32_t changed_column = 0;

    [[nodiscard]] const std::vector<std::shared_ptr<void>>& members_of(std::size_t relation) const noexcept
    {
        static const std::vector<std::shared_ptr<void>> none;
        return relation < members.size() ? members[relation] : none;
    }
    [[nodiscard]] std::vector<std::shared_ptr<void>>& members_to_write(std::size_t relation)
    {
        if (members.size() <= relation) {
            members.resize(table->relations.size());
        }
        return members[relation];
    }
};

/// What one flush changed of one record's bookkeeping, to be put back when its savepoint or the
/// transaction rolls back: the state it had, the snapshot values of the columns the flush wrote, and
/// the collection members when they changed. Entries are undone newest first.
struct Session::Undo
{
    std::shared_ptr<Tracked> tracked;
    State state = State::Pending;
    std::vector<std::pair<std::size_t, Value>> columns;
    std::optional<std::vector<std::vector<std::shared_ptr<void>>>> members;
};

namespace detail {

// A stored revision that the before-update rule cannot read as an integer (only raw SQL writes one).
inline bool unreadable_revision(const Value& stored)
{
    if (const auto* s = std::get_if<std::string>(&stored)) {
        return !s->empty() && !text::parse_int(*s).has_value();
    }
    if (const auto* d = std::get_if<double>(&stored)) {
        return !std::isfinite(*d);
    }
    return false;
}

inline std::string sql_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    out += name;
    out += '"';
    return out;
}

inline std::string select_list(const TableInfo& table)
{
    std::string out;
    for (const auto& c : table.columns) {
        if (!out.empty()) {
            out += ", ";
        }
        out += sql_name(c.column);
    }
    return out;
}

inline std::string key_text(const Value& key)
{
    if (const auto* i = std::get_if<std::int64_t>(&key)) {
        return std::to_string(*i);
    }
    if (const auto* s = std::get_if<std::string>(&key)) {
        return *s;
    }
    if (const auto* d = std::get_if<double>(&key)) {
        return std::to_string(*d);
    }
    return {};
}

inline bool contains_member(const std::vector<std::shared_ptr<void>>& list, const std::shared_ptr<void>& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace detail

} // namespace qor::persistence
