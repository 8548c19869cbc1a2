/*
 * Holds format_money, normalize_phone and the region table to fixed expected text. Two
 * parameterised suites each turn a table row into one test: the row's name labels it, GetParam
 * hands it over, and a single call is compared with the row's expected text. Plain tests cover
 * what the rows don't, namely the thrown errors, the default arguments and the contents of
 * REGIONS. The tests share no state, so a new formatting rule is usually one more row.
 */
#include "core/preferences/regions.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor::preferences {
namespace {

using json::Value;

// One call of format_money and its result. The rows pin rounding on the stored binary value, with
// ties to even: 0.125 is exact and gives 0.12, 0.375 gives 0.38, while 2.675 is held slightly
// below the tie and gives 2.67.
struct MoneyCase
{
    // gtest finds this through the argument's type and prints the name in failure messages;
    // without it the row would be dumped as raw bytes.
    friend void PrintTo(const MoneyCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    // Becomes part of the test's name, so it must be unique in its suite and hold only letters,
    // digits and underscores.
    const char* name;
    Value amount;
    const char* symbol;
    // An empty or blank code also drops the space before it, so 5 with a blank symbol and code is
    // just 5.00.
    const char* code;
    const char* expected;
};

class FormatMoney : public ::testing::TestWithParam<MoneyCase>
{
};

TEST_P(FormatMoney, FormatsSignSymbolGroupedAmountAndCode)
{
    const auto& row = GetParam();
    EXPECT_EQ(format_money(row.amount, row.symbol, row.code), row.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FormatMoney, ::testing::Values(
    MoneyCase{"Thousands", Value(1250), "$", "DOP", "$1,250.00 DOP"},
    MoneyCase{"Negative", Value(-200), "$", "DOP", "-$200.00 DOP"},
    MoneyCase{"NegativeGrouped", Value(-1234567.5), "$", "DOP", "-$1,234,567.50 DOP"},
    MoneyCase{"Zero", Value(0), "$", "DOP", "$0.00 DOP"},
    MoneyCase{"NullIsZero", Value(nullptr), "$", "USD", "$0.00 USD"},
    MoneyCase{"EmptyTextNoCode", Value(""), "$", "", "$0.00"},
    MoneyCase{"FalseIsZero", Value(false), "$", "USD", "$0.00 USD"},
    MoneyCase{"Millions", Value(1234567.891), "RD$", "DOP", "RD$1,234,567.89 DOP"},
    MoneyCase{"TextAmount", Value(" 1500.5 "), "€", "EUR", "€1,500.50 EUR"},
    MoneyCase{"TieDownToEven", Value(0.125), "$", "USD", "$0.12 USD"},
    MoneyCase{"TieUpToEven", Value(0.375), "$", "USD", "$0.38 USD"},
    MoneyCase{"BinaryBelowTie", Value(2.675), "$", "USD", "$2.67 USD"},
    MoneyCase{"BinaryAboveTie", Value(1.005000000001), "$", "USD", "$1.01 USD"},
    MoneyCase{"RoundsUpIntoNewGroup", Value(999999.999), "$", "USD", "$1,000,000.00 USD"},
    MoneyCase{"NegativeRoundingToZeroKeepsSign", Value(-0.001), "$", "USD", "-$0.00 USD"},
    MoneyCase{"NegativeZero", Value(-0.0), "$", "USD", "$0.00 USD"},
    MoneyCase{"VeryLarge", Value(1e15), "$", "USD", "$1,000,000,000,000,000.00 USD"},
    MoneyCase{"EmptySymbol", Value(5), "", "USD", "5.00 USD"},
    MoneyCase{"BlankSymbolAndCodeTrimmed", Value(5), " ", " ", "5.00"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST(FormatMoneyErrors, UnreadableOrNonFiniteAmountsAreValueErrors)
{
    const Value bad[] = { Value("abc"),
        Value("1,5"),
        Value("nan"),
        Value(std::numeric_limits<double>::infinity()),
        Value(json::Array { Value(1) }) };
    for (const auto& amount : bad) {
        // The message needs a spelling for infinity, which JSON lacks, so the one float row is
        // shown as the text inf.
        EXPECT_THROW(static_cast<void>(format_money(amount, "$", "USD")), ValueError)
            << json::canonical(Value(amount.is_float() ? Value("inf") : amount));
    }
    EXPECT_THROW(static_cast<void>(format_money(std::numeric_limits<double>::quiet_NaN())), ValueError);
    // With the symbol and code left out, the dollar sign and USD are used.
    EXPECT_EQ(format_money(12.0), "$12.00 USD");
}

struct PhoneCase
{
    friend void PrintTo(const PhoneCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    // A JSON value, not text, so that null and whole numbers such as 8095551234 can be rows too.
    Value phone;
    const char* region;
    const char* expected;
};

class NormalizePhone : public ::testing::TestWithParam<PhoneCase>
{
};

TEST_P(NormalizePhone, GivesTheInternationalForm)
{
    const auto& row = GetParam();
    // For example, 0612 345 678 in ES loses its blanks and leading zero and gains 34, giving
    // +34612345678. A number that starts with a plus or 00 brings its own country, so the region
    // adds nothing: 00 52 55 1234 5678 in DO gives +525512345678.
    EXPECT_EQ(normalize_phone(row.phone, row.region), row.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Regions, NormalizePhone, ::testing::Values(
    PhoneCase{"DominicanTenDigits", Value("809-555-1234"), "DO", "+18095551234"},
    PhoneCase{"UsLowerCaseCode", Value("(809) 555-1234"), "us", "+18095551234"},
    PhoneCase{"CanadaTenDigits", Value("416 555 0199"), " ca ", "+14165550199"},
    // Ten digits in the "+1" regions keep a leading zero (elsewhere it goes).
    PhoneCase{"DominicanTenDigitsLeadingZero", Value("080 955 5123"), "DO", "+10809555123"},
    PhoneCase{"UsTenDigitsLeadingZero", Value("021 255 5019"), "US", "+10212555019"},
    PhoneCase{"CanadaTenDigitsLeadingZero", Value("041 655 0199"), "CA", "+10416550199"},
    PhoneCase{"MexicoTenDigitsLeadingZero", Value("055 123 4567"), "MX", "+52551234567"},
    PhoneCase{"StartsWithCallingCode", Value("18095551234"), "DO", "+18095551234"},
    PhoneCase{"WrittenInternational", Value("+34 612 345 678"), "DO", "+34612345678"},
    PhoneCase{"PlusAfterBlanks", Value("  +52 55 1234 5678 "), "US", "+525512345678"},
    PhoneCase{"UnlistedRegionIsDominican", Value("8095551234"), "XX", "+18095551234"},
    PhoneCase{"EmptyRegionIsDominican", Value("8095551234"), "", "+18095551234"},
    PhoneCase{"MexicoLocal", Value("55 1234 5678"), "MX", "+525512345678"},
    PhoneCase{"MexicoAlreadyPrefixed", Value("52 55 1234 5678"), "MX", "+525512345678"},
    PhoneCase{"SpainLeadingZerosDropped", Value("0612 345 678"), "ES", "+34612345678"},
    PhoneCase{"BrazilTrunkZero", Value("(011) 98765-4321"), "BR", "+5511987654321"},
    PhoneCase{"PeruMobile", Value("987 654 321"), "PE", "+51987654321"},
    PhoneCase{"DoubleZeroIsInternational", Value("0034612345678"), "ES", "+34612345678"},
    PhoneCase{"DoubleZeroOtherCountry", Value("00 52 55 1234 5678"), "DO", "+525512345678"},
    PhoneCase{"UsElevenDigitsNotPrefixed", Value("0 809 555 1234"), "US", "+18095551234"},
    PhoneCase{"AllZeros", Value("000"), "FR", "+33"},
    PhoneCase{"NonAsciiDigitsIgnored", Value("٨٠٩"), "DO", ""},
    PhoneCase{"Empty", Value(""), "DO", ""},
    PhoneCase{"NoDigits", Value("sin número"), "DO", ""},
    PhoneCase{"Null", Value(nullptr), "DO", ""},
    PhoneCase{"IntegerPhone", Value(8095551234LL), "DO", "+18095551234"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST(Regions, ElevenCodesWithDominicanDefault)
{
    std::set<std::string_view> codes;
    for (const auto& region : REGIONS) {
        codes.insert(region.code);
        EXPECT_EQ(region.currency_code.size(), 3U) << region.code;
        EXPECT_FALSE(region.calling_code.empty()) << region.code;
    }
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(codes, (std::set<std::string_view> { "DO", "US", "MX", "CO", "AR", "CL", "PE", "BR", "ES", "FR", "CA" }));
    const auto& dominican = find_region("");
    EXPECT_EQ(dominican.code, "DO");
    EXPECT_EQ(dominican.currency_code, "DOP");
    EXPECT_EQ(dominican.currency_symbol, "$");
    EXPECT_EQ(dominican.calling_code, "1");
    // Lookup trims and ignores case, and an unlisted code falls back to DO just as an empty one
    // does.
    EXPECT_EQ(find_region(" br ").calling_code, "55");
    EXPECT_EQ(find_region("zz").code, "DO");
}

} // namespace
} // namespace qor::preferences
