/*
 * Holds the same keys in a time-ordered queue and a set: the set answers whether a pair was seen,
 * the queue decides which is forgotten first.
 */
#include "core/local_link/replay_guard.hpp"

#include "core/support/errors.hpp"

namespace qor::local_link {

NonceReplayGuard::NonceReplayGuard(std::int64_t ttl_seconds, std::size_t capacity)
    : m_ttl_seconds(ttl_seconds)
    , m_capacity(capacity)
{
}

void NonceReplayGuard::drop_oldest()
{
    m_seen.erase(m_order.front().first);
    m_order.pop_front();
}

void NonceReplayGuard::accept(const std::string& mobile_device_id, ByteView nonce, ReferenceTime now)
{
    const std::int64_t current = now.seconds();
    const std::int64_t threshold = current - m_ttl_seconds;
    // The comparison is strict: with a ttl of 600 and a current time of 1000 the threshold is 400,
    // so a pair recorded at 400 is still refused.
    while (!m_order.empty() && m_order.front().second < threshold) {
        drop_oldest();
    }
    Key key { mobile_device_id, Bytes(nonce.begin(), nonce.end()) };
    if (m_seen.contains(key)) {
        throw ValueError("La solicitud de reconexión ya fue utilizada");
    }
    m_seen.insert(key);
    m_order.emplace_back(std::move(key), current);
    while (m_order.size() > m_capacity) {
        drop_oldest();
    }
}

} // namespace qor::local_link
