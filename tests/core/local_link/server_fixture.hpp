#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/app/logging_config.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/link_loop.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/server.hpp"
#include "core/local_link/timed.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "phone.hpp"

/// A link server on 127.0.0.1 with fast time-outs, an in-memory registry and recording callbacks, and the
/// reference phone to talk to it.
namespace qor::local_link::testing {

using namespace std::chrono_literals;

/// The registry of linked phones, in memory, with failures on demand. Any thread.
class FakeRegistry final : public LinkedDeviceRegistry
{
public:
    std::string get_or_create_windows_device_id() override
    {
        return windows_device_id;
    }
    StoredLink save_link(const LinkHello& hello, const std::string&, const Bytes& pairing_secret) override
    {
        std::lock_guard lock(m_mutex);
        if (fail_save) {
            throw DatabaseError("database is locked");
        }
        StoredLink link;
        link.mobile_device_id = hello.mobile_device_id;
        link.device_name = hello.device_name;
        link.platform = hello.platform;
        link.signing_public_key = hello.signing_public_key;
        link.pairing_secret = pairing_secret;
        link.linked_at = utc_now();
        m_links[hello.mobile_device_id] = link;
        m_revoked.erase(hello.mobile_device_id);
        return link;
    }
    StoredLink get_active_link(const std::string& mobile_device_id) const override
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_links.find(mobile_device_id);
        if (found == m_links.end() || m_revoked.contains(mobile_device_id)) {
            throw LookupError("El dispositivo no está vinculado");
        }
        return found->second;
    }
    void mark_seen(const std::string& mobile_device_id) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_links.contains(mobile_device_id) || m_revoked.contains(mobile_device_id)) {
            throw LookupError("El dispositivo no está vinculado");
        }
        m_links[mobile_device_id].last_seen_at = utc_now();
        ++m_seen[mobile_device_id];
    }
    void revoke(const std::string& mobile_device_id) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_links.contains(mobile_device_id)) {
                return;
            }
            m_revoked.insert(mobile_device_id);
        }
        m_signal.emit(mobile_device_id);
    }
    std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return {};
    }
    Unsubscribe subscribe_revocations(RevocationListener listener) override
    {
        return m_signal.subscribe(std::move(listener));
    }

    /// Links a phone as a finished pairing would.
    void link(const phone::PhoneState& state)
    {
        std::lock_guard lock(m_mutex);
        StoredLink link;
        link.mobile_device_id = state.mobile_device_id;
        link.device_name = state.device_name;
        link.platform = state.platform;
        link.signing_public_key = state.signing_public_key;
        link.pairing_secret = state.pairing_secret;
        link.linked_at = utc_now();
        m_links[state.mobile_device_id] = link;
        m_revoked.erase(state.mobile_device_id);
    }
    bool linked(const std::string& mobile_device_id) const
    {
        std::lock_guard lock(m_mutex);
        return m_links.contains(mobile_device_id) && !m_revoked.contains(mobile_device_id);
    }
    bool revoked(const std::string& mobile_device_id) const
    {
        std::lock_guard lock(m_mutex);
        return m_revoked.contains(mobile_device_id);
    }
    int seen(const std::string& mobile_device_id) const
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_seen.find(mobile_device_id);
        return found == m_seen.end() ? 0 : found->second;
    }

    std::string windows_device_id = uuid::uuid4();
    bool fail_save = false;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, StoredLink> m_links;
    std::set<std::string> m_revoked;
    std::map<std::string, int> m_seen;
    RevocationSignal m_signal;
};

/// What the callbacks saw and how they answer. Read and changed on the link loop only (through `call`).
struct Desk
{
    /// The desktop user's answer to a pairing code; none: never answers.
    std::optional<bool> answer = true;
    std::vector<std::shared_ptr<PairingConfirmation>> confirmations;
    std::vector<std::pair<std::string, std::string>> unlocks; // (phone, method)
    std::vector<json::Value> messages;
    std::vector<json::Value> settings;
    /// How the settings handler answers: "ok", "wrong-revision", "fail".
    std::string settings_mode = "ok";
    bool unlock_fails = false;
};

