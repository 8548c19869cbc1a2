#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/uuid.hpp"

/// What the sync engine's files share: its logger, the session flags it sets, and the log rows it writes.
namespace qor::local_link::sync_engine_internal {

logging::Logger& logger();

/// Removes a session flag on every path out of a scope.
class FlagScope
{
public:
    FlagScope(persistence::Session& session, std::string_view key)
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
    persistence::Session& m_session;
    std::string m_key;
};

/// A record written again after its delete: its tombstone below `revision` goes, as for every write.
void raise_tombstone(persistence::Session& session,
    persistence::Value record_type,
    persistence::Value record_id,
    persistence::Value revision);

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

/// The canonical wire text of a log row, validated as `to_wire` validates it. A stored canonical payload is
/// written into it as it is stored, without being read; any other stored text is read and written again.
std::string wire_text_of(persistence::SyncOperationDB& row);

} // namespace qor::local_link::sync_engine_internal

namespace qor::local_link::sync_detail {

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
            m_updated_at = persistence::to_value(db_time(operation.occurred_at));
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
    void write(persistence::Session& session)
    {
        write_runs(session, operation_statements(), OPERATION_COLUMNS, m_operations);
        write_runs(session, revision_statements(), REVISION_COLUMNS, m_revisions);
        raise_tombstones(session);
    }
    /// As `write`, each value bound where it is instead of copied: for a caller whose transaction ends in a
    /// rollback should a statement fail (as a push's does), since the session is not told of the failure.
    void write_bound(persistence::Session& session)
    {
        write_in_place(session, operation_statements(), OPERATION_COLUMNS, m_operations);
        write_in_place(session, revision_statements(), REVISION_COLUMNS, m_revisions);
        raise_tombstones(session);
    }
    /// Writes the rows that fill a run of the longest length now, the rest with `write`: a flush of many records
    /// then holds one run of rows at a time instead of all of them (whose memory alone cost more than the rows).
    /// Only inside a flush, whose failure the session handles as any of its own statements'.
    void write_full_runs(persistence::Session& session)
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
    static void write_in_place(persistence::Session& session,
        const Statements& statements,
        std::size_t columns,
        std::vector<persistence::Value>& values)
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

    void write_runs(persistence::Session& session,
        const Statements& statements,
        std::size_t columns,
        std::vector<persistence::Value>& values)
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

    void raise_tombstones(persistence::Session& session)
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
            sync_engine_internal::raise_tombstone(
                session, std::move(m_raises[i]), std::move(m_raises[i + 1]), std::move(m_raises[i + 2]));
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

} // namespace qor::local_link::sync_detail
