#include <algorithm>

#include <asio/connect.hpp>
#include <asio/write.hpp>

#include "link_testing.hpp"
#include "server_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using ServerLifecycle = ServerFixture;
using ServerOffers = ServerFixture;
using ServerIntake = ServerFixture;

const std::string NOT_STARTED = "QOR Local Link no está iniciado";

TEST_F(ServerLifecycle, ListensOnceAndStopsCleanly)
{
    options.host = "0.0.0.0";
    server = loop.call([&] {
        return std::make_unique<LocalLinkServer>(loop.executor(),
            registry,
            PairingConfirmationHandler(),
            MessageHandler(),
            SessionUnlockHandler(),
            StoreSettingsHandler(),
            options);
    });
    EXPECT_EQ(server->windows_device_id(), registry.windows_device_id);
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)loop.call([&] { return server->address(); }); }), NOT_STARTED);
    loop.run(server->stop()); // never started: nothing happens

    const ServerAddress first = loop.run(server->start());
    EXPECT_EQ(first.host, "0.0.0.0");
    EXPECT_NE(first.port, 0);
    EXPECT_EQ(loop.run(server->start()), first);
    EXPECT_EQ(loop.call([&] { return server->address(); }), first);

    loop.run(server->stop());
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)loop.call([&] { return server->address(); }); }), NOT_STARTED);
    EXPECT_NE(loop.run(server->start()).port, 0); // a stopped server starts again
}

TEST_F(ServerLifecycle, RefusesAListenAddressThatIsNotIpv4)
{
    options.host = "::";
    server = loop.call([&] {
        return std::make_unique<LocalLinkServer>(loop.executor(),
            registry,
            PairingConfirmationHandler(),
            MessageHandler(),
            SessionUnlockHandler(),
            StoreSettingsHandler(),
            options);
    });
    EXPECT_THROW(loop.run(server->start()), ValueError);
    EXPECT_THROW((void)loop.call([&] { return server->address(); }), RuntimeError);
}

TEST_F(ServerLifecycle, OffersMadeBeforeAStopAreGoneAfterIt)
{
    start_server();
    const PairingOffer pairing = pairing_offer();
    (void)unlock_offer();
    loop.run(server->stop());
    EXPECT_EQ(loop.call([&] { return server->pending_pairing_offers() + server->pending_unlock_offers(); }), 0U);
    port = loop.run(server->start()).port;
    phone::PhoneState phone_state = phone::new_phone_state();
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::pair(stream, stream, pairing, phone_state, pair_options(), phone_now());
                  }()),
        "error:PAIRING_QR_MISSING_OR_EXPIRED");
}

TEST_F(ServerOffers, OffersNeedARunningServer)
{
    server = loop.call([&] {
        return std::make_unique<LocalLinkServer>(loop.executor(),
            registry,
            PairingConfirmationHandler(),
            MessageHandler(),
            SessionUnlockHandler(),
            StoreSettingsHandler(),
            options);
    });
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)pairing_offer(); }), NOT_STARTED);
    EXPECT_EQ(message_of<RuntimeError>([&] { (void)unlock_offer(); }), NOT_STARTED);
}

TEST_F(ServerOffers, UnlockLifetimeIsThirtyToOneHundredEightySeconds)
{
    start_server();
    const UnlockOffer kept = unlock_offer(30);
    for (const std::int64_t lifetime : { 29, 181, 600 }) {
        EXPECT_EQ(message_of<ValueError>([&] { (void)unlock_offer(lifetime); }),
            "La vigencia del QR debe estar entre 30 y 180 segundos")
            << lifetime;
    }
    // The failed calls left the earlier offer usable.
    phone::PhoneState phone_state = linked_phone();
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::unlock(
                          stream, stream, kept, phone_state, phone::UnlockOptions(), phone_now());
                  }()),
        "");
    const UnlockOffer longest = unlock_offer(180);
    EXPECT_EQ(longest.expires_at, clock.utc_now().time_since_epoch().count() / 1000000 + 180);
}

TEST_F(ServerOffers, EachOfferIsFreshAndNamesThisServer)
{
    start_server();
    const UnlockOffer first = unlock_offer();
    const UnlockOffer second = unlock_offer();
    EXPECT_NE(first.unlock_session_id, second.unlock_session_id);
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_EQ(second.port, port);
    EXPECT_EQ(second.windows_device_id, registry.windows_device_id);
    EXPECT_EQ(loop.call([&] { return server->pending_unlock_offers(); }), 1U);

    const PairingOffer pairing = pairing_offer(600); // pairing codes may live up to 900 s
    EXPECT_EQ(pairing.port, port);
    EXPECT_EQ(pairing.schema_version, 4);
    EXPECT_EQ(message_of<ValueError>([&] { (void)pairing_offer(20); }),
        "La vigencia del QR debe estar entre 30 y 900 segundos");
    EXPECT_EQ(loop.call([&] { return server->pending_pairing_offers(); }), 0U); // the earlier one is gone too

    loop.call([&] { server->invalidate_unlock_offer(); });
    loop.call([&] { server->invalidate_unlock_offer(); });
    EXPECT_EQ(loop.call([&] { return server->pending_unlock_offers(); }), 0U);
}

