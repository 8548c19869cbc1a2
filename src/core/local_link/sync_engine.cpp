#include "core/local_link/sync_engine.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/app/logging_config.hpp"
#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/server.hpp"
#include "core/persistence/connection_settings.hpp"
#include "core/persistence/migrations.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/bytes.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/memory.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using json::Value;

constexpr std::string_view TARGETS_KEY = "qor_local_link_targets";
constexpr std::string_view DELETES_KEY = "qor_local_link_deletes";
constexpr std::string_view WRITTEN_KEY = "qor_local_link_written";
constexpr std::string_view BOOTSTRAP_TYPE = "__bootstrap__";
// Beside the blobs: the digests of the bootstrap archives among them, one per line, so that a later start
// can remove those a phone never confirmed (the handing-out lives only in memory).
constexpr std::string_view BOOTSTRAP_LIST_FILE = ".bootstrap_archives";
constexpr std::size_t MAX_BOOTSTRAP_LIST_BYTES = 64 * 1024;
constexpr std::int64_t PAGE_ALLOWANCE = 256;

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

logging::Logger& logger()
{
    return logging::get_logger(SYNC_ENGINE_LOGGER);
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

/// Removes a session flag on every path out of a scope.
class FlagScope
{
public:
    FlagScope(Session& session, std::string_view key)
        : m_session(session)
        , m_key(key)
    {
        m_session.info()[m_key] = true;
    }
    ~FlagScope()
    {
        m_session.info().erase(m_key);
    }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    Session& m_session;
    std::string m_key;
};

/// The first `limit` code points of a text.
std::string first_characters(std::string_view text, std::size_t limit)
{
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < text.size() && count < limit) {
        const auto c = static_cast<unsigned char>(text[at]);
        at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return std::string(text.substr(0, std::min(at, text.size())));
}

int priority(std::string_view record_type)
{
    if (record_type == "client") {
        return 0;
    }
    if (record_type == "product" || record_type == "phone") {
        return 1;
    }
    if (record_type == "repair") {
        return 2;
    }
    if (record_type == "sale" || record_type == "invoice") {
        return 3;
    }
    if (record_type == "clientAccountMovement" || record_type == "cashClosure") {
        return 4;
    }
    if (record_type == "visualInspection") {
        return 5;
    }
    return 99;
}

Value conflict(const SyncOperation& operation, std::string_view code)
{
    json::Object out;
    out["operationId"] = operation.operation_id;
    out["status"] = "CONFLICT";
    out["code"] = std::string(code);
    return out;
}

Value status_result(const SyncOperation& operation, std::string_view status)
{
    json::Object out;
    out["operationId"] = operation.operation_id;
    out["status"] = std::string(status);
    return out;
}

std::int64_t to_limit(const Value& limit)
{
    const auto refuse = []() { return ValueError("Límite de sincronización inválido"); };
    const std::optional<std::int64_t> value = loose::read_whole_number(limit, "limit");
    if (!value || *value < 1 || *value > MAX_OPERATIONS_PER_MESSAGE) {
        throw refuse();
    }
    return *value;
}

/// Raised out of an operation applied inside its message's savepoint when the rules refuse it.
struct OperationRefused
{
};

/// Runs `work`, whose failure under the rules (a missing record, an attachment, a constraint, a value) refuses
/// the message's transaction as a whole.
template <class Work> void refusing_the_message(Work&& work)
{
    try {
        work();
    } catch (const MissingDependencyError&) {
        throw OperationRefused {};
    } catch (const AttachmentError&) {
        throw OperationRefused {};
    } catch (const IntegrityError&) {
        throw OperationRefused {};
    } catch (const ValueError&) {
        throw OperationRefused {};
    } catch (const TypeError&) {
        throw OperationRefused {};
    } catch (const OverflowError&) {
        throw OperationRefused {};
    }
}

std::optional<DateTime> time_of(const std::optional<DateTime>& t)
{
    return t;
}

} // namespace

SyncEngine::SyncEngine(SessionFactory session_factory,
    std::shared_ptr<AttachmentStore> attachments,
    std::string_view local_device_id,
    SyncEngineOptions options)
    : m_factory(std::move(session_factory))
    , m_attachments(attachments ? std::move(attachments) : std::make_shared<AttachmentStore>())
    , m_mapper(*m_attachments)
    , m_local_device_id(canonical_uuid(!local_device_id.empty() || options.device_store == nullptr
              ? std::string(local_device_id)
              : options.device_store->get_or_create_windows_device_id()))
    , m_options(options)
{
    remove_earlier_bootstraps();
    if (m_options.seed_existing) {
        seed_existing_records();
    }
    if (m_options.install_capture) {
        install_local_change_capture();
    }
}

SyncEngine::~SyncEngine()
{
    uninstall_local_change_capture();
}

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

/// A record written again after its delete: its tombstone below `revision` goes, as for every write.
void raise_tombstone(
    Session& session, persistence::Value record_type, persistence::Value record_id, persistence::Value revision)
{
    static const std::string RAISE =
        "DELETE FROM tombstones WHERE recordType = ? AND recordId = ? AND COALESCE(revision, 0) < ?";
    session.execute(RAISE, { std::move(record_type), std::move(record_id), std::move(revision) });
}

/// Appends `text` to the JSON array of texts being written in `list` (opened with '[' and closed by the caller):
/// a message's ids go to SQLite in one text without first being copied into values.
void append_to_text_list(std::string& list, std::string_view text)
{
    if (list.size() > 1) {
        list.push_back(',');
    }
    json::canonical_append_text(list, text);
}

/// The log's state of a record from the columns `known_state` and a push's reading ahead select.
template <class KnownState>
void read_log_state(const std::vector<persistence::Value>& row, std::size_t at, KnownState& known)
{
    if (std::holds_alternative<std::int64_t>(row[at])) {
        known.revision = std::get<std::int64_t>(row[at]);
    }
    if (std::holds_alternative<std::string>(row[at + 1]) && !std::get<std::string>(row[at + 1]).empty()) {
        known.content_hash = std::get<std::string>(row[at + 1]);
    }
    known.has_tombstone = std::get<std::int64_t>(row[at + 2]) != 0;
}

} // namespace

namespace sync_detail {

/// The new log rows and revisions of one flush or seeding part, written with one statement per table for each run of
/// rows: a statement per row cost more in its own steps than in the rows it wrote. Runs of fixed lengths, so
/// that each length's statement is prepared once per connection.
class LogRows
{
public:
    static constexpr std::size_t OPERATION_COLUMNS = 10;
    static constexpr std::size_t REVISION_COLUMNS = 7;

    /// The log row of `operation`, logged at `logged_at`.
    void add_operation(const SyncOperation& operation,
        persistence::Value logged_at,
        persistence::Value envelope,
        persistence::Value operation_hash,
        persistence::Value applied_at)
    {
        add_row<OPERATION_COLUMNS>(m_operations,
            operation.operation_id,
            operation.record_type,
            operation.record_id,
            operation.kind,
            operation.revision,
            operation.origin_device_id,
            std::move(logged_at),
            std::move(envelope),
            std::move(operation_hash),
            std::move(applied_at));
    }
    /// As above, the operation's texts moved into the row instead of copied.
    void add_operation(SyncOperation&& operation,
        persistence::Value logged_at,
        persistence::Value envelope,
        persistence::Value operation_hash,
        persistence::Value applied_at)
    {
        add_row<OPERATION_COLUMNS>(m_operations,
            std::move(operation.operation_id),
            std::move(operation.record_type),
            std::move(operation.record_id),
            std::move(operation.kind),
            operation.revision,
            std::move(operation.origin_device_id),
            std::move(logged_at),
            std::move(envelope),
            std::move(operation_hash),
            std::move(applied_at));
    }
    /// The revision `operation` leaves its record at, under a new time-ordered key.
    void add_revision(const SyncOperation& operation, persistence::Value content_hash)
    {
        // The operations of one flush share their time to the second: it is read once.
        if (m_updated_at_of != operation.occurred_at) {
            m_updated_at = to_value(db_time(operation.occurred_at));
            m_updated_at_of = operation.occurred_at;
        }
        add_row<REVISION_COLUMNS>(m_revisions,
            uuid::uuid7(),
            operation.record_type,
            operation.record_id,
            operation.revision,
            operation.origin_device_id,
            m_updated_at,
            std::move(content_hash));
    }
    /// A record written again after its delete: its tombstone below `revision` goes, as for every write.
    void add_raise(const std::string& record_type, const std::string& record_id, std::int64_t revision)
    {
        m_raises.emplace_back(record_type);
        m_raises.emplace_back(record_id);
        m_raises.emplace_back(revision);
    }
    void write(Session& session)
    {
        write_runs(session, operation_statements(), OPERATION_COLUMNS, m_operations);
        write_runs(session, revision_statements(), REVISION_COLUMNS, m_revisions);
        raise_tombstones(session);
    }
    /// As `write`, each value bound where it is instead of copied: for a caller whose transaction ends in a
    /// rollback should a statement fail (as a push's does), since the session is not told of the failure.
    void write_bound(Session& session)
    {
        write_in_place(session, operation_statements(), OPERATION_COLUMNS, m_operations);
        write_in_place(session, revision_statements(), REVISION_COLUMNS, m_revisions);
        raise_tombstones(session);
    }
    /// Writes the rows that fill a run of the longest length now, the rest with `write`: a flush of many records
    /// then holds one run of rows at a time instead of all of them (whose memory alone cost more than the rows).
    /// Only inside a flush, whose failure the session handles as any of its own statements'.
    void write_full_runs(Session& session)
    {
        if (m_operations.size() >= RUNS.front() * OPERATION_COLUMNS) {
            write_in_place(session, operation_statements(), OPERATION_COLUMNS, m_operations);
        }
        if (m_revisions.size() >= RUNS.front() * REVISION_COLUMNS) {
            write_in_place(session, revision_statements(), REVISION_COLUMNS, m_revisions);
        }
    }

private:
    template <std::size_t N, typename... Columns>
    static void add_row(std::vector<persistence::Value>& values, Columns&&... columns)
    {
        static_assert(sizeof...(Columns) == N);
        (values.emplace_back(std::forward<Columns>(columns)), ...);
    }
    static constexpr std::array<std::size_t, 4> RUNS = { 64, 16, 4, 1 };

