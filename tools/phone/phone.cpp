#include "phone.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/local_link/codec.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/timed.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/json.hpp"
#include "core/support/random.hpp"
#include "core/support/uuid.hpp"

namespace qor::phone {

using namespace qor::local_link;

namespace {

constexpr std::size_t MAX_STATE_FILE_BYTES = 65536;

std::string string_member(const json::Value& message, std::string_view key)
{
    const json::Value* value = message.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

/// Refusals the PC sends instead of the expected message.
void throw_if_refusal(const json::Value& message)
{
    const std::string type = string_member(message, "type");
    if (type == "error" || type == "pairingRejected") {
        throw PeerRejection(type, string_member(message, "code"));
    }
}

json::Value expect(const json::Value& message, std::string_view type)
{
    throw_if_refusal(message);
    if (string_member(message, "type") != type) {
        throw ValueError(
            "El PC respondió \"" + string_member(message, "type") + "\" en lugar de \"" + std::string(type) + "\"");
    }
    return message;
}

/// Reads the PC's next plain frame (its answer or its plain refusal).
asio::awaitable<json::Value> read_plain_reply(StreamReader& reader)
{
    AnyFrame frame = co_await read_any_frame(reader);
    if (!frame.plain) {
        throw ValueError("Se esperaba una trama sin cifrar del PC");
    }
    co_return std::move(*frame.plain);
}

/// Reads the PC's next message after a handshake: encrypted, or a plain refusal sent before the PC had its
/// channel.
asio::awaitable<json::Value> read_channel_reply(StreamReader& reader, SecureJsonChannel& channel)
{
    AnyFrame frame = co_await read_any_frame(reader);
    if (frame.plain) {
        throw_if_refusal(*frame.plain);
        throw ValueError("Se esperaba una trama cifrada del PC");
    }
    co_return channel.decrypt_json(frame.encrypted);
}

std::string require_string(const json::Value& object, std::string_view key)
{
    const json::Value* value = object.find(key);
    if (value == nullptr || !value->is_string()) {
        throw ValueError("Archivo de estado del teléfono dañado: falta " + std::string(key));
    }
    return value->as_string();
}

} // namespace

DeadlineReader::DeadlineReader(StreamReader& inner, std::chrono::milliseconds deadline)
    : m_inner(inner)
    , m_deadline(deadline)
{
}

asio::awaitable<Bytes> DeadlineReader::read_exactly(std::size_t count)
{
    // A closed or failed connection must end the wait at once, not when the deadline passes.
    try {
        co_return co_await local_link::with_timeout(m_inner.read_exactly(count), m_deadline);
    } catch (const TimeoutError&) {
        throw TimeoutError("El PC no respondió a tiempo", ETIMEDOUT);
    }
}

PeerRejection::PeerRejection(std::string type, std::string code)
    : Error("El PC rechazó el vínculo: " + code)
    , m_type(std::move(type))
    , m_code(std::move(code))
{
}

PhoneState new_phone_state(std::string device_name, std::string platform)
{
    PhoneState state;
    state.mobile_device_id = uuid::uuid4();
    state.device_name = std::move(device_name);
    state.platform = std::move(platform);
    state.signing_public_key = generate_p256_public_key();
    return state;
}

PhoneState load_phone_state(const std::filesystem::path& path)
{
    const std::string text = read_file(path, MAX_STATE_FILE_BYTES);
    json::Value object;
    try {
        object = json::parse(text);
    } catch (const json::ParseError& error) {
        throw ValueError("Archivo de estado del teléfono dañado", error.what());
    }
    if (!object.is_object()) {
        throw ValueError("Archivo de estado del teléfono dañado");
    }
    PhoneState state;
    state.mobile_device_id = canonical_uuid(require_string(object, "mobileDeviceId"));
    state.device_name = require_string(object, "deviceName");
    state.platform = require_string(object, "platform");
    state.app_version = require_string(object, "appVersion");
    state.schema_version = read_whole_number(object.find("schemaVersion"), "schemaVersion", 4);
    state.signing_public_key = base64url_decode(require_string(object, "signingPublicKey"), 65);
    if (const json::Value* link = object.find("link"); link != nullptr && link->is_object()) {
        state.windows_device_id = canonical_uuid(require_string(*link, "windowsDeviceId"));
        state.pairing_secret = base64url_decode(require_string(*link, "pairingSecret"), 32);
        state.host = require_string(*link, "host");
        state.port = read_whole_number(link->find("port"), "port");
    }
    return state;
}

void save_phone_state(const std::filesystem::path& path, const PhoneState& state)
{
    json::Object object;
    object["mobileDeviceId"] = state.mobile_device_id;
    object["deviceName"] = state.device_name;
    object["platform"] = state.platform;
    object["appVersion"] = state.app_version;
    object["schemaVersion"] = state.schema_version;
    object["signingPublicKey"] = base64url_encode(state.signing_public_key);
    if (state.paired()) {
        json::Object link;
        link["windowsDeviceId"] = state.windows_device_id;
        link["pairingSecret"] = base64url_encode(state.pairing_secret);
        link["host"] = state.host;
        link["port"] = state.port;
        object["link"] = json::Value(std::move(link));
    }
    atomic_write(
        path, json::pretty(json::Value(std::move(object))) + "\n", AtomicWriteOptions { .private_mode = true });
}

asio::awaitable<AnyFrame> read_any_frame(StreamReader& reader)
{
    const Bytes header = co_await reader.read_exactly(4);
    const std::uint32_t length = (static_cast<std::uint32_t>(header[0]) << 24)
        | (static_cast<std::uint32_t>(header[1]) << 16) | (static_cast<std::uint32_t>(header[2]) << 8)
        | static_cast<std::uint32_t>(header[3]);
    if (length < MIN_HANDSHAKE_BYTES || length > MAX_ENCRYPTED_FRAME_BYTES) {
        throw ValueError("Longitud de trama Local Link inválida");
    }
    Bytes body = co_await reader.read_exactly(length);
    AnyFrame frame;
    if (body[0] == '{') {
        if (length > MAX_HANDSHAKE_BYTES) {
            throw ValueError("Longitud de saludo Local Link inválida");
        }
        frame.plain = decode_json_object(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), MAX_HANDSHAKE_BYTES);
    } else {
        frame.encrypted = std::move(body);
    }
    co_return frame;
}

// GCC 12 at -O2 takes the coroutine frame's release through asio's own operator delete for a mismatch
// with the operator new that made it: a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<PairResult> pair(StreamReader& connection,
    StreamWriter& writer,
    const PairingOffer& offer,
    PhoneState& state,
    PairOptions options,
    ReferenceTime now)
{
    DeadlineReader reader(connection, options.deadlines.answer);
    offer.validate(now);
    std::set<std::string> capabilities(options.capabilities.begin(), options.capabilities.end());
    // The PC waits for a settings push whenever this is negotiated: announce it only with one to send.
    if (options.settings_push) {
        capabilities.insert("mobile-settings-v1");
    } else {
        capabilities.erase("mobile-settings-v1");
    }
    const X25519PrivateKey private_key = generate_x25519_private_key();
    LinkHello hello;
    hello.protocol_version = PROTOCOL_VERSION;
    hello.session_id = offer.session_id;
    hello.mobile_device_id = state.mobile_device_id;
    hello.platform = state.platform;
    hello.device_name = state.device_name;
    hello.public_key = raw_public_key(private_key);
    hello.nonce = random_bytes(16);
    hello.schema_version = state.schema_version;
    hello.app_version = state.app_version;
    hello.signing_algorithm = std::string(SIGNING_ALGORITHM);
    hello.signing_public_key = state.signing_public_key;
    hello.capabilities.assign(capabilities.begin(), capabilities.end());
    hello.validate();

    const LinkKeyMaterial material = derive_link_key_material(private_key,
        offer.public_key,
        offer.session_id,
        offer.nonce,
        hello.nonce,
        offer.windows_device_id,
        hello.mobile_device_id);
    SecureJsonChannel channel = SecureJsonChannel::for_mobile_client(
        material.client_to_server_key, material.server_to_client_key, offer.session_id);
    const std::string code = material.confirmation_code();

    co_await write_plain_json(writer, hello.to_wire());
    const json::Value challenge = expect(co_await read_channel_reply(reader, channel), "pairingChallenge");
    if (options.show_code) {
        options.show_code(code);
    }
    // The phone confirms only what it sees itself: a PC showing another code is not our peer.
    const bool codes_match =
        constant_time_equal(as_bytes(string_member(challenge, "confirmationCode")), as_bytes(code));
    json::Object confirmation;
    confirmation["type"] = "pairingConfirmation";
    confirmation["confirmed"] = options.confirm && codes_match;
    confirmation["confirmationCode"] = options.code_override.value_or(code);
    co_await write_encrypted_json(writer, channel, json::Value(std::move(confirmation)));

    reader.set_deadline(options.deadlines.after_confirmation);
    json::Value accepted = expect(co_await read_encrypted_json(reader, channel), "pairingAccepted");
    reader.set_deadline(options.deadlines.answer);
    std::set<std::string> negotiated;
    for (const std::string& capability : offer.capabilities) {
        if (capabilities.contains(capability)) {
            negotiated.insert(capability);
        }
    }
    const json::Value* requires_complete = accepted.find("requiresPairingComplete");
    const bool complete_required =
        requires_complete != nullptr && requires_complete->is_bool() && requires_complete->as_bool();
    if (negotiated.contains("mobile-settings-v1") && options.settings_push) {
        co_await write_encrypted_json(writer, channel, *options.settings_push);
        const json::Value reply = co_await read_encrypted_json(reader, channel);
        throw_if_refusal(reply);
    }
    std::optional<json::Value> ready;
    if (complete_required) {
        json::Object complete;
        complete["type"] = "pairingComplete";
        complete["sessionId"] = offer.session_id;
        complete["windowsDeviceId"] = offer.windows_device_id;
        complete["mobileDeviceId"] = state.mobile_device_id;
        co_await write_encrypted_json(writer, channel, json::Value(std::move(complete)));
        ready = expect(co_await read_encrypted_json(reader, channel), "pairingReady");
    } else {
        // The PC stores the link after pairingAccepted and says so only by refusing: its answer to a
        // ping comes from the message loop, which it reaches once the link is stored.
        json::Object ping;
        ping["type"] = "ping";
        co_await write_encrypted_json(writer, channel, json::Value(std::move(ping)));
        (void)expect(co_await read_encrypted_json(reader, channel), "pong");
    }

    state.windows_device_id = offer.windows_device_id;
    state.pairing_secret.assign(material.pairing_secret.begin(), material.pairing_secret.end());
    state.host = offer.host;
    state.port = offer.port;
    co_return PairResult { code, std::move(accepted), std::move(ready), std::move(channel) };
}
#pragma GCC diagnostic pop

