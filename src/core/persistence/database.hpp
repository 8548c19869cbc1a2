#pragma once

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"

namespace qor::platform {
class SecretProtector;
}

namespace qor::persistence {

/// CREATE TABLE text of a record class's declaration (VARCHAR/TEXT/INTEGER/BIGINT/FLOAT/BOOLEAN/DATETIME,
/// named unique and check constraints, foreign keys).
[[nodiscard]] std::string create_table_sql(const TableInfo& table);
/// Creates every table of the record classes that does not exist yet, with its indexes; an existing
/// table is never altered. One transaction.
void create_missing_tables(Engine& engine);

/// Protects, in one transaction of raw SQL, every device lock an earlier version stored in clear (no
/// revision, no change time changes); logs when protected locks exist but the user's key file was
/// missing. A protector that fails is logged and the locks stay as they are.
void protect_stored_device_locks(Engine& engine);

/// Refuses, with DatabaseError, a database file of zero bytes lying beside the files that only a shop
/// that has run leaves in its data folder (the folder holding the file): the linked phones' secrets,
/// the preferences, this computer's device id. Such a file was emptied by a copy or sync that stopped,
/// and opening it would start a new shop over the old one's secrets. A missing file, a file with content
/// (its own damage is SQLite's to report) and an empty file in a folder with no shop pass. Reads only.
void refuse_emptied_shop_database(const std::filesystem::path& database);

/// The process's access to the one database: the engine over the file and its session factory.
/// Making it opens no connection.
class Database
{
public:
    /// `protector` guards the fields kept protected at rest; nullptr means the platform's default one,
    /// made on first use.
    explicit Database(std::string path, std::shared_ptr<platform::SecretProtector> protector = nullptr);
    /// The database at `config::get_db_path()`; throws what `refuse_emptied_shop_database` throws.
    [[nodiscard]] static std::unique_ptr<Database> open_default();

    [[nodiscard]] Engine& engine() const noexcept
    {
        return *m_engine;
    }
    [[nodiscard]] const std::string& path() const noexcept
    {
        return m_engine->path();
    }

    /// Writes "--- INICIALIZANDO DB EN: <path> ---", migrates, creates the missing tables, protects
    /// device locks stored in clear and writes
    /// "--- BASE LOCAL LISTA (ESQUEMA <version>) ---". Returns the schema version. Throws what its steps
    /// throw (the second line is then not written).
    int init_db(std::ostream& out = std::cout);

    /// Scoped session: runs `work(session)` with a new session that is closed afterwards (rolling back
    /// what was not committed), whatever the outcome.
    template <class F> decltype(auto) get_db(F&& work)
    {
        Session session = SessionLocal();
        return std::forward<F>(work)(session);
    }

    /// The first user by id, made (user 1, "Administrador local", store "Mi negocio") when the table is
    /// empty. Returned detached: changing it changes nothing stored.
    [[nodiscard]] User get_or_create_local_user();

private:
    std::shared_ptr<Engine> m_engine;

public:
    /// The session factory: `db.SessionLocal()` opens a session.
    SessionFactory SessionLocal;
};

} // namespace qor::persistence