    /// The statement of each run length.
    struct Statements
    {
        Statements(const std::string& start, std::size_t columns, const std::string& end)
        {
            std::string row = "(?";
            for (std::size_t i = 1; i < columns; ++i) {
                row += ", ?";
            }
            row += ")";
            for (std::size_t r = 0; r < RUNS.size(); ++r) {
                std::string sql = start;
                for (std::size_t i = 0; i < RUNS[r]; ++i) {
                    sql += (i == 0 ? "" : ", ") + row;
                }
                by_run[r] = sql + end;
            }
        }
        std::array<std::string, RUNS.size()> by_run;
    };

    static const Statements& operation_statements()
    {
        static const Statements statements("INSERT INTO sync_operations (operationId, recordType, recordId, kind, "
                                           "revision, originDeviceId, occurredAt, payloadJson, payloadSha256, "
                                           "appliedAt) VALUES ",
            OPERATION_COLUMNS,
            "");
        return statements;
    }
    static const Statements& revision_statements()
    {
        static const Statements statements("INSERT INTO record_revisions (id, recordType, recordId, revision, "
                                           "originDeviceId, updatedAt, contentSha256) VALUES ",
            REVISION_COLUMNS,
            " ON CONFLICT(recordType, recordId) DO UPDATE SET revision = excluded.revision, originDeviceId = "
            "excluded.originDeviceId, updatedAt = excluded.updatedAt, contentSha256 = excluded.contentSha256");
        return statements;
    }

    /// As `write_runs`, the values bound where they are instead of copied into the statement: they stay unchanged
    /// until it has run.
    static void write_in_place(
        Session& session, const Statements& statements, std::size_t columns, std::vector<persistence::Value>& values)
    {
        const std::size_t rows = values.size() / columns;
        std::size_t done = 0;
        for (std::size_t r = 0; r < RUNS.size(); ++r) {
            while (rows - done >= RUNS[r]) {
                session.connection()
                    .cached(statements.by_run[r])
                    .run_with_static(std::span(values).subspan(done * columns, RUNS[r] * columns));
                done += RUNS[r];
            }
        }
        values.clear();
    }

    void write_runs(
        Session& session, const Statements& statements, std::size_t columns, std::vector<persistence::Value>& values)
    {
        const std::size_t rows = values.size() / columns;
        std::size_t done = 0;
        auto& run = m_run;
        for (std::size_t r = 0; r < RUNS.size(); ++r) {
            while (rows - done >= RUNS[r]) {
                const auto first = values.begin() + static_cast<std::ptrdiff_t>(done * columns);
                run.assign(std::make_move_iterator(first),
                    std::make_move_iterator(first + static_cast<std::ptrdiff_t>(RUNS[r] * columns)));
                session.execute(statements.by_run[r], run);
                done += RUNS[r];
            }
        }
        values.clear();
    }

    void raise_tombstones(Session& session)
    {
        if (m_raises.empty()) {
            return;
        }
        // Most flushes find no tombstone at all: one look then spares a statement per record.
        static const std::string ANY = "SELECT EXISTS (SELECT 1 FROM tombstones)";
        const auto any = session.scalar(ANY);
        if (any && std::holds_alternative<std::int64_t>(*any) && std::get<std::int64_t>(*any) == 0) {
            m_raises.clear();
            return;
        }
        for (std::size_t i = 0; i + 2 < m_raises.size(); i += 3) {
            raise_tombstone(session, std::move(m_raises[i]), std::move(m_raises[i + 1]), std::move(m_raises[i + 2]));
        }
        m_raises.clear();
    }

    std::vector<persistence::Value> m_operations;
    std::vector<persistence::Value> m_revisions;
    std::vector<persistence::Value> m_raises;
    std::string m_updated_at_of;
    persistence::Value m_updated_at;
    std::vector<persistence::Value> m_run;
};

/// A record's kind and id, looked up as views of an operation's own texts.
using RecordView = std::pair<std::string_view, std::string_view>;

struct RecordViewHash
{
    using is_transparent = void;
    std::size_t operator()(RecordView key) const noexcept
    {
        const std::size_t kind = std::hash<std::string_view> {}(key.first);
        return kind ^ (std::hash<std::string_view> {}(key.second) + 0x9e3779b97f4a7c15 + (kind << 6) + (kind >> 2));
    }
};

struct RecordViewEqual
{
    using is_transparent = void;
    bool operator()(RecordView left, RecordView right) const noexcept
    {
        return left == right;
    }
};

/// What one transaction of a push holds back and what it read ahead. While it defers, the new log rows,
/// revisions and payloads of the message's upserts wait to be written together, until an operation on a
/// record they hold reads its state (a delete writes its own at once, and waits for nothing). The log's
/// state of every record of the message, and whether the record exists, is read with one statement per kind
/// before any is applied; a record's goes once an operation on it ran, and later ones read it again.
class PushBatch
{
public:
    explicit PushBatch(bool defers)
        : m_defers(defers)
    {
    }

    /// Reads the known state of the records of `order`'s operations (of the kinds the mapper knows).
    void read_known(Session& session,
        const std::vector<std::optional<SyncOperation>>& operations,
        const std::vector<std::size_t>& order)
    {
        std::map<std::string_view, std::string> ids;
        m_known.reserve(order.size());
        for (const std::size_t i : order) {
            const SyncOperation& operation = *operations[i];
            if (RecordMapper::supported_record_types().count(operation.record_type) != 0) {
                std::string& list = ids.try_emplace(operation.record_type, "[").first->second;
                append_to_text_list(list, operation.record_id);
            }
        }
        for (auto& [kind, kind_ids] : ids) {
            kind_ids.push_back(']');
            // The same columns as `known_state` reads for one record (the highest of two revisions as MAX over
            // both gives it), and whether the record has a row.
            const std::string read = "SELECT j.value, CASE WHEN r.revision IS NULL THEN t.revision WHEN t.revision "
                                     "IS NULL THEN r.revision ELSE max(r.revision, t.revision) END, r.contentSha256, "
                                     "t.rowid IS NOT NULL, EXISTS (SELECT 1 FROM \""
                + std::string(RecordMapper::table_of_kind(kind))
                + "\" WHERE id = j.value) FROM json_each(?2) j LEFT JOIN record_revisions r ON r.recordType = ?1 "
                  "AND r.recordId = j.value LEFT JOIN tombstones t ON t.recordType = ?1 AND t.recordId = j.value";
            for (const auto& row : session.execute(read, { std::string(kind), std::move(kind_ids) })) {
                SyncEngine::KnownState known;
                read_log_state(row, 1, known);
                known.record_exists = std::get<std::int64_t>(row[4]) != 0;
                m_known.insert_or_assign(RecordKey(std::string(kind), std::get<std::string>(row[0])), known);
            }
        }
    }

