/*
 * Writes restored rows to SQLite in bulk and leaves child rows that did not change where they are.
 * Row objects are queued per table, completed with defaults, derived fields and protected text,
 * then inserted parent tables first. Stored children are read once as encoded bytes, and each
 * parent's new children are encoded through the same path, so a byte comparison decides between
 * keeping and rewriting them. Parents that differ go into a temporary id table that drives one
 * delete, which has to run before the queued rows are inserted. Record payloads are upserted
 * separately, and that step drops the id table.
 */
#include "core/interop/sql_adapter_writer.hpp"

#include <algorithm>
#include <cstring>

#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop::adapter_detail {

namespace {

// Must name the same table as the literal in `fill_ids`, which spells the schema as the TEMP
// keyword instead of the prefix.
constexpr std::string_view IDS_TABLE = "temp.qor_snapshot_ids";
/// The page cache of a restore's connection, in KiB: a whole shop's transaction stays in memory instead of
/// spilling pages to the log half-way and writing them again.
constexpr std::int64_t RESTORE_CACHE_KIB = 256 * 1024;

/// A column value as its kind and exact bytes: two encodings are equal only when SQLite would hold the same value.
void encode_value(std::string& out, char kind, std::string_view bytes)
{
    // The length keeps neighbouring values apart: without it the texts "ab", "c" and "a", "bc"
    // would differ only by where the kind letter falls. "ab" becomes 't', eight bytes holding 2,
    // then the two letters, 11 bytes in all.
    const auto size = static_cast<std::uint64_t>(bytes.size());
    out += kind;
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(bytes);
}

} // namespace

// The kind letter separates values whose bytes could agree: integer 1 and real 1.0 differ, and so
// do null ('n', length 0) and empty text ('t', length 0). Numbers go in as their in-memory bytes,
// so an encoding is only good for comparison within the running process.
void encode_value(std::string& out, const db::Value& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        encode_value(out, 'i', std::string_view(reinterpret_cast<const char*>(number), sizeof *number));
    } else if (const auto* real = std::get_if<double>(&value)) {
        encode_value(out, 'r', std::string_view(reinterpret_cast<const char*>(real), sizeof *real));
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        encode_value(out, 't', *text);
    } else {
        encode_value(out, 'n', {});
    }
}

// The connection has one such table, so each call replaces the set of the call before, and `kept`
// and `not_kept` test against whatever was filled last. Duplicate ids are ignored. An empty list
// leaves the table empty, and then `kept` matches no row and `not_kept` matches every row.
void fill_ids(db::Session& session, const std::vector<std::string>& ids)
{
    session.execute("CREATE TEMP TABLE IF NOT EXISTS qor_snapshot_ids (id TEXT PRIMARY KEY) WITHOUT ROWID");
    session.execute("DELETE FROM " + std::string(IDS_TABLE));
    insert_runs<db::Value>(session.connection(),
        "INSERT OR IGNORE INTO " + std::string(IDS_TABLE) + " (id) VALUES ",
        1,
        "",
        ids.size(),
        [&ids](std::size_t row, std::vector<db::Value>& values) { values.emplace_back(ids[row]); });
}

// A null in the subquery would stop NOT IN from ever being true; the id table cannot hold one,
// because SQLite enforces NOT NULL on the primary key of a WITHOUT ROWID table.
const std::string& not_kept()
{
    static const std::string sql = " NOT IN (SELECT id FROM " + std::string(IDS_TABLE) + ")";
    return sql;
}

const std::string& kept()
{
    static const std::string sql = " IN (SELECT id FROM " + std::string(IDS_TABLE) + ")";
    return sql;
}

