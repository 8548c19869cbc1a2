/*
 * Runs the opening exchange of a connection: the type of the first plain message selects pairing,
 * reconnecting or unlocking, and success leaves an encrypted channel in HandshakeState with the
 * phone's StoredLink attached to it. Pairing and unlocking need an offer created here beforehand,
 * which stays in a map until it is used, replaced, cleared or expired; reconnecting needs only a
 * stored link. Pairing carries a PairingAttempt through a fixed order of steps: code confirmation,
 * acceptance, optional settings and completion, storage, settings commit, ready. A pairing step
 * that returns false leads to an encrypted rejection with a code, while an exception leaves
 * through run to its caller. state.stage names the step under way.
 */
#include "core/local_link/handshake.hpp"

#include <algorithm>
#include <any>
#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/local_link/codec.hpp"
#include "core/local_link/link_session.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/server_internal.hpp"
#include "core/local_link/timed.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/random.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using asio::experimental::as_tuple;
using server_detail::logger;
using server_detail::message;
using server_detail::MSG_NO_SETTINGS;
using server_detail::string_member;

constexpr const char* MSG_CONNECTION_LOST = "Conexión Local Link interrumpida";

/// The phone's echoed code in text form, as the confirmation compares it: absent is empty, a number its
/// digits. Non-ASCII text cannot be compared in constant time and is refused.
std::string confirmation_code_text(const json::Value& confirmation)
{
    const json::Value* value = confirmation.find("confirmationCode");
    std::string text = value == nullptr ? std::string() : json::str(*value);
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and would
    // not compare as 0x80 or more.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        throw TypeError("El código de confirmación contiene caracteres no ASCII");
    }
    return text;
}

/// The desktop user's answer to a pairing code, running as a task of its own.
struct ConfirmationPrompt
{
    ConfirmationPrompt(const asio::any_io_executor& executor, LinkHello hello_value, std::string code_value)
        : hello(std::move(hello_value))
        , code(std::move(code_value))
        , wake(executor)
    {
    }
    // The prompt owns its copies. The completion handler of the asking task shares the prompt, so
    // both values outlive a pairing coroutine that ends before the task does.
    LinkHello hello;
    std::string code;
    asio::cancellation_signal cancel_signal;
    // Serves as a condition variable: cancelling the timer wakes wait_for_answer, which then looks
    // at the flags below.
    asio::steady_timer wake;
    bool done = false;
    bool answer = false;
    bool connection_closed = false;
    // What the asking task threw, or null; wait_for_answer rethrows it in the pairing coroutine.
    std::exception_ptr failure;

    void cancel()
    {
        // Once the task has finished there is nothing left to cancel, so calling this after an
        // answer is harmless.
        if (!done) {
            cancel_signal.emit(asio::cancellation_type::terminal);
        }
    }
};

// Used when no confirmation callback is set, so that pairing is refused rather than accepted
// without a user's consent.
asio::awaitable<bool> answer_no()
{
    co_return false;
}

/// Waits for the prompt's answer for at most `limit`; a closed connection ends the wait at once.
asio::awaitable<bool> wait_for_answer(ConfirmationPrompt& prompt, std::chrono::steady_clock::duration limit)
{
    // Fixed once, so a wake-up that settles nothing does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The flags are tested before each wait because cancelling a timer nobody waits on has no
    // effect: an answer or a close that came earlier would otherwise go unnoticed until the
    // deadline.
    while (!prompt.done && !prompt.connection_closed) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw TimeoutError(MSG_LINK_TIMEOUT);
        }
        prompt.wake.expires_at(deadline);
        // as_tuple turns the cancellation into a returned error code instead of an exception. The
        // code is ignored, since the flags and the clock tell why the wait ended.
        co_await prompt.wake.async_wait(as_tuple(asio::use_awaitable));
    }
    // An answer that has arrived wins over a closed connection when both flags are set.
    if (!prompt.done) {
        throw ConnectionError(MSG_CONNECTION_LOST);
    }
    if (prompt.failure) {
        std::rethrow_exception(prompt.failure);
    }
    co_return prompt.answer;
}

} // namespace

