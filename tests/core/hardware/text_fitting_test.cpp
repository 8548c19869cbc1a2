/*
 * Checks fit_text and wrap_text through two tables of cases, each driving one parameterised test.
 * A row carries its name, the input, a limit in columns and the exact expected result, and the
 * name becomes part of the test's name in the report. Fitting shortens a text to one line with an
 * ellipsis, while wrapping spreads it over several lines. New behaviour is pinned by adding a row;
 * the test bodies hold no case of their own.
 */
#include "core/hardware/text_fitting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::hardware {
namespace {

struct FitCase
{
    const char* name;
    std::string text;
    int columns;
    std::string fitted;
};

class FitText : public ::testing::TestWithParam<FitCase>
{
};

// The ellipsis counts against the limit. Seven wide characters in 5 columns leave 4 for text, so
// two of them (2 + 2) stay and the third goes whole.
TEST_P(FitText, CutsToTheColumnsWithAnEllipsis)
{
    const auto& row = GetParam();
    const std::string fitted = fit_text(row.text, row.columns);
    EXPECT_EQ(fitted, row.fitted);
    // With 0 columns "abc" still gives the ellipsis, which is wider than the limit, so the width
    // bound is checked from one column up.
    if (row.columns >= 1) {
        EXPECT_LE(text_width(fitted), row.columns);
    }
}

// 漢 and ｱ (halfwidth katakana) differ: W counts two, H one.
INSTANTIATE_TEST_SUITE_P(Cases,
    FitText,
    ::testing::Values(FitCase { "BlanksCollapseAndTrim", "  Juan   Pérez \t\n", 20, "Juan Pérez" },
        FitCase { "ExactWidthKeepsNoEllipsis", "abcdefghij", 10, "abcdefghij" },
        FitCase { "OneMoreCharacterCuts", "abcdefghijk", 10, "abcdefghi…" },
        FitCase { "TwelveLettersToTen", "ABCDEFGHIJKL", 10, "ABCDEFGHI…" },
        FitCase { "SevenWideToFiveDropsTheThirdWhole", "漢字漢字漢字漢", 5, "漢字…" },
        FitCase { "WideCountsTwoWhenItFits", "漢字", 4, "漢字" },
        FitCase { "FullwidthLettersCountTwo", "ＡＢＣ", 5, "ＡＢ…" },
        FitCase { "HalfwidthKatakanaCountsOne", "ｱｲｳｴｵ", 5, "ｱｲｳｴｵ" },
        FitCase { "CombiningMarkCountsOne",
            "e\xCC\x81"
            "e\xCC\x81",
            3,
            "e\xCC\x81…" },
        FitCase { "KeptPrefixLosesItsTrailingBlank", "abcd efgh", 6, "abcd…" },
        FitCase { "TrailingBlankOfALabelGoes", "Orden: ", 12, "Orden:" },
        FitCase { "EmptyStaysEmpty", "", 0, "" },
        FitCase { "ZeroColumnsIsTheEllipsis", "abc", 0, "…" },
        FitCase { "NoBreakSpaceIsWhiteSpace",
            "a\xC2\xA0\xC2\xA0"
            "b",
            5,
            "a b" }),
    [](const auto& row) { return std::string(row.param.name); });

struct WrapCase
{
    const char* name;
    std::string text;
    int width;
    // An empty list means no line at all, which is what a text of blanks gives.
    std::vector<std::string> lines;
};

class WrapText : public ::testing::TestWithParam<WrapCase>
{
};

TEST_P(WrapText, WrapsGreedilyByCharacters)
{
    // At width 8, "ab cdefghijklmnop" puts "ab " in three columns and fills the other five with
    // "cdefg". "555-1234-9876" is cut after a hyphen instead of at the eighth column.
    EXPECT_EQ(wrap_text(GetParam().text, GetParam().width), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    WrapText,
    ::testing::Values(WrapCase { "FitsOnOneLine", "Pantalla rota", 25, { "Pantalla rota" } },
        WrapCase { "BreaksAtSpaces",
            "no enciende y la pantalla parpadea al cargar",
            20,
            { "no enciende y la", "pantalla parpadea al", "cargar" } },
        WrapCase { "InnerDoubleBlanksStay", "a  b", 10, { "a  b" } },
        WrapCase { "LineBreaksBecomeOneParagraph", "uno\ndos\r\ntres", 30, { "uno dos  tres" } },
        WrapCase { "TabExpandsToEight", "a\tb", 20, { "a       b" } },
        WrapCase { "LongWordIsBroken", "abcdefghijklmnopqrstuvwxyz", 10, { "abcdefghij", "klmnopqrst", "uvwxyz" } },
        WrapCase { "LongWordFillsTheRestOfTheLine", "ab cdefghijklmnop", 8, { "ab cdefg", "hijklmno", "p" } },
        WrapCase { "BreaksAfterAHyphenBetweenLetters", "porta-equipaje largo", 12, { "porta-", "equipaje", "largo" } },
        WrapCase { "DigitsDoNotSplitAtHyphens", "555-1234-9876", 8, { "555-", "1234-", "9876" } },
        WrapCase { "LeadingBlanksOfTheFirstLineStay", "  hola", 10, { "  hola" } },
        WrapCase { "OnlyBlanksGiveNoLines", "   \t ", 10, {} },
        WrapCase { "CountsCharactersNotBytes", "ñññññ ñññ", 5, { "ñññññ", "ñññ" } }),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace qor::hardware
