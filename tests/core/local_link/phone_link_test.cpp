// The PC's half of each handshake, as the link server will run it, against the reference phone of
// tools/phone: in memory and over TCP on 127.0.0.1.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/local_link/codec.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/pairing.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/random.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "link_testing.hpp"
#include "phone.hpp"

namespace qor::local_link {
namespace {

using testing::message_of;
using testing::run_on;

constexpr std::int64_t T = 1700000000;
const std::string WINDOWS = "11111111-2222-4333-8444-555555555555";

json::Value message(std::string type)
{
    json::Value value = json::Value::object();
    value["type"] = std::move(type);
    return value;
}

std::string type_of(const json::Value& value)
{
    const json::Value* type = value.find("type");
    return type != nullptr && type->is_string() ? type->as_string() : std::string();
}

/// The PC's side of one connection, kept small: the steps of the handshakes that these records serve.
struct PcSide
{
    const Clock& clock;
    Bytes stored_secret; // what the registry would keep for the phone
    std::string stored_mobile_id;
    std::optional<SecureJsonChannel> channel;
    std::string refusal; // message of the error that ended a handshake, "" when none
    std::optional<json::Value> settings_push;
    std::string persist_refusal; // a code sent instead of storing the link ("" stores it)
    std::string stall_before; // the type of the message the PC never sends, going silent instead

    /// True after waiting, silent, until the phone gives up and closes, when `next` is where to stall.
    asio::awaitable<bool> stalls(StreamReader& reader, std::string_view next)
    {
        if (stall_before != next) {
            co_return false;
        }
        try {
            (void)co_await reader.read_exactly(1 << 20);
        } catch (const ConnectionError&) {
        }
        co_return true;
    }

    asio::awaitable<void> reject_plain(StreamWriter& writer, std::string why)
    {
        refusal = std::move(why);
        json::Value frame = message("error");
        frame["code"] = "LINK_REJECTED";
        co_await write_plain_json(writer, frame);
    }

    // GCC 12 at -O2 takes the coroutine frame's release through asio's own operator delete for a mismatch
    // with the operator new that made it: a known false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    asio::awaitable<void> pair(StreamReader& reader, StreamWriter& writer, PairingSession& session, bool user_confirms)
    {
        const json::Value first = co_await read_plain_json(reader);
        std::optional<std::string> failure;
        std::optional<LinkHello> hello;
        try {
            hello = LinkHello::from_wire(first);
            channel.emplace(session.accept_hello(*hello, clock));
        } catch (const Error& error) {
            failure = error.what();
        }
        if (failure) {
            co_await reject_plain(writer, *failure);
            co_return;
        }
        const bool stalled_at_challenge = co_await stalls(reader, "pairingChallenge");
        if (stalled_at_challenge) {
            co_return;
        }
        json::Value challenge = message("pairingChallenge");
        challenge["confirmationCode"] = session.confirmation_code();
        challenge["deviceName"] = hello->device_name;
        challenge["platform"] = hello->platform;
        co_await write_encrypted_json(writer, *channel, challenge);
        const json::Value answer = co_await read_encrypted_json(reader, *channel);
        const json::Value* confirmed = answer.find("confirmed");
        const bool phone_confirms = type_of(answer) == "pairingConfirmation" && confirmed != nullptr
            && confirmed->is_bool() && confirmed->as_bool()
            && constant_time_equal(
                as_bytes(json::str(answer.at("confirmationCode"))), as_bytes(session.confirmation_code()));
        if (!phone_confirms || !user_confirms) {
            json::Value rejected = message("pairingRejected");
            rejected["code"] = "USER_REJECTED";
            co_await write_encrypted_json(writer, *channel, rejected);
            co_return;
        }
        const auto announced = [&](const char* name) {
            return std::find(hello->capabilities.begin(), hello->capabilities.end(), name) != hello->capabilities.end();
        };
        const bool complete = announced("pairing-complete-v1");
        const bool stalled_at_acceptance = co_await stalls(reader, "pairingAccepted");
        if (stalled_at_acceptance) {
            co_return;
        }
        json::Value accepted = message("pairingAccepted");
        accepted["windowsDeviceId"] = session.offer().windows_device_id;
        accepted["requiresPairingComplete"] = complete;
        co_await write_encrypted_json(writer, *channel, accepted);
        if (announced("mobile-settings-v1")) {
            settings_push = co_await read_encrypted_json(reader, *channel);
            const bool stalled_at_settings = co_await stalls(reader, "mobileSettingsPrepared");
            if (stalled_at_settings) {
                co_return;
            }
            json::Value prepared = message("mobileSettingsPrepared");
            prepared["revision"] = settings_push->at("revision");
            prepared["sessionId"] = hello->session_id;
            co_await write_encrypted_json(writer, *channel, prepared);
        }
        if (complete) {
            const json::Value done = co_await read_encrypted_json(reader, *channel);
            EXPECT_EQ(type_of(done), "pairingComplete");
            EXPECT_EQ(done.at("mobileDeviceId").as_string(), hello->mobile_device_id);
        }
        if (!persist_refusal.empty()) {
            json::Value rejected = message("pairingRejected");
            rejected["code"] = persist_refusal;
            co_await write_encrypted_json(writer, *channel, rejected);
            co_return;
        }
        const SecretBytes secret = session.export_pairing_secret();
        stored_secret.assign(secret.begin(), secret.end());
        stored_mobile_id = hello->mobile_device_id;
        if (complete) {
            json::Value ready = message("pairingReady");
            ready["sessionId"] = hello->session_id;
            co_await write_encrypted_json(writer, *channel, ready);
            co_return;
        }
        // The message loop: its first message from this phone.
        const json::Value first_in_loop = co_await read_encrypted_json(reader, *channel);
        const bool stalled_at_pong = co_await stalls(reader, "pong");
        if (type_of(first_in_loop) == "ping" && !stalled_at_pong) {
            co_await write_encrypted_json(writer, *channel, message("pong"));
        }
    }
#pragma GCC diagnostic pop

