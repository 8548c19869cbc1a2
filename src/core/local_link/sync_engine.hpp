#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_link/access_contracts.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/record_mapper.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// Record synchronisation with linked phones: the operation log, the capture of local changes, push
/// with its conflict rules, pull behind cursors, acknowledgement, status, bootstrap and the attachment
/// messages.
namespace qor::local_link {

class AttachmentStore;

inline constexpr std::int64_t MAX_OPERATIONS_PER_MESSAGE = 250;
inline constexpr std::int64_t MAX_PULL_RESPONSE_BYTES = 7340032;
inline constexpr std::int64_t TOMBSTONE_RETENTION_DAYS = 365;
inline constexpr std::string_view SEMANTIC_NUMBER_TAG = "$qorNumber";
inline constexpr std::string_view SYNC_ENGINE_LOGGER = "qor_rarorive.local_link.sync_engine";

/// Session-information flags that switch the capture off for one session.
inline constexpr std::string_view REMOTE_WRITE_FLAG = "qor_local_link_remote";
inline constexpr std::string_view EMIT_FLAG = "qor_local_link_emit";

/// Pure rules of the engine, exposed for the tests.
namespace sync_detail {

/// The new log rows of one flush or seeding part, written together.
class LogRows;
/// What one transaction of a push holds back to write together, and what it read of its records at once.
class PushBatch;

/// For each operation id the log holds: its stored hash and whether it was applied.
using LoggedEntries = std::map<std::string, std::pair<persistence::Value, bool>, std::less<>>;

/// "%Y-%m-%dT%H:%M:%SZ", the fraction cut.
[[nodiscard]] std::string wire_time(DateTime utc);
/// "YYYY-MM-DDTHH:MM:SS.ffffffZ".
[[nodiscard]] std::string cursor_time(DateTime utc);
/// ISO text into naive UTC (an offset shifts it; none means local time). Throws ValueError.
[[nodiscard]] DateTime db_time(std::string_view text);

/// Plain positional decimal text, at most 28 significant digits (half to even), no exponent.
[[nodiscard]] std::string canonical_decimal(const json::Value& number);
/// Every number replaced by {"$qorNumber": its canonical decimal text}.
[[nodiscard]] json::Value semantic_hash_value(const json::Value& value);
/// What the change means: kind, payload and the sorted attachment digests, numbers by value.
[[nodiscard]] std::string content_hash(
    std::string_view kind, const std::optional<json::Value>& payload, std::vector<std::string> attachments);
/// SHA-256 of the canonical JSON of the whole wire operation.
[[nodiscard]] std::string operation_hash(const SyncOperation& operation);

/// The text kept in `payloadJson`: {"attachmentHashes", "payload", "sourceOccurredAt"} canonical.
[[nodiscard]] std::string payload_envelope(const SyncOperation& operation);
/// An operation's three canonical forms from one writing of its payload: the log's envelope text and both
/// digests, each equal to what the functions above give.
struct OperationDigests
{
    std::string payload_envelope;
    std::string operation_hash;
    std::string content_hash;
    bool operator==(const OperationDigests&) const = default;
};
/// Validates the operation as `to_wire` does (same errors), then writes its payload once for all three forms.
[[nodiscard]] OperationDigests operation_digests(const SyncOperation& operation);
/// The same for an operation `SyncOperation::from_wire` has just read and validated.
[[nodiscard]] OperationDigests operation_digests_of_read(const SyncOperation& operation);
struct Envelope
{
    std::optional<json::Value> payload;
    std::vector<std::string> attachment_hashes;
    std::optional<std::string> source_occurred_at;
};
[[nodiscard]] Envelope decode_envelope(const std::optional<std::string>& value);
/// An envelope as `decode_envelope` reads it, the payload left as its stored text.
struct StoredEnvelope
{
    /// Empty when there is no payload.
    std::string_view payload_text;
    std::vector<std::string> attachment_hashes;
    std::optional<std::string> source_occurred_at;
};
/// The envelope of a canonical stored text without reading its payload; nullopt for any other text (an
/// older or damaged one), which `decode_envelope` reads.
[[nodiscard]] std::optional<StoredEnvelope> split_canonical_envelope(std::string_view value);
/// The canonical wire object of an operation around its payload's canonical text ("null" for none),
/// as `canonical(operation.to_wire())` writes it.
[[nodiscard]] std::string operation_wire_text(const SyncOperation& operation, std::string_view payload_text);

[[nodiscard]] std::string encode_cursor(DateTime occurred_at, std::string_view operation_id);
/// nullopt for null or ""; ValueError "Cursor de sincronización inválido" for anything malformed.
[[nodiscard]] std::optional<std::pair<DateTime, std::string>> decode_cursor(const json::Value& value);
} // namespace sync_detail

/// A reply to one phone message, with the record types its push applied (the screens showing them read again).
struct SyncReply
{
    /// None for a message the engine does not serve.
    std::optional<json::Value> reply;
    /// As the phone named them; empty for any message but a push.
    std::set<std::string> applied_record_types {};
};

struct SyncEngineOptions
{
    bool install_capture = true;
    bool seed_existing = true;
    /// Bootstrap archives kept in the attachment store at once, and how long an unconfirmed one stays.
    std::size_t max_bootstrap_archives = 3;
    std::chrono::seconds bootstrap_lifetime = std::chrono::hours(24);
    /// Called on the thread that builds a bootstrap archive, just before it is written (tests hold it).
    std::function<void()> before_bootstrap_archive = nullptr;
    /// Where this computer's device id comes from when none is given.
    LinkedDeviceRegistry* device_store = nullptr;
    /// Records logged by the first transaction while seeding: a large backlog is committed in steps, so
    /// memory stays bounded and a stop between steps keeps what was done (the next start goes on from there).
    /// Each later step logs twice as many as the one before, up to `seed_max_batch_size`: few commits, since
    /// each one writes again every page of the log's indexes it touched, and an early first report.
    std::size_t seed_batch_size = 1000;
    std::size_t seed_max_batch_size = 262144;
    /// A step that has run this long is committed with what it logged so far, so that a slow disk still
    /// shows progress.
    std::chrono::milliseconds seed_step_time = std::chrono::seconds(15);
    /// Told the running count of records seeded after each committed step. Called on the seeding thread.
    std::function<void(std::int64_t seeded)> seed_progress {};
};

/// The one sync engine of the process. `handle_message` runs on the link loop; the capture runs on any
/// thread that flushes a session of the factory. The engine lock is always taken after the database
/// write lock (`ensure_write_transaction`), so a push and a flushing screen never wait for each other
/// in opposite orders.
class SyncEngine
{
public:
    /// `local_device_id` is this computer's id (any UUID form); when empty, the options' device store gives
    /// it. Seeds the log with every record it does not know yet, then installs the capture. Throws
    /// ValueError for an id that is no UUID (or when there is neither an id nor a store).
    SyncEngine(persistence::SessionFactory session_factory,
        std::shared_ptr<AttachmentStore> attachments,
        std::string_view local_device_id,
        SyncEngineOptions options = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    [[nodiscard]] const std::string& local_device_id() const noexcept
    {
        return m_local_device_id;
    }
    [[nodiscard]] RecordMapper& mapper() noexcept
    {
        return m_mapper;
    }
    [[nodiscard]] AttachmentStore& attachments() const noexcept
    {
        return *m_attachments;
    }

    /// The reply to one sync message, or nullopt for a type the engine does not serve. Throws
    /// ValueError "Mensaje de sincronización inválido" for a message that is no object, and every
    /// operation's own error.
    std::optional<json::Value> handle_message(const StoredLink& peer, const json::Value& message);
    /// The same reply, and for a push the record types of its operations answered "APPLIED".
    SyncReply reply_to(const StoredLink& peer, const json::Value& message);
    /// Whether serving `message` may take long (a bootstrap archive of the whole shop): callers on the
    /// link loop hand such messages to a worker thread. Any other message is served on the loop.
    [[nodiscard]] static bool runs_long(const json::Value& message);

    /// "syncPushResult" of a phone's operations: one result per entry, in request order. An operation id
    /// met again in the same message is not applied again: with the same operation hash its entry gets
    /// the first entry's result with "repeatOf" (that entry's index); with another, it is refused as
    /// "OPERATION_ID_REUSED". "acknowledgedOperationIds" names each id once.
    json::Value push(std::string_view peer, const json::Value& values);
    [[nodiscard]] json::Value pull(std::string_view peer,
        const json::Value& cursor = nullptr,
        const json::Value& limit = json::Value(100),
        const json::Value& record_types = nullptr);
    json::Value acknowledge(
        std::string_view peer, const json::Value& operation_ids, const json::Value& cursor = nullptr);
    [[nodiscard]] json::Value status(std::string_view peer);
    json::Value bootstrap(std::string_view peer);
    json::Value bootstrap_ack(std::string_view peer, const json::Value& digest, const json::Value& cursor);

    /// Logs every record the log does not know yet, in committed steps growing from the options' batch size;
    /// returns how many. Reads only the records listed as possibly unknown, so a start with nothing to log costs a
    /// few look-ups whatever the size of the shop.
    std::int64_t seed_existing_records();
    void install_local_change_capture();
    void uninstall_local_change_capture();

    // The log's own rules, exposed for the tests.
    [[nodiscard]] static std::string _peer_id(std::string_view peer);
    [[nodiscard]] std::int64_t _known_revision(
        persistence::Session& session, std::string_view record_type, std::string_view record_id);
    [[nodiscard]] std::optional<std::string> _known_content_hash(
        persistence::Session& session, std::string_view record_type, std::string_view record_id);
    [[nodiscard]] static SyncOperation _operation_from_db(const persistence::SyncOperationDB& row);
    void _store_operation(persistence::Session& session, const SyncOperation& operation, bool applied);
    /// As above with the operation hash already computed.
    void _store_operation(
        persistence::Session& session, const SyncOperation& operation, bool applied, const std::string& hash);
    DateTime _allocate_oplog_time(persistence::Session& session);
    void _record_applied_state(persistence::Session& session,
        const SyncOperation& operation,
        const std::optional<std::string>& known_content_hash = std::nullopt);
    [[nodiscard]] std::optional<std::string> _latest_cursor(persistence::Session& session);
    /// The clock of log times and stamps (tests inject one).
    void set_clock(const Clock* clock) noexcept
    {
        m_clock = clock ? clock : &SystemClock::instance();
    }

private:
    /// `push`, with the record types of the operations it applied.
    SyncReply push_applying(std::string_view peer, const json::Value& values);
    /// One operation's result under the conflict rules. With `own_savepoint` false the caller's transaction
    /// holds it, and a refusal raises instead of being answered (the caller applies again one by one). With
    /// `batch`, the record's state comes from what the batch read with the message (while no operation on the
    /// record ran), and when the batch defers, the new log row, revision and payloads of an upsert go there
    /// instead of being written: the caller writes them before anything reads them for that record.
    /// `logged` holds, for each operation id of the message the log already holds, its stored hash and
    /// whether it was applied.
    json::Value apply_one(persistence::Session& session,
        const SyncOperation& operation,
        const sync_detail::LoggedEntries& logged,
        bool own_savepoint,
        sync_detail::PushBatch* batch = nullptr);
    /// The steps of `seed_existing_records`, each one transaction of `session`, the first of `step` records
    /// and each later one twice the one before, up to `largest`.
    std::int64_t seed_steps(persistence::Session& session, bool listed, std::int64_t step, std::int64_t largest);
    /// Logs one record the log does not know, its rows added to `rows`; false when it cannot be logged (gone,
    /// or refused by the rules).
    bool seed_record(
        persistence::Session& session, std::string_view kind, const std::string& id, sync_detail::LogRows& rows);
    /// Adds the new log row and revision of an upsert with a fresh id, and clears a tombstone below it. The
    /// operation's texts move into its log row.
    void add_log_rows(persistence::Session& session,
        sync_detail::LogRows& rows,
        SyncOperation&& operation,
        sync_detail::OperationDigests& digests);
    /// What the log and the record itself say of a record before an operation on it is applied.
    struct KnownState
    {
        /// The highest revision the log, its tombstones or the record carry.
        std::int64_t revision = 0;
        /// The digest of the content the log last recorded, if it kept one.
        std::optional<std::string> content_hash;
        bool has_tombstone = false;
        bool record_exists = false;
    };
    /// The digest of the record as it is stored now, nullopt when there is no such record.
    [[nodiscard]] std::optional<std::string> stored_content_hash(
        persistence::Session& session, std::string_view record_type, std::string_view record_id);
    /// One read of the log's state (revision, digest, tombstone) and of the record's own revision. With
    /// `read_before`, the log's state and whether the record exists as read before, unchanged since.
    [[nodiscard]] KnownState known_state(persistence::Session& session,
        std::string_view record_type,
        std::string_view record_id,
        const KnownState* read_before = nullptr);
    friend class sync_detail::PushBatch;
    /// `_record_applied_state` with the digest known; `has_tombstone` false when the record is known to have none.
    void record_applied_state(persistence::Session& session,
        const SyncOperation& operation,
        const std::string& content_hash,
        bool has_tombstone);
    /// What the log is known to hold under an operation's id before its row is written.
    enum class Logged
    {
        Unknown,
        Absent,
        Unapplied,
        Applied
    };
    void write_log_row(persistence::Session& session,
        const SyncOperation& operation,
        bool applied,
        const std::string& envelope,
        const std::string& hash,
        Logged logged);
    void before_flush(persistence::Session& session, const persistence::FlushContext& context);
    void after_flush_postexec(persistence::Session& session);
    void forget_bootstrap(const std::string& digest);
    void expire_bootstraps();
    /// Writes the digests of the archives in the store to their list beside the blobs; a failure is logged.
    /// Caller holds `m_bootstrap_mutex`.
    void record_bootstraps();
    /// Removes the archives an earlier run listed: what it handed out is no longer awaited by anyone.
    void remove_earlier_bootstraps();
    [[nodiscard]] DateTime now() const
    {
        return m_clock->utc_now();
    }

    persistence::SessionFactory m_factory;
    std::shared_ptr<AttachmentStore> m_attachments;
    RecordMapper m_mapper;
    std::string m_local_device_id;
    SyncEngineOptions m_options;
    std::recursive_mutex m_lock;
    std::optional<DateTime> m_last_oplog_time;
    bool m_capture_installed = false;
    std::vector<persistence::ListenerId> m_listeners;
    const Clock* m_clock = &SystemClock::instance();
    /// One archive in the store: the phones it was handed to (with when) and those that confirmed it.
    struct BootstrapArchive
    {
        DateTime handed_at;
        std::map<std::string, DateTime> handed;
        std::set<std::string> confirmed;
    };
    std::mutex m_bootstrap_mutex;
    /// Bootstrap archives in the store, by digest.
    std::map<std::string, BootstrapArchive> m_bootstraps;
    /// Each phone's last confirmed archive and the answer it got, so a repeated confirmation gets it again.
    std::map<std::string, std::pair<std::string, json::Value>> m_confirmed_bootstraps;
};

} // namespace qor::local_link
