/*
 * Pins the behaviour of the local link models: the field readers, the pairing and unlock offers,
 * the link hello and the sync operation. The larger tests are tables whose rows alter a fresh
 * valid object, or its wire JSON, run validate or from_wire, and compare the error text, an empty
 * text standing for success. The valid_* builders give the starting point, so a row's own change
 * accounts for its result, and rows that break two rules at once fix which check speaks first.
 * Time comes in as T or as a manual clock, so no result depends on when the tests run. Error texts
 * are compared whole, so rewording a message in the models means changing it here too.
 */
#include "core/local_link/models.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "core/support/time.hpp"
#include "link_testing.hpp"

namespace qor::local_link {
namespace {

using testing::message_of;

// The "now" of the tests, in Unix seconds. The wire texts below spell out 1700000180, which is T +
// 180, so a new value here means editing those literals too.
constexpr std::int64_t T = 1700000000;

// The count is in whole units, not bytes: repeat("ñ", 80) is 80 code points but 160 bytes of
// UTF-8. The limit tests rely on that difference.
std::string repeat(std::string_view unit, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += unit;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Field rules

TEST(LinkFieldRules, UuidAcceptsTheRuntimeFormsAndReturnsCanonicalText)
{
    const std::string canonical = "12345678-1234-1234-1234-123456789abc";
    // Upper case, braces without hyphens, a lower-case urn prefix and hyphens in unusual places
    // all hold the same 32 hex digits. Stored ids can therefore be compared as plain text once
    // they are read.
    for (const char* text : { "12345678-1234-1234-1234-123456789ABC",
             "{12345678123412341234123456789abc}",
             "urn:uuid:12345678-1234-1234-1234-123456789abc",
             "1234-5678-1234-1234-1234-123456789abc" }) {
        EXPECT_EQ(_uuid(json::Value(text), "sessionId"), canonical) << text;
    }
    // The nil UUID passes, so the reader looks at the form of the text and not at version or
    // variant bits.
    EXPECT_EQ(_uuid(json::Value("00000000-0000-0000-0000-000000000000"), "x"), "00000000-0000-0000-0000-000000000000");
}

TEST(LinkFieldRules, UuidRefusalsNameTheField)
{
    // 31 and 33 digits sit on either side of the required 32, and the fifth entry has the right
    // shape but ends in "g". Case is ignored for the hex digits but not for the prefix:
    // "URN:UUID:" is refused where "urn:uuid:" passes. A number is refused too, not turned into
    // text.
    const std::vector<json::Value> refused { json::Value(""),
        json::Value(nullptr),
        json::Value(repeat("a", 31)),
        json::Value(repeat("a", 33)),
        json::Value("12345678-1234-1234-1234-123456789abg"),
        json::Value("URN:UUID:12345678-1234-1234-1234-123456789abc"),
        json::Value(12) };
    for (const json::Value& value : refused) {
        EXPECT_EQ(message_of<ValueError>([&] { (void)_uuid(value, "sessionId"); }), "sessionId no es un UUID válido")
            << json::str(value);
    }
    // A bare nullptr gets the same refusal, and the message carries the field name passed by the
    // caller.
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)_uuid(nullptr, "mobileDeviceId"); }), "mobileDeviceId no es un UUID válido");
}

TEST(LinkFieldRules, RequiredTextTrimsAndCountsCodePoints)
{
    EXPECT_EQ(_required_text(json::Value("  Caja 1  "), "deviceName", 80), "Caja 1");
    // 80 two-byte letters fill a limit of 80, although they take 160 bytes. The 81-letter entry in
    // the list below is the first to go over.
    EXPECT_EQ(_required_text(json::Value(repeat("ñ", 80)), "deviceName", 80), repeat("ñ", 80));
    // A number is turned into its text, yet 0 and false are in the refused list below: they count
    // as an empty value and not as "0" or "False".
    EXPECT_EQ(_required_text(json::Value(5), "deviceName", 80), "5");
    // Zero-width space and BOM are not white space.
    EXPECT_EQ(_required_text(json::Value("\u200b"), "deviceName", 80), "\u200b");
    // The second entry mixes ASCII blanks with U+00A0 and U+3000. Trimming removes those as well,
    // so nothing is left and the text counts as empty.
    const std::vector<json::Value> refused { json::Value(repeat("ñ", 81)),
        json::Value(" \t\u00a0\u3000 "),
        json::Value(nullptr),
        json::Value(0),
        json::Value(false),
        json::Value("") };
    for (const json::Value& value : refused) {
        EXPECT_EQ(message_of<ValueError>([&] { (void)_required_text(value, "deviceName", 80); }),
            "deviceName está vacío o excede el límite");
    }
    EXPECT_EQ(message_of<ValueError>([&] { (void)_required_text(nullptr, "host", 255); }),
        "host está vacío o excede el límite");
}

TEST(LinkFieldRules, TimestampConversions)
{
    // A double passes when it has no fraction, text is trimmed before it is read, and true reads
    // as 1.
    EXPECT_EQ(_timestamp(json::Value(300), "expiresAt"), 300);
    EXPECT_EQ(_timestamp(json::Value(300.0), "expiresAt"), 300);
    EXPECT_EQ(_timestamp(json::Value(" 300 "), "expiresAt"), 300);
    EXPECT_EQ(_timestamp(json::Value(true), "expiresAt"), 1);
    // A fraction is never cut to a whole second.
    const std::vector<json::Value> refused { json::Value(0),
        json::Value(300.9),
        json::Value(0.5),
        json::Value(-5),
        json::Value(false),
        json::Value(nullptr),
        json::Value("12.5"),
        json::Value("abc"),
        json::Value(std::numeric_limits<double>::infinity()),
        json::Value(std::nan("")),
        json::Value::array() };
    for (const json::Value& value : refused) {
        EXPECT_EQ(
            message_of<ValueError>([&] { (void)_timestamp(value, "expiresAt"); }), "expiresAt no es una fecha válida")
            << json::str(value);
    }
    EXPECT_EQ(message_of<ValueError>([&] { (void)_timestamp(nullptr, "sentAt"); }), "sentAt no es una fecha válida");
}

TEST(LinkFieldRules, WholeNumberReadingErrorsAreTheConversionsOwn)
{
    // The values have names because read_whole_number takes an address, which lets a null pointer
    // mean "no value".
    const json::Value text("8080");
    const json::Value fraction(8080.9);
    const json::Value truth(true);
    EXPECT_EQ(read_whole_number(&text, "port"), 8080);
    // This text comes from the number conversion and quotes the offending value, unlike the fixed
    // texts of the models.
    EXPECT_EQ(message_of<ValueError>([&] { (void)read_whole_number(&fraction, "port"); }),
        "port debe ser un número entero, no 8080.9");
    EXPECT_EQ(read_whole_number(&truth, "port"), 1);
    // No value at all reads as 0, which leaves the refusal to a later range check. A JSON null
    // that is present is a different case and throws TypeError below.
    EXPECT_EQ(read_whole_number(nullptr, "port"), 0);
    const json::Value null_value(nullptr);
    EXPECT_THROW((void)read_whole_number(&null_value, "port"), TypeError);
}