    /// The state read ahead for the record of `operation`, nullptr once an operation on it ran.
    [[nodiscard]] const SyncEngine::KnownState* known(const SyncOperation& operation) const
    {
        const auto found = m_known.find(RecordView(operation.record_type, operation.record_id));
        return found == m_known.end() ? nullptr : &found->second;
    }

    /// True when the log rows of `operation` wait here.
    [[nodiscard]] bool defers(const SyncOperation& operation) const
    {
        return m_defers && operation.kind != "DELETE";
    }
    /// True when the records `operation` writes are flushed here too. A record with children is flushed at
    /// once: a child it takes from another record of the message must be read as that one left it.
    [[nodiscard]] bool flushes_later(const SyncOperation& operation) const
    {
        return defers(operation) && RecordMapper::supported_record_types().count(operation.record_type) != 0
            && !RecordMapper::writes_children(operation.record_type);
    }
    [[nodiscard]] LogRows& log() noexcept
    {
        return m_log;
    }
    [[nodiscard]] mapper_detail::PayloadRows* payloads(const SyncOperation& operation) noexcept
    {
        return defers(operation) ? &m_payloads : nullptr;
    }

    /// Before `operation` is applied: writes what waits when the operation reads or writes state of its own,
    /// and when it is of another kind than the one before (records refer only to those of other kinds, which
    /// the message applies first, and a reference is looked up among the stored rows).
    void before(Session& session, const SyncOperation& operation)
    {
        if (!m_defers) {
            return;
        }
        if (!defers(operation) || operation.record_type != m_kind
            || m_waiting.find(RecordView(operation.record_type, operation.record_id)) != m_waiting.end()) {
            write(session);
        }
        m_kind = operation.record_type;
    }
    /// After `operation` ran, whatever its result.
    void after(const SyncOperation& operation)
    {
        const RecordView key(operation.record_type, operation.record_id);
        if (const auto found = m_known.find(key); found != m_known.end()) {
            m_known.erase(found);
        }
        if (defers(operation) && m_waiting.find(key) == m_waiting.end()) {
            m_waiting.emplace(operation.record_type, operation.record_id);
        }
    }
    /// Writes everything waiting: the records first, whose rows the log's triggers look at. A refusal
    /// that the operation's own statements would have met refuses the message, which goes again one operation
    /// at a time, each answered for itself.
    void write(Session& session)
    {
        if (m_defers) {
            refusing_the_message([&session] { session.flush(); });
            // Written now: holding them on would make every later flush of the push look at them again.
            session.expunge_clean();
        }
        m_log.write_bound(session);
        refusing_the_message([&] { m_payloads.write(session); });
        m_waiting.clear();
    }

private:
    bool m_defers;
    std::string m_kind;
    LogRows m_log;
    mapper_detail::PayloadRows m_payloads;
    std::unordered_set<RecordKey, RecordViewHash, RecordViewEqual> m_waiting;
    std::unordered_map<RecordKey, SyncEngine::KnownState, RecordViewHash, RecordViewEqual> m_known;
};

} // namespace sync_detail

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

// ---- the log --------------------------------------------------------------------------------------

std::string SyncEngine::_peer_id(std::string_view peer)
{
    return canonical_uuid(peer);
}

// The log's own rows are read and written with plain statements inside the caller's transaction (and
// savepoints): the session's change tracking would cost a scan of every row it holds at each flush.

std::int64_t SyncEngine::_known_revision(Session& session, std::string_view record_type, std::string_view record_id)
{
    const auto stored = session.scalar(
        "SELECT MAX(revision) FROM (SELECT revision FROM record_revisions WHERE recordType = ?1 AND recordId = ?2 "
        "UNION ALL SELECT revision FROM tombstones WHERE recordType = ?1 AND recordId = ?2)",
        { std::string(record_type), std::string(record_id) });
    std::int64_t known = 0;
    if (stored && std::holds_alternative<std::int64_t>(*stored)) {
        known = std::get<std::int64_t>(*stored);
    }
    return std::max(known, m_mapper.revision(session, record_type, record_id));
}

std::optional<std::string> SyncEngine::_known_content_hash(
    Session& session, std::string_view record_type, std::string_view record_id)
{
    const auto stored =
        session.scalar("SELECT contentSha256 FROM record_revisions WHERE recordType = ? AND recordId = ?",
            { std::string(record_type), std::string(record_id) });
    if (stored && std::holds_alternative<std::string>(*stored) && !std::get<std::string>(*stored).empty()) {
        return std::get<std::string>(*stored);
    }
    return stored_content_hash(session, record_type, record_id);
}

SyncEngine::KnownState SyncEngine::known_state(
    Session& session, std::string_view record_type, std::string_view record_id, const KnownState* read_before)
{
    static const std::string READ =
        "SELECT MAX(revision), (SELECT contentSha256 FROM record_revisions WHERE recordType = ?1 AND recordId = ?2), "
        "EXISTS (SELECT 1 FROM tombstones WHERE recordType = ?1 AND recordId = ?2) FROM (SELECT revision FROM "
        "record_revisions WHERE recordType = ?1 AND recordId = ?2 UNION ALL SELECT revision FROM tombstones WHERE "
        "recordType = ?1 AND recordId = ?2)";
    KnownState known;
    if (read_before != nullptr) {
        known = *read_before;
    } else {
        read_log_state(session.execute(READ, { std::string(record_type), std::string(record_id) }).front(), 0, known);
    }
    // As in `_known_revision`, the record's own revision counts too (as `RecordMapper::revision` reads it).
    const auto entity = read_before == nullptr || read_before->record_exists
        ? m_mapper.entity(session, record_type, record_id)
        : std::nullopt;
    known.record_exists = entity.has_value();
    std::int64_t own = 0;
    if (entity) {
        const auto value = entity->get("revision");
        own =
            std::holds_alternative<std::int64_t>(value) ? std::max<std::int64_t>(0, std::get<std::int64_t>(value)) : 0;
    }
    known.revision = std::max(known.revision, own);
    return known;
}

std::optional<std::string> SyncEngine::stored_content_hash(
    Session& session, std::string_view record_type, std::string_view record_id)
{
    const auto serialized = m_mapper.serialize(session, record_type, record_id);
    if (!serialized) {
        return std::nullopt;
    }
    return content_hash("UPSERT", serialized->payload, serialized->attachment_hashes);
}

namespace {

/// The columns of a log row as an operation, its time the source's when the envelope kept one.
SyncOperation rebuilt_columns(SyncOperationDB& row, std::optional<std::string>& source_occurred_at)
{
    SyncOperation operation;
    operation.operation_id = row.operationId;
    operation.record_type = std::move(row.recordType).value_or("");
    operation.record_id = std::move(row.recordId).value_or("");
    operation.kind = std::move(row.kind).value_or("");
    operation.revision = row.revision.value_or(0);
    operation.origin_device_id = std::move(row.originDeviceId).value_or("");
    operation.occurred_at = source_occurred_at ? std::move(*source_occurred_at)
                                               : (row.occurredAt ? wire_time(*row.occurredAt) : std::string());
    return operation;
}

/// The operation a log row holds, not yet validated.
SyncOperation rebuilt_operation(SyncOperationDB& row)
{
    Envelope envelope = decode_envelope(row.payloadJson);
    SyncOperation operation = rebuilt_columns(row, envelope.source_occurred_at);
    operation.payload = std::move(envelope.payload);
    operation.attachment_hashes = std::move(envelope.attachment_hashes);
    return operation;
}

/// The canonical wire text of a log row, validated as `to_wire` validates it. A stored canonical payload is
/// written into it as it is stored, without being read; any other stored text is read and written again.
std::string wire_text_of(SyncOperationDB& row)
{
    std::optional<StoredEnvelope> stored;
    if (row.payloadJson) {
        stored = split_canonical_envelope(*row.payloadJson);
    }
    if (!stored) {
        std::string text;
        json::canonical_append(text, rebuilt_operation(row).to_wire());
        return text;
    }
    SyncOperation operation = rebuilt_columns(row, stored->source_occurred_at);
    operation.attachment_hashes = std::move(stored->attachment_hashes);
    const std::string_view payload = stored->payload_text;
    if (!payload.empty()) {
        operation.payload = Value::from_canonical(std::string(payload));
    }
    operation.validate(payload.size());
    return operation_wire_text(operation, payload.empty() ? std::string_view("null") : payload);
}

/// The log's newest row, by time and then operation id, of those `condition` keeps. The log's only index on its
/// times is by origin: the newest of each origin's newest, one seek per origin, where ordering the whole log
/// read every row.
std::shared_ptr<SyncOperationDB> newest_logged(Session& session, const std::optional<persistence::Condition>& condition)
{
    static const std::string ORIGINS =
        "WITH RECURSIVE origins(device) AS (SELECT MIN(originDeviceId) FROM sync_operations UNION ALL SELECT "
        "(SELECT MIN(originDeviceId) FROM sync_operations WHERE originDeviceId > device) FROM origins WHERE "
        "device IS NOT NULL) SELECT device FROM origins WHERE device IS NOT NULL";
    std::shared_ptr<SyncOperationDB> newest;
    for (const auto& origin : session.execute(ORIGINS)) {
        auto query = session.query<SyncOperationDB>().where(col("originDeviceId") == origin.front());
        if (condition) {
            query.where(*condition);
        }
        auto found = query.order_by(desc(col("occurredAt"))).order_by(desc(col("operationId"))).first();
        if (found && found->occurredAt
            && (!newest || *newest->occurredAt < *found->occurredAt
                || (*newest->occurredAt == *found->occurredAt && newest->operationId < found->operationId))) {
            newest = std::move(found);
        }
    }
    return newest;
}

} // namespace

