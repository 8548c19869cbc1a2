#include "core/local_link/sync_engine.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_engine_internal.hpp"
#include "core/persistence/connection_settings.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using namespace sync_engine_internal;
using json::Value;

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

/// Appends `text` to the JSON array of texts being written in `list` (opened with '[' and closed by the caller):
/// a message's ids go to SQLite in one text without first being copied into values.
void append_to_text_list(std::string& list, std::string_view text)
{
    if (list.size() > 1) {
        list.push_back(',');
    }
    json::canonical_append_text(list, text);
}

} // namespace

namespace sync_detail {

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

/// An operation refused as a record this computer cannot take, with the reason.
Value invalid_record(const SyncOperation& operation, std::string_view message)
{
    Value result = conflict(operation, "INVALID_RECORD");
    result["detail"] = first_characters(message, 240);
    return result;
}

/// What the revision rules answer an operation, and whether it is logged as applied.
struct RuledOut
{
    Value result;
    bool applied = false;
};

/// The answer of the revision rules to an operation on a record the log knows at `known_revision` with
/// `known_hash`; nullopt when the operation is to be applied.
std::optional<RuledOut> revision_rules(const SyncOperation& operation,
    std::int64_t known_revision,
    const std::optional<std::string>& known_hash,
    const std::string& incoming)
{
    const auto with_revision = [&](Value result) {
        result["currentRevision"] = known_revision;
        return result;
    };
    if (operation.kind == "UPSERT" && RecordMapper::immutable_record_types().count(operation.record_type) != 0
        && known_revision > 0) {
        if (known_hash == incoming) {
            return RuledOut { status_result(operation, "DUPLICATE"), true };
        }
        return RuledOut { with_revision(conflict(operation, "IMMUTABLE_EVENT_CHANGED")), false };
    }
    if (operation.revision < known_revision) {
        return RuledOut { with_revision(status_result(operation, "STALE")), true };
    }
    if (operation.revision == known_revision && known_revision > 0) {
        if (known_hash == incoming) {
            return RuledOut { status_result(operation, "DUPLICATE"), true };
        }
        return RuledOut { with_revision(conflict(operation, "SAME_REVISION_DIFFERENT_CONTENT")), false };
    }
    return std::nullopt;
}

/// The conflict of an operation naming attachments the store lacks; nullopt when it holds them all.
std::optional<Value> missing_attachments(const SyncOperation& operation, const AttachmentStore& attachments)
{
    json::Array missing;
    for (const auto& digest : operation.attachment_hashes) {
        if (!attachments.contains(digest)) {
            missing.emplace_back(digest);
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    Value result = conflict(operation, "ATTACHMENTS_REQUIRED");
    result["missingAttachmentHashes"] = std::move(missing);
    return result;
}

/// Writes what an operation says of its record.
void apply_to_record(RecordMapper& mapper,
    Session& session,
    const SyncOperation& operation,
    mapper_detail::PayloadRows* payloads,
    bool record_absent)
{
    if (operation.kind == "UPSERT") {
        mapper.apply_upsert(session,
            operation.record_type,
            operation.record_id,
            operation.payload ? *operation.payload : Value::object(),
            operation.revision,
            operation.origin_device_id,
            false,
            ApplyBatching { .payloads = payloads, .record_absent = record_absent });
    } else {
        mapper.apply_delete(session,
            operation.record_type,
            operation.record_id,
            operation.revision,
            operation.origin_device_id,
            db_time(operation.occurred_at),
            false);
    }
}

/// Runs `apply` in a savepoint of its own; the conflict that answers the operation when the rules refuse what it
/// writes, nullopt when it was applied.
template <class Apply>
std::optional<Value> refused_in_own_savepoint(Session& session, const SyncOperation& operation, Apply&& apply)
{
    try {
        auto savepoint = session.begin_nested();
        apply();
        // Releasing the savepoint flushes the mapper's writes (a refused one raises here).
        savepoint.commit();
    } catch (const MissingDependencyError& error) {
        Value result = conflict(operation, "DEPENDENCY_REQUIRED");
        json::Object dependency;
        dependency["recordType"] = error.record_type();
        dependency["recordId"] = error.record_id();
        result["dependency"] = std::move(dependency);
        return result;
    } catch (const AttachmentError& error) {
        Value result = conflict(operation, "ATTACHMENT_INVALID");
        result["detail"] = first_characters(error.what(), 240);
        return result;
    } catch (const IntegrityError& error) {
        Value result = conflict(operation, "CONSTRAINT_VIOLATION");
        result["detail"] = first_characters(error.what(), 240);
        return result;
    } catch (const ValueError& error) {
        // Mapping errors, and malformed values that fit no column (a date out of range, a number
        // beyond 64 bits): this operation is refused, the push goes on.
        return invalid_record(operation, error.what());
    } catch (const TypeError& error) {
        return invalid_record(operation, error.what());
    } catch (const OverflowError& error) {
        return invalid_record(operation, error.what());
    }
    return std::nullopt;
}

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
        return invalid_record(operation, message);
    };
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
    if (auto ruled = revision_rules(operation, known.revision, known.content_hash, digests.content_hash)) {
        store(ruled->applied);
        return std::move(ruled->result);
    }
    if (auto missing = missing_attachments(operation, *m_attachments)) {
        store(false);
        return std::move(*missing);
    }
    const auto apply = [&] {
        apply_to_record(m_mapper, session, operation, batch != nullptr ? batch->payloads(operation) : nullptr, absent);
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
    if (auto refused = refused_in_own_savepoint(session, operation, apply)) {
        store(false);
        return std::move(*refused);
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

/// A message's entries as read: each one's operation (none for an unreadable entry or a repeat), the answers
/// known before anything is applied, and for each repeat the index of its first entry.
struct ReadEntries
{
    std::vector<std::optional<SyncOperation>> operations;
    std::vector<Value> results;
    std::vector<std::optional<std::size_t>> repeat_of;
};

ReadEntries read_entries(const json::Array& entries)
{
    ReadEntries read { std::vector<std::optional<SyncOperation>>(entries.size()),
        std::vector<Value>(entries.size()),
        std::vector<std::optional<std::size_t>>(entries.size()) };
    auto& operations = read.operations;
    auto& results = read.results;
    auto& repeat_of = read.repeat_of;
    // The same entry met again in the message is answered as its first was (a phone keys results by id,
    // so it must see one answer), marked with that entry's index; only the first is applied. Other
    // content under an id already used is refused, as it is when the log holds the id: answering it as a
    // repeat would tell the phone that a record never stored was saved.
    // The keys view the ids of `operations` (an unreadable entry's in `unreadable_ids`), which stay where they are:
    // only a repeat, never a first entry, is dropped from `operations`.
    std::unordered_map<std::string_view, std::size_t> first_entry;
    first_entry.reserve(entries.size());
    std::vector<std::string> unreadable_ids(entries.size());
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
    return read;
}

/// The operations to apply, by the priority of their kinds and then in request order.
std::vector<std::size_t> apply_order(const std::vector<std::optional<SyncOperation>>& operations)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (operations[i]) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&operations](std::size_t a, std::size_t b) {
        return priority(operations[a]->record_type) < priority(operations[b]->record_type);
    });
    return order;
}

/// The "syncPushResult" of a message's answers, with the record types it applied: a repeat gets its first entry's
/// answer; the applied, duplicate and stale operations are acknowledged.
SyncReply push_reply(
    const json::Array& entries, std::vector<Value> results, const std::vector<std::optional<std::size_t>>& repeat_of)
{
    SyncReply pushed;
    json::Array acknowledged;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (repeat_of[i]) {
            Value repeated = results[*repeat_of[i]];
            repeated["repeatOf"] = static_cast<std::int64_t>(*repeat_of[i]);
            results[i] = std::move(repeated);
        } else if (const std::string& status = results[i].at("status").as_string();
                   status == "APPLIED" || status == "DUPLICATE" || status == "STALE") {
            acknowledged.push_back(results[i].at("operationId"));
        }
        if (results[i].at("status").as_string() == "APPLIED") {
            // The type as the entry names it, which is what the screens have always been told.
            if (const std::optional<std::string> kind = json::get_string(entries[i], "recordType")) {
                pushed.applied_record_types.insert(*kind);
            }
        }
    }
    json::Object reply;
    reply["type"] = "syncPushResult";
    reply["results"] = std::move(results);
    reply["acknowledgedOperationIds"] = std::move(acknowledged);
    pushed.reply = Value(std::move(reply));
    return pushed;
}

} // namespace

json::Value SyncEngine::push(std::string_view peer, const json::Value& values)
{
    return std::move(*push_applying(peer, values).reply);
}

SyncReply SyncEngine::push_applying(std::string_view peer, const json::Value& values)
{
    const std::string device = _peer_id(peer);
    if (!values.is_array() || values.size() < 1
        || values.size() > static_cast<std::size_t>(MAX_OPERATIONS_PER_MESSAGE)) {
        throw ValueError("syncPush debe contener entre 1 y 250 operaciones");
    }
    ReadEntries read = read_entries(values.as_array());
    const std::vector<std::optional<SyncOperation>>& operations = read.operations;
    std::vector<Value>& results = read.results;
    const std::vector<std::size_t> order = apply_order(operations);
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
    return push_reply(values.as_array(), std::move(results), read.repeat_of);
}

} // namespace qor::local_link