/// One pairing between its steps.
struct LinkHandshakes::PairingAttempt
{
    PairingAttempt(LinkHello hello_value, PairingSession session_value, HandshakeState& state_value)
        : hello(std::move(hello_value))
        , session(std::move(session_value))
        , state(state_value)
    {
    }
    LinkHello hello;
    PairingSession session;
    // Belongs to the caller of run and has to outlive the attempt.
    HandshakeState& state;
    // Filled by accept_pairing and wiped by save_pairing, so later steps cannot read it from here.
    Bytes pairing_secret;
    /// The link as it will be stored, for the settings answered before it is.
    StoredLink provisional;
    // This flag and the next are set by accept_pairing and decide which of the later steps run.
    bool sends_mobile_settings = false;
    bool requires_pairing_complete = false;
    // The phone's push as received. take_pairing_settings fills it, and commit_pairing_settings
    // applies it when the phone also confirms the pairing.
    json::Value settings;

    // Valid only once pair has emplaced state.channel, which it does before the first step that
    // calls this.
    SecureJsonChannel& channel()
    {
        return *state.channel;
    }
};

void check_unlock_lifetime(std::int64_t lifetime_seconds)
{
    // Both ends are allowed: 30 and 180 pass, 29 and 181 throw.
    if (lifetime_seconds < 30 || lifetime_seconds > 180) {
        throw ValueError("La vigencia del QR debe estar entre 30 y 180 segundos");
    }
}

// Reconnects and unlocks have separate replay guards, so a nonce recorded by one is not held
// against the other.
LinkHandshakes::LinkHandshakes(const LinkContext& context)
    : m_context(context)
    , m_replays()
    , m_unlock_replays(300)
{
}

asio::awaitable<bool> LinkHandshakes::run(LinkPeer& peer, const json::Value& first, HandshakeState& state)
{
    state.stage = "hello.dispatch";
    const json::Value* type = first.find("type");
    // A missing type or one that is not a string becomes empty text, matches no branch and ends in
    // the incompatible-protocol rejection below.
    const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
    if (kind == "hello") {
        co_return co_await pair(peer, first, state);
    }
    if (kind == "reconnectHello") {
        co_return co_await reconnect(peer, first, state);
    }
    if (kind == "unlockHello") {
        co_return co_await unlock(peer, first, state);
    }
    throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "hello.dispatch");
}

// ---------------------------------------------------------------------------------------------------------------
// Offers

PairingOffer LinkHandshakes::create_pairing_offer(std::uint16_t port,
    const std::string& advertised_host,
    const std::string& device_name,
    std::int64_t schema_version,
    std::int64_t lifetime_seconds)
{
    // Only the newest pairing offer is valid. The old one goes before the new one is created, so
    // it is lost even when PairingSession::create throws.
    m_sessions.clear();
    PairingSession session = PairingSession::create(m_context.windows_device_id,
        device_name,
        advertised_host,
        port,
        schema_version,
        lifetime_seconds,
        m_context.now());
    // Taken before the session is moved into the map, because both the key and the return value
    // come from it.
    PairingOffer offer = session.offer();
    m_sessions.emplace(offer.session_id, std::move(session));
    return offer;
}