SyncOperation SyncEngine::_operation_from_db(const SyncOperationDB& row)
{
    SyncOperationDB copy = row;
    SyncOperation operation = rebuilt_operation(copy);
    operation.validate();
    return operation;
}

DateTime SyncEngine::_allocate_oplog_time(Session& session)
{
    std::lock_guard lock(m_lock);
    if (!m_last_oplog_time) {
        const auto newest = newest_logged(session, std::nullopt);
        if (newest && newest->occurredAt) {
            m_last_oplog_time = newest->occurredAt;
        }
    }
    DateTime candidate = now();
    if (m_last_oplog_time && candidate <= *m_last_oplog_time) {
        candidate = *m_last_oplog_time + std::chrono::microseconds(1);
    }
    m_last_oplog_time = candidate;
    return candidate;
}

void SyncEngine::_store_operation(Session& session, const SyncOperation& operation, bool applied)
{
    const auto digests = operation_digests(operation);
    write_log_row(session, operation, applied, digests.payload_envelope, digests.operation_hash, Logged::Unknown);
}

void SyncEngine::_store_operation(
    Session& session, const SyncOperation& operation, bool applied, const std::string& hash)
{
    write_log_row(session, operation, applied, payload_envelope(operation), hash, Logged::Unknown);
}

void SyncEngine::write_log_row(Session& session,
    const SyncOperation& operation,
    bool applied,
    const std::string& envelope,
    const std::string& hash,
    Logged logged)
{
    if (logged == Logged::Unknown) {
        static const std::string FIND = "SELECT appliedAt IS NULL FROM sync_operations WHERE operationId = ?";
        const auto rows = session.execute(FIND, { operation.operation_id });
        logged = rows.empty()                                   ? Logged::Absent
            : std::get<std::int64_t>(rows.front().front()) != 0 ? Logged::Unapplied
                                                                : Logged::Applied;
    }
    const persistence::Value applied_at = applied ? to_value(now()) : persistence::Value();
    if (logged == Logged::Absent) {
        static const std::string INSERT =
            "INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, originDeviceId, "
            "occurredAt, payloadJson, payloadSha256, appliedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        session.execute(INSERT,
            { operation.operation_id,
                operation.record_type,
                operation.record_id,
                operation.kind,
                operation.revision,
                operation.origin_device_id,
                to_value(_allocate_oplog_time(session)),
                envelope,
                hash,
                applied_at });
        return;
    }
    // A conflict stored again keeps its place; one that is now applied moves to the end of the log.
    const persistence::Value log_time =
        applied && logged == Logged::Unapplied ? to_value(_allocate_oplog_time(session)) : persistence::Value();
    static const std::string UPDATE =
        "UPDATE sync_operations SET recordType = ?, recordId = ?, kind = ?, revision = ?, originDeviceId = ?, "
        "occurredAt = COALESCE(?, occurredAt), payloadJson = ?, payloadSha256 = ?, appliedAt = ? WHERE operationId = ?";
    session.execute(UPDATE,
        { operation.record_type,
            operation.record_id,
            operation.kind,
            operation.revision,
            operation.origin_device_id,
            log_time,
            envelope,
            hash,
            applied_at,
            operation.operation_id });
}

void SyncEngine::_record_applied_state(
    Session& session, const SyncOperation& operation, const std::optional<std::string>& known_content_hash)
{
    record_applied_state(session,
        operation,
        known_content_hash ? *known_content_hash
                           : content_hash(operation.kind, operation.payload, operation.attachment_hashes),
        true);
}

void SyncEngine::record_applied_state(
    Session& session, const SyncOperation& operation, const std::string& content_hash, bool has_tombstone)
{
    const DateTime when = db_time(operation.occurred_at);
    static const std::string STATE =
        "INSERT INTO record_revisions (id, recordType, recordId, revision, originDeviceId, updatedAt, contentSha256) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(recordType, recordId) DO UPDATE SET revision = excluded.revision, "
        "originDeviceId = excluded.originDeviceId, updatedAt = excluded.updatedAt, "
        "contentSha256 = excluded.contentSha256";
    session.execute(STATE,
        { uuid::uuid7(),
            operation.record_type,
            operation.record_id,
            operation.revision,
            operation.origin_device_id,
            to_value(when),
            content_hash });
    if (operation.kind == "DELETE") {
        static const std::string TOMBSTONE =
            "INSERT INTO tombstones (id, recordType, recordId, revision, originDeviceId, deletedAt, expiresAt) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(recordType, recordId) DO UPDATE SET revision = "
            "excluded.revision, originDeviceId = excluded.originDeviceId, deletedAt = excluded.deletedAt, "
            "expiresAt = excluded.expiresAt";
        session.execute(TOMBSTONE,
            { uuid::uuid7(),
                operation.record_type,
                operation.record_id,
                operation.revision,
                operation.origin_device_id,
                to_value(when),
                to_value(when + std::chrono::hours(24 * TOMBSTONE_RETENTION_DAYS)) });
    } else if (has_tombstone) {
        raise_tombstone(session, operation.record_type, operation.record_id, operation.revision);
    }
}

std::optional<std::string> SyncEngine::_latest_cursor(Session& session)
{
    const auto newest = newest_logged(session, col("appliedAt").is_not_null());
    if (!newest || !newest->occurredAt) {
        return std::nullopt;
    }
    return encode_cursor(*newest->occurredAt, newest->operationId);
}

namespace {

/// A push's connection keeps its temporary data in memory while it applies a message: each statement of the
/// message's transaction keeps the pages it changes to undo it by, and once that journal outgrows 64 KiB in a
/// file every later statement writes each of its pages there again, two system calls a page.
class TemporaryDataInMemory
{
public:
    explicit TemporaryDataInMemory(Connection& connection)
        : m_settings(connection, "tras un envío")
    {
        m_settings.set("temp_store", "MEMORY");
    }

    /// The connection's own setting again; its transaction must have ended.
    void restore() noexcept
    {
        m_settings.restore();
    }

private:
    persistence::ConnectionSettings m_settings;
};

} // namespace

// ---- push -----------------------------------------------------------------------------------------