/// Every record of the server's logger, in order. Any thread.
class LogCapture final : public logging::Handler
{
public:
    void handle(const logging::LogRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_records.push_back(record);
    }
    std::vector<logging::LogRecord> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    /// True once a record with exactly this message is there.
    bool has(const std::string& message) const
    {
        for (const auto& record : records()) {
            if (record.message == message) {
                return true;
            }
        }
        return false;
    }
    /// Waits (bounded) for a record with this message.
    bool wait_for(const std::string& message, std::chrono::milliseconds limit = 5s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (has(message)) {
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return has(message);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<logging::LogRecord> m_records;
};

/// Time-outs short enough for tests; each still far above a loopback round trip.
inline LinkServerTimeouts fast_timeouts()
{
    LinkServerTimeouts timeouts;
    timeouts.first_frame = 300ms;
    timeouts.pairing_confirmation = 300ms;
    timeouts.pairing_settings = 300ms;
    timeouts.pairing_complete = 300ms;
    timeouts.unlock_request = 300ms;
    timeouts.idle = 300ms;
    timeouts.write = 2s;
    timeouts.queue_wait = 2s;
    return timeouts;
}

class ServerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_log = std::make_shared<LogCapture>();
        logging::get_logger(std::string(logging::LOGGER_NAME) + ".local_link.server").add_handler(m_log);
        options.host = "127.0.0.1";
        options.timeouts = fast_timeouts();
        options.clock = &clock;
        loop.start();
    }
    void TearDown() override
    {
        if (server) {
            loop.run(server->stop());
            loop.call([this] { server.reset(); });
        }
        loop.stop();
        logging::get_logger(std::string(logging::LOGGER_NAME) + ".local_link.server").clear_handlers();
    }

    /// Builds and starts the server with the recording callbacks; returns its port.
    std::uint16_t start_server(bool with_settings = true, bool with_unlock = true)
    {
        std::shared_ptr<Desk> d = desk;
        PairingConfirmationHandler confirm = [d](const LinkHello&, const std::string& code) -> asio::awaitable<bool> {
            auto confirmation = std::make_shared<PairingConfirmation>(code);
            d->confirmations.push_back(confirmation);
            struct CloseDialog
            {
                std::shared_ptr<PairingConfirmation> confirmation;
                ~CloseDialog()
                {
                    confirmation->cancel();
                }
            } dialog { confirmation };
            if (d->answer) {
                confirmation->answer(*d->answer);
                co_return *d->answer;
            }
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
            co_return false;
        };
        MessageHandler on_message = [d](const StoredLink&,
                                        const json::Value& message) -> asio::awaitable<std::optional<json::Value>> {
            d->messages.push_back(message);
            const std::string type = json::get_string(message, "type").value_or("");
            if (type == "silent") {
                co_return std::nullopt;
            }
            if (type == "big") {
                // Large enough that a phone which stops reading makes the server's writes wait.
                json::Object reply;
                reply["type"] = "big";
                reply["data"] = std::string(7 * 1024 * 1024, 'x');
                co_return json::Value(std::move(reply));
            }
            if (type == "explode") {
                throw RuntimeError("sync failed");
            }
            json::Object reply;
            reply["type"] = "echo";
            reply["of"] = type;
            co_return json::Value(std::move(reply));
        };
        SessionUnlockHandler on_unlock = [d](const StoredLink& stored,
                                             const std::string& method) -> asio::awaitable<void> {
            d->unlocks.emplace_back(stored.mobile_device_id, method);
            if (d->unlock_fails) {
                throw RuntimeError("unlock failed");
            }
            co_return;
        };
        StoreSettingsHandler on_settings = [d](const StoredLink&,
                                               const json::Value& request) -> asio::awaitable<json::Value> {
            d->settings.push_back(request);
            if (d->settings_mode == "fail") {
                throw ValueError("Ajustes inválidos");
            }
            json::Object result;
            result["type"] = "mobileSettingsApplied";
            result["revision"] = d->settings_mode == "wrong-revision" ? json::Value(999) : *request.find("revision");
            co_return json::Value(std::move(result));
        };
        server = loop.call([&] {
            return std::make_unique<LocalLinkServer>(loop.executor(),
                store != nullptr ? *store : registry,
                confirm,
                on_message,
                with_unlock ? on_unlock : SessionUnlockHandler(),
                with_settings ? on_settings : StoreSettingsHandler(),
                options);
        });
        port = loop.run(server->start()).port;
        return port;
    }

