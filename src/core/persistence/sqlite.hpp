#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qor::persistence {

/// One SQLite value as the layer moves it: NULL, integer, real or text (the record classes store no blobs).
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

[[nodiscard]] inline bool is_null(const Value& value) noexcept
{
    return std::holds_alternative<std::monostate>(value);
}

/// Text of a stored value as the runtime's str() gives it; empty for NULL.
[[nodiscard]] std::string value_text(const Value& value);

/// Throws IntegrityError for a constraint failure, DatabaseError for anything else, both with SQLite's
/// message (what the user reads is decided further up; the log keeps this text).
[[noreturn]] void throw_sqlite_error(sqlite3* db, int code, std::string_view context);

/// A prepared statement. Owned by its connection's cache or by the caller; `reset` runs after every use
/// so that no read lock outlives the call.
class Statement
{
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Value& value);
    /// Binds without a copy: `value` must stay unchanged until the statement has run or was reset.
    void bind_static(int index, const Value& value);
    void bind_all(const std::vector<Value>& values);
    /// Binds `values` to the parameters in order without copies and runs (a write of many rows that must
    /// copy nothing); the values must stay unchanged until it returns.
    void run_with_static(std::span<const Value> values);
    /// True while a row is available; throws on error.
    bool step();
    /// Runs to completion (for statements without rows) and resets.
    void run();
    void reset() noexcept;
    [[nodiscard]] int column_count() const noexcept;
    [[nodiscard]] Value column(int index) const;
    [[nodiscard]] std::int64_t column_int(int index) const noexcept;
    [[nodiscard]] std::string column_text(int index) const;
    /// The text of a column without a copy; valid until the next step or reset.
    [[nodiscard]] std::string_view column_view(int index) const;
    [[nodiscard]] bool column_is_null(int index) const noexcept;
    [[nodiscard]] bool column_type_is_text(int index) const noexcept;
    [[nodiscard]] bool readonly() const noexcept;
    [[nodiscard]] const std::string& sql() const noexcept
    {
        return m_sql;
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    std::string m_sql;
};

/// Calls `read(statement)` for each row of `statement` (already bound) and resets it however the reading
/// ends, so that no read lock outlives the call.
template <typename Read> void each_row(Statement& statement, Read read)
{
    try {
        while (statement.step()) {
            read(static_cast<const Statement&>(statement));
        }
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
}

/// One SQLite connection with the settings every connection of the program gets: foreign keys on, a
/// 5000 ms busy wait, WAL journal and FULL synchronous writes. Usable from any thread, one at a time.
class Connection
{
public:
    /// Opens (and creates when missing) the database file. Throws DatabaseError.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Runs one or more statements without parameters or results.
    void exec(std::string_view sql);
    /// A statement from this connection's cache (prepared once per SQL text). The caller resets it.
    [[nodiscard]] Statement& cached(const std::string& sql);
    /// Runs one statement with parameters and returns all its rows.
    [[nodiscard]] std::vector<std::vector<Value>> rows(const std::string& sql, const std::vector<Value>& params = {});
    /// Runs one statement with parameters; returns the number of rows it changed.
    int execute(const std::string& sql, const std::vector<Value>& params = {});
    [[nodiscard]] std::int64_t changes() const noexcept;
    [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
    [[nodiscard]] bool in_transaction() const noexcept;
    /// SQLite's text for the last failure on this connection.
    [[nodiscard]] std::string error_message() const;
    /// The lower-case column names of `table` as the file has them now. Read once, and again after any
    /// connection changed the file's schema.
    [[nodiscard]] const std::unordered_set<std::string>& column_names(const std::string& table);
    [[nodiscard]] sqlite3* handle() const noexcept
    {
        return m_db;
    }

private:
    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_cache;
    std::int64_t m_columns_schema = -1;
    std::unordered_map<std::string, std::unordered_set<std::string>> m_columns;
};

/// A read transaction on a pooled connection, so that several queries see one state of the file. It
/// ends however the reading ends, so the connection goes back to the pool clean.
class ReadTransaction
{
public:
    explicit ReadTransaction(Connection& connection);
    ~ReadTransaction();
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    Connection& m_connection;
};

} // namespace qor::persistence