json::Value SyncEngine::apply_one(Session& session,
    const SyncOperation& operation,
    const sync_detail::LoggedEntries& logged,
    bool own_savepoint,
    sync_detail::PushBatch* batch)
{
    // Every operation here was read (and validated) by `SyncOperation::from_wire`. Each answer below stores the
    // operation once and records its state once, so those steps take the digests' texts.
    auto digests = operation_digests_of_read(operation);
    const std::string& incoming_operation_hash = digests.operation_hash;
    const auto entry = logged.find(operation.operation_id);
    if (entry != logged.end()) {
        const auto& stored_hash = entry->second.first;
        if (!std::holds_alternative<std::string>(stored_hash)
            || std::get<std::string>(stored_hash) != incoming_operation_hash) {
            return conflict(operation, "OPERATION_ID_REUSED");
        }
        if (entry->second.second) {
            return status_result(operation, "DUPLICATE");
        }
    }
    // From here the log holds this id not at all or as a conflict kept unapplied.
    KnownState known;
    const Logged in_log = entry == logged.end() ? Logged::Absent : Logged::Unapplied;
    sync_detail::LogRows* deferred = batch != nullptr && batch->defers(operation) ? &batch->log() : nullptr;
    const auto store = [&](bool applied) {
        if (deferred && in_log == Logged::Absent) {
            persistence::Value applied_at = applied ? to_value(now()) : persistence::Value();
            deferred->add_operation(operation,
                to_value(_allocate_oplog_time(session)),
                std::move(digests.payload_envelope),
                std::move(digests.operation_hash),
                std::move(applied_at));
            return;
        }
        write_log_row(session, operation, applied, digests.payload_envelope, incoming_operation_hash, in_log);
    };
    const auto record_applied = [&] {
        if (!deferred || operation.kind == "DELETE") {
            record_applied_state(session, operation, digests.content_hash, known.has_tombstone);
            return;
        }
        deferred->add_revision(operation, std::move(digests.content_hash));
        if (known.has_tombstone) {
            raise_tombstone(session, operation.record_type, operation.record_id, operation.revision);
        }
    };
    if (RecordMapper::supported_record_types().count(operation.record_type) == 0) {
        store(false);
        return conflict(operation, "UNSUPPORTED_RECORD_TYPE");
    }
    const auto invalid = [&](const std::string& message) {
        store(false);
        Value result = conflict(operation, "INVALID_RECORD");
        result["detail"] = first_characters(message, 240);
        return result;
    };
    const std::string& incoming = digests.content_hash;
    // The record has no row, as read with the message, and nothing wrote one since.
    bool absent = false;
    try {
        const KnownState* read_before = batch != nullptr ? batch->known(operation) : nullptr;
        absent = read_before != nullptr && !read_before->record_exists;
        known = known_state(session, operation.record_type, operation.record_id, read_before);
        // A time the log could not keep is refused now, before anything of the record is written.
        (void)db_time(operation.occurred_at);
    } catch (const ValueError& error) {
        return invalid(error.what());
    }
    if (!known.content_hash && known.record_exists) {
        if (batch != nullptr) {
            // The stored record is read with its children and payloads: none of them may still wait.
            batch->write(session);
        }
        try {
            known.content_hash = stored_content_hash(session, operation.record_type, operation.record_id);
        } catch (const ValueError& error) {
            return invalid(error.what());
        }
    }
    const std::int64_t known_revision = known.revision;
    const std::optional<std::string>& known_hash = known.content_hash;
    const auto with_revision = [&](Value result) {
        result["currentRevision"] = known_revision;
        return result;
    };
    if (operation.kind == "UPSERT" && RecordMapper::immutable_record_types().count(operation.record_type) != 0
        && known_revision > 0) {
        if (known_hash == incoming) {
            store(true);
            return status_result(operation, "DUPLICATE");
        }
        store(false);
        return with_revision(conflict(operation, "IMMUTABLE_EVENT_CHANGED"));
    }
    if (operation.revision < known_revision) {
        store(true);
        return with_revision(status_result(operation, "STALE"));
    }
    if (operation.revision == known_revision && known_revision > 0) {
        if (known_hash == incoming) {
            store(true);
            return status_result(operation, "DUPLICATE");
        }
        store(false);
        return with_revision(conflict(operation, "SAME_REVISION_DIFFERENT_CONTENT"));
    }
    json::Array missing;
    for (const auto& digest : operation.attachment_hashes) {
        if (!m_attachments->contains(digest)) {
            missing.emplace_back(digest);
        }
    }
    if (!missing.empty()) {
        store(false);
        Value result = conflict(operation, "ATTACHMENTS_REQUIRED");
        result["missingAttachmentHashes"] = std::move(missing);
        return result;
    }
    const auto apply = [&]() {
        if (operation.kind == "UPSERT") {
            m_mapper.apply_upsert(session,
                operation.record_type,
                operation.record_id,
                operation.payload ? *operation.payload : Value::object(),
                operation.revision,
                operation.origin_device_id,
                false,
                ApplyBatching {
                    .payloads = batch != nullptr ? batch->payloads(operation) : nullptr, .record_absent = absent });
        } else {
            m_mapper.apply_delete(session,
                operation.record_type,
                operation.record_id,
                operation.revision,
                operation.origin_device_id,
                db_time(operation.occurred_at),
                false);
        }
    };
    if (!own_savepoint) {
        // Inside the message's savepoint a refusal cannot be undone alone: the whole message goes back.
        refusing_the_message([&] {
            apply();
            if (batch == nullptr || !batch->flushes_later(operation)) {
                session.flush();
            }
        });
        store(true);
        record_applied();
        return status_result(operation, "APPLIED");
    }
    try {
        auto savepoint = session.begin_nested();
        apply();
        // Releasing the savepoint flushes the mapper's writes (a refused one raises here).
        savepoint.commit();
    } catch (const MissingDependencyError& error) {
        store(false);
        Value result = conflict(operation, "DEPENDENCY_REQUIRED");
        json::Object dependency;
        dependency["recordType"] = error.record_type();
        dependency["recordId"] = error.record_id();
        result["dependency"] = std::move(dependency);
        return result;
    } catch (const AttachmentError& error) {
        store(false);
        Value result = conflict(operation, "ATTACHMENT_INVALID");
        result["detail"] = first_characters(error.what(), 240);
        return result;
    } catch (const IntegrityError& error) {
        store(false);
        Value result = conflict(operation, "CONSTRAINT_VIOLATION");
        result["detail"] = first_characters(error.what(), 240);
        return result;
    } catch (const ValueError& error) {
        // Mapping errors, and malformed values that fit no column (a date out of range, a number
        // beyond 64 bits): this operation is refused, the push goes on.
        return invalid(error.what());
    } catch (const TypeError& error) {
        return invalid(error.what());
    } catch (const OverflowError& error) {
        return invalid(error.what());
    }
    store(true);
    record_applied();
    return status_result(operation, "APPLIED");
}

namespace {

/// What the log holds of the message's operation ids, read with one statement: an id is written only by its
/// own operation, and a message holds each id once.
sync_detail::LoggedEntries logged_entries(Session& session,
    const std::vector<std::optional<SyncOperation>>& operations,
    const std::vector<std::size_t>& order)
{
    std::string ids = "[";
    for (const std::size_t i : order) {
        append_to_text_list(ids, operations[i]->operation_id);
    }
    ids.push_back(']');
    static const std::string FIND = "SELECT operationId, payloadSha256, appliedAt IS NOT NULL FROM sync_operations "
                                    "WHERE operationId IN (SELECT value FROM json_each(?))";
    sync_detail::LoggedEntries logged;
    for (auto& row : session.execute(FIND, { std::move(ids) })) {
        const bool applied = std::holds_alternative<std::int64_t>(row[2]) && std::get<std::int64_t>(row[2]) != 0;
        logged.emplace(std::get<std::string>(row[0]), std::make_pair(std::move(row[1]), applied));
    }
    return logged;
}

} // namespace

