#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/persistence/sqlite.hpp"

namespace qor::persistence {

class Engine;

/// Schema version this program writes (SQLite's `PRAGMA user_version`).
inline constexpr int TARGET_SCHEMA_VERSION = 6;

using Migration = std::function<void(Connection&)>;

/// The numbered migrations in ascending order. Each one is raw SQL, safe to run again.
[[nodiscard]] const std::map<int, Migration>& MIGRATIONS();

/// Brings the file to the current schema in one transaction on one connection: every migration runs at
/// every call while the stored version is 6 or less, and the version only ever rises; a file above 6 is
/// left untouched. Returns the version afterwards. On any failure nothing of the run remains and the
/// error propagates (DatabaseError / IntegrityError).
int migrate_database(Engine& engine);

/// What keeps a start with nothing to migrate cheap, made where missing in one transaction: a partial index
/// per shop table holding the rows the metadata migration would complete, the list of customers whose
/// search keys may be stale and the note that a repair may need linking to a customer, both fed by triggers.
/// All live in the file, so every writer keeps them, older versions of the program included. Runs after the missing
/// tables are made (a new file has its tables only then); the migrations make the same for the tables an older file
/// already has. Also makes the indexes of the columns the lists sort by and the periods select on
/// (`_ensure_list_indexes`), and the partial index of device locks still stored in clear.
void ensure_start_tracking(Engine& engine);
void _ensure_metadata_pending_index(Connection& connection, std::string_view table);
void _ensure_identity_recheck(Connection& connection);
void _ensure_repair_link_recheck(Connection& connection);
void _ensure_list_indexes(Connection& connection);
/// The repairs whose device lock an earlier version stored in clear. The same text in the partial index that
/// holds them and in the start's query, so a start with every lock protected looks at no repair.
[[nodiscard]] std::string _clear_device_lock_condition();
void _ensure_clear_device_lock_index(Connection& connection);

/// The identifier between double quotes. Throws ValueError "Invalid SQLite identifier: '...'" unless it
/// matches [A-Za-z_][A-Za-z0-9_]*.
[[nodiscard]] std::string _quote(std::string_view identifier);
[[nodiscard]] bool _table_exists(Connection& connection, std::string_view table);
/// Column names of a table; empty when the table does not exist.
[[nodiscard]] std::set<std::string> _columns(Connection& connection, std::string_view table);
/// Adds the column when the table exists and has no column of that name. SQLite compares column names
/// without regard to ASCII case, so a column differing only in case counts as present.
void _add_column(Connection& connection, std::string_view table, std::string_view name, std::string_view definition);

/// The customer search keys as the migrations write them: the very rules the record validators use.
[[nodiscard]] std::string _normalize_name(const std::optional<std::string>& value);
[[nodiscard]] std::string _normalize_phone(const std::optional<std::string>& value);

void _migration_1_metadata(Connection& connection);
void _migration_2_identity(Connection& connection);
void _migration_3_gallery_and_accounts(Connection& connection);
void _migration_4_vistrel(Connection& connection);
void _migration_5_cuadres(Connection& connection);
void _migration_6_portable_metadata(Connection& connection);
void _ensure_local_link_tables(Connection& connection);
/// Drops the indexes an earlier layout kept that no read uses, or that repeat a constraint's own index on the
/// same columns. Runs after the numbered migrations at every start, like them; the schema version stays.
void _drop_unused_indexes(Connection& connection);
/// Drops the list of repairs to book again that an earlier version kept (`qor_repair_booking_pending` and
/// the triggers on `equipos` and `clientes` that fed it): the customer directory now compares every repair
/// with its movements, so nothing reads the list. Runs after the numbered migrations at every start; an
/// earlier version that finds the list missing makes it again and books every repair once.
void _drop_repair_booking_list(Connection& connection);

} // namespace qor::persistence