struct Columns
{
    std::string names;
    std::vector<std::size_t> sources;
};
const NewRows::Columns& NewRows::columns_of(const db::TableInfo& table)
{
    // Cached by the address of the table's description. References handed out stay valid as more
    // tables are added, since a std::map does not move its elements.
    if (const auto found = m_columns.find(&table); found != m_columns.end()) {
        return found->second;
    }
    Columns columns;
    // The current names come first, each at its own position in `table.columns`; `append_values`
    // relies on this to tell them from older names by position alone.
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        columns.names += (i == 0 ? "\"" : ", \"") + table.columns[i].column + "\"";
        columns.sources.push_back(i);
    }
    if (table.has_legacy) {
        const auto& present = m_session.connection().column_names(table.name);
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const std::string& legacy = table.columns[i].legacy_column;
            if (!legacy.empty() && present.count(text::ascii_lower(legacy)) != 0) {
                columns.names += ", \"" + legacy + "\"";
                // With three columns, of which column 1 also has an older name in the file,
                // `sources` ends as 0, 1, 2, 1.
                columns.sources.push_back(i);
            }
        }
    }
    return m_columns.emplace(&table, std::move(columns)).first->second;
}

void NewRows::write()
{
    // Parents have to be in place before the rows that refer to them. The stable sort leaves
    // tables of equal rank in the order they were first queued.
    std::stable_sort(m_tables.begin(), m_tables.end(), [](const Pending& a, const Pending& b) {
        return a.table->rank < b.table->rank;
    });
    for (Pending& pending : m_tables) {
        write_table(*pending.table, pending.rows);
        // Emptied so that a second `write` does not insert the same rows again; the table's entry
        // stays for later rows.
        pending.rows.clear();
    }
}

// The reference points into `m_tables` and is invalidated when another table is queued, so it has
// to be used at once, as `add` does.
std::vector<std::shared_ptr<void>>& NewRows::rows_of(const db::TableInfo& table)
{
    for (Pending& pending : m_tables) {
        if (pending.table == &table) {
            return pending.rows;
        }
    }
    return m_tables.emplace_back(Pending { &table, {} }).rows;
}

void NewRows::append_values(const db::TableInfo& table,
    void* object,
    const std::vector<std::size_t>& sources,
    std::vector<db::Value>& out) const
{
    static const db::Value EMPTY_TEXT = std::string();
    const db::ColumnInfo& key = table.key();
    // Checked before defaults are applied, so a default on the key column does not rescue a row
    // that arrives without one.
    if (key.equals(object, db::Value()) || key.equals(object, EMPTY_TEXT)) {
        throw ValueError("No se puede guardar un registro de " + table.name + " sin su clave");
    }
    // Derived fields are set on the object before any column is read, so the loop below picks them
    // up. A null source leaves its target as it was, and a source that is not text reaches
    // `derive` as an empty optional.
    for (const auto& validator : table.validators) {
        const db::ColumnInfo& source = table.require(validator.source);
        if (source.equals(object, db::Value())) {
            continue;
        }
        const db::Value value = source.get(object);
        std::optional<std::string> text;
        if (const auto* given = std::get_if<std::string>(&value)) {
            text = *given;
        }
        table.require(validator.target).set(object, db::Value(validator.derive(text)));
    }
    // `out` may already hold the earlier rows of the same statement. With five columns the fourth
    // row starts at 15, and an older name looks up its value from there.
    const std::size_t first = out.size();
    for (std::size_t position = 0; position < sources.size(); ++position) {
        if (position >= table.columns.size()) {
            // An older name holds the same value as the current one.
            out.push_back(out[first + sources[position]]);
            continue;
        }
        const db::ColumnInfo& c = table.columns[position];
        db::Value value = c.get(object);
        if (db::is_null(value) && c.insert_default.kind != db::Default::Kind::None) {
            // The default is stored in the object and read back, so a child completed while being
            // compared in `StoredChildren::replace` keeps the same value, a UtcNow time included,
            // when it is written later.
            c.set(object,
                c.insert_default.kind == db::Default::Kind::UtcNow
                    ? db::Value(static_cast<std::int64_t>(utc_now().time_since_epoch().count()))
                    : c.insert_default.constant);
            value = c.get(object);
        }
        // Only the outgoing value is protected; the object keeps its clear text. Null and empty
        // text pass unchanged. An older name copies from `out`, so it receives the protected form
        // too.
        if (c.protected_at_rest) {
            if (const auto* clear = std::get_if<std::string>(&value); clear != nullptr && !clear->empty()) {
                value = platform::protect_text(m_session.engine().protector(), *clear);
            }
        }
        out.push_back(std::move(value));
    }
}