json::Value SyncEngine::push(std::string_view peer, const json::Value& values)
{
    const std::string device = _peer_id(peer);
    if (!values.is_array() || values.size() < 1
        || values.size() > static_cast<std::size_t>(MAX_OPERATIONS_PER_MESSAGE)) {
        throw ValueError("syncPush debe contener entre 1 y 250 operaciones");
    }
    const auto& entries = values.as_array();
    std::vector<std::optional<SyncOperation>> operations(entries.size());
    std::vector<Value> results(entries.size());
    // The same entry met again in the message is answered as its first was (a phone keys results by id,
    // so it must see one answer), marked with that entry's index; only the first is applied. Other
    // content under an id already used is refused, as it is when the log holds the id: answering it as a
    // repeat would tell the phone that a record never stored was saved.
    // The keys view the ids of `operations` (an unreadable entry's in `unreadable_ids`), which stay where they are:
    // only a repeat, never a first entry, is dropped from `operations`.
    std::unordered_map<std::string_view, std::size_t> first_entry;
    first_entry.reserve(entries.size());
    std::vector<std::string> unreadable_ids(entries.size());
    std::vector<std::optional<std::size_t>> repeat_of(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string_view id;
        try {
            operations[i] = SyncOperation::from_wire(entries[i]);
            id = operations[i]->operation_id;
        } catch (const ValueError& error) {
            // One malformed entry is refused on its own when the phone can tell which one it is.
            const Value* raw_id = entries[i].find("operationId");
            const auto readable = raw_id && raw_id->is_string() ? uuid::normalize(raw_id->as_string()) : std::nullopt;
            if (!readable) {
                throw;
            }
            unreadable_ids[i] = std::move(*readable);
            id = unreadable_ids[i];
            json::Object result;
            result["operationId"] = std::string(id);
            result["status"] = "CONFLICT";
            result["code"] = "INVALID_RECORD";
            result["detail"] = first_characters(error.what(), 240);
            results[i] = Value(std::move(result));
        }
        const auto [first, fresh] = first_entry.emplace(id, i);
        if (fresh) {
            continue;
        }
        const std::optional<SyncOperation>& earlier = operations[first->second];
        if (!operations[i]) {
            // An unreadable entry keeps its own refusal, or repeats an unreadable first one.
            if (!earlier) {
                repeat_of[i] = first->second;
            }
            continue;
        }
        if (earlier && operation_hash(*earlier) == operation_hash(*operations[i])) {
            repeat_of[i] = first->second;
        } else {
            results[i] = conflict(*operations[i], "OPERATION_ID_REUSED");
        }
        operations[i].reset();
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (operations[i]) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&operations](std::size_t a, std::size_t b) {
        return priority(operations[a]->record_type) < priority(operations[b]->record_type);
    });
    Session session = m_factory();
    TemporaryDataInMemory temporary_data(session.connection());
    try {
        // The whole message in one transaction. Should the rules refuse one of its operations, the transaction
        // is undone and the message applied again with a savepoint per operation, so that only the refused
        // ones leave nothing but their log entry. The transaction holds nothing but the message, so rolling
        // it back undoes exactly the message, without the savepoint that would copy every page it changes
        // to a statement journal first.
        for (const bool own_savepoints : { false, true }) {
            // The database write lock first, then the engine's: the same order as a flushing screen.
            session.ensure_write_transaction();
            std::lock_guard lock(m_lock);
            // Nothing this session flushes is a local change: the phone's writes, the log and its state.
            FlagScope remote(session, REMOTE_WRITE_FLAG);
            // In one transaction the new log rows, revisions and payloads wait to be written together.
            sync_detail::PushBatch batch(!own_savepoints);
            const sync_detail::LoggedEntries logged = logged_entries(session, operations, order);
            try {
                batch.read_known(session, operations, order);
                for (const std::size_t i : order) {
                    const SyncOperation& operation = *operations[i];
                    if (operation.origin_device_id != device) {
                        results[i] = conflict(operation, "ORIGIN_DEVICE_MISMATCH");
                        continue;
                    }
                    batch.before(session, operation);
                    results[i] = apply_one(session, operation, logged, own_savepoints, &batch);
                    batch.after(operation);
                    if (!batch.flushes_later(operation)) {
                        // The operation's records are written by now: holding them on would make every later
                        // flush of the push look at them again.
                        session.expunge_clean();
                    }
                }
                batch.write(session);
            } catch (const OperationRefused&) {
                session.rollback();
                continue;
            }
            session.commit();
            break;
        }
    } catch (...) {
        session.rollback();
        temporary_data.restore();
        session.close();
        throw;
    }
    temporary_data.restore();
    session.close();
    json::Array acknowledged;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (repeat_of[i]) {
            Value repeated = results[*repeat_of[i]];
            repeated["repeatOf"] = static_cast<std::int64_t>(*repeat_of[i]);
            results[i] = std::move(repeated);
            continue;
        }
        const std::string& status = results[i].at("status").as_string();
        if (status == "APPLIED" || status == "DUPLICATE" || status == "STALE") {
            acknowledged.push_back(results[i].at("operationId"));
        }
    }
    json::Object reply;
    reply["type"] = "syncPushResult";
    reply["results"] = std::move(results);
    reply["acknowledgedOperationIds"] = std::move(acknowledged);
    return reply;
}

// ---- pull, acknowledgement, status, bootstrap -----------------------------------------------------

namespace {

/// The keyset read of one origin's rows after a log position: the (originDeviceId, occurredAt) index gives
/// them in log order, so SQLite stops after `LIMIT` of them however long the log is.
std::string origin_page_sql(bool after_cursor, std::size_t record_types)
{
    std::string sql = "SELECT operationId, recordType, recordId, kind, revision, originDeviceId, occurredAt, "
                      "payloadJson FROM sync_operations WHERE originDeviceId = ? AND appliedAt IS NOT NULL";
    if (after_cursor) {
        sql += " AND occurredAt >= ? AND (occurredAt > ? OR operationId > ?)";
    }
    if (record_types > 0) {
        sql += " AND recordType IN (?";
        for (std::size_t i = 1; i < record_types; ++i) {
            sql += ", ?";
        }
        sql += ")";
    }
    sql += " ORDER BY occurredAt, operationId LIMIT ?";
    return sql;
}

/// A column read as the record class reads it: text as it is, a number as its text, NULL as nothing.
void read_column(const Statement& stmt, int index, std::optional<std::string>& out)
{
    if (stmt.column_type_is_text(index)) {
        out.emplace(stmt.column_view(index));
    } else {
        persistence::detail::decode(stmt.column(index), out);
    }
}

/// One log row of a page, read without the session's identity map: a pull only reads.
SyncOperationDB read_log_row(const Statement& stmt)
{
    SyncOperationDB row;
    row.operationId = stmt.column_type_is_text(0) ? std::string(stmt.column_view(0)) : value_text(stmt.column(0));
    read_column(stmt, 1, row.recordType);
    read_column(stmt, 2, row.recordId);
    read_column(stmt, 3, row.kind);
    persistence::detail::decode(stmt.column(4), row.revision);
    read_column(stmt, 5, row.originDeviceId);
    if (stmt.column_type_is_text(6)) {
        row.occurredAt = parse_stored(stmt.column_view(6));
    } else {
        persistence::detail::decode(stmt.column(6), row.occurredAt);
    }
    // Without its log time a row has no place in the log, and the phone could not be given a cursor after it.
    if (!row.occurredAt) {
        throw ValueError("Operación almacenada inválida", "unreadable log time of operation " + row.operationId);
    }
    read_column(stmt, 7, row.payloadJson);
    return row;
}

} // namespace

json::Value SyncEngine::pull(
    std::string_view peer, const json::Value& cursor, const json::Value& limit, const json::Value& record_types)
{
    const std::string device = _peer_id(peer);
    const std::int64_t page_limit = to_limit(limit);
    const auto position = decode_cursor(cursor);
    std::vector<std::string> types;
    if (!record_types.is_null()) {
        if (!record_types.is_array() || record_types.size() > RecordMapper::supported_record_types().size()) {
            throw ValueError("Filtro de registros inválido");
        }
        std::vector<std::string> unsupported;
        for (const auto& entry : record_types.as_array()) {
            const std::string name = json::str(entry);
            if (!entry.is_string() || RecordMapper::supported_record_types().count(name) == 0) {
                unsupported.push_back(name);
            }
            types.push_back(name);
        }
        if (!unsupported.empty()) {
            throw ValueError(
                "Tipo de registro no compatible: " + *std::min_element(unsupported.begin(), unsupported.end()));
        }
    }
    Session session = m_factory();
    std::vector<SyncOperationDB> rows;
    {
        Connection& connection = session.connection();
        // The origins and their pages are read from one state of the log.
        ReadTransaction read(connection);
        // One keyset read per origin device, merged into log order: a page reads about limit + 1 rows per
        // origin however long the log is.
        std::vector<std::string> origins;
        Statement& first_origin = connection.cached("SELECT MIN(originDeviceId) FROM sync_operations");
        Statement& next_origin =
            connection.cached("SELECT MIN(originDeviceId) FROM sync_operations WHERE originDeviceId > ?");
        Statement* origin_query = &first_origin;
        while (true) {
            std::optional<std::string> origin;
            try {
                if (origin_query->step() && origin_query->column_type_is_text(0)) {
                    origin.emplace(origin_query->column_view(0));
                }
            } catch (...) {
                origin_query->reset();
                throw;
            }
            origin_query->reset();
            if (!origin) {
                break;
            }
            next_origin.bind(1, *origin);
            origin_query = &next_origin;
            if (*origin != device) {
                origins.push_back(std::move(*origin));
            }
        }
        const std::string cursor_at = position ? format_stored(position->first) : std::string();
        Statement& page_query = connection.cached(origin_page_sql(position.has_value(), types.size()));
        rows.reserve(origins.size() * static_cast<std::size_t>(page_limit + 1));
        for (const auto& origin : origins) {
            try {
                int at = 1;
                page_query.bind(at++, origin);
                if (position) {
                    page_query.bind(at++, cursor_at);
                    page_query.bind(at++, cursor_at);
                    page_query.bind(at++, position->second);
                }
                for (const auto& type : types) {
                    page_query.bind(at++, type);
                }
                page_query.bind(at, page_limit + 1);
                while (page_query.step()) {
                    rows.push_back(read_log_row(page_query));
                }
            } catch (...) {
                page_query.reset();
                throw;
            }
            page_query.reset();
        }
    }
    session.close();
    const auto log_order = [](const SyncOperationDB& a, const SyncOperationDB& b) {
        return std::tie(a.occurredAt, a.operationId) < std::tie(b.occurredAt, b.operationId);
    };
    if (!std::is_sorted(rows.begin(), rows.end(), log_order)) {
        std::sort(rows.begin(), rows.end(), log_order);
    }
    if (static_cast<std::int64_t>(rows.size()) > page_limit + 1) {
        rows.resize(static_cast<std::size_t>(page_limit + 1));
    }
    bool has_more = static_cast<std::int64_t>(rows.size()) > page_limit;
    json::Array page;
    page.reserve(rows.size());
    std::int64_t used = PAGE_ALLOWANCE;
    const SyncOperationDB* last = nullptr;
    for (std::size_t i = 0; i < rows.size() && static_cast<std::int64_t>(i) < page_limit; ++i) {
        // Rows this computer wrote are checked like any other.
        std::string wire = wire_text_of(rows[i]);
        const auto length = static_cast<std::int64_t>(wire.size());
        if (!page.empty() && used + length > MAX_PULL_RESPONSE_BYTES) {
            has_more = true;
            break;
        }
        page.push_back(Value::from_canonical(std::move(wire)));
        used += length;
        last = &rows[i];
    }
    json::Object reply;
    reply["type"] = "syncPullResult";
    reply["nextCursor"] = last ? Value(encode_cursor(*last->occurredAt, last->operationId)) : cursor;
    reply["operations"] = std::move(page);
    reply["hasMore"] = has_more;
    return reply;
}

