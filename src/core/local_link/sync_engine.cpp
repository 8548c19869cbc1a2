/*
 * Answers a peer's sync messages and keeps the SQL log behind them. A message enters through
 * reply_to, which picks a handler by its type and passes on the device id of the link. Operations
 * are stored in sync_operations under a local, strictly rising time that orders the log and forms
 * cursors, while record_revisions and tombstones hold the latest applied state and deletion of a
 * record. The log helpers work in the caller's session, so their writes belong to its transaction.
 * The constructor clears earlier bootstraps, then seeds, then installs change capture as the
 * options ask.
 */
#include "core/local_link/sync_engine.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/sync_engine_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/bytes.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using namespace sync_engine_internal;
using json::Value;

} // namespace

namespace sync_engine_internal {

logging::Logger& logger()
{
    return logging::get_logger(SYNC_ENGINE_LOGGER);
}

// Removes the tombstone only if its revision is lower than the given one, a missing revision
// counting as 0. Revision 5 clears a tombstone at 4 but leaves one at 5.
void raise_tombstone(
    Session& session, persistence::Value record_type, persistence::Value record_id, persistence::Value revision)
{
    static const std::string RAISE =
        "DELETE FROM tombstones WHERE recordType = ? AND recordId = ? AND COALESCE(revision, 0) < ?";
    session.execute(RAISE, { std::move(record_type), std::move(record_id), std::move(revision) });
}

} // namespace sync_engine_internal

// A missing attachment store is replaced by a new one because the mapper is built from the
// dereferenced pointer. The device store is asked for an id only when local_device_id is empty;
// without a device store the empty id goes to canonical_uuid as it is.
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
    // Runs even when the options left capture uninstalled.
    uninstall_local_change_capture();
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
    // Takes the highest of three sources: the applied state, the tombstone and the record itself.
    // With 4, 6 and 5 the answer is 6. If neither table has a row, MAX yields NULL and known stays
    // 0 until the record's own revision is considered.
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
    // A missing, null or empty stored hash falls back to hashing the record as it stands now,
    // which gives no value if the record cannot be serialized.
    if (stored && std::holds_alternative<std::string>(*stored) && !std::get<std::string>(*stored).empty()) {
        return std::get<std::string>(*stored);
    }
    return stored_content_hash(session, record_type, record_id);
}

// Collects revision, content hash and tombstone presence in one query. A caller that passes
// read_before skips that query, and also the entity lookup if read_before says the record does not
// exist, so nothing may have created the record since it was read.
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
        // An aggregate without GROUP BY returns exactly one row even when nothing matches, so
        // front() has a row for records the log has never seen.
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
        // A negative or non-integer revision counts as 0, so it cannot lower the one found in the
        // log.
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
    // Uses the same hash function as _record_applied_state, with the kind fixed to UPSERT, so a
    // live record can be compared with an applied upsert.
    return content_hash("UPSERT", serialized->payload, serialized->attachment_hashes);
}

namespace {

/// The columns of a log row as an operation, its time the source's when the envelope kept one.
SyncOperation rebuilt_columns(SyncOperationDB& row, std::optional<std::string>& source_occurred_at)
{
    // Moves the text columns out of the row, so the caller must not read them again; operationId
    // is copied and stays usable. NULL columns become empty strings or 0. The envelope's time is
    // preferred because the row's occurredAt is the local log time given by _allocate_oplog_time,
    // not the moment of the change.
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
    // Decoded first because the columns need the envelope's source time.
    Envelope envelope = decode_envelope(row.payloadJson);
    SyncOperation operation = rebuilt_columns(row, envelope.source_occurred_at);
    operation.payload = std::move(envelope.payload);
    operation.attachment_hashes = std::move(envelope.attachment_hashes);
    return operation;
}

} // namespace

// Builds the wire text of a log row, using up the row's columns. If the stored envelope splits as
// canonical text, the payload text is reused as it is; otherwise the envelope is decoded and the
// whole operation is serialized again.
std::string sync_engine_internal::wire_text_of(SyncOperationDB& row)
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
    // Without payload text the operation keeps its default payload and the wire text says null.
    if (!payload.empty()) {
        operation.payload = Value::from_canonical(std::string(payload));
    }
    operation.validate(payload.size());
    return operation_wire_text(operation, payload.empty() ? std::string_view("null") : payload);
}

