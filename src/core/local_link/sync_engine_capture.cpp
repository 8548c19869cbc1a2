#include "core/local_link/sync_engine.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/interop/sql_adapter.hpp"
#include "core/local_link/sync_engine_internal.hpp"
#include "core/persistence/connection_settings.hpp"
#include "core/persistence/migrations.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using namespace sync_engine_internal;
using json::Value;

constexpr std::string_view TARGETS_KEY = "qor_local_link_targets";
constexpr std::string_view DELETES_KEY = "qor_local_link_deletes";
constexpr std::string_view WRITTEN_KEY = "qor_local_link_written";

/// Sorted, each key once: a flush of many records sorts them once instead of keeping a tree of them.
using Targets = std::vector<RecordKey>;
using Deletes = std::map<RecordKey, std::int64_t>;
/// The one object a flush writes for a record: after the flush its values are the stored ones, so the
/// capture serialises it without reading it back. Sorted by key, each key once.
using Written = std::vector<std::pair<RecordKey, RecordRef>>;

Written::const_iterator written_of(const Written& written, const RecordKey& key)
{
    const auto at = std::lower_bound(
        written.begin(), written.end(), key, [](const auto& entry, const RecordKey& k) { return entry.first < k; });
    return at != written.end() && at->first == key ? at : written.end();
}

bool flag_set(Session& session, std::string_view key)
{
    const auto found = session.info().find(std::string(key));
    if (found == session.info().end()) {
        return false;
    }
    const bool* value = std::any_cast<bool>(&found->second);
    return value != nullptr && *value;
}

} // namespace

// ---- capture --------------------------------------------------------------------------------------

void SyncEngine::install_local_change_capture()
{
    if (m_capture_installed) {
        return;
    }
    m_listeners.push_back(m_factory.listen_before_flush([this](Session& s, FlushContext& c) { before_flush(s, c); }));
    // After the flush the capture only reads records and writes its log rows in SQL.
    m_listeners.push_back(m_factory.listen_after_flush_postexec(
        [this](Session& s, FlushContext&) { after_flush_postexec(s); }, persistence::TrackedFields::LeftAlone));
    m_capture_installed = true;
}

void SyncEngine::uninstall_local_change_capture()
{
    if (!m_capture_installed) {
        return;
    }
    for (const auto id : m_listeners) {
        m_factory.remove_listener(id);
    }
    m_listeners.clear();
    m_capture_installed = false;
}

namespace {

/// A flush of many records writes as many log rows and revisions, whose index pages would spill out of a
/// connection's small page cache and be read back again before the commit writes them once: while their
/// rows are written the cache holds them, sized to what a record's log rows take (and what the flush's own
/// rows dirty beside them). Only a setting of the connection, back however the capture ends.
class CaptureCache
{
public:
    static constexpr std::size_t LARGE_FLUSH = 256;
    static constexpr std::int64_t SMALLEST_KIB = 65536;
    static constexpr std::int64_t LARGEST_KIB = 524288;
    static constexpr std::int64_t KIB_PER_RECORD = 3;

    CaptureCache(Session& session, std::size_t records)
        : m_settings(session.connection(), "tras la captura")
    {
        if (records < LARGE_FLUSH) {
            return;
        }
        const std::int64_t cache_kib =
            std::clamp(static_cast<std::int64_t>(std::min<std::size_t>(records, LARGEST_KIB)) * KIB_PER_RECORD,
                SMALLEST_KIB,
                LARGEST_KIB);
        const std::int64_t previous = m_settings.current("cache_size");
        if (previous < 0 && -previous >= cache_kib) {
            return;
        }
        m_settings.set("cache_size", "-" + std::to_string(cache_kib));
    }

private:
    persistence::ConnectionSettings m_settings;
};

} // namespace

