#pragma once

#include <cstddef>

#include "core/support/bytes.hpp"

namespace qor {

/// Bytes from the operating system's secure random source (OpenSSL RAND_bytes). Throws RuntimeError when
/// the source fails.
[[nodiscard]] Bytes random_bytes(std::size_t count);
void random_fill(std::uint8_t* out, std::size_t count);
/// A uniformly drawn integer in [0, bound) from the secure source; bound > 0.
[[nodiscard]] std::uint64_t random_below(std::uint64_t bound);

} // namespace qor
