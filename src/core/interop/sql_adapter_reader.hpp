#pragma once

// What a restore reads from the snapshot's records before it builds rows of them: members, ids, links,
// and the refusals of values no shop could hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter_keys.hpp"
#include "core/support/json.hpp"

namespace qor::interop::adapter_detail {

/// The null value, for a member a record lacks.
[[nodiscard]] const json::Value& null_value();

/// The member `key` of a record, or nullptr. A record has a few dozen members at most, and the restore asks
/// for most of them: a scan comparing lengths first passes nearly every other member without reading its
/// text, where a binary search compares text at every step.
[[nodiscard]] const json::Value* member(const json::Value& record, std::string_view key);

/// The member `key` of a record, or null.
[[nodiscard]] const json::Value& field(const json::Value& record, std::string_view key);

/// Whether the record holds `key`, null counting as held.
[[nodiscard]] bool has(const json::Value& record, std::string_view key);

/// The value of `key`, or of `second` when the record lacks `key` (a null value counts as present).
[[nodiscard]] const json::Value& either(const json::Value& record, std::string_view key, std::string_view second);

/// The wholesale price: the first of its three keys the record holds, null counting as held.
[[nodiscard]] const json::Value& wholesale_price(const json::Value& record);

/// Ids of the records not marked deleted, once each and in key order.
[[nodiscard]] std::vector<std::string> active_ids(const json::Array& records);

/// Refuses a second record of the same type and id: two rows cannot share one key ("La copia contiene un
/// identificador repetido: <id>"). Returns the key claimed.
RecordKey claim(ClaimedKeys& claimed, std::string_view type, const std::string& id);

/// A link to a known row, or null.
[[nodiscard]] std::optional<std::string> link(const json::Value& value, const ClaimedKeys& known_ids);

/// The "x" and "y" of a damage marker, refused outside the normalised area 0 to 1 ("Marcador Vistrel fuera
/// del área normalizada").
[[nodiscard]] std::pair<double, double> marker_position(const json::Value& marker);

/// Each record kind gives a missing, null or empty date the current time; the canonical form would
/// refuse the empty text before the record sees it, so it travels on as null.
void clear_empty_dates(json::Value& value);

/// The records and children a restore may claim, so that its tables of keys and payloads never grow.
[[nodiscard]] std::size_t claimable(const Collections& collections);

} // namespace qor::interop::adapter_detail
