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
#include "core/local_link/models.hpp"
#include "core/local_link/pairing.hpp"
#include "core/local_link/replay_guard.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor {
class Clock;
}

/// The link server: the TCP endpoint on this computer that new and linked phones connect to. It takes
/// local peers only, runs the pairing, reconnect and unlock handshakes and then serves each phone's
/// encrypted messages. Everything here runs on the link loop (link_loop.hpp).
namespace qor::local_link {

inline constexpr std::string_view SERVER_LOGGER_SUFFIX = ".local_link.server";
inline constexpr const char* PROTOCOL_INCOMPATIBLE = "PROTOCOL_INCOMPATIBLE";
inline constexpr const char* PAIRING_QR_MISSING_OR_EXPIRED = "PAIRING_QR_MISSING_OR_EXPIRED";
inline constexpr const char* LINK_REJECTED = "LINK_REJECTED";
inline constexpr const char* LINK_SESSION_CLOSED = "LINK_SESSION_CLOSED";
inline constexpr const char* TRANSPORT_CLOSED = "TRANSPORT_CLOSED";
/// Largest read buffer of one connection: one encrypted frame of the largest size plus its margin.
inline constexpr std::size_t READ_LIMIT_BYTES = 8388608 + 4096;

/// Asks the user of this computer whether the 6-digit code matches the phone's; true to accept. The
/// server runs it as a task of its own and cancels it (terminal cancellation) whenever it stops waiting
/// for the answer: time-out, closed connection, server stop. A handler showing a dialog closes it then
/// (`PairingConfirmation::cancel`). The arguments live until the task ends.
using PairingConfirmationHandler =
    std::function<asio::awaitable<bool>(const LinkHello& hello, const std::string& code)>;
/// Serves a phone's message that the server does not answer itself; the reply to write, or none.
using MessageHandler =
    std::function<asio::awaitable<std::optional<json::Value>>(const StoredLink& stored, const json::Value& message)>;
/// Told that a phone unlocked the desktop session; `method` is "pairing" or "qr".
using SessionUnlockHandler = std::function<asio::awaitable<void>(const StoredLink& stored, const std::string& method)>;
/// Validates and applies a store-settings push of the authenticated phone; returns the settings result
/// {"type": one of MOBILE_SETTINGS_RESULT_TYPES (mobile_settings.hpp), "revision": the push's revision}.
using StoreSettingsHandler =
    std::function<asio::awaitable<json::Value>(const StoredLink& stored, const json::Value& request)>;
/// Decides whether a connecting peer may talk to the server (tests inject one).
using PeerFilter = std::function<bool(const std::optional<asio::ip::tcp::endpoint>& peer)>;

/// The server's waits. Every wait and every write is limited.
struct LinkServerTimeouts
{
    std::chrono::steady_clock::duration first_frame = std::chrono::seconds(15);
    std::chrono::steady_clock::duration pairing_confirmation = std::chrono::seconds(90);
    std::chrono::steady_clock::duration pairing_settings = std::chrono::seconds(30);
    std::chrono::steady_clock::duration pairing_complete = std::chrono::seconds(30);
    std::chrono::steady_clock::duration unlock_request = std::chrono::seconds(60);
    std::chrono::steady_clock::duration idle = std::chrono::seconds(300);
    std::chrono::steady_clock::duration write = std::chrono::seconds(60);
    /// How long a connection that has sent its first frame waits for a free slot.
    std::chrono::steady_clock::duration queue_wait = std::chrono::seconds(15);
    /// At most one log line per peer address in this period sums up its connections that were not served.
    std::chrono::steady_clock::duration not_served_log = std::chrono::minutes(1);
};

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

/// A handshake refusal answered in a plain frame with a code of its own. The code is also the message.
class PlaintextRejection : public ValueError
{
public:
    PlaintextRejection(std::string code, std::string stage, std::exception_ptr cause = nullptr);
    [[nodiscard]] const std::string& code() const noexcept
    {
        return m_code;
    }
    [[nodiscard]] const std::string& stage() const noexcept
    {
        return m_stage;
    }
    [[nodiscard]] const std::exception_ptr& cause_error() const noexcept
    {
        return m_cause;
    }

private:
    std::string m_code;
    std::string m_stage;
    std::exception_ptr m_cause;
};

/// The type name of an error as log lines show it ("ValueError", "TimeoutError", ...).
[[nodiscard]] std::string error_type_name(const std::exception_ptr& error);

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
        return m_windows_device_id;
    }
    [[nodiscard]] std::size_t pending_pairing_offers() const noexcept
    {
        return m_sessions.size();
    }
    [[nodiscard]] std::size_t pending_unlock_offers() const noexcept
    {
        return m_unlock_sessions.size();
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
    struct HandshakeState;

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
    asio::awaitable<void> handle_connection(Connection& connection, json::Value first, std::exception_ptr unreadable);
    void note_not_served(const std::string& peer, NotServedReason reason);
    void log_not_served(bool everything);

    asio::awaitable<bool> pair(Connection& connection, const json::Value& first, HandshakeState& state);
    asio::awaitable<bool> reject_pairing(Connection& connection, SecureJsonChannel& channel, const std::string& code);
    asio::awaitable<bool> reconnect(Connection& connection, const json::Value& first, HandshakeState& state);
    asio::awaitable<bool> unlock(Connection& connection, const json::Value& first, HandshakeState& state);
    asio::awaitable<void> message_loop(Connection& connection, HandshakeState& state, const StoredLink& stored);
    asio::awaitable<void> respond_mobile_settings(Connection& connection,
        SecureJsonChannel& channel,
        const StoredLink& stored,
        const json::Value& request,
        const std::string& session_field,
        const std::string& session_id);
    asio::awaitable<json::Value> apply_mobile_settings(const StoredLink& stored, const json::Value& request);

    asio::awaitable<void> send_plain(Connection& connection, const json::Value& value);
    asio::awaitable<void> send_encrypted(Connection& connection, SecureJsonChannel& channel, const json::Value& value);
    asio::awaitable<json::Value> receive_encrypted(
        Connection& connection, SecureJsonChannel& channel, std::chrono::steady_clock::duration limit);

    void purge_pairing_sessions();
    void purge_unlock_sessions();
    [[nodiscard]] ReferenceTime now() const;

    asio::any_io_executor m_executor;
    LinkedDeviceRegistry& m_device_store;
    PairingConfirmationHandler m_on_pairing_confirmation;
    MessageHandler m_on_message;
    SessionUnlockHandler m_on_session_unlocked;
    StoreSettingsHandler m_on_mobile_settings;
    LocalLinkServerOptions m_options;
    std::unique_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::map<std::string, PairingSession> m_sessions;
    std::map<std::string, UnlockOffer> m_unlock_sessions;
    NonceReplayGuard m_replays;
    NonceReplayGuard m_unlock_replays;
    std::string m_windows_device_id;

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
