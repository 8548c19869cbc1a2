/*
 * Prepares the program's SQLite file at start and gives out sessions on it. Opening the default
 * database first rejects an emptied file, then builds the engine that the session factory shares.
 * `init_db` must run before records are used: it migrates old tables, creates those still absent,
 * sets up the tracking triggers and indexes, and finally protects device locks stored in clear.
 * Each of these steps borrows a connection from the engine and hands it back on success and on
 * failure.
 */
#include "core/persistence/database.hpp"

#include <array>
#include <string_view>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/persistence/migrations.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"

namespace qor::persistence {

namespace {

// Falls back to the exception's text, so a key path that cannot be resolved still leaves something
// to print in the warning.
std::string platform_key_description()
{
    try {
        return platform::default_key_file().string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// What a shop leaves in its data folder once it has run (the device store's and the preference store's
/// files), relative to that folder.
constexpr std::array<std::string_view, 3> SHOP_MARKERS {
    "LocalLink/windows_device_id.txt",
    "LocalLink/secrets",
    "preferences/settings.json",
};

// A directory counts only when it has an entry, while a file counts even at zero bytes. A path
// whose status cannot be read counts as nothing, so an unreadable marker does not block opening.
bool holds_something(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        return !std::filesystem::is_empty(path, error) && !error;
    }
    return true;
}

} // namespace

void refuse_emptied_shop_database(const std::filesystem::path& database)
{
    std::error_code error;
    const auto status = std::filesystem::status(database, error);
    if (error || !std::filesystem::is_regular_file(status)) {
        return; // missing, or not a file: opening it reports what is wrong
    }
    // A failed size query is treated like a file with content: only a confirmed size of 0 goes on
    // to the marker check.
    const auto size = std::filesystem::file_size(database, error);
    if (error || size != 0) {
        return;
    }
    const std::filesystem::path folder = database.parent_path();
    // One marker is enough to refuse; the first one found is named in the error's detail.
    for (const std::string_view marker : SHOP_MARKERS) {
        if (holds_something(folder / marker)) {
            throw DatabaseError("La base de datos " + database.string()
                    + " está vacía (0 bytes) y la carpeta de datos tiene archivos de una tienda existente; no se "
                      "abre como tienda nueva. Restáurala desde una copia de seguridad.",
                "found " + std::string(marker));
        }
    }
}

std::string create_table_sql(const TableInfo& table)
{
    std::string sql = "CREATE TABLE " + table.name + " (\n";
    for (const auto& c : table.columns) {
        sql += "\t" + c.column + " " + std::string(sql_type(c.type));
        if (!c.nullable) {
            sql += " NOT NULL";
        }
        // The separator can follow every column, the last included, because the PRIMARY KEY clause
        // always comes next. A table `t` with one required INTEGER column `id` gives `id INTEGER
        // NOT NULL, ` and then `PRIMARY KEY (id)`.
        sql += ", \n";
    }
    sql += "\tPRIMARY KEY (" + table.key().column + ")";
    for (const auto& u : table.uniques) {
        sql += ", \n\t";
        if (!u.name.empty()) {
            sql += "CONSTRAINT " + u.name + " ";
        }
        sql += "UNIQUE (";
        for (std::size_t i = 0; i < u.columns.size(); ++i) {
            // Unique constraints list names that `require` resolves to the stored column names;
            // two columns a and b give `UNIQUE (a, b)`.
            sql += (i > 0 ? ", " : "") + table.require(u.columns[i]).column;
        }
        sql += ")";
    }
    for (const auto& k : table.checks) {
        sql += ", \n\tCONSTRAINT " + k.name + " CHECK (" + k.expression + ")";
    }
    for (const auto& c : table.columns) {
        if (c.foreign_key) {
            sql += ", \n\tFOREIGN KEY(" + c.column + ") REFERENCES " + c.foreign_key->table + " ("
                + c.foreign_key->column + ")";
            if (c.foreign_key->cascade_delete) {
                sql += " ON DELETE CASCADE";
            }
        }
    }
    sql += "\n)";
    return sql;
}

void create_missing_tables(Engine& engine)
{
    auto connection = engine.acquire();
    try {
        // Takes the write lock before looking for tables, so no other connection can create one
        // between the check and the CREATE. SQLite's DDL is transactional, so a failure halfway
        // leaves none of the new tables behind.
        connection->exec("BEGIN IMMEDIATE");
        for (const TableInfo* table : all_tables()) {
            const bool exists =
                !connection->rows("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? LIMIT 1", { table->name })
                     .empty();
            if (exists) {
                continue;
            }
            connection->exec(create_table_sql(*table));
            // Reached only for a table made just now; an existing table does not gain indexes
            // declared later, which need a migration.
            for (const auto& index : table->indexes) {
                std::string columns;
                for (const auto& name : index.columns) {
                    columns += (columns.empty() ? "" : ", ") + table->require(name).column;
                }
                connection->exec(std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + index.name
                    + " ON " + table->name + " (" + columns + ")");
            }
        }
        connection->exec("COMMIT");
    } catch (...) {
        engine.release(std::move(connection));
        throw;
    }
    engine.release(std::move(connection));
}

void protect_stored_device_locks(Engine& engine)
{
    auto connection = engine.acquire();
    try {
        // `_columns` returns an empty set for a missing table, so this covers both no `equipos`
        // table and no `password` column.
        if (_columns(*connection, "equipos").count("password") == 0) {
            engine.release(std::move(connection));
            return;
        }
        const std::string prefix(platform::PROTECTED_TEXT_PREFIX);
        // Only warns: locks already carrying the prefix are left untouched, and those in clear are
        // still protected below.
        if (engine.protection_key_missing()) {
            const auto counts = connection->rows("SELECT COUNT(*) FROM equipos WHERE substr(password, 1, ?) = ?",
                { static_cast<std::int64_t>(prefix.size()), prefix });
            const auto protected_count = std::get<std::int64_t>(counts.front()[0]);
            if (protected_count > 0) {
                logging::get_logger(PERSISTENCE_LOGGER)
                    .warning("Falta la clave de protección de este usuario (%s): %s contraseña(s) de equipos "
                             "guardadas con la clave anterior no se podrán abrir",
                        platform_key_description(),
                        protected_count);
            }
        }
        // The partial index of locks in clear answers this without reading the repairs.
        const std::string clear = "SELECT id, password FROM equipos WHERE " + _clear_device_lock_condition();
        // Asked outside a transaction, so a start with nothing to protect takes no write lock and
        // never requests the protector.
        if (connection->rows(clear + " LIMIT 1").empty()) {
            engine.release(std::move(connection));
            return;
        }
        // Raw SQL in one transaction: protecting a value an earlier version stored in clear is no change
        // of the repair (no revision, no change time, no entry for the phone).
        auto& protector = engine.protector();
        connection->exec("BEGIN IMMEDIATE");
        // Read again under the write lock, since another connection may have changed the locks
        // after the first look.
        const auto rows = connection->rows(clear);
        for (const auto& row : rows) {
            connection->execute("UPDATE equipos SET password = ? WHERE id = ?",
                { platform::protect_text(protector, value_text(row[1])), row[0] });
        }
        connection->exec("COMMIT");
    } catch (const std::exception& e) {
        // The locks stay as they were; the program still starts and protects them at a later start.
        engine.release(std::move(connection));
        logging::get_logger(PERSISTENCE_LOGGER)
            .warning("No se pudieron proteger las contraseñas de equipos guardadas sin protección: %s", e.what());
        return;
    }
    engine.release(std::move(connection));
}

// `SessionLocal` is built from `m_engine`, which works because the class declares `m_engine`
// first; members are initialised in declaration order, not in the order written here.
Database::Database(std::string path, std::shared_ptr<platform::SecretProtector> protector)
    : m_engine(std::make_shared<Engine>(std::move(path), std::move(protector)))
    , SessionLocal(m_engine)
{
}

std::unique_ptr<Database> Database::open_default()
{
    const std::string path = config::get_db_path();
    refuse_emptied_shop_database(path);
    return std::make_unique<Database>(path);
}

int Database::init_db(std::ostream& out)
{
    out << "--- INICIALIZANDO DB EN: " << path() << " ---" << std::endl;
    // Migrations skip legacy tables that do not exist yet, so on a new file the next step creates
    // them. Tracking has to follow both, because its triggers and indexes need the tables and
    // columns in place.
    const int version = migrate_database(*m_engine);
    create_missing_tables(*m_engine);
    if (version <= TARGET_SCHEMA_VERSION) {
        ensure_start_tracking(*m_engine); // a file of a newer program is left as that program made it
    }
    // Runs after tracking, which creates the partial index that keeps the search for clear locks
    // cheap.
    protect_stored_device_locks(*m_engine);
    out << "--- BASE LOCAL LISTA (ESQUEMA " << version << ") ---" << std::endl;
    return version;
}

User Database::get_or_create_local_user()
{
    Session session = SessionLocal();
    // Ordering by id makes the choice repeatable when several users exist.
    auto user = session.query<User>().order_by(col("id")).first();
    if (!user) {
        User fresh;
        fresh.id = 1;
        fresh.username = std::string(LOCAL_USERNAME);
        fresh.hashed_password = std::string();
        fresh.role = std::string("admin");
        fresh.store_name = std::string(LOCAL_STORE_NAME);
        fresh.is_active = true;
        session.add(std::move(fresh));
        session.commit();
        session.close();
        // Reads the user back through a second session, so the caller gets the row as stored, not
        // the object that was added. The id 1 set above is what this lookup relies on.
        Session reread = SessionLocal();
        user = reread.get<User>(std::int64_t { 1 });
        if (!user) {
            throw DatabaseError("No se pudo leer el usuario local recién creado");
        }
        return *user;
    }
    return *user;
}

} // namespace qor::persistence