asio::awaitable<SecureJsonChannel> reconnect(
    StreamReader& connection, StreamWriter& writer, const PhoneState& state, ReferenceTime now, ReadDeadlines deadlines)
{
    DeadlineReader reader(connection, deadlines.answer);
    if (!state.paired()) {
        throw ValueError("El teléfono no está vinculado");
    }
    const ReconnectHello hello =
        ReconnectHello::create(state.pairing_secret, state.windows_device_id, state.mobile_device_id, now);
    co_await write_plain_json(writer, hello.to_wire());
    const json::Value reply = co_await read_plain_reply(reader);
    throw_if_refusal(reply);
    const ReconnectAck ack = ReconnectAck::from_wire(reply);
    ack.validate(state.pairing_secret, now);
    auto channels = create_reconnected_channels(state.pairing_secret, hello, ack);
    SecureJsonChannel channel = std::move(channels.second);
    (void)expect(co_await read_channel_reply(reader, channel), "connected");
    co_return channel;
}

// GCC 12 at -O2 takes the coroutine frame's release through asio's own operator delete for a mismatch
// with the operator new that made it: a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<UnlockResult> unlock(StreamReader& connection,
    StreamWriter& writer,
    const UnlockOffer& offer,
    const PhoneState& state,
    UnlockOptions options,
    ReferenceTime now)
{
    DeadlineReader reader(connection, options.deadlines.answer);
    if (!state.paired()) {
        throw ValueError("El teléfono no está vinculado");
    }
    if (offer.windows_device_id != state.windows_device_id) {
        throw ValueError("El QR de desbloqueo pertenece a otra PC");
    }
    const UnlockHello hello = UnlockHello::create(state.pairing_secret,
        offer.unlock_session_id,
        offer.windows_device_id,
        state.mobile_device_id,
        offer.nonce,
        now);
    co_await write_plain_json(writer, hello.to_wire());
    const json::Value reply = co_await read_plain_reply(reader);
    throw_if_refusal(reply);
    const UnlockAck ack = UnlockAck::from_wire(reply);
    ack.validate(state.pairing_secret, now);
    auto channels = create_unlocked_channels(state.pairing_secret, hello, ack);
    SecureJsonChannel channel = std::move(channels.second);
    (void)expect(co_await read_channel_reply(reader, channel), "unlockReady");
    if (options.settings_push) {
        co_await write_encrypted_json(writer, channel, *options.settings_push);
        throw_if_refusal(co_await read_encrypted_json(reader, channel));
    }
    json::Object request;
    request["type"] = "unlockRequest";
    request["unlockSessionId"] = hello.unlock_session_id;
    request["challengeNonce"] = base64url_encode(hello.challenge_nonce);
    co_await write_encrypted_json(writer, channel, json::Value(std::move(request)));
    json::Value accepted = expect(co_await read_encrypted_json(reader, channel), "unlockAccepted");
    co_return UnlockResult { std::move(accepted), std::move(channel) };
}
#pragma GCC diagnostic pop

asio::awaitable<TcpStream> connect_tcp(std::string host, std::uint16_t port)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
    asio::ip::tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    co_return TcpStream(std::move(socket));
}

} // namespace qor::phone