UnlockOffer LinkHandshakes::create_unlock_offer(std::uint16_t port,
    const std::string& advertised_host,
    const std::string& device_name,
    std::int64_t lifetime_seconds)
{
    // Refused before anything changes, so a bad lifetime leaves the current unlock offer in place.
    check_unlock_lifetime(lifetime_seconds);
    const std::int64_t current = m_context.now().seconds();
    UnlockOffer offer;
    offer.protocol_version = PROTOCOL_VERSION;
    offer.unlock_session_id = uuid::uuid4();
    offer.windows_device_id = m_context.windows_device_id;
    offer.device_name = device_name;
    offer.host = advertised_host;
    offer.port = port;
    // The phone has to send this nonce back in its hello and again in its encrypted request;
    // unlock compares both.
    offer.nonce = random_bytes(16);
    // With a current time of 1000 and a lifetime of 60 the offer ends at 1060, and
    // purge_unlock_sessions drops it from second 1060 on.
    offer.expires_at = current + lifetime_seconds;
    offer.validate(current);
    // Cleared only after the new offer validated, so a throw above keeps the earlier offer. From
    // here on just the new one can be found.
    m_unlock_sessions.clear();
    m_unlock_sessions.emplace(offer.unlock_session_id, offer);
    return offer;
}

void LinkHandshakes::invalidate_unlock_offer() noexcept
{
    m_unlock_sessions.clear();
}

void LinkHandshakes::clear_offers() noexcept
{
    // A pairing already under way is not stopped by this, since its session was moved out of the
    // map when it began.
    m_sessions.clear();
    m_unlock_sessions.clear();
}

void LinkHandshakes::purge_pairing_sessions()
{
    const std::int64_t current = m_context.now().seconds();
    // An offer whose expiry equals the current second already counts as expired.
    std::erase_if(m_sessions, [current](const auto& entry) { return entry.second.offer().expires_at <= current; });
}

void LinkHandshakes::purge_unlock_sessions()
{
    const std::int64_t current = m_context.now().seconds();
    std::erase_if(m_unlock_sessions, [current](const auto& entry) { return entry.second.expires_at <= current; });
}

// ---------------------------------------------------------------------------------------------------------------
// Pairing

asio::awaitable<bool> LinkHandshakes::pair(LinkPeer& peer, const json::Value& first, HandshakeState& state)
{
    state.stage = "pairing.hello";
    LinkHello hello;
    try {
        // There is no channel yet, so a malformed hello is turned into a rejection that can be
        // answered in plain text, with the parsing error kept as its cause.
        hello = LinkHello::from_wire(first);
    } catch (...) {
        throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "pairing.hello", std::current_exception());
    }
    state.stage = "pairing.qr_session";
    // Looked up while hello is still intact; the next line moves both into the attempt.
    PairingSession session = take_pairing_session(hello);
    PairingAttempt attempt(std::move(hello), std::move(session), state);
    try {
        // The key exchange yields the channel. Refusals up to this point are plain text, and those
        // that pair sends below are encrypted.
        state.channel.emplace(attempt.session.accept_hello(attempt.hello, m_context.now()));
    } catch (...) {
        throw PlaintextRejection(PROTOCOL_INCOMPATIBLE, "pairing.key_exchange", std::current_exception());
    }
    SecureJsonChannel& channel = *state.channel;

    if (!co_await confirm_pairing(peer, attempt)) {
        co_return co_await reject_pairing(peer, channel, "USER_REJECTED");
    }
    co_await accept_pairing(peer, attempt);
    // The phone's messages are read in this order: settings first, then completion. Without the
    // negotiated capability the step is skipped and nothing is read for it.
    if (attempt.sends_mobile_settings && !co_await take_pairing_settings(peer, attempt)) {
        co_return co_await reject_pairing(peer, channel, "MOBILE_SETTINGS_REJECTED");
    }
    if (attempt.requires_pairing_complete && !co_await await_pairing_complete(peer, attempt)) {
        co_return co_await reject_pairing(peer, channel, "PAIRING_INCOMPLETE");
    }
    // Stored only after the optional steps passed, so a phone that refuses, fails or goes silent
    // before this leaves no link behind.
    std::optional<StoredLink> saved = save_pairing(attempt);
    if (!saved) {
        co_return co_await reject_pairing(peer, channel, "WINDOWS_PERSIST_FAILED");
    }
    // Only when both capabilities were agreed were the settings merely validated. With settings
    // alone, take_pairing_settings has already applied them, and doing it here would apply them
    // twice.
    if (attempt.sends_mobile_settings && attempt.requires_pairing_complete
        && !co_await commit_pairing_settings(attempt, *saved)) {
        co_return co_await reject_pairing(peer, channel, "WINDOWS_SETTINGS_COMMIT_FAILED");
    }
    co_await finish_pairing(peer, attempt, std::move(*saved));
    co_return true;
}

