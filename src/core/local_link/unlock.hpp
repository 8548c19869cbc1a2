#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"

/// Session unlock by a linked phone that scanned the unlock QR code: a plain hello and acknowledgement
/// bound to the code's session id and challenge nonce, then channel keys bound to all three nonces.
namespace qor::local_link {

inline constexpr std::int64_t MAX_UNLOCK_CLOCK_SKEW_SECONDS = 300;

/// Phone to PC (wire type "unlockHello").
struct UnlockHello
{
    std::int64_t protocol_version = PROTOCOL_VERSION;
    std::string unlock_session_id;
    std::string windows_device_id;
    std::string mobile_device_id;
    Bytes challenge_nonce;
    Bytes client_nonce;
    std::int64_t sent_at = 0;
    Bytes mac;

    [[nodiscard]] json::Value unsigned_wire() const;
    [[nodiscard]] json::Value to_wire() const;
    const UnlockHello& validate(ByteView pairing_secret, ReferenceTime now = {}) const;
    /// Phone side: the offer's session id, PC id and nonce, this phone's id, a fresh client nonce, signed.
    [[nodiscard]] static UnlockHello create(ByteView pairing_secret,
        std::string_view unlock_session_id,
        std::string_view windows_device_id,
        std::string_view mobile_device_id,
        ByteView challenge_nonce,
        ReferenceTime now = {});
    [[nodiscard]] static UnlockHello from_wire(const json::Value& value);
    bool operator==(const UnlockHello&) const = default;
};

/// PC to phone (wire type "unlockAck").
struct UnlockAck
{
    std::string unlock_session_id;
    Bytes challenge_nonce;
    Bytes server_nonce;
    std::int64_t sent_at = 0;
    Bytes mac;

    [[nodiscard]] json::Value unsigned_wire() const;
    [[nodiscard]] json::Value to_wire() const;
    /// Phone side.
    const UnlockAck& validate(ByteView pairing_secret, ReferenceTime now = {}) const;
    /// PC side, with the values of the hello it has just validated.
    [[nodiscard]] static UnlockAck create(
        ByteView pairing_secret, std::string_view unlock_session_id, ByteView challenge_nonce, ReferenceTime now = {});
    [[nodiscard]] static UnlockAck from_wire(const json::Value& value);
    bool operator==(const UnlockAck&) const = default;
};

/// (PC's channel, phone's channel). Throws "La respuesta pertenece a otra sesión de desbloqueo", then
/// "La respuesta pertenece a otro QR de desbloqueo", then the derivation's errors. Verifies no tag.
[[nodiscard]] std::pair<SecureJsonChannel, SecureJsonChannel> create_unlocked_channels(
    ByteView pairing_secret, const UnlockHello& hello, const UnlockAck& ack);

} // namespace qor::local_link