void NewRows::write_table(const db::TableInfo& table, const std::vector<std::shared_ptr<void>>& rows)
{
    if (rows.empty()) {
        return;
    }
    const Columns& columns = columns_of(table);
    const std::vector<std::size_t>& sources = columns.sources;
    // A hundred rows go in as one statement of 64, two of 16 and one of 4, so only three statement
    // texts are prepared.
    insert_runs<db::Value>(m_session.connection(),
        "INSERT INTO \"" + table.name + "\" (" + columns.names + ") VALUES ",
        sources.size(),
        "",
        rows.size(),
        [&](std::size_t row, std::vector<db::Value>& values) {
            append_values(table, rows[row].get(), sources, values);
        });
}

RestoreCache::RestoreCache(db::Session& session)
    : m_settings(session.connection(), "tras una restauración")
{
    // SQLite reads a negative cache_size as KiB and a positive one as a number of pages; this asks
    // for 262144 KiB.
    m_settings.set("cache_size", std::to_string(-RESTORE_CACHE_KIB));
    // Each statement of many rows keeps the pages it changes to undo it by; past a few pages SQLite
    // writes them to a temporary file, a write of its own for every statement.
    m_settings.set("temp_store", "MEMORY");
}

// The delete says `kept()`, but the ids it will find are those `remove_changed` fills in: the
// parents whose children are to go.
StoredChildren::StoredChildren(
    db::Session& session, NewRows& new_rows, const db::TableInfo& table, const std::string& parent_column)
    : m_session(session)
    , m_rows(new_rows)
    , m_table(table)
    , m_delete("DELETE FROM \"" + table.name + "\" WHERE \"" + parent_column + "\"" + kept())
{
    const NewRows::Columns& columns = new_rows.columns_of(table);
    db::Connection& connection = session.connection();
    // Rewriting rows would fire the triggers and keeping them would not, so the two are no longer
    // equivalent. Temporary triggers can watch an ordinary table, hence the second catalogue; both
    // sides are lowered because SQLite's table names ignore case.
    const bool watched = !session
                              .execute("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND lower(tbl_name) = "
                                       "lower(?) UNION ALL SELECT 1 FROM sqlite_temp_master WHERE type = "
                                       "'trigger' AND lower(tbl_name) = lower(?)",
                                  { db::Value(table.name), db::Value(table.name) })
                              .empty();
    // Leaving here keeps `m_compare` false, and `replace` then marks every parent as changed. A
    // column that restores do not write would lose its content in a rewrite, so such rows are not
    // equal to new ones.
    if (watched || connection.column_names(table.name).size() != columns.sources.size()) {
        return;
    }
    m_compare = true;
    // One pass over the table in its own order costs less than a look-up per parent: after the family's
    // first deletes, the rows left belong to kept parents or to none.
    db::Statement& rows = connection.cached(
        "SELECT \"" + parent_column + "\", " + columns.names + " FROM \"" + table.name + "\" ORDER BY rowid");
    // Column 0 of the result is the parent, so the child's own values are columns 1 to `count`.
    const int count = static_cast<int>(columns.sources.size());
    std::string parent;
    // Whether the row read last began or continued the last run.
    bool in_run = false;
    try {
        while (rows.step()) {
            if (!rows.column_type_is_text(0)) {
                in_run = false;
                continue;
            }
            // Rows ordered A, A, B, A give three runs: two for A with B's between them. Each run
            // is one unbroken stretch of `m_stored`.
            if (const std::string_view id = rows.column_view(0); !in_run || id != parent) {
                const auto key = id_key(id);
                // A parent that is not canonical is never kept.
                in_run = key.has_value();
                if (!in_run) {
                    continue;
                }
                parent = id;
                m_runs.push_back(Run { *key, m_stored.size(), m_stored.size() });
            }
            for (int i = 1; i <= count; ++i) {
                if (rows.column_type_is_text(i)) {
                    encode_value(m_stored, 't', rows.column_view(i));
                } else if (const db::Value value = rows.column(i); std::holds_alternative<std::string>(value)) {
                    // A blob never equals a value a restore binds.
                    encode_value(m_stored, 'b', std::get<std::string>(value));
                } else {
                    encode_value(m_stored, value);
                }
            }
            // The run opened empty and grows by one row's bytes at a time.
            m_runs.back().end = m_stored.size();
        }
    } catch (...) {
        // The statement is cached and outlives this call; left half-stepped it would keep its read
        // of the table open.
        rows.reset();
        throw;
    }
    rows.reset();
    // By parent, each parent's runs kept in the order of their rows.
    std::stable_sort(m_runs.begin(), m_runs.end(), [](const Run& a, const Run& b) { return a.key < b.key; });
}