namespace {

/// Flushes of at least this many records look for kept payloads by kind first.
constexpr std::size_t MANY_TARGETS = 16;

bool any_kept_payload(Session& session, std::string_view record_type)
{
    static const std::string ANY = "SELECT EXISTS (SELECT 1 FROM portable_record_metadata WHERE recordType = ?)";
    const auto any = session.scalar(ANY, { std::string(record_type) });
    return !any || !std::holds_alternative<std::int64_t>(*any) || std::get<std::int64_t>(*any) != 0;
}

bool capture_off(Session& session)
{
    return flag_set(session, REMOTE_WRITE_FLAG) || flag_set(session, EMIT_FLAG)
        || flag_set(session, interop::SNAPSHOT_RESTORE_SESSION_KEY);
}

std::int64_t next_revision(const RecordRef& row)
{
    const auto r = row.get("revision");
    const std::int64_t previous = std::holds_alternative<std::int64_t>(r) ? std::get<std::int64_t>(r) : 0;
    return std::max<std::int64_t>(1, previous + 1);
}

bool is_top_level(const RecordRef& row)
{
    return RecordMapper::kind_of_table(row.table()).has_value();
}

} // namespace

void SyncEngine::before_flush(Session& session, const FlushContext& context)
{
    if (capture_off(session)) {
        return;
    }
    // Fresh lists at every flush: a flush that failed leaves nothing behind for the next one.
    Targets targets;
    Deletes deletes;
    Written written;
    // The flush's own list, unless a listener before this one may have changed records since it was made:
    // listing them again would compare every tracked record once more.
    std::vector<RecordRef> listed;
    std::size_t first_dirty = context.new_count;
    std::size_t first_deleted = context.new_count + context.changed_count;
    if (context.listeners_before != 0) {
        listed = session.new_records();
        first_dirty = listed.size();
        for (auto& r : session.dirty()) {
            listed.push_back(std::move(r));
        }
        first_deleted = listed.size();
        for (auto& r : session.deleted()) {
            listed.push_back(std::move(r));
        }
    }
    const std::vector<RecordRef>& candidates = context.listeners_before != 0 ? listed : context.instances;
    // A record being added is not in the file yet: looking it up for its lines would only read nothing.
    Targets adding;
    for (std::size_t i = 0; i < first_dirty; ++i) {
        if (is_top_level(candidates[i])) {
            adding.push_back(*RecordMapper::aggregate_for_instance(candidates[i]));
        }
    }
    std::sort(adding.begin(), adding.end());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const RecordRef& row = candidates[i];
        const bool marked_deleted = i >= first_deleted;
        const auto key = RecordMapper::aggregate_for_instance(row);
        if (!key) {
            continue;
        }
        const bool top = is_top_level(row);
        if (top && !marked_deleted) {
            written.emplace_back(*key, row);
        }
        // A written top-level row is its own aggregate and is stamped below.
        if (!(top && !marked_deleted) && !std::binary_search(adding.begin(), adding.end(), *key)) {
            m_mapper.touch_parent_for_nested(session, row);
            if (auto aggregate = m_mapper.entity(session, key->first, key->second)) {
                aggregate->set("originDeviceId", m_local_device_id);
            }
        }
        if (marked_deleted && top) {
            deletes[*key] = next_revision(row);
        }
        if (!marked_deleted) {
            row.set("originDeviceId", m_local_device_id);
        }
        const auto deleted_flag = row.get("isDeleted");
        if (top && std::holds_alternative<std::int64_t>(deleted_flag) && std::get<std::int64_t>(deleted_flag) != 0) {
            deletes[*key] = next_revision(row);
        }
        targets.push_back(std::move(*key));
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    session.info()[std::string(TARGETS_KEY)] = std::move(targets);
    session.info()[std::string(DELETES_KEY)] = std::move(deletes);
    std::sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Two objects of one row in a flush: which one the file holds is left to the read.
    Written once;
    once.reserve(written.size());
    for (std::size_t i = 0; i < written.size();) {
        std::size_t next = i + 1;
        while (next < written.size() && written[next].first == written[i].first) {
            ++next;
        }
        if (next == i + 1) {
            once.push_back(std::move(written[i]));
        }
        i = next;
    }
    session.info()[std::string(WRITTEN_KEY)] = std::move(once);
}

