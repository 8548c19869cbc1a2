// Reconnect and unlock records. The authentication codes below were computed with Python's hmac over
// "QORLINK1/AUTHENTICATOR/" followed by the canonical JSON shown in each test.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "link_testing.hpp"

namespace qor::local_link {
namespace {

using testing::hex;
using testing::message_of;
using namespace testing::vectors;
// Binding a reference here needs no run-time initialisation, so it does not depend on when
// CHALLENGE_NONCE itself is constructed.
const Bytes& CHALLENGE = CHALLENGE_NONCE;

// The sentAt of every fixed record and the centre of the clock windows below. The number also
// appears literally in the expected JSON, so changing it invalidates the precomputed codes.
constexpr std::int64_t T = 1700000000;

// Filled in field by field because create() takes no nonce, while the precomputed code holds only
// for this exact CLIENT_NONCE.
ReconnectHello fixed_reconnect_hello()
{
    ReconnectHello hello { 1, SESSION, WINDOWS, MOBILE, CLIENT_NONCE, T, {} };
    // The code is computed last, once the other fields are set: any field changed after this line
    // would leave a MAC that no longer matches the record.
    hello.mac = authentication_mac(SECRET, hello.unsigned_wire());
    return hello;
}

ReconnectAck fixed_reconnect_ack()
{
    ReconnectAck ack { SESSION, SERVER_NONCE, T, {} };
    ack.mac = authentication_mac(SECRET, ack.unsigned_wire());
    return ack;
}

// CHALLENGE and CLIENT_NONCE are both plain Bytes, so swapping them would still compile; only the
// expected JSON and code in the first test would show it.
UnlockHello fixed_unlock_hello()
{
    UnlockHello hello { 1, SESSION, WINDOWS, MOBILE, CHALLENGE, CLIENT_NONCE, T, {} };
    hello.mac = authentication_mac(SECRET, hello.unsigned_wire());
    return hello;
}

UnlockAck fixed_unlock_ack()
{
    // The ack carries the same challenge as the hello. That echo is what create_unlocked_channels
    // compares to tie an answer to one QR code.
    UnlockAck ack { SESSION, CHALLENGE, SERVER_NONCE, T, {} };
    ack.mac = authentication_mac(SECRET, ack.unsigned_wire());
    return ack;
}

// Each record is checked in two steps, first the JSON text and then the code over it. If only the
// second fails, the serialisation is right and the fault lies in the key, the prefix or the HMAC.
// The text has its keys in alphabetical order, no spaces and no "mac" key, and a 16-byte nonce
// becomes 22 base64url characters without padding.
TEST(HandshakeMacs, CoverTheCanonicalUnsignedWireForms)
{
    EXPECT_EQ(canonical_json_bytes(fixed_reconnect_hello().unsigned_wire()),
        R"({"clientNonce":"EBESExQVFhcYGRobHB0eHw","mobileDeviceId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
        R"("protocolVersion":1,"sentAt":1700000000,"sessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162",)"
        R"("type":"reconnectHello","windowsDeviceId":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(
        hex_encode(fixed_reconnect_hello().mac), "9e5b37678f81ac502c9648b1813f35bd45b18b7d9480cb07e660a367a3c3e513");
    EXPECT_EQ(canonical_json_bytes(fixed_reconnect_ack().unsigned_wire()),
        R"({"sentAt":1700000000,"serverNonce":"ICEiIyQlJicoKSorLC0uLw",)"
        R"("sessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162","type":"reconnectAck"})");
    EXPECT_EQ(
        hex_encode(fixed_reconnect_ack().mac), "c5fcbb8d8790a81182f1e896bde8e18befe011cde7a0419ded2727644e5c0202");
    // The challenge bytes 3c 3d 3e encode to "PD0-", so this vector also pins the URL alphabet:
    // standard base64 would write "+" where "-" stands.
    EXPECT_EQ(canonical_json_bytes(fixed_unlock_hello().unsigned_wire()),
        R"({"challengeNonce":"MDEyMzQ1Njc4OTo7PD0-Pw","clientNonce":"EBESExQVFhcYGRobHB0eHw",)"
        R"("mobileDeviceId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","protocolVersion":1,"sentAt":1700000000,)"
        R"("type":"unlockHello","unlockSessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162",)"
        R"("windowsDeviceId":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(hex_encode(fixed_unlock_hello().mac), "4f55a8ad4bfd75ab5380a8cde52eebc2d364f6a9f6977934f407d80fa64bf4b4");
    EXPECT_EQ(canonical_json_bytes(fixed_unlock_ack().unsigned_wire()),
        R"({"challengeNonce":"MDEyMzQ1Njc4OTo7PD0-Pw","sentAt":1700000000,"serverNonce":"ICEiIyQlJicoKSorLC0uLw",)"
        R"("type":"unlockAck","unlockSessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162"})");
    EXPECT_EQ(hex_encode(fixed_unlock_ack().mac), "f05d22b8f68631163886bf0260e04928f249af46e657543b43724ccb32fac4ea");
    // Hex is used above only to compare with the vectors; on the wire the code travels as
    // base64url text.
    EXPECT_EQ(fixed_unlock_hello().to_wire().at("mac").as_string(), base64url_encode(fixed_unlock_hello().mac));
}

TEST(HandshakeMacs, ACodeForOneRecordKindNeverVerifiesAnother)
{
    // Same secret, same nonces: the "type" inside the MAC input keeps the kinds apart.
    UnlockAck ack = fixed_unlock_ack();
    // Apart from its MAC the ack is valid at T, so the version, nonce and clock checks cannot be
    // what rejects it.
    ack.mac = fixed_reconnect_ack().mac;
    EXPECT_EQ(
        message_of<ValueError>([&] { ack.validate(SECRET, T); }), "No se pudo autenticar el dispositivo vinculado");
}

// ---------------------------------------------------------------------------------------------------------------
// Reading from the wire

struct WireRow
{
    // Shown through SCOPED_TRACE, so a failure inside the shared loop can be traced to its row.
    const char* name;
    // Edits a private copy of a valid wire record in place; an empty lambda leaves it valid.
    std::function<void(json::Value&)> change;
    // The exact ValueError text expected, or "" when from_wire must accept the record. An
    // exception of another type gives "unexpected exception: ..." and so fails both sorts of row.
    std::string message;
};

// Record occurs only in the body, so callers must name it explicitly. Only parsing is tested here:
// a row expecting "" may still hold a record that validate() would refuse.
template <typename Record> void check_from_wire(const json::Value& valid, const std::vector<WireRow>& rows)
{
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row keeps one row's edit from leaking into the next.
        json::Value wire = valid;
        row.change(wire);
        EXPECT_EQ(message_of<ValueError>([&] { (void)Record::from_wire(wire); }), row.message);
    }
}

void erase(json::Value& wire, const char* key)
{
    wire.as_object().erase(key);
}

// Each row spoils one key, so its message belongs to that key. Nonces of 15 and 17 bytes bracket
// the required 16. A missing nonce or MAC is reported as an empty value, while "Q" is refused as
// malformed because one base64 character carries just 6 bits, less than a byte. The version is
// merely read here; whether it is supported is left to validate().
TEST(ReconnectHello, FromWireReadsInOrder)
{
    check_from_wire<ReconnectHello>(fixed_reconnect_hello().to_wire(),
        {
            { "Valid", [](json::Value&) {}, "" },
            { "NoType", [](json::Value& w) { erase(w, "type"); }, "Se esperaba una reconexión Local Link" },
            { "AckType", [](json::Value& w) { w["type"] = "reconnectAck"; }, "Se esperaba una reconexión Local Link" },
            { "VersionMissingReads", [](json::Value& w) { erase(w, "protocolVersion"); }, "" },
            { "VersionText", [](json::Value& w) { w["protocolVersion"] = "1"; }, "" },
            { "SessionMissing", [](json::Value& w) { erase(w, "sessionId"); }, "sessionId no es un UUID válido" },
            { "Windows", [](json::Value& w) { w["windowsDeviceId"] = 5; }, "windowsDeviceId no es un UUID válido" },
            { "Mobile", [](json::Value& w) { erase(w, "mobileDeviceId"); }, "mobileDeviceId no es un UUID válido" },
            { "NonceMissing", [](json::Value& w) { erase(w, "clientNonce"); }, "El valor base64url está vacío" },
            { "Nonce15",
                [](json::Value& w) { w["clientNonce"] = base64url_encode(Bytes(15, 1)); },
                "El valor base64url tiene una longitud inesperada" },
            { "Nonce17",
                [](json::Value& w) { w["clientNonce"] = base64url_encode(Bytes(17, 1)); },
                "El valor base64url tiene una longitud inesperada" },
            { "SentAtMissing", [](json::Value& w) { erase(w, "sentAt"); }, "sentAt no es una fecha válida" },
            { "SentAtZero", [](json::Value& w) { w["sentAt"] = 0; }, "sentAt no es una fecha válida" },
            { "SentAtNegative", [](json::Value& w) { w["sentAt"] = -3; }, "sentAt no es una fecha válida" },
            { "SentAtWord", [](json::Value& w) { w["sentAt"] = "ayer"; }, "sentAt no es una fecha válida" },
            { "MacMissing", [](json::Value& w) { erase(w, "mac"); }, "El valor base64url está vacío" },
            { "MacBad", [](json::Value& w) { w["mac"] = "Q"; }, "El valor base64url no es válido" },
        });
    // A missing version passes parsing as 0, and validate() then turns it down as unsupported (the
    // NoVersion row below). An explicit null is not treated as missing: it throws TypeError, which
    // is why it is checked by type here and not by message in the table.
    json::Value no_version = fixed_reconnect_hello().to_wire();
    erase(no_version, "protocolVersion");
    EXPECT_EQ(ReconnectHello::from_wire(no_version).protocol_version, 0);
    json::Value null_version = fixed_reconnect_hello().to_wire();
    null_version["protocolVersion"] = nullptr;
    EXPECT_THROW((void)ReconnectHello::from_wire(null_version), TypeError);
}

// An ack has neither a version nor device ids, so parsing goes from the type to the session,
// nonce, time and MAC. The Mac31 row is one byte short of the 32 that a code must have.
TEST(ReconnectAck, FromWireReadsInOrder)
{
    check_from_wire<ReconnectAck>(fixed_reconnect_ack().to_wire(),
        {
            { "Valid", [](json::Value&) {}, "" },
            { "HelloType",
                [](json::Value& w) { w["type"] = "reconnectHello"; },
                "Se esperaba la confirmación de reconexión" },
            { "Session", [](json::Value& w) { erase(w, "sessionId"); }, "sessionId no es un UUID válido" },
            { "Nonce", [](json::Value& w) { erase(w, "serverNonce"); }, "El valor base64url está vacío" },
            { "SentAt", [](json::Value& w) { w["sentAt"] = 0; }, "sentAt no es una fecha válida" },
            { "Mac31",
                [](json::Value& w) { w["mac"] = base64url_encode(Bytes(31, 1)); },
                "El valor base64url tiene una longitud inesperada" },
        });
}

TEST(UnlockHello, FromWireReadsInOrder)
{
    check_from_wire<UnlockHello>(fixed_unlock_hello().to_wire(),
        {
            { "Valid", [](json::Value&) {}, "" },
            { "ReconnectType",
                [](json::Value& w) { w["type"] = "reconnectHello"; },
                "Se esperaba una solicitud de desbloqueo" },
            { "Session", [](json::Value& w) { erase(w, "unlockSessionId"); }, "unlockSessionId no es un UUID válido" },
            { "Windows", [](json::Value& w) { w["windowsDeviceId"] = "x"; }, "windowsDeviceId no es un UUID válido" },
            { "Mobile", [](json::Value& w) { w["mobileDeviceId"] = "x"; }, "mobileDeviceId no es un UUID válido" },
            { "ChallengeBeforeClient",
                [](json::Value& w) {
                    // Two faults in one record: clientNonce is not empty, so the empty-value
                    // message can only come from the missing challengeNonce, which shows that the
                    // challenge is decoded first.
                    erase(w, "challengeNonce");
                    w["clientNonce"] = "!";
                },
                "El valor base64url está vacío" },
            { "Client15",
                [](json::Value& w) { w["clientNonce"] = base64url_encode(Bytes(15, 1)); },
                "El valor base64url tiene una longitud inesperada" },
            { "SentAt", [](json::Value& w) { erase(w, "sentAt"); }, "sentAt no es una fecha válida" },
            { "Mac", [](json::Value& w) { erase(w, "mac"); }, "El valor base64url está vacío" },
        });
}

// Empty strings count like missing keys here: "" as the session id gives the invalid UUID message
// and "" as the MAC gives the empty-value one.
TEST(UnlockAck, FromWireReadsInOrder)
{
    check_from_wire<UnlockAck>(fixed_unlock_ack().to_wire(),
        {
            { "Valid", [](json::Value&) {}, "" },
            { "ReconnectType",
                [](json::Value& w) { w["type"] = "reconnectAck"; },
                "Se esperaba la confirmación de desbloqueo" },
            { "Session", [](json::Value& w) { w["unlockSessionId"] = ""; }, "unlockSessionId no es un UUID válido" },
            { "Challenge", [](json::Value& w) { erase(w, "challengeNonce"); }, "El valor base64url está vacío" },
            { "Server", [](json::Value& w) { w["serverNonce"] = "Q"; }, "El valor base64url no es válido" },
            { "SentAt", [](json::Value& w) { w["sentAt"] = "x"; }, "sentAt no es una fecha válida" },
            { "Mac", [](json::Value& w) { w["mac"] = ""; }, "El valor base64url está vacío" },
        });
}

// ---------------------------------------------------------------------------------------------------------------
// Validation: version, ids, nonces, clock, then MAC

struct ValidateRow
{
    // Serves as the trace label, as in WireRow.
    const char* name;
    std::function<void(json::Value&)> change; // applied to the wire form, re-read with from_wire
    // Passed to validate() as the current time in Unix seconds, written as an offset from T, the
    // record's sentAt.
    std::int64_t now;
    // The expected ValueError text, or "" when validate() must accept the record.
    std::string message;
    // Kept last with a default so that rows can leave it out; only the ShortSecret rows supply
    // their own.
    Bytes secret = SECRET;
};

// Each record takes the path of a received one: serialise, edit, parse, validate. Parsing stands
// outside message_of, so an edit that from_wire refuses ends the test with an exception and cannot
// pass for a validation message.
template <typename Record> void check_validate(const Record& valid, const std::vector<ValidateRow>& rows)
{
    for (const ValidateRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The wire form still holds the MAC of the unedited record. A row that changes a signed
        // field without calling sign_with therefore tests an old code against new content.
        json::Value wire = valid.to_wire();
        row.change(wire);
        const Record record = Record::from_wire(wire);
        EXPECT_EQ(message_of<ValueError>([&] { record.validate(row.secret, row.now); }), row.message);
    }
}

// It has the full 32 bytes, so rows signed with it get past the secret length check and fail at
// the MAC comparison.
const Bytes OTHER_SECRET(32, 0x77);

// Signs the JSON exactly as given, without passing it through a record first. That lets rows sign
// spellings that validate() would write differently, such as a version sent as text.
json::Value sign_with(json::Value wire, const Bytes& secret)
{
    // The old code must go first, because the MAC covers the record without its "mac" key.
    wire.as_object().erase("mac");
    wire["mac"] = base64url_encode(authentication_mac(secret, wire));
    return wire;
}

// Rows with several faults fix the order of the checks: the version comes before the clock, and
// the clock before the MAC. The window is inclusive on both sides, so 300 seconds early or late
// passes and 301 fails. Other rows show that the MAC is recomputed from the parsed record, not
// from the text received: unknown keys, a version sent as "1" and an upper-case id all verify with
// the original code.
TEST(ReconnectHello, ValidateChecksInOrder)
{
    const std::string expired = "La solicitud de reconexión expiró";
    const std::string forged = "No se pudo autenticar el dispositivo vinculado";
    check_validate(fixed_reconnect_hello(),
        {
            { "Valid", [](json::Value&) {}, T, "" },
            { "Skew300Late", [](json::Value&) {}, T + 300, "" },
            { "Skew300Early", [](json::Value&) {}, T - 300, "" },
            { "Skew301Late", [](json::Value&) {}, T + 301, expired },
            { "Skew301Early", [](json::Value&) {}, T - 301, expired },
            { "Version2WithBadMac",
                [](json::Value& w) {
                    w["protocolVersion"] = 2;
                    // Still 32 bytes long, so from_wire accepts it. The record now has a wrong
                    // version, a wrong code and, with T + 1000, a stale time, yet the version is
                    // what gets reported.
                    w["mac"] = base64url_encode(Bytes(32, 0));
                },
                T + 1000,
                "Versión de QOR Local Link no compatible" },
            { "NoVersion",
                [](json::Value& w) { erase(w, "protocolVersion"); },
                T,
                "Versión de QOR Local Link no compatible" },
            { "StaleAndForged", [](json::Value& w) { w["mac"] = base64url_encode(Bytes(32, 0)); }, T + 301, expired },
            { "OtherSecret", [](json::Value& w) { w = sign_with(w, OTHER_SECRET); }, T, forged },
            { "VersionSentAsText", [](json::Value& w) { w["protocolVersion"] = "1"; }, T, "" },
            { "MacOverTextVersion",
                [](json::Value& w) {
                    w["protocolVersion"] = "1";
                    // The signature covers the quoted "1", but validate() rebuilds its input with
                    // the number 1, so the codes differ.
                    w = sign_with(w, SECRET);
                },
                T,
                forged },
            { "UpperCaseIdSignedAsSent",
                [](json::Value& w) {
                    w["sessionId"] = "6F1C2A4E-0B7D-4C3E-9A8F-1D2E3F405162";
                    // The code is made over the upper-case id while validate() computes its own
                    // over the lower-case form. The next row sends the same id with the original
                    // code and passes.
                    w = sign_with(w, SECRET);
                },
                T,
                forged },
            { "UpperCaseIdSignedCanonical",
                [](json::Value& w) { w["sessionId"] = "6F1C2A4E-0B7D-4C3E-9A8F-1D2E3F405162"; },
                T,
                "" },
            { "ExtraKeysIgnored", [](json::Value& w) { w["extra"] = "x"; }, T, "" },
            { "ShortSecret", [](json::Value&) {}, T, "Secreto de vínculo Local Link inválido", Bytes(31, 1) },
        });
    ReconnectHello built = fixed_reconnect_hello();
    // from_wire already refuses a 15-byte nonce, so this check can only be reached on a record
    // built in memory. Cutting the nonce also makes the stored MAC wrong, so the nonce message
    // shows that lengths are checked before the code.
    built.client_nonce.resize(15);
    EXPECT_EQ(message_of<ValueError>([&] { built.validate(SECRET, T); }), "Nonce de reconexión inválido");
}

TEST(ReconnectAck, ValidateChecksInOrder)
{
    // The first row runs at T + 300, so the plain valid case also covers the late edge of the
    // window.
    check_validate(fixed_reconnect_ack(),
        {
            { "Valid", [](json::Value&) {}, T + 300, "" },
            { "Stale", [](json::Value&) {}, T + 301, "La respuesta de reconexión expiró" },
            { "Early", [](json::Value&) {}, T - 301, "La respuesta de reconexión expiró" },
            { "Forged",
                [](json::Value& w) { w = sign_with(w, OTHER_SECRET); },
                T,
                "No se pudo autenticar el dispositivo vinculado" },
        });
    ReconnectAck built = fixed_reconnect_ack();
    // One byte too many this time: the nonce length has to be exactly 16, not merely at least
    // that.
    built.server_nonce.resize(17);
    EXPECT_EQ(message_of<ValueError>([&] { built.validate(SECRET, T); }), "Nonce de respuesta inválido");
}

TEST(UnlockHello, ValidateChecksInOrder)
{
    const std::string expired = "La solicitud de desbloqueo expiró";
    // Follows the reconnect table with the unlock texts. StaleAndForged is 301 seconds early and
    // signed with the wrong secret, and the clock message wins.
    check_validate(fixed_unlock_hello(),
        {
            { "Valid", [](json::Value&) {}, T, "" },
            { "Skew300", [](json::Value&) {}, T - 300, "" },
            { "Skew301", [](json::Value&) {}, T + 301, expired },
            { "Version2",
                [](json::Value& w) { w["protocolVersion"] = 2; },
                T,
                "Versión de desbloqueo QOR no compatible" },
            { "NoVersion",
                [](json::Value& w) { erase(w, "protocolVersion"); },
                T,
                "Versión de desbloqueo QOR no compatible" },
            { "StaleAndForged", [](json::Value& w) { w = sign_with(w, OTHER_SECRET); }, T - 301, expired },
            { "Forged",
                [](json::Value& w) { w = sign_with(w, OTHER_SECRET); },
                T,
                "No se pudo autenticar el dispositivo vinculado" },
            { "ExtraKeysIgnored", [](json::Value& w) { w["capabilities"] = "x"; }, T, "" },
            { "ShortSecret", [](json::Value&) {}, T, "Secreto de vínculo Local Link inválido", Bytes(31, 1) },
        });
    UnlockHello built = fixed_unlock_hello();
    // Shortens the challenge and not the client nonce, so the length check is shown to cover the
    // value taken from the QR code.
    built.challenge_nonce.resize(15);
    EXPECT_EQ(message_of<ValueError>([&] { built.validate(SECRET, T); }), "Nonce de desbloqueo inválido");
}

TEST(UnlockAck, ValidateChecksInOrder)
{
    check_validate(fixed_unlock_ack(),
        {
            { "Valid", [](json::Value&) {}, T + 300, "" },
            { "Stale", [](json::Value&) {}, T + 301, "La respuesta de desbloqueo expiró" },
            { "Forged",
                [](json::Value& w) { w = sign_with(w, OTHER_SECRET); },
                T,
                "No se pudo autenticar el dispositivo vinculado" },
        });
    UnlockAck built = fixed_unlock_ack();
    // An empty nonce would be stopped by from_wire, so here too the struct is changed directly.
    // The message differs from the one the reconnect ack uses.
    built.server_nonce.clear();
    EXPECT_EQ(message_of<ValueError>([&] { built.validate(SECRET, T); }), "Nonce de respuesta de desbloqueo inválido");
}

TEST(HandshakeClock, WindowsAtExactly300And301SecondsOnAManualClock)
{
    // Runs the overloads of create() and validate() that take a clock. Both records get sentAt = T
    // from it, and moving the clock afterwards stands for the time that passes before validation.
    ManualClock clock(from_unix_seconds(T));
    const ReconnectHello reconnect = ReconnectHello::create(SECRET, WINDOWS, MOBILE, clock);
    const UnlockHello unlock = UnlockHello::create(SECRET, SESSION, WINDOWS, MOBILE, CHALLENGE, clock);
    clock.advance(std::chrono::seconds(300));
    EXPECT_NO_THROW(reconnect.validate(SECRET, clock));
    EXPECT_NO_THROW(unlock.validate(SECRET, clock));
    // Now 301 seconds after sentAt, the first whole second outside the window.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(message_of<ValueError>([&] { reconnect.validate(SECRET, clock); }), "La solicitud de reconexión expiró");
    EXPECT_EQ(message_of<ValueError>([&] { unlock.validate(SECRET, clock); }), "La solicitud de desbloqueo expiró");
    // A phone whose clock runs ahead: 300 s into the future passes, 301 s does not.
    clock.set_utc(from_unix_seconds(T - 300));
    EXPECT_NO_THROW(reconnect.validate(SECRET, clock));
    // Moves back to T - 301, which puts sentAt 301 seconds in the future.
    clock.advance(-std::chrono::seconds(1));
    EXPECT_EQ(message_of<ValueError>([&] { reconnect.validate(SECRET, clock); }), "La solicitud de reconexión expiró");
}

// ---------------------------------------------------------------------------------------------------------------
// Create, round trip and channels

TEST(ReconnectHandshake, BothEndsAgreeOnChannels)
{
    // The Windows id is given without dashes on purpose: create() must store the dashed form, or
    // the two ends would sign different texts for the same device.
    const ReconnectHello hello = ReconnectHello::create(SECRET, "11111111222243338444555555555555", MOBILE, T);
    EXPECT_EQ(hello.windows_device_id, WINDOWS);
    EXPECT_EQ(uuid::version(hello.session_id), 4);
    const ReconnectHello received = ReconnectHello::from_wire(hello.to_wire());
    EXPECT_EQ(received, hello);
    received.validate(SECRET, T);
    // The ack takes its session id from the received hello; create_reconnected_channels refuses a
    // pair whose sessions differ.
    const ReconnectAck ack = ReconnectAck::create(SECRET, received.session_id, T);
    const ReconnectAck ack_received = ReconnectAck::from_wire(ack.to_wire());
    ack_received.validate(SECRET, T);

    auto [pc, phone] = create_reconnected_channels(SECRET, received, ack_received);
    // Derives the pair a second time from the records before their trip over the wire. Since
    // phone_mirror can read what pc wrote, both derivations must have reached the same keys.
    auto [pc_again, phone_mirror] = create_reconnected_channels(SECRET, hello, ack);
    const json::Value connected(json::Object { { "type", json::Value("connected") } });
    EXPECT_EQ(phone_mirror.decrypt_json(pc.encrypt_json(connected)), connected);
    EXPECT_EQ(pc.decrypt_json(phone.encrypt_json(connected)), connected);

    // A channel of another reconnect (other nonce) cannot read these frames.
    const ReconnectAck other_ack = ReconnectAck::create(SECRET, hello.session_id, T);
    // The secret, session and hello are the same as before, so only the ack's new nonce can make
    // the keys differ.
    auto [other_pc, other_phone] = create_reconnected_channels(SECRET, hello, other_ack);
    EXPECT_EQ(message_of<ValueError>([&] { (void)other_phone.decrypt_json(pc_again.encrypt_json(connected)); }),
        "No se pudo autenticar la trama Local Link");

    ReconnectAck foreign = ack;
    // The MAC of this copy no longer fits its session, yet the session message is expected: the
    // function compares the two ids itself.
    foreign.session_id = SESSION;
    EXPECT_EQ(message_of<ValueError>([&] { (void)create_reconnected_channels(SECRET, hello, foreign); }),
        "La respuesta pertenece a otra sesión");
    EXPECT_EQ(message_of<ValueError>([&] { (void)create_reconnected_channels(Bytes(31, 0), hello, ack); }),
        "Material de reconexión Local Link inválido");
    EXPECT_EQ(message_of<ValueError>([&] { (void)ReconnectHello::create(Bytes(31, 0), WINDOWS, MOBILE, T); }),
        "Secreto de vínculo Local Link inválido");
    EXPECT_THROW((void)ReconnectHello::create(SECRET, "not-a-uuid", MOBILE, T), ValueError);
}

TEST(UnlockHandshake, BothEndsAgreeOnChannelsAndBindTheQrCode)
{
    // Unlike a reconnect, where create() makes up a session id, an unlock gets its session and
    // challenge from the caller, so both ends can be held to those values.
    const UnlockHello hello = UnlockHello::create(SECRET, SESSION, WINDOWS, MOBILE, CHALLENGE, T);
    const UnlockHello received = UnlockHello::from_wire(hello.to_wire());
    EXPECT_EQ(received, hello);
    received.validate(SECRET, T);
    const UnlockAck ack = UnlockAck::create(SECRET, received.unlock_session_id, received.challenge_nonce, T);
    const UnlockAck ack_received = UnlockAck::from_wire(ack.to_wire());
    EXPECT_EQ(ack_received, ack);
    ack_received.validate(SECRET, T);

    auto [pc, phone] = create_unlocked_channels(SECRET, received, ack_received);
    const json::Value ready(json::Object { { "type", json::Value("unlockReady") } });
    EXPECT_EQ(phone.decrypt_json(pc.encrypt_json(ready)), ready);
    EXPECT_EQ(pc.decrypt_json(phone.encrypt_json(ready)), ready);

    // Session and challenge are both wrong here, and the session is reported, so it is compared
    // first.
    UnlockAck other_session = UnlockAck::create(SECRET, "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405163", Bytes(16, 0), T);
    EXPECT_EQ(message_of<ValueError>([&] { (void)create_unlocked_channels(SECRET, hello, other_session); }),
        "La respuesta pertenece a otra sesión de desbloqueo");
    // With the right session, only the challenge differs, which isolates the QR check.
    UnlockAck other_code = UnlockAck::create(SECRET, SESSION, Bytes(16, 0), T);
    EXPECT_EQ(message_of<ValueError>([&] { (void)create_unlocked_channels(SECRET, hello, other_code); }),
        "La respuesta pertenece a otro QR de desbloqueo");
    // At 33 bytes this covers a secret that is too long, next to the 31-byte cases elsewhere.
    EXPECT_EQ(message_of<ValueError>([&] { (void)create_unlocked_channels(Bytes(33, 0), hello, ack); }),
        "Material de desbloqueo Local Link inválido");
    EXPECT_EQ(message_of<ValueError>([&] { (void)UnlockAck::create(Bytes(31, 0), SESSION, CHALLENGE, T); }),
        "Secreto de vínculo Local Link inválido");
}

} // namespace
} // namespace qor::local_link