json::Value SyncEngine::acknowledge(std::string_view peer, const json::Value& operation_ids, const json::Value& cursor)
{
    const std::string device = _peer_id(peer);
    if (!operation_ids.is_array() || operation_ids.size() > static_cast<std::size_t>(MAX_OPERATIONS_PER_MESSAGE)) {
        throw ValueError("Lista de confirmación inválida");
    }
    std::vector<std::string> ids;
    for (const auto& entry : operation_ids.as_array()) {
        ids.push_back(canonical_uuid(json::str(entry)));
    }
    (void)decode_cursor(cursor);
    Session session = m_factory();
    std::int64_t acknowledged = 0;
    try {
        if (!ids.empty()) {
            const auto rows = session.query<SyncOperationDB>()
                                  .where(col("operationId").in(ids))
                                  .where(col("appliedAt").is_not_null())
                                  .where(col("originDeviceId") != device)
                                  .all();
            acknowledged = static_cast<std::int64_t>(rows.size());
            std::map<std::string, std::shared_ptr<SyncOperationDB>> newest;
            for (const auto& row : rows) {
                auto& kept = newest[row->recordType.value_or("")];
                if (!kept
                    || std::tie(row->occurredAt, row->operationId) > std::tie(kept->occurredAt, kept->operationId)) {
                    kept = row;
                }
            }
            for (const auto& [record_type, row] : newest) {
                auto state = session.query<SyncStateDB>()
                                 .where(col("peerDeviceId") == device && col("recordType") == record_type)
                                 .first();
                if (!state) {
                    SyncStateDB created;
                    created.id = uuid::uuid4();
                    created.peerDeviceId = device;
                    created.recordType = record_type;
                    state = session.add(std::move(created));
                }
                state->lastOperationId = row->operationId;
                state->lastOccurredAt = time_of(row->occurredAt);
                state->updatedAt = now();
            }
        }
        session.commit();
    } catch (...) {
        session.rollback();
        session.close();
        throw;
    }
    session.close();
    json::Object reply;
    reply["type"] = "syncAckResult";
    reply["acknowledged"] = acknowledged;
    reply["cursor"] = cursor;
    return reply;
}

json::Value SyncEngine::status(std::string_view peer)
{
    const std::string device = _peer_id(peer);
    Session session = m_factory();
    const auto states =
        session.query<SyncStateDB>().where(col("peerDeviceId") == device).order_by(asc(col("recordType"))).all();
    const auto pending = session.query<SyncOperationDB>()
                             .where(col("appliedAt").is_null())
                             .where(col("originDeviceId") == device)
                             .count();
    session.close();
    json::Array list;
    for (const auto& state : states) {
        json::Object entry;
        entry["recordType"] = state->recordType.value_or("");
        entry["lastOperationId"] = state->lastOperationId ? Value(*state->lastOperationId) : Value();
        entry["lastOccurredAt"] = state->lastOccurredAt ? Value(wire_time(*state->lastOccurredAt)) : Value();
        list.emplace_back(std::move(entry));
    }
    json::Object reply;
    reply["type"] = "syncStatusResult";
    reply["schemaVersion"] = interop::SCHEMA_VERSION;
    reply["pendingConflicts"] = pending;
    reply["states"] = std::move(list);
    return reply;
}

void SyncEngine::forget_bootstrap(const std::string& digest)
{
    std::error_code ec;
    std::filesystem::remove(m_attachments->_final_path(digest), ec);
    m_bootstraps.erase(digest);
    record_bootstraps();
}

void SyncEngine::record_bootstraps()
{
    std::string list;
    for (const auto& [digest, archive] : m_bootstraps) {
        list += digest + "\n";
    }
    try {
        atomic_write(m_attachments->root() / BOOTSTRAP_LIST_FILE, list);
    } catch (const std::exception& error) {
        logger().warning("Lista de snapshots no guardada: %s", error.what());
    }
}

void SyncEngine::remove_earlier_bootstraps()
{
    const std::filesystem::path list_path = m_attachments->root() / BOOTSTRAP_LIST_FILE;
    std::string list;
    try {
        list = read_file(list_path, MAX_BOOTSTRAP_LIST_BYTES);
    } catch (const FileNotFoundError&) {
        return;
    } catch (const std::exception& error) {
        logger().warning("Lista de snapshots omitida: %s", error.what());
        return;
    }
    std::size_t removed = 0;
    for (const std::string& line : text::split_whitespace(list)) {
        try {
            const std::filesystem::path blob = m_attachments->_final_path(AttachmentStore::_validated_digest(line));
            std::error_code ec;
            removed += std::filesystem::remove(blob, ec) ? 1 : 0;
        } catch (const AttachmentError&) {
            // Not a digest: the list was written by no version of this program.
        }
    }
    std::error_code ec;
    std::filesystem::remove(list_path, ec);
    if (removed > 0) {
        logger().info("Snapshots de una sesión anterior eliminados | count=%s", std::to_string(removed));
    }
}

void SyncEngine::expire_bootstraps()
{
    // An archive stays while a phone it was handed to may still download it: until every such phone has
    // confirmed it or its handing-out has expired.
    const DateTime cutoff = now() - m_options.bootstrap_lifetime;
    for (auto it = m_bootstraps.begin(); it != m_bootstraps.end();) {
        const BootstrapArchive& archive = it->second;
        const bool awaited = std::any_of(archive.handed.begin(), archive.handed.end(), [&](const auto& handed) {
            return !archive.confirmed.contains(handed.first) && !(handed.second < cutoff);
        });
        const std::string digest = it->first;
        ++it;
        if (!awaited) {
            forget_bootstrap(digest);
        }
    }
}

