/*
 * Runs a real server from the fixture and takes phones through pairing with it, then compares four
 * things: the answer the phone gets, the link in the registry, the log records, and what the desk
 * saw. Happy paths go through the phone library, while cases the library would not produce build
 * their frames by hand after begin_pairing. Desk answers, settings modes and store failures are
 * set before start_server, and offers are taken after it. Coroutines run on the fixture's loop, so
 * test bodies reach the server through loop.call and the desk through with_desk.
 */
#include "link_testing.hpp"
#include "server_fixture.hpp"

namespace qor::local_link::testing {
namespace {

// Adds pairing helpers to the server fixture. The parameterised refusal suites below derive from
// it, so a change here reaches them too.
class ServerPairing : public ServerFixture
{
protected:
    /// Pairs `phone_state` with `offer` through the phone library over a new connection.
    std::string pair_with(const PairingOffer& offer, phone::PhoneState& phone_state, const phone::PairOptions& how)
    {
        // The result is an empty string when pairing succeeds, "error:CODE" or
        // "pairingRejected:CODE" when it is refused. The stream is local to the coroutine, so the
        // connection does not outlive the call; a test that needs the session afterwards must run
        // its own coroutine. The closure is a temporary, which is enough because the coroutine has
        // ended by the time refusal_of returns its string.
        return refusal_of(loop, [&]() -> asio::awaitable<void> {
            TcpStream stream = co_await connect();
            (void)co_await phone::pair(stream, stream, offer, phone_state, how, phone_now());
        }());
    }
    // State of the newest confirmation dialog. A pairing must have got as far as opening one,
    // since back() on an empty list is undefined.
    PairingConfirmation::State last_confirmation()
    {
        return with_desk([](Desk& d) { return d.confirmations.back()->state(); });
    }
};

/// A complete store-settings push of the phone `source`.
json::Value settings_push(const std::string& source, std::int64_t revision)
{
    // The two parameters are the fields the tests depend on: the source must be the id of the
    // phone that is pairing, or the push is refused, and the revision comes back in the
    // mobileSettingsApplied reply.
    json::Object push;
    push["type"] = "mobileSettingsPush";
    push["schemaVersion"] = 1;
    push["revision"] = revision;
    push["sourceDeviceId"] = source;
    push["storeName"] = "Taller Central";
    push["storePhone"] = "809-555-0101";
    push["storeAddress"] = "Calle 8, Santiago";
    push["terms"] = "Garantía de 30 días";
    push["countryIso"] = "do";
    push["callingCode"] = "1";
    push["currencyCode"] = "dop";
    push["currencySymbol"] = "RD$";
    push["fractionDigits"] = 2;
    // 0xFF112233 is 4279312947, too large for a signed 32-bit integer, so the cast widens it to 64
    // bits and keeps it positive.
    push["accentColor"] = static_cast<std::int64_t>(0xFF112233);
    return json::Value(std::move(push));
}

// Follows one pairing from QR code to live session, then checks each lasting effect: the stored
// link, the accepted dialog, the unlock, the dropped unlock code and the spent pairing code.
TEST_F(ServerPairing, ConfirmedPairingStoresThePhoneUnlocksAndServesIt)
{
    start_server();
    (void)unlock_offer(); // shown before the pairing; void after it
    const PairingOffer offer = pairing_offer();
    phone::PhoneState phone_state = phone::new_phone_state("Pixel 8");
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        phone::PairResult result =
            co_await phone::pair(stream, stream, offer, phone_state, pair_options(), phone_now());
        EXPECT_EQ(json::get_string(result.accepted, "windowsDeviceId"), registry.windows_device_id);
        // The default options ask for the completion step, so the PC must demand it here; the next
        // test shows the opposite answer with fewer capabilities.
        EXPECT_EQ(result.accepted.find("requiresPairingComplete")->as_bool(), true);
        EXPECT_TRUE(result.ready);
        // EXPECT_TRUE does not stop the test, so this guard keeps a missing ready message from
        // being dereferenced.
        if (result.ready) {
            EXPECT_EQ(json::get_string(*result.ready, "sessionId"), offer.session_id);
            EXPECT_EQ(json::get_string(*result.ready, "mobileDeviceId"), phone_state.mobile_device_id);
        }
        // The same connection goes on as the phone's session.
        EXPECT_EQ(co_await ask(stream, stream, result.channel, typed("ping")), "{\"type\":\"pong\"}");
    }());
    EXPECT_TRUE(registry.linked(phone_state.mobile_device_id));
    EXPECT_EQ(last_confirmation(), PairingConfirmation::State::Accepted);
    // Comparing the whole list proves that the desk was unlocked exactly once, by this phone, and
    // with "pairing" as the reason rather than the "qr" of an unlock code.
    EXPECT_EQ(with_desk([](Desk& d) { return d.unlocks; }),
        (std::vector<std::pair<std::string, std::string>> { { phone_state.mobile_device_id, "pairing" } }));
    // The unlock offer made at the start would still count as 1 here if the pairing had not voided
    // it.
    EXPECT_EQ(loop.call([&] { return server->pending_unlock_offers(); }), 0U);

