#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/local_link/access_contracts.hpp"
#include "core/local_link/link_context.hpp"
#include "core/local_link/link_protocol.hpp"
#include "core/local_link/models.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor {
class Clock;
}

/// The link server: the TCP endpoint on this computer that new and linked phones connect to. It takes
/// local peers only, ranks and queues their connections, and hands each one's streams to the protocol
/// (link_protocol.hpp: the pairing, reconnect and unlock handshakes, then the phone's encrypted messages).
/// Everything here runs on the link loop (link_loop.hpp).
namespace qor::local_link {

/// Largest read buffer of one connection: one encrypted frame of the largest size plus its margin.
inline constexpr std::size_t READ_LIMIT_BYTES = 8388608 + 4096;

/// Decides whether a connecting peer may talk to the server (tests inject one).
using PeerFilter = std::function<bool(const std::optional<asio::ip::tcp::endpoint>& peer)>;

struct LocalLinkServerOptions
{
    /// IPv4 address to listen on; every interface by default.
    std::string host = "0.0.0.0";
    std::uint16_t port = 0;
    /// Connections served at the same time (handshake and messages). A connection takes a slot once its
    /// first frame has arrived; until then, and while it waits for a slot, it holds one of `max_waiting`
    /// places, at most `max_waiting_per_address` of them per peer address. When a new local connection
    /// finds no place, the oldest place of a peer whose first frame has not been read is given up to it
    /// (that peer's own first, else of the address holding most places), a silent peer's before one that
    /// has sent anything; when every place has spoken, the new connection is closed at once.
    std::size_t max_connections = 5;
    std::size_t max_waiting = 32;
    std::size_t max_waiting_per_address = 8;
    LinkServerTimeouts timeouts;
    /// Wall clock of offers, hellos and replay windows; the system clock when none.
    const Clock* clock = nullptr;
    /// `is_local_peer` when empty.
    PeerFilter peer_filter;
};

/// The listening address as the socket reports it.
struct ServerAddress
{
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ServerAddress&) const = default;
};

/// The link server. Build, start, stop and destroy it on the link loop (or with the loop stopped); every
/// method runs on the loop's thread. Stop it before destroying it. Not copyable.
class LocalLinkServer
{
public:
    /// Reads this computer's device id from the store once (its errors propagate); opens nothing yet.
    LocalLinkServer(asio::any_io_executor executor,
        LinkedDeviceRegistry& device_store,
        PairingConfirmationHandler on_pairing_confirmation,
        MessageHandler on_message,
        SessionUnlockHandler on_session_unlocked = {},
        StoreSettingsHandler on_mobile_settings = {},
        LocalLinkServerOptions options = {});
    LocalLinkServer(const LocalLinkServer&) = delete;
    LocalLinkServer& operator=(const LocalLinkServer&) = delete;
    ~LocalLinkServer();

    /// The open listener's address; RuntimeError "QOR Local Link no está iniciado" when not listening.
    [[nodiscard]] ServerAddress address() const;
    /// Opens the listener (IPv4 only), or returns the address when it is open. Errors of opening propagate
    /// and leave the server stopped.
    asio::awaitable<ServerAddress> start();
    /// Closes the listener, closes every open or waiting connection and waits for them to end, then drops
    /// every pending offer. Nothing when not started.
    asio::awaitable<void> stop();

    /// A new pairing QR code; drops every earlier pairing offer first. Throws the error of `address`, or
    /// the offer's own errors (the earlier offers are gone then too).
    PairingOffer create_pairing_offer(const std::string& advertised_host,
        const std::string& device_name,
        std::int64_t schema_version,
        std::int64_t lifetime_seconds = 180);
    /// A new unlock QR code (lifetime 30 to 180 s, else ValueError "La vigencia del QR debe estar entre 30
    /// y 180 segundos"); replaces the pending unlock offer only once the new one is valid.
    UnlockOffer create_unlock_offer(
        const std::string& advertised_host, const std::string& device_name, std::int64_t lifetime_seconds = 180);
    void invalidate_unlock_offer() noexcept;

    /// Closes every connection that serves this phone (its link was revoked).
    void disconnect(const std::string& mobile_device_id);

    [[nodiscard]] const std::string& windows_device_id() const noexcept
    {
        return m_protocol.context().windows_device_id;
    }
    [[nodiscard]] std::size_t pending_pairing_offers() const noexcept
    {
        return m_protocol.handshakes().pending_pairing_offers();
    }
    [[nodiscard]] std::size_t pending_unlock_offers() const noexcept
    {
        return m_protocol.handshakes().pending_unlock_offers();
    }
    /// Connections holding a slot, and connections holding a place (awaiting their first frame or a slot).
    [[nodiscard]] std::size_t active_connections() const noexcept
    {
        return m_active;
    }
    [[nodiscard]] std::size_t waiting_connections() const noexcept
    {
        return m_pending.size();
    }
    /// Of the connections holding a place, those that have sent their first frame and wait for a slot.
    [[nodiscard]] std::size_t queued_connections() const noexcept
    {
        return m_waiting.size();
    }

private:
    struct Connection;

    /// One peer's connections not served since its last log line.
    struct NotServed
    {
        std::size_t refused = 0;
        std::size_t yielded = 0;
        std::size_t timed_out = 0;
        std::size_t closed = 0;
        std::optional<std::chrono::steady_clock::time_point> last_line;
    };
    enum class NotServedReason
    {
        Refused,
        Yielded,
        TimedOut,
        Closed
    };

    asio::awaitable<void> accept_loop();
    void admit(asio::ip::tcp::socket socket);
    [[nodiscard]] bool make_room(const std::string& peer);
    void leave_place(Connection& connection);
    asio::awaitable<void> run_connection(std::shared_ptr<Connection> connection);
    void release_slot();
    void task_finished();
    void note_not_served(const std::string& peer, NotServedReason reason);
    void log_not_served(bool everything);

    asio::any_io_executor m_executor;
    LocalLinkServerOptions m_options;
    std::unique_ptr<asio::ip::tcp::acceptor> m_acceptor;
    LinkProtocol m_protocol;

    std::size_t m_active = 0;
    /// Connections holding a place, oldest first, and how many places each peer address holds.
    std::deque<std::shared_ptr<Connection>> m_pending;
    std::map<std::string, std::size_t> m_places;
    /// Connections that have sent their first frame and wait for a slot, oldest first.
    std::deque<std::shared_ptr<Connection>> m_waiting;
    std::map<std::string, NotServed> m_not_served;
    std::unique_ptr<asio::steady_timer> m_not_served_timer;
    std::optional<std::chrono::steady_clock::time_point> m_not_served_due;
    std::set<std::shared_ptr<Connection>> m_open;
    std::size_t m_tasks = 0;
    bool m_accepting = false;
    std::unique_ptr<asio::steady_timer> m_tasks_done;
    std::shared_ptr<bool> m_alive;
    Unsubscribe m_unsubscribe;
};

} // namespace qor::local_link