PairingSession LinkHandshakes::take_pairing_session(const LinkHello& hello)
{
    // Purged first, so an expired code is answered exactly like an unknown one.
    purge_pairing_sessions();
    const auto found = m_sessions.find(hello.session_id);
    if (found == m_sessions.end()) {
        throw PlaintextRejection(PAIRING_QR_MISSING_OR_EXPIRED, "pairing.qr_session");
    }
    // Taken out before anything else: one QR code serves one attempt, whatever its outcome.
    PairingSession session = std::move(found->second);
    m_sessions.erase(found);
    return session;
}

/// Shows the code to both sides; true when the phone echoed it and the desktop user accepted it.
asio::awaitable<bool> LinkHandshakes::confirm_pairing(LinkPeer& peer, PairingAttempt& attempt)
{
    attempt.state.stage = "pairing.challenge";
    SecureJsonChannel& channel = attempt.channel();
    const LinkHello& hello = attempt.hello;
    const std::string code = attempt.session.confirmation_code();
    co_await peer.send_encrypted(channel,
        message("type",
            "pairingChallenge",
            "confirmationCode",
            code,
            "deviceName",
            hello.device_name,
            "platform",
            hello.platform));

    // Shared rather than local, because the task's completion handler may run after this function
    // has returned or thrown.
    auto prompt = std::make_shared<ConfirmationPrompt>(m_context.executor, hello, code);
    asio::awaitable<bool> asking = m_context.on_pairing_confirmation
        ? m_context.on_pairing_confirmation(prompt->hello, prompt->code)
        : answer_no();
    // Started as a separate task so that the user can answer while this coroutine waits for the
    // phone's message.
    asio::co_spawn(m_context.executor,
        std::move(asking),
        asio::bind_cancellation_slot(
            prompt->cancel_signal.slot(), [prompt](const std::exception_ptr& failure, bool answer) {
                prompt->done = true;
                prompt->failure = failure;
                prompt->answer = answer;
                // Wakes wait_for_answer if it is already waiting; if not, it finds done set when
                // it starts.
                prompt->wake.cancel();
            }));
    // Without this hook a phone that disconnects while the user is deciding would hold the wait
    // until its deadline.
    peer.on_close = [prompt] {
        prompt->connection_closed = true;
        prompt->wake.cancel();
    };

    attempt.state.stage = "pairing.confirmation";
    bool mobile_accepted = false;
    bool windows_accepted = false;
    std::exception_ptr waiting_failure;
    try {
        const json::Value confirmation =
            co_await peer.receive_encrypted(channel, m_context.timeouts.pairing_confirmation);
        const json::Value* confirmed = confirmation.find("confirmed");
        // confirmed has to be the JSON boolean true; the text "true" or the number 1 does not
        // count. The code is converted and compared only after the type and that flag match, so a
        // non-ASCII code throws only in such a message.
        mobile_accepted = string_member(confirmation, "type") == "pairingConfirmation" && confirmed != nullptr
            && confirmed->is_bool() && confirmed->as_bool()
            && constant_time_equal(as_bytes(confirmation_code_text(confirmation)), as_bytes(code));
        // The user's answer is always collected before deciding, whatever the phone said.
        windows_accepted = co_await wait_for_answer(*prompt, m_context.timeouts.pairing_confirmation);
    } catch (...) {
        // Kept instead of rethrown at once, so that success and failure share the clean-up below.
        waiting_failure = std::current_exception();
    }
    // Every way out of the wait closes the desktop's code dialog.
    prompt->cancel();
    // Releases the hook's share of the prompt and keeps a later close from touching a wait that is
    // over.
    peer.on_close = nullptr;
    if (waiting_failure) {
        std::rethrow_exception(waiting_failure);
    }
    // A refusal by either side, or a wrong code from the phone, gives false, and pair reports them
    // all as USER_REJECTED.
    co_return mobile_accepted&& windows_accepted;
}

