/*
 * Runs a real server on loopback and plays an already linked phone against it, checking how
 * requests, broken frames, silence, stalled writes, revocation and shutdown affect an encrypted
 * session. The tests start the server, link a phone and reconnect to get a stream and its channel,
 * through in_session for one connection or by hand where streams must overlap or outlive the
 * coroutine. The client coroutines share the fixture's loop with the server, so their waits are
 * awaited to let it make progress. Results are judged from both ends: replies and end of stream at
 * the phone, and the log, registry and connection count at the server.
 */
#include <asio/write.hpp>

#include "link_testing.hpp"
#include "server_fixture.hpp"

namespace qor::local_link::testing {
namespace {

class ServerMessages : public ServerFixture
{
protected:
    /// Reconnects `phone_state` and runs `body` with the open stream and the phone's channel.
    template <typename Body> void in_session(const phone::PhoneState& phone_state, Body body)
    {
        // The lambda is a temporary and the coroutine reaches its captures through it, so this
        // relies on run returning only when the coroutine has finished.
        loop.run([&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
            // The stream and channel are locals of this coroutine, so a body must not keep its
            // references to them after it completes.
            co_await body(stream, channel);
        }());
    }
};

// Builds a push that carries only its type and revision. The revision is what ties a reply to its
// request: push_of(9) has to be answered with revision 9.
json::Value push_of(std::int64_t revision)
{
    json::Object push;
    push["type"] = "mobileSettingsPush";
    push["revision"] = revision;
    return json::Value(std::move(push));
}

json::Value revoke_for(const std::optional<std::string>& windows_device_id)
{
    json::Object revoke;
    revoke["type"] = "revokeLink";
    // With no id the key is left out altogether rather than sent as null, which is what the
    // RevokeWithoutPc case needs.
    if (windows_device_id) {
        revoke["windowsDeviceId"] = *windows_device_id;
    }
    return json::Value(std::move(revoke));
}

TEST_F(ServerMessages, AnswersPingsPassesTheRestOnAndStaysQuietWhenToldTo)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    json::Object untyped;
    untyped["payload"] = 1;
    const json::Value untyped_message(std::move(untyped));
    in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel& channel) -> asio::awaitable<void> {
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("ping")), "{\"type\":\"pong\"}");
        // Replies are compared as text with their keys in alphabetical order, so "of" stands
        // before "type" whatever order the handler set them in.
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("syncPull")), "{\"of\":\"syncPull\",\"type\":\"echo\"}");
        // A message without a type does not end the session; it is passed on, and the echo names
        // an empty type.
        EXPECT_EQ(co_await ask(stream, stream, channel, untyped_message), "{\"of\":\"\",\"type\":\"echo\"}");
        // No reply for "silent": the next frame the phone reads is the answer to the ping after it.
        co_await write_encrypted_json(stream, channel, typed("silent"));
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("ping")), "{\"type\":\"pong\"}");
    });
    // Of the five messages sent, the two pings are answered without reaching the desk, which
    // leaves syncPull, the untyped one and silent.
    EXPECT_EQ(with_desk([](Desk& d) { return d.messages.size(); }), 3U);
}

TEST_F(ServerMessages, SettingsRepliesCarryTheSessionOfTheConnection)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel& channel) -> asio::awaitable<void> {
        // The expected id comes from the phone's own channel, so a match also shows that both ends
        // agree on the session.
        EXPECT_EQ(co_await ask(stream, stream, channel, push_of(9)),
            "{\"revision\":9,\"sessionId\":\"" + channel.session_id() + "\",\"type\":\"mobileSettingsApplied\"}");
    });
}

