#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/local_link/access_contracts.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/stream.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor {
class Clock;
}

/// What the link's protocol shares between its handshakes and its open sessions: the machine codes it
/// answers with, the application's handlers, its waits, and one connection as the protocol sees it (byte
/// streams, not sockets, so the protocol also runs over an in-memory stream).
namespace qor::local_link {

/// The server's logger, under the application's: the transport and the protocol log there alike.
inline constexpr std::string_view SERVER_LOGGER_SUFFIX = ".local_link.server";
inline constexpr const char* PROTOCOL_INCOMPATIBLE = "PROTOCOL_INCOMPATIBLE";
inline constexpr const char* PAIRING_QR_MISSING_OR_EXPIRED = "PAIRING_QR_MISSING_OR_EXPIRED";
inline constexpr const char* LINK_REJECTED = "LINK_REJECTED";
inline constexpr const char* LINK_SESSION_CLOSED = "LINK_SESSION_CLOSED";
inline constexpr const char* TRANSPORT_CLOSED = "TRANSPORT_CLOSED";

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

/// This computer's side of every connection: its identity, its store of links, the application's
/// handlers and the waits. Fixed for the server's life.
struct LinkContext
{
    asio::any_io_executor executor;
    LinkedDeviceRegistry& device_store;
    std::string windows_device_id;
    PairingConfirmationHandler on_pairing_confirmation;
    MessageHandler on_message;
    SessionUnlockHandler on_session_unlocked;
    StoreSettingsHandler on_mobile_settings;
    LinkServerTimeouts timeouts;
    /// Wall clock of offers, hellos and replay windows; the system clock when none.
    const Clock* clock = nullptr;

    [[nodiscard]] ReferenceTime now() const;
};

/// One phone's connection as the protocol sees it. Every write is limited to the write wait, every read
/// to the wait its caller gives.
class LinkPeer
{
public:
    LinkPeer(StreamReader& reader, StreamWriter& writer, std::chrono::steady_clock::duration write_limit)
        : m_reader(reader)
        , m_writer(writer)
        , m_write_limit(write_limit)
    {
    }

    asio::awaitable<void> send_plain(const json::Value& value);
    asio::awaitable<void> send_encrypted(SecureJsonChannel& channel, const json::Value& value);
    asio::awaitable<json::Value> receive_encrypted(
        SecureJsonChannel& channel, std::chrono::steady_clock::duration limit);

    /// The transport calls it whenever it closes the connection: a wait that no read would end (the
    /// desktop user's answer) ends then too.
    void closed() noexcept
    {
        if (on_close) {
            on_close();
        }
    }

    /// The phone served here, once a handshake knows it (a revocation closes the connection).
    std::optional<std::string> mobile_device_id;
    /// This connection is revoking its own phone: the revocation must not cut its "revoked" answer.
    bool revoking = false;
    /// Set by a handshake for as long as it waits on something other than the phone; run by `closed`.
    std::function<void()> on_close;

private:
    StreamReader& m_reader;
    StreamWriter& m_writer;
    std::chrono::steady_clock::duration m_write_limit;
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

} // namespace qor::local_link
