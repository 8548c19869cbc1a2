/*
 * Draws bytes from OpenSSL's generator and derives uniform integers from them, eight bytes a draw.
 */
#include "core/support/random.hpp"

#include <limits>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/support/errors.hpp"

namespace qor {

void random_fill(std::uint8_t* out, std::size_t count)
{
    while (count > 0) {
        // RAND_bytes takes an int length, so large requests go in pieces of at most 1 MiB.
        const int chunk = static_cast<int>(std::min<std::size_t>(count, 1 << 20));
        if (RAND_bytes(out, chunk) != 1) {
            throw RuntimeError("secure random source failed", std::to_string(ERR_get_error()));
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

Bytes random_bytes(std::size_t count)
{
    Bytes out(count);
    random_fill(out.data(), count);
    return out;
}

std::uint64_t random_below(std::uint64_t bound)
{
    if (bound == 0) {
        throw ValueError("bound must be positive");
    }
    // Rejection sampling keeps the draw uniform.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    // `limit` is a multiple of `bound`: for 10, the top six 64-bit values are redrawn. It exceeds
    // half the range, so a draw is more likely kept than not.
    while (true) {
        std::uint64_t value = 0;
        random_fill(reinterpret_cast<std::uint8_t*>(&value), sizeof(value));
        if (value < limit) {
            return value % bound;
        }
    }
}

} // namespace qor