    PairingOffer pairing_offer(std::int64_t lifetime = 180)
    {
        return loop.call([&] { return server->create_pairing_offer("127.0.0.1", "Caja 1", 4, lifetime); });
    }
    UnlockOffer unlock_offer(std::int64_t lifetime = 180)
    {
        return loop.call([&] { return server->create_unlock_offer("127.0.0.1", "Caja 1", lifetime); });
    }
    template <typename F> auto with_desk(F fn)
    {
        return loop.call([this, fn] { return fn(*desk); });
    }
    /// A phone already linked to this PC.
    phone::PhoneState linked_phone()
    {
        phone::PhoneState state = phone::new_phone_state("Pixel");
        state.windows_device_id = registry.windows_device_id;
        state.pairing_secret = Bytes(32, 0x5A);
        state.pairing_secret[0] = static_cast<std::uint8_t>(m_phones++);
        state.host = "127.0.0.1";
        registry.link(state);
        return state;
    }

    asio::awaitable<TcpStream> connect()
    {
        co_return co_await phone::connect_tcp("127.0.0.1", port);
    }
    ReferenceTime phone_now()
    {
        return ReferenceTime(clock);
    }
    LogCapture& log()
    {
        return *m_log;
    }

    LinkLoop loop;
    ManualClock clock { utc_now() };
    FakeRegistry registry;
    /// The registry the server uses when not the fake one.
    LinkedDeviceRegistry* store = nullptr;
    std::shared_ptr<Desk> desk = std::make_shared<Desk>();
    LocalLinkServerOptions options;
    std::unique_ptr<LocalLinkServer> server;
    std::uint16_t port = 0;

private:
    std::shared_ptr<LogCapture> m_log;
    int m_phones = 1;
};

/// The PC's refusal as the phone library reports it: "type:code", or "" when the call succeeded.
template <typename T> std::string refusal_of(LinkLoop& loop, asio::awaitable<T> task)
{
    try {
        (void)loop.run(std::move(task));
        return "";
    } catch (const phone::PeerRejection& rejection) {
        return rejection.type() + ":" + rejection.code();
    }
}

/// Reads frames until the server closes the connection; returns the frames read (plain ones decoded).
inline asio::awaitable<std::vector<phone::AnyFrame>> read_until_closed(StreamReader& reader)
{
    std::vector<phone::AnyFrame> frames;
    for (;;) {
        try {
            frames.push_back(co_await phone::read_any_frame(reader));
        } catch (const ConnectionError&) {
            co_return frames;
        }
    }
}

/// A TCP connection to the server on 127.0.0.1 made from the loopback address `source` (127.0.0.x).
inline asio::awaitable<asio::ip::tcp::socket> connect_from(std::string source, std::uint16_t port)
{
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
    co_await socket.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    co_return socket;
}

/// Whether the server closes `socket` within `limit` without sending a byte.
inline asio::awaitable<bool> closed_by_server(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit = 5s)
{
    TcpStream stream(std::move(socket));
    try {
        (void)co_await with_timeout(stream.read_exactly(1), limit);
    } catch (const ConnectionError&) {
        co_return true;
    } catch (const TimeoutError&) {
    }
    socket = std::move(stream.socket());
    co_return false;
}

/// The server's log lines summing up the connections of `peer` that were not served, in order.
inline std::vector<std::string> not_served_lines(const LogCapture& log, const std::string& peer)
{
    const std::string prefix = "Local Link connections not served | peer=" + peer + " | ";
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.message.rfind(prefix, 0) == 0) {
            lines.push_back(record.message.substr(prefix.size()));
        }
    }
    return lines;
}

/// {"type": type}.
inline json::Value typed(const std::string& type)
{
    json::Object object;
    object["type"] = type;
    return json::Value(std::move(object));
}

inline json::Value object_of(std::initializer_list<json::Object::value_type> members)
{
    return json::Value(json::Object(members));
}

} // namespace qor::local_link::testing