/// Takes the pairing secret, agrees the optional steps and tells the phone it is accepted.
asio::awaitable<void> LinkHandshakes::accept_pairing(LinkPeer& peer, PairingAttempt& attempt)
{
    const LinkHello& hello = attempt.hello;
    const SecretBytes exported = attempt.session.export_pairing_secret();
    attempt.pairing_secret.assign(exported.begin(), exported.end());
    // The context may carry a clock of its own; a null one means the system clock.
    const Clock& clock = m_context.clock != nullptr ? *m_context.clock : SystemClock::instance();
    StoredLink& provisional = attempt.provisional;
    provisional.mobile_device_id = hello.mobile_device_id;
    provisional.device_name = hello.device_name;
    provisional.platform = hello.platform;
    provisional.signing_public_key = hello.signing_public_key;
    provisional.pairing_secret = attempt.pairing_secret;
    provisional.linked_at = clock.utc_now();
    // Copied rather than read again, so both times are equal on a new link.
    provisional.last_seen_at = provisional.linked_at;

    const std::vector<std::string>& capabilities = attempt.session.offer().capabilities;
    const std::set<std::string> offered(capabilities.begin(), capabilities.end());
    // A capability counts only when this computer's offer and the phone's hello both list it. A
    // phone that names mobile-settings-v1 against an offer without it gets false.
    const auto negotiated = [&](std::string_view capability) {
        return offered.contains(std::string(capability))
            && std::find(hello.capabilities.begin(), hello.capabilities.end(), capability) != hello.capabilities.end();
    };
    attempt.sends_mobile_settings = negotiated("mobile-settings-v1");
    attempt.requires_pairing_complete = negotiated("pairing-complete-v1");
    // The phone learns here whether it has to send pairingComplete. Only that flag is sent, not
    // the outcome for the settings capability.
    co_await peer.send_encrypted(attempt.channel(),
        message("type",
            "pairingAccepted",
            "windowsDeviceId",
            m_context.windows_device_id,
            "requiresPairingComplete",
            attempt.requires_pairing_complete));
}

/// Reads the phone's settings push: applied at once when the phone does not confirm the pairing, else only
/// validated until the link is stored. False when it is refused (logged).
asio::awaitable<bool> LinkHandshakes::take_pairing_settings(LinkPeer& peer, PairingAttempt& attempt)
{
    attempt.state.stage = "pairing.mobile_settings";
    SecureJsonChannel& channel = attempt.channel();
    bool refused = false;
    try {
        // Stored in the attempt because commit_pairing_settings may need the same message after
        // the link is saved.
        attempt.settings = co_await peer.receive_encrypted(channel, m_context.timeouts.pairing_settings);
        if (string_member(attempt.settings, "type") != "mobileSettingsPush") {
            throw ValueError("Se esperaban los ajustes comerciales del móvil");
        }
        if (attempt.requires_pairing_complete) {
            // Checked now, while pairing can still be refused without having stored a link.
            if (!m_context.on_mobile_settings) {
                throw ValueError(MSG_NO_SETTINGS);
            }
            (void)MobileSettingsProfile::from_wire(attempt.settings, attempt.provisional.mobile_device_id);
            const json::Value* revision = attempt.settings.find("revision");
            // Tells the phone that its settings are acceptable but not yet applied. The revision
            // and session id tie the answer to its push.
            co_await peer.send_encrypted(channel,
                message("type",
                    "mobileSettingsPrepared",
                    "revision",
                    revision != nullptr ? *revision : json::Value(),
                    "sessionId",
                    attempt.hello.session_id));
        } else {
            // No completion will follow, so the settings are applied now. The provisional link
            // stands in for the stored one, which save_pairing creates later.
            co_await answer_mobile_settings(
                m_context, peer, channel, attempt.provisional, attempt.settings, "sessionId", attempt.hello.session_id);
        }
    } catch (...) {
        logger().exception("Local Link pairing rejected | stage=pairing.mobile_settings | "
                           "code=MOBILE_SETTINGS_REJECTED | error=%s",
            error_type_name(std::current_exception()));
        // Whatever was thrown above, a timeout or a lost connection included, becomes a refusal,
        // and pair then sends the rejection code.
        refused = true;
    }
    co_return !refused;
}

