/*
 * Builds, reads and checks the two messages of an unlock and turns a matching pair into two
 * channels. `create` fills a message and signs it with the pairing secret, `to_wire` adds the MAC
 * to the JSON, `from_wire` reads the fields back without the secret, and `validate` checks age and
 * MAC. Each end must validate what it received before `create_unlocked_channels`, which only
 * compares the two messages and derives keys. Hello and ack share the session id and challenge
 * nonce, and each adds a nonce of its own.
 */
#include "core/local_link/unlock.hpp"

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"
#include "core/support/random.hpp"

namespace qor::local_link {

// The object the MAC is computed over: `create` signs it and `validate` rebuilds it from the
// parsed fields. The tag itself stays out because it cannot cover itself. A field added to the
// message has to be added here to be authenticated, and both ends must agree on the set or their
// tags differ.
json::Value UnlockHello::unsigned_wire() const
{
    json::Object wire;
    wire["type"] = "unlockHello";
    wire["protocolVersion"] = protocol_version;
    wire["unlockSessionId"] = unlock_session_id;
    wire["windowsDeviceId"] = windows_device_id;
    wire["mobileDeviceId"] = mobile_device_id;
    wire["challengeNonce"] = base64url_encode(challenge_nonce);
    wire["clientNonce"] = base64url_encode(client_nonce);
    wire["sentAt"] = sent_at;
    return json::Value(std::move(wire));
}

json::Value UnlockHello::to_wire() const
{
    json::Value wire = unsigned_wire();
    wire["mac"] = base64url_encode(mac);
    return wire;
}

// Throws at the first failed check, so the order decides which message the caller sees. The ids
// and the challenge nonce are checked for form only; comparing them with the offer is left to the
// caller. The returned reference is this same object and lives no longer than it.
const UnlockHello& UnlockHello::validate(ByteView pairing_secret, ReferenceTime now) const
{
    if (protocol_version != PROTOCOL_VERSION) {
        throw ValueError("Versión de desbloqueo QOR no compatible");
    }
    (void)_uuid(json::Value(unlock_session_id), "unlockSessionId");
    (void)_uuid(json::Value(windows_device_id), "windowsDeviceId");
    (void)_uuid(json::Value(mobile_device_id), "mobileDeviceId");
    if (challenge_nonce.size() != 16 || client_nonce.size() != 16) {
        throw ValueError("Nonce de desbloqueo inválido");
    }
    // With the limit of 300, a hello stamped 400 seconds before `now` is refused even if its MAC
    // is right.
    if (outside_clock_window(now.seconds(), sent_at, MAX_UNLOCK_CLOCK_SKEW_SECONDS)) {
        throw ValueError("La solicitud de desbloqueo expiró");
    }
    verify_authentication_mac(pairing_secret, unsigned_wire(), mac);
    return *this;
}

UnlockHello UnlockHello::create(ByteView pairing_secret,
    std::string_view unlock_session_id,
    std::string_view windows_device_id,
    std::string_view mobile_device_id,
    ByteView challenge_nonce,
    ReferenceTime now)
{
    UnlockHello hello;
    hello.protocol_version = PROTOCOL_VERSION;
    // Ids are made canonical before signing because the MAC covers their text: the same UUID
    // spelled differently would give another tag.
    hello.unlock_session_id = canonical_uuid(unlock_session_id);
    hello.windows_device_id = canonical_uuid(windows_device_id);
    hello.mobile_device_id = canonical_uuid(mobile_device_id);
    hello.challenge_nonce.assign(challenge_nonce.begin(), challenge_nonce.end());
    hello.client_nonce = random_bytes(16);
    hello.sent_at = now.seconds();
    // Signed last, since the MAC covers every field set above; changing one afterwards would make
    // `validate` fail.
    hello.mac = authentication_mac(pairing_secret, hello.unsigned_wire());
    return hello;
}

UnlockHello UnlockHello::from_wire(const json::Value& value)
{
    require_wire_type(value, "unlockHello", "Se esperaba una solicitud de desbloqueo");
    UnlockHello hello;
    // Read but not judged here: an incompatible version is refused by `validate`.
    hello.protocol_version = read_whole_number(value.find("protocolVersion"), "protocolVersion");
    hello.unlock_session_id = read_uuid_field(value, "unlockSessionId");
    hello.windows_device_id = read_uuid_field(value, "windowsDeviceId");
    hello.mobile_device_id = read_uuid_field(value, "mobileDeviceId");
    hello.challenge_nonce = read_bytes_field(value, "challengeNonce", 16);
    hello.client_nonce = read_bytes_field(value, "clientNonce", 16);
    hello.sent_at = _timestamp(value.find("sentAt"), "sentAt");
    hello.mac = read_bytes_field(value, "mac", 32);
    return hello;
}

// Carries neither a version nor device ids; the device ids enter the session through the hello
// when the keys are derived.
json::Value UnlockAck::unsigned_wire() const
{
    json::Object wire;
    wire["type"] = "unlockAck";
    wire["unlockSessionId"] = unlock_session_id;
    wire["challengeNonce"] = base64url_encode(challenge_nonce);
    wire["serverNonce"] = base64url_encode(server_nonce);
    wire["sentAt"] = sent_at;
    return json::Value(std::move(wire));
}

json::Value UnlockAck::to_wire() const
{
    json::Value wire = unsigned_wire();
    wire["mac"] = base64url_encode(mac);
    return wire;
}

// Shows that the ack is recent and was made with the pairing secret, not that it answers this
// phone's hello; that match is made in `create_unlocked_channels`.
const UnlockAck& UnlockAck::validate(ByteView pairing_secret, ReferenceTime now) const
{
    (void)_uuid(json::Value(unlock_session_id), "unlockSessionId");
    if (challenge_nonce.size() != 16 || server_nonce.size() != 16) {
        throw ValueError("Nonce de respuesta de desbloqueo inválido");
    }
    if (outside_clock_window(now.seconds(), sent_at, MAX_UNLOCK_CLOCK_SKEW_SECONDS)) {
        throw ValueError("La respuesta de desbloqueo expiró");
    }
    verify_authentication_mac(pairing_secret, unsigned_wire(), mac);
    return *this;
}

UnlockAck UnlockAck::create(
    ByteView pairing_secret, std::string_view unlock_session_id, ByteView challenge_nonce, ReferenceTime now)
{
    UnlockAck ack;
    ack.unlock_session_id = canonical_uuid(unlock_session_id);
    ack.challenge_nonce.assign(challenge_nonce.begin(), challenge_nonce.end());
    // A new nonce for each ack gives different channel keys even when the same hello is answered
    // twice.
    ack.server_nonce = random_bytes(16);
    ack.sent_at = now.seconds();
    ack.mac = authentication_mac(pairing_secret, ack.unsigned_wire());
    return ack;
}

UnlockAck UnlockAck::from_wire(const json::Value& value)
{
    require_wire_type(value, "unlockAck", "Se esperaba la confirmación de desbloqueo");
    UnlockAck ack;
    ack.unlock_session_id = read_uuid_field(value, "unlockSessionId");
    ack.challenge_nonce = read_bytes_field(value, "challengeNonce", 16);
    ack.server_nonce = read_bytes_field(value, "serverNonce", 16);
    ack.sent_at = _timestamp(value.find("sentAt"), "sentAt");
    ack.mac = read_bytes_field(value, "mac", 32);
    return ack;
}

std::pair<SecureJsonChannel, SecureJsonChannel> create_unlocked_channels(
    ByteView pairing_secret, const UnlockHello& hello, const UnlockAck& ack)
{
    if (hello.unlock_session_id != ack.unlock_session_id) {
        throw ValueError("La respuesta pertenece a otra sesión de desbloqueo");
    }
    if (!constant_time_equal(hello.challenge_nonce, ack.challenge_nonce)) {
        throw ValueError("La respuesta pertenece a otro QR de desbloqueo");
    }
    auto [client_to_server, server_to_client] = derive_unlock_keys(pairing_secret,
        hello.unlock_session_id,
        hello.challenge_nonce,
        hello.client_nonce,
        ack.server_nonce,
        hello.windows_device_id,
        hello.mobile_device_id);
    // Both factories take the keys in the same order, named by direction, and the factory chosen
    // sets the role. Swapping the arguments in one of them would leave the two ends using
    // different keys.
    auto channels = std::make_pair(
        SecureJsonChannel::for_windows_server(client_to_server, server_to_client, hello.unlock_session_id),
        SecureJsonChannel::for_mobile_client(client_to_server, server_to_client, hello.unlock_session_id));
    return channels; // the keys' buffers wipe themselves
}

} // namespace qor::local_link