void SyncEngine::after_flush_postexec(Session& session)
{
    if (capture_off(session)) {
        return;
    }
    Targets targets;
    Deletes deletes;
    Written written;
    auto& info = session.info();
    if (auto found = info.find(std::string(WRITTEN_KEY)); found != info.end()) {
        if (auto* w = std::any_cast<Written>(&found->second)) {
            written = std::move(*w);
        }
        info.erase(found);
    }
    if (auto found = info.find(std::string(TARGETS_KEY)); found != info.end()) {
        if (auto* t = std::any_cast<Targets>(&found->second)) {
            targets = std::move(*t);
        }
        info.erase(found);
    }
    if (auto found = info.find(std::string(DELETES_KEY)); found != info.end()) {
        if (auto* d = std::any_cast<Deletes>(&found->second)) {
            deletes = std::move(*d);
        }
        info.erase(found);
    }
    if (targets.empty()) {
        return;
    }
    FlagScope emitting(session, EMIT_FLAG);
    const CaptureCache cache(session, targets.size());
    sync_detail::LogRows rows;
    // A large flush asks once per kind whether any payload of it was kept (a shop that never received one from a
    // phone has none), instead of once per record.
    std::map<std::string, bool, std::less<>> kept_payloads;
    const bool ask_kinds = targets.size() >= MANY_TARGETS;
    // The wire time keeps whole seconds: written again only when the second changes.
    std::chrono::sys_seconds occurred_second {};
    std::string occurred_at;
    for (const auto& key : targets) {
        const auto& [record_type, record_id] = key;
        const auto in_flush = written_of(written, key);
        const bool from_flush = in_flush != written.end() && session.contains(in_flush->second.object().get());
        const auto row =
            from_flush ? std::optional<RecordRef>(in_flush->second) : m_mapper.entity(session, record_type, record_id);
        const auto deleted_flag = row ? row->get("isDeleted") : persistence::Value();
        const bool deleted =
            !row || (std::holds_alternative<std::int64_t>(deleted_flag) && std::get<std::int64_t>(deleted_flag) != 0);
        SyncOperation operation;
        operation.operation_id = uuid::uuid7();
        operation.record_type = record_type;
        operation.record_id = record_id;
        operation.origin_device_id = m_local_device_id;
        const DateTime occurred = now();
        if (occurred_at.empty() || std::chrono::floor<std::chrono::seconds>(occurred) != occurred_second) {
            occurred_second = std::chrono::floor<std::chrono::seconds>(occurred);
            occurred_at = wire_time(occurred);
        }
        operation.occurred_at = occurred_at;
        sync_detail::OperationDigests digests;
        if (deleted) {
            const auto remembered = deletes.find(key);
            operation.kind = "DELETE";
            operation.revision = remembered != deletes.end()
                ? remembered->second
                : std::max<std::int64_t>(1, _known_revision(session, record_type, record_id) + 1);
            digests = operation_digests(operation);
        } else {
            std::optional<SerializedRecord> serialized;
            try {
                auto kept = kept_payloads.find(record_type);
                if (kept == kept_payloads.end()) {
                    kept =
                        kept_payloads.emplace(record_type, !ask_kinds || any_kept_payload(session, record_type)).first;
                }
                serialized = m_mapper.serialize_row(session, record_type, *row, kept->second);
                operation.kind = "UPSERT";
                const auto stored_revision = row->get("revision");
                operation.revision = std::holds_alternative<std::int64_t>(stored_revision)
                    ? std::max<std::int64_t>(1, std::get<std::int64_t>(stored_revision))
                    : 1;
                operation.payload = std::move(serialized->payload);
                operation.attachment_hashes = std::move(serialized->attachment_hashes);
                digests = operation_digests(operation);
            } catch (const ValueError& error) {
                // The user's save stands; this record is not offered to the phones until it serialises.
                logger().warning(
                    "Registro %s:%s sin operación de sincronización: %s", record_type, record_id, error.what());
                continue;
            }
        }
        if (deleted) {
            // A fresh id: the log cannot hold it yet.
            write_log_row(session, operation, true, digests.payload_envelope, digests.operation_hash, Logged::Absent);
            _record_applied_state(session, operation, digests.content_hash);
            continue;
        }
        add_log_rows(session, rows, std::move(operation), digests);
        rows.write_full_runs(session);
    }
    rows.write(session);
}

void SyncEngine::add_log_rows(
    Session& session, sync_detail::LogRows& rows, SyncOperation&& operation, sync_detail::OperationDigests& digests)
{
    rows.add_revision(operation, std::move(digests.content_hash));
    rows.add_raise(operation.record_type, operation.record_id, operation.revision);
    rows.add_operation(std::move(operation),
        to_value(_allocate_oplog_time(session)),
        std::move(digests.payload_envelope),
        std::move(digests.operation_hash),
        to_value(now()));
}

