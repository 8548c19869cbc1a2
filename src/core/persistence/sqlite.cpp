/*
 * Wraps the SQLite C API: Statement owns a prepared statement, Connection owns the database handle
 * and a cache of statements keyed by their SQL, and ReadTransaction brackets reads. rows and
 * execute take a cached statement, bind, step to the end and reset it, so that the next call with
 * the same SQL finds it clear. Errors from preparing, binding and stepping end in
 * throw_sqlite_error, which picks the exception type from the result code.
 */
#include "core/persistence/sqlite.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

namespace {

/// SQLite's name of a primary result code, for the log.
std::string_view result_code_name(int code)
{
    // The low byte is the primary code, so extended codes match as well: 2067
    // (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19, SQLITE_CONSTRAINT.
    switch (code & 0xff) {
    case SQLITE_ERROR:
        return "SQLITE_ERROR";
    case SQLITE_PERM:
        return "SQLITE_PERM";
    case SQLITE_BUSY:
        return "SQLITE_BUSY";
    case SQLITE_LOCKED:
        return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
        return "SQLITE_NOMEM";
    case SQLITE_READONLY:
        return "SQLITE_READONLY";
    case SQLITE_IOERR:
        return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
        return "SQLITE_CORRUPT";
    case SQLITE_FULL:
        return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
        return "SQLITE_CANTOPEN";
    case SQLITE_CONSTRAINT:
        return "SQLITE_CONSTRAINT";
    case SQLITE_TOOBIG:
        return "SQLITE_TOOBIG";
    case SQLITE_NOTADB:
        return "SQLITE_NOTADB";
    default:
        return "SQLITE";
    }
}

} // namespace

// Call this before another SQLite call on db replaces the message. With a null db the text comes
// from code alone. A unique violation gets a cause such as: INSERT ...; SQLITE_CONSTRAINT 2067.
void throw_sqlite_error(sqlite3* db, int code, std::string_view context)
{
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    if (message.empty()) {
        message = sqlite3_errstr(code);
    }
    // The log must name the real cause: SQLite's code and, for a failed system call, its errno.
    std::string cause(context);
    cause += cause.empty() ? "" : "; ";
    cause += std::string(result_code_name(code)) + " " + std::to_string(code);
    if (const int system_errno = db != nullptr ? sqlite3_system_errno(db) : 0; system_errno != 0) {
        cause += "; errno " + errno_name(system_errno);
    }
    if ((code & 0xff) == SQLITE_CONSTRAINT) {
        throw IntegrityError(message, cause);
    }
    if ((code & 0xff) == SQLITE_FULL) {
        throw DiskFullError(message, cause, code);
    }
    throw DatabaseError(message, cause, code);
}

