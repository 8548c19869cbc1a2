#include "core/business/list_page.hpp"

namespace qor::business {

namespace {

struct Part
{
    std::string sql;
    std::vector<persistence::Value> binds;
};

std::string joined_conditions(const ListQuery& query, const std::string& extra)
{
    std::string where = "COALESCE(is_deleted, 0) = 0";
    for (const std::string& condition : query.where) {
        where += " AND (" + condition + ")";
    }
    return extra.empty() ? where : where + " AND " + extra;
}

// The parts of a page in order: a descending page goes on through the rows without a value once the
// others are done, each part a range on the sort column's index.
std::vector<Part> parts_after(const ListQuery& query, const std::optional<PageCursor>& after)
{
    const std::string select = "SELECT " + query.columns + ", "
        + (query.sort_column.empty() ? std::string("rowid") : query.sort_column) + ", rowid FROM " + query.table
        + " WHERE ";
    if (query.sort_column.empty()) {
        const std::string order = " ORDER BY rowid LIMIT ?";
        if (!after) {
            return { { select + joined_conditions(query, {}) + order, {} } };
        }
        return { { select + joined_conditions(query, "rowid > ?") + order, { after->rowid } } };
    }
    const std::string& sort = query.sort_column;
    const std::string order = " ORDER BY " + sort + " DESC, rowid DESC LIMIT ?";
    if (!after) {
        return { { select + joined_conditions(query, {}) + order, {} } };
    }
    const Part without_value { select + joined_conditions(query, sort + " IS NULL") + order, {} };
    if (persistence::is_null(after->sort)) {
        return { { select + joined_conditions(query, sort + " IS NULL AND rowid < ?") + order, { after->rowid } } };
    }
    return { { select + joined_conditions(query, sort + " <= ? AND (" + sort + " < ? OR rowid < ?)") + order,
                 { after->sort, after->sort, after->rowid } },
        without_value };
}

} // namespace

std::optional<PageCursor> read_page(persistence::Connection& connection,
    const ListQuery& query,
    const std::optional<PageCursor>& after,
    std::size_t limit,
    const std::function<void(const persistence::Statement&)>& row)
{
    std::size_t read = 0;
    std::optional<PageCursor> last;
    for (const Part& part : parts_after(query, after)) {
        persistence::Statement stmt(connection.handle(), part.sql);
        std::vector<persistence::Value> binds = query.binds;
        binds.insert(binds.end(), part.binds.begin(), part.binds.end());
        // One row beyond the page tells whether another page follows.
        binds.emplace_back(static_cast<std::int64_t>(limit - read + 1));
        stmt.bind_all(binds);
        const int key = stmt.column_count() - 2; // the sort value and the rowid come last
        while (stmt.step()) {
            if (read == limit) {
                return last;
            }
            row(stmt);
            last = PageCursor { stmt.column(key), stmt.column_int(key + 1) };
            ++read;
        }
    }
    return std::nullopt;
}

} // namespace qor::business