/// Reads the phone's confirmation that it stored the link on its side; false when it is wrong (logged).
asio::awaitable<bool> LinkHandshakes::await_pairing_complete(LinkPeer& peer, PairingAttempt& attempt)
{
    attempt.state.stage = "pairing.commit";
    const LinkHello& hello = attempt.hello;
    bool refused = false;
    try {
        const json::Value completion =
            co_await peer.receive_encrypted(attempt.channel(), m_context.timeouts.pairing_complete);
        if (string_member(completion, "type") != "pairingComplete") {
            throw ValueError("El móvil no completó la vinculación");
        }
        // All three ids have to match this attempt, so a completion meant for another session,
        // computer or phone cannot finish it.
        if (json::get_string(completion, "sessionId") != hello.session_id) {
            throw ValueError("La confirmación pertenece a otra sesión");
        }
        if (json::get_string(completion, "windowsDeviceId") != m_context.windows_device_id) {
            throw ValueError("La confirmación pertenece a otra PC");
        }
        if (json::get_string(completion, "mobileDeviceId") != hello.mobile_device_id) {
            throw ValueError("La confirmación pertenece a otro móvil");
        }
    } catch (...) {
        logger().exception("Local Link pairing rejected | stage=pairing.commit | code=PAIRING_INCOMPLETE | error=%s",
            error_type_name(std::current_exception()));
        refused = true;
    }
    co_return !refused;
}

/// Stores the link; none when the store failed (logged). The secret's own copy is wiped either way.
std::optional<StoredLink> LinkHandshakes::save_pairing(PairingAttempt& attempt)
{
    attempt.state.stage = "pairing.persistence";
    std::optional<StoredLink> saved;
    try {
        saved = m_context.device_store.save_link(attempt.hello, m_context.windows_device_id, attempt.pairing_secret);
    } catch (...) {
        // The error stops here: saved stays empty, and pair answers WINDOWS_PERSIST_FAILED.
        logger().exception("Local Link pairing persistence failed | stage=pairing.persistence | "
                           "code=WINDOWS_PERSIST_FAILED | mobile_device_id=%s | error=%s",
            attempt.hello.mobile_device_id,
            error_type_name(std::current_exception()));
    }
    cleanse(attempt.pairing_secret);
    return saved;
}

/// Applies the settings held back until the link was stored; false when that failed (logged), the link
/// then revoked again.
asio::awaitable<bool> LinkHandshakes::commit_pairing_settings(PairingAttempt& attempt, const StoredLink& saved)
{
    attempt.state.stage = "pairing.settings_commit";
    bool failed = false;
    try {
        (void)co_await apply_mobile_settings(m_context, saved, attempt.settings);
    } catch (...) {
        logger().exception("Local Link settings commit failed | stage=pairing.settings_commit | "
                           "code=WINDOWS_SETTINGS_COMMIT_FAILED | mobile_device_id=%s | error=%s",
            attempt.hello.mobile_device_id,
            error_type_name(std::current_exception()));
        failed = true;
    }
    // The phone is about to be told that pairing failed, so the link stored a moment ago must not
    // stay active on this side.
    if (failed) {
        try {
            m_context.device_store.revoke(attempt.hello.mobile_device_id);
        } catch (...) {
            // The refusal matters more than a failed clean-up; the link is unusable without its settings.
        }
    }
    co_return !failed;
}