    // One QR code, one attempt.
    phone::PhoneState second = phone::new_phone_state();
    // A new phone makes the second try, so the refusal comes from the used offer and not from a
    // phone that is already linked.
    EXPECT_EQ(pair_with(offer, second, pair_options()), "error:PAIRING_QR_MISSING_OR_EXPIRED");
    EXPECT_TRUE(log().wait_for(
        "Local Link handshake rejected | stage=pairing.qr_session | code=PAIRING_QR_MISSING_OR_EXPIRED | "
        "error=_PlaintextRejection"));
}

TEST_F(ServerPairing, WithoutOptionalFeaturesTheLinkIsStoredRightAway)
{
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    // Leaving out the completion capability makes requiresPairingComplete false, so no ready
    // message follows and the link is stored without waiting for a further frame from the phone.
    how.capabilities = { "delta-sync-v1" };
    const PairingOffer offer = pairing_offer();
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        phone::PairResult result = co_await phone::pair(stream, stream, offer, phone_state, how, phone_now());
        EXPECT_FALSE(result.accepted.find("requiresPairingComplete")->as_bool());
        EXPECT_FALSE(result.ready);
        // A settings push afterwards is served by the message loop.
        EXPECT_EQ(co_await ask(stream, stream, result.channel, settings_push(phone_state.mobile_device_id, 3)),
            "{\"revision\":3,\"sessionId\":\"" + offer.session_id + "\",\"type\":\"mobileSettingsApplied\"}");
    }());
    EXPECT_TRUE(registry.linked(phone_state.mobile_device_id));
}

// One way in which the two people fail to agree. Pairing needs a yes from both sides and the same
// code on both, and each row breaks at least one of these.
struct RefusalCase
{
    // Becomes the suffix of the test name, so it must be unique in the list and made of letters,
    // digits or underscores.
    const char* name;
    bool phone_confirms;
    // No value leaves the phone with the code it worked out itself; a value replaces it in the
    // confirmation.
    std::optional<std::string> phone_code;
    // False is a real answer, "no". A desktop that gives no answer at all is a different case, set
    // up with answer.reset() in later tests.
    bool desktop_answer;
};

// ServerPairing already brings the test base class, so WithParamInterface is used to add GetParam
// alone; TestWithParam would bring in a second base.
class PairingRefusal : public ServerPairing, public ::testing::WithParamInterface<RefusalCase>
{
};

