/*
 * Exercises the JSON value type, its parser, its canonical writer and the judge that tells whether
 * a text is already canonical. Most checks close a loop: a text is parsed, written back with
 * canonical() and compared with an expected text or with the input, so reader and writer are held
 * to each other. The same loop is the yardstick for is_canonical() and read_canonical(), first on
 * a table of named texts, then on generated strings and floats. The later tests cover values that
 * carry their canonical text unread, and writing with parts that were already written.
 */
#include "core/support/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"

namespace qor::json {
namespace {

TEST(JsonValue, NumbersCompareByValueAcrossKinds)
{
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(1.5));
    // Booleans are a kind apart, although C++ itself would call true equal to 1.
    EXPECT_NE(Value(true), Value(1));
    // 10^20 is exactly representable as a double, so the two are equal. One more than that would
    // round to the same double, so the comparison has to be exact and cannot convert the big
    // integer first.
    EXPECT_EQ(Value::integer_from_text("100000000000000000000"), Value(1e20));
    EXPECT_NE(Value::integer_from_text("100000000000000000001"), Value(1e20));
    EXPECT_EQ((Value(Object { { "a", 1 } })), (Value(Object { { "a", 1.0 } })));
}

TEST(JsonValue, TruthinessAndAccessors)
{
    // One empty or zero value of each sort; the canonical text in the message tells which one
    // failed.
    for (const Value& falsy :
        { Value(), Value(false), Value(0), Value(0.0), Value(""), Value::array(), Value::object() }) {
        EXPECT_FALSE(falsy.truthy()) << canonical(falsy);
    }
    EXPECT_TRUE(Value("x").truthy());
    EXPECT_THROW((void)Value("x").as_int(), TypeError);
    EXPECT_THROW((void)Value::object().at("missing"), KeyError);

    Value built;
    // Indexing a null value by key turns it into an object, and push_back() turns one into a list,
    // so the whole document grows out of a default Value.
    built["a"]["b"] = 2;
    built["list"].push_back("x");
    EXPECT_EQ(canonical(built), R"({"a":{"b":2},"list":["x"]})");
    EXPECT_EQ(get_int(built.at("a"), "b"), 2);
    // A member of the wrong type gives an empty optional here, where as_int() on the wrong type
    // throws.
    EXPECT_EQ(get_string(built.at("a"), "b"), std::nullopt);
}

TEST(JsonParse, ObjectsHoldTheirMembersInKeyOrderAndTheLastOfRepeatedKeys)
{
    // In the third case the second "z" replaces the whole earlier value: its "x" and "y" are gone,
    // not merged with "w". The same holds one level down, where "k" changes from a number to an
    // object. The last case orders keys by their bytes, so the empty key comes first and "é" comes
    // after "e".
    const struct
    {
        const char* text;
        const char* canonical;
    } cases[] = {
        { R"({"b":1,"a":2,"c":3})", R"({"a":2,"b":1,"c":3})" },
        { R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})" },
        { R"({"z":{"y":1,"x":2},"a":[{"k":1,"k":{"n":2}},{}],"z":{"w":0}})",
            R"({"a":[{"k":{"n":2}},{}],"z":{"w":0}})" },
        { R"({"é":1,"e":2,"":3})", R"({"":3,"e":2,"é":1})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value value = parse(c.text);
        EXPECT_EQ(canonical(value), c.canonical);
        EXPECT_EQ(value, parse(c.canonical));
    }

    // The same order and uniqueness must hold when members are added by hand: "m" goes in before
    // "b" and "a", yet is written last.
    Object members;
    members.insert_or_assign("m", Value(1));
    members["b"] = 2;
    // emplace() leaves an existing member alone, so "m" keeps 1; insert_or_assign() would have
    // overwritten it.
    EXPECT_FALSE(members.emplace("m", Value(9)).second);
    EXPECT_TRUE(members.insert_or_assign("a", Value(0)).second);
    EXPECT_EQ(members.erase("b"), 1u);
    EXPECT_EQ(members.erase("b"), 0u);
    EXPECT_EQ(canonical(Value(members)), R"({"a":0,"m":1})");
    EXPECT_EQ(members.find("zz"), members.end());
    EXPECT_THROW((void)members.at("zz"), std::out_of_range);
}

TEST(JsonParse, EnforcesLimitsWhileReading)
{
    ParseOptions options;
    // The list counts as a node along with its elements: "[1,2,3,4]" makes 1 + 4 = 5 and just
    // fits, and a fifth element makes six.
    options.max_nodes = 5;
    EXPECT_NO_THROW((void)parse("[1,2,3,4]", options));
    try {
        (void)parse("[1,2,3,4,5]", options);
        FAIL() << "node limit not enforced";
    } catch (const ParseError& error) {
        // Tells a text that is too big from one that is malformed, since both arrive as
        // ParseError.
        EXPECT_TRUE(error.limit_exceeded());
    }

    ParseOptions shallow;
    // Only containers add depth: the number inside three brackets does not count as a fourth
    // level.
    shallow.max_depth = 3;
    EXPECT_NO_THROW((void)parse("[[[1]]]", shallow));
    EXPECT_THROW((void)parse("[[[[1]]]]", shallow), ParseError);

    ParseOptions strict;
    strict.allow_non_finite = false;
    EXPECT_THROW((void)parse("NaN", strict), ParseError);
}

TEST(JsonParse, DigitLimitBindsIntegersOfEitherSignButNotFloats)
{
    ParseOptions options;
    options.max_integer_digits = 5;
    // True only when the digit limit is what stopped the parse. A text that is accepted, or
    // refused for another reason, gives false.
    const auto refused = [&](const std::string& text) {
        try {
            (void)parse(text, options);
        } catch (const ParseError& error) {
            return error.limit_exceeded();
        }
        return false;
    };
    EXPECT_EQ(parse("99999", options), Value(99999));
    // The sign is not counted as a digit, so five digits pass here and six fail below.
    EXPECT_EQ(parse("-99999", options), Value(-99999));
    EXPECT_TRUE(refused("123456"));
    EXPECT_TRUE(refused("-123456"));
    // A fraction or an exponent makes the number a float, and its digits are then free of the
    // limit: twenty zeros after the point pass, and so do eight digits before it in the next line.
    EXPECT_EQ(parse("1.00000000000000000000", options), Value(1.0));
    EXPECT_EQ(parse("-12345678.5e-3", options), Value(-12345.6785));
}

TEST(JsonWrite, EscapesAroundRunsOfPlainText)
{
    // Puts two plain runs of different lengths around a cluster of escapes and multi-byte letters,
    // so copying a run whole must stop and resume at the right bytes.
    const std::string text = std::string(20, 'a') + "\"\\\n\x01" + "ñandú" + std::string(9, 'b') + "\t";
    const std::string written = canonical(Value(text));
    EXPECT_EQ(written, "\"" + std::string(20, 'a') + "\\\"\\\\\\n\\u0001ñandú" + std::string(9, 'b') + "\\t\"");
    EXPECT_EQ(parse(written).as_string(), text);
    // A raw control character is refused even behind seventeen plain bytes, so skipping over plain
    // text must not carry the parser past it.
    EXPECT_THROW((void)parse("\"" + std::string(17, 'x') + "\x1f\""), ParseError);
}

TEST(JsonWrite, ValuesAppendedOneAtATimeAreWrittenAsInTheirWholeDocument)
{
    const std::vector<Value> items = { Value(),
        Value(true),
        Value(false),
        Value(""),
        Value(std::string(40, 'a')),
        Value("a\"b\\c\n"),
        Value("ñandú"),
        Value(std::int64_t { -7 }),
        Value(0.5),
        parse(R"({"b":[1,"x"],"a":null})") };
    // The reference text: the brackets and commas that the loop below adds by hand must give
    // exactly this.
    const std::string whole = canonical(Value(Array(items.begin(), items.end())));
    // The same buffer twice: the second round appends into room the first one left.
    std::string out;
    for (int round = 0; round < 2; ++round) {
        out.clear();
        out += "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i != 0) {
                out += ",";
            }
            canonical_append(out, items[i]);
        }
        out += "]";
        EXPECT_EQ(out, whole);
    }
    // Appending keeps what the buffer holds and adds quotes but no separator, so commas are the
    // caller's business.
    out = "kept";
    canonical_append_text(out, "plain");
    canonical_append_text(out, "tab\t");
    EXPECT_EQ(out, R"(kept"plain""tab\t")");
    // Bytes that are not valid UTF-8 cannot be written: neither a stray 0xFF nor a lead byte with
    // nothing after it.
    EXPECT_THROW(canonical_append_text(out, "\xff"), ValueError);
    EXPECT_THROW(canonical_append(out, Value(std::string("\xc3"))), ValueError);
}