Statement::Statement(sqlite3* db, std::string_view sql)
    : m_db(db)
    , m_sql(sql)
{
    // The null last argument means that only the first statement of sql is compiled and the rest
    // ignored. On failure SQLite leaves m_stmt null, so nothing leaks although the destructor does
    // not run.
    const int rc = sqlite3_prepare_v3(
        db, m_sql.data(), static_cast<int>(m_sql.size()), SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
    if (rc != SQLITE_OK) {
        throw_sqlite_error(db, rc, m_sql);
    }
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::bind(int index, const Value& value)
{
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(m_stmt, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(m_stmt, index, *d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        rc = sqlite3_bind_text64(m_stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        rc = sqlite3_bind_null(m_stmt, index);
    }
    if (rc != SQLITE_OK) {
        throw_sqlite_error(m_db, rc, m_sql);
    }
}

// Text is bound without a copy: the string must stay alive and unchanged until the binding is
// replaced or cleared. Other types go through bind.
void Statement::bind_static(int index, const Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value)) {
        const int rc = sqlite3_bind_text64(m_stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
        if (rc != SQLITE_OK) {
            throw_sqlite_error(m_db, rc, m_sql);
        }
        return;
    }
    bind(index, value);
}

void Statement::bind_all(const std::vector<Value>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1, so values[0] goes to parameter 1. Parameters beyond
        // the list stay NULL, since reset clears old bindings; surplus values make bind throw.
        bind(static_cast<int>(i + 1), values[i]);
    }
}

void Statement::run_with_static(std::span<const Value> values)
{
    try {
        for (std::size_t i = 0; i < values.size(); ++i) {
            bind_static(static_cast<int>(i + 1), values[i]);
        }
    } catch (...) {
        // Earlier parameters may already point into the caller's strings; reset drops those
        // pointers. On success run does the same, so values need only outlive this call.
        reset();
        throw;
    }
    run();
}

bool Statement::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Ends the failed execution but keeps its error on the connection, so the message read next
    // still belongs to this step.
    sqlite3_reset(m_stmt);
    throw_sqlite_error(m_db, rc, m_sql);
}

void Statement::run()
{
    try {
        while (step()) { }
    } catch (...) {
        reset();
        throw;
    }
    reset();
}

// sqlite3_reset alone keeps the bindings, hence the second call. Its result is ignored, as it only
// repeats the error of the last step.
void Statement::reset() noexcept
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int Statement::column_count() const noexcept
{
    return sqlite3_column_count(m_stmt);
}

Value Statement::column(int index) const
{
    switch (sqlite3_column_type(m_stmt, index)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
    case SQLITE_FLOAT:
        return sqlite3_column_double(m_stmt, index);
    case SQLITE_NULL:
        return std::monostate {};
    default:
        return column_text(index);
    }
}

std::int64_t Statement::column_int(int index) const noexcept
{
    return sqlite3_column_int64(m_stmt, index);
}

std::string Statement::column_text(int index) const
{
    // Text is fetched before the size, so that the bytes counted are those of the UTF-8 form. NULL
    // gives an empty string, like empty text; column_is_null tells the two apart.
    const auto* text = sqlite3_column_text(m_stmt, index);
    const int size = sqlite3_column_bytes(m_stmt, index);
    if (text == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The view points into SQLite's memory and ends with the next step, reset or conversion of this
// column.
std::string_view Statement::column_view(int index) const
{
    const auto* text = sqlite3_column_text(m_stmt, index);
    if (text == nullptr) {
        return {};
    }
    return { reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)) };
}

bool Statement::column_is_null(int index) const noexcept
{
    return sqlite3_column_type(m_stmt, index) == SQLITE_NULL;
}

bool Statement::column_type_is_text(int index) const noexcept
{
    return sqlite3_column_type(m_stmt, index) == SQLITE_TEXT;
}

bool Statement::readonly() const noexcept
{
    return sqlite3_stmt_readonly(m_stmt) != 0;
}

namespace {

/// SQLite answers a file name longer than its limit with a bare "unable to open database file"; the
/// limit counts the "-journal" ending it appends to the full name.
void refuse_overlong_path(const std::string& path)
{
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) {
        return;
    }
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr) {
        return;
    }
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    const std::size_t length = error ? path.size() : full.string().size();
    constexpr std::size_t JOURNAL_SUFFIX = 8;
    // With an mxPathname of 512 the limit is 504 bytes, so a full path of 505 is refused.
    const std::size_t limit = static_cast<std::size_t>(vfs->mxPathname) - JOURNAL_SUFFIX;
    if (length > limit) {
        throw DatabaseError("La ruta de la base de datos es demasiado larga para SQLite (" + std::to_string(length)
                + " bytes; el máximo es " + std::to_string(limit) + ")",
            path);
    }
}

/// Creates a missing database file with mode 0600 before SQLite makes it 0644; its journal and WAL
/// files take the database file's mode. Any failure is left for SQLite to report.
void create_private_file(const std::string& path) noexcept
{
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) {
        return;
    }
    // Non-blocking: a named pipe in the file's place must not hold the start (SQLite then refuses it).
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

Connection::Connection(const std::string& path)
{
    // No process-wide SQLite setting here: a raised statement-journal spill size makes the SQLite we link
    // (3.40) fail a large statement inside a savepoint with SQLITE_FULL, whatever the free disk.
    refuse_overlong_path(path);
    // Must come before sqlite3_open_v2, which would otherwise create the file itself. The mode
    // applies to a new file only.
    create_private_file(path);
    // NOMUTEX leaves out SQLite's own locking of the handle, so threads must not use one
    // connection at the same time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle, which holds the message and has to be closed,
        // so the message is copied first.
        std::string message = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw DatabaseError(message, path);
    }
    try {
        sqlite3_extended_result_codes(m_db, 1);
        sqlite3_busy_timeout(m_db, 5000);
        // A committed sale must survive a power cut: WAL with FULL sync; foreign keys carry the cascades.
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle is closed here.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

Connection::~Connection()
{
    // Statements are finalized while the handle is still open; members would otherwise be
    // destroyed after the close.
    m_cache.clear();
    sqlite3_close_v2(m_db);
}

void Connection::exec(std::string_view sql)
{
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        sqlite3_free(error);
        throw_sqlite_error(m_db, rc, text);
    }
}