    asio::awaitable<void> reconnect(StreamReader& reader, StreamWriter& writer)
    {
        const json::Value first = co_await read_plain_json(reader);
        const bool stalled_at_ack = co_await stalls(reader, "reconnectAck");
        if (stalled_at_ack) {
            co_return;
        }
        std::optional<std::string> failure;
        std::optional<ReconnectHello> hello;
        std::optional<ReconnectAck> ack;
        try {
            hello = ReconnectHello::from_wire(first);
            if (hello->windows_device_id != WINDOWS) {
                throw ValueError("La solicitud pertenece a otra PC");
            }
            hello->validate(stored_secret, clock);
            ack = ReconnectAck::create(stored_secret, hello->session_id, clock);
        } catch (const Error& error) {
            failure = error.what();
        }
        if (failure) {
            co_await reject_plain(writer, *failure);
            co_return;
        }
        co_await write_plain_json(writer, ack->to_wire());
        channel.emplace(create_reconnected_channels(stored_secret, *hello, *ack).first);
        co_await write_encrypted_json(writer, *channel, message("connected"));
    }

    asio::awaitable<void> unlock(StreamReader& reader, StreamWriter& writer, const UnlockOffer& offer)
    {
        const json::Value first = co_await read_plain_json(reader);
        std::optional<std::string> failure;
        std::optional<UnlockHello> hello;
        std::optional<UnlockAck> ack;
        try {
            hello = UnlockHello::from_wire(first);
            offer.validate(clock);
            if (hello->unlock_session_id != offer.unlock_session_id
                || !constant_time_equal(hello->challenge_nonce, offer.nonce)) {
                throw ValueError("La solicitud pertenece a otro QR de desbloqueo");
            }
            hello->validate(stored_secret, clock);
            ack = UnlockAck::create(stored_secret, hello->unlock_session_id, hello->challenge_nonce, clock);
        } catch (const Error& error) {
            failure = error.what();
        }
        if (failure) {
            co_await reject_plain(writer, *failure);
            co_return;
        }
        co_await write_plain_json(writer, ack->to_wire());
        channel.emplace(create_unlocked_channels(stored_secret, *hello, *ack).first);
        json::Value ready = message("unlockReady");
        ready["unlockSessionId"] = hello->unlock_session_id;
        co_await write_encrypted_json(writer, *channel, ready);
        const json::Value request = co_await read_encrypted_json(reader, *channel);
        EXPECT_EQ(type_of(request), "unlockRequest");
        EXPECT_EQ(request.at("unlockSessionId").as_string(), offer.unlock_session_id);
        EXPECT_EQ(base64url_decode(request.at("challengeNonce").as_string(), 16), offer.nonce);
        co_await write_encrypted_json(writer, *channel, message("unlockAccepted"));
    }
};

UnlockOffer make_unlock_offer(std::int64_t now)
{
    UnlockOffer offer;
    offer.unlock_session_id = uuid::uuid4();
    offer.windows_device_id = WINDOWS;
    offer.device_name = "Caja 1";
    offer.host = "127.0.0.1";
    offer.port = 47321;
    offer.nonce = random_bytes(16);
    offer.expires_at = now + 180;
    return offer;
}

class PhoneLink : public ::testing::Test
{
protected:
    /// Runs the PC's and the phone's coroutines against each other on one loop, over a fresh pipe.
    template <typename Pc, typename Phone> void converse(Pc pc_task, Phone phone_task)
    {
        std::exception_ptr pc_error;
        std::exception_ptr phone_error;
        asio::co_spawn(io, std::move(pc_task), [&](std::exception_ptr e) { pc_error = e; });
        asio::co_spawn(io, std::move(phone_task), [&](std::exception_ptr e) { phone_error = e; });
        io.run();
        io.restart();
        if (pc_error) {
            std::rethrow_exception(pc_error);
        }
        if (phone_error) {
            std::rethrow_exception(phone_error);
        }
    }