TEST(JsonParse, KeepsLoneSurrogateEscapesForTheWriterToRefuse)
{
    const Value value = parse(R"("\ud800")");
    // The lone surrogate is held as the three bytes its code point would take. That is not valid
    // UTF-8, which is why the writer refuses it while the parser can still hand it on.
    EXPECT_EQ(value.as_string(), "\xED\xA0\x80");
    EXPECT_THROW((void)canonical(value), ValueError);
}

TEST(JsonParse, CanReadLoneSurrogatesAsReplacementCharacters)
{
    ParseOptions options;
    // Covers a lone low half in a key, and a lone high half and a lone low half in values. The
    // last item is a proper pair, so it must be joined into one four-byte character and not
    // replaced twice.
    options.keep_lone_surrogates = false;
    const Value value = parse(R"({"\udc00k":["\ud800","a\udfffb","\ud83d\ude00"]})", options);
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    EXPECT_EQ(canonical(value),
        "{\"" + replacement + "k\":[\"" + replacement + "\",\"a" + replacement + "b\",\"\xF0\x9F\x98\x80\"]}");
}

TEST(JsonPretty, IndentsMembersInKeyOrder)
{
    // An empty object stays on one line, while a list with a single element is still opened over
    // several lines.
    EXPECT_EQ(pretty(parse(R"({"b":[1],"a":{}})")), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

// ---- canonical text kept as it is -------------------------------------------------------------------

struct CanonicalCase
{
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo(const CanonicalCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    // Also becomes part of the test's name through the lambda at the end of the table, so it must
    // be unique and hold only letters, digits and underscores.
    const char* name;
    std::string text;
    // The answer expected of is_canonical(), and likewise whether read_canonical() gives a value
    // at all.
    bool canonical;
    /// False where the text is left unjudged (called not canonical though the writer may agree).
    bool judged = true;
};

// Carries no state. The table below is registered under the prefix "Texts/", so the plain TESTs
// that use this same name form a suite of their own and need no parameter.
class CanonicalJudgement : public ::testing::TestWithParam<CanonicalCase>
{
};

std::string nested(int depth)
{
    // All the opening brackets, then as many closing ones: depth 2 gives "[[]]". The table uses it
    // on both sides of the deepest nesting accepted, 256 and 257.
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The judgement must agree with the writer: whatever is called canonical is written back unchanged, and
// whatever the writer would write differently is not called canonical.
TEST_P(CanonicalJudgement, IsJudgedAsTheWriterWritesIt)
{
    const CanonicalCase& c = GetParam();
    EXPECT_EQ(is_canonical(c.text), c.canonical);
    // Reading in the same walk gives what the reader gives, at any depth of containers kept as text.
    for (const std::size_t eager_levels : { 0, 1, 2, 300 }) {
        // Level 0 keeps even the outermost container as text, and 300 exceeds the deepest nesting
        // accepted, so every container is built. The levels between mix the two.
        const std::optional<Value> read = read_canonical(c.text, eager_levels);
        ASSERT_EQ(read.has_value(), c.canonical) << eager_levels;
        if (read) {
            // Compares a value that may still hold unread text with one fully built, so equality
            // must look through the text.
            EXPECT_EQ(*read, parse(c.text)) << eager_levels;
            EXPECT_EQ(canonical(*read), c.text) << eager_levels;
        }
    }
    // Three outcomes are checked. A canonical text survives reading and writing unchanged; a
    // judged one that is not canonical either fails to go through or comes out different; an
    // unjudged one is left alone, because for a key such as "\n" the writer does give the same
    // text back.
    if (c.canonical) {
        EXPECT_EQ(canonical(parse(c.text)), c.text);
    } else if (c.judged) {
        std::string written;
        try {
            written = canonical(parse(c.text));
        } catch (const std::exception&) {
            return; // unreadable or unwritable: never canonical
        }
        EXPECT_NE(written, c.text);
    }
}

// Most refused rows are one step away from an accepted one. "1e+16" is canonical but "1e16" is
// not; "-0.0" keeps its sign as a float, while "-0" is no canonical integer. Keys are compared
// byte by byte, so "Z" precedes "a", a prefix precedes the longer key, and "recordType" before
// "recordId" fails only at the seventh byte. The UTF-8 rows pair the outermost valid sequences
// with overlong, cut, stray and out-of-range ones.
INSTANTIATE_TEST_SUITE_P(Texts,
    CanonicalJudgement,
    ::testing::Values(CanonicalCase { "Object", R"({"a":1,"b":[true,false,null],"c":{"":"x"}})", true },
        CanonicalCase { "Scalars", R"([0,-1,12,2.0,-0.5,1e+16,1e-05,123456789012345678901234567890])", true },
        CanonicalCase { "ShortEscapesAndControlCharacters", R"(["\"\\\b\f\n\r\t\u0001\u001f\u0000"])", true },
        CanonicalCase { "PlainUtf8AndSlash", "[\"Pérez / 日本 \xF0\x9F\x98\x80\x7F\"]", true },
        CanonicalCase { "EmptyKeyFirst", R"({"":1,"a":2})", true },
        CanonicalCase { "KeysByBytes", "{\"Z\":1,\"a\":2,\"\xC3\xA9\":3}", true },
        CanonicalCase { "DeepestNesting", nested(256), true },
        CanonicalCase { "TooDeep", nested(257), false },
        CanonicalCase { "WhiteSpace", R"({"a": 1})", false },
        CanonicalCase { "SpaceAround", " {} ", false },
        CanonicalCase { "UnsortedKeys", R"({"b":1,"a":2})", false },
        CanonicalCase { "RepeatedKey", R"({"a":1,"a":2})", false },
        CanonicalCase { "EscapedKey", R"({"\n":1})", false, false },
        CanonicalCase { "ExponentUpperCase", "[1E2]", false },
        CanonicalCase { "FloatWithoutFraction", "[1e16]", false },
        CanonicalCase { "FloatLongForm", "[100.00]", false },
        CanonicalCase { "NegativeZero", "[-0]", false },
        CanonicalCase { "NegativeZeroFloat", "[-0.0]", true },
        CanonicalCase { "LeadingZero", "[01]", false },
        CanonicalCase { "PlusSign", "[+1]", false },
        CanonicalCase { "NotANumber", "[NaN]", false },
        CanonicalCase { "Infinite", "[1e999]", false },
        CanonicalCase { "EscapedSlash", R"(["\/"])", false },
        CanonicalCase { "EscapedLetter", R"(["\u00e9"])", false },
        CanonicalCase { "EscapedPlainCharacter", R"(["\u0041"])", false },
        CanonicalCase { "UpperCaseHexEscape", R"(["\u001F"])", false },
        CanonicalCase { "LongEscapeOfShortOne", R"(["\u000a"])", false },
        CanonicalCase { "SurrogatePairEscape", R"(["\ud83d\ude00"])", false },
        CanonicalCase { "RawControlCharacter", "[\"a\nb\"]", false },
        CanonicalCase { "InvalidUtf8", "[\"\xC3\"]", false },
        CanonicalCase { "EncodedSurrogate", "[\"\xED\xA0\x80\"]", false },
        CanonicalCase { "InvalidUtf8InKey", "{\"\xC3\":1}", false },
        CanonicalCase { "OverlongTwoBytes", "[\"\xC0\xAF\"]", false },
        CanonicalCase { "OverlongThreeBytes", "[\"\xE0\x80\xAF\"]", false },
        CanonicalCase { "OverlongFourBytes", "[\"\xF0\x80\x80\xAF\"]", false },
        CanonicalCase { "BeyondUnicode", "[\"\xF4\x90\x80\x80\"]", false },
        CanonicalCase { "StrayContinuation", "[\"a\x80\"]", false },
        CanonicalCase { "LeadAtTheEnd", "[\"\xE2", false },
        CanonicalCase { "EdgesOfUnicode",
            "[\"\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]",
            true },
        CanonicalCase { "InvalidUtf8AfterEscape", "[\"\\n\xFF\"]", false },
        CanonicalCase { "CutSequenceBeforeQuote", "[\"\xE2\x80\"]", false },
        CanonicalCase { "Utf8OutsideStrings", "[1,\xC3\xA9]", false },
        CanonicalCase { "Utf8AroundEscapes", "[\"\xC3\xA9\\n\xE2\x80\x94\\\"\xF0\x9F\x98\x80\"]", true },
        CanonicalCase { "Unterminated", R"({"a":"x)", false },
        CanonicalCase { "CutEscape", R"(["\u00)", false },
        CanonicalCase { "TrailingComma", "[1,]", false },
        CanonicalCase { "TrailingText", "{}x", false },
        CanonicalCase { "TwoValues", "{}{}", false },
        CanonicalCase { "Empty", "", false },
        CanonicalCase { "EmptyContainersAtEveryLevel", R"({"a":[],"b":{},"c":[[],{},[[]],{"d":{}}]})", true },
        CanonicalCase { "SiblingsOfDifferentSizes", R"([[1,2,3],[4],[],[5,6,7,8,9],{"a":1,"b":2},{"c":3},{}])", true },
        CanonicalCase { "KeyAndItsPrefix", R"({"a":1,"ab":2,"abc":3,"abd":4})", true },
        CanonicalCase { "KeyBeforeItsPrefix", R"({"ab":1,"a":2})", false },
        CanonicalCase { "KeysDifferingLate", R"({"recordType":1,"recordId":2})", false },
        CanonicalCase { "Utf8KeysSharingTheirLead", "{\"\xC3\xA9\":1,\"\xC3\xB3\":2}", true },
        CanonicalCase { "Utf8KeysSharingTheirLeadUnsorted", "{\"\xC3\xB3\":1,\"\xC3\xA9\":2}", false },
        CanonicalCase { "AsciiKeyBeforeUtf8Key", "{\"az\":1,\"a\xC3\xA9\":2}", true },
        CanonicalCase { "CutLiteral", "[tru", false },
        CanonicalCase { "CutLiteralAtTheEnd", "nul", false },
        CanonicalCase { "LiteralWithMore", "[truex]", false },
        CanonicalCase { "MisspelledLiteral", "[fals]", false }),
    [](const auto& row) { return std::string(row.param.name); });

// The string scanner steps over sixteen bytes at a time: a byte that ends or breaks a plain run must be
// seen wherever it falls, before, on and after each step's edge, in a key and in a value.
TEST(CanonicalJudgement, SpecialBytesAreSeenAtEveryPlaceOfAStep)
{
    // Mixes what ends a run, escapes that are canonical and escapes that are not, raw control
    // characters, and UTF-8 sequences both whole and broken. 0x7F is here because it counts as
    // plain text.
    const std::vector<std::string> specials { "\"",
        "\\",
        "\\n",
        "\\u0001",
        "\\/",
        "\n",
        "\x01",
        "\x1F",
        "\x7F",
        "\xC3\xA9",
        "\xC3",
        "\xA9",
        "\xE2\x80\x94",
        "\xE2\x80",
        "\xF0\x9F\x98\x80",
        "\xED\xA0\x80",
        "\xFF" };
    for (std::size_t before = 0; before <= 40; ++before) {
        for (const std::string& special : specials) {
            // The filler totals forty bytes whatever the place, so the special part slides from
            // the very start to the very end and crosses the sixteenth and thirty-second bytes on
            // its way.
            const std::string inside = std::string(before, 'a') + special + std::string(40 - before, 'b');
            // The same content as a list element, as a key and as a bare string. The bare string
            // starts one byte earlier in the text, which shifts it against the scanner's steps.
            for (const std::string& text : { "[\"" + inside + "\"]", "{\"" + inside + "\":0}", "\"" + inside + "\"" }) {
                // Stays empty when the text cannot be read or written. The text itself is never
                // empty, so the comparison below then comes out as not canonical.
                std::string written;
                try {
                    written = canonical(parse(text));
                } catch (const std::exception&) {
                }
                const bool canonical_text = written == text;
                if (text.front() == '{') {
                    // Keys holding an escape are left unjudged: never canonical, whatever the writer says.
                    EXPECT_TRUE(!is_canonical(text) || canonical_text) << before << " " << text;
                } else {
                    EXPECT_EQ(is_canonical(text), canonical_text) << before << " " << text;
                }
                // One eager level builds the outer container, so the string inside is really
                // decoded and can be compared with the parser's.
                const std::optional<Value> read = read_canonical(text, 1);
                EXPECT_EQ(read.has_value(), is_canonical(text)) << before << " " << text;
                if (read) {
                    EXPECT_EQ(canonical(*read), text) << before;
                    EXPECT_EQ(*read, parse(text)) << before;
                }
            }
        }
    }
}

// Floats judged without writing them again must be judged as the writer would: every literal of a sweep
// around the forms that can be judged fast (short decimals) and those that cannot.
TEST(CanonicalJudgement, FloatsAreJudgedAsTheWriterWritesThem)
{
    std::vector<std::string> literals;
    // Dividing by the scales turns each step into whole numbers, short decimals and very small
    // values: 9 gives 9.0, 0.9, 0.09, 0.009 and 0.00009.
    for (int cents = -2000; cents <= 2000; cents += 7) {
        for (const int scale : { 1, 10, 100, 1000, 100000 }) {
            std::string written;
            written = canonical(Value(static_cast<double>(cents) / scale));
            // Each number goes in as the writer gives it and in three damaged forms: for 0.09
            // these are "0.090", "00.09" and "0.0". The last is canonical again, though for
            // another number, so the expected answer is always worked out below and not assumed
            // here.
            literals.push_back(written);
            literals.push_back(written + "0");
            literals.push_back("0" + written);
            literals.push_back(written.substr(0, written.size() - 1));
        }
    }
    // The lengths lie around fifteen digits, as many as a double is sure to give back. With more,
    // the writer may choose other digits than those read.
    for (const std::string_view digits :
        { "1", "12345678901234", "123456789012345", "1234567890123456", "99999999999999999" }) {
        // Moves the decimal point through the digits, from "0.123…" with nothing before it to a
        // whole number followed by ".0".
        for (std::size_t point = 0; point <= digits.size(); ++point) {
            const std::string whole = point == 0 ? "0" : std::string(digits.substr(0, point));
            const std::string fraction = point == digits.size() ? "0" : std::string(digits.substr(point));
            // The zeros push the value down to where the writer changes to exponents: four of them
            // before "1" make 0.00001, which is canonical only as 1e-05.
            for (const std::string_view zeros : { "", "0", "00", "000", "0000", "00000" }) {
                literals.push_back(whole + "." + fraction);
                literals.push_back("0." + std::string(zeros) + std::string(digits));
                literals.push_back("-0." + std::string(zeros) + std::string(digits));
            }
        }
    }
    // Results that need nearly all the digits of a double, such as 0.30000000000000004 for the
    // first, along with values near the change to exponent form.
    for (const double value :
        { 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 1e15 + 0.3, 9007199254740993.0, 1e-4, 9.999999999999999e-5 }) {
        literals.push_back(canonical(Value(value)));
    }
    for (const std::string& literal : literals) {
        const std::string text = "[" + literal + "]";
        // Left empty for literals the parser refuses, such as "0-20.0", which comes from putting a
        // zero before a negative number; the judge must then say no.
        std::string written;
        try {
            written = canonical(parse(text));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(is_canonical(text), written == text) << literal;
    }
}

TEST(ReadCanonical, KeepsContainersBelowTheEagerLevelsAsTheirText)
{
    const std::string text = R"({"a":[{"b":{"c":[1,"\n"]},"d":"x\"y"}],"e":{}})";
    // The outer object is the first level, "a" and "e" are the second, and the object inside the
    // list is the third, so that object is the first to be kept as text.
    const std::optional<Value> read = read_canonical(text, 2);
    ASSERT_TRUE(read.has_value());
    // Null means that the value was built; only a container kept as text has one to show.
    EXPECT_EQ(read->canonical_text(), nullptr);
    EXPECT_EQ(read->at("a").canonical_text(), nullptr);
    EXPECT_EQ(read->at("e").canonical_text(), nullptr);
    const Value& item = read->at("a").at(0);
    ASSERT_NE(item.canonical_text(), nullptr);
    EXPECT_EQ(*item.canonical_text(), R"({"b":{"c":[1,"\n"]},"d":"x\"y"})");
    // Members of a kept text are reached with the same calls as built ones, and the escapes in
    // them are decoded on the way.
    EXPECT_EQ(item.at("d").as_string(), "x\"y");
    EXPECT_EQ(item.at("b").at("c").at(1).as_string(), "\n");

    const std::optional<Value> whole = read_canonical(text, 0);
    ASSERT_TRUE(whole.has_value());
    ASSERT_NE(whole->canonical_text(), nullptr);
    EXPECT_EQ(*whole->canonical_text(), text);
    // The eager level concerns containers only: a bare string at level 0 still equals its decoded
    // form.
    EXPECT_EQ(read_canonical("\"a\\tb\\u0001\"", 0), Value("a\tb\x01"));
}

