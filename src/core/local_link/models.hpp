#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/bytes.hpp"
#include "core/support/json.hpp"

namespace qor {
class Clock;
}

/// The link's protocol constants, field rules and the records that open a link or travel on it.
namespace qor::local_link {

inline constexpr std::int64_t PROTOCOL_VERSION = 1;
inline constexpr std::string_view PAIRING_PREFIX = "QOR-LINK:1:";
inline constexpr std::string_view UNLOCK_PREFIX = "QOR-UNLOCK:1:";
inline constexpr std::size_t MAX_QR_PAYLOAD_BYTES = 4096;
inline const std::set<std::string, std::less<>> OPERATION_KINDS { "DELETE", "UPSERT" };
inline constexpr std::string_view SIGNING_ALGORITHM = "ECDSA_P256_SHA256";
inline const std::set<std::string, std::less<>> PLATFORMS { "android", "ios", "windows" };
/// Shape of a device id (lower-case UUID of versions 1 to 5, RFC 4122 variant). No operation reads it:
/// device ids go through `_uuid`.
inline constexpr std::string_view DEVICE_ID_PATTERN =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";

/// The reference time of a check, in whole Unix seconds: given explicitly, read from an injected clock,
/// or (default) read from the system clock when asked.
class ReferenceTime
{
public:
    ReferenceTime() = default;
    ReferenceTime(std::int64_t unix_seconds)
        : m_seconds(unix_seconds)
    {
    }
    ReferenceTime(const Clock& clock)
        : m_clock(&clock)
    {
    }
    ReferenceTime(std::nullopt_t)
    {
    }
    /// Whole Unix seconds (fraction dropped).
    [[nodiscard]] std::int64_t seconds() const;

private:
    std::optional<std::int64_t> m_seconds;
    const Clock* m_clock = nullptr;
};

/// Field rules: each returns the normalised value or throws ValueError whose message starts with
/// `field_name`. A null pointer stands for a missing key.
/// Canonical UUID text, else "<field> no es un UUID válido".
[[nodiscard]] std::string _uuid(const json::Value* value, std::string_view field_name);
[[nodiscard]] std::string _uuid(const json::Value& value, std::string_view field_name);
/// Trimmed text of 1..max_length code points, else "<field> está vacío o excede el límite".
[[nodiscard]] std::string _required_text(const json::Value* value, std::string_view field_name, std::size_t max_length);
[[nodiscard]] std::string _required_text(const json::Value& value, std::string_view field_name, std::size_t max_length);
/// Positive whole Unix seconds, else "<field> no es una fecha válida".
[[nodiscard]] std::int64_t _timestamp(const json::Value* value, std::string_view field_name);
[[nodiscard]] std::int64_t _timestamp(const json::Value& value, std::string_view field_name);

/// The whole-number reading of wire integers (`loose::read_whole_number`, saturated to 64 bits): an integer
/// as it is, booleans as 1/0, a float without a fractional part, text holding a signed decimal integer.
/// Throws TypeError for null, arrays and objects (and a missing key only when `missing` is not given),
/// ValueError for a fraction, other text and NaN, OverflowError for infinities.
[[nodiscard]] std::int64_t read_whole_number(
    const json::Value* value, std::string_view field_name, std::optional<std::int64_t> missing = 0);
/// Wire-reading helpers of the records: a missing key reads as empty text (so it fails with the rule's
/// message). `read_uuid_field` is `_uuid` with the key as field name; `read_bytes_field` is
/// base64url_decode with an exact length.
[[nodiscard]] std::string read_uuid_field(const json::Value& object, std::string_view key);
[[nodiscard]] Bytes read_bytes_field(const json::Value& object, std::string_view key, std::size_t expected_length);
/// Throws ValueError(message) unless the object's "type" is exactly the string `expected`.
void require_wire_type(const json::Value& object, std::string_view expected, std::string_view message);
/// UUID text in canonical form; throws ValueError of the UUID reader (no field name) when it is none.
[[nodiscard]] std::string canonical_uuid(std::string_view text);
/// True when |current - sent_at| exceeds `window_seconds` (no overflow for any 64-bit values).
[[nodiscard]] bool outside_clock_window(
    std::int64_t current, std::int64_t sent_at, std::int64_t window_seconds) noexcept;

/// The pairing QR code's record. Construction checks nothing; `validate` checks in a fixed order.
struct PairingOffer
{
    std::int64_t protocol_version = PROTOCOL_VERSION;
    std::string session_id;
    std::string windows_device_id;
    std::string device_name;
    std::string host;
    std::int64_t port = 0;
    Bytes public_key;
    Bytes nonce;
    std::int64_t expires_at = 0;
    std::int64_t schema_version = 0;
    std::vector<std::string> capabilities;