// Whichever side says no, the phone gets the same USER_REJECTED, no link is stored and the desk
// stays locked.
TEST_P(PairingRefusal, EndsInUserRejectedAndStoresNothing)
{
    with_desk([answer = GetParam().desktop_answer](Desk& d) {
        d.answer = answer;
        return 0;
    });
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    how.confirm = GetParam().phone_confirms;
    how.code_override = GetParam().phone_code;
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, how), "pairingRejected:USER_REJECTED");
    EXPECT_FALSE(registry.linked(phone_state.mobile_device_id));
    EXPECT_TRUE(with_desk([](Desk& d) { return d.unlocks.empty(); }));
    // A person declining is an ordinary outcome, so nothing at Warning level or above may have
    // been logged by now.
    for (const auto& record : log().records()) {
        EXPECT_LT(record.level, logging::Level::Warning) << record.message;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PairingRefusal, ::testing::Values(
    RefusalCase { "PhoneDeclines", false, std::nullopt, true },
    RefusalCase { "PhoneShowsAnotherCode", true, std::string("1234567"), true },
    RefusalCase { "DesktopDeclines", true, std::nullopt, false },
    RefusalCase { "BothDecline", false, std::nullopt, false }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST_F(ServerPairing, ConfirmationMustBeExactlyTrueWithTheSameCode)
{
    start_server();
    struct Case
    {
        // Kept as a JSON value because its type is under test: the number 1 and the text "true"
        // must both fail where the boolean true passes.
        json::Value confirmed;
        // Set in the accepted row only, which shows that a code sent as a number can match as well
        // as one sent as text.
        bool code_as_number;
        bool accepted;
    };
    const std::vector<Case> cases {
        { json::Value(1), false, false }, { json::Value("true"), false, false }, { json::Value(true), true, true }
    };
    for (const Case& c : cases) {
        // Each row takes its own offer, because an offer is good for one attempt even if that
        // attempt is refused.
        const PairingOffer offer = pairing_offer();
        phone::PhoneState phone_state = phone::new_phone_state();
        const std::string reply = loop.run([&]() -> asio::awaitable<std::string> {
            RawPairing pairing = co_await begin_pairing(port, offer, phone_state, default_capabilities());
            json::Object confirmation;
            confirmation["type"] = "pairingConfirmation";
            confirmation["confirmed"] = c.confirmed;
            // The code as a JSON number matches only when it has no leading zero to lose.
            if (c.code_as_number && pairing.code[0] != '0') {
                // A code such as "0123456" would turn into 123456 and no longer match, while
                // "1234567" survives the conversion. With a leading zero the row falls back to
                // sending text, so it passes for either kind of code.
                confirmation["confirmationCode"] = std::stoll(pairing.code);
            } else {
                confirmation["confirmationCode"] = pairing.code;
            }
            co_return co_await ask(
                pairing.stream, pairing.stream, pairing.channel, json::Value(std::move(confirmation)));
        }());
        // Both sides are booleans: a reply without "pairingRejected" counts as accepted and must
        // agree with the row.
        EXPECT_EQ(reply.find("pairingRejected") == std::string::npos, c.accepted) << reply;
    }
}

// The phone does its part correctly here and the desktop stays silent, so the wait for the desktop
// alone has to end the pairing.
TEST_F(ServerPairing, ADesktopThatNeverAnswersClosesTheConnectionAndTheDialog)
{
    with_desk([](Desk& d) {
        // An empty answer means neither yes nor no, which leaves the dialog pending until the
        // server gives up.
        d.answer.reset();
        return 0;
    });
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    const PairingOffer offer = pairing_offer();
    const auto frames = loop.run([&]() -> asio::awaitable<std::vector<phone::AnyFrame>> {
        RawPairing pairing = co_await begin_pairing(port, offer, phone_state, default_capabilities());
        json::Object confirmation;
        confirmation["type"] = "pairingConfirmation";
        confirmation["confirmed"] = true;
        confirmation["confirmationCode"] = pairing.code;
        co_await write_encrypted_json(pairing.stream, pairing.channel, json::Value(std::move(confirmation)));
        // Collects whatever still arrives until the server closes the connection. The empty result
        // expected below means that the phone is told nothing, not even a rejection.
        co_return co_await read_until_closed(pairing.stream);
    }());
    EXPECT_TRUE(frames.empty());
    EXPECT_TRUE(log().wait_for("Local Link connection closed | stage=pairing.confirmation | code=TRANSPORT_CLOSED"));
    EXPECT_EQ(last_confirmation(), PairingConfirmation::State::Cancelled);
    EXPECT_FALSE(registry.linked(phone_state.mobile_device_id));
}

// Neither side confirms in these two rounds. In the first the phone keeps the connection open and
// says nothing, in the second it hangs up; the log record and the cancelled dialog must be the
// same.
TEST_F(ServerPairing, APhoneThatFallsSilentOrLeavesClosesTheDialog)
{
    with_desk([](Desk& d) {
        d.answer.reset();
        return 0;
    });
    start_server();
    for (const bool leaves : { false, true }) {
        phone::PhoneState phone_state = phone::new_phone_state();
        const PairingOffer offer = pairing_offer();
        loop.run([&]() -> asio::awaitable<void> {
            RawPairing pairing = co_await begin_pairing(port, offer, phone_state, default_capabilities());
            if (leaves) {
                // Returning right after the close skips the read below, which is meant for a
                // connection that the server ends.
                pairing.stream.close();
                co_return;
            }
            EXPECT_TRUE((co_await read_until_closed(pairing.stream)).empty());
        }());
        EXPECT_TRUE(
            log().wait_for("Local Link connection closed | stage=pairing.confirmation | code=TRANSPORT_CLOSED"));
        // The dialog closes as soon as the wait ends, whichever way.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls in real time for up to five seconds, since the dialog may be cancelled slightly
        // after the log record appears. On a timeout the loop just ends and the check below
        // reports the state it found.
        while (
            last_confirmation() == PairingConfirmation::State::Pending && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(last_confirmation(), PairingConfirmation::State::Cancelled) << (leaves ? "leaves" : "silent");
    }
}

// Two ways for a code to die without being used: a newer code takes its place, or its time runs
// out.
TEST_F(ServerPairing, ExpiredAndReplacedCodesAreRefused)
{
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    // Taking the second offer is what voids the first.
    const PairingOffer replaced = pairing_offer();
    const PairingOffer current = pairing_offer();
    EXPECT_EQ(pair_with(replaced, phone_state, pair_options()), "error:PAIRING_QR_MISSING_OR_EXPIRED");

    // The phone still thinks the code valid; the PC's clock has reached its expiry.
    loop.call([&] {
        // Moved on the server's loop through loop.call. If the code was made at second T it
        // expires at T+180, and the clock now stands exactly there, so this also fixes the
        // boundary: the expiry second itself is too late.
        clock.advance(std::chrono::seconds(180));
        return 0;
    });
    // The phone is given the time one second before expiry, T+179 in the example above, so it goes
    // ahead and the refusal has to come from the PC.
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::pair(
                          stream, stream, current, phone_state, pair_options(), ReferenceTime(current.expires_at - 1));
                  }()),
        "error:PAIRING_QR_MISSING_OR_EXPIRED");
}