    /// Both channels read what the other end sends.
    void expect_channels_talk(SecureJsonChannel& pc_channel, SecureJsonChannel& phone_channel)
    {
        MemoryPipe wire(io.get_executor());
        json::Value ping = message("ping");
        ping["text"] = "ñandú";
        json::Value got_at_pc;
        json::Value got_at_phone;
        run_on(io, [&]() -> asio::awaitable<void> {
            co_await write_encrypted_json(wire.b, phone_channel, ping);
            got_at_pc = co_await read_encrypted_json(wire.a, pc_channel);
            co_await write_encrypted_json(wire.a, pc_channel, message("pong"));
            got_at_phone = co_await read_encrypted_json(wire.b, phone_channel);
        }());
        EXPECT_EQ(got_at_pc, ping);
        EXPECT_EQ(type_of(got_at_phone), "pong");
    }

    asio::io_context io;
    ManualClock clock { from_unix_seconds(T) };
    phone::PhoneState state = phone::new_phone_state("Pixel de Ana", "android");
};

TEST_F(PhoneLink, PairReconnectAndUnlockInMemory)
{
    PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
    PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", 47321, 4, 180, clock);
    std::optional<phone::PairResult> paired;
    std::string shown;
    {
        MemoryPipe pipe(io.get_executor());
        phone::PairOptions options;
        options.show_code = [&](const std::string& code) { shown = code; };
        converse(pc.pair(pipe.a, pipe.a, session, true), [&]() -> asio::awaitable<void> {
            paired.emplace(co_await phone::pair(pipe.b, pipe.b, session.offer(), state, options, clock));
        }());
    }
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(pc.refusal, "");
    EXPECT_EQ(shown, session.confirmation_code());
    EXPECT_TRUE(paired->ready.has_value());
    EXPECT_EQ(state.pairing_secret, pc.stored_secret);
    EXPECT_EQ(state.windows_device_id, WINDOWS);
    EXPECT_EQ(pc.stored_mobile_id, state.mobile_device_id);
    expect_channels_talk(*pc.channel, paired->channel);

    clock.advance(std::chrono::hours(24));
    std::optional<SecureJsonChannel> reconnected;
    {
        MemoryPipe pipe(io.get_executor());
        converse(pc.reconnect(pipe.a, pipe.a), [&]() -> asio::awaitable<void> {
            reconnected.emplace(co_await phone::reconnect(pipe.b, pipe.b, state, clock));
        }());
    }
    ASSERT_TRUE(reconnected.has_value());
    expect_channels_talk(*pc.channel, *reconnected);

    const UnlockOffer offer = make_unlock_offer(unix_seconds(clock.utc_now()));
    std::optional<phone::UnlockResult> unlocked;
    {
        MemoryPipe pipe(io.get_executor());
        converse(pc.unlock(pipe.a, pipe.a, offer), [&]() -> asio::awaitable<void> {
            const UnlockOffer scanned = UnlockOffer::from_qr_payload(offer.qr_payload(clock), clock);
            phone::UnlockOptions options;
            unlocked.emplace(co_await phone::unlock(pipe.b, pipe.b, scanned, state, options, clock));
        }());
    }
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_EQ(type_of(unlocked->accepted), "unlockAccepted");
    expect_channels_talk(*pc.channel, unlocked->channel);
}

TEST_F(PhoneLink, PhonePushesSettingsOnlyWhenItHasSome)
{
    for (const bool with_settings : { false, true }) {
        SCOPED_TRACE(with_settings);
        PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
        PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", 47321, 4, 180, clock);
        MemoryPipe pipe(io.get_executor());
        phone::PairOptions options;
        options.capabilities = { "mobile-settings-v1", "pairing-complete-v1" };
        json::Value push = message("mobileSettingsPush");
        push["revision"] = 7;
        if (with_settings) {
            options.settings_push = push;
        }
        converse(pc.pair(pipe.a, pipe.a, session, true), [&]() -> asio::awaitable<void> {
            phone::PairResult result = co_await phone::pair(pipe.b, pipe.b, session.offer(), state, options, clock);
            (void)result;
        }());
        EXPECT_EQ(pc.settings_push.has_value(), with_settings);
        if (with_settings) {
            EXPECT_EQ(*pc.settings_push, push);
        }
        EXPECT_TRUE(state.paired());
    }
}

TEST_F(PhoneLink, RefusalsReachThePhoneAsCodes)
{
    PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
    PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", 47321, 4, 180, clock);
    MemoryPipe pipe(io.get_executor());
    // The user at the PC says no: the phone hears "pairingRejected" USER_REJECTED and is not paired.
    try {
        converse(pc.pair(pipe.a, pipe.a, session, false), [&]() -> asio::awaitable<void> {
            phone::PairOptions options;
            phone::PairResult result = co_await phone::pair(pipe.b, pipe.b, session.offer(), state, options, clock);
            (void)result;
        }());
        ADD_FAILURE() << "pairing should be refused";
    } catch (const phone::PeerRejection& rejection) {
        EXPECT_EQ(rejection.type(), "pairingRejected");
        EXPECT_EQ(rejection.code(), "USER_REJECTED");
    }
    EXPECT_FALSE(state.paired());

    // A phone that believes it is paired but holds another secret: plain LINK_REJECTED before any channel.
    state.windows_device_id = WINDOWS;
    state.pairing_secret = Bytes(32, 0x42);
    pc.stored_secret = Bytes(32, 0x43);
    MemoryPipe second(io.get_executor());
    try {
        converse(pc.reconnect(second.a, second.a), [&]() -> asio::awaitable<void> {
            SecureJsonChannel channel = co_await phone::reconnect(second.b, second.b, state, clock);
            (void)channel;
        }());
        ADD_FAILURE() << "reconnect should be refused";
    } catch (const phone::PeerRejection& rejection) {
        EXPECT_EQ(rejection.type(), "error");
        EXPECT_EQ(rejection.code(), "LINK_REJECTED");
    }
    EXPECT_EQ(pc.refusal, "No se pudo autenticar el dispositivo vinculado");
}

TEST_F(PhoneLink, WithoutPairingCompleteThePhoneIsPairedOnlyOnceThePcStoredTheLink)
{
    for (const bool pc_stores : { true, false }) {
        SCOPED_TRACE(pc_stores);
        PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
        pc.persist_refusal = pc_stores ? "" : "WINDOWS_PERSIST_FAILED";
        PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", 47321, 4, 180, clock);
        phone::PhoneState phone_state = phone::new_phone_state();
        const phone::PhoneState before = phone_state;
        MemoryPipe pipe(io.get_executor());
        phone::PairOptions options;
        options.capabilities = { "delta-sync-v1" };
        std::string rejected_code;
        std::optional<phone::PairResult> paired;
        converse(pc.pair(pipe.a, pipe.a, session, true), [&]() -> asio::awaitable<void> {
            try {
                paired.emplace(co_await phone::pair(pipe.b, pipe.b, session.offer(), phone_state, options, clock));
            } catch (const phone::PeerRejection& rejection) {
                rejected_code = rejection.code();
            }
        }());
        if (pc_stores) {
            ASSERT_TRUE(paired.has_value());
            EXPECT_FALSE(paired->ready.has_value());
            EXPECT_EQ(phone_state.pairing_secret, pc.stored_secret);
            expect_channels_talk(*pc.channel, paired->channel);
        } else {
            EXPECT_EQ(rejected_code, "WINDOWS_PERSIST_FAILED");
            EXPECT_EQ(phone_state, before) << "nothing of the refused link is kept";
        }
    }
}

TEST_F(PhoneLink, EveryReadFromAStalledPcEndsAtItsDeadlineOverTcp)
{
    using std::chrono::hours;
    using std::chrono::milliseconds;
    struct Row
    {
        const char* stall_before;
        milliseconds answer;
        milliseconds after_confirmation;
        std::vector<std::string> capabilities;
    };
    // Each stall is paired with a long deadline for every other read: only the one that applies ends it.
    const std::vector<Row> rows {
        { "pairingChallenge", milliseconds(100), hours(1), { "pairing-complete-v1" } },
        { "pairingAccepted", hours(1), milliseconds(100), { "pairing-complete-v1" } },
        { "mobileSettingsPrepared", milliseconds(100), hours(1), { "mobile-settings-v1", "pairing-complete-v1" } },
        { "pong", milliseconds(100), hours(1), { "delta-sync-v1" } },
    };
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stall_before);
        PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
        pc.stall_before = row.stall_before;
        PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", port, 4, 180, clock);
        phone::PhoneState phone_state = phone::new_phone_state();
        phone::PairOptions options;
        options.capabilities = row.capabilities;
        options.deadlines = { row.answer, row.after_confirmation };
        json::Value push = message("mobileSettingsPush");
        push["revision"] = 1;
        options.settings_push = push;
        std::string timed_out;
        converse(
            [&]() -> asio::awaitable<void> {
                TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
                co_await pc.pair(stream, stream, session, true);
            }(),
            [&]() -> asio::awaitable<void> {
                TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
                try {
                    (void)co_await phone::pair(stream, stream, session.offer(), phone_state, options, clock);
                } catch (const TimeoutError& error) {
                    timed_out = error.what();
                }
                stream.close();
            }());
        EXPECT_EQ(timed_out, "El PC no respondió a tiempo");
        EXPECT_FALSE(phone_state.paired());
    }

