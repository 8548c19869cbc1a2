#pragma once

#include <exception>

#include <asio/awaitable.hpp>

#include "core/local_link/handshake.hpp"
#include "core/local_link/link_context.hpp"
#include "core/support/json.hpp"

/// The link's protocol for one connection, from its first frame to its end: the handshake that frame
/// opens, then the session's messages, every failure answered with its machine code. Knows streams, not
/// sockets.
namespace qor::local_link {

/// The protocol of every connection of one server. On the link loop only. Not copyable.
class LinkProtocol
{
public:
    explicit LinkProtocol(LinkContext context);
    LinkProtocol(const LinkProtocol&) = delete;
    LinkProtocol& operator=(const LinkProtocol&) = delete;

    /// Serves one connection: `first` is its first plain frame, or `unreadable` the error that kept it
    /// from being read (answered PROTOCOL_INCOMPATIBLE). Returns when the connection is done with; logs and
    /// answers every failure itself, and rethrows only a cancellation.
    asio::awaitable<void> serve(LinkPeer& peer, json::Value first, std::exception_ptr unreadable);

    [[nodiscard]] const LinkContext& context() const noexcept
    {
        return m_context;
    }
    [[nodiscard]] LinkHandshakes& handshakes() noexcept
    {
        return m_handshakes;
    }
    [[nodiscard]] const LinkHandshakes& handshakes() const noexcept
    {
        return m_handshakes;
    }

private:
    LinkContext m_context;
    LinkHandshakes m_handshakes;
};

} // namespace qor::local_link
