/*
 * Turns condition trees into SQL for one table and runs it through the session. Column methods and
 * the operators build Condition nodes that name attributes; render later looks up their columns
 * and appends one value to params for each placeholder. QueryCore joins its stored conditions with
 * AND and puts them in a SELECT, COUNT, UPDATE or DELETE. Values are bound by position, so text
 * and params must grow in the same order.
 */
#include "core/persistence/session.hpp"

#include "core/persistence/session_internal.hpp"
#include "core/support/errors.hpp"

namespace qor::persistence {

namespace {

using detail::select_list;
using detail::sql_name;

} // namespace

// ---- conditions ----------------------------------------------------------------------------------

Condition operator&&(Condition a, Condition b)
{
    // Chains nest to the left: a && b && c becomes ((a AND b) AND c). An overloaded && has no
    // short circuit, so both operands are built.
    Condition c;
    c.kind = Condition::Kind::And;
    c.children.push_back(std::move(a));
    c.children.push_back(std::move(b));
    return c;
}

Condition operator||(Condition a, Condition b)
{
    Condition c;
    c.kind = Condition::Kind::Or;
    c.children.push_back(std::move(a));
    c.children.push_back(std::move(b));
    return c;
}

Condition operator!(Condition a)
{
    Condition c;
    c.kind = Condition::Kind::Not;
    c.children.push_back(std::move(a));
    return c;
}

// In SQL, = or != against NULL is true for no row, so a null value with either becomes IS NULL or
// IS NOT NULL. With < or > the null is bound as it is and matches nothing.
Condition Column::compare(std::string op, Value value) const
{
    Condition c;
    if (persistence::is_null(value) && (op == "=" || op == "!=")) {
        c.kind = op == "=" ? Condition::Kind::IsNull : Condition::Kind::IsNotNull;
        c.attribute = m_attribute;
        return c;
    }
    c.kind = Condition::Kind::Compare;
    c.attribute = m_attribute;
    c.op = std::move(op);
    c.values.push_back(std::move(value));
    return c;
}

Condition Column::is_null() const
{
    Condition c;
    c.kind = Condition::Kind::IsNull;
    c.attribute = m_attribute;
    return c;
}

Condition Column::is_not_null() const
{
    Condition c;
    c.kind = Condition::Kind::IsNotNull;
    c.attribute = m_attribute;
    return c;
}

Condition Column::in_values(std::vector<Value> values) const
{
    Condition c;
    c.kind = Condition::Kind::In;
    c.attribute = m_attribute;
    c.values = std::move(values);
    return c;
}

namespace {

// Walks the tree depth first, which keeps values in placeholder order. x = 1 joined by And with y
// in {2, 3} gives (x = ? AND y IN (?, ?)) and adds 1, 2, 3 to params.
void render(const TableInfo& table, const Condition& c, std::string& sql, std::vector<Value>& params)
{
    switch (c.kind) {
    case Condition::Kind::Compare:
        sql += sql_name(table.require(c.attribute).column) + " " + c.op + " ?";
        params.push_back(c.values.front());
        return;
    case Condition::Kind::IsNull:
        sql += sql_name(table.require(c.attribute).column) + " IS NULL";
        return;
    case Condition::Kind::IsNotNull:
        sql += sql_name(table.require(c.attribute).column) + " IS NOT NULL";
        return;
    case Condition::Kind::In:
        // Nothing can be in an empty list, so the test becomes a constant false with no value
        // bound; under Not it is true for each row.
        if (c.values.empty()) {
            sql += "0 = 1";
            return;
        }
        sql += sql_name(table.require(c.attribute).column) + " IN (";
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            sql += i == 0 ? "?" : ", ?";
            params.push_back(c.values[i]);
        }
        sql += ")";
        return;
    case Condition::Kind::And:
    case Condition::Kind::Or: {
        const char* joiner = c.kind == Condition::Kind::And ? " AND " : " OR ";
        // The parentheses keep an Or whole inside an And: a AND b OR c would be read as (a AND b)
        // OR c. render_where relies on them when it joins conditions with AND.
        sql += "(";
        for (std::size_t i = 0; i < c.children.size(); ++i) {
            if (i > 0) {
                sql += joiner;
            }
            render(table, c.children[i], sql, params);
        }
        sql += ")";
        return;
    }
    case Condition::Kind::Not:
        sql += "NOT (";
        render(table, c.children.front(), sql, params);
        sql += ")";
        return;
    }
}

} // namespace

// ---- queries -------------------------------------------------------------------------------------

void QueryCore::add_where(Condition c)
{
    m_where.push_back(std::move(c));
}

void QueryCore::add_order(Order o)
{
    // Called only for its check, before the order is stored; the column is looked up again when
    // the SQL is built.
    static_cast<void>(m_table->require(o.attribute));
    m_order.push_back(std::move(o));
}

void QueryCore::render_where(std::string& sql, std::vector<Value>& params) const
{
    for (std::size_t i = 0; i < m_where.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        render(*m_table, m_where[i], sql, params);
    }
}

