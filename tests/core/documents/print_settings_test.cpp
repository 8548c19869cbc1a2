/*
 * Checks how invoice, receipt and label settings are worked out from typed fields, stored
 * preferences and the phone's store data. Much of it starts from the default preferences, lays
 * typed values over them and reads the result back, for saving, for a preview or for a test print.
 * The save test goes further and passes the values through a real preference store in a temporary
 * folder, because limits and defaults are applied there. Text that cannot be read as a number is
 * treated by purpose: previews fall back to a preset, while saving and test printing report the
 * field in Spanish.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/documents/print_settings.hpp"
#include "core/hardware/label_profiles.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "testing/temp_dir.hpp"

namespace qor::documents {
namespace {

// Has the three store texts but no terms, so the terms in the first test below must come from the
// preferences.
persistence::User phone_store()
{
    persistence::User user;
    user.store_name = "Tienda del Móvil";
    user.store_address = "Calle 1";
    user.store_phone = "809-000-0000";
    return user;
}

// The invoice's own phone wins over the phone's store, while name and address, left at their
// defaults, fall through to it. The snapshot is changed step by step, so each later check builds
// on the earlier ones.
TEST(PrintStoreInfo, InvoicePreferencesFirstThenThePhonesStore)
{
    json::Object snapshot = preferences::default_preferences();
    snapshot["invoice_store_phone"] = "809-111-1111";
    const auto info = print_store_info(snapshot, phone_store(), "RD$", std::string("/logo.png"));
    EXPECT_EQ(info.at("name"), json::Value("Tienda del Móvil"));
    EXPECT_EQ(info.at("address"), json::Value("Calle 1"));
    EXPECT_EQ(info.at("phone"), json::Value("809-111-1111"));
    EXPECT_EQ(info.at("terms"), json::Value("Gracias."));
    EXPECT_EQ(info.at("currency_symbol"), json::Value("RD$"));
    EXPECT_EQ(info.at("logo_path"), json::Value("/logo.png"));

    // Terms have their own order: untouched defaults give "Gracias.", store_terms replaces that,
    // and invoice_terms replaces both.
    snapshot["store_terms"] = "Del móvil";
    EXPECT_EQ(print_store_info(snapshot, {}, "$", std::nullopt).at("terms"), json::Value("Del móvil"));
    snapshot["invoice_terms"] = "Propios";
    snapshot["invoice_store_name"] = "Factura";
    const auto own = print_store_info(snapshot, {}, "$", std::nullopt);
    EXPECT_EQ(own.at("terms"), json::Value("Propios"));
    EXPECT_EQ(own.at("name"), json::Value("Factura"));
    // With neither a preference nor a store text the value is null, not an empty string.
    EXPECT_TRUE(own.at("address").is_null());
    EXPECT_TRUE(own.at("logo_path").is_null());
}

// A missing key and an empty string give the same "$", so callers need not tell them apart.
TEST(ScreenCurrency, EmptySymbolIsDollar)
{
    json::Object snapshot;
    EXPECT_EQ(screen_currency(snapshot), "$");
    snapshot["currency_symbol"] = "";
    EXPECT_EQ(screen_currency(snapshot), "$");
    snapshot["currency_symbol"] = "€";
    EXPECT_EQ(screen_currency(snapshot), "€");
}

// An expected value of nullopt means the text is unreadable, which differs from a readable zero.
struct GapCase
{
    const char* name;
    const char* text;
    std::optional<double> expected;
};

class FeedGap : public ::testing::TestWithParam<GapCase>
{
};

// Empty text means no gap and reads as 0.0, yet text of blanks alone is unreadable. Blanks around
// a number are ignored, so "  2 " gives 2.0, and "-3" is raised to 0.0 instead of being refused.
TEST_P(FeedGap, PointDecimalsOnlyEmptyIsZeroNegativesRaised)
{
    EXPECT_EQ(read_feed_gap(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    FeedGap,
    ::testing::Values(GapCase { "Empty", "", 0.0 },
        GapCase { "Decimal", "1.5", 1.5 },
        GapCase { "Blanks", "  2 ", 2.0 },
        GapCase { "Negative", "-3", 0.0 },
        GapCase { "Comma", "1,5", std::nullopt },
        GapCase { "Letters", "abc", std::nullopt },
        GapCase { "OnlyBlanks", "   ", std::nullopt }),
    [](const auto& row) { return std::string(row.param.name); });

// The same fields are read in two ways: current_label_values gives usable numbers whatever was
// typed, and label_fields_error says whether they may be saved. Saving without the second check
// would store preset sizes the user did not type.
TEST(LabelValues, UnreadableSizeGivesThePresetForThePreviewButNamesTheFieldForSaving)
{
    const json::Object snapshot = preferences::default_preferences();
    // The fields are profile, width, height, gap and manual cut. A width of "0" is readable, so it
    // stays 0.0 and raises no error, and the blanks around the 3 are ignored.
    const LabelFields typed { "custom", "0", "45.5", " 3 ", false };
    json::Object values = current_label_values(snapshot, typed);
    EXPECT_EQ(values.at("label_profile"), json::Value("custom"));
    EXPECT_EQ(values.at("label_width_mm"), json::Value(0.0));
    EXPECT_EQ(values.at("label_height_mm"), json::Value(45.5));
    EXPECT_EQ(values.at("label_gap_mm"), json::Value(3.0));
    EXPECT_EQ(values.at("label_manual_cut"), json::Value(false));
    EXPECT_EQ(values.at("currency_symbol"), snapshot.at("currency_symbol"));
    EXPECT_EQ(label_fields_error(typed), std::nullopt);

    struct Row
    {
        LabelFields fields;
        std::string error;
    };
    // Each row spoils one field and leaves the others readable. The spoiled one takes the 50x30
    // preset's value: "abc" becomes 50, "3,5" becomes 30 and the empty gap becomes 2. An empty
    // label gap is thus an error, unlike an empty receipt feed gap, which reads as zero.
    for (const Row& row : { Row { { "50x30", "abc", "30", "2", true }, "El ancho de la etiqueta no es válido" },
             Row { { "50x30", "50", "3,5", "2", true }, "El alto de la etiqueta no es válido" },
             Row { { "50x30", "50", "30", "", true }, "La separación de la etiqueta no es válida" } }) {
        values = current_label_values(snapshot, row.fields);
        EXPECT_EQ(values.at("label_width_mm"), json::Value(50.0)) << row.error;
        EXPECT_EQ(values.at("label_height_mm"), json::Value(30.0)) << row.error;
        EXPECT_EQ(values.at("label_gap_mm"), json::Value(2.0)) << row.error;
        EXPECT_EQ(label_fields_error(row.fields), row.error);
    }
}

// Follows one form through both stages: settings_save_values passes on what was typed, and the
// store then applies limits and types. Order matters in the key list because it is compared as a
// vector.
TEST(SettingsSave, EighteenPreferencesInOrderAndWhatTheStoreKeeps)
{
    testing::TempDir dir;
    preferences::PreferenceStore store(dir.path() / "settings.json");
    SettingsForm form;
    form.store_name = " Mi Tienda ";
    form.store_address = "Calle 2";
    form.store_phone = "";
    form.terms = "Línea 1\nLínea 2";
    // Above the limit on purpose, so that the value read back shows the store's clamping: 30 goes
    // in and 24 comes out.
    form.header = 30;
    form.body = 9;
    form.logo = 240;
    form.printer = "EPSON TM-T20";
    form.paper = "58";
    form.thermal_logo = 95;
    form.receipt_manual_cut = true;
    form.feed_gap = 1.5;
    // This object also carries other preferences such as currency_symbol. The key list below shows
    // that the five label keys alone are taken from it.
    const json::Object labels =
        current_label_values(store.snapshot(), LabelFields { "custom", "0", "25", "2.5", false });
    const auto values = settings_save_values(form, labels, std::nullopt);
    std::vector<std::string> keys;
    for (const auto& [key, value] : values) {
        keys.push_back(key);
    }
    // A new setting, a dropped one or a changed order breaks this list, so it has to be updated
    // together with settings_save_values.
    EXPECT_EQ(keys,
        (std::vector<std::string> { "invoice_store_name",
            "invoice_store_address",
            "invoice_store_phone",
            "invoice_terms",
            "invoice_header_font_pt",
            "invoice_body_font_pt",
            "invoice_logo_width_px",
            "invoice_logo_path",
            "printer_name",
            "receipt_paper_mm",
            "receipt_logo_width_percent",
            "receipt_manual_cut",
            "receipt_feed_gap_mm",
            "label_profile",
            "label_width_mm",
            "label_height_mm",
            "label_gap_mm",
            "label_manual_cut" }));

    (void)store.update(values);
    const json::Object kept = store.snapshot();
    EXPECT_EQ(kept.at("invoice_store_name"), json::Value(" Mi Tienda ")); // never trimmed
    EXPECT_EQ(kept.at("invoice_terms"), json::Value("Línea 1\nLínea 2"));
    EXPECT_EQ(kept.at("invoice_header_font_pt"), json::Value(24)); // clamped to 8..24
    EXPECT_EQ(kept.at("invoice_body_font_pt"), json::Value(9));
    EXPECT_EQ(kept.at("invoice_logo_width_px"), json::Value(240));
    EXPECT_EQ(kept.at("invoice_logo_path"), json::Value(""));
    EXPECT_EQ(kept.at("printer_name"), json::Value("EPSON TM-T20"));
    EXPECT_EQ(kept.at("receipt_paper_mm"), json::Value(58));
    EXPECT_EQ(kept.at("receipt_logo_width_percent"), json::Value(95));
    EXPECT_EQ(kept.at("receipt_manual_cut"), json::Value(true));
    EXPECT_EQ(kept.at("receipt_feed_gap_mm"), json::Value(1.5));
    EXPECT_EQ(kept.at("label_profile"), json::Value("custom"));
    // The custom width of zero survives the store as it is and is not replaced by a preset width.
    EXPECT_EQ(kept.at("label_width_mm"), json::Value(0.0));
    EXPECT_EQ(kept.at("label_height_mm"), json::Value(25.0));
    EXPECT_EQ(kept.at("label_gap_mm"), json::Value(2.5));
    EXPECT_EQ(kept.at("label_manual_cut"), json::Value(false));

    form.paper = "";
    // The second update reuses the same store and differs in two points: no paper is selected and
    // a logo path is given. The path is stored as text; no such file is created here.
    const auto with_logo = settings_save_values(form, labels, std::string("/data/branding/invoice_logo.png"));
    (void)store.update(with_logo);
    EXPECT_EQ(store.get("receipt_paper_mm"), json::Value(80)); // nothing selected: the default
    EXPECT_EQ(store.get("invoice_logo_path"), json::Value("/data/branding/invoice_logo.png"));
}

// Page and window sizes are optional because either may be unknown when the dialog opens; the last
// two numbers are the expected result.
struct SizeCase
{
    const char* name;
    std::optional<double> page_width, page_height, window_width, window_height;
    double width, height;
};

class DialogSize : public ::testing::TestWithParam<SizeCase>
{
};

// The height is 180 less than the page, kept within 300 and 610: 600 gives 420, 800 would give 620
// and is cut to 610, and 400 is raised to 300. The width stays within 360 and 720, with 800 giving
// 704. A size of zero or less counts as unknown, so the window serves next: its height of 700
// gives 520.
TEST_P(DialogSize, FromThePageElseTheWindowElseDefaultsWithinBounds)
{
    const SizeCase& row = GetParam();
    const auto [width, height] =
        _dialog_content_size(row.page_width, row.page_height, row.window_width, row.window_height);
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    DialogSize,
    ::testing::Values(SizeCase { "NothingKnown", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 720, 610 },
        SizeCase { "LargePage", 1200, 800, std::nullopt, std::nullopt, 720, 610 },
        SizeCase { "ZeroPageUsesWindow", 0, 0, 900, 700, 720, 520 },
        SizeCase { "SmallPage", 800, 600, std::nullopt, std::nullopt, 704, 420 },
        SizeCase { "TinyPage", 400, 400, std::nullopt, std::nullopt, 360, 300 },
        SizeCase { "NegativePageNoWindow", -5, -5, std::nullopt, std::nullopt, 720, 610 }),
    [](const auto& row) { return std::string(row.param.name); });

// The thermal width is the given percentage of 170, with a floor of 38: 55 gives 93.5, while 20
// would give 34 and is raised. The A4 width is taken as it is up to 180.
TEST(LogoPreviews, ThermalBoxAndA4ImageWidths)
{
    EXPECT_EQ(thermal_logo_preview_width(20), 38.0);
    EXPECT_EQ(thermal_logo_preview_width(55), 93.5);
    EXPECT_EQ(thermal_logo_preview_width(95), 161.5);
    // The fraction is dropped before the calculation, so 55.9 behaves like 55; rounding to 56
    // would give 95.2.
    EXPECT_EQ(thermal_logo_preview_width(55.9), 93.5);
    EXPECT_EQ(a4_logo_preview_width(240), 180.0);
    EXPECT_EQ(a4_logo_preview_width(100), 100.0);
}

// Builds the preferences for a test print without saving: typed values replace their keys, and the
// rest, such as label_profile, comes through from the snapshot.
TEST(ThermalTest, UnsavedValuesOverTheSnapshot)
{
    const json::Object snapshot = preferences::default_preferences();
    const auto values = thermal_test_preferences(snapshot, "Caja", "58", 70.0, true, "1.5", "/pending.png");
    EXPECT_EQ(values.at("printer_name"), json::Value("Caja"));
    EXPECT_EQ(values.at("receipt_paper_mm"), json::Value(58));
    EXPECT_EQ(values.at("receipt_logo_width_percent"), json::Value(70));
    EXPECT_EQ(values.at("receipt_manual_cut"), json::Value(true));
    EXPECT_EQ(values.at("receipt_feed_gap_mm"), json::Value(1.5));
    EXPECT_EQ(values.at("invoice_logo_path"), json::Value("/pending.png"));
    EXPECT_EQ(values.at("label_profile"), snapshot.at("label_profile"));

    // With nothing chosen, paper becomes 80, the logo 55 percent and the feed gap 0.0.
    const auto defaults = thermal_test_preferences(snapshot, "Caja", "", std::nullopt, false, "", "");
    EXPECT_EQ(defaults.at("receipt_paper_mm"), json::Value(80));
    EXPECT_EQ(defaults.at("receipt_logo_width_percent"), json::Value(55));
    EXPECT_EQ(defaults.at("receipt_feed_gap_mm"), json::Value(0.0));

    // A try block is used instead of EXPECT_THROW because the message itself is compared. The
    // ADD_FAILURE line is reached just when no exception is thrown.
    try {
        (void)thermal_test_preferences(snapshot, "Caja", "80", 55.0, false, "1,5", "");
        ADD_FAILURE() << "a decimal comma was accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "El avance final del ticket no es válido");
    }
}

// Each field falls back by itself, so a typed address can stand beside the phone's store name.
// When both are empty the result is an empty string, where print_store_info gives null.
TEST(TestStoreInfo, TypedFieldsElseThePhonesStore)
{
    const auto info = test_store_info("", "Mi calle", "", phone_store());
    EXPECT_EQ(info.at("name"), json::Value("Tienda del Móvil"));
    EXPECT_EQ(info.at("address"), json::Value("Mi calle"));
    EXPECT_EQ(info.at("phone"), json::Value("809-000-0000"));
    EXPECT_EQ(test_store_info("", "", "", {}).at("name"), json::Value(""));
}

// Pins the shape of the sample instead of its wording. Length is counted in code points because an
// accented letter takes more than one byte, and rfind from position 0 is a test for the prefix.
TEST(LabelSample, ShapeOfTheSampleRepair)
{
    const persistence::EquipoDB sample = label_sample();
    EXPECT_EQ(text::code_point_length(*sample.nombreCliente), 29U);
    EXPECT_EQ(std::count(sample.nombreCliente->begin(), sample.nombreCliente->end(), ' '), 4);
    EXPECT_EQ(sample.telefonoCliente->size(), 15U);
    EXPECT_EQ(sample.telefonoCliente->rfind("+1 ", 0), 0U);
}

struct PreviewCase
{
    const char* name;
    LabelFields fields;
};

class LabelPreview : public ::testing::TestWithParam<PreviewCase>
{
};

// Limits and lines both come from the same values, so each label is held to its own profile.
// Columns are counted in code points, since bytes would overcount accented text.
TEST_P(LabelPreview, LinesFitTheLabelTheFieldsDescribe)
{
    const json::Object values = current_label_values(preferences::default_preferences(), GetParam().fields);
    const hardware::LabelProfile profile = hardware::profile_from_preferences(hardware::PreferenceSource(values));
    const auto lines = label_preview_lines(values, "RD$");
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(static_cast<int>(lines.size()), profile.max_lines());
    for (const auto& line : lines) {
        EXPECT_LE(static_cast<int>(text::code_point_length(line)), profile.columns()) << line;
    }
    // The price has to appear whole on a single line: its 11 characters may not be cut or wrapped,
    // even on the smallest label.
    bool price = false;
    for (const auto& line : lines) {
        price = price || line.find("RD$3,499.00") != std::string::npos;
    }
    EXPECT_TRUE(price);
}

// CustomTiny asks for a label of zero size, which must still produce at least one line and room
// for the price. The last case types a decimal comma, so its width is unreadable and gets
// replaced.
INSTANTIATE_TEST_SUITE_P(Sizes,
    LabelPreview,
    ::testing::Values(PreviewCase { "Preset50x30", { "50x30", "50", "30", "2", true } },
        PreviewCase { "Preset40x30", { "40x30", "40", "30", "2", true } },
        PreviewCase { "Preset60x40", { "60x40", "60", "40", "2", true } },
        PreviewCase { "CustomTiny", { "custom", "0", "0", "0", false } },
        PreviewCase { "CommaGivesThePreset", { "custom", "50,5", "30", "2", true } }),
    [](const auto& row) { return std::string(row.param.name); });

// Shows that the sample is long enough to be limited by the narrow label. If both sizes held the
// whole text, the longest lines would be equal and the preview would not show the effect of the
// size.
TEST(LabelPreviewSizes, AWiderLabelFitsLongerLines)
{
    const json::Object snapshot = preferences::default_preferences();
    const auto longest = [](const std::vector<std::string>& lines) {
        std::size_t widest = 0;
        for (const auto& line : lines) {
            widest = std::max(widest, text::code_point_length(line));
        }
        return widest;
    };
    const auto narrow = label_preview_lines(current_label_values(snapshot, { "40x30", "40", "30", "2", true }), "$");
    const auto wide = label_preview_lines(current_label_values(snapshot, { "60x40", "60", "40", "2", true }), "$");
    EXPECT_LT(longest(narrow), longest(wide));
}

// The current time is passed in, not read from the clock, so the date can be compared exactly.
TEST(A4Sample, FixedDocumentDatedNow)
{
    const DateTime now = make_datetime(2026, 12, 17, 23, 0);
    const DocumentRecord item = a4_sample_document("€", now);
    EXPECT_EQ(item.client, "Cliente Prueba");
    EXPECT_EQ(item.id_str, "TEST");
    EXPECT_EQ(item.type, "VISTA");
    EXPECT_EQ(item.detail, "Servicio de prueba");
    EXPECT_EQ(item.amount_text, "€100.00");
    EXPECT_EQ(item.date, now);
}

} // namespace
} // namespace qor::documents
