/*
 * Exercises the two ways in which an already linked phone returns: a reconnect with its stored
 * secret, and an unlock with a code shown on the desktop. linked_phone supplies a phone the
 * registry knows, and tests then alter copies of its state, of a hello or of an offer to make one
 * thing wrong at a time. Refused hellos are compared with one fixed plain error frame, while
 * faults after the hello are reported inside the encrypted channel. The fixture's clock and
 * registry are shared by both sides, so the order of steps within a test matters.
 */
#include "link_testing.hpp"
#include "server_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using ServerReconnect = ServerFixture;
using ServerUnlock = ServerFixture;

/// Sends `hello` as the first frame of a new connection; returns the PC's first reply in canonical form.
std::string first_reply(LinkLoop& loop, std::uint16_t port, const json::Value& hello)
{
    // The lambda captures nothing and takes its arguments by value, so the coroutine owns its port
    // and hello. The stream ends with it, which gives every call a new connection. Anything other
    // than a plain frame is reported as "encrypted", so a refusal cannot be confused with it.
    return loop.run([](std::uint16_t to, json::Value first) -> asio::awaitable<std::string> {
        TcpStream stream = co_await phone::connect_tcp("127.0.0.1", to);
        co_await write_plain_json(stream, first);
        const phone::AnyFrame frame = co_await phone::read_any_frame(stream);
        co_return frame.plain ? json::canonical(*frame.plain) : std::string("encrypted");
    }(port, hello));
}

// Keys are in canonical order, so whole strings can be compared. The same frame answers every
// refused reconnect below, which means the phone is not told the reason.
const std::string LINK_REJECTED_FRAME = "{\"code\":\"LINK_REJECTED\",\"type\":\"error\"}";

// Two sessions of one phone run side by side, each with its own channel.
TEST_F(ServerReconnect, ALinkedPhoneComesBackAndIsServed)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("ping")), "{\"type\":\"pong\"}");
        // A second connection of the same phone with its own nonces works alongside.
        TcpStream other = co_await connect();
        SecureJsonChannel other_channel = co_await phone::reconnect(other, other, phone_state, phone_now());
        EXPECT_EQ(co_await ask(other, other, other_channel, typed("ping")), "{\"type\":\"pong\"}");
        // Back on the first channel after the second has been used, to show that neither disturbs
        // the other.
        EXPECT_EQ(co_await ask(stream, stream, channel, typed("sync")), "{\"of\":\"sync\",\"type\":\"echo\"}");
    }());
    // Counts reconnects, not messages: two connections carried three requests.
    EXPECT_EQ(registry.seen(phone_state.mobile_device_id), 2);
}

// The order is the point: forged, genuine, genuine again. If the forged hello had used up the
// nonce, the second step would fail; if the genuine one did not, the third would pass.
TEST_F(ServerReconnect, AReplayedHelloIsRefusedButAForgedOneDoesNotSpendTheNonce)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const ReconnectHello hello = ReconnectHello::create(
        phone_state.pairing_secret, registry.windows_device_id, phone_state.mobile_device_id, phone_now());
    ReconnectHello forged = hello;
    // Flipping one bit breaks the MAC and leaves the nonce and all other fields equal to the
    // genuine hello.
    forged.mac[0] ^= 0x01;
    EXPECT_EQ(first_reply(loop, port, forged.to_wire()), LINK_REJECTED_FRAME);
    EXPECT_NE(first_reply(loop, port, hello.to_wire()).find("reconnectAck"), std::string::npos);
    EXPECT_EQ(first_reply(loop, port, hello.to_wire()), LINK_REJECTED_FRAME);
    EXPECT_TRUE(log().wait_for(
        "Local Link connection rejected | stage=reconnect.authentication | code=LINK_REJECTED | error=ValueError"));
}