// ---------------------------------------------------------------------------------------------------------------
// Pairing offer

PairingOffer valid_offer()
{
    // Key and nonce have exactly the lengths validate asks for, 32 and 16 bytes. The protocol
    // version is left at its default, which the wire text below shows as 1. The capabilities are
    // already sorted and distinct; from_wire sorts them and drops repeats, so another order here
    // would break the round-trip comparison.
    PairingOffer offer;
    offer.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
    offer.windows_device_id = "11111111-2222-4333-8444-555555555555";
    offer.device_name = "Caja 1";
    offer.host = "192.168.1.20";
    offer.port = 47321;
    offer.public_key = Bytes(32, 7);
    offer.nonce = Bytes(16, 9);
    // 180 seconds lies well inside the 900-second limit, and the clock tests advance by exactly
    // this amount to reach the expiry.
    offer.expires_at = T + 180;
    offer.schema_version = 4;
    offer.capabilities = { "attachments-v1", "delta-sync-v1" };
    return offer;
}

// One case for PairingOffer::validate: the change is applied to a fresh valid_offer, and message
// is the first error expected from it.
struct OfferRow
{
    const char* name;
    std::function<void(PairingOffer&)> change;
    std::string message; // "" = passes
    // Handed to validate as its second argument. The default lets a row leave it out.
    bool allow_expired = false;
};

// The rows with "Before" in their name break two or more rules at once, and they are what fixes
// the order of the checks. A row with a single change would pass under any order, so a new check
// whose position matters needs a row of the double kind.
TEST(PairingOffer, ValidateChecksEveryRuleInOrder)
{
    const std::vector<OfferRow> rows {
        { "Valid", [](PairingOffer&) {}, "" },
        { "Version2", [](PairingOffer& o) { o.protocol_version = 2; }, "Versión de QOR Local Link no compatible" },
        { "VersionBeforeEverything",
            [](PairingOffer& o) {
                // Three rules are broken together, and the version error must win: the other
                // fields have no agreed meaning under an unknown version.
                o.protocol_version = 0;
                o.session_id = "x";
                o.port = 0;
            },
            "Versión de QOR Local Link no compatible" },
        { "SessionId", [](PairingOffer& o) { o.session_id = "nope"; }, "sessionId no es un UUID válido" },
        { "SessionBeforeWindows",
            [](PairingOffer& o) {
                // Both ids are empty, so the field named in the message shows which one is looked
                // at first.
                o.session_id = "";
                o.windows_device_id = "";
            },
            "sessionId no es un UUID válido" },
        { "WindowsDeviceId",
            [](PairingOffer& o) { o.windows_device_id = "x"; },
            "windowsDeviceId no es un UUID válido" },
        { "DeviceNameBlank",
            [](PairingOffer& o) { o.device_name = "   "; },
            "deviceName está vacío o excede el límite" },
        { "DeviceName81",
            [](PairingOffer& o) { o.device_name = repeat("a", 81); },
            "deviceName está vacío o excede el límite" },
        { "Host256", [](PairingOffer& o) { o.host = repeat("h", 256); }, "host está vacío o excede el límite" },
        { "Port0", [](PairingOffer& o) { o.port = 0; }, "Puerto Local Link inválido" },
        { "Port65536", [](PairingOffer& o) { o.port = 65536; }, "Puerto Local Link inválido" },
        { "Port65535", [](PairingOffer& o) { o.port = 65535; }, "" },
        { "PortBeforeKey",
            [](PairingOffer& o) {
                // A negative port gets the same error as 0. The empty key would raise the key
                // material error if it were checked earlier.
                o.port = -1;
                o.public_key.clear();
            },
            "Puerto Local Link inválido" },
        { "Key31", [](PairingOffer& o) { o.public_key.resize(31); }, "Material criptográfico Local Link inválido" },
        { "Key33", [](PairingOffer& o) { o.public_key.resize(33); }, "Material criptográfico Local Link inválido" },
        { "Nonce15", [](PairingOffer& o) { o.nonce.resize(15); }, "Material criptográfico Local Link inválido" },
        { "Schema0", [](PairingOffer& o) { o.schema_version = 0; }, "Versión de esquema inválida" },
        { "Schema1000", [](PairingOffer& o) { o.schema_version = 1000; }, "Versión de esquema inválida" },
        { "Capabilities32", [](PairingOffer& o) { o.capabilities.assign(32, "x"); }, "" },
        { "Capabilities33",
            [](PairingOffer& o) { o.capabilities.assign(33, "x"); },
            "Capacidades Local Link inválidas" },
        { "Capability64", [](PairingOffer& o) { o.capabilities = { repeat("é", 64) }; }, "" },
        { "Capability65",
            [](PairingOffer& o) { o.capabilities = { repeat("c", 65) }; },
            "Capacidades Local Link inválidas" },
        { "CapabilityEmpty", [](PairingOffer& o) { o.capabilities = { "" }; }, "Capacidades Local Link inválidas" },
        { "CapabilitiesBeforeExpiry",
            [](PairingOffer& o) {
                // An expiry equal to T is refused on its own, as the ExpiresNow row shows, so this
                // row proves that the capabilities are checked before it.
                o.capabilities = { "" };
                o.expires_at = T;
            },
            "Capacidades Local Link inválidas" },
        { "ExpiresNow", [](PairingOffer& o) { o.expires_at = T; }, "El QR de vinculación expiró" },
        { "ExpiresNextSecond", [](PairingOffer& o) { o.expires_at = T + 1; }, "" },
        { "Lifetime900", [](PairingOffer& o) { o.expires_at = T + 900; }, "" },
        { "Lifetime901",
            [](PairingOffer& o) { o.expires_at = T + 901; },
            "La vigencia del QR excede el límite permitido" },
        { "AllowExpiredOld", [](PairingOffer& o) { o.expires_at = T - 100000; }, "", true },
        { "AllowExpiredStillBounded",
            [](PairingOffer& o) { o.expires_at = T + 901; },
            "La vigencia del QR excede el límite permitido",
            true },
    };
    // The edges in these rows: ports 1 to 65535, schema versions 1 to 999, at most 32 capabilities
    // of 1 to 64 code points. An expiry of T is too late and T + 1 is fine; T + 900 is the
    // furthest allowed and T + 901 is refused. Allowing expired offers lifts the lower edge only,
    // so T - 100000 passes while T + 901 still fails.
    for (const OfferRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so one row's change cannot reach the next.
        PairingOffer offer = valid_offer();
        row.change(offer);
        EXPECT_EQ(message_of<ValueError>([&] { offer.validate(T, row.allow_expired); }), row.message);
    }
}

