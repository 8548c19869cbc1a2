#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"

/// The PC's side of one pairing QR code.
namespace qor::local_link {

/// Feature names the PC announces, in their declared order (the offer carries them sorted).
inline constexpr std::array<std::string_view, 6> DEFAULT_CAPABILITIES {
    "backup-v4", "delta-sync-v1", "attachments-v1", "mobile-settings-v1", "pairing-complete-v1", "vistrel-v1"
};

/// One pairing attempt: the offer shown as a QR code, its ephemeral X25519 key, and after the one accepted
/// hello the derived keys. Single-use; one caller at a time (the link loop). Not copyable.
class PairingSession
{
public:
    PairingSession(PairingOffer offer, X25519PrivateKey private_key);
    PairingSession(PairingSession&&) noexcept = default;
    PairingSession& operator=(PairingSession&&) noexcept = default;

    /// A new session with a fresh key, session id and nonce; the offer is validated at the creation time.
    /// Throws ValueError "La vigencia del QR debe estar entre 30 y 900 segundos" first, then the UUID
    /// reader's error for `windows_device_id`, then the offer's own validation errors.
    [[nodiscard]] static PairingSession create(std::string_view windows_device_id,
        std::string device_name,
        std::string host,
        std::int64_t port,
        std::int64_t schema_version,
        std::int64_t lifetime_seconds = 180,
        ReferenceTime now = {});

    /// Accepts the hello of exactly one phone and returns the PC's end of the encrypted channel. Every
    /// failure leaves the session as it was: the offer's expiry errors, the hello's own errors, "El saludo
    /// pertenece a otra sesión", "La sesión de vinculación ya fue utilizada", the key agreement's error.
    [[nodiscard]] SecureJsonChannel accept_hello(const LinkHello& hello, ReferenceTime now = {});

    /// Six digits; RuntimeError "Todavía no se recibió el dispositivo móvil" before acceptance.
    [[nodiscard]] std::string confirmation_code() const;
    /// The 32-byte pairing secret; same RuntimeError before acceptance.
    [[nodiscard]] SecretBytes export_pairing_secret() const;

    [[nodiscard]] const PairingOffer& offer() const noexcept
    {
        return m_offer;
    }
    [[nodiscard]] const std::optional<std::string>& accepted_mobile_device_id() const noexcept
    {
        return m_accepted_mobile_device_id;
    }

private:
    [[nodiscard]] const LinkKeyMaterial& accepted_material() const;

    PairingOffer m_offer;
    X25519PrivateKey m_private_key;
    std::optional<std::string> m_accepted_mobile_device_id;
    std::optional<LinkKeyMaterial> m_key_material;
};

} // namespace qor::local_link
