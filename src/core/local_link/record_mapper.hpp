#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// Converts between the phone's record payloads of the ten synchronised kinds and the shop rows. Every
/// call works inside the caller's session: the mapper flushes but never commits or rolls back.
namespace qor::local_link {

class AttachmentStore;

/// Wire content that cannot be mapped; the message is final.
class RecordMappingError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// A payload refers to a record this computer does not hold. Message "Falta <kind>:<id>".
class MissingDependencyError : public RecordMappingError
{
public:
    MissingDependencyError(std::string record_type, std::string record_id);
    [[nodiscard]] const std::string& record_type() const noexcept
    {
        return m_record_type;
    }
    [[nodiscard]] const std::string& record_id() const noexcept
    {
        return m_record_id;
    }

private:
    std::string m_record_type;
    std::string m_record_id;
};

/// The ten top-level kinds, in the order a row's class is matched and the log is seeded.
inline constexpr std::array<std::string_view, 10> TOP_LEVEL_KINDS = { "client",
    "product",
    "phone",
    "repair",
    "reseller",
    "invoice",
    "sale",
    "clientAccountMovement",
    "cashClosure",
    "visualInspection" };

/// A record named by kind and id.
using RecordKey = std::pair<std::string, std::string>;

/// A payload and the sorted digests of the files it names.
struct SerializedRecord
{
    json::Value payload;
    std::vector<std::string> attachment_hashes;
};

/// Value rules of the wire payloads, exposed for the tests.
namespace mapper_detail {
/// "%Y-%m-%dT%H:%M:%SZ", the fraction cut; nullopt gives null.
[[nodiscard]] json::Value iso(const std::optional<DateTime>& value);
/// Null and "" give `fallback`; numbers are seconds since 1970 (milliseconds from 1e11 on); texts are ISO
/// 8601 (a zone shifts to UTC). Throws RecordMappingError "Fecha portable no compatible: <text>".
[[nodiscard]] std::optional<DateTime> date(const json::Value& value, std::optional<DateTime> fallback = std::nullopt);
/// Throws "Importe portable inválido: <text>", "Los importes deben ser finitos".
[[nodiscard]] double number(const json::Value& value, double fallback = 0.0);
/// The whole-number reading (`loose::read_whole_number`); null and "" give `fallback`. Throws
/// RecordMappingError "<field> debe ser un número entero, no <value>" for a fraction, else "Entero portable
/// inválido: <text>" (also for values beyond 64 bits).
[[nodiscard]] std::int64_t integer(const json::Value& value, std::string_view field, std::int64_t fallback = 0);
/// Only null gives `fallback`; "true", "si", "sí", "1", "yes" (any case, trimmed) and non-zero numbers are true.
[[nodiscard]] bool boolean(const json::Value& value, bool fallback = false);
/// The text form; null gives `fallback`.
[[nodiscard]] std::string text(const json::Value& value, std::string_view fallback = "");
/// The text form used in values and messages: "True"/"False", shortest float form ("12.0", "1e-05").
[[nodiscard]] std::string text_form(const json::Value& value);
/// The last payload received for a record (a fresh copy), or an empty object.
[[nodiscard]] json::Value metadata(
    persistence::Session& session, std::string_view record_type, std::string_view record_id);
/// Payloads kept back to be written together, with one statement per run of rows, in the order they came:
/// a statement per payload cost more in its own steps than in the row it wrote. Whoever holds them writes
/// them before anything reads a payload again.
class PayloadRows
{
public:
    /// The payload text of a record, under a key and time taken now.
    void add(std::string_view record_type, std::string_view record_id, std::string text);
    void write(persistence::Session& session);

private:
    std::vector<persistence::Value> m_values;
};
/// Keeps the payload as the record's last received one (a repair's unlock-code keys removed): at once, or
/// in `deferred` when given.
void save_metadata(persistence::Session& session,
    std::string_view record_type,
    std::string_view record_id,
    const json::Value& payload,
    PayloadRows* deferred = nullptr);
} // namespace mapper_detail

/// What a caller that applies many operations in one transaction holds back and knows ahead.
struct ApplyBatching
{
    /// Where the record's payloads (its children's too) wait to be written; nullptr writes them at once.
    mapper_detail::PayloadRows* payloads = nullptr;
    /// Neither the table nor the session holds the record: it is added without being looked for.
    bool record_absent = false;
};

/// The sync engine's one way to the shop tables by record kind and id.
class RecordMapper
{
public:
    explicit RecordMapper(AttachmentStore& attachments);

