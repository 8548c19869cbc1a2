#pragma once

// The limits the archive reader's fuzz target reads under: a thousandth of every limit of the format that
// grows with a shop's size. An input of a few kilobytes then reaches each refusal that the format's own
// limits give only to megabytes of JSON, and one run stays short enough for thousands of them.

#include <cstddef>

#include "core/interop/portable_backup.hpp"

namespace qor::fuzzing {

inline constexpr std::size_t ARCHIVE_LIMITS_SCALE = 1000;

inline interop::backup_detail::Limits archive_limits()
{
    interop::backup_detail::Limits limits;
    limits.max_entry_bytes /= ARCHIVE_LIMITS_SCALE;
    limits.max_archive_bytes /= ARCHIVE_LIMITS_SCALE;
    limits.max_archive_file_bytes /= ARCHIVE_LIMITS_SCALE;
    limits.max_record_count /= ARCHIVE_LIMITS_SCALE;
    limits.max_json_nodes /= ARCHIVE_LIMITS_SCALE;
    limits.max_archive_json_nodes /= ARCHIVE_LIMITS_SCALE;
    return limits;
}

} // namespace qor::fuzzing