TEST(PairingOffer, WireFormAndCanonicalKeyOrder)
{
    const PairingOffer offer = valid_offer();
    // The comparison is byte for byte: keys in alphabetical order, no blanks, base64url without
    // padding. The 16-byte nonce takes 22 characters and the 32-byte key takes 43. A field added
    // to the wire form changes this text.
    EXPECT_EQ(canonical_json_bytes(offer.to_wire()),
        R"({"capabilities":["attachments-v1","delta-sync-v1"],"deviceName":"Caja 1","expiresAt":1700000180,)"
        R"("host":"192.168.1.20","nonce":"CQkJCQkJCQkJCQkJCQkJCQ","port":47321,"protocolVersion":1,)"
        R"("publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc","schemaVersion":4,)"
        R"("sessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162","windowsDeviceId":"11111111-2222-4333-8444-555555555555"})");
}

TEST(PairingOffer, QrPayloadRoundTripsAtTheSameTime)
{
    const PairingOffer offer = valid_offer();
    // Writing the payload checks the offer against the given time, which is why the same offer is
    // refused at T + 180 below.
    const std::string payload = offer.to_qr_payload(T);
    EXPECT_TRUE(payload.starts_with("QOR-LINK:1:"));
    // Base64 padding is dropped, so "=" has no place in the payload.
    EXPECT_EQ(payload.find('='), std::string::npos);
    EXPECT_EQ(PairingOffer::from_qr_payload(payload, T), offer);
    // Here now equals expires_at, and equality already counts as expired.
    EXPECT_EQ(message_of<ValueError>([&] { (void)offer.to_qr_payload(T + 180); }), "El QR de vinculación expiró");
}

// Made through to_wire on every call, so a row may overwrite or erase keys without affecting
// another.
json::Value valid_offer_wire()
{
    return valid_offer().to_wire();
}

// The JSON counterpart of OfferRow: the change edits the wire object before from_wire reads it.
// The pairing, hello and sync operation tables share it. An empty message means that from_wire
// returns normally.
struct WireRow
{
    const char* name;
    std::function<void(json::Value&)> change;
    std::string message;
};

// Reading an offer checks the form of its fields but leaves version and port range to validate, as
// the last two rows show. A missing key gives the same text as an unusable value, so callers
// cannot tell the two apart by the message.
TEST(PairingOffer, FromWireReadsFieldsInOrder)
{
    const std::vector<WireRow> rows {
        { "Valid", [](json::Value&) {}, "" },
        { "CapabilitiesString", [](json::Value& w) { w["capabilities"] = "x"; }, "Capacidades Local Link inválidas" },
        { "CapabilitiesBeforeEverything",
            [](json::Value& w) {
                // The list is refused because its item is not text, and this must be reported
                // ahead of the missing session id.
                w["capabilities"] = json::Value(json::Array { json::Value(1) });
                w.as_object().erase("sessionId");
            },
            "Capacidades Local Link inválidas" },
        { "SessionMissing",
            [](json::Value& w) { w.as_object().erase("sessionId"); },
            "sessionId no es un UUID válido" },
        { "WindowsMissing",
            [](json::Value& w) { w.as_object().erase("windowsDeviceId"); },
            "windowsDeviceId no es un UUID válido" },
        { "NameMissing",
            [](json::Value& w) { w.as_object().erase("deviceName"); },
            "deviceName está vacío o excede el límite" },
        { "HostMissing", [](json::Value& w) { w.as_object().erase("host"); }, "host está vacío o excede el límite" },
        { "KeyMissing", [](json::Value& w) { w.as_object().erase("publicKey"); }, "El valor base64url está vacío" },
        { "KeyShort",
            [](json::Value& w) { w["publicKey"] = base64url_encode(Bytes(31, 1)); },
            "El valor base64url tiene una longitud inesperada" },
        { "NonceBad", [](json::Value& w) { w["nonce"] = "Q"; }, "El valor base64url no es válido" },
        { "ExpiryMissing",
            [](json::Value& w) { w.as_object().erase("expiresAt"); },
            "expiresAt no es una fecha válida" },
        { "KeyBeforeExpiry",
            [](json::Value& w) {
                // Both the nonce and the expiry are unusable. The empty base64 error shows that
                // binary fields are decoded before the expiry is read.
                w.as_object().erase("nonce");
                w["expiresAt"] = 0;
            },
            "El valor base64url está vacío" },
        // Left to validate: from_wire still builds these.
        { "Version2", [](json::Value& w) { w["protocolVersion"] = 2; }, "" },
        { "Port0", [](json::Value& w) { w["port"] = 0; }, "" },
    };
    // Decoding has separate errors for form and length. A lone "Q" carries 6 bits, less than one
    // byte, so it is malformed; 31 encoded bytes decode properly and fail on their length.
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value wire = valid_offer_wire();
        row.change(wire);
        EXPECT_EQ(message_of<ValueError>([&] { (void)PairingOffer::from_wire(wire); }), row.message);
    }
}

TEST(PairingOffer, FromWireNormalises)
{
    json::Value wire = valid_offer_wire();
    // Sorted and without repeats: b, a, a is read as a, b. Two offers that list the same
    // capabilities in another order therefore compare equal in this field.
    wire["capabilities"] = json::Value(json::Array { json::Value("b"), json::Value("a"), json::Value("a") });
    wire["deviceName"] = "  Caja 1 ";
    // Text is accepted for the port and stored as the number 8080.
    wire["port"] = "8080";
    wire["sessionId"] = "{6F1C2A4E0B7D4C3E9A8F1D2E3F405162}";
    // An offer has no type field, so the key is ignored and not refused.
    wire["type"] = "whatever";
    const PairingOffer offer = PairingOffer::from_wire(wire);
    EXPECT_EQ(offer.capabilities, (std::vector<std::string> { "a", "b" }));
    EXPECT_EQ(offer.device_name, "Caja 1");
    EXPECT_EQ(offer.port, 8080);
    EXPECT_EQ(offer.session_id, "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162");

    // Null, empty text, an empty list and 0 all mean "no capabilities". Non-empty text such as "x"
    // is an error, as the table above shows.
    for (const json::Value& empty : { json::Value(nullptr), json::Value(""), json::Value::array(), json::Value(0) }) {
        wire["capabilities"] = empty;
        EXPECT_TRUE(PairingOffer::from_wire(wire).capabilities.empty());
    }
    // The wire object is reused from here on. Its capabilities are still the 0 left by the last
    // pass of the loop, which reads as an empty list, so the port alone decides the outcome.
    wire["port"] = true;
    EXPECT_EQ(PairingOffer::from_wire(wire).port, 1);
    wire["port"] = nullptr;
    // The port reader's errors leave from_wire unchanged, with a type for each cause: TypeError
    // for null, ValueError for "80a" and OverflowError for infinity. A caller that catches
    // ValueError alone has to keep this in mind.
    EXPECT_THROW((void)PairingOffer::from_wire(wire), TypeError);
    wire["port"] = "80a";
    EXPECT_THROW((void)PairingOffer::from_wire(wire), ValueError);
    wire["port"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)PairingOffer::from_wire(wire), OverflowError);
}

