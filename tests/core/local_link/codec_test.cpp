/*
 * Pins the exact output and verdicts of the Local Link codec: the canonical JSON writer, the JSON
 * object decoder and the base64url pair. Tables of cases feed parameterised tests that compare
 * bytes or whole error messages, so changing a message's wording fails here as surely as changing
 * an encoding. One test checks the decoder against json::parse as a reference, and round trips tie
 * each writer to its reader. The tests share no state beyond constant strings, so they can run in
 * whatever order.
 */
#include "core/local_link/codec.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace qor::local_link {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Builds a string from raw byte values, for sequences that are not valid UTF-8. Numbers avoid a
// trap of string literals, where a \x escape swallows the hex digits that follow it.
std::string bytes_of(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Turns a ValueError into its text, so a refusal can be compared like a value. A call that does
// not throw gives "<no error>", which matches no expected message, and an exception of another
// type passes through and fails the test.
template <typename Fn> std::string message_of(Fn&& fn)
{
    try {
        fn();
    } catch (const ValueError& error) {
        return error.what();
    }
    return "<no error>";
}

TEST(CanonicalJson, SortsKeysAndWritesNoBlanks)
{
    // The keys go in as b, a and must come out as a, b. The list holds both 1 and 2.0, because a
    // whole double keeps its ".0" and so stays distinct from an integer.
    const Value value = Object { { "b", 1 }, { "a", Array { 1, 2.0, nullptr, true, false } } };
    const std::string encoded = canonical_json_bytes(value);
    EXPECT_EQ(encoded, R"({"a":[1,2.0,null,true,false],"b":1})");
    EXPECT_EQ(encoded.size(), 35U);
}

TEST(CanonicalJson, OrdersKeysByCodePointNotUtf16)
{
    // The last two keys separate the orderings. U+FFFF comes before U+1F600 by code point and by
    // UTF-8 byte (EF before F0), but in UTF-16 the emoji starts with the unit D83D and would sort
    // ahead of FFFF.
    Object members;
    for (const char* key : { "\xC3\xA9", "a", "Z", "\xEF\xBF\xBF", "\xF0\x9F\x98\x80" }) {
        members.emplace(key, 0);
    }
    EXPECT_EQ(
        canonical_json_bytes(members), "{\"Z\":0,\"a\":0,\"\xC3\xA9\":0,\"\xEF\xBF\xBF\":0,\"\xF0\x9F\x98\x80\":0}");
}

struct EncodeCase
{
    // Becomes the suffix of the generated test's name, so it must be unique in its table and hold
    // no blanks or punctuation.
    const char* name;
    Value value;
    // The whole encoded text, including the quotes around a string.
    std::string expected;
};

class CanonicalScalars : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(CanonicalScalars, EncodeExactly)
{
    EXPECT_EQ(canonical_json_bytes(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Forms,
    CanonicalScalars,
    ::testing::Values(EncodeCase { "Enye", Value("\xC3\xB1"), "\"\xC3\xB1\"" },
        EncodeCase { "LineSeparatorUnescaped", Value("\xE2\x80\xA8"), "\"\xE2\x80\xA8\"" },
        EncodeCase { "ControlLowerHex", Value(std::string("\x1F")), "\"\\u001f\"" },
        EncodeCase { "SolidusKept", Value("a/b"), "\"a/b\"" },
        EncodeCase { "Tab", Value("\t"), "\"\\t\"" },
        EncodeCase { "QuoteAndBackslash", Value("\"\\"), "\"\\\"\\\\\"" },
        EncodeCase { "Delete", Value("\x7F"), "\"\x7F\"" },
        EncodeCase { "Exp16", Value(1e16), "1e+16" },
        EncodeCase { "ExpMinus5", Value(1e-5), "1e-05" },
        EncodeCase { "SmallPlain", Value(0.0001), "0.0001" },
        EncodeCase { "Whole", Value(2.0), "2.0" },
        EncodeCase { "NegativeZero", Value(-0.0), "-0.0" },
        EncodeCase { "ShortestRoundTrip", Value(0.1 + 0.2), "0.30000000000000004" },
        EncodeCase { "TenToFifteen", Value(1e15), "1000000000000000.0" },
        EncodeCase { "TwoDigitMantissa", Value(1.5e-7), "1.5e-07" },
        EncodeCase { "Largest", Value(std::numeric_limits<double>::max()), "1.7976931348623157e+308" },
        EncodeCase { "ThirtyDigitInteger",
            Value::integer_from_text("123456789012345678901234567890"),
            "123456789012345678901234567890" },
        EncodeCase { "NegativeInteger", Value(-42), "-42" },
        EncodeCase { "Int64Min", Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CanonicalJson, RefusesNonFiniteAndInvalidText)
{
    // JSON has no spelling for these numbers, so the writer throws, whether the value is nested or
    // at the root. The decoder does accept NaN and infinities, so a decoded message cannot in
    // every case be written back.
    EXPECT_THROW((void)canonical_json_bytes(Object { { "a", std::nan("") } }), ValueError);
    EXPECT_THROW((void)canonical_json_bytes(Value(std::numeric_limits<double>::infinity())), ValueError);
    EXPECT_THROW((void)canonical_json_bytes(Value(bytes_of({ 0xED, 0xA0, 0x80 }))), ValueError); // lone surrogate
}

TEST(DecodeJsonObject, SizeLimitsAreInclusive)
{
    // {"a":1234} is exactly 10 bytes and passes a limit of 10; one more digit makes 11 and is
    // refused for its size, although the JSON itself is valid.
    EXPECT_EQ(decode_json_object(R"({"a":1234})", 10).at("a"), Value(1234));
    EXPECT_EQ(message_of([] { (void)decode_json_object(R"({"a":12345})", 10); }),
        "El mensaje Local Link tiene un tamaño inválido");
    EXPECT_EQ(message_of([] { (void)decode_json_object("", 10); }), "El mensaje Local Link tiene un tamaño inválido");
}

struct RefusalCase
{
    const char* name;
    std::string payload;
    std::string message;
};

class DecodeRefusals : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(DecodeRefusals, UseTheirMessage)
{
    // The limit of 1048576 bytes is far above the longest payload in the table, so a refusal comes
    // from the content and not from the size check.
    EXPECT_EQ(message_of([&] { (void)decode_json_object(GetParam().payload, 1 << 20); }), GetParam().message);
}

// For texts the parser rejects. The next constant is for texts that parse well but whose root is
// not an object, so the two messages tell bad syntax from a wrong shape.
const std::string NOT_JSON = "El mensaje Local Link no contiene JSON válido";
const std::string NOT_OBJECT = "El mensaje Local Link debe ser un objeto JSON";

// TooDeep has an array at its root and still expects the syntax message, so the text has to parse
// before its root type is judged. HugeInteger shows that integers have a length limit too: 5000
// digits are refused, while the 30-digit one in a later test is read.
INSTANTIATE_TEST_SUITE_P(Payloads,
    DecodeRefusals,
    ::testing::Values(RefusalCase { "Array", "[1]", NOT_OBJECT },
        RefusalCase { "String", "\"x\"", NOT_OBJECT },
        RefusalCase { "Null", "null", NOT_OBJECT },
        RefusalCase { "ByteOrderMark", bytes_of({ 0xEF, 0xBB, 0xBF }) + "{}", NOT_JSON },
        RefusalCase { "InvalidByte", "{\"a\":\"" + bytes_of({ 0xFF }) + "\"}", NOT_JSON },
        RefusalCase { "Overlong", "{\"a\":\"" + bytes_of({ 0xC0, 0xAF }) + "\"}", NOT_JSON },
        RefusalCase { "EncodedSurrogate", "{\"a\":\"" + bytes_of({ 0xED, 0xA0, 0x80 }) + "\"}", NOT_JSON },
        RefusalCase { "Truncated", "{\"a\":1", NOT_JSON },
        RefusalCase { "TrailingText", "{} x", NOT_JSON },
        RefusalCase { "TrailingComma", "{\"a\":[1,]}", NOT_JSON },
        RefusalCase { "RawControlInString", "{\"a\":\"\n\"}", NOT_JSON },
        RefusalCase { "SingleQuotes", "{'a':1}", NOT_JSON },
        RefusalCase { "LeadingZero", "{\"a\":01}", NOT_JSON },
        RefusalCase { "TooDeep", std::string(600, '[') + std::string(600, ']'), NOT_JSON },
        RefusalCase { "HugeInteger", "{\"a\":" + std::string(5000, '7') + "}", NOT_JSON }),
    [](const auto& row) { return std::string(row.param.name); });

// Canonical text is read in one walk and anything else by the full reader: every text, canonical or
// nearly so, must get the verdict and the value the full reader alone gives.
TEST(DecodeJsonObject, ReadsCanonicalAndOtherTextsAsTheFullReaderDoes)
{
    // Wraps the given number of arrays in one object, so nested(511) holds 512 containers and
    // nested(512) holds 513, one on each side of the depth limit set below.
    const auto nested = [](std::size_t depth) {
        return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    // Already canonical: sorted keys, no blanks and shortest numbers. The \n inside the raw
    // literal is a two-character JSON escape, not a line break.
    const std::string operation = R"({"kind":"UPSERT","payload":{"falla":"Pantalla\nrota","notas":null,)"
                                  R"("precio":1262.5,"tags":["a",{"x":[]}]},"revision":3})";
    // Many rows put a single deviation four objects deep, such as 1.50, -0, 1E+16, an escaped
    // plain letter or a repeated key. A walk that starts out on canonical text must notice it late
    // and still end with the full reader's answer. The 4300 and 4301 digit rows and the nested
    // rows probe neighbouring sizes.
    const std::vector<std::string> payloads {
        "{}",
        R"({"operations":[)" + operation + "," + operation + R"(],"type":"syncPush"})",
        R"({"operations":[)" + operation + R"(],"type":"syncPush","z":[[[{"deep":[1,2.5,"\u0001"]}]]]})",
        R"({"type":"syncPush", "operations":[]})",
        R"({"type":"syncPush","operations":[]})",
        R"({"a":{"b":{"c":{"d":1,"d":2}}}})",
        R"({"a":{"b":{"c":{"d":1.50}}}})",
        R"({"a":{"b":{"c":{"d":-0}}}})",
        R"({"a":{"b":{"c":{"\u0064":1}}}})",
        R"({"a":{"b":{"c":{"d":"\u00e9"}}}})",
        R"({"a":{"b":{"c":{"d":"\ud83d\ude00"}}}})",
        R"({"a":{"b":{"c":{"d":"\ud800"}}}})",
        R"({"a":{"b":{"c":{"d":NaN}}}})",
        R"({"a":{"b":{"c":{"d":1e999}}}})",
        R"({"a":{"b":{"c":{"d":1E+16}}}})",
        R"({"a":{"b":{"c":{"d":[1,]}}}})",
        R"({"a":{"b":{"c":{"d":tru}}}})",
        R"({"a":{"b":{"c":{"d":"x)",
        R"({"a":{"b":{"c":{"d":1}}})",
        R"({"a":{"b":{"c":{"d":1}}}}})",
        "{\"a\":{\"b\":{\"c\":\"\x7F\xC3\xB1\xF0\x9F\x98\x80\"}}}",
        "{\"a\":{\"b\":{\"c\":\"" + bytes_of({ 0xC3 }) + "\"}}}",
        "{\"a\":{\"b\":{\"c\":\"" + bytes_of({ 0xED, 0xA0, 0x80 }) + "\"}}}",
        "{\"a\":{\"b\":{\"c\":\"\n\"}}}",
        "{\"a\":{\"b\":{\"c\":" + std::string(4300, '9') + "}}}",
        "{\"a\":{\"b\":{\"c\":" + std::string(4301, '9') + "}}}",
        nested(255),
        nested(300),
        nested(511),
        nested(512),
        "[1]",
        R"("x")",
    };
    json::ParseOptions options;
    // The reference has to stop at the same depth as the decoder, or the deeply nested rows would
    // get different verdicts from the two.
    options.max_depth = 512;
    for (const std::string& payload : payloads) {
        // Stays empty when the reference accepts the text, which is also how verdict below records
        // success.
        std::string expected;
        std::optional<Value> reference;
        try {
            reference = json::parse(payload, options);
            if (!reference->is_object()) {
                expected = "El mensaje Local Link debe ser un objeto JSON";
            }
        } catch (const json::ParseError&) {
            expected = "El mensaje Local Link no contiene JSON válido";
        }
        std::string verdict;
        Value value;
        try {
            value = decode_json_object(payload, 1 << 20);
        } catch (const ValueError& error) {
            verdict = error.what();
        }
        // Has to be an ASSERT: once the verdicts agree, an empty one means the reference parsed an
        // object, and that is what makes dereferencing it below valid.
        ASSERT_EQ(verdict, expected) << payload;
        if (verdict.empty()) {
            // The runtime's repr tells ints from floats and shows NaN, which == cannot compare.
            EXPECT_EQ(json::repr(value), json::repr(*reference)) << payload;
        }
    }
}

TEST(DecodeJsonObject, ReadsWhatThePhoneSends)
{
    EXPECT_EQ(decode_json_object("{}", 10).size(), 0U);
    // A repeated key is not an error; the last value wins.
    EXPECT_EQ(decode_json_object(R"({"a":1,"a":2})", 100).at("a"), Value(2));
    EXPECT_TRUE(std::isnan(decode_json_object(R"({"a":NaN})", 100).at("a").as_double()));
    EXPECT_EQ(
        decode_json_object(R"({"a":-Infinity})", 100).at("a").as_double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(decode_json_object(" \r\n\t{\"a\":true}\n ", 100).at("a"), Value(true));

    // Type follows spelling: 12 is an integer and 12.0 a float. -0 is read as the integer 0 and
    // loses its sign, and 1e999 overflows to infinity instead of being refused.
    const Value numbers =
        decode_json_object(R"({"i":12,"f":12.0,"z":-0,"big":123456789012345678901234567890,"inf":1e999})", 200);
    EXPECT_TRUE(numbers.at("i").is_int());
    EXPECT_TRUE(numbers.at("f").is_float());
    EXPECT_TRUE(numbers.at("z").is_int());
    EXPECT_EQ(numbers.at("z").as_int(), 0);
    EXPECT_EQ(numbers.at("big").as_big_integer().digits, "123456789012345678901234567890");
    EXPECT_TRUE(std::isinf(numbers.at("inf").as_double()));

    const Value text = decode_json_object(R"({"s":"a\/b\u00f1\ud83d\ude00\n"})", 200);
    EXPECT_EQ(text.at("s").as_string(), "a/b\xC3\xB1\xF0\x9F\x98\x80\n");
}

TEST(DecodeJsonObject, RoundTripsThroughCanonicalForm)
{
    // The text must already be canonical, with sorted keys, no blanks and 1e+16 spelled as the
    // writer spells it, or the comparison would fail without a fault in the codec.
    const std::string canonical = R"({"a":[1,2.5,"x",{"k":null}],"b":{"c":false,"d":1e+16}})";
    EXPECT_EQ(canonical_json_bytes(decode_json_object(canonical, 1000)), canonical);
}

TEST(Base64Url, EncodesWithoutPadding)
{
    EXPECT_EQ(base64url_encode(std::string_view()), "");
    // FB FF is 111110 111111 1111 in six-bit groups; the last is filled up to 111100, giving 62,
    // 63 and 60, or "-", "_" and "8". The first two show the URL alphabet in place of "+" and "/".
    EXPECT_EQ(base64url_encode(bytes_of({ 0xFB, 0xFF })), "-_8");
    EXPECT_EQ(base64url_encode(std::string_view("ABC")), "QUJD");
    EXPECT_EQ(base64url_encode(std::string_view("A")).size(), 2U);
    EXPECT_EQ(base64url_encode(std::string_view("AB")).size(), 3U);
}

struct DecodeCase
{
    const char* name;
    std::string input;
    std::string expected; // bytes, or the error message when `error`
    // Chooses how expected is read, since a decoded value and an error message are both plain
    // strings.
    bool error = false;
};

class Base64UrlDecode : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(Base64UrlDecode, FollowsTheLenientRules)
{
    const DecodeCase& c = GetParam();
    if (c.error) {
        EXPECT_EQ(message_of([&] { (void)base64url_decode(c.input); }), c.expected);
    } else {
        EXPECT_EQ(to_string(base64url_decode(c.input)), c.expected);
    }
}

const std::string B64_EMPTY = "El valor base64url está vacío";
const std::string B64_INVALID = "El valor base64url no es válido";

// QQ is 010000 010000: eight bits make 0x41, "A", and four are left over. QR differs only in those
// spare bits, so it decodes to the same byte. A lone Q carries six bits, too few for a byte.
// Foreign ASCII characters are skipped inside a full group, yet QQ! is refused where QQ alone is
// accepted, and non-ASCII input is refused outright.
INSTANTIATE_TEST_SUITE_P(Inputs,
    Base64UrlDecode,
    ::testing::Values(DecodeCase { "Empty", "", B64_EMPTY, true },
        DecodeCase { "TwoChars", "QQ", "A" },
        DecodeCase { "OnePad", "QQ=", "A" },
        DecodeCase { "TwoPads", "QQ==", "A" },
        DecodeCase { "SpareBitsIgnored", "QR", "A" },
        DecodeCase { "SpaceSkipped", "QU JD", "ABC" },
        DecodeCase { "BangSkipped", "QU!JD", "ABC" },
        DecodeCase { "StandardAlphabet", "+/8", bytes_of({ 0xFB, 0xFF }) },
        DecodeCase { "UrlAlphabet", "-_8", bytes_of({ 0xFB, 0xFF }) },
        DecodeCase { "DataAfterClosingPadIgnored", "QQ==QUJD", "A" },
        DecodeCase { "SingleChar", "Q", B64_INVALID, true },
        DecodeCase { "SkippedCharLeavesGroupOpen", "QQ!", B64_INVALID, true },
        DecodeCase { "NonAscii", "\xC3\xB1QQ", B64_INVALID, true }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Base64Url, ChecksExpectedLength)
{
    // QUJD decodes to three bytes, so asking for two is an error even though the text itself is
    // valid.
    EXPECT_EQ(
        message_of([] { (void)base64url_decode("QUJD", 2); }), "El valor base64url tiene una longitud inesperada");
    EXPECT_EQ(to_string(base64url_decode("QUJD", 3)), "ABC");
}

TEST(Base64Url, RoundTripsEveryLength)
{
    std::string data;
    // Covers every remainder modulo 3, and so each form of the last group, many times over.
    for (int length = 0; length < 70; ++length) {
        if (length > 0) {
            EXPECT_EQ(to_string(base64url_decode(base64url_encode(data))), data) << length;
        }
        // The step of 37 is odd, so the 70 bytes differ modulo 256 and include values with the
        // high bit set.
        data.push_back(static_cast<char>(length * 37 + 11));
    }
}

} // namespace
} // namespace qor::local_link
