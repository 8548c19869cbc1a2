#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>

#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/support/bytes.hpp"

/// Remembers the (phone, nonce) pairs that handshakes have used, so a recorded hello sent again is refused.
namespace qor::local_link {

/// Pairs accepted within the last `ttl_seconds` (wall-clock Unix seconds), at most `capacity` of them,
/// oldest first. Link loop only; no lock.
class NonceReplayGuard
{
public:
    explicit NonceReplayGuard(std::int64_t ttl_seconds = 600, std::size_t capacity = 2048);

    /// Drops expired pairs from the old end (stopping at the first live one), then refuses a pair seen
    /// within the window with ValueError "La solicitud de reconexión ya fue utilizada" (the entry keeps its
    /// time), else records it and trims to the capacity from the old end.
    void accept(const std::string& mobile_device_id, ByteView nonce, ReferenceTime now = {});

    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_order.size();
    }

private:
    using Key = std::pair<std::string, Bytes>;
    void drop_oldest();

    std::int64_t m_ttl_seconds;
    std::size_t m_capacity;
    std::deque<std::pair<Key, std::int64_t>> m_order;
    std::set<Key> m_seen;
};

} // namespace qor::local_link