// The key is the exact SQL, so IN lists of 3 and 4 values make two entries. Users of one text
// share one Statement and must finish with it before the next use. If preparing throws, nothing is
// added.
Statement& Connection::cached(const std::string& sql)
{
    auto it = m_cache.find(sql);
    if (it == m_cache.end()) {
        it = m_cache.emplace(sql, std::make_unique<Statement>(m_db, sql)).first;
    }
    return *it->second;
}

std::vector<std::vector<Value>> Connection::rows(const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = cached(sql);
    std::vector<std::vector<Value>> result;
    try {
        stmt.bind_all(params);
        while (stmt.step()) {
            std::vector<Value> row;
            const int n = stmt.column_count();
            row.reserve(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                row.push_back(stmt.column(i));
            }
            result.push_back(std::move(row));
        }
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.reset();
    return result;
}

// run resets the statement on both paths, so only binding needs a guard. The count leaves out rows
// changed by foreign key cascades; a statement other than INSERT, UPDATE or DELETE leaves the
// previous count in place.
int Connection::execute(const std::string& sql, const std::vector<Value>& params)
{
    Statement& stmt = cached(sql);
    try {
        stmt.bind_all(params);
    } catch (...) {
        stmt.reset();
        throw;
    }
    stmt.run();
    return sqlite3_changes(m_db);
}

// Names are stored in ASCII lower case, so look them up that way. An unknown table gives an empty
// set. The reference holds until a later call finds a changed schema and clears the map.
const std::unordered_set<std::string>& Connection::column_names(const std::string& table)
{
    // The schema cookie moves with every change of any table, made here or by another connection.
    const auto cookie = rows("PRAGMA schema_version");
    const std::int64_t schema = cookie.empty() ? -1 : std::get<std::int64_t>(cookie.front().front());
    if (schema != m_columns_schema) {
        m_columns.clear();
        m_columns_schema = schema;
    }
    auto found = m_columns.find(table);
    if (found == m_columns.end()) {
        std::unordered_set<std::string> names;
        // Doubled quotes keep the name one identifier: a"b becomes "a""b". Field 1 of each result
        // row is the column name.
        for (const auto& row : rows("PRAGMA table_info(\"" + text::replace_all(table, "\"", "\"\"") + "\")")) {
            if (const auto* name = std::get_if<std::string>(&row[1])) {
                names.insert(text::ascii_lower(*name));
            }
        }
        found = m_columns.emplace(table, std::move(names)).first;
    }
    return found->second;
}

std::int64_t Connection::changes() const noexcept
{
    return sqlite3_changes64(m_db);
}

std::int64_t Connection::last_insert_rowid() const noexcept
{
    return sqlite3_last_insert_rowid(m_db);
}

std::string Connection::error_message() const
{
    return sqlite3_errmsg(m_db);
}

// Autocommit is off while a transaction is open. SQLite can roll back by itself after some errors,
// so it is asked each time.
bool Connection::in_transaction() const noexcept
{
    return sqlite3_get_autocommit(m_db) == 0;
}

// A plain BEGIN is deferred: the snapshot is taken at the first read, and later reads see the same
// one. It throws inside an open transaction, as SQLite does not nest BEGIN.
ReadTransaction::ReadTransaction(Connection& connection)
    : m_connection(connection)
{
    m_connection.exec("BEGIN");
}

ReadTransaction::~ReadTransaction()
{
    try {
        // ROLLBACK is an error when the transaction has already ended, hence the test.
        if (m_connection.in_transaction()) {
            m_connection.exec("ROLLBACK");
        }
    } catch (...) { // nothing was written; the pool rolls back a connection left open
    }
}

// Null and empty text both give an empty string.
std::string value_text(const Value& value)
{
    if (const auto* s = std::get_if<std::string>(&value)) {
        return *s;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return text::repr_double(*d);
    }
    return {};
}

} // namespace qor::persistence
