/*
 * Runs a table of portable JSON values through the conversions of the adapter and checks either
 * the result or the exact sentence of the refusal. Each row picks a rule, apply turns the rule
 * into one conversion call with a fixed fallback, and a single parameterized body decides from the
 * row's error pointer which outcome to expect. Results are compared as text, so dates, numbers,
 * flags and identifiers can share one row type. The opposite direction, from a date to a portable
 * value, has its own small test at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/interop/sql_adapter.hpp"
#include "core/support/text.hpp"

namespace qor::interop::testing {
namespace {

using namespace adapter_detail;
using json::Value;

// Picks the call made by apply. A new enumerator needs a case there, or its rows would get the
// empty string, which a row expecting empty text would accept.
enum class Rule
{
    Date,
    Text,
    Float,
    Int,
    Bool,
    Uuid,
};

/// One conversion: the rule, the portable value and either the result in text form or the error.
struct ValueCase
{
    // Becomes part of the test's name, so gtest wants it unique within one instantiation and free
    // of blanks and punctuation. The same name may return in another suite, as NullGivesFallback
    // does.
    const char* name;
    Rule rule;
    Value input;
    // Not read when error is set; refused rows put an empty string here only to reach the next
    // field.
    const char* expected;
    // Null means the conversion must succeed. Otherwise it holds the whole sentence, since the
    // comparison is exact.
    const char* error = nullptr;
};

/// The rule applied with its usual fallback (dates: none; text: "Cliente"; bool: true), as text.
std::string apply(Rule rule, const Value& input)
{
    switch (rule) {
    case Rule::Date: {
        // An offset is applied before it is dropped: 10:00 at -04:00 comes back as 14:00. Null and
        // empty text give no date, shown as "none", while a text of blanks is refused.
        const auto value = utc_naive(input);
        return value ? format_stored(*value) : "none";
    }
    case Rule::Text:
        return to_text(input, "Cliente");
    case Rule::Float:
        // The text form keeps the decimal point of a whole double, so the integer 12 is expected
        // as 12.0. The fallback shows as -1.0, which no converted row produces.
        return text::repr_double(to_float(input, -1.0));
    case Rule::Int:
        // The field name enters the sentence for a fractional number, as in "cantidad debe ser un
        // número entero, no 3.9". The sentences for unreadable input do not carry it.
        return std::to_string(to_int(input, "cantidad", -1));
    case Rule::Bool:
        // With true as the fallback, null gives "true" and empty text gives "false", which shows
        // that empty text is not treated as missing.
        return to_bool(input, true) ? "true" : "false";
    case Rule::Uuid:
        // There is no fallback here: null and empty text are both refused.
        return to_uuid(input);
    }
    return {};
}

class ValueRules : public ::testing::TestWithParam<ValueCase>
{
};

// Both comparisons involve a std::string, so they look at characters and not at pointers.
TEST_P(ValueRules, ConvertOrRefuseWithTheSentence)
{
    const ValueCase& c = GetParam();
    // An exception on this path is not caught here, so gtest reports it as a failure of the row.
    if (c.error == nullptr) {
        EXPECT_EQ(apply(c.rule, c.input), c.expected);
        return;
    }
    // Only ValueError counts as a refusal; another exception type leaves the body and fails the
    // row.
    try {
        (void)apply(c.rule, c.input);
        // Reached only when the conversion returned normally, which would otherwise let a missing
        // refusal pass unnoticed.
        ADD_FAILURE() << "nothing thrown";
    } catch (const ValueError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
    }
}

// Used under two rules with different sentences: as an amount it is "no finito", as an integer it
// is "inválido: nan".
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// clang-format off
INSTANTIATE_TEST_SUITE_P(Dates, ValueRules, ::testing::Values(
    ValueCase{"NullGivesFallback", Rule::Date, Value(), "none"},
    ValueCase{"EmptyGivesFallback", Rule::Date, Value(""), "none"},
    ValueCase{"BlankIsRefused", Rule::Date, Value("   "), "", "Fecha portable no compatible:    "},
    ValueCase{"Seconds", Rule::Date, Value(1714557600), "2024-05-01 10:00:00.000000"},
    ValueCase{"Milliseconds", Rule::Date, Value(1714557600000LL), "2024-05-01 10:00:00.000000"},
    // Just below the threshold a number counts seconds, far in the future.
    ValueCase{"BelowThresholdIsSeconds", Rule::Date, Value(99999999999LL), "5138-11-16 09:46:39.000000"},
    ValueCase{"FractionOfSecondKept", Rule::Date, Value(1714557600.25), "2024-05-01 10:00:00.250000"},
    ValueCase{"OffsetToUtc", Rule::Date, Value("2024-05-01T10:00:00-04:00"), "2024-05-01 14:00:00.000000"},
    ValueCase{"LowerCaseZulu", Rule::Date, Value("2024-05-01T10:00:00z"), "2024-05-01 10:00:00.000000"},
    ValueCase{"BlanksAroundStripped", Rule::Date, Value(" 2024-05-01T10:00:00Z\t"), "2024-05-01 10:00:00.000000"},
    // Past the length read without allocating.
    ValueCase{"LongTextWithZulu", Rule::Date, Value("2024-05-01T10:00:00.12345678901234567890123Z"),
        "2024-05-01 10:00:00.123456"},
    ValueCase{"ZuluAndOffsetRefused", Rule::Date, Value("2024-05-01T10:00:00Z+01:00"), "",
        "Fecha portable no compatible: 2024-05-01T10:00:00Z+01:00"},
    ValueCase{"DateAloneIsMidnight", Rule::Date, Value("2024-05-01"), "2024-05-01 00:00:00.000000"},
    ValueCase{"BasicDate", Rule::Date, Value("20240501"), "2024-05-01 00:00:00.000000"},
    ValueCase{"WeekDate", Rule::Date, Value("2024-W18-3"), "2024-05-01 00:00:00.000000"},
    ValueCase{"HourOnlyWithBlank", Rule::Date, Value("2024-05-01 10"), "2024-05-01 10:00:00.000000"},
    ValueCase{"LongFractionCut", Rule::Date, Value("2024-05-01T10:00:00.1234567"), "2024-05-01 10:00:00.123456"},
    ValueCase{"YearAndMonthRefused", Rule::Date, Value("2024-05"), "", "Fecha portable no compatible: 2024-05"},
    ValueCase{"OrdinalRefused", Rule::Date, Value("2024-122"), "", "Fecha portable no compatible: 2024-122"},
    ValueCase{"ImpossibleDayRefused", Rule::Date, Value("2024-02-30"), "", "Fecha portable no compatible: 2024-02-30"},
    ValueCase{"BooleanRefused", Rule::Date, Value(true), "", "Fecha portable no compatible: True"},
    ValueCase{"BeyondYear9999Refused", Rule::Date, Value(1e15), "",
        "Fecha portable no compatible: 1000000000000000.0"}),
    [](const auto& row) { return std::string(row.param.name); });

// The integer rule judges a number by its value and a text by its spelling: the double 3.0 gives
// 3, but the text "3.0" is refused. A fraction is refused and not cut, on either side of zero. The
// value 1e19 lies above the largest signed 64-bit integer, about 9.22e18.
INSTANTIATE_TEST_SUITE_P(Numbers, ValueRules, ::testing::Values(
    ValueCase{"TrueIsOne", Rule::Float, Value(true), "1.0"},
    ValueCase{"TextWithBlanks", Rule::Float, Value(" 2.5 "), "2.5"},
    ValueCase{"WholeNumber", Rule::Float, Value(12), "12.0"},
    ValueCase{"EmptyGivesFallback", Rule::Float, Value(""), "-1.0"},
    ValueCase{"CommaRefused", Rule::Float, Value("1,5"), "", "Importe portable inválido: 1,5"},
    ValueCase{"ListRefused", Rule::Float, Value(json::Array{Value(1)}), "", "Importe portable inválido: [1]"},
    ValueCase{"NaNTextRefused", Rule::Float, Value("NaN"), "", "La copia contiene un importe no finito"},
    ValueCase{"InfinityTextRefused", Rule::Float, Value("Infinity"), "", "La copia contiene un importe no finito"},
    ValueCase{"NaNNumberRefused", Rule::Float, Value(NOT_A_NUMBER), "", "La copia contiene un importe no finito"},
    ValueCase{"FractionRefusedNamingTheField", Rule::Int, Value(3.9), "", "cantidad debe ser un número entero, no 3.9"},
    ValueCase{"NegativeFractionRefused", Rule::Int, Value(-3.9), "", "cantidad debe ser un número entero, no -3.9"},
    ValueCase{"WholeDoubleRead", Rule::Int, Value(3.0), "3"},
    ValueCase{"DigitsWithBlanks", Rule::Int, Value(" 42 "), "42"},
    ValueCase{"PlusSign", Rule::Int, Value("+42"), "42"},
    ValueCase{"TrueIsOneInteger", Rule::Int, Value(true), "1"},
    ValueCase{"EmptyGivesIntegerFallback", Rule::Int, Value(""), "-1"},
    ValueCase{"FractionTextRefused", Rule::Int, Value("3.9"), "", "Entero portable inválido: 3.9"},
    ValueCase{"WholeFractionTextRefused", Rule::Int, Value("3.0"), "", "Entero portable inválido: 3.0"},
    ValueCase{"NaNRefused", Rule::Int, Value(NOT_A_NUMBER), "", "Entero portable inválido: nan"},
    ValueCase{"TooLargeRefused", Rule::Int, Value(1e19), "", "Entero portable inválido: 1e+19"}),
    [](const auto& row) { return std::string(row.param.name); });

// Flags follow different rules by type: the number 2 is true because it is not zero, while the
// text "2" is false because it is not one of the accepted words. Words are matched without regard
// to case or surrounding blanks.
INSTANTIATE_TEST_SUITE_P(TextAndFlags, ValueRules, ::testing::Values(
    ValueCase{"EmptyStaysEmpty", Rule::Text, Value(""), ""},
    ValueCase{"NullGivesFallback", Rule::Text, Value(), "Cliente"},
    ValueCase{"WholeDouble", Rule::Text, Value(12.0), "12.0"},
    ValueCase{"LargeDouble", Rule::Text, Value(1e16), "1e+16"},
    ValueCase{"Boolean", Rule::Text, Value(true), "True"},
    ValueCase{"ObjectRefused", Rule::Text, Value(json::Object{{"a", Value(1)}}), "", "Texto portable inválido: {'a': 1}"},
    ValueCase{"EmptyTextIsFalse", Rule::Bool, Value(""), "false"},
    ValueCase{"NullGivesFlagFallback", Rule::Bool, Value(), "true"},
    ValueCase{"SiWithAccent", Rule::Bool, Value("Sí"), "true"},
    ValueCase{"YesWithBlanks", Rule::Bool, Value(" YES "), "true"},
    ValueCase{"OneText", Rule::Bool, Value("1"), "true"},
    ValueCase{"OneNumber", Rule::Bool, Value(1), "true"},
    ValueCase{"TwoNumber", Rule::Bool, Value(2), "true"},
    ValueCase{"TwoText", Rule::Bool, Value("2"), "false"},
    ValueCase{"No", Rule::Bool, Value("no"), "false"},
    ValueCase{"ZeroText", Rule::Bool, Value("0"), "false"},
    ValueCase{"ZeroDouble", Rule::Bool, Value(0.0), "false"}),
    [](const auto& row) { return std::string(row.param.name); });

// The first three rows spell one identifier with braces and capitals, with a prefix and without
// hyphens, and all must end in the same lower-case hyphenated form. For empty text the sentence
// ends right after the colon and its blank.
INSTANTIATE_TEST_SUITE_P(Identifiers, ValueRules, ::testing::Values(
    ValueCase{"BracesAndCapitals", Rule::Uuid, Value("{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"),
        "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
    ValueCase{"UrnPrefix", Rule::Uuid, Value("urn:uuid:0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"),
        "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
    ValueCase{"WithoutHyphens", Rule::Uuid, Value("0A1B2C3D4E5F4061827394A5B6C7D8E9"),
        "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9"},
    ValueCase{"NullRefused", Rule::Uuid, Value(), "", "Identificador portable inválido: None"},
    ValueCase{"EmptyRefused", Rule::Uuid, Value(""), "", "Identificador portable inválido: "},
    ValueCase{"NotHexRefused", Rule::Uuid, Value(42), "", "Identificador portable inválido: 42"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(ValueRulesIso, CutsTheFractionAndMarksUtc)
{
    // The fraction is cut, not rounded: 987654 microseconds would otherwise carry the time to
    // 10:00:01.
    EXPECT_EQ(iso(make_datetime(2024, 5, 1, 10, 0, 0, 987654)), Value("2024-05-01T10:00:00Z"));
    // A missing date becomes a JSON null, not an empty text.
    EXPECT_TRUE(iso(std::nullopt).is_null());
}

} // namespace
} // namespace qor::interop::testing
