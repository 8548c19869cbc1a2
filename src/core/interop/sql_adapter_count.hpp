#pragma once

// Counting queries that tell, before any row is read, whether a shop fits the portable format.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/interop/portable_backup.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/persistence/session.hpp"

namespace qor::interop::adapter_detail {

/// Top-level records and surely written values of each data file, in the order of DATA_FILE_NAMES.
[[nodiscard]] std::vector<ExportCount> counted_export(persistence::Session& session);

/// Refuses (SnapshotLimitError), from a few counting queries and before any row is read, a shop whose records
/// alone are more than the portable format holds.
void refuse_what_cannot_fit(persistence::Session& session, const backup_detail::Limits& limits);

/// The refusal of a data file over the format's limit of values or depth.
[[nodiscard]] SnapshotLimitError too_many_values(
    std::string_view file, const backup_detail::Limits& limits, const std::string& cause);
/// The refusal of a shop with more records than the format holds.
[[nodiscard]] SnapshotLimitError too_many_records(std::size_t records, const backup_detail::Limits& limits);

} // namespace qor::interop::adapter_detail
