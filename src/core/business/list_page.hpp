#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/persistence/sqlite.hpp"

/// Pages of a list read in its sort order by key (keyset paging): each page starts after the last row of
/// the one before, so a page costs the same at the millionth row as at the first and no row is read twice
/// or missed, ties on the sort column included (the rowid breaks them).
namespace qor::business {

/// Where a page ended: the sort value and the rowid of its last row.
struct PageCursor
{
    persistence::Value sort;
    std::int64_t rowid = 0;

    bool operator==(const PageCursor&) const = default;
};

/// One list: `columns` of live rows of `table` that meet `where` (SQL conditions joined by AND, fixed text
/// with `?` for `binds`). `sort_column` empty: rowid order, ascending, as the table stores its rows; else
/// that column descending, rows without a value last, ties newest rowid first: the order the column's
/// index yields without sorting.
struct ListQuery
{
    std::string table;
    std::string columns;
    std::string sort_column;
    std::vector<std::string> where;
    std::vector<persistence::Value> binds;
};

/// Steps `row` over up to `limit` rows after `after` (from the first row when empty), in the list's order,
/// columns as `query.columns` names them. Returns the cursor after which the next page starts, or
/// nothing when this page holds the list's last row. Throws DatabaseError and what `row` throws.
std::optional<PageCursor> read_page(persistence::Connection& connection,
    const ListQuery& query,
    const std::optional<PageCursor>& after,
    std::size_t limit,
    const std::function<void(const persistence::Statement&)>& row);

} // namespace qor::business