TEST_F(ServerReconnect, RefusesOtherComputersUnknownAndRevokedPhonesAndStaleClocks)
{
    start_server();
    phone::PhoneState linked = linked_phone();
    phone::PhoneState revoked = linked_phone();
    registry.revoke(revoked.mobile_device_id);
    phone::PhoneState stranger = linked_phone();
    // Keeps a proper secret but claims an id the registry has never seen.
    stranger.mobile_device_id = uuid::uuid4();
    phone::PhoneState elsewhere = linked;
    elsewhere.windows_device_id = uuid::uuid4();
    // Read once, so that all offsets in the table count from the same second.
    const std::int64_t now = ReferenceTime(clock).seconds();
    struct Case
    {
        const char* name;
        // Points at the locals above, which therefore have to outlive the table.
        const phone::PhoneState* state;
        std::int64_t sent_at;
        bool accepted;
    };
    // The last four rows fix the clock tolerance at 300 seconds either way, limits included. With
    // the PC at 1000, hellos stamped 700 and 1300 are accepted, 699 and 1301 are not.
    for (const Case& c : { Case { "OtherPc", &elsewhere, now, false },
             Case { "NeverLinked", &stranger, now, false },
             Case { "Revoked", &revoked, now, false },
             Case { "Late301", &linked, now - 301, false },
             Case { "Early301", &linked, now + 301, false },
             Case { "Late300", &linked, now - 300, true },
             Case { "Early300", &linked, now + 300, true } }) {
        // Each hello is made with the secret and ids of its own state, so its MAC fits its
        // contents and the refusal is due to the claim under test.
        const ReconnectHello hello = ReconnectHello::create(
            c.state->pairing_secret, c.state->windows_device_id, c.state->mobile_device_id, c.sent_at);
        const std::string reply = first_reply(loop, port, hello.to_wire());
        EXPECT_EQ(reply.find("reconnectAck") != std::string::npos, c.accepted) << c.name << ": " << reply;
        if (!c.accepted) {
            EXPECT_EQ(reply, LINK_REJECTED_FRAME) << c.name;
        }
    }
    // LookupError rather than the ValueError of a replay: the log tells the causes apart although
    // the phone cannot.
    EXPECT_TRUE(log().wait_for(
        "Local Link connection rejected | stage=reconnect.authentication | code=LINK_REJECTED | error=LookupError"));
}

// ---------------------------------------------------------------------------------------------------------------

TEST_F(ServerUnlock, ALinkedPhoneUnlocksTheDesktopWithTheCode)
{
    // Runs the whole unlock through the phone library and checks that the session carries the
    // offer's id, that the desk is unlocked once with the reason "qr", and that the code is gone.
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const UnlockOffer offer = unlock_offer();
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        phone::UnlockResult result =
            co_await phone::unlock(stream, stream, offer, phone_state, phone::UnlockOptions(), phone_now());
        EXPECT_EQ(json::get_string(result.accepted, "unlockSessionId"), offer.unlock_session_id);
        EXPECT_EQ(json::get_string(result.accepted, "windowsDeviceId"), registry.windows_device_id);
        EXPECT_EQ(result.channel.session_id(), offer.unlock_session_id);
        EXPECT_EQ(co_await ask(stream, stream, result.channel, typed("ping")), "{\"type\":\"pong\"}");
    }());
    EXPECT_EQ(with_desk([](Desk& d) { return d.unlocks; }),
        (std::vector<std::pair<std::string, std::string>> { { phone_state.mobile_device_id, "qr" } }));
    EXPECT_EQ(loop.call([&] { return server->pending_unlock_offers(); }), 0U);
    EXPECT_EQ(registry.seen(phone_state.mobile_device_id), 1);
}

// A code created between the hello and the confirmation of another must not stay valid once the
// desktop is open.
TEST_F(ServerUnlock, AnAcceptedUnlockDropsCodesMadeWhileItWasConfirming)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const UnlockOffer offer = unlock_offer();
    // Built by hand because the test has to stop between the two steps, while phone::unlock goes
    // through both in one call.
    json::Object request;
    request["type"] = "unlockRequest";
    request["unlockSessionId"] = offer.unlock_session_id;
    request["challengeNonce"] = base64url_encode(offer.nonce);
    const json::Value request_value(std::move(request));
    loop.run([&]() -> asio::awaitable<void> {
        RawUnlock unlock = co_await begin_unlock(port, offer, phone_state, phone_now());
        (void)server->create_unlock_offer("127.0.0.1", "Caja 1", 180);
        // One, not two: the code in use stopped counting as pending when its hello was accepted,
        // and only the new one is left.
        EXPECT_EQ(server->pending_unlock_offers(), 1U);
        const std::string accepted = co_await ask(unlock.stream, unlock.stream, unlock.channel, request_value);
        EXPECT_NE(accepted.find("unlockAccepted"), std::string::npos) << accepted;
        EXPECT_EQ(server->pending_unlock_offers(), 0U);
    }());
}