/// Opens the session on the stored link and unlocks the desktop.
asio::awaitable<void> LinkHandshakes::finish_pairing(LinkPeer& peer, PairingAttempt& attempt, StoredLink saved)
{
    const LinkHello& hello = attempt.hello;
    SecureJsonChannel& channel = attempt.channel();
    // The link now belongs to the channel, and saved is moved from. The reference taken below
    // points into the attachment and holds only until that is replaced.
    channel.attachment() = std::move(saved);
    peer.mobile_device_id = hello.mobile_device_id;
    const StoredLink& stored = std::any_cast<const StoredLink&>(channel.attachment());
    // Sent only to a phone that agreed to confirm the pairing, and only now that the link is
    // stored and any settings are applied.
    if (attempt.requires_pairing_complete) {
        attempt.state.stage = "pairing.ready";
        co_await peer.send_encrypted(channel,
            message("type",
                "pairingReady",
                "sessionId",
                hello.session_id,
                "windowsDeviceId",
                m_context.windows_device_id,
                "mobileDeviceId",
                hello.mobile_device_id));
    }
    // Pairing unlocks the desktop by itself, so an unlock code still on offer is withdrawn.
    invalidate_unlock_offer();
    if (m_context.on_session_unlocked) {
        const std::string method = "pairing";
        co_await m_context.on_session_unlocked(stored, method);
    }
}