TEST_F(ServerMessages, FailuresEndTheSessionWithOneEncryptedFrame)
{
    struct Case
    {
        const char* name;
        bool with_settings;
        std::string settings_mode;
        json::Value request;
        std::string error;
    };
    // The causes differ, but the phone is told the same code for each of them; the kind of error
    // appears only in the log.
    const std::vector<Case> cases {
        { "HandlerFails", true, "ok", typed("explode"), "RuntimeError" },
        { "NoSettingsHandler", false, "ok", push_of(1), "ValueError" },
        { "ResultOfAnotherRevision", true, "wrong-revision", push_of(1), "ValueError" },
        { "SettingsRefused", true, "fail", push_of(1), "ValueError" },
        { "RevokeForAnotherPc", true, "ok", revoke_for(uuid::uuid4()), "ValueError" },
        { "RevokeWithoutPc", true, "ok", revoke_for(std::nullopt), "ValueError" },
    };
    for (const Case& c : cases) {
        with_desk([mode = c.settings_mode](Desk& d) {
            d.settings_mode = mode;
            return 0;
        });
        // Whether settings are handled is an argument of the start, so each case needs a server of
        // its own.
        start_server(c.with_settings);
        phone::PhoneState phone_state = linked_phone();
        in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel& channel) -> asio::awaitable<void> {
            EXPECT_EQ(co_await ask(stream, stream, channel, c.request), "error:LINK_SESSION_CLOSED") << c.name;
            // Nothing may follow the error frame, so the rest of the stream has to be empty up to
            // its end.
            EXPECT_TRUE((co_await read_until_closed(stream)).empty()) << c.name;
        });
        EXPECT_TRUE(log().wait_for("Local Link connection rejected | stage=session.messages | "
                                   "code=LINK_SESSION_CLOSED | error="
            + c.error))
            << c.name;
        // A failed session costs the phone only that connection. Even a refused revoke leaves the
        // link in place.
        EXPECT_TRUE(registry.linked(phone_state.mobile_device_id)) << c.name;
        // Sessions are ended by the awaited stop before the server is destroyed, and the
        // destruction runs on the loop its connections use.
        loop.run(server->stop());
        loop.call([this] { server.reset(); });
    }
}

TEST_F(ServerMessages, BrokenFramesEndTheSessionEncrypted)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    for (const bool oversized : { false, true }) {
        in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel& channel) -> asio::awaitable<void> {
            if (oversized) {
                // Announces one byte more than the limit and sends no body, so the server has to
                // refuse on the prefix alone; the announced bytes never come.
                const auto prefix = length_prefix(static_cast<std::uint32_t>(MAX_ENCRYPTED_FRAME_BYTES + 1));
                stream.write(prefix);
            } else {
                Bytes frame = channel.encrypt_json(typed("ping"));
                // Flipping one bit keeps the length right, so the frame arrives whole and fails
                // only when the server opens it.
                frame.back() ^= 0x01;
                co_await write_frame(stream, frame);
            }
            co_await stream.drain();
            // The error is read through the same channel: a frame the server could not accept must
            // not stop it from encrypting its last answer.
            const json::Value reply = co_await read_encrypted_json(stream, channel);
            EXPECT_EQ(json::canonical(reply), "{\"code\":\"LINK_SESSION_CLOSED\",\"type\":\"error\"}");
            EXPECT_TRUE((co_await read_until_closed(stream)).empty());
        });
    }
}

TEST_F(ServerMessages, SilenceOrAPhoneThatLeavesClosesWithoutAnAnswer)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel&) -> asio::awaitable<void> {
        // The phone sends nothing, so the fixture's own idle limit has to end this read.
        EXPECT_TRUE((co_await read_until_closed(stream)).empty());
    });
    in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel&) -> asio::awaitable<void> {
        stream.close();
        // Nothing is awaited in this body, so the co_return is what makes the lambda a coroutine.
        co_return;
    });
    EXPECT_TRUE(log().wait_for("Local Link connection closed | stage=session.messages | code=TRANSPORT_CLOSED"));
}

TEST_F(ServerMessages, AWriteThatCannotCompleteInTimeClosesTheConnection)
{
    options.timeouts.write = 300ms;
    // Far above the 300 ms write limit, so that silence from the phone is not what closes the
    // connection first.
    options.timeouts.idle = 30s;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    // Held outside the coroutine so that the socket stays open after run returns. As a local it
    // would close there, and the server would see the phone leave instead of a stalled write.
    std::unique_ptr<TcpStream> stream;
    loop.run([&]() -> asio::awaitable<void> {
        stream = std::make_unique<TcpStream>(co_await connect());
        SecureJsonChannel channel = co_await phone::reconnect(*stream, *stream, phone_state, phone_now());
        // Ask for more than the socket buffers hold, and read nothing.
        for (int i = 0; i < 4; ++i) {
            co_await write_encrypted_json(*stream, channel, typed("big"));
        }
    }());
    // The phone's end stays open: only the write limit can end this connection.
    EXPECT_TRUE(log().wait_for("Local Link connection closed | stage=session.messages | code=TRANSPORT_CLOSED"));
    EXPECT_EQ(loop.call([&] { return server->active_connections(); }), 0U);
    // The socket is destroyed on the loop that uses it, because an asio socket must not be touched
    // from two threads at once.
    loop.call([&] {
        stream.reset();
        return 0;
    });
}