// A hello with an unusable key still uses up the QR code, so a second try with a proper key cannot
// succeed.
TEST_F(ServerPairing, AKeyThatCannotBeAgreedSpendsTheCodeWithProtocolIncompatible)
{
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    const PairingOffer offer = pairing_offer();
    // The all-zero point is refused by X25519.
    const LinkHello hello = pairing_hello(offer, phone_state, default_capabilities(), Bytes(32, 0));
    // Plain frames are used both ways, since without an agreed key there is no channel to encrypt
    // the error with.
    const std::string reply = loop.run([&]() -> asio::awaitable<std::string> {
        TcpStream stream = co_await connect();
        co_await write_plain_json(stream, hello.to_wire());
        co_return json::canonical(co_await read_plain_json(stream));
    }());
    EXPECT_EQ(reply, "{\"code\":\"PROTOCOL_INCOMPATIBLE\",\"type\":\"error\"}");
    EXPECT_TRUE(log().wait_for("Local Link handshake rejected | stage=pairing.key_exchange | "
                               "code=PROTOCOL_INCOMPATIBLE | error=RuntimeError"));
    // The same phone and offer now go through the library with a good key; the code they get says
    // the offer is gone, not that the protocol differs.
    EXPECT_EQ(pair_with(offer, phone_state, pair_options()), "error:PAIRING_QR_MISSING_OR_EXPIRED");
}

