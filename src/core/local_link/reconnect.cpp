/*
 * Builds, serialises and checks the two messages with which a paired phone and PC open a new
 * channel from their shared pairing secret. `create` fills a message and computes its MAC over
 * `unsigned_wire`; on receipt, `from_wire` reads the fields and `validate` checks the clock window
 * and the MAC. `create_reconnected_channels` then derives the keys from the secret and the nonces
 * of both messages. It checks neither MAC nor time itself, so both messages must have passed
 * `validate` beforehand.
 */
#include "core/local_link/reconnect.hpp"

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"
#include "core/support/random.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

// This object is the MAC's input on both sides, so a change to a key or to a value's encoding must
// be made at both ends or verification fails. `mac` is left out because it cannot cover itself;
// `to_wire` adds it.
json::Value ReconnectHello::unsigned_wire() const
{
    json::Object wire;
    wire["type"] = "reconnectHello";
    wire["protocolVersion"] = protocol_version;
    wire["sessionId"] = session_id;
    wire["windowsDeviceId"] = windows_device_id;
    wire["mobileDeviceId"] = mobile_device_id;
    wire["clientNonce"] = base64url_encode(client_nonce);
    wire["sentAt"] = sent_at;
    return json::Value(std::move(wire));
}

json::Value ReconnectHello::to_wire() const
{
    json::Value wire = unsigned_wire();
    wire["mac"] = base64url_encode(mac);
    return wire;
}

// Checks run from version and field shape to clock and finally the MAC, and the first failure
// throws. The UUID results are discarded: the MAC is computed over the ids as the record holds
// them.
const ReconnectHello& ReconnectHello::validate(ByteView pairing_secret, ReferenceTime now) const
{
    if (protocol_version != PROTOCOL_VERSION) {
        throw ValueError("Versión de QOR Local Link no compatible");
    }
    (void)_uuid(json::Value(session_id), "sessionId");
    (void)_uuid(json::Value(windows_device_id), "windowsDeviceId");
    (void)_uuid(json::Value(mobile_device_id), "mobileDeviceId");
    if (client_nonce.size() != 16) {
        throw ValueError("Nonce de reconexión inválido");
    }
    // The window applies in both directions, so a phone clock too far ahead is refused like an old
    // message; a difference of exactly `MAX_CLOCK_SKEW_SECONDS` still passes.
    if (outside_clock_window(now.seconds(), sent_at, MAX_CLOCK_SKEW_SECONDS)) {
        throw ValueError("La solicitud de reconexión expiró");
    }
    verify_authentication_mac(pairing_secret, unsigned_wire(), mac);
    return *this;
}

ReconnectHello ReconnectHello::create(
    ByteView pairing_secret, std::string_view windows_device_id, std::string_view mobile_device_id, ReferenceTime now)
{
    ReconnectHello hello;
    hello.protocol_version = PROTOCOL_VERSION;
    hello.session_id = uuid::uuid4();
    // Ids are made canonical before the MAC is computed. The receiver's `from_wire` normalises
    // them too, so a MAC over another spelling, such as upper case, would not match there.
    hello.windows_device_id = canonical_uuid(windows_device_id);
    hello.mobile_device_id = canonical_uuid(mobile_device_id);
    hello.client_nonce = random_bytes(16);
    hello.sent_at = now.seconds();
    // Must come last, since the MAC covers the fields set above.
    hello.mac = authentication_mac(pairing_secret, hello.unsigned_wire());
    return hello;
}

ReconnectHello ReconnectHello::from_wire(const json::Value& value)
{
    require_wire_type(value, "reconnectHello", "Se esperaba una reconexión Local Link");
    ReconnectHello hello;
    // A missing version reads as 0 and does not throw here; `validate` then rejects it because it
    // differs from `PROTOCOL_VERSION`.
    hello.protocol_version = read_whole_number(value.find("protocolVersion"), "protocolVersion");
    hello.session_id = read_uuid_field(value, "sessionId");
    hello.windows_device_id = read_uuid_field(value, "windowsDeviceId");
    hello.mobile_device_id = read_uuid_field(value, "mobileDeviceId");
    hello.client_nonce = read_bytes_field(value, "clientNonce", 16);
    hello.sent_at = _timestamp(value.find("sentAt"), "sentAt");
    hello.mac = read_bytes_field(value, "mac", 32);
    return hello;
}

// The reply carries no device ids; the session id is what ties it to its hello.
json::Value ReconnectAck::unsigned_wire() const
{
    json::Object wire;
    wire["type"] = "reconnectAck";
    wire["sessionId"] = session_id;
    wire["serverNonce"] = base64url_encode(server_nonce);
    wire["sentAt"] = sent_at;
    return json::Value(std::move(wire));
}

json::Value ReconnectAck::to_wire() const
{
    json::Value wire = unsigned_wire();
    wire["mac"] = base64url_encode(mac);
    return wire;
}

// Confirms that the reply is well formed, timely and made with the pairing secret, but not which
// hello it answers; `create_reconnected_channels` compares the session ids.
const ReconnectAck& ReconnectAck::validate(ByteView pairing_secret, ReferenceTime now) const
{
    (void)_uuid(json::Value(session_id), "sessionId");
    if (server_nonce.size() != 16) {
        throw ValueError("Nonce de respuesta inválido");
    }
    if (outside_clock_window(now.seconds(), sent_at, MAX_CLOCK_SKEW_SECONDS)) {
        throw ValueError("La respuesta de reconexión expiró");
    }
    verify_authentication_mac(pairing_secret, unsigned_wire(), mac);
    return *this;
}

ReconnectAck ReconnectAck::create(ByteView pairing_secret, std::string_view session_id, ReferenceTime now)
{
    ReconnectAck ack;
    ack.session_id = canonical_uuid(session_id);
    ack.server_nonce = random_bytes(16);
    ack.sent_at = now.seconds();
    ack.mac = authentication_mac(pairing_secret, ack.unsigned_wire());
    return ack;
}

ReconnectAck ReconnectAck::from_wire(const json::Value& value)
{
    require_wire_type(value, "reconnectAck", "Se esperaba la confirmación de reconexión");
    ReconnectAck ack;
    ack.session_id = read_uuid_field(value, "sessionId");
    ack.server_nonce = read_bytes_field(value, "serverNonce", 16);
    ack.sent_at = _timestamp(value.find("sentAt"), "sentAt");
    ack.mac = read_bytes_field(value, "mac", 32);
    return ack;
}

std::pair<SecureJsonChannel, SecureJsonChannel> create_reconnected_channels(
    ByteView pairing_secret, const ReconnectHello& hello, const ReconnectAck& ack)
{
    // An exact text comparison, which works because `create` and `from_wire` both store the id in
    // canonical form.
    if (hello.session_id != ack.session_id) {
        throw ValueError("La respuesta pertenece a otra sesión");
    }
    // Each side contributes a nonce, so the derivation takes fresh input from both ends for each
    // reconnection.
    auto [client_to_server, server_to_client] = derive_reconnect_keys(pairing_secret,
        hello.session_id,
        hello.client_nonce,
        ack.server_nonce,
        hello.windows_device_id,
        hello.mobile_device_id);
    // `first` is the PC's end and `second` the phone's, both built over the same two directional
    // keys and session id.
    auto channels =
        std::make_pair(SecureJsonChannel::for_windows_server(client_to_server, server_to_client, hello.session_id),
            SecureJsonChannel::for_mobile_client(client_to_server, server_to_client, hello.session_id));
    return channels; // the keys' buffers wipe themselves
}

} // namespace qor::local_link