// ---------------------------------------------------------------------------------------------------------------

Bytes frame_of(std::uint32_t declared_length, std::string_view body)
{
    const auto prefix = length_prefix(declared_length);
    Bytes bytes(prefix.size() + body.size());
    std::copy(prefix.begin(), prefix.end(), bytes.begin());
    std::copy(body.begin(), body.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
    return bytes;
}

/// Writes raw bytes on a new connection and collects what the server answers until it closes.
std::vector<phone::AnyFrame> exchange_raw(LinkLoop& loop, std::uint16_t port, const Bytes& bytes)
{
    return loop.run([](std::uint16_t to, Bytes out) -> asio::awaitable<std::vector<phone::AnyFrame>> {
        TcpStream stream = co_await phone::connect_tcp("127.0.0.1", to);
        stream.write(out);
        co_await stream.drain();
        co_return co_await read_until_closed(stream);
    }(port, bytes));
}

std::string only_plain_code(const std::vector<phone::AnyFrame>& frames)
{
    if (frames.size() != 1 || !frames[0].plain) {
        return "frames: " + std::to_string(frames.size());
    }
    EXPECT_EQ(json::canonical(*frames[0].plain).rfind("{\"code\":", 0), 0U) << "keys in canonical order";
    return json::get_string(*frames[0].plain, "type").value_or("") + ":"
        + json::get_string(*frames[0].plain, "code").value_or("");
}

struct FirstFrameCase
{
    const char* name;
    std::uint32_t declared_length; // 0: the body's own length
    std::string body;
    std::string code;
    std::string log_line;
};

class FirstFrame : public ServerFixture, public ::testing::WithParamInterface<FirstFrameCase>
{
};

TEST_P(FirstFrame, IsRefusedInPlainWithItsCodeAndLogged)
{
    start_server();
    const FirstFrameCase& c = GetParam();
    const auto length = c.declared_length != 0 ? c.declared_length : static_cast<std::uint32_t>(c.body.size());
    EXPECT_EQ(only_plain_code(exchange_raw(loop, port, frame_of(length, c.body))), "error:" + c.code);
    EXPECT_TRUE(log().wait_for(c.log_line)) << c.log_line;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FirstFrame, ::testing::Values(
    FirstFrameCase { "LengthOne", 1, "{", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.decode | code=PROTOCOL_INCOMPATIBLE | error=ValueError" },
    FirstFrameCase { "LengthTooLarge", 65537, "", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.decode | code=PROTOCOL_INCOMPATIBLE | error=ValueError" },
    FirstFrameCase { "NotAnObject", 0, "[1,2]", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.decode | code=PROTOCOL_INCOMPATIBLE | error=ValueError" },
    FirstFrameCase { "Ping", 0, "{\"type\":\"ping\"}", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.dispatch | code=PROTOCOL_INCOMPATIBLE | error=_PlaintextRejection" },
    FirstFrameCase { "WrongCase", 0, "{\"type\":\"Hello\"}", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.dispatch | code=PROTOCOL_INCOMPATIBLE | error=_PlaintextRejection" },
    FirstFrameCase { "NoType", 0, "{\"a\":\"b\"}", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=hello.dispatch | code=PROTOCOL_INCOMPATIBLE | error=_PlaintextRejection" },
    FirstFrameCase { "BadPairingHello", 0, "{\"type\":\"hello\",\"capabilities\":\"all\"}", "PROTOCOL_INCOMPATIBLE", "Local Link handshake rejected | stage=pairing.hello | code=PROTOCOL_INCOMPATIBLE | error=ValueError" },
    FirstFrameCase { "BadReconnectHello", 0, "{\"type\":\"reconnectHello\"}", "LINK_REJECTED", "Local Link connection rejected | stage=reconnect.authentication | code=LINK_REJECTED | error=ValueError" },
    FirstFrameCase { "BadUnlockHello", 0, "{\"type\":\"unlockHello\"}", "LINK_REJECTED", "Local Link connection rejected | stage=unlock.authentication | code=LINK_REJECTED | error=ValueError" }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST_F(ServerIntake, APeerThatSaysNothingIsClosedAfterTheFirstFrameLimitAndSummedUpOncePerPeriod)
{
    start_server();
    EXPECT_TRUE(exchange_raw(loop, port, {}).empty());
    const std::string first_line =
        "Local Link connections not served | peer=127.0.0.1 | count=1 | refused=0 | yielded=0 | timed_out=1 | closed=0";
    EXPECT_TRUE(log().wait_for(first_line));
    // Half a frame, then silence: the same. Within the period no further line is written; stopping
    // writes the rest of the count.
    EXPECT_TRUE(exchange_raw(loop, port, frame_of(40, "{\"type\"")).empty());
    EXPECT_EQ(not_served_lines(log(), "127.0.0.1").size(), 1U);
    loop.run(server->stop());
    EXPECT_EQ(not_served_lines(log(), "127.0.0.1"),
        (std::vector<std::string> { "count=1 | refused=0 | yielded=0 | timed_out=1 | closed=0",
            "count=1 | refused=0 | yielded=0 | timed_out=1 | closed=0" }));
}

TEST_F(ServerIntake, ThePeriodsSummaryIsWrittenWhenThePeriodEndsEvenIfThePeerGoesQuiet)
{
    options.timeouts.not_served_log = 300ms;
    start_server();
    // Peers that hang up before their first frame are counted too.
    for (int attempt = 0; attempt < 3; ++attempt) {
        loop.run([&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            stream.close();
        }());
    }
    const auto counted = [&] {
        std::size_t total = 0;
        for (const std::string& line : not_served_lines(log(), "127.0.0.1")) {
            EXPECT_EQ(line.rfind("count=", 0), 0U) << line;
            EXPECT_NE(line.find("| closed="), std::string::npos) << line;
            total += std::stoul(line.substr(6));
        }
        return total;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (counted() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(counted(), 3U);
    EXPECT_LE(not_served_lines(log(), "127.0.0.1").size(), 2U);
}

TEST_F(ServerIntake, APeerOffTheLocalNetworkIsClosedWithoutAWordEvenWhenSlotsAreFull)
{
    options.max_connections = 1;
    // Every other peer stands for a public address: the test can only reach 127.0.0.1.
    auto calls = std::make_shared<int>(0);
    options.peer_filter = [calls](const std::optional<asio::ip::tcp::endpoint>& peer) {
        return peer.has_value() && (*calls)++ % 2 == 0;
    };
    start_server();
    std::size_t refused = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string ping = "{\"type\":\"ping\"}";
        const auto frames = exchange_raw(loop, port, frame_of(static_cast<std::uint32_t>(ping.size()), ping));
        refused += frames.empty() ? 1 : 0;
    }
    EXPECT_EQ(refused, 4U);
    for (const auto& record : log().records()) {
        EXPECT_EQ(record.message.find("stage=hello.read"), std::string::npos) << record.message;
    }
}

TEST_F(ServerIntake, ASilentPeerYieldsItsPlaceToANewcomerButOneThatHasSpokenKeepsIt)
{
    options.max_connections = 1;
    options.max_waiting = 1;
    options.timeouts.first_frame = 10s;
    options.timeouts.idle = 10s;
    start_server();
    phone::PhoneState first_phone = linked_phone();
    phone::PhoneState second_phone = linked_phone();
    loop.run([&]() -> asio::awaitable<void> {
        // The only place is held by a peer that says nothing: a phone arriving takes it and is served.
        TcpStream silent = co_await connect();
        TcpStream served = co_await connect();
        SecureJsonChannel channel = co_await phone::reconnect(served, served, first_phone, phone_now());
        EXPECT_EQ(co_await ask(served, served, channel, typed("ping")), "{\"type\":\"pong\"}");
        EXPECT_TRUE(co_await closed_by_server(silent.socket()));

        // With the slot taken, a phone that has said its hello waits in the place for the slot...
        TcpStream queued = co_await connect();
        const ReconnectHello hello = ReconnectHello::create(
            second_phone.pairing_secret, registry.windows_device_id, second_phone.mobile_device_id, phone_now());
        co_await write_plain_json(queued, hello.to_wire());
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (server->queued_connections() == 0 && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(server->queued_connections(), 1U);
        // ...and keeps it: a newcomer finds no place and is closed at once.
        TcpStream refused = co_await connect();
        EXPECT_TRUE(co_await closed_by_server(refused.socket()));
        EXPECT_EQ(server->queued_connections(), 1U);

        // Once the slot frees, the waiting phone is answered.
        served.close();
        const ReconnectAck ack = ReconnectAck::from_wire(co_await read_plain_json(queued));
        auto channels = create_reconnected_channels(second_phone.pairing_secret, hello, ack);
        EXPECT_EQ(json::get_string(co_await read_encrypted_json(queued, channels.second), "type"), "connected");
        queued.close();
    }());
    loop.run(server->stop());
    EXPECT_EQ(not_served_lines(log(), "127.0.0.1"),
        (std::vector<std::string> { "count=1 | refused=0 | yielded=1 | timed_out=0 | closed=0",
            "count=1 | refused=1 | yielded=0 | timed_out=0 | closed=0" }));
}

} // namespace
} // namespace qor::local_link::testing
