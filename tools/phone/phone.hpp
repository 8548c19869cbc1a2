#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/stream.hpp"
#include "core/support/errors.hpp"

/// A reference phone: the phone's half of pairing, reconnect and unlock, byte for byte as the phone
/// application speaks them, for tests and for playing the phone against a running program.
namespace qor::phone {

/// The phone's long-lived identity and, once paired, its link to one PC.
struct PhoneState
{
    std::string mobile_device_id;
    std::string device_name = "QOR Phone";
    std::string platform = "android";
    std::string app_version = "1.0.0";
    std::int64_t schema_version = 4;
    Bytes signing_public_key;
    // The link, filled by a successful pairing.
    std::string windows_device_id;
    Bytes pairing_secret;
    std::string host;
    std::int64_t port = 0;

    [[nodiscard]] bool paired() const noexcept
    {
        return pairing_secret.size() == 32 && !windows_device_id.empty();
    }
    bool operator==(const PhoneState&) const = default;
};

/// A new phone identity: random device id and a fresh P-256 signing key.
[[nodiscard]] PhoneState new_phone_state(std::string device_name = "QOR Phone", std::string platform = "android");
/// Reads a state file written by save_phone_state. Throws FileNotFoundError, or ValueError for a damaged file.
[[nodiscard]] PhoneState load_phone_state(const std::filesystem::path& path);
/// Writes the state atomically with mode 0600 (it holds the pairing secret).
void save_phone_state(const std::filesystem::path& path, const PhoneState& state);

/// The PC refused: a plain or encrypted {"type": "error"} frame, or a "pairingRejected" message.
class PeerRejection : public Error
{
public:
    PeerRejection(std::string type, std::string code);
    [[nodiscard]] const std::string& type() const noexcept
    {
        return m_type;
    }
    [[nodiscard]] const std::string& code() const noexcept
    {
        return m_code;
    }

private:
    std::string m_type;
    std::string m_code;
};

/// How long the phone waits for each read from the PC before it gives up with TimeoutError.
struct ReadDeadlines
{
    /// Any answer of the PC.
    std::chrono::milliseconds answer { std::chrono::seconds(30) };
    /// The answer to pairingConfirmation: the PC may first wait for its own user (90 s and 90 s more).
    std::chrono::milliseconds after_confirmation { std::chrono::seconds(200) };
};

/// A reader whose every read ends with TimeoutError when nothing complete arrived within its deadline.
/// The inner read is cancelled then, and the connection is of no further use.
class DeadlineReader final : public local_link::StreamReader
{
public:
    DeadlineReader(local_link::StreamReader& inner, std::chrono::milliseconds deadline);
    void set_deadline(std::chrono::milliseconds deadline) noexcept
    {
        m_deadline = deadline;
    }
    asio::awaitable<Bytes> read_exactly(std::size_t count) override;

private:
    local_link::StreamReader& m_inner;
    std::chrono::milliseconds m_deadline;
};

struct PairOptions
{
    /// Feature names of the hello; "mobile-settings-v1" is added when `settings_push` is given.
    std::vector<std::string> capabilities { "delta-sync-v1", "pairing-complete-v1" };
    /// Answer the challenge with confirmed = true (when the codes match).
    bool confirm = true;
    /// Send this code instead of the one computed here (to play a wrong answer).
    std::optional<std::string> code_override;
    /// The store-settings push to send when the PC negotiates "mobile-settings-v1".
    std::optional<json::Value> settings_push;
    /// Called with the code this phone computed, before it answers (a person compares it).
    std::function<void(const std::string&)> show_code;
    ReadDeadlines deadlines;
};

struct PairResult
{
    std::string confirmation_code;
    /// The PC's pairingAccepted message, and its pairingReady when pairing-complete-v1 was negotiated.
    json::Value accepted;
    std::optional<json::Value> ready;
    local_link::SecureJsonChannel channel;
};

/// Pairs with the PC of `offer` over an open connection. On success fills the link fields of `state`.
/// Without "pairing-complete-v1" the PC may still refuse after pairingAccepted (it stores the link only
/// then): the phone sends a "ping" and is paired only when the PC answers it from its message loop.
/// Throws PeerRejection when the PC refuses (`state` unchanged), ValueError when the PC's messages are
/// not the protocol's (a challenge code that differs from ours is answered "not confirmed" and ends in
/// the PC's rejection), TimeoutError when a read outlasts its deadline.
asio::awaitable<PairResult> pair(local_link::StreamReader& reader,
    local_link::StreamWriter& writer,
    const local_link::PairingOffer& offer,
    PhoneState& state,
    PairOptions options = {},
    local_link::ReferenceTime now = {});

/// Reconnects a paired phone; returns the phone's channel after the PC's "connected". Every read waits
/// at most `deadlines.answer`.
asio::awaitable<local_link::SecureJsonChannel> reconnect(local_link::StreamReader& reader,
    local_link::StreamWriter& writer,
    const PhoneState& state,
    local_link::ReferenceTime now = {},
    ReadDeadlines deadlines = {});

struct UnlockOptions
{
    /// The store-settings push to send before the unlock request.
    std::optional<json::Value> settings_push;
    ReadDeadlines deadlines;
};

struct UnlockResult
{
    json::Value accepted;
    local_link::SecureJsonChannel channel;
};

/// Answers an unlock QR code as a paired phone; returns after the PC's "unlockAccepted".
asio::awaitable<UnlockResult> unlock(local_link::StreamReader& reader,
    local_link::StreamWriter& writer,
    const local_link::UnlockOffer& offer,
    const PhoneState& state,
    UnlockOptions options = {},
    local_link::ReferenceTime now = {});

/// Opens a TCP connection to host:port on the current coroutine's executor.
asio::awaitable<local_link::TcpStream> connect_tcp(std::string host, std::uint16_t port);

/// One frame of either kind, as the phone reads it when it cannot know which comes (a plain error or the
/// next expected frame): a plain body starts with "{", an encrypted one with its counter's zero byte.
struct AnyFrame
{
    std::optional<json::Value> plain;
    Bytes encrypted;
};
asio::awaitable<AnyFrame> read_any_frame(local_link::StreamReader& reader);

} // namespace qor::phone