namespace qor::local_link::testing {

/// The phone's side of a pairing driven step by step, for the misbehaving phones the library does not
/// play: after `begin_pairing` the challenge is read and the channel is ready.
struct RawPairing
{
    TcpStream stream;
    LinkHello hello;
    SecureJsonChannel channel;
    std::string code;
};

/// What the phone announces unless a test says otherwise. (Built outside coroutines: g++ 12 miscompiles
/// braced lists of string literals inside them.)
inline std::vector<std::string> default_capabilities()
{
    return { "delta-sync-v1", "pairing-complete-v1" };
}

inline phone::PairOptions pair_options()
{
    return phone::PairOptions();
}

/// The phone's pairing hello for `offer` with the public half of `key`.
inline LinkHello pairing_hello(const PairingOffer& offer,
    const phone::PhoneState& state,
    std::vector<std::string> capabilities,
    const Bytes& public_key)
{
    LinkHello hello;
    hello.session_id = offer.session_id;
    hello.mobile_device_id = state.mobile_device_id;
    hello.platform = state.platform;
    hello.device_name = state.device_name;
    hello.public_key = public_key;
    hello.nonce = Bytes(16, 0x33);
    hello.schema_version = 4;
    hello.app_version = "1.0.0";
    hello.signing_algorithm = std::string(SIGNING_ALGORITHM);
    hello.signing_public_key = state.signing_public_key;
    hello.capabilities = std::move(capabilities);
    return hello;
}

inline asio::awaitable<RawPairing> begin_pairing(std::uint16_t port,
    const PairingOffer& offer,
    const phone::PhoneState& state,
    std::vector<std::string> capabilities)
{
    TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
    const X25519PrivateKey key = generate_x25519_private_key();
    LinkHello hello = pairing_hello(offer, state, std::move(capabilities), raw_public_key(key));
    const LinkKeyMaterial material = derive_link_key_material(key,
        offer.public_key,
        offer.session_id,
        offer.nonce,
        hello.nonce,
        offer.windows_device_id,
        hello.mobile_device_id);
    SecureJsonChannel channel = SecureJsonChannel::for_mobile_client(
        material.client_to_server_key, material.server_to_client_key, offer.session_id);
    co_await write_plain_json(stream, hello.to_wire());
    const json::Value challenge = co_await read_encrypted_json(stream, channel);
    EXPECT_EQ(json::get_string(challenge, "type"), "pairingChallenge");
    co_return RawPairing { std::move(stream), std::move(hello), std::move(channel), material.confirmation_code() };
}

/// Sends the phone's yes for the code it computed and returns the PC's next message.
inline asio::awaitable<json::Value> confirm_code(RawPairing& pairing)
{
    json::Object confirmation;
    confirmation["type"] = "pairingConfirmation";
    confirmation["confirmed"] = true;
    confirmation["confirmationCode"] = pairing.code;
    co_await write_encrypted_json(pairing.stream, pairing.channel, json::Value(std::move(confirmation)));
    co_return co_await read_encrypted_json(pairing.stream, pairing.channel);
}

/// The phone's side of an unlock up to the PC's "unlockReady".
struct RawUnlock
{
    TcpStream stream;
    UnlockHello hello;
    SecureJsonChannel channel;
};

// GCC 12 at -O2 takes the coroutine frame's release through asio's own operator delete for a mismatch
// with the operator new that made it: a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
inline asio::awaitable<RawUnlock> begin_unlock(
    std::uint16_t port, const UnlockOffer& offer, const phone::PhoneState& state, ReferenceTime now)
{
    TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
    UnlockHello hello = UnlockHello::create(state.pairing_secret,
        offer.unlock_session_id,
        offer.windows_device_id,
        state.mobile_device_id,
        offer.nonce,
        now);
    co_await write_plain_json(stream, hello.to_wire());
    const UnlockAck ack = UnlockAck::from_wire(co_await read_plain_json(stream));
    auto channels = create_unlocked_channels(state.pairing_secret, hello, ack);
    const json::Value ready = co_await read_encrypted_json(stream, channels.second);
    EXPECT_EQ(json::get_string(ready, "type"), "unlockReady");
    co_return RawUnlock { std::move(stream), std::move(hello), std::move(channels.second) };
}
#pragma GCC diagnostic pop

/// The PC's answer to `request` on a phone's channel: its message, or "error:<code>" for an error frame.
inline asio::awaitable<std::string> ask(
    StreamReader& reader, StreamWriter& writer, SecureJsonChannel& channel, const json::Value& request)
{
    co_await write_encrypted_json(writer, channel, request);
    const json::Value reply = co_await read_encrypted_json(reader, channel);
    if (json::get_string(reply, "type") == "error") {
        co_return "error:" + json::get_string(reply, "code").value_or("");
    }
    co_return json::canonical(reply);
}

} // namespace qor::local_link::testing