    /// Returns *this or throws ValueError at the first rule broken.
    const PairingOffer& validate(ReferenceTime now = {}, bool allow_expired = false) const;
    [[nodiscard]] json::Value to_wire() const;
    /// Validates against `now` (not expired), then "QOR-LINK:1:" + base64url(canonical JSON).
    [[nodiscard]] std::string to_qr_payload(ReferenceTime now = {}) const;
    /// Reads the known keys; does not validate.
    [[nodiscard]] static PairingOffer from_wire(const json::Value& value);
    /// Decodes, reads and validates QR text (phone side).
    [[nodiscard]] static PairingOffer from_qr_payload(
        std::string_view payload, ReferenceTime now = {}, bool allow_expired = false);
    bool operator==(const PairingOffer&) const = default;
};

/// The unlock QR code's record; lifetime at most 300 s.
struct UnlockOffer
{
    std::int64_t protocol_version = PROTOCOL_VERSION;
    std::string unlock_session_id;
    std::string windows_device_id;
    std::string device_name;
    std::string host;
    std::int64_t port = 0;
    Bytes nonce;
    std::int64_t expires_at = 0;

    const UnlockOffer& validate(ReferenceTime now = {}, bool allow_expired = false) const;
    [[nodiscard]] json::Value to_wire() const;
    [[nodiscard]] std::string to_qr_payload(ReferenceTime now = {}) const;
    /// The QR text, validated anew on every read.
    [[nodiscard]] std::string qr_payload(ReferenceTime now = {}) const
    {
        return to_qr_payload(now);
    }
    [[nodiscard]] static UnlockOffer from_wire(const json::Value& value);
    [[nodiscard]] static UnlockOffer from_qr_payload(
        std::string_view payload, ReferenceTime now = {}, bool allow_expired = false);
    bool operator==(const UnlockOffer&) const = default;
};

/// The phone's pairing hello (wire type "hello").
struct LinkHello
{
    std::int64_t protocol_version = PROTOCOL_VERSION;
    std::string session_id;
    std::string mobile_device_id;
    std::string platform;
    std::string device_name;
    Bytes public_key;
    Bytes nonce;
    std::int64_t schema_version = 0;
    std::string app_version;
    std::string signing_algorithm;
    Bytes signing_public_key;
    std::vector<std::string> capabilities;

    const LinkHello& validate() const;
    [[nodiscard]] json::Value to_wire() const;
    /// Reads and validates.
    [[nodiscard]] static LinkHello from_wire(const json::Value& value);
    bool operator==(const LinkHello&) const = default;
};

/// One entry of the operation log exchanged with phones.
struct SyncOperation
{
    /// Largest payload, measured as the length of its canonical JSON.
    static constexpr std::size_t MAX_PAYLOAD_BYTES = 4194304;

    std::string operation_id;
    std::string record_type;
    std::string record_id;
    std::string kind;
    std::int64_t revision = 0;
    std::string origin_device_id;
    std::string occurred_at;
    std::optional<json::Value> payload;
    std::vector<std::string> attachment_hashes;

    const SyncOperation& validate() const;
    /// As above with the length of the payload's canonical text already known, so it is not written again.
    const SyncOperation& validate(std::size_t canonical_payload_bytes) const;
    /// Validates, then the nine-key wire object.
    [[nodiscard]] json::Value to_wire() const;
    [[nodiscard]] static SyncOperation from_wire(const json::Value& value);
    bool operator==(const SyncOperation&) const = default;

private:
    const SyncOperation& check(const std::size_t* canonical_payload_bytes) const;
};

/// One paired phone, as the protocol names it.
struct LinkedDevice
{
    std::string mobile_device_id;
    std::string device_name;
    std::string platform;
    Bytes signing_public_key;
    std::int64_t linked_at = 0;
    std::int64_t last_seen_at = 0;
    std::optional<std::int64_t> revoked_at;
    bool operator==(const LinkedDevice&) const = default;
};

} // namespace qor::local_link