// Covers the path where settings travel inside a pairing that has a completion step. An empty
// refusal, a stored link and a single settings entry show that the push took effect once.
TEST_F(ServerPairing, SettingsArePreparedAndCommittedOnlyOnceTheLinkIsStored)
{
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    how.settings_push = settings_push(phone_state.mobile_device_id, 7);
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, how), "");
    EXPECT_TRUE(registry.linked(phone_state.mobile_device_id));
    EXPECT_EQ(with_desk([](Desk& d) { return d.settings.size(); }), 1U);
}

// Without the completion capability there is no later commit to wait for, so the push is applied
// during the pairing itself, again exactly once.
TEST_F(ServerPairing, SettingsWithoutPairingCompleteAreAppliedAtOnce)
{
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    how.capabilities = { "delta-sync-v1" };
    how.settings_push = settings_push(phone_state.mobile_device_id, 2);
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, how), "");
    EXPECT_EQ(with_desk([](Desk& d) { return d.settings.size(); }), 1U);
}

// One reason for the PC to turn down the settings sent while pairing. The fields pick the server
// setup, the sender of the push and the point at which it is applied.
struct SettingsRefusalCase
{
    const char* name;
    bool with_handler;
    bool from_other_phone;
    // Decides when a failing handler shows. Without the completion step the push is applied at
    // once and fails as MOBILE_SETTINGS_REJECTED; with it, the failure comes at the commit, after
    // the link is stored, as WINDOWS_SETTINGS_COMMIT_FAILED.
    bool pairing_complete;
    std::string settings_mode;
};

class PairingSettingsRefusal : public ServerPairing, public ::testing::WithParamInterface<SettingsRefusalCase>
{
};