    [[nodiscard]] AttachmentStore& attachments() const noexcept
    {
        return *m_attachments;
    }
    [[nodiscard]] static const std::set<std::string, std::less<>>& supported_record_types();
    /// Events whose content may not change once known: sale, cash closure, customer account movement.
    [[nodiscard]] static const std::set<std::string, std::less<>>& immutable_record_types();

    /// True for the kinds whose records carry child records that an upsert replaces (a repair's photos, a
    /// sale's lines, ...). Throws RecordMappingError for an unknown kind.
    [[nodiscard]] static bool writes_children(std::string_view kind);
    /// The table that holds the top-level records of `kind`. Throws RecordMappingError for an unknown kind.
    [[nodiscard]] static std::string_view table_of_kind(std::string_view kind);
    /// The kind whose top-level records `table` holds, or nullopt (a child table or any other).
    [[nodiscard]] static std::optional<std::string_view> kind_of_table(const persistence::TableInfo& table);
    /// The record a row of any class belongs to (a child row: its parent), or nullopt.
    [[nodiscard]] static std::optional<RecordKey> aggregate_for_instance(const persistence::RecordRef& row);
    /// As `aggregate_for_instance`; for a child row whose parent the session finds, stamps the parent's
    /// `updatedAt` so the same flush writes it with a raised revision.
    std::optional<RecordKey> touch_parent_for_nested(persistence::Session& session, const persistence::RecordRef& row);
    /// The row of a record (soft-deleted ones too), or nullopt. RecordMappingError for an unknown kind.
    [[nodiscard]] std::optional<persistence::RecordRef> entity(
        persistence::Session& session, std::string_view record_type, std::string_view record_id) const;
    /// The row's revision (0 when missing or none).
    [[nodiscard]] std::int64_t revision(
        persistence::Session& session, std::string_view record_type, std::string_view record_id) const;

    /// The payload of a record with its attachment digests, or nullopt when no row exists. Files the
    /// payload names are put into the attachment store.
    [[nodiscard]] std::optional<SerializedRecord> serialize(
        persistence::Session& session, std::string_view record_type, std::string_view record_id);
    /// As `serialize`, from a row the session has just written (its values are the stored ones); a row
    /// of another class than the kind's is read from the database instead. With `kept_payloads` false the
    /// caller knows no payload of this kind was kept, and none is looked for.
    [[nodiscard]] SerializedRecord serialize_row(persistence::Session& session,
        std::string_view record_type,
        const persistence::RecordRef& row,
        bool kept_payloads = true);
    /// Creates or updates the record and its children from the payload, stamps revision and origin,
    /// keeps the payload as metadata and flushes (unless `flush` is false: a caller whose savepoint is
    /// released right after, which flushes the same writes, saves a pass over the session).
    void apply_upsert(persistence::Session& session,
        std::string_view record_type,
        std::string_view record_id,
        const json::Value& payload,
        std::int64_t revision,
        std::string_view origin_device_id,
        bool flush = true,
        const ApplyBatching& batching = {});
    /// Marks the record deleted at `deleted_at` and flushes; nothing when it does not exist.
    void apply_delete(persistence::Session& session,
        std::string_view record_type,
        std::string_view record_id,
        std::int64_t revision,
        std::string_view origin_device_id,
        DateTime deleted_at,
        bool flush = true);

private:
    AttachmentStore* m_attachments;
};

} // namespace qor::local_link
