#pragma once

// The restore's writes: rows many to a statement straight into its transaction, children kept where they
// are unchanged, and the stored payloads of the records written.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/interop/sql_adapter_keys.hpp"
#include "core/persistence/connection_settings.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

namespace qor::interop::adapter_detail {

namespace db = qor::persistence;

/// Rows of a restored table (or payloads) written by one statement: whole runs of each size, largest first,
/// so that a table needs at most four prepared inserts, each well under SQLite's limit of bound values.
constexpr std::array<std::size_t, 4> ROWS_PER_STATEMENT = { 64, 16, 4, 1 };

inline const db::Value& bound(const db::Value& value)
{
    return value;
}

inline const db::Value& bound(const db::Value* value)
{
    return *value;
}

/// Writes `rows` rows of `columns` values with `start`, one parenthesised group per row, and `end`, many
/// rows to a statement; `fill` appends the values of one row to a vector of `Item`, values or pointers to
/// values that outlive the statement. The values are bound where they lie, so that no payload is copied
/// once more per statement.
template <class Item, class Fill>
void insert_runs(db::Connection& connection,
    const std::string& start,
    std::size_t columns,
    const std::string& end,
    std::size_t rows,
    Fill&& fill)
{
    std::string group = "(?";
    for (std::size_t i = 1; i < columns; ++i) {
        group += ", ?";
    }
    group += ")";
    std::vector<Item> values;
    std::size_t done = 0;
    for (const std::size_t run : ROWS_PER_STATEMENT) {
        if (rows - done < run) {
            continue;
        }
        std::string sql = start + group;
        for (std::size_t i = 1; i < run; ++i) {
            sql += ", " + group;
        }
        db::Statement& statement = connection.cached(sql + end);
        for (; rows - done >= run; done += run) {
            values.clear();
            for (std::size_t row = done; row < done + run; ++row) {
                fill(row, values);
            }
            try {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    statement.bind_static(static_cast<int>(i + 1), bound(values[i]));
                }
            } catch (...) {
                statement.reset();
                throw;
            }
            statement.run();
        }
    }
}

/// A set of ids held in a temporary table of the restore's connection, so that a statement can test
/// membership of any number of ids with one parameter-free subquery.
void fill_ids(db::Session& session, const std::vector<std::string>& ids);
/// " NOT IN (<the ids of fill_ids>)" and " IN (...)", to follow a column in a statement.
[[nodiscard]] const std::string& not_kept();
[[nodiscard]] const std::string& kept();

/// One record's payload for `portable_record_metadata`, held as the values its row binds.
struct Saved
{
    RecordKey key;
    db::Value id;
    db::Value payload;
    db::Value row_id;
};

/// The rows a restore adds, written straight to the session's connection inside its transaction, many to
/// a prepared statement. The session would track, snapshot, undo-log and at its close forget each of them,
/// and nothing reads them through it: a failed restore rolls them back with the rest of its transaction.
/// They go in as a flush writes them: tables in parent-first order, each table's rows in the order they
/// came, with the same defaults, derived fields, legacy columns and protected forms.
class NewRows
{
public:
    explicit NewRows(db::Session& session)
        : m_session(session)
    {
    }

    /// A pending row the caller may still change until `write`.
    template <class T> std::shared_ptr<T> add(T row)
    {
        auto object = std::make_shared<T>(std::move(row));
        rows_of(db::table_of<T>()).push_back(object);
        return object;
    }

    /// The columns a write of `table` names: every column of the record class, then the older names an
    /// upgraded file keeps beside them; `sources` gives the record class's column each one takes its value from.
    struct Columns
    {
        std::string names;
        std::vector<std::size_t> sources;
    };
    const Columns& columns_of(const db::TableInfo& table);

    /// The values `write` gives the row `object` of `table`, in the order of `columns_of`, completing the row
    /// as `write` completes it. Throws ValueError for a row without its key.
    void values_of(const db::TableInfo& table, void* object, std::vector<db::Value>& out)
    {
        append_values(table, object, columns_of(table).sources, out);
    }

    /// Writes every pending row. Throws ValueError for a row without its key and what SQLite reports.
    void write();

private:
    struct Pending
    {
        const db::TableInfo* table = nullptr;
        std::vector<std::shared_ptr<void>> rows;
    };

    std::vector<std::shared_ptr<void>>& rows_of(const db::TableInfo& table);