TEST_F(ServerMessages, ThePhoneRevokesItsOwnLink)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const json::Value revoke = revoke_for(registry.windows_device_id);
    in_session(phone_state, [&](TcpStream& stream, SecureJsonChannel& channel) -> asio::awaitable<void> {
        EXPECT_EQ(co_await ask(stream, stream, channel, revoke), "{\"type\":\"revoked\"}");
        EXPECT_TRUE((co_await read_until_closed(stream)).empty());
    });
    EXPECT_TRUE(registry.revoked(phone_state.mobile_device_id));
    // A revocation by the phone is a normal end, so it must leave no record of the message stage,
    // unlike the failures and closed connections in the other tests.
    for (const auto& record : log().records()) {
        EXPECT_EQ(record.message.find("stage=session.messages"), std::string::npos) << record.message;
    }
}

TEST_F(ServerMessages, RevokingFromThePhoneAlsoClosesItsOtherSessions)
{
    options.timeouts.idle = 30s;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const json::Value revoke = revoke_for(registry.windows_device_id);
    loop.run([&]() -> asio::awaitable<void> {
        // This session stays silent while the revoke travels over the second one, so its closing
        // can only be started by the server.
        TcpStream other = co_await connect();
        SecureJsonChannel other_channel = co_await phone::reconnect(other, other, phone_state, phone_now());
        TcpStream stream = co_await connect();
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
        EXPECT_EQ(co_await ask(stream, stream, channel, revoke), "{\"type\":\"revoked\"}");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE((co_await read_until_closed(other)).empty());
        // The idle limit is 30 s here, so a close caused by mere silence would come too late for
        // this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        (void)other_channel;
    }());
}

TEST_F(ServerMessages, ARevocationClosesThatPhonesLiveSessionsAtOnce)
{
    options.timeouts.idle = 30s;
    start_server();
    phone::PhoneState revoked = linked_phone();
    phone::PhoneState kept = linked_phone();
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream first = co_await connect();
        SecureJsonChannel first_channel = co_await phone::reconnect(first, first, revoked, phone_now());
        TcpStream second = co_await connect();
        SecureJsonChannel second_channel = co_await phone::reconnect(second, second, revoked, phone_now());
        TcpStream other = co_await connect();
        SecureJsonChannel other_channel = co_await phone::reconnect(other, other, kept, phone_now());
        // From the phones screen, on another thread.
        std::thread screen([&] { registry.revoke(revoked.mobile_device_id); });
        // Joining blocks the loop, since this coroutine runs on it. The revocation therefore has
        // to return without waiting for the loop, or the two would wait for each other; the
        // sessions are closed once the coroutine awaits again.
        screen.join();
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE((co_await read_until_closed(first)).empty());
        EXPECT_TRUE((co_await read_until_closed(second)).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s); // long before the idle limit
        // The second phone's session must survive: closing is limited to the sessions of the
        // revoked device.
        EXPECT_EQ(co_await ask(other, other, other_channel, typed("ping")), "{\"type\":\"pong\"}");
        (void)first_channel;
        (void)second_channel;
    }());
}

TEST_F(ServerMessages, StopEndsLiveSessions)
{
    options.timeouts.idle = 30s;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
        // Awaited on the server's own loop while the phone's end is open and silent, so stop must
        // suspend rather than block and must not depend on the phone leaving.
        co_await server->stop();
        EXPECT_TRUE((co_await read_until_closed(stream)).empty());
        EXPECT_EQ(server->active_connections(), 0U);
        (void)channel;
    }());
}

} // namespace
} // namespace qor::local_link::testing