// Deletes by parent, so it must come before `NewRows::write`, or the new children would go as
// well. `m_changed` is not emptied, which makes a second call after the write just as destructive.
void StoredChildren::remove_changed()
{
    if (m_changed.empty()) {
        return;
    }
    fill_ids(m_session, m_changed);
    m_session.execute(m_delete);
}

// Needs `m_runs` sorted by key. A parent that is not canonical, or has no stored children, gets an
// empty range; `replace` then has nothing to delete and only queues new children, if there are
// some.
std::pair<StoredChildren::Runs, StoredChildren::Runs> StoredChildren::runs_of(const std::string& parent) const
{
    const auto key = id_key(parent);
    if (!key) {
        return { m_runs.end(), m_runs.end() };
    }
    const auto first = std::lower_bound(
        m_runs.begin(), m_runs.end(), *key, [](const Run& run, const RecordKey& k) { return run.key < k; });
    auto last = first;
    while (last != m_runs.end() && last->key == *key) {
        ++last;
    }
    return { first, last };
}

// Strips each stored run from the front of `values`. Runs of 40 and 20 bytes match only 60 equal
// bytes: with 50 the second run fails, with 70 ten bytes are left over. Rows need no separator,
// since each has the same number of length-prefixed values. No runs and no new children count as
// equal.
bool StoredChildren::holds(Runs first, Runs last, std::string_view values) const
{
    const std::string_view stored(m_stored);
    for (; first != last; ++first) {
        const std::string_view run = stored.substr(first->begin, first->end - first->begin);
        if (!values.starts_with(run)) {
            return false;
        }
        values.remove_prefix(run.size());
    }
    return values.empty();
}

ClaimedKeys known_ids(db::Session& session, const std::string& table, const ClaimedKeys& added)
{
    ClaimedKeys ids = added;
    db::Statement& rows = session.connection().cached("SELECT id FROM " + table);
    try {
        while (rows.step()) {
            // Ids that are not text are passed over, as are those `id_key` gives no key for.
            if (rows.column_type_is_text(0)) {
                if (const auto key = id_key(rows.column_view(0))) {
                    ids.insert(*key);
                }
            }
        }
    } catch (...) {
        rows.reset();
        throw;
    }
    rows.reset();
    return ids;
}