TEST(CanonicalMembers, SplitsTheOutermostObjectIntoKeysAndValueTexts)
{
    const auto members = canonical_members(R"({"a":{"b":[1,{"c":2}]},"d":"x","e":null})");
    ASSERT_TRUE(members.has_value());
    // Only the outermost object is split, so the nested one stays in one piece. Keys come without
    // their quotes but string values keep theirs, being JSON texts. Both are views that own
    // nothing, so the text they look into must outlive them.
    const std::vector<std::pair<std::string_view, std::string_view>> expected {
        { "a", R"({"b":[1,{"c":2}]})" }, { "d", R"("x")" }, { "e", "null" }
    };
    EXPECT_EQ(*members, expected);
    // An object without members gives an empty list, which is not the same answer as the empty
    // optional for a text that is no object or is not canonical.
    EXPECT_EQ(canonical_members("{}")->size(), 0U);
    EXPECT_FALSE(canonical_members("[1]"));
    EXPECT_FALSE(canonical_members(R"({"b":1,"a":2})"));
}

TEST(JsonValue, ACanonicalTextIsWrittenAsItIsAndReadAsItsValue)
{
    const std::string text = R"({"a":[1,2.5,"x"],"b":{"c":null}})";
    const Value value = Value::from_canonical(text);
    ASSERT_NE(value.canonical_text(), nullptr);
    // The kept text is placed unchanged inside a newly written document, so wrapping it must add
    // nothing but the outer member.
    EXPECT_EQ(canonical(Value(Object { { "v", value } })), R"({"v":)" + text + "}");
    EXPECT_TRUE(value.is_object());
    EXPECT_EQ(value.size(), 2U);
    EXPECT_EQ(value.at("a").at(1), Value(2.5));
    // Comparison and the other writers must not show whether a value came from kept text or from
    // the parser.
    EXPECT_EQ(value, parse(text));
    EXPECT_EQ(pretty(value), pretty(parse(text)));
    EXPECT_EQ(str(value), str(parse(text)));

    // A scalar must report its real kind from the text alone: thirty digits make a BigInt, and
    // "2.0" is a Float although its value is whole.
    for (const auto& [literal, kind] : std::vector<std::pair<std::string, Value::Kind>> { { "null", Value::Kind::Null },
             { "true", Value::Kind::Bool },
             { "3", Value::Kind::Integer },
             { "123456789012345678901234567890", Value::Kind::BigInt },
             { "2.0", Value::Kind::Float },
             { R"("t")", Value::Kind::String },
             { "[]", Value::Kind::List } }) {
        const Value scalar = Value::from_canonical(literal);
        EXPECT_EQ(scalar.kind(), kind) << literal;
        EXPECT_EQ(scalar, parse(literal)) << literal;
        EXPECT_EQ(scalar.truthy(), parse(literal).truthy()) << literal;
    }

    // A change is made to the value read, never to the shared text.
    Value changed = value;
    // The copy drops its text once it is modified, or the writer would go on giving the old one
    // without "d". The original must keep its own.
    changed["d"] = 4;
    EXPECT_EQ(changed.canonical_text(), nullptr);
    EXPECT_EQ(canonical(changed), R"({"a":[1,2.5,"x"],"b":{"c":null},"d":4})");
    EXPECT_EQ(canonical(value), text);
    Value list = Value::from_canonical("[1]");
    list.push_back(2);
    EXPECT_EQ(canonical(list), "[1,2]");
}

} // namespace
} // namespace qor::json