namespace {

// The records that may still need seeding, kept by triggers that live in the file: every writer (this
// program, an older one, a tool, a restore) lists the records it inserts, and a revision written takes its
// record off the list, a revision removed puts it back. A start seeds what is listed instead of asking every
// record of the shop whether it has a revision. A listed record that has a revision or is gone is only a
// leftover and leaves the list when seeding reads it.
constexpr std::string_view SEED_LIST = "qor_sync_seed_pending";
constexpr std::string_view SEED_TRIGGER_PREFIX = "qor_sync_seed_";
constexpr std::array<std::string_view, 3> REVISION_TRIGGERS = {
    "qor_sync_seed_revision_insert", "qor_sync_seed_revision_rekey", "qor_sync_seed_revision_delete"
};

std::string seed_trigger(std::string_view table, std::string_view event)
{
    return std::string(SEED_TRIGGER_PREFIX) + std::string(table) + "_" + std::string(event);
}

/// The anti-join that lists a kind's records without a revision: the whole list when a kind's triggers are
/// missing (a file this program never started, or one whose table was rebuilt without them).
std::string unlisted_records(std::string_view kind, std::string_view table)
{
    return "INSERT OR IGNORE INTO " + std::string(SEED_LIST) + " (recordType, recordId) SELECT '" + std::string(kind)
        + "', t.id FROM " + std::string(table)
        + " t WHERE typeof(t.id) = 'text' AND NOT EXISTS (SELECT 1 FROM record_revisions r WHERE r.recordType = '"
        + std::string(kind) + "' AND r.recordId = t.id)";
}

/// Makes the list authoritative: each step below is its own transaction, so a stop in between leaves kinds
/// without their triggers, and the next start lists those again. False for a file of a newer program, which
/// is left as that program made it and seeded by asking every record.
bool ensure_seed_list(const SessionFactory& factory)
{
    std::set<std::string, std::less<>> triggers;
    bool listed = false;
    {
        Session session = factory();
        const auto version = session.scalar("PRAGMA user_version");
        if (version && std::holds_alternative<std::int64_t>(*version)
            && std::get<std::int64_t>(*version) > TARGET_SCHEMA_VERSION) {
            return false;
        }
        for (const auto& row : session.execute(
                 "SELECT type, name FROM sqlite_master WHERE (type = 'trigger' AND name LIKE 'qor\\_sync\\_seed\\_%' "
                 "ESCAPE '\\') OR (type = 'table' AND name = ?)",
                 { std::string(SEED_LIST) })) {
            const auto& name = std::get<std::string>(row[1]);
            if (std::get<std::string>(row[0]) == "table") {
                listed = true;
            } else {
                triggers.insert(name);
            }
        }
    }
    const bool revisions_tracked =
        listed && std::all_of(REVISION_TRIGGERS.begin(), REVISION_TRIGGERS.end(), [&triggers](std::string_view name) {
            return triggers.count(name) != 0;
        });
    if (!revisions_tracked) {
        // A revision removed while nothing watched may have left any record unlisted: every kind is listed again.
        Session session = factory();
        session.ensure_write_transaction();
        session.execute("CREATE TABLE IF NOT EXISTS " + std::string(SEED_LIST)
            + " (recordType TEXT NOT NULL, recordId TEXT NOT NULL, PRIMARY KEY (recordType, recordId)) WITHOUT ROWID");
        for (const auto kind : TOP_LEVEL_KINDS) {
            const auto table = RecordMapper::table_of_kind(kind);
            for (const char* event : { "insert", "rekey" }) {
                session.execute("DROP TRIGGER IF EXISTS " + seed_trigger(table, event));
                triggers.erase(seed_trigger(table, event));
            }
        }
        const std::string list(SEED_LIST);
        session.execute("CREATE TRIGGER IF NOT EXISTS qor_sync_seed_revision_insert AFTER INSERT ON record_revisions "
                        "BEGIN DELETE FROM "
            + list + " WHERE recordType = NEW.recordType AND recordId = NEW.recordId; END");
        session.execute("CREATE TRIGGER IF NOT EXISTS qor_sync_seed_revision_rekey AFTER UPDATE OF recordType, "
                        "recordId ON record_revisions BEGIN INSERT OR IGNORE INTO "
            + list + " (recordType, recordId) VALUES (OLD.recordType, OLD.recordId); DELETE FROM " + list
            + " WHERE recordType = NEW.recordType AND recordId = NEW.recordId; END");
        session.execute("CREATE TRIGGER IF NOT EXISTS qor_sync_seed_revision_delete AFTER DELETE ON record_revisions "
                        "BEGIN INSERT OR IGNORE INTO "
            + list + " (recordType, recordId) VALUES (OLD.recordType, OLD.recordId); END");
        session.commit();
    }
    for (const auto kind : TOP_LEVEL_KINDS) {
        const auto table = RecordMapper::table_of_kind(kind);
        const auto insert = seed_trigger(table, "insert");
        const auto rekey = seed_trigger(table, "rekey");
        if (triggers.count(insert) != 0 && triggers.count(rekey) != 0) {
            continue;
        }
        const std::string add = " BEGIN INSERT OR IGNORE INTO " + std::string(SEED_LIST)
            + " (recordType, recordId) VALUES ('" + std::string(kind) + "', NEW.id); END";
        Session session = factory();
        session.ensure_write_transaction();
        session.execute("CREATE TRIGGER IF NOT EXISTS " + insert + " AFTER INSERT ON " + std::string(table)
            + " WHEN typeof(NEW.id) = 'text'" + add);
        // A writer that sets every column of a row on each save gives the same id again: that is no new record.
        session.execute("CREATE TRIGGER IF NOT EXISTS " + rekey + " AFTER UPDATE OF id ON " + std::string(table)
            + " WHEN typeof(NEW.id) = 'text' AND NEW.id IS NOT OLD.id" + add);
        session.execute(unlisted_records(kind, table));
        session.commit();
    }
    return true;
}

} // namespace