std::string QueryCore::select_sql(std::vector<Value>& params, std::optional<std::int64_t> limit) const
{
    std::string sql = "SELECT " + select_list(*m_table) + " FROM " + sql_name(m_table->name);
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += sql_name(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    std::optional<std::int64_t> effective = m_limit;
    // The smaller limit wins: a stored 10 with an argument of 1 gives 1, and with 50 stays 10.
    if (limit && (!effective || *limit < *effective)) {
        effective = limit;
    }
    if (effective) {
        sql += " LIMIT ?";
        params.emplace_back(*effective);
    }
    return sql;
}

std::vector<std::shared_ptr<void>> QueryCore::fetch(std::optional<std::int64_t> limit) const
{
    std::vector<Value> params;
    const std::string sql = select_sql(params, limit);
    auto rows = m_session->load_rows(*m_table, sql, params);
    for (const std::size_t relation : m_with) {
        m_session->load_relation_bulk(*m_table, rows, relation);
    }
    return rows;
}

// Shares the SELECT of fetch, stored limit included, but does not load the relations in m_with.
void QueryCore::read_detached(const std::function<void*()>& next) const
{
    std::vector<Value> params;
    const std::string sql = select_sql(params, std::nullopt);
    m_session->read_detached(*m_table, sql, params, next);
}

// The subquery lets a stored limit cap the rows counted: 25 matches with a limit of 10 give 10.
// Beside COUNT(*) itself, LIMIT would act on the single result row.
std::int64_t QueryCore::count() const
{
    std::string inner = "SELECT 1 FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(inner, params);
    if (m_limit) {
        inner += " LIMIT ?";
        params.emplace_back(*m_limit);
    }
    auto rows = m_session->connection().rows("SELECT COUNT(*) FROM (" + inner + ")", params);
    return std::get<std::int64_t>(rows.front().front());
}

std::vector<Value> QueryCore::values(std::string_view attribute) const
{
    const ColumnInfo& c = m_table->require(attribute);
    // A protected value is opened with its record's key at hand, for the report when it cannot be.
    std::string sql =
        "SELECT " + sql_name(c.column) + ", " + sql_name(m_table->key().column) + " FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += sql_name(m_table->require(m_order[i].attribute).column) + (m_order[i].descending ? " DESC" : " ASC");
    }
    if (m_limit) {
        sql += " LIMIT ?";
        params.emplace_back(*m_limit);
    }
    std::vector<Value> out;
    std::shared_ptr<void> probe;
    for (auto& row : m_session->connection().rows(sql, params)) {
        if (!c.protected_at_rest) {
            out.push_back(std::move(row.front()));
            continue;
        }
        // One probe serves the whole result: it is made at the first protected value and given
        // each row's key in turn.
        if (!probe) {
            probe = m_table->make();
        }
        m_table->key().set(probe.get(), row[1]);
        out.push_back(m_session->open_protected(*m_table, c, probe.get(), std::move(row.front())));
    }
    return out;
}

// SET placeholders come before those of WHERE, so assigned values enter params first. Stored order
// and limit play no part: each row that meets the conditions is changed.
int QueryCore::update(const std::vector<std::pair<std::string, Value>>& assignments) const
{
    std::string sets;
    std::vector<Value> params;
    std::vector<const ColumnInfo*> assigned;
    const std::uint64_t legacy = m_session->legacy_mask(*m_table);
    for (const auto& [name, value] : assignments) {
        const ColumnInfo& c = m_table->require(name);
        assigned.push_back(&c);
        sets += sets.empty() ? "" : ", ";
        sets += sql_name(c.column) + " = ?";
        params.push_back(m_session->stored_form(c, value));
        // The bit at the column's index tells whether its legacy column is written too; index 3
        // tests the value 8. Both columns get the same stored form.
        if ((legacy & (std::uint64_t { 1 } << m_table->index_of(c))) != 0) {
            sets += ", " + sql_name(c.legacy_column) + " = ?";
            params.push_back(params.back());
        }
    }
    for (const auto& c : m_table->columns) {
        // Columns are compared by address, so require must return references into
        // m_table->columns. Empty assignments reach this step too and still write the current time
        // where a column asks for it.
        if (c.update_default_now && std::find(assigned.begin(), assigned.end(), &c) == assigned.end()) {
            sets += sets.empty() ? "" : ", ";
            sets += sql_name(c.column) + " = ?";
            params.push_back(to_value(qor::utc_now()));
        }
    }
    if (sets.empty()) {
        return 0;
    }
    std::string sql = "UPDATE " + sql_name(m_table->name) + " SET " + sets;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    try {
        return m_session->connection().execute(sql, params);
    } catch (...) {
        m_session->transaction_lost();
        throw;
    }
}

// With no conditions added, this empties the whole table.
int QueryCore::remove() const
{
    std::string sql = "DELETE FROM " + sql_name(m_table->name);
    std::vector<Value> params;
    render_where(sql, params);
    m_session->ensure_write_transaction();
    try {
        return m_session->connection().execute(sql, params);
    } catch (...) {
        m_session->transaction_lost();
        throw;
    }
}

} // namespace qor::persistence
