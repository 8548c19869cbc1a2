#pragma once

// Shared by the portable snapshot's and archive's modules, not part of the interop interface.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/interop/portable_backup.hpp"

namespace qor::interop::backup_detail {

/// Every refusal of an archive or snapshot the portable format cannot hold.
[[noreturn]] inline void refuse(std::string message, std::string cause = {})
{
    throw InvalidPortableBackupError(message, std::move(cause));
}

/// True when `text` is a date-time exactly as canonical_date writes it, so that it would come back
/// unchanged: "YYYY-MM-DDTHH:MM:SSZ" naming a real day and time of years 1 to 9999.
[[nodiscard]] bool canonical_date_text(std::string_view text);

/// Caps the revisions of a data file's records and of their child entries (see `cap_revision`), so
/// that what the restore writes is what the reader checked. Returns, by record, whether it was changed.
[[nodiscard]] std::vector<bool> cap_revisions(json::Array& records, const std::string& file_name);

} // namespace qor::interop::backup_detail