namespace qor::json {
namespace {

TEST(JsonText, StrAndReprFollowThePhoneRuntime)
{
    const Value value = parse(R"({"b":[1,2.0,null,true,"it's"],"a":"x\ny"})");
    // Inside a container strings are quoted, with single quotes unless the text holds one itself,
    // and a line break shows as a backslash and an n.
    EXPECT_EQ(str(value), R"({'a': 'x\ny', 'b': [1, 2.0, None, True, "it's"]})");
    // On its own a string is given bare by str(); only repr() puts the quotes on.
    EXPECT_EQ(str(Value("plain")), "plain");
    EXPECT_EQ(repr(Value("plain")), "'plain'");
    EXPECT_EQ(str(Value()), "None");
    EXPECT_EQ(loose_text(Value()), "");
    EXPECT_EQ(str(Value(1e16)), "1e+16");
}
TEST(JsonWrite, PartsAlreadyWrittenAreCopiedInTheOrderTheWriterMeetsThem)
{
    const Value value = parse(R"({"a":[{"k":1.5},7,{"k":"\u00e9"}],"b":{"c":[]},"d":[{"m":null}],"z":2.0})");
    // These refer into the value itself, because a part is recognised by its address. The value
    // must therefore stay unmodified while they are in use.
    const Value& first = value.at("a").at(0);
    const Value& second = value.at("a").at(2);
    const Value& inner = value.at("b").at("c");
    const Value& last = value.at("d").at(0);
    // Equal in content to the first part but a different object, so it must never be taken for it.
    const Value elsewhere = parse(R"({"k":1.5})");
    const std::string whole = canonical(value);
    const auto with = [&](const std::vector<WrittenPart>& parts) {
        // The leading mark shows that the text is appended to what the buffer already holds.
        std::string out = "<";
        canonical_append_with(out, value, parts);
        return out;
    };

    EXPECT_EQ(with({}), "<" + whole);
    const std::string first_text = canonical(first);
    const std::string second_text = canonical(second);
    const std::string last_text = canonical(last);
    EXPECT_EQ(with({ { &first, first_text }, { &second, second_text }, { &last, last_text } }), "<" + whole);
    // Marks in place of the texts show which parts were copied.
    EXPECT_EQ(with({ { &first, "F" }, { &second, "S" }, { &inner, "I" }, { &last, "L" } }),
        R"(<{"a":[F,7,S],"b":{"c":I},"d":[L],"z":2.0})");
    // The outermost value may be a part too, and then nothing else is written.
    EXPECT_EQ(with({ { &value, "W" } }), "<W");
    // A part out of order, or not inside the value, stops the copying there: the rest is written.
    EXPECT_EQ(
        with({ { &second, "S" }, { &first, "F" } }), R"(<{"a":[{"k":1.5},7,S],"b":{"c":[]},"d":[{"m":null}],"z":2.0})");
    // The writer waits for the part at the head of the list. As this one never turns up, the valid
    // part behind it is not copied either.
    EXPECT_EQ(with({ { &elsewhere, "E" }, { &last, "L" } }), "<" + whole);

    Value bad = parse(R"({"a":{"k":1},"n":0})");
    // "a" is met first and its part is copied, but the NaN after it must still be refused: copying
    // parts does not switch off the checks on the rest.
    bad["n"] = std::numeric_limits<double>::quiet_NaN();
    std::string out;
    EXPECT_THROW(canonical_append_with(out, bad, { { &bad.at("a"), "A" } }), ValueError);
}

} // namespace
} // namespace qor::json
