#include "core/support/text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace qor::text {
namespace {

struct StripCase
{
    const char* name;
    std::string input;
    std::string expected;
};

class Strip : public ::testing::TestWithParam<StripCase>
{
};

TEST_P(Strip, RemovesTheRuntimeWhiteSpaceSet)
{
    EXPECT_EQ(strip(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    Strip,
    ::testing::Values(StripCase { "AsciiBlanks", " \t\n\r\v\f abc \t", "abc" },
        StripCase { "FileSeparators",
            "\x1c\x1d\x1e\x1f"
            "abc",
            "abc" },
        StripCase { "NoBreakSpace",
            "\xC2\xA0"
            "abc\xC2\xA0",
            "abc" },
        StripCase { "IdeographicSpace", "\xE3\x80\x80x\xE2\x80\xAF", "x" },
        StripCase { "InnerSpaceKept", "  a  b  ", "a  b" },
        StripCase { "ZeroWidthSpaceIsNotSpace",
            "\xE2\x80\x8B"
            "a",
            "\xE2\x80\x8B"
            "a" },
        StripCase { "OnlySpace", " \xC2\x85 ", "" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TextRules, SplitsOnRunsOfWhiteSpace)
{
    EXPECT_EQ(split_whitespace("  Juan \xC2\xA0 Pérez\t"), (std::vector<std::string> { "Juan", "Pérez" }));
    EXPECT_TRUE(split_whitespace("   ").empty());
}

TEST(TextRules, CountsCodePoints)
{
    EXPECT_EQ(code_point_length("año"), 3U);
    EXPECT_EQ(code_point_length("\xF0\x9F\x98\x80"), 1U);
    EXPECT_EQ(code_point_length(""), 0U);
}

TEST(TextRules, FoldsAndNormalises)
{
    EXPECT_EQ(casefold("Straße"), "strasse");
    EXPECT_EQ(casefold("ÁRBOL"), "árbol");
    EXPECT_EQ(lower("ÑANDÚ"), "ñandú");
    EXPECT_EQ(upper("straße"), "STRASSE");
    EXPECT_EQ(nfd("é"), "e\xCC\x81");
    EXPECT_EQ(nfc("e\xCC\x81"), "é");
    EXPECT_EQ(strip_accents("Ñandú Crème"), "Nandu Creme");
    // Only nonspacing marks go: an enclosing mark (Me) stays.
    EXPECT_EQ(strip_accents("a\xE2\x83\x9D"), "a\xE2\x83\x9D");
}

TEST(TextRules, DigitProperties)
{
    EXPECT_TRUE(is_digit(U'7'));
    EXPECT_TRUE(is_digit(U'\u0663')); // Arabic-Indic three
    EXPECT_TRUE(is_digit(U'\u00B2')); // superscript two: a digit, not a decimal
    EXPECT_FALSE(is_decimal(U'\u00B2'));
    EXPECT_FALSE(is_digit(U'\u00BD')); // one half is numeric, not a digit
    EXPECT_FALSE(is_digit(U'a'));
    EXPECT_EQ(decimal_value(U'\u0663'), 3);
    EXPECT_EQ(decimal_value(U'x'), -1);
}

struct DoubleCase
{
    const char* name;
    std::string input;
    std::optional<double> expected;
    bool non_finite = false;
};

class ParseDouble : public ::testing::TestWithParam<DoubleCase>
{
};

TEST_P(ParseDouble, AcceptsOnlyPlainDecimals)
{
    const auto& c = GetParam();
    const auto value = parse_double(c.input, c.non_finite);
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
        EXPECT_EQ(*value, *c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases,
    ParseDouble,
    ::testing::Values(DoubleCase { "Plain", "12.5", 12.5 },
        DoubleCase { "Blanks", "  -3 ", -3.0 },
        DoubleCase { "LeadingPoint", ".5", 0.5 },
        DoubleCase { "TrailingPoint", "5.", 5.0 },
        DoubleCase { "Exponent", "1e3", 1000.0 },
        DoubleCase { "PlusSign", "+2", 2.0 },
        DoubleCase { "HugeIsInfinity", "1e999", std::numeric_limits<double>::infinity() },
        DoubleCase { "CommaRefused", "1,5", std::nullopt },
        DoubleCase { "HexRefused", "0x10", std::nullopt },
        DoubleCase { "UnderscoreRefused", "1_000", std::nullopt },
        DoubleCase { "InfRefusedByDefault", "inf", std::nullopt },
        DoubleCase { "InfWhenAsked", "-Infinity", -std::numeric_limits<double>::infinity(), true },
        DoubleCase { "Empty", "", std::nullopt },
        DoubleCase { "LoneSign", "-", std::nullopt },
        DoubleCase { "LonePoint", ".", std::nullopt },
        DoubleCase { "BadExponent", "1e", std::nullopt }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TextRules, ParsesIntegersStrictly)
{
    EXPECT_EQ(parse_int(" 42 "), 42);
    EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_int("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parse_int("4.0"), std::nullopt);
    EXPECT_EQ(parse_int("0x1F"), std::nullopt);
    EXPECT_EQ(parse_int(""), std::nullopt);
}

struct MoneyCase
{
    const char* name;
    double value;
    std::string expected;
};

class GroupedMoney : public ::testing::TestWithParam<MoneyCase>
{
};

TEST_P(GroupedMoney, RoundsTheExactValueHalfEven)
{
    EXPECT_EQ(format_grouped(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    GroupedMoney,
    ::testing::Values(MoneyCase { "Zero", 0.0, "0.00" },
        MoneyCase { "Grouping", 1234567.891, "1,234,567.89" },
        MoneyCase { "Negative", -1234.5, "-1,234.50" },
        MoneyCase { "ExactTieDown", 0.125, "0.12" },
        MoneyCase { "ExactTieUp", 0.375, "0.38" },
        MoneyCase { "BinaryBelowTie", 2.675, "2.67" },
        MoneyCase { "ThreeDigits", 999.999, "1,000.00" },
        MoneyCase { "Large", 1e15, "1,000,000,000,000,000.00" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TextRules, RoundsHalfEven)
{
    EXPECT_EQ(round_half_even(2.5), 2.0);
    EXPECT_EQ(round_half_even(3.5), 4.0);
    EXPECT_EQ(round_half_even(-2.5), -2.0);
    EXPECT_EQ(round_half_even(-2.6), -3.0);
    EXPECT_EQ(round_half_even(2.675, 2), 2.67);
    EXPECT_EQ(round_half_even(0.125, 2), 0.12);
    EXPECT_EQ(round_to_int64(1234.5), 1234);
    EXPECT_EQ(round_to_int64(0.5), 0);
    EXPECT_EQ(round_to_int64(1.5), 2);
    EXPECT_THROW((void)round_to_int64(std::nan("")), ValueError);
    EXPECT_THROW((void)round_to_int64(1e300), OverflowError);
}

TEST(TextRules, ReprOfDoubles)
{
    EXPECT_EQ(repr_double(100.0), "100.0");
    EXPECT_EQ(repr_double(123.456), "123.456");
    EXPECT_EQ(repr_double(1.5e300), "1.5e+300");
    EXPECT_EQ(repr_double(5e-324), "5e-324");
    EXPECT_EQ(repr_double(0.00012), "0.00012");
    EXPECT_EQ(repr_double(9999999999999998.0), "9999999999999998.0");
    EXPECT_EQ(repr_double(std::numeric_limits<double>::infinity()), "inf");
}

TEST(TextRules, LooseTruthiness)
{
    for (const char* yes : { "1", "true", " TRUE ", "yes", "on", "Sí", "si" }) {
        EXPECT_TRUE(truthy_text(yes)) << yes;
    }
    for (const char* no : { "", "0", "false", "no", "off", "2" }) {
        EXPECT_FALSE(truthy_text(no)) << no;
    }
}

struct PercentCase
{
    const char* name;
    std::string plain;
    std::string safe;
    std::string encoded;
};

class PercentEncoding : public ::testing::TestWithParam<PercentCase>
{
};

TEST_P(PercentEncoding, EncodesUtf8BytesInUpperCaseHexAndDecodesBack)
{
    const auto& row = GetParam();
    EXPECT_EQ(percent_encode(row.plain, row.safe), row.encoded);
    EXPECT_EQ(percent_decode(row.encoded), row.plain);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    PercentEncoding,
    ::testing::Values(PercentCase { "Unreserved", "Az09_.-~", "", "Az09_.-~" },
        PercentCase { "SpaceAndSlash", "a b/c", "", "a%20b%2Fc" },
        PercentCase { "SlashMadeSafe", "a b/c", "/", "a%20b/c" },
        PercentCase { "PercentItself", "50%", "", "50%25" },
        PercentCase { "TwoByteLetter", "ñ", "", "%C3%B1" },
        PercentCase { "FourByteEmoji", "\xF0\x9F\x93\xB1", "", "%F0%9F%93%B1" },
        PercentCase { "Controls", std::string("\x00\n", 2), "", "%00%0A" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PercentDecoding, KeepsWhatIsNotAnEscape)
{
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode("%c3%b1"), "ñ");
}

TEST(PercentDecoding, InvalidUtf8BecomesReplacementCharacters)
{
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(percent_decode("%FF"), replacement);
    // A cut-short sequence is one maximal subpart: one replacement, then the next byte on its own.
    EXPECT_EQ(percent_decode("%E2%82A"), replacement + "A");
    // An encoded surrogate and an overlong form are refused byte by byte after the lead.
    EXPECT_EQ(percent_decode("%ED%A0%80"), replacement + replacement + replacement);
    EXPECT_EQ(percent_decode("%C0%AF"), replacement + replacement);
    EXPECT_EQ(utf8_replace_invalid("ok\xE2\x82\xAC"), "ok\xE2\x82\xAC");
}

} // namespace
} // namespace qor::text