TEST(PairingOffer, NumbersBeyond64BitsGetTheFieldsOwnMessageAsTextOrInteger)
{
    // The digits are kept as text because they do not fit a 64-bit integer: its largest value,
    // 9223372036854775807, has 19 digits and these numbers have 20.
    struct Row
    {
        const char* field;
        const char* digits;
        std::string message;
    };
    const std::vector<Row> rows {
        { "port", "99999999999999999999", "Puerto Local Link inválido" },
        { "port", "-99999999999999999999", "Puerto Local Link inválido" },
        { "expiresAt", "99999999999999999999", "La vigencia del QR excede el límite permitido" },
    };
    for (const Row& row : rows) {
        // The same digits go in once as a JSON string and once as a JSON integer, and both must
        // lead to the same message.
        for (const json::Value& sent :
            { json::Value(std::string(row.digits)), json::Value::integer_from_text(row.digits) }) {
            SCOPED_TRACE(std::string(row.field) + " " + json::str(sent) + " " + std::string(sent.type_name()));
            json::Value wire = valid_offer_wire();
            wire[row.field] = sent;
            // Reading and validating are chained, so what is fixed is the error a caller finally
            // sees. An enormous expiry must come out as a lifetime that is too long, not as an
            // invalid date.
            EXPECT_EQ(message_of<ValueError>([&] { (void)PairingOffer::from_wire(wire).validate(T); }), row.message);
        }
    }
}

TEST(PairingOffer, FromQrPayloadRefusals)
{
    // Builds a payload by hand. Going through to_qr_payload would validate the offer first, and
    // the wrong version could not be encoded.
    const auto qr_of = [](const json::Value& wire) {
        return std::string("QOR-LINK:1:") + base64url_encode(canonical_json_bytes(wire));
    };
    json::Value version2 = valid_offer_wire();
    version2["protocolVersion"] = 2;
    // A 4096-byte JSON passes the size step (and fails later on the capabilities); 4097 bytes do not.
    json::Value sized = valid_offer_wire();
    // The added member costs 13 bytes besides its value: a comma, the quoted key, a colon and two
    // quotes. The filler is therefore 4096 - base - 13 letters, none of which needs escaping. The
    // key itself is unknown to the offer and is ignored, so the row for this payload expects no
    // error.
    const std::size_t base = canonical_json_bytes(sized).size();
    sized["padding"] = std::string(4096 - base - std::string(R"(,"padding":"")").size(), 'p');
    // Stops the test if the sum is off, since the two size rows would otherwise no longer sit on
    // the limit.
    ASSERT_EQ(canonical_json_bytes(sized).size(), 4096U);
    json::Value oversized = sized;
    // One more ASCII letter makes 4097 bytes.
    oversized["padding"] = sized["padding"].as_string() + "p";

    // substr(11) removes the 11 characters of "QOR-LINK:1:", so the first two rows carry a good
    // body behind a wrong prefix, and the prefix is matched with its case. The remaining rows go
    // through the base64, size, JSON and object steps. The version row shows that reading a QR
    // also validates, since from_wire alone accepts version 2.
    const std::vector<std::pair<std::string, std::string>> rows {
        { "qor-link:1:" + qr_of(valid_offer_wire()).substr(11), "Este código no pertenece a QOR Local Link" },
        { "QOR-UNLOCK:1:" + qr_of(valid_offer_wire()).substr(11), "Este código no pertenece a QOR Local Link" },
        { "QOR-LINK:1:", "El valor base64url está vacío" },
        { "QOR-LINK:1:Q", "El valor base64url no es válido" },
        { "QOR-LINK:1:" + base64url_encode(std::string("[1]")), "El mensaje Local Link debe ser un objeto JSON" },
        { "QOR-LINK:1:" + base64url_encode(std::string("{x")), "El mensaje Local Link no contiene JSON válido" },
        { qr_of(oversized), "El mensaje Local Link tiene un tamaño inválido" },
        { qr_of(sized), "" },
        { qr_of(version2), "Versión de QOR Local Link no compatible" },
    };
    for (const auto& [payload, message] : rows) {
        // Cut to 40 characters because the sized payloads run to thousands.
        SCOPED_TRACE(payload.substr(0, 40));
        EXPECT_EQ(message_of<ValueError>([&] { (void)PairingOffer::from_qr_payload(payload, T); }), message);
    }
}

TEST(PairingOffer, ValidateReadsTheInjectedClock)
{
    // The clock stands still at T until it is advanced, so both calls to validate have an exact
    // time. The offer expires at T + 180, and the advance lands on that very second.
    ManualClock clock(from_unix_seconds(T));
    const PairingOffer offer = valid_offer();
    EXPECT_NO_THROW(offer.validate(clock));
    clock.advance(std::chrono::seconds(180));
    EXPECT_EQ(message_of<ValueError>([&] { offer.validate(clock); }), "El QR de vinculación expiró");
}

// ---------------------------------------------------------------------------------------------------------------
// Unlock offer

UnlockOffer valid_unlock_offer()
{
    // An unlock offer carries no key, schema version or capabilities. As with the pairing offer,
    // the protocol version keeps its default, which the wire text shows as 1.
    UnlockOffer offer;
    offer.unlock_session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
    offer.windows_device_id = "11111111-2222-4333-8444-555555555555";
    offer.device_name = "Caja 1";
    offer.host = "127.0.0.1";
    offer.port = 47321;
    offer.nonce = Bytes(16, 3);
    // Must stay within 300 seconds of T, the limit for unlock offers.
    offer.expires_at = T + 180;
    return offer;
}

