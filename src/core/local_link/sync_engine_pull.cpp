/*
 * Serves the reading side of a device's synchronisation: it hands out the applied operation log
 * page by page, records what the peer confirms and reports where it stands. A position in the log
 * is the pair of occurredAt and operationId, and the same order decides the SQL pages, the merge
 * of several origins, the cursor and the newest acknowledged row. The cursor travels with the
 * peer: a pull starts from the one it is given and does not consult the per-type state that
 * acknowledgements write. Requests are checked before a session is opened, and each request opens
 * and closes a session of its own.
 */
#include "core/local_link/sync_engine.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/local_link/sync_engine_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace sync_detail;
using namespace sync_engine_internal;
using json::Value;

// Bytes already counted when a page starts filling, so the operations after the first must fit in
// MAX_PULL_RESPONSE_BYTES less 256.
constexpr std::int64_t PAGE_ALLOWANCE = 256;

// Accepts 1 to MAX_OPERATIONS_PER_MESSAGE, both included. The lower bound matters to the pull:
// with 0, a non-empty log would answer no operations, an unchanged cursor and hasMore true, and a
// peer following it would never advance.
std::int64_t to_limit(const Value& limit)
{
    const auto refuse = []() { return ValueError("Límite de sincronización inválido"); };
    const std::optional<std::int64_t> value = loose::read_whole_number(limit, "limit");
    if (!value || *value < 1 || *value > MAX_OPERATIONS_PER_MESSAGE) {
        throw refuse();
    }
    return *value;
}

std::optional<DateTime> time_of(const std::optional<DateTime>& t)
{
    return t;
}

} // namespace

// ---- pull, acknowledgement, status, bootstrap -----------------------------------------------------

