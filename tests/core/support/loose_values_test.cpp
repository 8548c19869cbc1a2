/*
 * Checks the reading of loosely typed JSON values as 64-bit whole numbers. Three outcomes are kept
 * apart: a number, an empty optional for forms that are not whole numbers, and a ValueError for a
 * double with a fraction. A table runs the first two under both policies for numbers beyond 64
 * bits; a separate test covers the error.
 */
#include "core/support/loose_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "core/support/errors.hpp"
#include "core/support/json.hpp"

namespace qor::loose {
namespace {

using json::Value;

constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto MIN = std::numeric_limits<std::int64_t>::min();

struct WholeCase
{
    friend void PrintTo(const WholeCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    Value value;
    /// The reading when values beyond 64 bits are refused, and when they are saturated.
    std::optional<std::int64_t> refused_beyond;
    // Differs from the field above only for whole numbers out of range, which become MAX or MIN.
    std::optional<std::int64_t> saturated_beyond;
};

class WholeNumberReading : public ::testing::TestWithParam<WholeCase>
{
};

TEST_P(WholeNumberReading, ReadsTheWholeNumberFormsAndNothingElse)
{
    const WholeCase& row = GetParam();
    // Leaving out the policy must mean refusing.
    EXPECT_EQ(read_whole_number(row.value, "cantidad"), row.refused_beyond);
    EXPECT_EQ(read_whole_number(row.value, "cantidad", Beyond64Bits::Saturate), row.saturated_beyond);
}

// Text is read more strictly than numbers: the double 2.0 gives 2, the text "2.0" gives nothing.
// The double -9223372036854775808.0 is exactly MIN and fits, while the text 9223372036854775808 is
// one above MAX. Infinity is not saturated, as it is no whole number.
INSTANTIATE_TEST_SUITE_P(Forms,
    WholeNumberReading,
    ::testing::Values(WholeCase { "Integer", Value(12), 12, 12 },
        WholeCase { "NegativeInteger", Value(-7), -7, -7 },
        WholeCase { "TrueIsOne", Value(true), 1, 1 },
        WholeCase { "FalseIsZero", Value(false), 0, 0 },
        WholeCase { "WholeDouble", Value(2.0), 2, 2 },
        WholeCase { "NegativeZero", Value(-0.0), 0, 0 },
        WholeCase { "TextWithPlusSign", Value("+5"), 5, 5 },
        WholeCase { "TextWithBlanksAround", Value(" 12 "), 12, 12 },
        WholeCase { "NegativeText", Value("-3"), -3, -3 },
        WholeCase { "TextWithFraction", Value("2.5"), std::nullopt, std::nullopt },
        WholeCase { "TextOfWholeDouble", Value("2.0"), std::nullopt, std::nullopt },
        WholeCase { "TextWithSeparator", Value("1_000"), std::nullopt, std::nullopt },
        WholeCase { "TextWithExponent", Value("1e3"), std::nullopt, std::nullopt },
        WholeCase { "EmptyText", Value(""), std::nullopt, std::nullopt },
        WholeCase { "Null", Value(), std::nullopt, std::nullopt },
        WholeCase { "List", Value(json::Array { Value(1) }), std::nullopt, std::nullopt },
        WholeCase { "NotANumber", Value(std::nan("")), std::nullopt, std::nullopt },
        WholeCase { "Infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt },
        WholeCase { "DoubleBeyond64Bits", Value(1e19), std::nullopt, MAX },
        WholeCase { "NegativeDoubleBeyond64Bits", Value(-1e19), std::nullopt, MIN },
        WholeCase { "LowestInt64AsDouble", Value(-9223372036854775808.0), MIN, MIN },
        WholeCase { "TextBeyond64Bits", Value("9223372036854775808"), std::nullopt, MAX },
        WholeCase { "IntegerBeyond64Bits", Value::integer_from_text("-99999999999999999999"), std::nullopt, MIN }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WholeNumberReading, AFractionIsRefusedNamingTheFieldWhateverTheRange)
{
    // The last value lies just under 2^52, beyond which a double has no room for a half.
    for (const double fraction : { 2.5, 1.5, -0.5, 0.1, 4503599627370495.5 }) {
        for (const Beyond64Bits beyond : { Beyond64Bits::Refuse, Beyond64Bits::Saturate }) {
            try {
                (void)read_whole_number(Value(fraction), "revision", beyond);
                // Records the failure and lets the loop go on to the remaining values.
                ADD_FAILURE() << fraction << " was read as a whole number";
            } catch (const ValueError& error) {
                EXPECT_EQ(
                    std::string(error.what()), "revision debe ser un número entero, no " + json::str(Value(fraction)));
            }
        }
    }
}

} // namespace
} // namespace qor::loose
