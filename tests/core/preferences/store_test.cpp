/*
 * Drives PreferenceStore through its life on a real file in a fresh data directory: coercing
 * values, loading, reading, updating, saving and telling listeners. A table of rows checks
 * coerce_preference by itself, and the store tests then rely on the same rules when values come
 * from the file or from update. A test that needs a file in place writes it before building the
 * store, because loading happens in the constructor, and a second store on the same path shows
 * what was really saved. LogCapture listens on the preference logger for the test that counts
 * messages. The last test runs readers against a writer to check that each update appears as a
 * whole.
 */
#include "core/preferences/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "settings_file_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace qor::preferences {
namespace {

namespace fs = std::filesystem;
using json::Value;

using PreferenceStoreTest = SettingsFileTest;

// ---------------------------------------------------------------------------------------------------
// Coercion: one row per rule and edge, from every kind of source value.

struct CoercionCase
{
    friend void PrintTo(const CoercionCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    const char* key;
    Value input;
    Value expected;
};

class PreferenceCoercion : public ::testing::TestWithParam<CoercionCase>
{
};

TEST_P(PreferenceCoercion, CoercesToTheKeysRule)
{
    const auto& row = GetParam();
    // The key picks the rule, so the same input can end differently: 1e30 is clamped to 300 for
    // assistant_voice_rate, which has a range, but gives 0 for assistant_voice_id, which has none.
    // Text that can't be read as a finite number gives the key's default, as nan does with 80 for
    // receipt_paper_mm.
    const auto result = coerce_preference(row.key, row.input);
    // Comparing kinds separately catches an integer left where a decimal belongs, such as 40 for
    // 40.0, however == treats the two.
    EXPECT_EQ(result.kind(), row.expected.kind()) << json::canonical(result);
    EXPECT_EQ(result, row.expected) << json::canonical(result);
}

// Wraps the items in one array Value. Naming json::Array keeps list({}) an empty array and a
// one-item list a list, not the item itself.
Value list(std::initializer_list<Value> items)
{
    return Value(json::Array(items));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AllKinds, PreferenceCoercion, ::testing::Values(
    // text: text form, null is "", nothing trimmed
    CoercionCase{"TextKeptUntrimmed", "store_name", Value("  Taller Ñandú  "), Value("  Taller Ñandú  ")},
    CoercionCase{"TextFromNull", "store_name", Value(nullptr), Value("")},
    CoercionCase{"TextFromInteger", "currency_code", Value(42), Value("42")},
    CoercionCase{"TextFromFloat", "label_profile", Value(2.0), Value("2.0")},
    CoercionCase{"TextFromBool", "printer_name", Value(true), Value("True")},
    CoercionCase{"TextFromList", "assistant_name", list({Value("a"), Value(1)}), Value("['a', 1]")},
    // integer: float reading, truncation, clamping
    CoercionCase{"IntegerClampedHigh", "receipt_logo_width_percent", Value(120), Value(95)},
    CoercionCase{"IntegerClampedLow", "receipt_logo_width_percent", Value(3), Value(20)},
    CoercionCase{"IntegerTextClamped", "invoice_header_font_pt", Value("7"), Value(8)},
    CoercionCase{"IntegerRateClamped", "assistant_voice_rate", Value(20), Value(80)},
    CoercionCase{"IntegerFractionDigitsClamped", "currency_fraction_digits", Value(9), Value(4)},
    CoercionCase{"IntegerTruncatedWithoutRange", "receipt_paper_mm", Value("58.9"), Value(58)},
    CoercionCase{"IntegerNegativeTruncatesTowardZero", "receipt_paper_mm", Value(-3.7), Value(-3)},
    CoercionCase{"IntegerFromFloat", "invoice_logo_width_px", Value(150.99), Value(150)},
    CoercionCase{"IntegerFromBool", "assistant_voice_id", Value(true), Value(1)},
    CoercionCase{"IntegerUnparsableText", "invoice_body_font_pt", Value("1,5"), Value(10)},
    CoercionCase{"IntegerNaNText", "receipt_paper_mm", Value("nan"), Value(80)},
    CoercionCase{"IntegerInfinity", "receipt_paper_mm", Value(std::numeric_limits<double>::infinity()), Value(80)},
    CoercionCase{"IntegerHugeWithoutRange", "assistant_voice_id", Value(1e30), Value(0)},
    CoercionCase{"IntegerHugeClamped", "assistant_voice_rate", Value(1e30), Value(300)},
    CoercionCase{"IntegerFromNull", "receipt_paper_mm", Value(nullptr), Value(80)},
    CoercionCase{"IntegerFromList", "receipt_paper_mm", list({Value(58)}), Value(80)},
    // decimal: float reading, at least 0.0
    CoercionCase{"DecimalRaisedToZero", "label_gap_mm", Value(-3), Value(0.0)},
    CoercionCase{"DecimalUnparsable", "label_width_mm", Value("abc"), Value(50.0)},
    CoercionCase{"DecimalFromInteger", "label_height_mm", Value(40), Value(40.0)},
    CoercionCase{"DecimalFromText", "receipt_feed_gap_mm", Value(" 2.5 "), Value(2.5)},
    CoercionCase{"DecimalZeroStaysZero", "label_width_mm", Value(0.0), Value(0.0)},
    CoercionCase{"DecimalNegativeZero", "label_gap_mm", Value(-0.0), Value(0.0)},
    CoercionCase{"DecimalInfinityText", "label_gap_mm", Value("inf"), Value(2.0)},
    // boolean: loose texts, else truth value
    CoercionCase{"BooleanSiWithBlanks", "receipt_manual_cut", Value(" Sí "), Value(true)},
    CoercionCase{"BooleanNoText", "receipt_manual_cut", Value("no"), Value(false)},
    CoercionCase{"BooleanFalseText", "label_manual_cut", Value("false"), Value(false)},
    CoercionCase{"BooleanOnText", "reduce_motion", Value("ON"), Value(true)},
    CoercionCase{"BooleanOne", "receipt_manual_cut", Value(1), Value(true)},
    CoercionCase{"BooleanZero", "label_manual_cut", Value(0), Value(false)},
    CoercionCase{"BooleanNonEmptyList", "business_type_configured", list({Value(0)}), Value(true)},
    CoercionCase{"BooleanNull", "assistant_voice_enabled", Value(nullptr), Value(false)},
    // colour
    CoercionCase{"ColourName", "accent_color", Value("red"), Value("#2863B8")},
    CoercionCase{"ColourUpperCased", "accent_color", Value("#abcdef"), Value("#ABCDEF")},
    CoercionCase{"ColourTrimmed", "accent_color", Value(" #1b8a70 "), Value("#1B8A70")},
    CoercionCase{"ColourWithoutHash", "accent_color", Value("abcdef"), Value("#2863B8")},
    CoercionCase{"ColourBadDigit", "accent_color", Value("#abcdeg"), Value("#2863B8")},
    CoercionCase{"ColourWithAlpha", "accent_color", Value("#FFabcdef"), Value("#2863B8")},
    // language
    CoercionCase{"LanguageUnderscore", "language", Value("pt_br"), Value("pt-BR")},
    CoercionCase{"LanguageRegionTag", "language", Value("EN-us"), Value("en")},
    CoercionCase{"LanguageUnknown", "language", Value("de"), Value("es")},
    CoercionCase{"LanguageNull", "language", Value(nullptr), Value("es")},
    // region
    CoercionCase{"RegionUpperCased", "region_code", Value(" us "), Value("US")},
    CoercionCase{"RegionUnlistedTwoLetters", "region_code", Value("de"), Value("DE")},
    CoercionCase{"RegionThreeLetters", "region_code", Value("USA"), Value("DO")},
    CoercionCase{"RegionDigits", "region_code", Value("12"), Value("DO")},
    // calling code
    CoercionCase{"CallingCodeText", "calling_code", Value("52"), Value("52")},
    CoercionCase{"CallingCodeInteger", "calling_code", Value(1809), Value("1809")},
    CoercionCase{"CallingCodeWithPlus", "calling_code", Value("+52"), Value("1")},
    CoercionCase{"CallingCodeTooLong", "calling_code", Value("12345"), Value("1")},
    CoercionCase{"CallingCodeEmpty", "calling_code", Value(""), Value("1")},
    // business type and module list
    CoercionCase{"BusinessTypeTrimmed", "business_type", Value(" Hybrid "), Value("hybrid")},
    CoercionCase{"BusinessTypeUnknown", "business_type", Value("shop"), Value("hybrid")},
    CoercionCase{"BusinessTypeCommerce", "business_type", Value("GENERAL_COMMERCE"), Value("general_commerce")},
    CoercionCase{"ModulesNormalised", "business_disabled_modules",
                 list({Value("Status"), Value("repairs"), Value("status"), Value("stock"), Value(7)}),
                 list({Value("repairs"), Value("status")})},
    CoercionCase{"ModulesFromText", "business_disabled_modules", Value("repairs"), list({})},
    // theme
    CoercionCase{"ThemeLight", "theme_mode", Value(" LIGHT "), Value("light")},
    CoercionCase{"ThemeOther", "theme_mode", Value("blue"), Value("dark")}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST(PreferenceTable, DefaultsAreAlreadyCoercedAndKeysUnique)
{
    EXPECT_EQ(DEFAULT_PREFERENCES.size(), KNOWN_PREFERENCE_KEY_COUNT);
    EXPECT_LT(KNOWN_PREFERENCE_KEY_COUNT, PREFERENCE_KEY_COUNT);
    const auto defaults = default_preferences();
    EXPECT_EQ(defaults.size(), DEFAULT_PREFERENCES.size()); // no key twice
    for (const auto& [key, value] : defaults) {
        // A default must pass through its own rule unchanged. Otherwise saving and loading it
        // would turn it into another value, and the fallback for bad input would itself break the
        // rule.
        const auto coerced = coerce_preference(key, value);
        EXPECT_EQ(coerced.kind(), value.kind()) << key;
        EXPECT_EQ(coerced, value) << key;
    }
    for (const auto& mirror : MIRROR_KEYS) {
        EXPECT_NE(find_preference(mirror.preference_key), nullptr) << mirror.preference_key;
    }
    // Unlike the store, which skips keys it doesn't know, the bare coercion has no rule to apply
    // and throws.
    EXPECT_THROW(static_cast<void>(coerce_preference("no_such_key", Value(1))), KeyError);
}

// ---------------------------------------------------------------------------------------------------
// Loading the file.

TEST_F(PreferenceStoreTest, NoFileGivesEveryDefault)
{
    // Built without arguments, the store finds its path inside the fixture's data directory. The
    // folder is there once it is built but the file is not; that appears with the first persisted
    // change.
    PreferenceStore store;
    EXPECT_EQ(store.path(), settings_path());
    EXPECT_TRUE(fs::is_directory(settings_path().parent_path()));
    const auto values = store.snapshot();
    EXPECT_EQ(values, default_preferences());
    EXPECT_EQ(values.at("language"), Value("es"));
    EXPECT_EQ(values.at("theme_mode"), Value("dark"));
    EXPECT_EQ(values.at("accent_color"), Value("#2863B8"));
    EXPECT_EQ(values.at("currency_code"), Value("DOP"));
    EXPECT_EQ(values.at("currency_symbol"), Value("$"));
    EXPECT_EQ(values.at("store_name"), Value("Mi negocio"));
    EXPECT_EQ(values.at("business_type"), Value("hybrid"));
    EXPECT_EQ(values.at("business_disabled_modules"), Value::array());
    EXPECT_FALSE(fs::exists(settings_path()));
}

TEST_F(PreferenceStoreTest, BadFilesLeaveTheDefaults)
{
    // Malformed text, a document that isn't an object, an empty file and a byte order mark before
    // sound JSON are each refused whole. Nothing is picked out of them, so language stays es even
    // where en could be read.
    const std::vector<std::pair<const char*, std::string>> files {
        { "NotJson", "{language: en" },
        { "NotAnObject", R"(["language", "en"])" },
        { "Empty", "" },
        { "ByteOrderMark", "\xEF\xBB\xBF{\"language\": \"en\"}" },
    };
    for (const auto& [name, text] : files) {
        write_settings(text);
        PreferenceStore store;
        EXPECT_EQ(store.snapshot(), default_preferences()) << name;
    }
    fs::remove(settings_path());
    fs::create_directory(settings_path()); // unreadable as a file
    PreferenceStore store;
    EXPECT_EQ(store.snapshot(), default_preferences());
}

/// Collects what the preference store logs while the capture lives.
class LogCapture
{
public:
    // The members are set up in declaration order, so the previous handlers are copied before the
    // collector joins them. Those handlers stay attached and keep receiving records during the
    // capture.
    LogCapture()
        : m_logger(logging::get_logger("qor_rarorive.preferences"))
        , m_previous(m_logger.handlers())
        , m_handler(std::make_shared<Collector>())
    {
        m_logger.add_handler(m_handler);
    }
    // Puts the logger back by clearing it and adding the saved handlers again, which removes the
    // collector too. Handlers that others add while the capture lives are dropped as well, so
    // overlapping captures must end in reverse order of their start.
    ~LogCapture()
    {
        m_logger.clear_handlers();
        for (const auto& handler : m_previous) {
            m_logger.add_handler(handler);
        }
    }
    // A copy would run the restoring destructor a second time, wiping whatever had been attached
    // since the first.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const
    {
        const std::lock_guard lock(m_handler->mutex);
        return m_handler->lines;
    }

private:
    struct Collector final : logging::Handler
    {
        // Takes the same lock as lines(), so a record arriving on another thread can't change the
        // vector while it is being copied.
        void handle(const logging::LogRecord& record) override
        {
            const std::lock_guard lock(mutex);
            lines.push_back(record.message);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };

    logging::Logger& m_logger;
    std::vector<std::shared_ptr<logging::Handler>> m_previous;
    std::shared_ptr<Collector> m_handler;
};

TEST_F(PreferenceStoreTest, UnusableFileIsLoggedAndKeptBeforeTheFirstWriteReplacesIt)
{
    // Each row fails for a different reason. Latin1Byte holds a lone E9 byte, which isn't valid
    // UTF-8, and the last row has 4,194,304 filler characters plus the JSON around them, so it is
    // well-formed but just over 4 MiB.
    const std::vector<std::pair<const char*, std::string>> files {
        { "Truncated", R"({"language": "en", "store_name": "Tall)" },
        { "ByteOrderMark", "\xEF\xBB\xBF{\"language\": \"en\"}" },
        { "Latin1Byte", "{\"store_name\": \"Caf\xE9\"}" },
        { "NotAnObject", R"(["language", "en"])" },
        { "OverTheSizeLimit", "{\"store_terms\": \"" + std::string(4 * 1024 * 1024, 'x') + "\"}" },
    };
    // A clock that stands still makes the time stamp in the kept file's name predictable, and lets
    // two files collide on it further down.
    const ManualClock clock(make_datetime(2026, 12, 17, 9, 30, 15));
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        // Every row gets the same time stamp, so the copy kept for the row before must go, or this
        // row's copy would be given a numbered name.
        fs::remove_all(settings_path().parent_path());
        write_settings(text);
        // Must be in place before the store is built, because the unusable file is reported while
        // loading.
        const LogCapture capture;
        PreferenceStore store(settings_path(), clock);
        EXPECT_EQ(store.snapshot(), default_preferences());
        EXPECT_EQ(capture.lines().size(), 1U) << "the unusable file is logged once";
        EXPECT_EQ(read_file(settings_path()), text) << "nothing is touched before a write";

        EXPECT_EQ(store.set("language", Value("fr")).size(), 1U);
        const fs::path kept = settings_path().string() + ".bad-20261217T093015Z";
        EXPECT_EQ(read_file(kept), text);
        EXPECT_EQ(json::parse(read_file(settings_path())).at("language"), Value("fr"));
        // Only the first write sets the file aside.
        EXPECT_EQ(store.set("language", Value("en")).size(), 1U);
        EXPECT_EQ(read_file(kept), text);
    }

    // A second unusable file in the same second does not replace the first one kept.
    write_settings("{");
    // The loop's last row left its kept copy in the folder and the clock hasn't moved, so the
    // plain name is taken and the new copy gets -1 at its end.
    PreferenceStore again(settings_path(), clock);
    EXPECT_EQ(again.set("language", Value("pt")).size(), 1U);
    EXPECT_EQ(read_file(settings_path().string() + ".bad-20261217T093015Z-1"), "{");

    // A missing file is a first start: nothing is kept, nothing logged.
    fs::remove_all(settings_path().parent_path());
    PreferenceStore fresh(settings_path(), clock);
    EXPECT_EQ(fresh.set("language", Value("fr")).size(), 1U);
    // One entry means just settings.json: no kept copy and no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_path().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PreferenceStoreTest, LoneSurrogatesReadAsReplacementCharactersSoLaterSavesWork)
{
    // JSON can escape half a surrogate pair, but UTF-8 has no valid form for it. Each half is
    // replaced with U+FFFD, bytes EF BF BD, on loading; held as it was read, it would be in the
    // way of the next save, even one that changes another key.
    write_settings(R"({"store_name": "Taller \ud800 Centro", "store_terms": "\udfff"})");
    PreferenceStore store;
    EXPECT_EQ(store.get("store_name"), Value("Taller \xEF\xBF\xBD Centro"));
    EXPECT_EQ(store.set("language", Value("en")).size(), 1U);
    PreferenceStore reread;
    EXPECT_EQ(reread.get("language"), Value("en"));
    EXPECT_EQ(reread.get("store_terms"), Value("\xEF\xBF\xBD"));
}

TEST_F(PreferenceStoreTest, FileValuesAreCoercedAndUnknownKeysIgnored)
{
    // A key that is present is coerced even when its value is null, so store_name becomes empty
    // text and not its default Mi negocio. Keys the file leaves out keep their defaults, which is
    // why the snapshot still has the full count.
    write_settings(R"({"language": "EN-us", "receipt_logo_width_percent": 120, "accent_color": "#abcdef",
                      "label_gap_mm": -3, "no_such_key": 1, "store_name": null})");
    PreferenceStore store;
    EXPECT_EQ(store.get("language"), Value("en"));
    EXPECT_EQ(store.get("receipt_logo_width_percent"), Value(95));
    EXPECT_EQ(store.get("accent_color"), Value("#ABCDEF"));
    EXPECT_EQ(store.get("label_gap_mm"), Value(0.0));
    EXPECT_EQ(store.get("store_name"), Value(""));
    EXPECT_EQ(store.snapshot().count("no_such_key"), 0U);
    EXPECT_EQ(store.snapshot().size(), KNOWN_PREFERENCE_KEY_COUNT);
}

// ---------------------------------------------------------------------------------------------------
// Reading.

TEST_F(PreferenceStoreTest, GetFallsBackOnlyForUnknownKeys)
{
    PreferenceStore store;
    EXPECT_EQ(store.get("no_such_key", Value("x")), Value("x"));
    EXPECT_EQ(store.get("no_such_key"), Value(nullptr));
    EXPECT_EQ(store.get("language", Value("x")), Value("es"));
    static_cast<void>(store.set("store_name", Value("")));
    EXPECT_EQ(store.get("store_name", Value("fallback")), Value("")); // an empty value is still held
}

TEST_F(PreferenceStoreTest, SnapshotsAndValuesAreIndependentCopies)
{
    PreferenceStore store;
    static_cast<void>(store.set("business_disabled_modules", list({ Value("repairs") })));
    auto copy = store.snapshot();
    // Changes the nested list, not just the top-level entry, since a shallow copy would let this
    // reach the store's own list.
    copy.at("business_disabled_modules").push_back(Value("status"));
    copy.at("language") = Value("fr");
    auto modules = store.get("business_disabled_modules");
    modules.push_back(Value("vistrel"));
    EXPECT_EQ(store.get("business_disabled_modules"), list({ Value("repairs") }));
    EXPECT_EQ(store.get("language"), Value("es"));

    const auto before = store.snapshot();
    static_cast<void>(store.set("language", Value("fr")));
    EXPECT_EQ(before.at("language"), Value("es"));
}

// ---------------------------------------------------------------------------------------------------
// Updating.

TEST_F(PreferenceStoreTest, UpdateReturnsOnlyChangedKeysInArgumentOrder)
{
    PreferenceStore store;
    // The unknown key is skipped and the dollar sign is already the default, which leaves three
    // changes out of six entries.
    const auto changed = store.update({
        { "theme_mode", Value("light") },
        { "no_such_key", Value(1) },
        { "receipt_paper_mm", Value("80") }, // equal to the stored 80 after coercion
        { "language", Value("pt_BR") },
        { "accent_color", Value("#00ff00") },
        { "currency_symbol", Value("$") },
    });
    // The values are the coerced ones. theme_mode comes before language here, the reverse of the
    // table, so this order can only come from the arguments.
    const PreferenceValues expected {
        { "theme_mode", Value("light") },
        { "language", Value("pt-BR") },
        { "accent_color", Value("#00FF00") },
    };
    EXPECT_EQ(changed, expected);
}

TEST_F(PreferenceStoreTest, UpdateWithoutChangeWritesAndAnnouncesNothing)
{
    PreferenceStore store;
    int calls = 0;
    auto remove = store.subscribe([&calls](const PreferenceValues&, const json::Object&) { ++calls; });

    // Nothing, an unknown key, and values that become equal only by coercion: ES turns into es and
    // #2863b8 into #2863B8, both the defaults. The comparison with the held value therefore has to
    // follow coercion.
    const std::vector<PreferenceValues> no_change {
        {},
        { { "no_such_key", Value(1) } },
        { { "receipt_paper_mm", Value("80") } },
        { { "language", Value("ES") }, { "accent_color", Value("#2863b8") } },
    };
    for (const auto& values : no_change) {
        EXPECT_TRUE(store.update(values).empty());
    }
    EXPECT_FALSE(fs::exists(settings_path()));
    EXPECT_EQ(calls, 0);

    // With a file in place, an update that changes nothing leaves its bytes alone.
    static_cast<void>(store.set("language", Value("en")));
    ASSERT_TRUE(fs::exists(settings_path()));
    // The trailing blank and the single key are not how the store writes, so a rewrite would alter
    // these bytes. The held language is en as well, which leaves the update below nothing to
    // change.
    write_settings("{\"language\": \"en\"} ");
    EXPECT_TRUE(store.update({ { "language", Value("en") } }).empty());
    EXPECT_EQ(read_file(settings_path()), "{\"language\": \"en\"} ");
    EXPECT_EQ(calls, 1);
    remove();
}

TEST_F(PreferenceStoreTest, PersistedValuesReachANewStoreOnTheSameFile)
{
    {
        PreferenceStore store;
        static_cast<void>(store.update({ { "printer_name", Value("Caja 1") },
            { "label_width_mm", Value(0.0) },
            { "business_disabled_modules", list({ Value("warranties") }) },
            { "store_name", Value("Taller Ñandú \"Centro\"") } }));
        // Comes after the persisted update, so no later write in this scope can carry fr into the
        // file; the reopened store reads es.
        static_cast<void>(store.set("language", Value("fr"), false)); // held in memory only
    }
    PreferenceStore reopened;
    EXPECT_EQ(reopened.get("printer_name"), Value("Caja 1"));
    EXPECT_EQ(reopened.get("label_width_mm"), Value(0.0));
    EXPECT_EQ(reopened.get("business_disabled_modules"), list({ Value("warranties") }));
    EXPECT_EQ(reopened.get("store_name"), Value("Taller Ñandú \"Centro\""));
    EXPECT_EQ(reopened.get("language"), Value("es"));
}

TEST_F(PreferenceStoreTest, FileHoldsEveryKeyInTableOrderAsReadableJson)
{
    PreferenceStore store;
    static_cast<void>(store.update({ { "store_name", Value("Taller Ñandú") },
        { "business_disabled_modules", list({ Value("status"), Value("repairs") }) } }));
    const auto text = read_file(settings_path());
    EXPECT_NE(text.find("\"store_name\": \"Taller Ñandú\""), std::string::npos) << text;
    EXPECT_EQ(text.rfind("{\n  \"language\": \"es\",\n  \"theme_mode\": \"dark\",", 0), 0U) << text;
    std::size_t previous = 0;
    for (const auto& definition : DEFAULT_PREFERENCES) {
        // The quotes and colon make the match exact: business_type can't be found inside
        // business_type_configured. The first key sits at offset 4, after the brace, newline and
        // two blanks, so it too is greater than the starting 0.
        const auto at = text.find("\"" + std::string(definition.key) + "\":");
        ASSERT_NE(at, std::string::npos) << definition.key;
        EXPECT_GT(at, previous) << definition.key;
        previous = at;
    }
    const auto document = json::parse(text);
    EXPECT_EQ(document.as_object(), store.snapshot());
    EXPECT_EQ(document.at("business_disabled_modules"), list({ Value("repairs"), Value("status") }));
    // The kinds must survive the file: a gap of 2.0 has to be written with its fraction, or it
    // would read back as an integer.
    EXPECT_TRUE(document.at("label_gap_mm").is_float());
    EXPECT_TRUE(document.at("receipt_paper_mm").is_int());
}

TEST_F(PreferenceStoreTest, FailedWriteThrowsWithTheNewValueHeldAndNoListenerCalled)
{
    PreferenceStore store;
    int calls = 0;
    auto remove = store.subscribe([&calls](const PreferenceValues&, const json::Object&) { ++calls; });
    // Made after the store is built, so loading sees no file and only the write fails.
    fs::create_directory(settings_path()); // the file cannot be replaced by a rename

    EXPECT_THROW(static_cast<void>(store.set("language", Value("en"))), OSError);
    // The failed write isn't rolled back in memory, so the store and the file differ until a later
    // save succeeds, and a caller that catches the error must expect the new value.
    EXPECT_EQ(store.get("language"), Value("en"));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::is_directory(settings_path()));
    for (const auto& entry : fs::directory_iterator(settings_path().parent_path())) {
        EXPECT_EQ(entry.path(), settings_path()) << "temporary file left behind";
    }

    // Without persisting nothing is written, so the same change of another key goes through.
    EXPECT_EQ(store.set("theme_mode", Value("light"), false).size(), 1U);
    // Listeners follow changes in memory, not writes: the unpersisted change is announced, the
    // failed one was not.
    EXPECT_EQ(calls, 1);
    remove();
}

TEST_F(PreferenceStoreTest, RemovedFolderIsMadeAgainAndABlockedOneIsAnOSError)
{
    PreferenceStore store;
    fs::remove_all(settings_path().parent_path());
    EXPECT_EQ(store.set("language", Value("fr")).size(), 1U);
    EXPECT_TRUE(fs::exists(settings_path()));

    fs::remove_all(settings_path().parent_path());
    // With a plain file at the folder's path, neither the folder nor the file in it can be made,
    // and that surfaces as the same error type as a failed write.
    atomic_write(settings_path().parent_path(), "a file where the folder was");
    EXPECT_THROW(static_cast<void>(store.set("language", Value("en"))), OSError);
    EXPECT_EQ(store.get("language"), Value("en"));
}

TEST_F(PreferenceStoreTest, ListenersRunInOrderWithCopiesAndTheirErrorsAreIgnored)
{
    PreferenceStore store;
    std::vector<std::string> calls;
    PreferenceValues seen_changed;
    json::Object seen_snapshot;
    // A failing listener must stop neither those after it nor the update. The next one throws an
    // int, so catching std::exception alone wouldn't be enough.
    auto first = store.subscribe([&](const PreferenceValues&, const json::Object&) {
        calls.emplace_back("first");
        throw std::runtime_error("listener failure");
    });
    auto second = store.subscribe([&](const PreferenceValues&, const json::Object&) {
        calls.emplace_back("second");
        throw 42; // not even an exception class
    });
    auto third = store.subscribe([&](const PreferenceValues& changed, const json::Object& snapshot) {
        calls.emplace_back("third");
        seen_changed = changed;
        seen_snapshot = snapshot;
        // A listener may read and write the store: the lock is no longer held.
        EXPECT_EQ(store.get("theme_mode"), Value("light"));
    });

    const auto changed = store.update({ { "theme_mode", Value("light") }, { "reduce_motion", Value("yes") } });
    EXPECT_EQ((std::vector<std::string> { "first", "second", "third" }), calls);
    EXPECT_EQ(seen_changed, changed);
    EXPECT_EQ(seen_snapshot, store.snapshot());

    second();
    second(); // removing twice is harmless
    calls.clear();
    static_cast<void>(store.set("language", Value("en")));
    // Removing second doesn't disturb the order of the rest, and first is still called although it
    // threw before.
    EXPECT_EQ((std::vector<std::string> { "first", "third" }), calls);
    first();
    third();
}

TEST_F(PreferenceStoreTest, RemoverOutlivingTheStoreIsHarmless)
{
    // Counts the listener's owners: the captured copy adds to use_count while the store holds the
    // listener, and the count must be back at 1 once the store is gone, even though the remover
    // still exists.
    const auto token = std::make_shared<int>(0);
    std::function<void()> remove;
    {
        PreferenceStore store;
        remove = store.subscribe([token](const PreferenceValues&, const json::Object&) {});
    }
    EXPECT_EQ(token.use_count(), 1) << "the listener goes with its store, not with its remover";

    // A store made afterwards often reuses the freed memory and numbers its listeners alike: the old
    // remover must not reach into it.
    PreferenceStore later;
    int calls = 0;
    auto remove_later = later.subscribe([&calls](const PreferenceValues&, const json::Object&) { ++calls; });
    remove();
    static_cast<void>(later.set("language", Value("en")));
    EXPECT_EQ(calls, 1);
    remove_later();
}

TEST_F(PreferenceStoreTest, UpdateFromAJsonObject)
{
    PreferenceStore store;
    // store_name is written first but comes back second, as the update follows the parsed object's
    // order and not the text's. The extra key is dropped like any unknown one.
    const auto pushed = json::parse(R"({"store_name": "Taller", "currency_symbol": "RD$", "extra": true})");
    EXPECT_EQ(store.update(to_preference_values(pushed.as_object())),
        (PreferenceValues { { "currency_symbol", Value("RD$") }, { "store_name", Value("Taller") } }));
}

TEST_F(PreferenceStoreTest, SetIsAnUpdateOfOneKey)
{
    PreferenceStore store;
    // 30.5 loses its fraction and is clamped to the upper limit 24. The next check relies on this,
    // as the text 24 then equals the held value.
    EXPECT_EQ(store.set("invoice_header_font_pt", Value(30.5)),
        (PreferenceValues { { "invoice_header_font_pt", Value(24) } }));
    EXPECT_TRUE(store.set("invoice_header_font_pt", Value("24")).empty());
    EXPECT_TRUE(store.set("no_such_key", Value(1)).empty());
}

// ---------------------------------------------------------------------------------------------------
// Threads: readers never see a value that is half of one update and half of another.

TEST_F(PreferenceStoreTest, ReadersOnWorkerThreadsNeverSeeTornValues)
{
    PreferenceStore store;
    // The two states differ in every key they set, so a snapshot that mixes them matches neither.
    // The names and lists also differ in length.
    const std::vector<PreferenceValues> states {
        { { "store_name", Value("Tienda A") },
            { "currency_code", Value("DOP") },
            { "business_disabled_modules", list({ Value("repairs") }) } },
        { { "store_name", Value("Tienda B con un nombre bastante más largo que el anterior") },
            { "currency_code", Value("USD") },
            { "business_disabled_modules", list({ Value("status"), Value("vistrel"), Value("warranties") }) } },
    };
    const auto matches = [](const json::Object& snapshot, const PreferenceValues& state) {
        for (const auto& [key, value] : state) {
            if (snapshot.at(key) != value) {
                return false;
            }
        }
        return true;
    };
    // Has to happen before the readers start, or they would see the defaults, match neither state
    // and count them as torn.
    static_cast<void>(store.update(states[0], false));

    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::atomic<long> reads { 0 };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // Readers only add to atomic counters; the assertions run on the main thread once they
        // have been joined.
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto snapshot = store.snapshot();
                if (!matches(snapshot, states[0]) && !matches(snapshot, states[1])) {
                    ++torn;
                }
                // A single value read by itself must also be wholly old or wholly new. The text is
                // copied in this statement, while the Value that get returned still exists.
                const auto name = store.get("store_name").as_string();
                if (name != "Tienda A" && name != states[1][0].second.as_string()) {
                    ++torn;
                }
                ++reads;
            }
        });
    }
    std::atomic<int> notified { 0 };
    auto remove = store.subscribe([&notified](const PreferenceValues&, const json::Object&) { ++notified; });
    for (int round = 0; round < 400; ++round) {
        // Round 0 moves to states[1] and each later round switches, so all 400 updates change
        // something and are announced. Rounds 0, 50 and so on to 350 are saved; they are even, so
        // each of those writes holds states[1], although round 399 leaves states[0] in memory.
        static_cast<void>(store.update(states[(round + 1) % 2], round % 50 == 0));
    }
    // The readers loop until this is set, and a std::thread destroyed without being joined would
    // end the program.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    remove();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(notified.load(), 400);
    EXPECT_TRUE(matches(PreferenceStore().snapshot(), states[1])); // the last persisted round
}

} // namespace
} // namespace qor::preferences