TEST_F(ServerUnlock, WorksWithoutAnUnlockHandlerAndTakesOneSettingsPush)
{
    // The first flag keeps the settings handler, the second leaves out the unlock handler; the
    // unlock must succeed all the same.
    start_server(true, false);
    phone::PhoneState phone_state = linked_phone();
    phone::UnlockOptions how;
    json::Object push;
    push["type"] = "mobileSettingsPush";
    push["revision"] = 5;
    how.settings_push = json::Value(std::move(push));
    const UnlockOffer offer = unlock_offer();
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::unlock(stream, stream, offer, phone_state, how, phone_now());
                  }()),
        "");
    EXPECT_EQ(with_desk([](Desk& d) { return d.settings.size(); }), 1U);
}

// Attempts that fail authentication must not use up the code, or a stray phone could keep the
// owner from unlocking. The order matters, since the one success has to come after both failures.
TEST_F(ServerUnlock, AFailedAttemptLeavesTheCodeUsable)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    phone::PhoneState revoked = linked_phone();
    registry.revoke(revoked.mobile_device_id);
    const UnlockOffer offer = unlock_offer();
    UnlockOffer other_code = offer;
    // The session id still matches the real offer, so the server finds the code and only the nonce
    // is wrong.
    other_code.nonce[0] ^= 0x01;
    const auto attempt = [&](const UnlockOffer& code, const phone::PhoneState& state) {
        return refusal_of(loop, [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            (void)co_await phone::unlock(stream, stream, code, state, phone::UnlockOptions(), phone_now());
        }());
    };
    EXPECT_EQ(attempt(other_code, phone_state), "error:LINK_REJECTED");
    EXPECT_EQ(attempt(offer, revoked), "error:LINK_REJECTED");
    // Still pending after two refusals; the next attempt proves that it also still works.
    EXPECT_EQ(loop.call([&] { return server->pending_unlock_offers(); }), 1U);
    EXPECT_EQ(attempt(offer, phone_state), "");
    EXPECT_EQ(attempt(offer, phone_state), "error:LINK_REJECTED"); // spent
}

TEST_F(ServerUnlock, ExpiredInvalidatedAndForeignCodesAreRefused)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    // Takes the phone's time as a parameter so that the last case can hold it just short of expiry
    // while the server's clock has reached it.
    const auto attempt = [&](const UnlockOffer& code, const phone::PhoneState& state, ReferenceTime when) {
        return refusal_of(loop, [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            (void)co_await phone::unlock(stream, stream, code, state, phone::UnlockOptions(), when);
        }());
    };
    const UnlockOffer invalidated = unlock_offer();
    // Run on the loop, like the other direct calls on the server from a test body.
    loop.call([&] { server->invalidate_unlock_offer(); });
    EXPECT_EQ(attempt(invalidated, phone_state, phone_now()), "error:LINK_REJECTED");

    const UnlockOffer replaced = unlock_offer();
    (void)unlock_offer();
    EXPECT_EQ(attempt(replaced, phone_state, phone_now()), "error:LINK_REJECTED");

    UnlockOffer foreign = unlock_offer();
    foreign.windows_device_id = uuid::uuid4();
    // Offer and phone state carry the same foreign id, so they agree with each other and only the
    // server can notice that it is not the PC meant.
    phone::PhoneState elsewhere = phone_state;
    elsewhere.windows_device_id = foreign.windows_device_id;
    EXPECT_EQ(attempt(foreign, elsewhere, phone_now()), "error:LINK_REJECTED");

    // With a life of 30 seconds, a code made at T expires at T+30. The server's clock is moved to
    // exactly that second, while the phone below is told T+29.
    const UnlockOffer expiring = unlock_offer(30);
    loop.call([&] {
        clock.advance(std::chrono::seconds(30));
        return 0;
    });
    EXPECT_EQ(attempt(expiring, phone_state, ReferenceTime(expiring.expires_at - 1)), "error:LINK_REJECTED");
    EXPECT_TRUE(log().wait_for(
        "Local Link connection rejected | stage=unlock.authentication | code=LINK_REJECTED | error=ValueError"));
}