    /// The values of one row in the statement's order, completed as a flush completes a new record.
    void append_values(const db::TableInfo& table,
        void* object,
        const std::vector<std::size_t>& sources,
        std::vector<db::Value>& out) const;

    void write_table(const db::TableInfo& table, const std::vector<std::shared_ptr<void>>& rows);

    db::Session& m_session;
    std::vector<Pending> m_tables;
    std::map<const db::TableInfo*, Columns> m_columns;
};

/// Raises the page cache of the session's connection for one restore and keeps its temporary storage in
/// memory, and gives the connection its own settings back after, since it goes back to the pool. Made before
/// the restore's transaction and ended after it: SQLite moves temporary storage only outside one.
class RestoreCache
{
public:
    explicit RestoreCache(db::Session& session);

private:
    db::ConnectionSettings m_settings;
};

/// Appends a column value as its kind and exact bytes: two encodings are equal only when SQLite would hold
/// the same value.
void encode_value(std::string& out, const db::Value& value);

/// The children a family's records carry (a sale's lines, a summary's movements, an inspection's captures
/// or markers) as the family's kept parents hold them now. A parent whose new children are its stored ones,
/// value for value and in the same order, keeps those rows where they lie: deleting them and writing them
/// again would give the same rows. Every other parent's stored children go, and its new ones are written.
class StoredChildren
{
public:
    /// Reads the stored children of the family's parents. A table a trigger watches, or one with columns a
    /// restore does not write, is not compared: every parent written loses its stored children.
    StoredChildren(
        db::Session& session, NewRows& new_rows, const db::TableInfo& table, const std::string& parent_column);

    /// Writes `children` of the kept parent `parent` unless they are the ones it holds.
    template <class T> void replace(const std::string& parent, std::vector<T>& children)
    {
        if (m_compare) {
            m_new.clear();
            for (T& child : children) {
                m_values.clear();
                m_rows.values_of(m_table, &child, m_values);
                for (const db::Value& value : m_values) {
                    encode_value(m_new, value);
                }
            }
            const auto [first, last] = runs_of(parent);
            if (holds(first, last, m_new)) {
                return;
            }
            if (first != last) {
                m_changed.push_back(parent);
            }
        } else {
            m_changed.push_back(parent);
        }
        for (T& child : children) {
            (void)m_rows.add(std::move(child));
        }
    }

    /// Deletes the stored children of the parents whose children changed. After the family's last record and
    /// before the new rows are written; fills the id table.
    void remove_changed();

private:
    /// Stored rows of one parent that lie next to each other, and where their values lie in `m_stored`.
    struct Run
    {
        RecordKey key;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    using Runs = std::vector<Run>::const_iterator;

    std::pair<Runs, Runs> runs_of(const std::string& parent) const;

    /// Whether the runs hold exactly `values`.
    bool holds(Runs first, Runs last, std::string_view values) const;

    db::Session& m_session;
    NewRows& m_rows;
    const db::TableInfo& m_table;
    std::string m_delete;
    bool m_compare = false;
    /// Every stored child's values, in the order of the rows, and where each parent's runs lie.
    std::string m_stored;
    std::vector<Run> m_runs;
    std::vector<std::string> m_changed;
    std::string m_new;
    std::vector<db::Value> m_values;
};

/// The rows a table holds now, by id, read in one statement: a restore over the same shop replaces
/// nearly every one of them, and one read of the table costs far less than one read per record.
template <class T> std::unordered_map<std::string, std::shared_ptr<T>> stored_rows(db::Session& session)
{
    std::unordered_map<std::string, std::shared_ptr<T>> rows;
    for (auto& row : session.query<T>().all()) {
        std::string id = row->id;
        rows.emplace(std::move(id), std::move(row));
    }
    return rows;
}

/// The ids `table` holds with the ones this restore added. A stored id not in the canonical form can
/// never equal a canonical one, so it is left out.
[[nodiscard]] ClaimedKeys known_ids(db::Session& session, const std::string& table, const ClaimedKeys& added);

/// Writes the payload of every record `saved` holds into `portable_record_metadata`, by type and then id,
/// and drops the payloads of the `types` replaced that this restore did not write; gives each row written
/// a new row id.
void write_metadata(db::Session& session,
    std::vector<Saved>& saved,
    const std::set<std::string, std::less<>>& types,
    const Clock& clock);

} // namespace qor::interop::adapter_detail