namespace {

/// The log's newest row, by time and then operation id, of those `condition` keeps. The log's only index on its
/// times is by origin: the newest of each origin's newest, one seek per origin, where ordering the whole log
/// read every row.
std::shared_ptr<SyncOperationDB> newest_logged(Session& session, const std::optional<persistence::Condition>& condition)
{
    // Walks the distinct origins by jumping: start at the smallest id, then repeatedly take the
    // smallest one greater than the last. Rows from A, A, B and C give A, B, C. When none is left
    // MIN returns NULL, which stops the recursion and is filtered out at the end.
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
        // Rows without a time are passed over. On equal times the greater operation id wins,
        // matching the order within each origin's query, so the result does not depend on the
        // order of origins.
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
    // Rebuilding moves strings out of its argument, so it works on a copy and the caller's row
    // stays intact.
    SyncOperationDB copy = row;
    SyncOperation operation = rebuilt_operation(copy);
    operation.validate();
    return operation;
}

// Hands out log times that strictly rise within this engine, even if the clock stands still or
// steps back. The first call continues from the newest stored row. If the last time ended in
// .000005 and the clock says the same or earlier, the result ends in .000006. Without this, a new
// row could sort before a cursor already given out. A rolled-back transaction does not return its
// time, so gaps can occur.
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
    // The envelope and the hash come from one digest call; the other overload takes a hash the
    // caller already has and builds only the envelope.
    const auto digests = operation_digests(operation);
    write_log_row(session, operation, applied, digests.payload_envelope, digests.operation_hash, Logged::Unknown);
}

void SyncEngine::_store_operation(
    Session& session, const SyncOperation& operation, bool applied, const std::string& hash)
{
    write_log_row(session, operation, applied, payload_envelope(operation), hash, Logged::Unknown);
}

// Inserts or updates the row for an operation id. Passing anything but Unknown saves the lookup,
// but the value is not checked and alone decides between INSERT and UPDATE, so it must match the
// table within this session.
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
        // The query yields 1 for a row whose appliedAt is NULL, so nonzero means stored but not
        // applied.
        logged = rows.empty()                                   ? Logged::Absent
            : std::get<std::int64_t>(rows.front().front()) != 0 ? Logged::Unapplied
                                                                : Logged::Applied;
    }
    // When applied is false this is NULL, and the update below writes it too, clearing an earlier
    // applied time.
    const persistence::Value applied_at = applied ? to_value(now()) : persistence::Value();
    if (logged == Logged::Absent) {
        // The row's occurredAt is the newly allocated log time, not operation.occurred_at, so the
        // log follows the order of storing rather than the clocks of the devices.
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
    // COALESCE keeps the old time when log_time is NULL, which covers both a conflict stored again
    // and a row that was already applied.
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
    // Passes true for has_tombstone because it has not looked; the tombstone statement then runs
    // and simply matches nothing if there is none.
    record_applied_state(session,
        operation,
        known_content_hash ? *known_content_hash
                           : content_hash(operation.kind, operation.payload, operation.attachment_hashes),
        true);
}

// Overwrites the record's state without comparing revisions, so the caller must already have
// decided that this operation wins. On a conflict the existing row keeps its id, and the new uuid
// serves only for a first insert.
void SyncEngine::record_applied_state(
    Session& session, const SyncOperation& operation, const std::string& content_hash, bool has_tombstone)
{
    // This is the operation's own time, unlike the log time in sync_operations. Tombstone expiry
    // therefore counts from the deletion itself, not from its arrival here.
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
        // An applied operation that is not a delete lifts an older tombstone. Callers that pass
        // false for has_tombstone skip this, so they must know there is none.
        raise_tombstone(session, operation.record_type, operation.record_id, operation.revision);
    }
}

std::optional<std::string> SyncEngine::_latest_cursor(Session& session)
{
    // Rows stored but not applied are left out, so the cursor never points at a pending conflict.
    // The cursor holds the same time and id pair that newest_logged orders by; with no applied row
    // there is no cursor.
    const auto newest = newest_logged(session, col("appliedAt").is_not_null());
    if (!newest || !newest->occurredAt) {
        return std::nullopt;
    }
    return encode_cursor(*newest->occurredAt, newest->operationId);
}