// A correct hello claims the code at once, so two connections cannot both get through on the same
// one.
TEST_F(ServerUnlock, AnAuthenticatedAttemptSpendsTheCodeEvenBeforeItIsConfirmed)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const UnlockOffer offer = unlock_offer();
    const auto frames = loop.run([&]() -> asio::awaitable<std::vector<phone::AnyFrame>> {
        // Must stay in scope while the second connection tries, so that the refusal is caused by a
        // claim still open and not by a session that has ended.
        RawUnlock first = co_await begin_unlock(port, offer, phone_state, phone_now());
        TcpStream second = co_await connect();
        // Same secret, ids and nonce as the first hello, all of them right; being second is the
        // only thing against it.
        const UnlockHello again = UnlockHello::create(phone_state.pairing_secret,
            offer.unlock_session_id,
            offer.windows_device_id,
            phone_state.mobile_device_id,
            offer.nonce,
            phone_now());
        co_await write_plain_json(second, again.to_wire());
        const phone::AnyFrame refusal = co_await phone::read_any_frame(second);
        EXPECT_EQ(json::canonical(refusal.plain.value_or(json::Value())), LINK_REJECTED_FRAME);
        // The first one never confirms: closed after the limit, without an answer.
        co_return co_await read_until_closed(first.stream);
    }());
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(log().wait_for("Local Link connection closed | stage=unlock.ready | code=TRANSPORT_CLOSED"));
    // The code was spent, but without a confirmation the desk was never unlocked.
    EXPECT_TRUE(with_desk([](Desk& d) { return d.unlocks.empty(); }));
}

// After the hello is accepted the channel exists, so mistakes in the confirmation are answered
// inside it with LINK_SESSION_CLOSED instead of the plain LINK_REJECTED.
TEST_F(ServerUnlock, AWrongConfirmationGetsAnEncryptedSessionClosed)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    struct Case
    {
        const char* name;
        std::string nonce; // base64url of the echoed challenge
        // When set, the settings push is sent twice and the unlock request is not sent at all.
        bool second_push;
        std::string stage;
    };
    // The first nonce is one byte short at 15, the second has the full 16 bytes but the wrong
    // content, so length and value are tested apart.
    const std::vector<Case> cases {
        { "ShortNonce", base64url_encode(Bytes(15, 1)), false, "unlock.confirmation" },
        { "OtherNonce", base64url_encode(Bytes(16, 1)), false, "unlock.confirmation" },
        { "TwoPushes", "", true, "unlock.confirmation" },
    };
    for (const Case& c : cases) {
        // A new offer for each row, because the accepted hello of the previous row has spent the
        // last one.
        const UnlockOffer offer = unlock_offer();
        json::Object request;
        request["type"] = "unlockRequest";
        request["unlockSessionId"] = offer.unlock_session_id;
        request["challengeNonce"] = c.nonce;
        json::Object push;
        push["type"] = "mobileSettingsPush";
        push["revision"] = 1;
        const json::Value push_value(std::move(push));
        const json::Value request_value(std::move(request));
        const std::string reply = loop.run([&]() -> asio::awaitable<std::string> {
            RawUnlock unlock = co_await begin_unlock(port, offer, phone_state, phone_now());
            // The first push may pass, so its reply is dropped; the second is the one that must
            // close the session, as a single push is allowed before the confirmation.
            if (c.second_push) {
                (void)co_await ask(unlock.stream, unlock.stream, unlock.channel, push_value);
                co_return co_await ask(unlock.stream, unlock.stream, unlock.channel, push_value);
            }
            co_return co_await ask(unlock.stream, unlock.stream, unlock.channel, request_value);
        }());
        EXPECT_EQ(reply, "error:LINK_SESSION_CLOSED") << c.name;
    }
    EXPECT_TRUE(log().wait_for(
        "Local Link connection rejected | stage=unlock.confirmation | code=LINK_SESSION_CLOSED | error=ValueError"));
    EXPECT_TRUE(with_desk([](Desk& d) { return d.unlocks.empty(); }));
}

} // namespace
} // namespace qor::local_link::testing
