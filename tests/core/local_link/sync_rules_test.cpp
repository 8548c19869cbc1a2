/*
 * Pins the exact texts, digests, parsed values and error messages of the sync rules. Operations
 * are built by hand and passed through the hashing functions, and each digest is compared with
 * literals or with the hash of a canonical text assembled separately in the test. Two digests are
 * kept apart throughout: the operation hash follows the wire form exactly, while the content hash
 * ignores how numbers are spelled and how keys and attachments are ordered. The later tests cover
 * the time forms, the paging cursor, and the mapper's readers, with the defaults and failures of
 * each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/record_mapper.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor::local_link {
namespace {

using json::Value;
using namespace sync_detail;

// Hashes the raw bytes of a text, so that a test can spell out the canonical text it expects and
// compare only the digests.
std::string sha_hex(std::string_view text)
{
    return AttachmentStore::digest_bytes(Bytes(text.begin(), text.end()));
}

// Turns a throw into a comparable string. A call that does not throw gives the marker text, so a
// missing error fails the comparison instead of passing unnoticed. The exception's type is not
// checked here, and anything not derived from std::exception passes through.
std::string message_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(CanonicalDecimal, WritesEveryNumberInPlainPositionalForm)
{
    // Trailing zeros, exponents and the sign of zero disappear. Integers longer than 28 digits are
    // rounded to 28 significant ones: the 29 digits ending in 6785 become ...6780, the tie leaving
    // the even 8 alone, and 29 nines carry over into a 1 followed by 29 zeros.
    const std::vector<std::pair<Value, std::string>> cases = {
        { Value(1), "1" },
        { Value(1.0), "1" },
        { Value(1.50), "1.5" },
        { Value(0.0), "0" },
        { Value(-0.0), "0" },
        { Value(0), "0" },
        { Value(100), "100" },
        { Value(100.0), "100" },
        { Value(1e2), "100" },
        { Value(1e21), "1000000000000000000000" },
        { Value(1e-7), "0.0000001" },
        { Value(-2.50), "-2.5" },
        { Value(2.5e-5), "0.000025" },
        { Value(0.1 + 0.2), "0.30000000000000004" },
        { Value::integer_from_text("1000000000000000000000000000001"), "1000000000000000000000000000000" },
        { Value::integer_from_text("12345678901234567890123456785"), "12345678901234567890123456780" },
        { Value::integer_from_text("-99999999999999999999999999999"), "-100000000000000000000000000000" },
    };
    for (const auto& [number, expected] : cases) {
        EXPECT_EQ(canonical_decimal(number), expected) << json::canonical(number);
    }
    // NaN has no positional form, so it is refused instead of being written as some text that
    // would then be hashed.
    EXPECT_EQ(message_of([] { (void)canonical_decimal(Value(std::nan(""))); }),
        "La huella semántica no admite números no finitos");
}

TEST(ContentHash, HashesEachNumberAsItsCanonicalDecimal)
{
    // Includes the edges where a number writer tends to slip: the lowest 64-bit integer, the
    // smallest subnormal, the largest finite magnitude, both zeros, and an integer too long for 64
    // bits.
    const std::vector<Value> numbers = { Value(1),
        Value(-7),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(1.0),
        Value(-2.50),
        Value(0.0),
        Value(-0.0),
        Value(100.0),
        Value(1234.5),
        Value(0.1 + 0.2),
        Value(1e-7),
        Value(2.5e-5),
        Value(0.0001),
        Value(1e15 + 0.5),
        Value(1e16),
        Value(1e21),
        Value(123456789012345680000.0),
        Value(5e-324),
        Value(-1.7976931348623157e308),
        Value::integer_from_text("12345678901234567890123456785") };
    for (const auto& number : numbers) {
        const Value payload(json::Object { { "n", number } });
        // The expected value takes the long way round: semantic_hash_value replaces the number
        // with its tagged object, the tree is written as canonical JSON, and that text is hashed.
        // content_hash has to arrive at the same digest from the untagged payload.
        const Value tagged(json::Object { { "attachmentHashes", Value(json::Array {}) },
            { "kind", Value("UPSERT") },
            { "payload", semantic_hash_value(payload) } });
        EXPECT_EQ(content_hash("UPSERT", payload, {}), sha_hex(json::canonical(tagged))) << json::canonical(number);
    }
}

TEST(ContentHash, IgnoresNumberSpellingKeyOrderAndAttachmentOrderButNothingElse)
{
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const auto hash = [](const char* payload, std::vector<std::string> hashes) {
        return content_hash("UPSERT", json::parse(payload), std::move(hashes));
    };
    // Three differences at once: 1.50 against 1.5 and 3 against 3.0, swapped keys, and swapped
    // attachments. The digests agree only if all three are normalised before hashing.
    EXPECT_EQ(hash(R"({"precio":1.50,"stock":3})", { b, a }), hash(R"({"stock":3.0,"precio":1.5})", { a, b }));
    EXPECT_EQ(hash(R"({"l":[1,2.0]})", {}), hash(R"({"l":[1.0,2]})", {}));
    EXPECT_EQ(hash(R"({"n":-0.0})", {}), hash(R"({"n":0})", {}));
    // A number is hashed as the object {"$qorNumber":"1"}, so a payload that already holds that
    // object gives the same digest as the plain number.
    EXPECT_EQ(hash(R"({"n":{"$qorNumber":"1"}})", {}), hash(R"({"n":1})", {}));
    // Order inside a payload's list is content, unlike the order of keys or attachments.
    EXPECT_NE(hash(R"({"l":[1,2]})", {}), hash(R"({"l":[2,1]})", {}));
    // Type is content too: the text "3" is not tagged as a number, and true is neither 1 nor
    // "true".
    EXPECT_NE(hash(R"({"n":"3"})", {}), hash(R"({"n":3})", {}));
    EXPECT_NE(hash(R"({"n":true})", {}), hash(R"({"n":1})", {}));
    EXPECT_NE(hash(R"({"n":true})", {}), hash(R"({"n":"true"})", {}));
    // Attachment hashes are sorted but not deduplicated, so the same one listed twice is a
    // different content.
    EXPECT_NE(hash("{}", { a }), hash("{}", { a, a }));
    EXPECT_NE(content_hash("DELETE", std::nullopt, {}), content_hash("UPSERT", json::parse("{}"), {}));
    // The refusal also reaches a NaN nested inside a payload, with the same message as
    // canonical_decimal.
    EXPECT_EQ(message_of([] {
        (void)content_hash("UPSERT", Value(json::Object { { "x", std::nan("") } }), {});
    }),
        "La huella semántica no admite números no finitos");
}

TEST(ContentHash, MatchesTheSha256OfTheSemanticCanonicalText)
{
    // {"attachmentHashes":[],"kind":"DELETE","payload":null} and a payload with one number.
    EXPECT_EQ(
        content_hash("DELETE", std::nullopt, {}), sha_hex(R"({"attachmentHashes":[],"kind":"DELETE","payload":null})"));
    // The payload is given with b first and 1.50. The hashed text has the keys sorted and the
    // number as "1.5".
    EXPECT_EQ(content_hash("UPSERT", json::parse(R"({"b":1.50,"a":"x"})"), {}),
        sha_hex(R"({"attachmentHashes":[],"kind":"UPSERT","payload":{"a":"x","b":{"$qorNumber":"1.5"}}})"));
}

TEST(OperationHash, CoversEveryMemberExactly)
{
    SyncOperation op;
    op.operation_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    op.record_type = "client";
    op.record_id = "c1";
    op.kind = "UPSERT";
    op.revision = 1;
    op.origin_device_id = op.operation_id;
    op.occurred_at = "2024-05-01T10:00:00Z";
    op.payload = json::parse(R"({"n":1})");
    // Differs from op only in writing 1 as 1.0. Canonical JSON keeps the two spellings apart, so
    // the operation hash changes, while both become the decimal "1" for the content hash, which
    // stays equal.
    SyncOperation as_float = op;
    as_float.payload = json::parse(R"({"n":1.0})");
    // One second more in occurred_at is enough to change the operation hash. The time is not an
    // input of content_hash at all.
    SyncOperation later = op;
    later.occurred_at = "2024-05-01T10:00:01Z";
    EXPECT_EQ(operation_hash(op), sha_hex(json::canonical(op.to_wire())));
    EXPECT_NE(operation_hash(op), operation_hash(as_float));
    EXPECT_NE(operation_hash(op), operation_hash(later));
    EXPECT_EQ(content_hash(op.kind, op.payload, {}), content_hash(as_float.kind, as_float.payload, {}));
}

// Phones keep these digests and the log keeps these texts: any change in how they are written breaks
// every paired phone's comparison, so the exact outputs are pinned here.
TEST(OperationDigests, StayByteForByteForEveryKindOfPayload)
{
    // The attachment case lists f before a, out of sorted order, to show which outputs keep the
    // given order and which do not.
    const std::string a(64, 'a');
    const std::string f(64, 'f');
    struct Case
    {
        const char* name;
        const char* record_type;
        const char* kind;
        // Empty means that the operation carries no payload at all, which the envelope writes as
        // null.
        std::optional<std::string> payload;
        std::vector<std::string> attachments;
        const char* envelope;
        const char* operation_hash;
        const char* content_hash;
    };
    // The envelope keeps each number's kind but not its source spelling: 1.50 becomes 1.5, 2.5e-5
    // becomes 2.5e-05, 1e21 becomes 1e+21, and -0.0 keeps its sign. Keys sort by their bytes, so
    // "A" comes before "nombre" and "ñ" comes last. For a repair, password is left out and
    // claveDispositivo is emptied.
    const std::vector<Case> cases = {
        { "numbers",
            "product",
            "UPSERT",
            R"({"precio":1.50,"stock":3,"costo":-0.0,"grande":123456789012345678901234567890,"exp":1e21,)"
            R"("chico":2.5e-5,"lista":[1,2.0,{"n":7}]})",
            {},
            R"json({"attachmentHashes":[],"payload":{"chico":2.5e-05,"costo":-0.0,"exp":1e+21,"grande":123456789012345678901234567890,"lista":[1,2.0,{"n":7}],"precio":1.5,"stock":3},"sourceOccurredAt":"2024-05-01T10:00:00Z"})json",
            "0e6680ead4d46a770d37f4b1d97cf6ade4d19bcde39cca8a5baf064b908709c0",
            "a4842aba50fa3f53a912cfa58689a7721a893a174bcc53d0e6987e914d7849ff" },
        { "nested objects, unicode and escapes",
            "client",
            "UPSERT",
            R"({"nombre":"Óscar Núñez 😀","nota":"línea\n\"dos\"\t\u0001","z":{"b":{"y":null,"x":true},"a":[]},)"
            R"("ñ":"clave con acento","A":"mayúscula antes"})",
            {},
            R"json({"attachmentHashes":[],"payload":{"A":"mayúscula antes","nombre":"Óscar Núñez 😀","nota":"línea\n\"dos\"\t\u0001","z":{"a":[],"b":{"x":true,"y":null}},"ñ":"clave con acento"},"sourceOccurredAt":"2024-05-01T10:00:00Z"})json",
            "7d5f900b5f7eea67f32d8f655a80d9d016605e411e33f4a93e4b8674f3d1fe87",
            "7548200353124de626ad29ace34dec3986f93613dabc5e8b028f3dbe7769691d" },
        { "attachments in the order given",
            "repair",
            "UPSERT",
            R"({"id":"r1","fotos":[]})",
            { f, a },
            R"json({"attachmentHashes":["ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"payload":{"fotos":[],"id":"r1"},"sourceOccurredAt":"2024-05-01T10:00:00Z"})json",
            "c58d4effd55fa8e6cacb9140ac0f8fbbd3a3cbcbbc6272bda41eb9a3aaa84559",
            "c6b686b7455274471320e47e6e00dd88c10716f73f26c57dc537ea94228341e6" },
        { "a repair's unlock code stays out of the log",
            "repair",
            "UPSERT",
            R"({"id":"r2","password":"1234","claveDispositivo":"patrón L","modelo":"A10"})",
            {},
            R"json({"attachmentHashes":[],"payload":{"claveDispositivo":"","id":"r2","modelo":"A10"},"sourceOccurredAt":"2024-05-01T10:00:00Z"})json",
            "e15a1208a3635b59ebdc14595c9dbd33a1e67ff10cc87d58baa20ab753676276",
            "21cda2994f7f4c80634e685e14d1998fc3e2504a8781540d3f232eee162f13c4" },
        { "a delete without payload",
            "client",
            "DELETE",
            std::nullopt,
            {},
            R"json({"attachmentHashes":[],"payload":null,"sourceOccurredAt":"2024-05-01T10:00:00Z"})json",
            "c69e5c65c3960266624b82d0cdf3324d128dcf46e93f5c6c6bd69e1099439b61",
            "4a9987abacff56f5b83cc1398004f3b9c9241a766b8e7e6d2acd2bda7c1261d7" },
    };
    for (const auto& c : cases) {
        SyncOperation op;
        op.operation_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
        op.record_type = c.record_type;
        op.record_id = "r-1";
        op.kind = c.kind;
        op.revision = 7;
        op.origin_device_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
        op.occurred_at = "2024-05-01T10:00:00Z";
        if (c.payload) {
            op.payload = json::parse(*c.payload);
        }
        op.attachment_hashes = c.attachments;
        // The content hash works on sorted attachments, whereas the envelope keeps the order
        // given, so the rebuilt text below needs its own sorted copy.
        std::vector<std::string> sorted = c.attachments;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(payload_envelope(op), c.envelope) << c.name;
        EXPECT_EQ(operation_hash(op), c.operation_hash) << c.name;
        EXPECT_EQ(content_hash(op.kind, op.payload, op.attachment_hashes), c.content_hash) << c.name;
        // The combined function must return what the three separate ones do. Callers may use
        // either, so a change to one has to be made in both.
        const OperationDigests digests = operation_digests(op);
        EXPECT_EQ(digests.payload_envelope, c.envelope) << c.name;
        EXPECT_EQ(digests.operation_hash, c.operation_hash) << c.name;
        EXPECT_EQ(digests.content_hash, c.content_hash) << c.name;
        // An operation sent over the wire and read back must give the same digests, or sender and
        // receiver would disagree about the same operation.
        EXPECT_TRUE(operation_digests_of_read(SyncOperation::from_wire(op.to_wire())) == digests) << c.name;
        EXPECT_EQ(digests.operation_hash, sha_hex(json::canonical(op.to_wire()))) << c.name;
        // Here the whole object goes through semantic_hash_value, not just its payload. The result
        // is the same because strings and lists of strings pass through it unchanged.
        EXPECT_EQ(digests.content_hash,
            sha_hex(json::canonical(semantic_hash_value(
                Value(json::Object { { "attachmentHashes", Value(json::Array(sorted.begin(), sorted.end())) },
                    { "kind", Value(op.kind) },
                    { "payload", op.payload ? *op.payload : Value() } })))))
            << c.name;
    }
}

TEST(SyncTimeForms, CutConvertAndReadBack)
{
    // With 999999 microseconds, rounding would give second 31. The expected :30 shows that
    // wire_time cuts the fraction off.
    const DateTime t = make_datetime(2024, 5, 1, 10, 20, 30, 999999);
    EXPECT_EQ(wire_time(t), "2024-05-01T10:20:30Z");
    // The six fraction digits are written even when they are zero, so cursor times have one fixed
    // width.
    EXPECT_EQ(cursor_time(make_datetime(2024, 5, 1, 10, 20, 30)), "2024-05-01T10:20:30.000000Z");
    EXPECT_EQ(cursor_time(t), "2024-05-01T10:20:30.999999Z");
    EXPECT_EQ(db_time("2024-05-01T10:20:30.999999Z"), t);
    EXPECT_EQ(db_time("2024-05-01T10:20:30.999999+00:00"), t);
    // Offsets are converted to UTC: 12:20:30 at +02:00 is 10:20:30.
    EXPECT_EQ(db_time("2024-05-01T12:20:30.999999+02:00"), t);
    EXPECT_THROW((void)db_time("mañana"), ValueError);
    EXPECT_THROW((void)db_time("2024-13-01T00:00:00Z"), ValueError);
    // The text itself is a valid date, but in UTC it is 04:00 on the first day of year 10000, past
    // the calendar's end.
    EXPECT_THROW((void)db_time("9999-12-31T23:00:00-05:00"), ValueError);
}

TEST(SyncCursor, EncodesPositionAndRefusesEveryMalformedForm)
{
    const DateTime t = make_datetime(2024, 5, 1, 10, 20, 30, 5);
    const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const std::string cursor = encode_cursor(t, id);
    const auto decoded = decode_cursor(cursor);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, t);
    EXPECT_EQ(decoded->second, id);
    // Null and empty text mean that there is no position yet. They give an empty result, not an
    // error.
    EXPECT_FALSE(decode_cursor(Value()));
    EXPECT_FALSE(decode_cursor(Value("")));
    const auto encoded = [](const char* text) { return base64url_encode(std::string_view(text)); };
    // Another spelling of the same position: a +02:00 time and an upper-case id without dashes.
    // Both come back in the normal form, so the result equals the first cursor's.
    const auto upper = decode_cursor(encoded(
        R"({"occurredAt":"2024-05-01T12:20:30.000005+02:00","operationId":"0F0E0D0C0B0A49088706050403020100"})"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->first, t);
    EXPECT_EQ(upper->second, id);
    // Each entry fails at a different stage: not base64url, JSON that is not an object, a missing
    // operationId, an unreadable time, and text that is not JSON. All of them end in the same
    // message.
    for (const std::string& bad : { std::string("***"),
             encoded("[1]"),
             encoded(R"({"occurredAt":"2024-05-01T10:20:30Z"})"),
             encoded(R"({"occurredAt":"x","operationId":"0f0e0d0c-0b0a-4908-8706-050403020100"})"),
             encoded("not json") }) {
        EXPECT_EQ(message_of([&] { (void)decode_cursor(Value(bad)); }), "Cursor de sincronización inválido") << bad;
    }
}

TEST(MapperValues, ReadWireValuesWithTheirDefaultsAndMessages)
{
    using namespace mapper_detail;
    const DateTime at = make_datetime(2024, 5, 1, 10, 20, 30);
    EXPECT_EQ(date(Value("2024-05-01T10:20:30Z")), at);
    EXPECT_EQ(date(Value("2024-05-01T12:20:30+02:00")), at);
    EXPECT_EQ(date(Value("2024-05-01")), make_datetime(2024, 5, 1));
    EXPECT_EQ(date(Value("20240501T102030")), at);
    // A bare number is read as seconds or milliseconds according to its size. 1714558830 counts as
    // seconds, while 100000000000 already counts as milliseconds, which is 100000000 seconds and
    // falls in March 1973.
    EXPECT_EQ(date(Value(1714558830)), at);
    EXPECT_EQ(date(Value(1714558830000LL)), at);
    EXPECT_EQ(date(Value(100000000000LL)), make_datetime(1973, 3, 3, 9, 46, 40));
    EXPECT_EQ(date(Value(1714558830500.0)), make_datetime(2024, 5, 1, 10, 20, 30, 500000));
    EXPECT_EQ(date(Value(""), at), at);
    EXPECT_EQ(date(Value(), at), at);
    // Only null and truly empty text take the default. Blanks are refused, and the message repeats
    // them unchanged.
    EXPECT_EQ(message_of([] { (void)date(Value("   ")); }), "Fecha portable no compatible:    ");
    // A boolean is not taken as the number 1 here, although number() below does accept it as one.
    EXPECT_EQ(message_of([] { (void)date(Value(true)); }), "Fecha portable no compatible: True");
    // A date beyond the calendar is malformed content, not a crash.
    EXPECT_THROW((void)date(Value(1e300)), RecordMappingError);
    EXPECT_EQ(iso(make_datetime(2024, 5, 1, 8, 20, 30, 999999)), Value("2024-05-01T08:20:30Z"));
    EXPECT_TRUE(iso(std::nullopt).is_null());

    EXPECT_EQ(number(Value("12.5")), 12.5);
    EXPECT_EQ(number(Value(" 1e3 ")), 1000.0);
    EXPECT_EQ(number(Value(true)), 1.0);
    // Amounts may have underscores between digits, which integer() refuses.
    EXPECT_EQ(number(Value("1_000")), 1000.0);
    EXPECT_EQ(message_of([] { (void)number(Value("12,5")); }), "Importe portable inválido: 12,5");
    // "nan" does parse as a number, so it is stopped by a separate finiteness check with its own
    // message.
    EXPECT_EQ(message_of([] { (void)number(Value("nan")); }), "Los importes deben ser finitos");

    EXPECT_EQ(integer(Value(12.0), "cantidad"), 12);
    EXPECT_EQ(integer(Value(" 12 "), "cantidad"), 12);
    EXPECT_EQ(integer(Value("+12"), "cantidad"), 12);
    EXPECT_EQ(integer(Value(false), "cantidad"), 0);
    // A fraction is never cut to a whole number: the field is named.
    EXPECT_EQ(
        message_of([] { (void)integer(Value(12.9), "cantidad"); }), "cantidad debe ser un número entero, no 12.9");
    EXPECT_THROW((void)integer(Value(-12.9), "cantidad"), RecordMappingError);
    // Text with a fraction fails as unreadable text, and this message quotes the value, not the
    // field name.
    EXPECT_EQ(message_of([] { (void)integer(Value("12.5"), "cantidad"); }), "Entero portable inválido: 12.5");
    EXPECT_THROW((void)integer(Value("1e3"), "cantidad"), RecordMappingError);
    // A whole number is digits only: no separators, nothing past 64 bits.
    EXPECT_EQ(message_of([] { (void)integer(Value("9_007_199_254_740_992"), "cantidad"); }),
        "Entero portable inválido: 9_007_199_254_740_992");
    // This is 2 to the power of 63, one more than the largest signed 64-bit integer.
    EXPECT_EQ(message_of([] { (void)integer(Value("9223372036854775808"), "cantidad"); }),
        "Entero portable inválido: 9223372036854775808");
    EXPECT_THROW((void)integer(Value::integer_from_text("99999999999999999999"), "cantidad"), RecordMappingError);

    // Case and surrounding blanks do not matter, the accented "Sí" is recognised, and a number
    // other than zero counts as true.
    for (const Value& yes : { Value("Sí"), Value(" YES "), Value("1"), Value(2) }) {
        EXPECT_TRUE(boolean(yes)) << json::str(yes);
    }
    // The default is true here on purpose: the false result shows that empty text and 0.0 are read
    // as values and do not fall back to the default, as null does below.
    for (const Value& no : { Value("no"), Value(""), Value(0.0) }) {
        EXPECT_FALSE(boolean(no, true)) << json::str(no);
    }
    EXPECT_TRUE(boolean(Value(), true));

    EXPECT_EQ(text(Value(5)), "5");
    // A float keeps its ".0", so 12.0 and 12 give different texts.
    EXPECT_EQ(text(Value(12.0)), "12.0");
    EXPECT_EQ(text(Value(true)), "True");
    EXPECT_EQ(text(Value(" a ")), " a ");
    EXPECT_EQ(text(Value(), "x"), "x");
    // Empty text is kept as a value, unlike in date(), where it takes the default.
    EXPECT_EQ(text(Value(""), "x"), "");
    EXPECT_THROW((void)text(json::parse(R"({"a":1})")), RecordMappingError);
}

} // namespace
} // namespace qor::local_link
