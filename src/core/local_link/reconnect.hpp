#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"

/// Reconnect of a paired phone: a plain hello and acknowledgement, each authenticated with the pairing
/// secret, then fresh channel keys derived from the secret, the session id and both nonces.
namespace qor::local_link {

/// Largest accepted difference, either way, between a record's sentAt and the reader's clock.
inline constexpr std::int64_t MAX_CLOCK_SKEW_SECONDS = 300;

/// Phone to PC, the first plain frame of a reconnect (wire type "reconnectHello").
struct ReconnectHello
{
    std::int64_t protocol_version = PROTOCOL_VERSION;
    std::string session_id;
    std::string windows_device_id;
    std::string mobile_device_id;
    Bytes client_nonce;
    std::int64_t sent_at = 0;
    Bytes mac;

    /// The seven wire keys without "mac": the MAC input.
    [[nodiscard]] json::Value unsigned_wire() const;
    [[nodiscard]] json::Value to_wire() const;
    /// Version, ids, nonce length, clock window, then the MAC; returns *this.
    const ReconnectHello& validate(ByteView pairing_secret, ReferenceTime now = {}) const;
    /// Phone side: a new session id and client nonce, signed.
    [[nodiscard]] static ReconnectHello create(ByteView pairing_secret,
        std::string_view windows_device_id,
        std::string_view mobile_device_id,
        ReferenceTime now = {});
    /// Decodes only (no version, clock or MAC check).
    [[nodiscard]] static ReconnectHello from_wire(const json::Value& value);
    bool operator==(const ReconnectHello&) const = default;
};

/// PC to phone (wire type "reconnectAck").
struct ReconnectAck
{
    std::string session_id;
    Bytes server_nonce;
    std::int64_t sent_at = 0;
    Bytes mac;

    [[nodiscard]] json::Value unsigned_wire() const;
    [[nodiscard]] json::Value to_wire() const;
    /// Phone side.
    const ReconnectAck& validate(ByteView pairing_secret, ReferenceTime now = {}) const;
    /// PC side: a fresh server nonce for the hello's session id, signed.
    [[nodiscard]] static ReconnectAck create(
        ByteView pairing_secret, std::string_view session_id, ReferenceTime now = {});
    [[nodiscard]] static ReconnectAck from_wire(const json::Value& value);
    bool operator==(const ReconnectAck&) const = default;
};

/// (PC's channel, phone's channel), both counters at 0. Validates neither record (callers do first).
/// Throws ValueError "La respuesta pertenece a otra sesión" or the derivation's errors.
[[nodiscard]] std::pair<SecureJsonChannel, SecureJsonChannel> create_reconnected_channels(
    ByteView pairing_secret, const ReconnectHello& hello, const ReconnectAck& ack);

} // namespace qor::local_link
