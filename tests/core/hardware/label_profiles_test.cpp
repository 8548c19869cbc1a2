/*
 * Checks how a label's millimetres turn into a font choice, a column count and a line count, and
 * how stored preferences turn into a profile. The size table builds profiles directly, so it tests
 * the arithmetic with no clamping in the way. The preference tests go through
 * profile_from_preferences, which picks a preset by key, lays stored values over it, then clamps
 * or refuses them. Results are compared as whole profiles, so a change to the gap or cut default
 * also shows up here.
 */
#include "core/hardware/label_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/support/errors.hpp"

namespace qor::hardware {
namespace {

struct SizeCase
{
    const char* name;
    double width_mm;
    double height_mm;
    bool compact;
    int columns;
    int max_lines;
};

class LabelSize : public ::testing::TestWithParam<SizeCase>
{
};

// The three middle rows pin the font boundary: 60 x 36 is not compact, while 59.9 x 36 and 60 x
// 35.9 are, so falling below either limit is enough. Crossing it also moves the column count, from
// 37 to 44 at almost the same width. The 1 x 1 row shows the floors of 22 columns and 4 lines.
TEST_P(LabelSize, DerivesFontColumnsAndLines)
{
    const auto& row = GetParam();
    const LabelProfile profile { "custom", row.width_mm, row.height_mm };
    EXPECT_EQ(profile.compact_font(), row.compact);
    EXPECT_EQ(profile.columns(), row.columns);
    EXPECT_EQ(profile.max_lines(), row.max_lines);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    LabelSize,
    ::testing::Values(SizeCase { "Preset50x30", 50, 30, true, 36, 9 },
        SizeCase { "Preset50x25", 50, 25, true, 36, 7 },
        SizeCase { "Preset40x30", 40, 30, true, 28, 9 },
        SizeCase { "Preset60x40", 60, 40, false, 37, 12 },
        SizeCase { "BoundaryNotCompact", 60, 36, false, 37, 11 },
        SizeCase { "NarrowerIsCompact", 59.9, 36, true, 44, 11 },
        SizeCase { "LowerIsCompact", 60, 35.9, true, 44, 10 },
        SizeCase { "SmallestProfile", 25, 20, true, 22, 5 },
        SizeCase { "ColumnCapThenLineCap", 104, 45, false, 64, 14 },
        SizeCase { "TinyStillGetsTheFloors", 1, 1, true, 22, 4 }),
    [](const auto& row) { return std::string(row.param.name); });

// Order matters because the presets are read by index. The last two values of a profile are the
// gap in millimetres and the manual cut flag.
TEST(LabelPresets, AreTheFourStockSizesInOrder)
{
    const auto& presets = label_profiles();
    ASSERT_EQ(presets.size(), 4U);
    EXPECT_EQ(presets[0], (LabelProfile { "50x30", 50.0, 30.0, 2.0, true }));
    EXPECT_EQ(presets[1].key, "50x25");
    EXPECT_EQ(presets[2].key, "40x30");
    EXPECT_EQ(presets[3], (LabelProfile { "60x40", 60.0, 40.0, 2.0, true }));
    EXPECT_EQ(find_label_profile("70x50"), nullptr);
}

TEST(ProfileFromPreferences, WithoutASourceIsTheDefaultPreset)
{
    EXPECT_EQ(profile_from_preferences(PreferenceSource()), (LabelProfile { "50x30", 50.0, 30.0, 2.0, true }));
}

// Each stored value replaces its preset counterpart on its own, while the key stays "60x40"
// although the size no longer matches it. The height arrives as text and is still read as 25.5. A
// stored gap of 0 is a real value and does not fall back to 2.0.
TEST(ProfileFromPreferences, StoredValuesWinOverThePreset)
{
    const LabelProfile profile = profile_from_preferences(PreferenceSource(json::Object {
        { "label_profile", "60x40" },
        { "label_width_mm", 50.0 },
        { "label_height_mm", "25.5" },
        { "label_gap_mm", 0 },
        { "label_manual_cut", false },
    }));
    EXPECT_EQ(profile, (LabelProfile { "60x40", 50.0, 25.5, 0.0, false }));
}

// For sizes, unlike the gap, 0 and empty text count as not set, so the 50 x 30 defaults apply.
TEST(ProfileFromPreferences, UnknownKeyIsCustomAndZeroSizesFallBack)
{
    const LabelProfile profile = profile_from_preferences(PreferenceSource(json::Object {
        { "label_profile", "70x50" },
        { "label_width_mm", 0 },
        { "label_height_mm", "" },
    }));
    EXPECT_EQ(profile, (LabelProfile { "custom", 50.0, 30.0, 2.0, true }));
}

TEST(ProfileFromPreferences, ClampsSmallSizesAndNegativeGaps)
{
    const LabelProfile profile = profile_from_preferences(PreferenceSource(json::Object {
        { "label_profile", "" },
        { "label_width_mm", 10 },
        { "label_height_mm", 10 },
        { "label_gap_mm", -3 },
    }));
    // 10 x 10 is raised to 25 x 20 and the gap of -3 to 0. The columns and lines then equal those
    // of the "SmallestProfile" row above.
    EXPECT_EQ(profile, (LabelProfile { "custom", 25.0, 20.0, 0.0, true }));
    EXPECT_EQ(profile.columns(), 22);
    EXPECT_EQ(profile.max_lines(), 5);
}

TEST(ProfileFromPreferences, RefusesSizesThatAreNotNumbersOrAbsurd)
{
    // 1e300 is finite, so a check for infinity alone would let it through. The array covers a
    // value of the wrong type altogether.
    for (const json::Value& bad :
        { json::Value("ancho"), json::Value("inf"), json::Value(1e300), json::Value(json::Array { 1 }) }) {
        EXPECT_THROW(
            (void)profile_from_preferences(PreferenceSource(json::Object { { "label_width_mm", bad } })), ValueError);
        EXPECT_THROW(
            (void)profile_from_preferences(PreferenceSource(json::Object { { "label_gap_mm", bad } })), ValueError);
    }
    // The message is compared here because EXPECT_THROW checks the exception type only.
    try {
        (void)profile_from_preferences(PreferenceSource(json::Object { { "label_height_mm", "nan" } }));
        FAIL() << "a height that is not a number was accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "El tamaño de la etiqueta no es válido");
    }
}

} // namespace
} // namespace qor::hardware
