#pragma once

namespace qor::testing {

/// True when the mapping of this process that holds `address` is marked to stay out of core dumps
/// (the "dd" flag of /proc/self/smaps).
[[nodiscard]] bool left_out_of_core_dumps(const void* address);

} // namespace qor::testing