namespace {

/// Page cache of the seeding connection while it seeds, in KiB: enough for the indexes of the log and of the
/// revisions by their random ids at a million records, so that a step writes each of their pages once.
constexpr std::int64_t SEED_CACHE_KIB = 131072;
/// Listed ids read at once; the session lets go of the records it loaded after each such part, since no
/// later flush needs to look at them.
constexpr std::int64_t SEED_READ_PART = 1024;

/// The seeding connection's settings for as long as it seeds: the large page cache, and no checkpoint at
/// each step's commit, so that an index page several steps change reaches the file once, at the end. The
/// connection's own settings come back however seeding ends.
class SeedingSettings
{
public:
    explicit SeedingSettings(Connection& connection)
        : m_connection(connection)
        , m_settings(connection, "tras la siembra")
    {
        m_settings.set("cache_size", "-" + std::to_string(SEED_CACHE_KIB));
        m_settings.set("wal_autocheckpoint", "0");
        // Each write of a record's rows keeps a few pages to undo it by; in a file, that is a write of its own.
        m_settings.set("temp_store", "MEMORY");
    }

    /// Copies what the steps wrote into the file and empties the write-ahead log. A reader still on an older
    /// state leaves the rest to the next checkpoint.
    void checkpoint()
    {
        static_cast<void>(m_connection.rows("PRAGMA wal_checkpoint(TRUNCATE)"));
    }

private:
    Connection& m_connection;
    persistence::ConnectionSettings m_settings;
};

} // namespace

std::int64_t SyncEngine::seed_existing_records()
{
    const bool listed = ensure_seed_list(m_factory);
    const auto largest = static_cast<std::int64_t>(std::max<std::size_t>(1, m_options.seed_max_batch_size));
    auto step = std::min(largest, static_cast<std::int64_t>(std::max<std::size_t>(1, m_options.seed_batch_size)));
    std::int64_t seeded = 0;
    Session session = m_factory();
    FlagScope emitting(session, EMIT_FLAG);
    SeedingSettings settings(session.connection());
    try {
        seeded = seed_steps(session, listed, step, largest);
    } catch (...) {
        // Outside a transaction, so that the connection's settings can be put back.
        session.rollback();
        throw;
    }
    settings.checkpoint();
    return seeded;
}