// All rows must end before the link is stored and log the same ValueError, whether the cause is
// the server setup, the sender or the handler's result.
TEST_P(PairingSettingsRefusal, EndsInMobileSettingsRejected)
{
    const SettingsRefusalCase& c = GetParam();
    with_desk([mode = c.settings_mode](Desk& d) {
        d.settings_mode = mode;
        return 0;
    });
    start_server(c.with_handler);
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    how.capabilities = c.pairing_complete ? default_capabilities() : std::vector<std::string> { "delta-sync-v1" };
    // A fresh uuid stands for some other phone; it is well formed, so only the mismatch with the
    // pairing phone can be the reason for refusal.
    how.settings_push = settings_push(c.from_other_phone ? uuid::uuid4() : phone_state.mobile_device_id, 1);
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, how), "pairingRejected:MOBILE_SETTINGS_REJECTED");
    EXPECT_FALSE(registry.linked(phone_state.mobile_device_id));
    EXPECT_TRUE(log().wait_for("Local Link pairing rejected | stage=pairing.mobile_settings | "
                               "code=MOBILE_SETTINGS_REJECTED | error=ValueError"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PairingSettingsRefusal, ::testing::Values(
    SettingsRefusalCase { "NoSettingsHandler", false, false, true, "ok" },
    SettingsRefusalCase { "NoSettingsHandlerImmediate", false, false, false, "ok" },
    SettingsRefusalCase { "PushOfAnotherPhone", true, true, true, "ok" },
    SettingsRefusalCase { "ImmediateApplyFails", true, false, false, "fail" },
    SettingsRefusalCase { "ResultOfAnotherRevision", true, false, false, "wrong-revision" }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST_F(ServerPairing, AnotherMessageOrNoneInPlaceOfTheSettingsIsRefused)
{
    start_server();
    // Announcing mobile-settings-v1 obliges the phone to send a push next, which is why a ping in
    // its place, or nothing, is refused.
    const std::vector<std::string> capabilities { "mobile-settings-v1", "pairing-complete-v1" };
    for (const bool silent : { false, true }) {
        phone::PhoneState phone_state = phone::new_phone_state();
        const PairingOffer offer = pairing_offer();
        const std::string reply = loop.run([&]() -> asio::awaitable<std::string> {
            RawPairing pairing = co_await begin_pairing(port, offer, phone_state, capabilities);
            (void)co_await confirm_code(pairing);
            if (!silent) {
                co_await write_encrypted_json(pairing.stream, pairing.channel, typed("ping"));
            }
            // In the silent round this read lasts until the server's own limit runs out, and the
            // rejection still arrives encrypted.
            co_return json::canonical(co_await read_encrypted_json(pairing.stream, pairing.channel));
        }());
        EXPECT_EQ(reply, "{\"code\":\"MOBILE_SETTINGS_REJECTED\",\"type\":\"pairingRejected\"}");
    }
    EXPECT_TRUE(log().wait_for("Local Link pairing rejected | stage=pairing.mobile_settings | "
                               "code=MOBILE_SETTINGS_REJECTED | error=TimeoutError"));
}

// The completion must name this session, this PC and the phone that paired; any other, or none, stores nothing
// and tells the phone.
TEST_F(ServerPairing, AWrongOrMissingCompletionEndsInPairingIncomplete)
{
    start_server();
    enum class Wrong
    {
        // Same letters in the other case, to show that the session id is compared exactly.
        UpperCaseSession,
        OtherPhone,
        OtherPc,
        Silent,
    };
    struct Case
    {
        const char* name;
        Wrong wrong;
        // Ending of the expected log record: a completion with wrong contents gives ValueError,
        // one that does not arrive gives TimeoutError.
        std::string error;
    };
    for (const Case& c : { Case { "UpperCaseSession", Wrong::UpperCaseSession, "ValueError" },
             Case { "OtherPhone", Wrong::OtherPhone, "ValueError" },
             Case { "OtherPc", Wrong::OtherPc, "ValueError" },
             Case { "Silent", Wrong::Silent, "TimeoutError" } }) {
        phone::PhoneState phone_state = phone::new_phone_state();
        // Id of a phone that never connects. It is checked at the end as well, so that a forged
        // completion cannot get this other phone linked.
        const std::string other_phone = phone::new_phone_state().mobile_device_id;
        const PairingOffer offer = pairing_offer();
        const std::string reply = loop.run([&]() -> asio::awaitable<std::string> {
            RawPairing pairing = co_await begin_pairing(port, offer, phone_state, default_capabilities());
            const json::Value accepted = co_await confirm_code(pairing);
            EXPECT_EQ(json::get_string(accepted, "type"), "pairingAccepted");
            if (c.wrong != Wrong::Silent) {
                std::string session = offer.session_id;
                if (c.wrong == Wrong::UpperCaseSession) {
                    std::transform(session.begin(), session.end(), session.begin(), ::toupper);
                }
                json::Object complete;
                complete["type"] = "pairingComplete";
                complete["sessionId"] = session;
                // Only one field is wrong in each row; the others keep their true values, so the
                // rejection can be traced to that field.
                complete["windowsDeviceId"] =
                    c.wrong == Wrong::OtherPc ? std::string("otra-pc-0000") : offer.windows_device_id;
                complete["mobileDeviceId"] = c.wrong == Wrong::OtherPhone ? other_phone : phone_state.mobile_device_id;
                co_await write_encrypted_json(pairing.stream, pairing.channel, json::Value(std::move(complete)));
            }
            co_return json::canonical(co_await read_encrypted_json(pairing.stream, pairing.channel));
        }());
        EXPECT_EQ(reply, "{\"code\":\"PAIRING_INCOMPLETE\",\"type\":\"pairingRejected\"}") << c.name;
        EXPECT_TRUE(log().wait_for(
            "Local Link pairing rejected | stage=pairing.commit | code=PAIRING_INCOMPLETE | error=" + c.error))
            << c.name;
        EXPECT_FALSE(registry.linked(phone_state.mobile_device_id)) << c.name;
        EXPECT_FALSE(registry.linked(other_phone)) << c.name;
    }
}

// The phone must learn that the PC could not save the link, and the desk must stay locked, because
// unlocking comes after a successful save.
TEST_F(ServerPairing, AStoreFailureEndsInWindowsPersistFailed)
{
    registry.fail_save = true;
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, pair_options()), "pairingRejected:WINDOWS_PERSIST_FAILED");
    EXPECT_TRUE(log().wait_for("Local Link pairing persistence failed | stage=pairing.persistence | "
                               "code=WINDOWS_PERSIST_FAILED | mobile_device_id="
        + phone_state.mobile_device_id + " | error=DatabaseError"));
    EXPECT_TRUE(with_desk([](Desk& d) { return d.unlocks.empty(); }));
}

// The link is already stored when the commit fails, so it has to be taken back: the registry shows
// the phone as revoked, not merely as not linked.
TEST_F(ServerPairing, AFailedSettingsCommitRevokesTheNewLink)
{
    with_desk([](Desk& d) {
        d.settings_mode = "fail";
        return 0;
    });
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    phone::PairOptions how;
    how.settings_push = settings_push(phone_state.mobile_device_id, 4);
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, how), "pairingRejected:WINDOWS_SETTINGS_COMMIT_FAILED");
    EXPECT_TRUE(registry.revoked(phone_state.mobile_device_id));
    EXPECT_TRUE(log().wait_for("Local Link settings commit failed | stage=pairing.settings_commit | "
                               "code=WINDOWS_SETTINGS_COMMIT_FAILED | mobile_device_id="
        + phone_state.mobile_device_id + " | error=ValueError"));
    // The revoked phone cannot come back (whatever secret it holds).
    phone_state.windows_device_id = registry.windows_device_id;
    // Filled in by hand so that the phone has something to reconnect with; the 32 bytes are
    // arbitrary, as a revoked phone is refused with any secret.
    phone_state.pairing_secret = Bytes(32, 1);
    EXPECT_EQ(refusal_of(loop,
                  [&]() -> asio::awaitable<void> {
                      TcpStream stream = co_await connect();
                      (void)co_await phone::reconnect(stream, stream, phone_state, phone_now());
                  }()),
        "error:LINK_REJECTED");
}

// The link is saved before the unlock handler runs, so a handler that throws costs the phone its
// session but not its pairing.
TEST_F(ServerPairing, AFailingUnlockHandlerEndsTheSessionEncrypted)
{
    with_desk([](Desk& d) {
        d.unlock_fails = true;
        return 0;
    });
    start_server();
    phone::PhoneState phone_state = phone::new_phone_state();
    // The phone already counts as paired when the handler fails, so the failure has to be looked
    // for in the log rather than in this result.
    EXPECT_EQ(pair_with(pairing_offer(), phone_state, pair_options()), "");
    EXPECT_TRUE(log().wait_for(
        "Local Link connection rejected | stage=pairing.ready | code=LINK_SESSION_CLOSED | error=RuntimeError"));
    EXPECT_TRUE(registry.linked(phone_state.mobile_device_id));
}

} // namespace
} // namespace qor::local_link::testing
