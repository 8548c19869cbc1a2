/*
 * Pins down the theme's tokens: colour arithmetic, the dark and light palettes, motion timings,
 * layout bands, spacing and contrast. Exact values are compared where a token is a constant, and
 * parameterised cases cover how odd input is normalised. The contrast tests build on the palettes,
 * checking the colours that `palette_for` returns for several accents against a minimum ratio of
 * 4.5. Nothing here needs a window or shared state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ui/velto/tokens.hpp"

namespace qor::ui::velto {
namespace {

// One call of `with_alpha` and its result. The alpha byte is opacity times 255 and stands before
// the colour digits: 0.16 gives 40.8, rounded to 41, which is 29 in hexadecimal.
struct AlphaCase
{
    // Becomes the last part of the test's name, so it must be unique in the list and hold only
    // letters, digits and underscores.
    const char* name;
    const char* color;
    double opacity;
    const char* expected;
};

class WithAlpha : public ::testing::TestWithParam<AlphaCase>
{
};

// Ties go to the even byte: 0.5 gives 127.5 and becomes 128 (80), while 0.3 gives 76.5 and becomes
// 76 (4C). Opacity is clamped to 0 to 1. A colour that is not a hash and six digits once its
// blanks are trimmed is replaced by the default accent, yet keeps the requested opacity.
TEST_P(WithAlpha, MakesAlphaByteHalfToEvenAndFallsBackToAccent)
{
    EXPECT_EQ(with_alpha(GetParam().color, GetParam().opacity), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, WithAlpha, ::testing::Values(
    AlphaCase{"Half", "#abcdef", 0.5, "#80ABCDEF"},
    AlphaCase{"TieDownAtPointThree", "#abcdef", 0.3, "#4CABCDEF"},
    AlphaCase{"TieDownAtPointSeven", "#abcdef", 0.7, "#B2ABCDEF"},
    AlphaCase{"TenPercent", "#2863B8", 0.10, "#1A2863B8"},
    AlphaCase{"NinetyPercent", "#2863B8", 0.90, "#E62863B8"},
    AlphaCase{"SixteenPercent", "#AAB8C6", 0.16, "#29AAB8C6"},
    AlphaCase{"ThirtyFourPercent", "#33495C", 0.34, "#5733495C"},
    AlphaCase{"AboveOneClamps", "#000000", 2.0, "#FF000000"},
    AlphaCase{"BelowZeroClamps", "#000000", -1.0, "#00000000"},
    AlphaCase{"NamedColourFallsBack", "red", 0.5, "#802863B8"},
    AlphaCase{"EightDigitFallsBack", "#26000000", 0.5, "#802863B8"},
    AlphaCase{"ThreeDigitFallsBack", "#FFF", 0.5, "#802863B8"},
    AlphaCase{"SurroundingBlanksTrimmed", "  #abcdef\t", 1.0, "#FFABCDEF"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(WithAlphaNaN, GivesTransparent)
{
    // NaN counts as opacity 0, while the colour digits are still kept and upper-cased.
    EXPECT_EQ(with_alpha("#abcdef", std::numeric_limits<double>::quiet_NaN()), "#00ABCDEF");
}

// Each channel moves from the first colour towards the second by the given amount, and the result
// is written in upper case.
TEST(Mix, RoundsHalfToEvenAndClampsAmount)
{
    EXPECT_EQ(mix("#000000", "#FFFFFF", 0.5), "#808080"); // 127.5 -> 128
    // An amount of 2.0 is clamped to 1, which gives the second colour; below, -1.0 and NaN both
    // act as 0 and leave the first.
    EXPECT_EQ(mix("#000000", "#abcdef", 2.0), "#ABCDEF");
    EXPECT_EQ(mix("#123456", "#FFFFFF", -1.0), "#123456");
    EXPECT_EQ(mix("#123456", "#FFFFFF", std::numeric_limits<double>::quiet_NaN()), "#123456");
    // 87 + (255 - 87) * 0.5 = 171 exactly; 77 + (153 - 77) * 0.5 = 115 — and 43.5 / 76.5 ties go even.
    EXPECT_EQ(mix("#570000", "#FF0000", 0.5), "#AB0000");
    EXPECT_EQ(mix("#000000", "#570000", 0.5), "#2C0000"); // 43.5 -> 44
    EXPECT_EQ(mix("#000000", "#990000", 0.5), "#4C0000"); // 76.5 -> 76
}

// Calling without arguments must equal asking for the dark mode and the default accent by name, as
// the last line checks. The values in between are the dark palette's fixed reference.
TEST(PaletteFor, DefaultIsDarkWithDefaultAccent)
{
    const VeltoPalette palette = palette_for();
    EXPECT_EQ(palette.mode, "dark");
    EXPECT_EQ(palette.accent, "#2863B8");
    EXPECT_EQ(palette.accent_soft, "#162C48");
    EXPECT_EQ(palette.canvas, "#101820");
    EXPECT_EQ(palette.canvas_alt, "#121D27");
    EXPECT_EQ(palette.surface, "#172536");
    EXPECT_EQ(palette.surface_high, "#1D3042");
    EXPECT_EQ(palette.surface_soft, "#14212D");
    EXPECT_EQ(palette.text, "#F5F7FA");
    EXPECT_EQ(palette.text_muted, "#AAB8C6");
    EXPECT_EQ(palette.divider, "#33495C");
    // Eight digits with alpha first, the same order as `with_alpha` writes: 26 is 38 of 255, about
    // 15 percent black.
    EXPECT_EQ(palette.shadow, "#26000000");
    EXPECT_EQ(palette.hero_start, "#172536");
    EXPECT_EQ(palette.hero_end, "#172536");
    EXPECT_EQ(palette.hero_text, "#F5F7FA");
    EXPECT_EQ(palette.success, "#53B58B");
    EXPECT_EQ(palette.warning, "#D8A24A");
    EXPECT_EQ(palette.danger, "#DE7681");
    EXPECT_EQ(palette.info, "#78A4D8");
    EXPECT_EQ(palette, palette_for("dark", "#2863B8"));
}

// The light palette uses one colour for both canvases and one for both surfaces, so `canvas_alt`
// and `surface_high` do not stand apart as they do in the dark one.
TEST(PaletteFor, LightPaletteTakesProfessionalConstants)
{
    const VeltoPalette palette = palette_for("light");
    EXPECT_EQ(palette.mode, "light");
    EXPECT_EQ(palette.accent_soft, "#D8E3F2");
    EXPECT_EQ(palette.canvas, PROFESSIONAL_CANVAS);
    EXPECT_EQ(palette.canvas_alt, PROFESSIONAL_CANVAS);
    EXPECT_EQ(palette.surface, PROFESSIONAL_SURFACE);
    EXPECT_EQ(palette.surface_high, PROFESSIONAL_SURFACE);
    EXPECT_EQ(palette.surface_soft, "#EEF2F6");
    EXPECT_EQ(palette.text, PROFESSIONAL_TEXT);
    EXPECT_EQ(palette.text_muted, "#5B6B7B");
    EXPECT_EQ(palette.divider, PROFESSIONAL_DIVIDER);
    EXPECT_EQ(palette.shadow, "#1A172536");
    EXPECT_EQ(palette.hero_text, PROFESSIONAL_TEXT);
    EXPECT_EQ(palette.success, "#2A7C5D");
    EXPECT_EQ(palette.warning, "#95631F");
    EXPECT_EQ(palette.danger, "#B64A58");
    EXPECT_EQ(palette.info, "#2863B8"); // fixed blue, not the accent
    // A red accent must leave `info` as it was, so that information does not take on the accent's
    // meaning.
    EXPECT_EQ(palette_for("light", "#FF0000").info, "#2863B8");
}

// A requested mode and accent, with what the palette must hold after normalising them.
struct ModeCase
{
    const char* name;
    const char* mode;
    const char* accent;
    const char* expected_mode;
    const char* expected_accent;
};

class PaletteModes : public ::testing::TestWithParam<ModeCase>
{
};

// Mode matching ignores case but does not trim: "LIGHT" is light, while " light", an empty string
// and unknown words become dark. An accent that is not six digits after the hash falls back to the
// default without affecting the mode.
TEST_P(PaletteModes, NormaliseModeAndAccent)
{
    const VeltoPalette palette = palette_for(GetParam().mode, GetParam().accent);
    EXPECT_EQ(palette.mode, GetParam().expected_mode);
    EXPECT_EQ(palette.accent, GetParam().expected_accent);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PaletteModes, ::testing::Values(
    ModeCase{"UpperCaseLight", "LIGHT", "#abcdef", "light", "#ABCDEF"},
    ModeCase{"LeadingSpaceIsDark", " light", "#abcdef", "dark", "#ABCDEF"},
    ModeCase{"EmptyIsDark", "", "", "dark", "#2863B8"},
    ModeCase{"OtherWordIsDark", "sepia", "red", "dark", "#2863B8"},
    ModeCase{"ThreeDigitAccent", "light", "#FFF", "light", "#2863B8"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(MotionTokens, NormalReducedAndCardDefault)
{
    const VeltoMotion normal = motion_tokens(false);
    EXPECT_FALSE(normal.reduced);
    EXPECT_EQ(normal.fast_ms, 120);
    EXPECT_EQ(normal.standard_ms, 180);
    EXPECT_EQ(normal.emphasis_ms, 300);
    EXPECT_DOUBLE_EQ(normal.hover_scale, 1.005);
    EXPECT_DOUBLE_EQ(normal.entrance_offset, 0.01);
    const VeltoMotion reduced = motion_tokens(true);
    // Reduced motion has zero durations, a scale of 1.0 and no offset, so nothing grows or shifts.
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(reduced, (VeltoMotion { true, 0, 0, 0, 1.0, 0.0 }));
    // Cards have a default set of their own, with a scale of 1.018 where the normal tokens have
    // 1.005.
    EXPECT_EQ(card_default_motion(), (VeltoMotion { false, 120, 220, 420, 1.018, 0.025 }));
}

// A limit belongs to the wider band: 719.9 is compact and 720 is medium; 1099 is medium and 1100
// is expanded.
TEST(LayoutForWidth, BandsAreStrictlyBelow)
{
    EXPECT_EQ(layout_for_width(719.9), (VeltoLayout { "compact", 12, 12, 2, true }));
    EXPECT_EQ(layout_for_width(720.0), (VeltoLayout { "medium", 18, 16, 3, false }));
    EXPECT_EQ(layout_for_width(std::string_view("1099")).name, "medium");
    EXPECT_EQ(layout_for_width(1100.0), (VeltoLayout { "expanded", 24, 20, 4, false }));
    // Text that is not a number, a missing width and NaN all end in the widest band.
    EXPECT_EQ(layout_for_width(std::string_view("ancho")).name, "expanded");
    EXPECT_EQ(layout_for_width(std::optional<double> {}).name, "expanded");
    EXPECT_EQ(layout_for_width(std::numeric_limits<double>::quiet_NaN()).name, "expanded");
}

TEST(Scales, SpacingAndRadii)
{
    EXPECT_EQ((std::array { VeltoSpacing::XS,
                  VeltoSpacing::SM,
                  VeltoSpacing::MD,
                  VeltoSpacing::LG,
                  VeltoSpacing::XL,
                  VeltoSpacing::XXL }),
        (std::array { 4, 8, 12, 16, 24, 32 }));
    EXPECT_EQ(
        (std::array { VeltoRadii::SMALL, VeltoRadii::MEDIUM, VeltoRadii::LARGE, VeltoRadii::HERO, VeltoRadii::PILL }),
        (std::array { 8, 12, 16, 18, 999 }));
    EXPECT_EQ(VELTO_BRAND, "QOR VELTO PROFESSIONAL");
}

// The ratio is the lighter luminance plus 0.05 over the darker plus 0.05. White on black is
// therefore 1.05 / 0.05 = 21, equal colours give 1, and swapping the two changes nothing.
TEST(Contrast, KnownRatios)
{
    EXPECT_DOUBLE_EQ(contrast_ratio("#FFFFFF", "#000000"), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio("#2863B8", "#2863B8"), 1.0);
    // Falls just short of the 4.5 that the palette tests below demand.
    EXPECT_NEAR(contrast_ratio("#777777", "#FFFFFF"), 4.48, 0.01);
    EXPECT_DOUBLE_EQ(contrast_ratio("#172536", "#F5F7FA"), contrast_ratio("#F5F7FA", "#172536"));
}

struct ContrastCase
{
    const char* mode;
    const char* accent;
};

class PaletteContrast : public ::testing::TestWithParam<ContrastCase>
{
};

// Checks 7 text colours on 7 backgrounds, 49 pairs for one palette. `EXPECT_GE` lets the loops go
// on after a failure, so one run names every pair that falls short.
TEST_P(PaletteContrast, EveryTextReadsAtAaOnEveryBackground)
{
    const VeltoPalette palette = palette_for(GetParam().mode, GetParam().accent);
    const std::pair<const char*, std::string> fixed_texts[] = {
        { "text", palette.text },
        { "text_muted", palette.text_muted },
        { "hero_text", palette.hero_text },
        { "success", palette.success },
        { "warning", palette.warning },
        { "danger", palette.danger },
        { "info", palette.info },
    };
    const std::pair<const char*, std::string> fixed_backgrounds[] = {
        { "canvas", palette.canvas },
        { "canvas_alt", palette.canvas_alt },
        { "surface", palette.surface },
        { "surface_high", palette.surface_high },
        { "surface_soft", palette.surface_soft },
        { "hero_start", palette.hero_start },
        { "hero_end", palette.hero_end },
    };
    for (const auto& [text_name, text] : fixed_texts) {
        for (const auto& [background_name, background] : fixed_backgrounds) {
            EXPECT_GE(contrast_ratio(text, background), 4.5) << text_name << " on " << background_name;
        }
    }
    // The accent (and muted text over the accent-tinted hero) go through `readable_text` wherever they
    // colour text; filled controls take `ink_on` their fill.
    for (const std::string& color : { palette.accent, palette.text_muted, palette.warning }) {
        const std::string shown = readable_text(color, palette);
        for (const std::string& background : text_backgrounds(palette)) {
            EXPECT_GE(contrast_ratio(shown, background), 4.5) << shown << " (from " << color << ") on " << background;
        }
    }
    // Here the fill is given and the ink is chosen to suit it, the reverse of the loop above.
    for (const std::string& fill : { palette.accent, palette.danger, palette.warning, palette.success }) {
        EXPECT_GE(contrast_ratio(ink_on(fill), fill), 4.5) << ink_on(fill) << " on " << fill;
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndAccents,
    PaletteContrast,
    ::testing::Values(ContrastCase { "dark", "#2863B8" },
        ContrastCase { "light", "#2863B8" },
        ContrastCase { "dark", "#FFD700" },
        ContrastCase { "light", "#FFD700" },
        ContrastCase { "dark", "#0B0B0B" },
        ContrastCase { "light", "#777777" },
        ContrastCase { "dark", "#7A8A9A" }),
    [](const ::testing::TestParamInfo<ContrastCase>& row) {
        // Skips the hash, which a test name may not contain, giving names such as dark_2863B8. The
        // mode is needed too, because the same accent occurs in both modes.
        return std::string(row.param.mode) + "_" + std::string(row.param.accent + 1);
    });

// Colours that already read come back unchanged. The dark palette's accent does not, so it is
// shifted until it does.
TEST(Contrast, ReadableTextMovesOnlyWhatDoesNotRead)
{
    const VeltoPalette dark = palette_for("dark");
    EXPECT_EQ(readable_text(dark.text_muted, dark), dark.text_muted);
    EXPECT_EQ(readable_text(dark.success, dark), dark.success);
    const std::string accent = readable_text(dark.accent, dark);
    EXPECT_NE(accent, dark.accent);
    // `surface_high` is the lightest of the dark palette's canvases and surfaces, so it is the
    // hardest one for light text.
    EXPECT_GE(contrast_ratio(accent, dark.surface_high), 4.5);
    // Only as far as needed: still a blue, far from the palette's near-white text.
    EXPECT_LT(contrast_ratio(accent, dark.surface_high), 6.0);
    // The ink follows the fill: white on the blue accent, the dark professional text colour on
    // bright gold.
    EXPECT_EQ(ink_on("#2863B8"), "#FFFFFF");
    EXPECT_EQ(ink_on("#FFD700"), std::string(PROFESSIONAL_TEXT));
}

} // namespace
} // namespace qor::ui::velto