    // Reconnect and unlock read under the answer deadline too.
    PcSide pc { clock, Bytes(32, 0x42), {}, {}, {}, {}, {}, {} };
    pc.stall_before = "reconnectAck";
    phone::PhoneState paired_state = phone::new_phone_state();
    paired_state.windows_device_id = WINDOWS;
    paired_state.pairing_secret = Bytes(32, 0x42);
    std::string timed_out;
    converse(
        [&]() -> asio::awaitable<void> {
            TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
            co_await pc.reconnect(stream, stream);
        }(),
        [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
            try {
                (void)co_await phone::reconnect(stream, stream, paired_state, clock, { milliseconds(100), hours(1) });
            } catch (const TimeoutError& error) {
                timed_out = error.what();
            }
            stream.close();
        }());
    EXPECT_EQ(timed_out, "El PC no respondió a tiempo");
}

TEST_F(PhoneLink, ReconnectClockWindowIsEnforcedAtThePc)
{
    // The phone's clock is 300 s behind the PC's: accepted. 301 s: refused with the expiry message.
    PcSide pc { clock, Bytes(32, 0x42), {}, {}, {}, {}, {}, {} };
    state.windows_device_id = WINDOWS;
    state.pairing_secret = pc.stored_secret;
    ManualClock phone_clock(from_unix_seconds(T - 300));
    for (const int lag : { 300, 301 }) {
        SCOPED_TRACE(lag);
        phone_clock.set_utc(from_unix_seconds(T - lag));
        pc.refusal.clear();
        MemoryPipe pipe(io.get_executor());
        bool connected = false;
        try {
            converse(pc.reconnect(pipe.a, pipe.a), [&]() -> asio::awaitable<void> {
                const ReconnectHello hello =
                    ReconnectHello::create(state.pairing_secret, WINDOWS, state.mobile_device_id, phone_clock);
                co_await write_plain_json(pipe.b, hello.to_wire());
                const json::Value reply = co_await read_plain_json(pipe.b);
                connected = type_of(reply) == "reconnectAck";
            }());
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(connected, lag == 300);
        EXPECT_EQ(pc.refusal, lag == 300 ? "" : "La solicitud de reconexión expiró");
    }
}

TEST_F(PhoneLink, ReplayedReorderedTamperedAndOversizedFramesAreRefusedAtThePc)
{
    const Bytes secret(32, 0x42);
    const ReconnectHello hello = ReconnectHello::create(secret, WINDOWS, state.mobile_device_id, T);
    const ReconnectAck ack = ReconnectAck::create(secret, hello.session_id, T);
    auto [pc_channel, phone_channel] = create_reconnected_channels(secret, hello, ack);
    const Bytes first = phone_channel.encrypt_json(message("syncPull"));
    const Bytes second = phone_channel.encrypt_json(message("syncPush"));
    Bytes tampered = second;
    tampered[10] ^= 0x04;

    struct Row
    {
        const char* name;
        std::vector<Bytes> frames; // bodies written in this order
        std::size_t readable; // how many read fine before the refusal
        std::string message;
    };
    const std::vector<Row> rows {
        { "Replayed", { first, first }, 1, "Trama repetida o fuera de orden" },
        { "Reordered", { second, first }, 0, "Trama repetida o fuera de orden" },
        { "Tampered", { first, tampered }, 1, "No se pudo autenticar la trama Local Link" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto channels = create_reconnected_channels(secret, hello, ack);
        MemoryPipe pipe(io.get_executor());
        std::size_t read = 0;
        std::string refusal;
        run_on(io, [&]() -> asio::awaitable<void> {
            for (const Bytes& frame : row.frames) {
                co_await write_frame(pipe.b, frame);
            }
            try {
                for (std::size_t i = 0; i < row.frames.size(); ++i) {
                    json::Value value = co_await read_encrypted_json(pipe.a, channels.first);
                    (void)value;
                    ++read;
                }
            } catch (const ValueError& error) {
                refusal = error.what();
            }
        }());
        EXPECT_EQ(read, row.readable);
        EXPECT_EQ(refusal, row.message);
    }

    // An announced length over 8 MiB is refused from the 4 header bytes alone.
    MemoryPipe pipe(io.get_executor());
    pipe.b.write(length_prefix(static_cast<std::uint32_t>(MAX_ENCRYPTED_FRAME_BYTES + 1)));
    std::string refusal;
    run_on(io, [&]() -> asio::awaitable<void> {
        try {
            json::Value value = co_await read_encrypted_json(pipe.a, pc_channel);
            (void)value;
        } catch (const ValueError& error) {
            refusal = error.what();
        }
    }());
    EXPECT_EQ(refusal, "Longitud de trama Local Link inválida");
}

TEST_F(PhoneLink, PairAndReconnectOverTcpOnLoopback)
{
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    PcSide pc { clock, {}, {}, {}, {}, {}, {}, {} };
    PairingSession session = PairingSession::create(WINDOWS, "Caja 1", "127.0.0.1", port, 4, 180, clock);
    const std::string qr = session.offer().to_qr_payload(clock);

    std::optional<phone::PairResult> paired;
    converse(
        [&]() -> asio::awaitable<void> {
            TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
            co_await pc.pair(stream, stream, session, true);
        }(),
        [&]() -> asio::awaitable<void> {
            const PairingOffer offer = PairingOffer::from_qr_payload(qr, clock);
            TcpStream stream = co_await phone::connect_tcp(offer.host, static_cast<std::uint16_t>(offer.port));
            phone::PairOptions options;
            paired.emplace(co_await phone::pair(stream, stream, offer, state, options, clock));
        }());
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(state.port, port);

    std::optional<SecureJsonChannel> reconnected;
    converse(
        [&]() -> asio::awaitable<void> {
            TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
            co_await pc.reconnect(stream, stream);
        }(),
        [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await phone::connect_tcp(state.host, static_cast<std::uint16_t>(state.port));
            reconnected.emplace(co_await phone::reconnect(stream, stream, state, clock));
        }());
    ASSERT_TRUE(reconnected.has_value());
    expect_channels_talk(*pc.channel, *reconnected);
}

TEST_F(PhoneLink, ConcurrentWritersOnOneTcpStreamKeepFramesWhole)
{
    // Large frames make the socket's drain yield, so the two writers really overlap.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    const Bytes a_frame(1 << 20, 0xAA);
    const Bytes b_frame(1 << 20, 0xBB);
    std::vector<Bytes> received;
    converse(
        [&]() -> asio::awaitable<void> {
            TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
            for (int i = 0; i < 6; ++i) {
                received.push_back(co_await read_frame(stream));
            }
        }(),
        [&]() -> asio::awaitable<void> {
            auto stream = std::make_shared<TcpStream>(co_await phone::connect_tcp("127.0.0.1", port));
            auto writer = [stream](Bytes frame) -> asio::awaitable<void> {
                for (int i = 0; i < 3; ++i) {
                    co_await write_frame(*stream, frame);
                }
            };
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, writer(a_frame), asio::detached);
            co_await writer(b_frame);
        }());
    ASSERT_EQ(received.size(), 6U);
    for (const Bytes& frame : received) {
        EXPECT_TRUE(frame == a_frame || frame == b_frame);
    }
}

TEST_F(PhoneLink, PeerClosingMidFrameOverTcpIsTheStreamsEndOfStream)
{
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    std::optional<IncompleteReadError> ended;
    converse(
        [&]() -> asio::awaitable<void> {
            TcpStream stream(co_await acceptor.async_accept(asio::use_awaitable));
            const Bytes half_frame { 0x00, 0x00, 0x00, 0x1c, 0x01, 0x02 };
            stream.write(half_frame);
            co_await stream.drain();
            stream.close();
        }(),
        [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
            try {
                Bytes frame = co_await read_frame(stream);
                (void)frame;
            } catch (const IncompleteReadError& error) {
                ended.emplace(error);
            }
        }());
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->partial(), (Bytes { 0x01, 0x02 }));
    EXPECT_EQ(ended->expected(), 28U);
}

TEST(PhoneState, SurvivesASaveAndLoadInAPrivateFile)
{
    // A folder of its own, removed at the end (the shared data-directory fixture is not needed here).
    const auto folder = std::filesystem::temp_directory_path() / ("qor-phone-" + hex_encode(random_bytes(8)));
    std::filesystem::create_directories(folder);
    struct Cleanup
    {
        std::filesystem::path path;
        ~Cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup { folder };
    const auto path = folder / "phone.json";
    phone::PhoneState state = phone::new_phone_state("Pixel", "ios");
    state.windows_device_id = WINDOWS;
    state.pairing_secret = Bytes(32, 9);
    state.host = "127.0.0.1";
    state.port = 5000;
    phone::save_phone_state(path, state);
    EXPECT_EQ(phone::load_phone_state(path), state);
    struct stat info
    {
    };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(state.signing_public_key.size(), 65U);
    EXPECT_EQ(state.signing_public_key[0], 0x04);

    atomic_write(path, std::string("{\"mobileDeviceId\": 5}"));
    EXPECT_THROW((void)phone::load_phone_state(path), ValueError);
}

} // namespace
} // namespace qor::local_link