void write_metadata(db::Session& session,
    std::vector<Saved>& saved,
    const std::set<std::string, std::less<>>& types,
    const Clock& clock)
{
    const auto& t = db::table_of<db::PortableRecordMetadataDB>();
    const std::string type_col = t.require("recordType").column;
    const std::string id_col = t.require("recordId").column;
    const std::string payload_col = t.require("payloadJson").column;
    const std::string updated_col = t.require("updatedAt").column;
    // By type, then id: the rows go in in the same order whatever order the families came in.
    std::vector<std::pair<RecordKey, std::size_t>> order;
    order.reserve(saved.size());
    for (std::size_t i = 0; i < saved.size(); ++i) {
        // The index breaks ties, so if two entries share a key the later one in `saved` is written
        // last and its payload stays.
        order.emplace_back(saved[i].key, i);
    }
    std::sort(order.begin(), order.end());
    const auto written = [&order](const RecordKey& key) {
        // Index 0 is the lowest possible, so the search lands on the first entry with this key if
        // there is one.
        const auto found = std::lower_bound(order.begin(), order.end(), std::make_pair(key, std::size_t { 0 }));
        return found != order.end() && found->first == key;
    };
    // The payloads of a replaced family's records that this restore did not write go; the rest stay.
    std::vector<std::int64_t> stale;
    {
        db::Statement& rows =
            session.connection().cached("SELECT rowid, " + type_col + ", " + id_col + " FROM " + t.name);
        try {
            while (rows.step()) {
                if (!rows.column_type_is_text(1)) {
                    continue;
                }
                const std::string_view type = rows.column_view(1);
                if (types.find(type) == types.end()) {
                    continue;
                }
                // A row of a replaced type whose id gives no key cannot match a written record, so
                // it counts as stale.
                const auto key = rows.column_type_is_text(2) ? record_key(type, rows.column_view(2)) : std::nullopt;
                if (!key || !written(*key)) {
                    // Row ids are gathered first and deleted after the read has ended, so the
                    // table does not change under the open query.
                    stale.push_back(rows.column_int(0));
                }
            }
        } catch (...) {
            rows.reset();
            throw;
        }
        rows.reset();
    }
    const std::string remove = "DELETE FROM " + t.name + " WHERE rowid = ?";
    for (const std::int64_t rowid : stale) {
        session.execute(remove, { db::Value(rowid) });
    }
    const db::Value stamp = db::to_value(clock.utc_now());
    // Every payload goes in in that order: a new record's as a new row, a replaced record's into its own
    // row, which keeps its id and place.
    const std::string start = "INSERT INTO " + t.name + " (" + t.key().column + ", " + type_col + ", " + id_col + ", "
        + payload_col + ", " + updated_col + ") VALUES ";
    // The conflict target needs a unique index over type and id, without which SQLite refuses the
    // statement. The row id generated for a replaced record is discarded, because only payload and
    // time are updated.
    const std::string end = " ON CONFLICT(" + type_col + ", " + id_col + ") DO UPDATE SET " + payload_col
        + " = excluded." + payload_col + ", " + updated_col + " = excluded." + updated_col;
    // Indexed by the type number in a record's key, and static so that its addresses can be bound
    // for every row.
    static const std::array<db::Value, RECORD_TYPES.size()> type_values = [] {
        std::array<db::Value, RECORD_TYPES.size()> values;
        for (std::size_t i = 0; i < RECORD_TYPES.size(); ++i) {
            values[i] = std::string(RECORD_TYPES[i]);
        }
        return values;
    }();
    // Pointers are bound here, five per row and at most 320 per statement. What they point to has
    // to stay in place until the statement has run, which is why the new row id is stored in
    // `saved` and not in a local.
    insert_runs<const db::Value*>(
        session.connection(), start, 5, end, order.size(), [&](std::size_t row, std::vector<const db::Value*>& values) {
            Saved& item = saved[order[row].second];
            item.row_id = uuid::uuid7();
            values.push_back(&item.row_id);
            values.push_back(&type_values[item.key.type]);
            values.push_back(&item.id);
            values.push_back(&item.payload);
            values.push_back(&stamp);
        });
    // After this, a statement using `kept` or `not_kept` needs a new `fill_ids` first. IF EXISTS
    // covers a restore that never filled the table.
    session.execute("DROP TABLE IF EXISTS " + std::string(IDS_TABLE));
}

} // namespace qor::interop::adapter_detail