std::int64_t SyncEngine::seed_steps(Session& session, bool listed, std::int64_t step, std::int64_t largest)
{
    std::int64_t seeded = 0;
    for (const auto kind : TOP_LEVEL_KINDS) {
        // The listed ids (in a newer program's file, every id without a revision) in id order from a cursor: a
        // record that cannot be logged is passed by (and stays listed for the next start) instead of being
        // asked for again, and each step is its own transaction.
        const std::string table(RecordMapper::table_of_kind(kind));
        const std::string sql = listed
            ? "SELECT p.recordId, EXISTS (SELECT 1 FROM record_revisions r WHERE r.recordType = p.recordType AND "
              "r.recordId = p.recordId), EXISTS (SELECT 1 FROM "
                + table + " t WHERE t.id = p.recordId) FROM " + std::string(SEED_LIST)
                + " p WHERE p.recordType = ?1 AND p.recordId > ?2 ORDER BY p.recordId LIMIT ?3"
            : "SELECT t.id, 0, 1 FROM " + table
                + " t WHERE typeof(t.id) = 'text' AND t.id > ?2 AND NOT EXISTS (SELECT 1 FROM record_revisions r "
                  "WHERE r.recordType = ?1 AND r.recordId = t.id) ORDER BY t.id LIMIT ?3";
        const std::string settle = "DELETE FROM " + std::string(SEED_LIST) + " WHERE recordType = ? AND recordId = ?";
        std::string cursor;
        for (bool more = true; more;) {
            const auto deadline = std::chrono::steady_clock::now() + m_options.seed_step_time;
            session.ensure_write_transaction();
            std::int64_t read = 0;
            std::int64_t logged = 0;
            bool cut = false;
            // A step's ids are read a part at a time, so that a large step holds few of them at once.
            while (more && !cut && read < step) {
                const auto part = std::min(SEED_READ_PART, step - read);
                const auto rows = session.execute(sql, { std::string(kind), cursor, part });
                more = static_cast<std::int64_t>(rows.size()) == part;
                sync_detail::LogRows written;
                for (const auto& r : rows) {
                    cursor = std::get<std::string>(r[0]);
                    ++read;
                    const bool known = std::get<std::int64_t>(r[1]) != 0;
                    const bool present = std::get<std::int64_t>(r[2]) != 0;
                    if (known || !present) {
                        session.execute(settle, { std::string(kind), cursor });
                    } else if (seed_record(session, kind, cursor, written)) {
                        ++logged;
                    }
                    if (std::chrono::steady_clock::now() >= deadline) {
                        // The rest is read again by the next step, no larger than this one.
                        cut = true;
                        more = true;
                        break;
                    }
                }
                written.write(session);
                session.expunge_clean();
            }
            session.commit();
            seeded += logged;
            if (logged > 0 && m_options.seed_progress) {
                m_options.seed_progress(seeded);
            }
            step = cut ? std::max<std::int64_t>(1, read) : std::min(largest, step * 2);
        }
    }
    return seeded;
}

bool SyncEngine::seed_record(Session& session, std::string_view kind, const std::string& id, sync_detail::LogRows& rows)
{
    const auto row = m_mapper.entity(session, kind, id);
    if (!row) {
        return false;
    }
    SyncOperation operation;
    operation.operation_id = uuid::uuid7();
    operation.record_type = std::string(kind);
    operation.record_id = id;
    operation.origin_device_id = m_local_device_id;
    operation.occurred_at = wire_time(now());
    operation.revision = std::max<std::int64_t>(1, m_mapper.revision(session, kind, id));
    const auto deleted_flag = row->get("isDeleted");
    sync_detail::OperationDigests digests;
    if (std::holds_alternative<std::int64_t>(deleted_flag) && std::get<std::int64_t>(deleted_flag) != 0) {
        operation.kind = "DELETE";
        digests = operation_digests(operation);
    } else {
        try {
            auto serialized = m_mapper.serialize(session, kind, id);
            if (!serialized) {
                return false;
            }
            operation.kind = "UPSERT";
            operation.payload = std::move(serialized->payload);
            operation.attachment_hashes = std::move(serialized->attachment_hashes);
            digests = operation_digests(operation);
        } catch (const ValueError& error) {
            logger().warning("Registro %s:%s no sembrado: %s", std::string(kind), id, error.what());
            return false;
        }
    }
    if (operation.kind == "DELETE") {
        // A fresh id: the log cannot hold it yet.
        write_log_row(session, operation, true, digests.payload_envelope, digests.operation_hash, Logged::Absent);
        record_applied_state(session, operation, digests.content_hash, true);
        return true;
    }
    add_log_rows(session, rows, std::move(operation), digests);
    return true;
}

} // namespace qor::local_link