namespace {

/// The keyset read of one origin's rows after a log position: the (originDeviceId, occurredAt) index gives
/// them in log order, so SQLite stops after `LIMIT` of them however long the log is.
std::string origin_page_sql(bool after_cursor, std::size_t record_types)
{
    // Placeholders are numbered by position, so their order here must match the binding order in
    // `pull`: origin, then time, time and id when there is a cursor, then the record types, then
    // the limit. Rows without appliedAt are operations kept as conflicts, which are not handed
    // out.
    std::string sql = "SELECT operationId, recordType, recordId, kind, revision, originDeviceId, occurredAt, "
                      "payloadJson FROM sync_operations WHERE originDeviceId = ? AND appliedAt IS NOT NULL";
    if (after_cursor) {
        // The first comparison gives the index a start, and the bracket drops what was already
        // sent at that same time. After a cursor at (T5, "b"), the row (T5, "a") is skipped, while
        // (T5, "c") passes by its id and (T6, "a") by its time.
        sql += " AND occurredAt >= ? AND (occurredAt > ? OR operationId > ?)";
    }
    if (record_types > 0) {
        // One placeholder per type: three types give "IN (?, ?, ?)". The types themselves are
        // bound, so the text depends only on their number.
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
        // Copies the text out, because a column view does not outlive the statement's next step.
        out.emplace(stmt.column_view(index));
    } else {
        persistence::detail::decode(stmt.column(index), out);
    }
}

/// One log row of a page, read without the session's identity map: a pull only reads.
SyncOperationDB read_log_row(const Statement& stmt)
{
    SyncOperationDB row;
    // The indexes here and below follow the column order of the SELECT in `origin_page_sql`; a
    // column added there in the middle shifts them all.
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

// Reads up to one page from each origin, merges the pages into one log order, then cuts the result
// first by count and then by size. The peer repeats the call with nextCursor while hasMore is
// true.
json::Value SyncEngine::pull(
    std::string_view peer, const json::Value& cursor, const json::Value& limit, const json::Value& record_types)
{
    const std::string device = _peer_id(peer);
    const std::int64_t page_limit = to_limit(limit);
    const auto position = decode_cursor(cursor);
    std::vector<std::string> types;
    if (!record_types.is_null()) {
        // Null and an empty array both leave `types` empty, which means no filter. The length cap
        // also bounds how many placeholders the page query can get.
        if (!record_types.is_array() || record_types.size() > RecordMapper::supported_record_types().size()) {
            throw ValueError("Filtro de registros inválido");
        }
        std::vector<std::string> unsupported;
        for (const auto& entry : record_types.as_array()) {
            // Taken as text before the type check, so that an entry that is not a string can still
            // be named in the error.
            const std::string name = json::str(entry);
            if (!entry.is_string() || RecordMapper::supported_record_types().count(name) == 0) {
                unsupported.push_back(name);
            }
            types.push_back(name);
        }
        if (!unsupported.empty()) {
            // Names the alphabetically first unsupported type, so the message does not depend on
            // the order of the request.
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
        // Walks the distinct origins by asking each time for the smallest one above the last. With
        // origins A, B and C the queries give A, B, C and then NULL, four lookups however many
        // rows each origin has.
        Statement& first_origin = connection.cached("SELECT MIN(originDeviceId) FROM sync_operations");
        Statement& next_origin =
            connection.cached("SELECT MIN(originDeviceId) FROM sync_operations WHERE originDeviceId > ?");
        Statement* origin_query = &first_origin;
        while (true) {
            std::optional<std::string> origin;
            try {
                // MIN without GROUP BY yields a row even when nothing matches, holding NULL. The
                // end of the walk is therefore a column that is not text, not a missing row.
                if (origin_query->step() && origin_query->column_type_is_text(0)) {
                    origin.emplace(origin_query->column_view(0));
                }
            } catch (...) {
                // The statement is cached on the connection and used again, so it has to be reset
                // on the failure path too.
                origin_query->reset();
                throw;
            }
            origin_query->reset();
            if (!origin) {
                break;
            }
            next_origin.bind(1, *origin);
            origin_query = &next_origin;
            // The peer's own operations are not sent back to it. The walk has already moved past
            // this origin above, so skipping it does not stop the search for the next one.
            if (*origin != device) {
                origins.push_back(std::move(*origin));
            }
        }
        // The position's time is put in the stored text form, since the query compares it with the
        // column as it is stored.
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
                // Any one origin may fill the whole page, so each is read to the full limit. The
                // extra row only shows that more follow: with a limit of 50, a 51st row sets
                // hasMore and is not sent.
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
    // Each origin's rows arrive in order, so a single origin needs no sort; several are simply
    // appended one after another and usually do.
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
        // The first operation goes out whatever its size. Were it held back, the page would be
        // empty, the cursor would stay put and the peer would ask for the same row for ever.
        if (!page.empty() && used + length > MAX_PULL_RESPONSE_BYTES) {
            has_more = true;
            break;
        }
        // Moves the text away, which is why its length was taken beforehand.
        page.push_back(Value::from_canonical(std::move(wire)));
        used += length;
        last = &rows[i];
    }
    json::Object reply;
    reply["type"] = "syncPullResult";
    // Points at the last operation sent, not the last one read, so rows cut by count or size come
    // first in the next page. With nothing sent, the peer gets its own cursor back.
    reply["nextCursor"] = last ? Value(encode_cursor(*last->occurredAt, last->operationId)) : cursor;
    reply["operations"] = std::move(page);
    reply["hasMore"] = has_more;
    return reply;
}

// Counts the confirmed operations and moves the peer's state for each record type among them to
// the newest one. Confirming client operations at T1 and T3 and a product one at T2 answers 3, and
// leaves client at T3 and product at T2.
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
            // Matches what a pull can hand this peer: applied rows of other origins. Other ids are
            // left out of the count without an error, and an id given twice counts once.
            const auto rows = session.query<SyncOperationDB>()
                                  .where(col("operationId").in(ids))
                                  .where(col("appliedAt").is_not_null())
                                  .where(col("originDeviceId") != device)
                                  .all();
            acknowledged = static_cast<std::int64_t>(rows.size());
            std::map<std::string, std::shared_ptr<SyncOperationDB>> newest;
            for (const auto& row : rows) {
                auto& kept = newest[row->recordType.value_or("")];
                // Ties on time are settled by operationId, as in the pull's order, so the row kept
                // is the furthest along the log.
                if (!kept
                    || std::tie(row->occurredAt, row->operationId) > std::tie(kept->occurredAt, kept->operationId)) {
                    kept = row;
                }
            }
            for (const auto& [record_type, row] : newest) {
                auto state = session.query<SyncStateDB>()
                                 .where(col("peerDeviceId") == device && col("recordType") == record_type)
                                 .first();
                // The first confirmation of a record type by this peer creates its row; later ones
                // update it.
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
    // Echoed as received; it was checked above but is not stored.
    reply["cursor"] = cursor;
    return reply;
}

json::Value SyncEngine::status(std::string_view peer)
{
    const std::string device = _peer_id(peer);
    Session session = m_factory();
    const auto states =
        session.query<SyncStateDB>().where(col("peerDeviceId") == device).order_by(asc(col("recordType"))).all();
    // Operations this peer pushed that are in the log without having been applied. `apply_one`
    // logs them that way when it answers with a conflict, such as a missing attachment, and they
    // leave this count once applied.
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

} // namespace qor::local_link