json::Value SyncEngine::bootstrap(std::string_view peer)
{
    const std::string device = _peer_id(peer);
    // Declared first, so it runs last, once the shop's copies below are gone, refused or made: the heap's
    // free pages go back to the system instead of staying in this thread's arena at the peak's size.
    struct ReleaseAtEnd
    {
        ~ReleaseAtEnd()
        {
            memory::release_free_memory();
        }
    } release;
    std::optional<std::string> baseline;
    {
        Session session = m_factory();
        baseline = _latest_cursor(session);
        session.close();
    }
    if (m_options.before_bootstrap_archive) {
        m_options.before_bootstrap_archive();
    }
    Bytes content;
    std::vector<interop::OmittedImage> omitted;
    try {
        std::string archive;
        {
            // Stamped by the engine's clock: two phones asking for an unchanged shop get the same archive.
            interop::SnapshotAdapterOptions snapshot_options;
            snapshot_options.clock = m_clock;
            interop::SnapshotExport exported = interop::create_snapshot(m_factory, snapshot_options);
            archive = interop::dump_backup(exported.snapshot);
            omitted = std::move(exported.omitted);
        }
        content.assign(archive.begin(), archive.end());
    } catch (const std::exception& error) {
        // The link logs only the kind of the error; the sentence says which limit the shop exceeds.
        logger().warning("Snapshot inicial rechazado | error=%s | detail=%s",
            error_type_name(std::current_exception()),
            error.what());
        throw;
    }
    const std::string digest = AttachmentStore::digest_bytes(content);
    {
        // Registered before the file is (re)written: another phone confirming the same archive meanwhile
        // must not delete the file this phone is about to download.
        std::lock_guard lock(m_bootstrap_mutex);
        BootstrapArchive& handed = m_bootstraps[digest];
        handed.handed_at = now();
        handed.handed[device] = handed.handed_at;
        handed.confirmed.erase(device);
        m_confirmed_bootstraps.erase(device);
        record_bootstraps();
    }
    try {
        (void)m_attachments->put_bytes(content, MAX_BOOTSTRAP_BYTES);
    } catch (...) {
        std::lock_guard lock(m_bootstrap_mutex);
        const auto found = m_bootstraps.find(digest);
        if (found != m_bootstraps.end()) {
            found->second.handed.erase(device);
        }
        expire_bootstraps();
        throw;
    }
    {
        std::lock_guard lock(m_bootstrap_mutex);
        expire_bootstraps();
        // Keep only the newest few archives.
        while (m_bootstraps.size() > std::max<std::size_t>(1, m_options.max_bootstrap_archives)) {
            auto oldest = std::min_element(m_bootstraps.begin(), m_bootstraps.end(), [](const auto& a, const auto& b) {
                return a.second.handed_at < b.second.handed_at;
            });
            forget_bootstrap(oldest->first);
        }
    }
    // The records still name the pictures the archive could not carry, and its manifest lists them with
    // their digests: the phone fetches each one with "attachmentGet".
    for (const interop::OmittedImage& picture : omitted) {
        try {
            if (!m_attachments->contains(picture.sha256)) {
                (void)m_attachments->put_bytes(Bytes(picture.bytes.begin(), picture.bytes.end()), MAX_ATTACHMENT_BYTES);
            }
        } catch (const std::exception& error) {
            logger().warning(
                "Imagen omitida del snapshot no disponible | sha256=%s | detail=%s", picture.sha256, error.what());
        }
    }
    json::Object reply;
    reply["type"] = "syncBootstrapReady";
    reply["schemaVersion"] = interop::SCHEMA_VERSION;
    reply["sha256"] = digest;
    reply["totalSize"] = static_cast<std::int64_t>(content.size());
    reply["cursor"] = baseline ? Value(*baseline) : Value();
    return reply;
}

json::Value SyncEngine::bootstrap_ack(std::string_view peer, const json::Value& digest, const json::Value& cursor)
{
    const std::string device = _peer_id(peer);
    const std::string lowered = text::ascii_lower(json::str(digest));
    {
        // The phone's reply to its first confirmation may have been lost: it gets that reply again.
        std::lock_guard lock(m_bootstrap_mutex);
        const auto confirmed = m_confirmed_bootstraps.find(device);
        if (confirmed != m_confirmed_bootstraps.end() && confirmed->second.first == lowered) {
            return confirmed->second.second;
        }
    }
    if (!m_attachments->contains(lowered)) {
        throw ValueError("El snapshot confirmado no está disponible");
    }
    const auto position = decode_cursor(cursor);
    Session session = m_factory();
    try {
        auto state = session.query<SyncStateDB>()
                         .where(col("peerDeviceId") == device && col("recordType") == BOOTSTRAP_TYPE)
                         .first();
        if (!state) {
            SyncStateDB created;
            created.id = uuid::uuid4();
            created.peerDeviceId = device;
            created.recordType = std::string(BOOTSTRAP_TYPE);
            state = session.add(std::move(created));
        }
        if (position) {
            state->lastOccurredAt = position->first;
            state->lastOperationId = position->second;
        } else {
            state->lastOccurredAt = now();
            state->lastOperationId = std::nullopt;
        }
        state->updatedAt = now();
        session.commit();
    } catch (...) {
        session.rollback();
        session.close();
        throw;
    }
    session.close();
    json::Object reply;
    reply["type"] = "syncBootstrapAccepted";
    reply["cursor"] = cursor;
    {
        // This phone holds its copy now; the archive (a whole shop) leaves the disk once no other phone
        // it was handed to may still fetch it.
        std::lock_guard lock(m_bootstrap_mutex);
        m_confirmed_bootstraps[device] = { lowered, Value(reply) };
        const auto found = m_bootstraps.find(lowered);
        if (found != m_bootstraps.end()) {
            found->second.confirmed.insert(device);
            expire_bootstraps();
        }
    }
    return reply;
}

bool SyncEngine::runs_long(const json::Value& message)
{
    return message.is_object() && json::get_string(message, "type") == "syncBootstrapRequest";
}

// ---- dispatch -------------------------------------------------------------------------------------

std::optional<json::Value> SyncEngine::handle_message(const StoredLink& peer, const json::Value& message)
{
    if (!message.is_object()) {
        throw ValueError("Mensaje de sincronización inválido");
    }
    const Value* type_value = message.find("type");
    if (!type_value || !type_value->is_string()) {
        return std::nullopt;
    }
    const std::string& type = type_value->as_string();
    const auto get = [&message](std::string_view key, Value fallback) {
        const Value* found = message.find(key);
        return found ? *found : fallback;
    };
    const std::string& device = peer.mobile_device_id;
    if (type == "syncPush") {
        return push(device, get("operations", nullptr));
    }
    if (type == "syncPull") {
        return pull(device, get("cursor", nullptr), get("limit", 100), get("recordTypes", nullptr));
    }
    if (type == "syncAck") {
        return acknowledge(device, get("operationIds", Value::array()), get("cursor", nullptr));
    }
    if (type == "syncStatus") {
        return status(device);
    }
    if (type == "syncBootstrapRequest") {
        return bootstrap(device);
    }
    if (type == "syncBootstrapAck") {
        return bootstrap_ack(device, get("sha256", nullptr), get("cursor", nullptr));
    }
    if (type == "attachmentStatus") {
        const Value* total = message.find("totalSize");
        std::optional<Value> size;
        if (total && !total->is_null()) {
            size = *total;
        }
        const AttachmentStatus st =
            m_attachments->status(json::str(get("sha256", nullptr)), size, MAX_ATTACHMENT_BYTES);
        Value reply = st.to_wire();
        reply["type"] = "attachmentStatusResult";
        return reply;
    }
    if (type == "attachmentChunk") {
        const Bytes data = base64url_decode(json::str(get("data", "")));
        try {
            const AttachmentStatus st = m_attachments->write_chunk(json::str(get("sha256", nullptr)),
                get("totalSize", nullptr),
                get("offset", nullptr),
                data,
                json::str(get("chunkSha256", nullptr)),
                MAX_ATTACHMENT_BYTES);
            Value reply = st.to_wire();
            reply["type"] = "attachmentAck";
            reply["accepted"] = true;
            return reply;
        } catch (const AttachmentOffsetMismatch& mismatch) {
            json::Object reply;
            reply["type"] = "attachmentAck";
            reply["accepted"] = false;
            reply["code"] = "OFFSET_MISMATCH";
            reply["nextOffset"] = mismatch.next_offset();
            return Value(std::move(reply));
        }
    }
    if (type == "attachmentGet") {
        const std::string digest = json::str(get("sha256", nullptr));
        const Value offset_value = get("offset", 0);
        const AttachmentChunk chunk = m_attachments->read_chunk(digest, offset_value, get("maxBytes", MAX_CHUNK_BYTES));
        const std::int64_t offset =
            offset_value.is_int() ? offset_value.as_int() : mapper_detail::integer(offset_value, "offset");
        json::Object reply;
        reply["type"] = "attachmentData";
        reply["sha256"] = text::ascii_lower(digest);
        reply["totalSize"] = chunk.total_size;
        reply["offset"] = offset;
        reply["nextOffset"] = offset + static_cast<std::int64_t>(chunk.data.size());
        reply["data"] = base64url_encode(chunk.data);
        reply["chunkSha256"] = AttachmentStore::digest_bytes(chunk.data);
        reply["complete"] = chunk.complete;
        return Value(std::move(reply));
    }
    return std::nullopt;
}

} // namespace qor::local_link