// Returns false so that pair can send the refusal and end with a single co_return.
asio::awaitable<bool> LinkHandshakes::reject_pairing(
    LinkPeer& peer, SecureJsonChannel& channel, const std::string& code)
{
    co_await peer.send_encrypted(channel, message("type", "pairingRejected", "code", code));
    co_return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Reconnect and unlock

asio::awaitable<bool> LinkHandshakes::reconnect(LinkPeer& peer, const json::Value& first, HandshakeState& state)
{
    state.stage = "reconnect.authentication";
    const ReconnectHello hello = ReconnectHello::from_wire(first);
    // Checked before the device store is consulted, so a request for another computer costs no
    // lookup.
    if (hello.windows_device_id != m_context.windows_device_id) {
        throw ValueError("La solicitud pertenece a otra PC");
    }
    StoredLink stored = m_context.device_store.get_active_link(hello.mobile_device_id);
    // Proves that the phone holds the secret shared at pairing. The session changes and the stored
    // link is marked as seen only after this.
    hello.validate(stored.pairing_secret, m_context.now());
    // Recorded only after the MAC verified, so forged hellos never fill the guard.
    m_replays.accept(hello.mobile_device_id, hello.client_nonce, m_context.now());
    const ReconnectAck ack = ReconnectAck::create(stored.pairing_secret, hello.session_id, m_context.now());
    // Sent in plain text because the channel keys depend on the ack: the phone needs it before it
    // can decrypt anything.
    co_await peer.send_plain(ack.to_wire());
    auto channels = create_reconnected_channels(stored.pairing_secret, hello, ack);
    state.channel.emplace(std::move(channels.first));
    peer.mobile_device_id = hello.mobile_device_id;
    m_context.device_store.mark_seen(hello.mobile_device_id);
    // Moved last, since the secret inside was still needed to create the ack and the channels.
    state.channel->attachment() = std::move(stored);
    state.stage = "reconnect.ready";
    co_await peer.send_encrypted(*state.channel, message("type", "connected"));
    co_return true;
}

asio::awaitable<bool> LinkHandshakes::unlock(LinkPeer& peer, const json::Value& first, HandshakeState& state)
{
    state.stage = "unlock.authentication";
    const UnlockHello hello = UnlockHello::from_wire(first);
    if (hello.windows_device_id != m_context.windows_device_id) {
        throw ValueError("La solicitud pertenece a otra PC");
    }
    purge_unlock_sessions();
    const auto found = m_unlock_sessions.find(hello.unlock_session_id);
    if (found == m_unlock_sessions.end()) {
        throw ValueError("La sesión de desbloqueo no existe o expiró");
    }
    found->second.validate(m_context.now());
    // Knowing the session id is not enough; the phone must also return the nonce from the code. A
    // mismatch throws before the code is spent, so the offer stays usable.
    if (!constant_time_equal(hello.challenge_nonce, found->second.nonce)) {
        throw ValueError("La solicitud pertenece a otro QR de desbloqueo");
    }
    StoredLink stored = m_context.device_store.get_active_link(hello.mobile_device_id);
    hello.validate(stored.pairing_secret, m_context.now());
    m_unlock_replays.accept(hello.mobile_device_id, hello.client_nonce, m_context.now());
    // Past authentication the code is spent: one unlock attempt per QR code.
    m_unlock_sessions.erase(hello.unlock_session_id);
    // The erase above invalidated found, so the nonce comes from hello, where it was just checked
    // to be equal.
    const UnlockAck ack =
        UnlockAck::create(stored.pairing_secret, hello.unlock_session_id, hello.challenge_nonce, m_context.now());

    co_await peer.send_plain(ack.to_wire());
    auto channels = create_unlocked_channels(stored.pairing_secret, hello, ack);
    state.channel.emplace(std::move(channels.first));
    SecureJsonChannel& channel = *state.channel;
    peer.mobile_device_id = hello.mobile_device_id;
    m_context.device_store.mark_seen(hello.mobile_device_id);

    state.stage = "unlock.ready";
    co_await peer.send_encrypted(channel,
        message("type",
            "unlockReady",
            "unlockSessionId",
            hello.unlock_session_id,
            "windowsDeviceId",
            m_context.windows_device_id));
    // An encrypted hello-and-ack is not enough to unlock: the phone still has to send an explicit
    // request over the new channel.
    json::Value request = co_await peer.receive_encrypted(channel, m_context.timeouts.unlock_request);
    if (string_member(request, "type") == "mobileSettingsPush") {
        state.stage = "unlock.mobile_settings";
        co_await answer_mobile_settings(
            m_context, peer, channel, stored, request, "unlockSessionId", hello.unlock_session_id);
        // At most one settings push may come before the request. A second one fails the type check
        // below and ends the unlock.
        request = co_await peer.receive_encrypted(channel, m_context.timeouts.unlock_request);
    }

    state.stage = "unlock.confirmation";
    if (string_member(request, "type") != "unlockRequest") {
        throw ValueError("Se esperaba la confirmación cifrada de desbloqueo");
    }
    if (json::get_string(request, "unlockSessionId") != hello.unlock_session_id) {
        throw ValueError("La confirmación pertenece a otra sesión");
    }
    // Decoded with the same length of 16 bytes that create_unlock_offer gives the nonce.
    const Bytes requested_nonce = base64url_decode(string_member(request, "challengeNonce"), 16);
    if (!constant_time_equal(requested_nonce, hello.challenge_nonce)) {
        throw ValueError("La confirmación pertenece a otro QR");
    }

    // Attached only after the request passed each check, so an unlock that fails earlier leaves
    // the channel without a link.
    channel.attachment() = std::move(stored);
    const StoredLink& attached = std::any_cast<const StoredLink&>(channel.attachment());
    // The code used here is already gone; this also drops an offer created while the exchange was
    // running.
    invalidate_unlock_offer();
    if (m_context.on_session_unlocked) {
        const std::string method = "qr";
        // Runs before the phone is told, so if the callback throws, unlockAccepted is not sent.
        co_await m_context.on_session_unlocked(attached, method);
    }
    state.stage = "unlock.accepted";
    co_await peer.send_encrypted(channel,
        message("type",
            "unlockAccepted",
            "unlockSessionId",
            hello.unlock_session_id,
            "windowsDeviceId",
            m_context.windows_device_id));
    co_return true;
}

} // namespace qor::local_link
