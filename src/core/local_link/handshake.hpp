#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/local_link/crypto.hpp"
#include "core/local_link/link_context.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/pairing.hpp"
#include "core/local_link/replay_guard.hpp"
#include "core/support/json.hpp"

/// The three ways a phone opens a session, chosen by its first frame: pairing by the pairing QR code
/// ("hello"), reconnection of a linked phone ("reconnectHello") and unlock by the unlock QR code
/// ("unlockHello"); and the QR offers they answer.
namespace qor::local_link {

/// Where a connection's handshake stands; what its failure is answered with depends on it.
struct HandshakeState
{
    /// The step under way, as log lines name it.
    std::string stage = "hello.read";
    /// The server's end of the channel once a handshake made it; failures are then answered encrypted.
    std::optional<SecureJsonChannel> channel;
    /// A message to serve before anything is read (none of the handshakes leaves one today).
    std::optional<json::Value> pending_message;
};

/// Throws ValueError "La vigencia del QR debe estar entre 30 y 180 segundos" for an unlock QR lifetime
/// outside 30..180 s.
void check_unlock_lifetime(std::int64_t lifetime_seconds);

/// The handshakes and the offers they consume. On the link loop only; holds `context` by reference.
class LinkHandshakes
{
public:
    explicit LinkHandshakes(const LinkContext& context);
    LinkHandshakes(const LinkHandshakes&) = delete;
    LinkHandshakes& operator=(const LinkHandshakes&) = delete;

    /// Runs the handshake that `first` opens. True when it leaves an open session: `state.channel` then
    /// carries the phone's StoredLink as its attachment. False when it has answered a refusal itself.
    /// Throws PlaintextRejection PROTOCOL_INCOMPATIBLE for a frame that opens none, and every failure of
    /// the handshake.
    asio::awaitable<bool> run(LinkPeer& peer, const json::Value& first, HandshakeState& state);

    /// A new pairing offer for `port`; drops every earlier one first (them too when it fails).
    PairingOffer create_pairing_offer(std::uint16_t port,
        const std::string& advertised_host,
        const std::string& device_name,
        std::int64_t schema_version,
        std::int64_t lifetime_seconds);
    /// A new unlock offer for `port` (check_unlock_lifetime first); replaces the pending one only once the
    /// new one is valid.
    UnlockOffer create_unlock_offer(std::uint16_t port,
        const std::string& advertised_host,
        const std::string& device_name,
        std::int64_t lifetime_seconds);
    void invalidate_unlock_offer() noexcept;
    /// Drops every pending offer.
    void clear_offers() noexcept;

    [[nodiscard]] std::size_t pending_pairing_offers() const noexcept
    {
        return m_sessions.size();
    }
    [[nodiscard]] std::size_t pending_unlock_offers() const noexcept
    {
        return m_unlock_sessions.size();
    }

private:
    struct PairingAttempt;

    asio::awaitable<bool> pair(LinkPeer& peer, const json::Value& first, HandshakeState& state);
    [[nodiscard]] PairingSession take_pairing_session(const LinkHello& hello);
    asio::awaitable<bool> confirm_pairing(LinkPeer& peer, PairingAttempt& attempt);
    asio::awaitable<void> accept_pairing(LinkPeer& peer, PairingAttempt& attempt);
    asio::awaitable<bool> take_pairing_settings(LinkPeer& peer, PairingAttempt& attempt);
    asio::awaitable<bool> await_pairing_complete(LinkPeer& peer, PairingAttempt& attempt);
    [[nodiscard]] std::optional<StoredLink> save_pairing(PairingAttempt& attempt);
    asio::awaitable<bool> commit_pairing_settings(PairingAttempt& attempt, const StoredLink& saved);
    asio::awaitable<void> finish_pairing(LinkPeer& peer, PairingAttempt& attempt, StoredLink saved);
    asio::awaitable<bool> reject_pairing(LinkPeer& peer, SecureJsonChannel& channel, const std::string& code);

    asio::awaitable<bool> reconnect(LinkPeer& peer, const json::Value& first, HandshakeState& state);
    asio::awaitable<bool> unlock(LinkPeer& peer, const json::Value& first, HandshakeState& state);

    void purge_pairing_sessions();
    void purge_unlock_sessions();

    const LinkContext& m_context;
    std::map<std::string, PairingSession> m_sessions;
    std::map<std::string, UnlockOffer> m_unlock_sessions;
    NonceReplayGuard m_replays;
    NonceReplayGuard m_unlock_replays;
};

} // namespace qor::local_link