TEST(UnlockOffer, ValidateChecksEveryRuleInOrder)
{
    // The same layout as OfferRow, but the change takes an UnlockOffer.
    struct Row
    {
        const char* name;
        std::function<void(UnlockOffer&)> change;
        std::string message;
        bool allow_expired = false;
    };
    // The lifetime limit is 300 seconds here against 900 for pairing: T + 300 passes, T + 301 does
    // not, and allowing expired offers does not lift it. Version, port, nonce and expiry have
    // texts of their own that differ from the pairing ones, while the id, name and host errors are
    // the shared field texts.
    const std::vector<Row> rows {
        { "Valid", [](UnlockOffer&) {}, "" },
        { "Version2", [](UnlockOffer& o) { o.protocol_version = 2; }, "Versión de desbloqueo QOR no compatible" },
        { "Session", [](UnlockOffer& o) { o.unlock_session_id = "x"; }, "unlockSessionId no es un UUID válido" },
        { "Windows", [](UnlockOffer& o) { o.windows_device_id = "x"; }, "windowsDeviceId no es un UUID válido" },
        { "Name", [](UnlockOffer& o) { o.device_name = ""; }, "deviceName está vacío o excede el límite" },
        { "Host", [](UnlockOffer& o) { o.host = " "; }, "host está vacío o excede el límite" },
        { "Port0", [](UnlockOffer& o) { o.port = 0; }, "Puerto de desbloqueo inválido" },
        { "Port65536", [](UnlockOffer& o) { o.port = 65536; }, "Puerto de desbloqueo inválido" },
        { "Nonce15", [](UnlockOffer& o) { o.nonce.resize(15); }, "Nonce de desbloqueo inválido" },
        { "Nonce17", [](UnlockOffer& o) { o.nonce.resize(17); }, "Nonce de desbloqueo inválido" },
        { "ExpiresNow", [](UnlockOffer& o) { o.expires_at = T; }, "El QR de desbloqueo expiró" },
        { "Lifetime300", [](UnlockOffer& o) { o.expires_at = T + 300; }, "" },
        { "Lifetime301",
            [](UnlockOffer& o) { o.expires_at = T + 301; },
            "La vigencia del QR de desbloqueo excede el límite" },
        { "Lifetime301AllowExpired",
            [](UnlockOffer& o) { o.expires_at = T + 301; },
            "La vigencia del QR de desbloqueo excede el límite",
            true },
        { "Lifetime600",
            [](UnlockOffer& o) { o.expires_at = T + 600; },
            "La vigencia del QR de desbloqueo excede el límite" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UnlockOffer offer = valid_unlock_offer();
        row.change(offer);
        EXPECT_EQ(message_of<ValueError>([&] { offer.validate(T, row.allow_expired); }), row.message);
    }
}

TEST(UnlockOffer, QrPayloadIsValidatedOnEveryRead)
{
    ManualClock clock(from_unix_seconds(T));
    const UnlockOffer offer = valid_unlock_offer();
    const std::string payload = offer.qr_payload(clock);
    // Two calls at the same time give the same text, so a QR code can be drawn again without
    // changing. Nothing from these calls is kept as proof of validity: after the advance below,
    // the same offer is refused.
    EXPECT_EQ(offer.qr_payload(clock), payload);
    EXPECT_TRUE(payload.starts_with("QOR-UNLOCK:1:"));
    EXPECT_EQ(canonical_json_bytes(offer.to_wire()),
        R"({"deviceName":"Caja 1","expiresAt":1700000180,"host":"127.0.0.1","nonce":"AwMDAwMDAwMDAwMDAwMDAw",)"
        R"("port":47321,"protocolVersion":1,"unlockSessionId":"6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162",)"
        R"("windowsDeviceId":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(UnlockOffer::from_qr_payload(payload, clock), offer);
    // Brings the clock to the expiry second itself, which already counts as expired.
    clock.advance(std::chrono::seconds(180));
    EXPECT_EQ(message_of<ValueError>([&] { (void)offer.qr_payload(clock); }), "El QR de desbloqueo expiró");
}

TEST(UnlockOffer, FromWireAndQrRefusals)
{
    json::Value wire = valid_unlock_offer().to_wire();
    // These two keys belong to the pairing offer. They hold values that would be refused there,
    // yet the result equals the plain offer, so the unlock reader does not look at them.
    wire["capabilities"] = "ignored";
    wire["publicKey"] = 5;
    EXPECT_EQ(UnlockOffer::from_wire(wire), valid_unlock_offer());
    // Each case works on its own copy, so that a single key is missing at a time.
    json::Value no_nonce = wire;
    no_nonce.as_object().erase("nonce");
    EXPECT_EQ(message_of<ValueError>([&] { (void)UnlockOffer::from_wire(no_nonce); }), "El valor base64url está vacío");
    json::Value no_session = wire;
    no_session.as_object().erase("unlockSessionId");
    EXPECT_EQ(message_of<ValueError>([&] { (void)UnlockOffer::from_wire(no_session); }),
        "unlockSessionId no es un UUID válido");

    // Both kinds of payload are valid at T, so the prefix is the sole reason for the refusal. The
    // check runs in both directions: a pairing code cannot be read as an unlock code, nor the
    // reverse.
    const std::string pairing = valid_offer().to_qr_payload(T);
    EXPECT_EQ(message_of<ValueError>([&] { (void)UnlockOffer::from_qr_payload(pairing, T); }),
        "Este código no pertenece al desbloqueo de QOR");
    // The prefix alone is accepted as belonging here, and the empty body then fails in decoding.
    EXPECT_EQ(message_of<ValueError>([&] { (void)UnlockOffer::from_qr_payload("QOR-UNLOCK:1:", T); }),
        "El valor base64url está vacío");
    EXPECT_EQ(
        message_of<ValueError>([&] { (void)PairingOffer::from_qr_payload(valid_unlock_offer().to_qr_payload(T), T); }),
        "Este código no pertenece a QOR Local Link");
}

// ---------------------------------------------------------------------------------------------------------------
// Link hello

LinkHello valid_hello()
{
    // The starting point for the hello tests. The platform is already in lower case, the form that
    // from_wire stores, so the round trip compares equal.
    LinkHello hello;
    hello.session_id = "6f1c2a4e-0b7d-4c3e-9a8f-1d2e3f405162";
    hello.mobile_device_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    hello.platform = "android";
    hello.device_name = "Pixel";
    hello.public_key = Bytes(32, 1);
    hello.nonce = Bytes(16, 2);
    hello.schema_version = 4;
    hello.app_version = "2.3.0";
    hello.signing_algorithm = "ECDSA_P256_SHA256";
    // 65 bytes is an uncompressed P-256 point: one marker byte and two 32-byte coordinates. The
    // marker must be 0x04, so the first filler byte is overwritten on the next line.
    hello.signing_public_key = Bytes(65, 5);
    hello.signing_public_key[0] = 0x04;
    hello.capabilities = { "delta-sync-v1" };
    return hello;
}

// The order is fixed by the two "Before" rows, platform ahead of name and signing key ahead of
// schema. A hello has no expiry, so validate takes no time.
TEST(LinkHello, ValidateChecksEveryRuleInOrder)
{
    struct Row
    {
        const char* name;
        std::function<void(LinkHello&)> change;
        std::string message;
    };
    const std::vector<Row> rows {
        { "Valid", [](LinkHello&) {}, "" },
        { "Ios", [](LinkHello& h) { h.platform = "ios"; }, "" },
        { "Version", [](LinkHello& h) { h.protocol_version = 2; }, "Versión de QOR Local Link no compatible" },
        { "Session", [](LinkHello& h) { h.session_id = "x"; }, "sessionId no es un UUID válido" },
        { "Mobile", [](LinkHello& h) { h.mobile_device_id = ""; }, "mobileDeviceId no es un UUID válido" },
        { "PlatformWindows", [](LinkHello& h) { h.platform = "windows"; }, "Plataforma móvil no compatible" },
        { "PlatformCapitals", [](LinkHello& h) { h.platform = "Android"; }, "Plataforma móvil no compatible" },
        { "PlatformBeforeName",
            [](LinkHello& h) {
                // The leading blank is enough for a refusal: validate compares the platform
                // exactly, in both spacing and case. Lower-casing is done by from_wire, not here.
                h.platform = " ios";
                h.device_name = "";
            },
            "Plataforma móvil no compatible" },
        { "Name81", [](LinkHello& h) { h.device_name = repeat("n", 81); }, "deviceName está vacío o excede el límite" },
        { "AppVersion32", [](LinkHello& h) { h.app_version = repeat("1", 32); }, "" },
        { "AppVersion33",
            [](LinkHello& h) { h.app_version = repeat("1", 33); },
            "appVersion está vacío o excede el límite" },
        { "Key31", [](LinkHello& h) { h.public_key.resize(31); }, "Material criptográfico móvil inválido" },
        { "Nonce17", [](LinkHello& h) { h.nonce.resize(17); }, "Material criptográfico móvil inválido" },
        { "AlgorithmCase",
            [](LinkHello& h) { h.signing_algorithm = "ecdsa_p256_sha256"; },
            "Algoritmo de firma móvil no compatible" },
        { "SigningKeyCompressed",
            [](LinkHello& h) { h.signing_public_key[0] = 0x02; },
            "Clave de firma móvil inválida" },
        { "SigningKey64", [](LinkHello& h) { h.signing_public_key.resize(64); }, "Clave de firma móvil inválida" },
        { "SigningKeyEmpty", [](LinkHello& h) { h.signing_public_key.clear(); }, "Clave de firma móvil inválida" },
        { "SigningKeyBeforeSchema",
            [](LinkHello& h) {
                // An empty key also makes sure that the length is looked at before the first byte
                // is read.
                h.signing_public_key.clear();
                h.schema_version = 0;
            },
            "Clave de firma móvil inválida" },
        { "Schema0", [](LinkHello& h) { h.schema_version = 0; }, "Versión de esquema móvil inválida" },
        { "Schema1000", [](LinkHello& h) { h.schema_version = 1000; }, "Versión de esquema móvil inválida" },
        { "Capabilities33",
            [](LinkHello& h) { h.capabilities.assign(33, "c"); },
            "Capacidades móviles Local Link inválidas" },
        { "CapabilityEmpty",
            [](LinkHello& h) { h.capabilities = { "" }; },
            "Capacidades móviles Local Link inválidas" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new hello for each row keeps the changes apart.
        LinkHello hello = valid_hello();
        row.change(hello);
        EXPECT_EQ(message_of<ValueError>([&] { hello.validate(); }), row.message);
    }
}

TEST(LinkHello, WireFormRoundTrips)
{
    const LinkHello hello = valid_hello();
    const json::Value wire = hello.to_wire();
    // The keys are gathered in the order the object yields them and compared as a list, so a
    // missing, extra or renamed key shows up in the failure output by name.
    std::vector<std::string> keys;
    for (const auto& [key, value] : wire.as_object()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> { "appVersion",
            "capabilities",
            "deviceName",
            "mobileDeviceId",
            "nonce",
            "platform",
            "protocolVersion",
            "publicKey",
            "schemaVersion",
            "sessionId",
            "signingAlgorithm",
            "signingPublicKey",
            "type" }));
    // 65 bytes are 21 groups of three, giving 84 characters, and two left over, giving 3 more: 87
    // without padding.
    EXPECT_EQ(wire.at("signingPublicKey").as_string().size(), 87U);
    EXPECT_EQ(LinkHello::from_wire(wire), hello);
}

TEST(LinkHello, FromWireReadsInOrder)
{
    // Unlike the reader of the pairing offer, this one also applies the rules of validate: schema
    // version 1000 and a compressed signing key are refused while reading. The type is checked
    // first, so a message of another kind is turned away before its fields are read.
    const std::vector<WireRow> rows {
        { "Valid", [](json::Value&) {}, "" },
        { "NoType", [](json::Value& w) { w.as_object().erase("type"); }, "Se esperaba el saludo Local Link" },
        { "TypeCase", [](json::Value& w) { w["type"] = "Hello"; }, "Se esperaba el saludo Local Link" },
        { "TypeReconnect", [](json::Value& w) { w["type"] = "reconnectHello"; }, "Se esperaba el saludo Local Link" },
        { "TypeBeforeCapabilities",
            [](json::Value& w) {
                // A type that is not text gets the same answer as a wrong one, and it comes before
                // the capabilities error.
                w["type"] = 1;
                w["capabilities"] = "x";
            },
            "Se esperaba el saludo Local Link" },
        { "CapabilitiesBeforeSession",
            [](json::Value& w) {
                // A null inside the list is not text, and that is reported before the missing
                // session id.
                w["capabilities"] = json::Value(json::Array { json::Value(nullptr) });
                w.as_object().erase("sessionId");
            },
            "Capacidades móviles Local Link inválidas" },
        { "PlatformCapitals", [](json::Value& w) { w["platform"] = "IOS"; }, "" },
        { "PlatformNotText", [](json::Value& w) { w["platform"] = 7; }, "Plataforma móvil no compatible" },
        { "AppVersionMissing",
            [](json::Value& w) { w.as_object().erase("appVersion"); },
            "appVersion está vacío o excede el límite" },
        { "SigningKey64Bytes",
            [](json::Value& w) { w["signingPublicKey"] = base64url_encode(Bytes(64, 4)); },
            "El valor base64url tiene una longitud inesperada" },
        { "SigningKeyCompressed",
            [](json::Value& w) {
                // The key keeps its 65 bytes, so it passes the length check in decoding and fails
                // on its first byte. The 64-byte row stops one step earlier, with the decoding
                // error.
                Bytes key(65, 4);
                key[0] = 2;
                w["signingPublicKey"] = base64url_encode(key);
            },
            "Clave de firma móvil inválida" },
        { "SchemaText", [](json::Value& w) { w["schemaVersion"] = "4"; }, "" },
        { "Schema1000", [](json::Value& w) { w["schemaVersion"] = 1000; }, "Versión de esquema móvil inválida" },
        { "AlgorithmNotText",
            [](json::Value& w) { w["signingAlgorithm"] = json::Value::array(); },
            "Algoritmo de firma móvil no compatible" },
        { "DistinctCapabilitiesCount",
            [](json::Value& w) {
                // 33 items of which 32 are distinct, c0 to c31 and c0 again. It passes, so repeats
                // are dropped before the limit of 32 is applied.
                json::Array items;
                for (int i = 0; i < 32; ++i) {
                    items.emplace_back("c" + std::to_string(i));
                }
                items.emplace_back("c0");
                w["capabilities"] = json::Value(items);
            },
            "" },
        { "ThirtyThreeDistinct",
            [](json::Value& w) {
                // c0 to c32 are 33 distinct names, one more than the limit.
                json::Array items;
                for (int i = 0; i < 33; ++i) {
                    items.emplace_back("c" + std::to_string(i));
                }
                w["capabilities"] = json::Value(items);
            },
            "Capacidades móviles Local Link inválidas" },
    };
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value wire = valid_hello().to_wire();
        row.change(wire);
        EXPECT_EQ(message_of<ValueError>([&] { (void)LinkHello::from_wire(wire); }), row.message);
    }
    // The table shows which messages are accepted; this part checks what is stored. "Android"
    // becomes "android", and the capabilities come out sorted without the repeat.
    json::Value wire = valid_hello().to_wire();
    wire["platform"] = "Android";
    wire["capabilities"] = json::Value(json::Array { json::Value("b"), json::Value("a"), json::Value("a") });
    const LinkHello read = LinkHello::from_wire(wire);
    EXPECT_EQ(read.platform, "android");
    EXPECT_EQ(read.capabilities, (std::vector<std::string> { "a", "b" }));
}

// ---------------------------------------------------------------------------------------------------------------
// Sync operation

json::Value valid_operation_wire()
{
    // Written key by key, not through to_wire, so the reader is tested against plain JSON that
    // does not depend on the writer.
    json::Value wire = json::Value::object();
    wire["operationId"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    wire["recordType"] = "client";
    wire["recordId"] = "c-1";
    wire["kind"] = "UPSERT";
    wire["revision"] = 3;
    wire["originDeviceId"] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    wire["occurredAt"] = "2026-04-11T10:20:30Z";
    // An UPSERT needs a payload, so rows that switch the kind to DELETE have to empty it as well.
    wire["payload"] = json::Value(json::Object { { "nombre", json::Value("Ana") } });
    wire["attachmentHashes"] = json::Value::array();
    return wire;
}

TEST(SyncOperation, FromWireChecksInOrder)
{
    // 64 lower-case hex digits, the accepted form; upper case and 63 digits are refused. The rows
    // with 16 and 17 copies show that repeats count towards the limit of 16, unlike repeated
    // capabilities.
    const std::string hash(64, 'a');
    // Attachments are checked in two stages with different texts. A value that is not a list of
    // texts is refused before the operation id is read, whereas texts that are no valid hash get
    // the separate hash error.
    const std::vector<WireRow> rows {
        { "Valid", [](json::Value&) {}, "" },
        { "AttachmentsText",
            [](json::Value& w) { w["attachmentHashes"] = "abc"; },
            "Adjuntos de sincronización inválidos" },
        { "AttachmentsNumber",
            [](json::Value& w) { w["attachmentHashes"] = json::Value(json::Array { json::Value(1) }); },
            "Adjuntos de sincronización inválidos" },
        { "AttachmentsBeforeId",
            [](json::Value& w) {
                // Text in place of a list is reported ahead of the bad id.
                w["attachmentHashes"] = "abc";
                w["operationId"] = "x";
            },
            "Adjuntos de sincronización inválidos" },
        { "PayloadArray",
            [](json::Value& w) { w["payload"] = json::Value(json::Array { json::Value(1) }); },
            "Contenido de sincronización inválido" },
        { "PayloadBeforeId",
            [](json::Value& w) {
                // The payload's type is checked before the id, although its content is written out
                // much later.
                w["payload"] = 5;
                w.as_object().erase("operationId");
            },
            "Contenido de sincronización inválido" },
        { "IdMissing", [](json::Value& w) { w.as_object().erase("operationId"); }, "operationId no es un UUID válido" },
        { "RecordType65",
            [](json::Value& w) { w["recordType"] = repeat("t", 65); },
            "recordType está vacío o excede el límite" },
        { "RecordId129",
            [](json::Value& w) { w["recordId"] = repeat("r", 129); },
            "recordId está vacío o excede el límite" },
        { "Origin", [](json::Value& w) { w["originDeviceId"] = "x"; }, "originDeviceId no es un UUID válido" },
        { "OccurredAt65",
            [](json::Value& w) { w["occurredAt"] = repeat("1", 65); },
            "occurredAt está vacío o excede el límite" },
        { "KindLower", [](json::Value& w) { w["kind"] = "upsert"; }, "Operación de sincronización inválida" },
        { "KindBlank", [](json::Value& w) { w["kind"] = " UPSERT"; }, "Operación de sincronización inválida" },
        { "RevisionZero", [](json::Value& w) { w["revision"] = 0; }, "La revisión debe ser positiva" },
        { "RevisionMissing", [](json::Value& w) { w.as_object().erase("revision"); }, "La revisión debe ser positiva" },
        { "RevisionText", [](json::Value& w) { w["revision"] = "3"; }, "" },
        { "NotIso", [](json::Value& w) { w["occurredAt"] = "ayer"; }, "occurredAt no es ISO-8601" },
        { "NoZone",
            [](json::Value& w) { w["occurredAt"] = "2026-04-11T10:20:30"; },
            "occurredAt debe incluir zona horaria" },
        { "DateOnly", [](json::Value& w) { w["occurredAt"] = "2026-04-11"; }, "occurredAt debe incluir zona horaria" },
        { "FractionAndOffset", [](json::Value& w) { w["occurredAt"] = "2026-04-11T10:20:30.123456+02:00"; }, "" },
        { "UpsertWithoutPayload", [](json::Value& w) { w.as_object().erase("payload"); }, "UPSERT requiere contenido" },
        { "UpsertEmptyPayload", [](json::Value& w) { w["payload"] = json::Value::object(); }, "" },
        // A payload that cannot be written as JSON is met only after every other field.
        { "UnwritablePayload",
            [](json::Value& w) {
                // The byte 0xFF cannot occur in UTF-8, so the JSON writer refuses the text. The
                // error is the writer's own, which is why it is not in Spanish.
                w["payload"] = json::Value(json::Object { { "nombre", json::Value("\xff") } });
            },
            "text is not valid UTF-8 (lone surrogate or invalid bytes)" },
        { "KindBeforeUnwritablePayload",
            [](json::Value& w) {
                // The wrong kind must be reported although the payload cannot be written either.
                w["kind"] = "upsert";
                w["payload"] = json::Value(json::Object { { "nombre", json::Value("\xff") } });
            },
            "Operación de sincronización inválida" },
        { "DeleteWithContent", [](json::Value& w) { w["kind"] = "DELETE"; }, "DELETE no admite contenido" },
        { "DeleteEmpty",
            [](json::Value& w) {
                // An empty object counts as no content for a DELETE. For an UPSERT it is enough to
                // meet the demand for a payload, which fails when the key is missing.
                w["kind"] = "DELETE";
                w["payload"] = json::Value::object();
            },
            "" },
        { "Hashes16",
            [hash](json::Value& w) { w["attachmentHashes"] = json::Value(json::Array(16, json::Value(hash))); },
            "" },
        { "Hashes17",
            [hash](json::Value& w) { w["attachmentHashes"] = json::Value(json::Array(17, json::Value(hash))); },
            "Hash de adjunto inválido" },
        { "HashUpper",
            [](json::Value& w) {
                w["attachmentHashes"] = json::Value(json::Array { json::Value(std::string(64, 'A')) });
            },
            "Hash de adjunto inválido" },
        { "Hash63",
            [](json::Value& w) {
                w["attachmentHashes"] = json::Value(json::Array { json::Value(std::string(63, 'a')) });
            },
            "Hash de adjunto inválido" },
    };
    // Two more rules from the rows: a missing revision gives the same error as 0, and a time
    // without a zone is told apart from one that is not ISO-8601, so a bare date falls under the
    // missing zone.
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value wire = valid_operation_wire();
        row.change(wire);
        EXPECT_EQ(message_of<ValueError>([&] { (void)SyncOperation::from_wire(wire); }), row.message);
    }
}

TEST(SyncOperation, PayloadSizeLimitCountsUtf8Bytes)
{
    json::Value wire = valid_operation_wire();
    // The frame around the text, {"x":""}, takes 8 bytes of the allowance.
    const std::size_t overhead = std::string(R"({"x":""})").size();
    // Two-byte characters: an odd filler keeps the total exact.
    std::string text = repeat("ñ", (SyncOperation::MAX_PAYLOAD_BYTES - overhead) / 2);
    // The division by two drops a remainder, so when the space left is an odd number of bytes, one
    // ASCII letter fills the last one.
    if (text.size() + overhead < SyncOperation::MAX_PAYLOAD_BYTES) {
        text += "a";
    }
    wire["payload"] = json::Value(json::Object { { "x", json::Value(text) } });
    // Confirms that the payload is exactly at the limit before the edge is tested.
    ASSERT_EQ(canonical_json_bytes(wire["payload"]).size(), SyncOperation::MAX_PAYLOAD_BYTES);
    EXPECT_NO_THROW((void)SyncOperation::from_wire(wire));
    // One byte more is refused. The text has about half as many characters as bytes, so a limit
    // counted in characters would let this through.
    wire["payload"] = json::Value(json::Object { { "x", json::Value(text + "a") } });
    EXPECT_EQ(message_of<ValueError>([&] { (void)SyncOperation::from_wire(wire); }),
        "El contenido de sincronización excede el límite");
}

// The record's kind, id and time are read stripped of white space at either end, whichever end holds it.
TEST(SyncOperation, RequiredTextsAreReadStrippedAtBothEnds)
{
    const std::vector<std::pair<std::string, std::string>> fields = {
        { "recordType", "client" },
        { "recordId", "c-1" },
        { "occurredAt", "2026-04-11T10:20:30Z" },
    };
    // The "%" marks where the value goes, so one form serves all three fields: "% \r\n" with
    // "client" becomes "client" followed by a blank and a line break.
    const std::vector<std::pair<const char*, std::string>> forms = {
        { "trailing blank", "% " },
        { "trailing newline", "%\n" },
        { "trailing blank and newline", "% \r\n" },
        { "leading blank", " %" },
        { "leading tab and trailing blank", "\t% " },
    };
    for (const auto& [field, value] : fields) {
        for (const auto& [name, form] : forms) {
            SCOPED_TRACE(field + ", " + name);
            json::Value wire = valid_operation_wire();
            std::string padded = form;
            padded.replace(padded.find('%'), 1, value);
            wire[field] = padded;
            // An optional, because the assignment happens inside the macro below and the result is
            // needed after it. It stays empty when from_wire throws.
            std::optional<SyncOperation> operation;
            EXPECT_NO_THROW(operation = SyncOperation::from_wire(wire));
            // The failure is already recorded at this point. Going on would read an empty
            // optional, while skipping lets the other forms still run.
            if (!operation) {
                continue;
            }
            // Picks the member that belongs to the field under test; the last branch is
            // occurredAt.
            const std::string read = field == "recordType" ? operation->record_type
                : field == "recordId"                      ? operation->record_id
                                                           : operation->occurred_at;
            EXPECT_EQ(read, value);
            // Compares with the operation read from the unpadded wire, so the blanks must leave no
            // trace in any compared field.
            EXPECT_EQ(*operation, SyncOperation::from_wire(valid_operation_wire()));
        }
    }
}

TEST(SyncOperation, WireFormKeepsValuesAndNormalises)
{
    json::Value wire = valid_operation_wire();
    // The id is rewritten to its canonical form and the record type is trimmed. The time is kept
    // as sent, with its fraction and its +02:00 offset, and is not converted to UTC.
    wire["operationId"] = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    wire["recordType"] = "  client  ";
    wire["occurredAt"] = "2026-04-11T10:20:30.123456+02:00";
    wire["type"] = "ignored";
    const SyncOperation operation = SyncOperation::from_wire(wire);
    EXPECT_EQ(operation.operation_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(operation.record_type, "client");
    EXPECT_EQ(operation.occurred_at, "2026-04-11T10:20:30.123456+02:00");
    const json::Value out = operation.to_wire();
    // The nine keys are those that valid_operation_wire sets. The unknown "type" is dropped on
    // reading and does not come back.
    EXPECT_EQ(out.size(), 9U);
    EXPECT_EQ(SyncOperation::from_wire(out), operation);

    SyncOperation deletion = operation;
    // Kind and payload change together, since a DELETE with content is refused.
    deletion.kind = "DELETE";
    deletion.payload.reset();
    // The key is written with null and not left out, so a deletion has the same set of keys as an
    // upsert.
    EXPECT_TRUE(deletion.to_wire().at("payload").is_null());

    // Writing checks the operation as well, so a value set directly on the struct cannot reach the
    // wire past its limit.
    SyncOperation bad = operation;
    bad.record_id = repeat("r", 129);
    EXPECT_EQ(message_of<ValueError>([&] { (void)bad.to_wire(); }), "recordId está vacío o excede el límite");
    // The refused call leaves the operation as it was: the id still has its 129 characters and has
    // not been cut to fit.
    EXPECT_EQ(bad.record_id.size(), 129U);
}

} // namespace
} // namespace qor::local_link