bool SyncEngine::runs_long(const json::Value& message)
{
    // A message that is not an object counts as short, so dispatch_sync_message serves it inline
    // and reply_to raises its error there.
    return message.is_object() && json::get_string(message, "type") == "syncBootstrapRequest";
}

// ---- dispatch -------------------------------------------------------------------------------------

std::optional<json::Value> SyncEngine::handle_message(const StoredLink& peer, const json::Value& message)
{
    return reply_to(peer, message).reply;
}

// A message that is not an object throws, while an object with a missing, non-string or unknown
// type gets an empty reply. The device id comes from the link, not from the message, so a message
// cannot name another device to act for.
SyncReply SyncEngine::reply_to(const StoredLink& peer, const json::Value& message)
{
    if (!message.is_object()) {
        throw ValueError("Mensaje de sincronización inválido");
    }
    const Value* type_value = message.find("type");
    if (!type_value || !type_value->is_string()) {
        return SyncReply {};
    }
    const std::string& type = type_value->as_string();
    // The fallback applies only when the key is absent. A key present with null returns null, so a
    // limit of null reaches pull as null and not as 100.
    const auto get = [&message](std::string_view key, Value fallback) {
        const Value* found = message.find(key);
        return found ? *found : fallback;
    };
    const std::string& device = peer.mobile_device_id;
    if (type == "syncPush") {
        // The push builds its own SyncReply, since it also reports what it applied; the other
        // branches wrap a plain reply.
        return push_applying(device, get("operations", nullptr));
    }
    if (type == "syncPull") {
        return SyncReply { pull(device, get("cursor", nullptr), get("limit", 100), get("recordTypes", nullptr)) };
    }
    if (type == "syncAck") {
        return SyncReply { acknowledge(device, get("operationIds", Value::array()), get("cursor", nullptr)) };
    }
    if (type == "syncStatus") {
        return SyncReply { status(device) };
    }
    if (type == "syncBootstrapRequest") {
        return SyncReply { bootstrap(device) };
    }
    if (type == "syncBootstrapAck") {
        return SyncReply { bootstrap_ack(device, get("sha256", nullptr), get("cursor", nullptr)) };
    }
    if (type == "attachmentStatus") {
        const Value* total = message.find("totalSize");
        std::optional<Value> size;
        // An absent and a null totalSize are treated alike: the size stays unset.
        if (total && !total->is_null()) {
            size = *total;
        }
        const AttachmentStatus st =
            m_attachments->status(json::str(get("sha256", nullptr)), size, MAX_ATTACHMENT_BYTES);
        Value reply = st.to_wire();
        reply["type"] = "attachmentStatusResult";
        return SyncReply { std::move(reply) };
    }
    if (type == "attachmentChunk") {
        // Decoded outside the try block, which catches only offset mismatches, so malformed data
        // leaves as an exception instead of an acknowledgement.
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
            return SyncReply { std::move(reply) };
        } catch (const AttachmentOffsetMismatch& mismatch) {
            json::Object reply;
            reply["type"] = "attachmentAck";
            reply["accepted"] = false;
            reply["code"] = "OFFSET_MISMATCH";
            // Tells the sender which offset the store expects, so it can resume from there.
            reply["nextOffset"] = mismatch.next_offset();
            return SyncReply { Value(std::move(reply)) };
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
        // Advances by the bytes actually read, not by maxBytes: offset 1000 with 500 bytes
        // returned gives 1500, the offset to ask for next.
        reply["nextOffset"] = offset + static_cast<std::int64_t>(chunk.data.size());
        reply["data"] = base64url_encode(chunk.data);
        // Covers only this chunk's raw bytes, before base64url encoding, whereas sha256 above
        // names the whole attachment.
        reply["chunkSha256"] = AttachmentStore::digest_bytes(chunk.data);
        reply["complete"] = chunk.complete;
        return SyncReply { Value(std::move(reply)) };
    }
    return SyncReply {};
}

} // namespace qor::local_link
