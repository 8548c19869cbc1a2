/*
 * Checks the translation tables and the helpers around them: mapping any stored code to a
 * supported language, filling named placeholders, looking texts up by key, and translating Spanish
 * source texts whole or phrase by phrase. The parameterized suites pair a row struct with an empty
 * fixture, and each row carries its input, the expected text and a name. Key and source lookups
 * run against the shipped tables, which are loaded once and shared, while the matching and loading
 * rules are shown on small tables written to a temporary folder. The last tests walk the shipped
 * tables for completeness and call the free functions from several threads.
 */
#include "core/preferences/locales.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/app/config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "testing/temp_dir.hpp"

namespace qor::preferences {
namespace {

namespace fs = std::filesystem;
using json::Value;

// The function-local static loads the tables on first use and keeps them for the later tests. If
// the load throws, the static stays uninitialised and the next caller tries again, so a broken
// table fails the tests that need it rather than the start of the program.
const TranslationTables& shipped_tables()
{
    static const auto tables = TranslationTables::load(config::get_resource_path({ "assets", "i18n" }));
    return tables;
}

struct LanguageCase
{
    // GoogleTest finds this function by argument-dependent lookup and shows the row's name in its
    // messages; without it the row would be printed as raw bytes.
    friend void PrintTo(const LanguageCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    // Also becomes the suffix of the test's name, so it has to be unique within the suite and made
    // of ASCII letters, digits or underscores.
    const char* name;
    // A JSON value rather than a text, so that rows can pass null, a boolean or a number.
    Value code;
    const char* expected;
};

class NormalizeLanguage : public ::testing::TestWithParam<LanguageCase>
{
};

// Case, outer spaces, underscores and the region do not matter: " fr_CA " gives "fr", and "pt-PT"
// gives "pt-BR" because there is one Portuguese table. Whatever is left over, such as "de", null
// or 7, gives "es".
TEST_P(NormalizeLanguage, MapsAnyCodeToOneOfFour)
{
    EXPECT_EQ(normalize_language(GetParam().code), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Codes, NormalizeLanguage, ::testing::Values(
    LanguageCase{"Spanish", Value("es"), "es"},
    LanguageCase{"PortugueseUnderscore", Value("pt_br"), "pt-BR"},
    LanguageCase{"PortugalAlsoBrazilian", Value("pt-PT"), "pt-BR"},
    LanguageCase{"EnglishRegion", Value("EN-us"), "en"},
    LanguageCase{"FrenchCanada", Value(" fr_CA "), "fr"},
    LanguageCase{"German", Value("de"), "es"},
    LanguageCase{"Empty", Value(""), "es"},
    LanguageCase{"Null", Value(nullptr), "es"},
    LanguageCase{"False", Value(false), "es"},
    LanguageCase{"Number", Value(7), "es"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

struct FormatCase
{
    friend void PrintTo(const FormatCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    const char* pattern;
    // May hold more names than the pattern uses; the extra ones are ignored.
    TextValues values;
    const char* expected;
};

class FormatNamed : public ::testing::TestWithParam<FormatCase>
{
};

// Merging is all or nothing: with only a given, "{a} {b}" comes back whole and not as "1 {b}".
// Plain names are the one kind of field accepted, so positions, format specs and attributes also
// return the pattern as it was. An inserted value is not expanded again, which is why "{b}" as the
// value of a stays "{b}".
TEST_P(FormatNamed, MergesOrReturnsTheTemplateUnchanged)
{
    EXPECT_EQ(format_named(GetParam().pattern, GetParam().values), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Templates, FormatNamed, ::testing::Values(
    FormatCase{"Merged", "QR valid for {time}", {{"time", "03:00"}}, "QR valid for 03:00"},
    FormatCase{"SeveralAndUnused", "{a}-{b}-{a}", {{"b", "2"}, {"a", "1"}, {"c", "3"}}, "1-2-1"},
    FormatCase{"MissingValue", "QR valid for {time}", {}, "QR valid for {time}"},
    FormatCase{"OneOfTwoMissing", "{a} {b}", {{"a", "1"}}, "{a} {b}"},
    FormatCase{"EscapedBraces", "{{literal}} {a}", {{"a", "x"}}, "{literal} x"},
    FormatCase{"EscapesWithoutFields", "{{}}", {}, "{}"},
    FormatCase{"Unclosed", "QR {time", {{"time", "1"}}, "QR {time"},
    FormatCase{"LoneClosing", "QR } {time}", {{"time", "1"}}, "QR } {time}"},
    FormatCase{"Positional", "{} and {0}", {{"0", "x"}}, "{} and {0}"},
    FormatCase{"FormatSpec", "{time:>5}", {{"time", "1"}}, "{time:>5}"},
    FormatCase{"Attribute", "{time.hour}", {{"time", "1"}}, "{time.hour}"},
    FormatCase{"Nested", "{a{b}}", {{"a", "1"}, {"b", "2"}}, "{a{b}}"},
    FormatCase{"ValueWithBraces", "{a}", {{"a", "{b}"}}, "{b}"},
    FormatCase{"NoFields", "Sin campos", {}, "Sin campos"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

struct KeyedCase
{
    friend void PrintTo(const KeyedCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    const char* key;
    // Handed to tr as written, so rows such as "pt_BR", "de" and the empty text check how tr
    // itself settles on a language.
    const char* language;
    TextValues values;
    const char* expected;
};

class KeyedTexts : public ::testing::TestWithParam<KeyedCase>
{
};

// A key without an entry comes back as the text, braces included. A missing value leaves the
// placeholder visible instead of failing: the English expiry then reads "QR valid for {time}".
TEST_P(KeyedTexts, ResolveLanguageThenSpanishThenKey)
{
    const auto& row = GetParam();
    EXPECT_EQ(shipped_tables().tr(row.key, row.language, row.values), row.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shipped, KeyedTexts, ::testing::Values(
    KeyedCase{"TitleInFrench", "app.title", "fr", {}, "QOR Rarorive - Windows"},
    KeyedCase{"UnknownKey", "no.such.key", "en", {}, "no.such.key"},
    KeyedCase{"UnknownKeyWithBraces", "no.{such}.key", "en", {}, "no.{such}.key"},
    KeyedCase{"ExpiryMerged", "activation.expiry", "en", {{"time", "03:00"}}, "QR valid for 03:00"},
    KeyedCase{"ExpiryMissingValue", "activation.expiry", "en", {}, "QR valid for {time}"},
    KeyedCase{"ExpirySpanishDefault", "activation.expiry", "es", {{"time", "02:59"}}, "QR válido por 02:59"},
    KeyedCase{"PortugueseUnderscore", "activation.cancel", "pt_BR", {}, "Cancelar"},
    KeyedCase{"UnknownLanguageIsSpanish", "activation.cancel", "de", {}, "Cancelar"},
    KeyedCase{"French", "activation.cancel", "fr", {}, "Annuler"},
    KeyedCase{"EmptyLanguageIsSpanish", "activation.codes_match", "", {}, "Los códigos coinciden"},
    KeyedCase{"AssistantWelcome", "assistant.confirm", "pt-BR", {}, "Confirmar e abrir o WhatsApp"},
    KeyedCase{"BadgeSameEverywhere", "activation.hero_badge", "fr", {}, "QOR VELTO PROFESSIONAL"},
    KeyedCase{"OurEnglish", "activation.regenerate", "en", {}, "Generate another QR"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

struct SourceCase
{
    friend void PrintTo(const SourceCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    // The Spanish text itself, which doubles as the lookup key. Some rows hold bytes that are not
    // valid UTF-8; their literals are split so that a hex escape cannot swallow a following
    // letter, as the D of "Día" would be after \x80.
    const char* value;
    const char* language;
    const char* expected;
};

class SourceTexts : public ::testing::TestWithParam<SourceCase>
{
};

// When the whole text has no entry, known phrases inside it are replaced and the rest is kept, so
// "Mes actual" becomes "Month actual". A phrase must not touch another letter, accented ones
// included: "Mesa" and "Díaé" stay as they are, while a stray invalid byte next to "Mes" does not
// block it. Where two phrases start at the same place the longer one wins, so "Confirmar Venta"
// gives "Confirm sale" and not "Confirm" plus a leftover.
TEST_P(SourceTexts, TranslateExactTextsAndKnownPhrases)
{
    const auto& row = GetParam();
    EXPECT_EQ(shipped_tables().tr_source(row.value, row.language), row.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shipped, SourceTexts, ::testing::Values(
    SourceCase{"Exact", "LOCAL · PRIVADO", "en", "LOCAL · PRIVATE"},
    SourceCase{"SpanishUnchanged", "LOCAL · PRIVADO", "es", "LOCAL · PRIVADO"},
    SourceCase{"EmptyLanguageUnchanged", "Efectivo", "", "Efectivo"},
    SourceCase{"UnknownLanguageIsSpanish", "Efectivo", "de", "Efectivo"},
    SourceCase{"EmptyText", "", "en", ""},
    SourceCase{"NoEntry", "Comparar mes", "en", "Comparar mes"},
    SourceCase{"NoEntryShouted", "CONFIRMACIÓN HUMANA", "fr", "CONFIRMACIÓN HUMANA"},
    SourceCase{"TwoFragmentsAndName", "Error venta: Stock insuficiente: Cable", "en", "Sale error: Insufficient stock: Cable"},
    SourceCase{"PaymentLine", "Pago: Efectivo", "en", "Payment: Cash"},
    SourceCase{"PaymentLineFrench", "Pago: Tarjeta", "fr", "Paiement : Carte"},
    SourceCase{"LongestPhraseWins", "Confirmar Venta", "en", "Confirm sale"},
    SourceCase{"LongestPhraseInsideText", "¿Confirmar Venta?", "en", "¿Confirm sale?"},
    SourceCase{"ShorterPhraseElsewhere", "Confirmar pedido", "en", "Confirm pedido"},
    SourceCase{"NotInsideAWord", "Mesa", "en", "Mesa"},
    SourceCase{"NotAfterALetter", "Promes", "en", "Promes"},
    SourceCase{"WholeWordInText", "Mes actual", "en", "Month actual"},
    SourceCase{"CaseSensitive", "mes", "en", "mes"},
    SourceCase{"AccentedNeighbourIsALetter", "Díaé", "en", "Díaé"},
    SourceCase{"ProductNameFragment", "Funda Efectivo Plus", "pt-BR", "Funda Dinheiro Plus"},
    SourceCase{"Emoji", "✅ Venta Exitosa", "fr", "✅ Vente réussie"},
    SourceCase{"Snack", "Elemento eliminado", "en", "Item deleted"},
    SourceCase{"Period", "Año", "pt-BR", "Ano"},
    SourceCase{"InvalidBytesAroundPhrase", "\xFF" "Mes\xC3", "en", "\xFF" "Month\xC3"},
    SourceCase{"LoneContinuationByte", "\x80" "Día", "fr", "\x80" "Jour"}
), [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

/// Writes four small tables to a folder so that matching rules can be shown on chosen phrases.
class CustomTables : public ::testing::Test
{
protected:
    // Builds one table in the layout the loader expects: an object with "keys" and "sources", each
    // mapping text to text, in a file named after the language code.
    void write(const std::string& language, const json::Object& keys, const json::Object& sources)
    {
        json::Object document;
        document.emplace("keys", Value(keys));
        document.emplace("sources", Value(sources));
        atomic_write(m_dir.path() / (language + ".json"), json::pretty(Value(document)));
    }
    // The other three files are written empty because load refuses a folder that lacks one of
    // them.
    void write_all(const json::Object& sources_en)
    {
        write("es", {}, {});
        write("en", {}, sources_en);
        write("fr", {}, {});
        write("pt-BR", {}, {});
    }

    testing::TempDir m_dir;
};

TEST_F(CustomTables, ReplacedTextIsNotScannedAgain)
{
    // The entries are chained on purpose: a second pass over the output would turn "uno dos" into
    // "tres tres". The phrases "a b" and "b c" share the b, so only one of them can match in "a b
    // c".
    write_all({ { "uno", Value("dos") }, { "dos", Value("tres") }, { "a b", Value("X") }, { "b c", Value("Y") } });
    const auto tables = TranslationTables::load(m_dir.path());
    EXPECT_EQ(tables.tr_source("uno dos", "en"), "dos tres");
    EXPECT_EQ(tables.tr_source("a b c", "en"), "X c"); // left to right: "a b" is taken first
}

TEST_F(CustomTables, PhraseWithoutTranslationStaysSpanish)
{
    // The key exists in Spanish alone, and "Hola" has no French entry, so both kinds of lookup
    // have to cope with a gap in the French table.
    write("es", { { "k", Value("Hola {name}") } }, { { "Hola", Value("Hola") } });
    write("en", {}, { { "Hola", Value("Hello") } });
    write("fr", {}, {});
    write("pt-BR", {}, {});
    const auto tables = TranslationTables::load(m_dir.path());
    EXPECT_EQ(tables.tr_source("Hola mundo", "fr"), "Hola mundo");
    EXPECT_EQ(tables.tr_source("Hola mundo", "en"), "Hello mundo");
    EXPECT_EQ(tables.tr("k", "fr", { { "name", "Ana" } }), "Hola Ana"); // Spanish fallback
}

TEST_F(CustomTables, MissingOrMalformedTablesAreRefused)
{
    write("es", {}, {});
    write("en", {}, {});
    write("fr", {}, {});
    // The Portuguese file is still absent, and one gap is enough to refuse the whole folder.
    EXPECT_THROW(static_cast<void>(TranslationTables::load(m_dir.path())), FileNotFoundError);
    // From here on the file exists but is wrong in a different way each time: "keys" is a list,
    // then a key maps to a number, then the JSON is cut short. Each case gives ValueError, unlike
    // the absent file above.
    atomic_write(m_dir.path() / "pt-BR.json", "{\"keys\": [1]}");
    EXPECT_THROW(static_cast<void>(TranslationTables::load(m_dir.path())), ValueError);
    atomic_write(m_dir.path() / "pt-BR.json", "{\"keys\": {\"a\": 1}}");
    EXPECT_THROW(static_cast<void>(TranslationTables::load(m_dir.path())), ValueError);
    atomic_write(m_dir.path() / "pt-BR.json", "{\"keys\": ");
    EXPECT_THROW(static_cast<void>(TranslationTables::load(m_dir.path())), ValueError);
}

TEST(EmptyTables, FallBackToTheKeyAndTheSourceText)
{
    // A default-constructed object holds no entries, yet lookups on it still return a usable text
    // instead of throwing.
    const TranslationTables tables;
    EXPECT_EQ(tables.tr("activation.expiry", "en", { { "time", "1" } }), "activation.expiry");
    EXPECT_EQ(tables.tr_source("Efectivo", "en"), "Efectivo");
}

// Every screen relies on each Spanish text having its entry in every language.
TEST(ShippedTables, EveryKeyAndSourceTextIsInAllFourLanguages)
{
    const auto& tables = shipped_tables();
    // Both sets collect the union over the languages, so an entry missing from any one table shows
    // up below, whichever table that is.
    std::set<std::string> all_keys;
    std::set<std::string> all_sources;
    for (const auto language : LANGUAGES) {
        for (auto& key : tables.keys(language)) {
            // Moving the strings out is sound only while keys and sources return containers of
            // their own; strings still owned by the tables would be emptied here.
            all_keys.insert(std::move(key));
        }
        for (auto& source : tables.sources(language)) {
            all_sources.insert(std::move(source));
        }
    }
    for (const auto language : LANGUAGES) {
        const auto keys = tables.keys(language);
        const auto sources = tables.sources(language);
        // Compared as sets, so the order in which a table lists its entries does not matter.
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), all_keys) << language;
        EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()), all_sources) << language;
        for (const auto& key : all_keys) {
            // An entry with an empty text would pass the set comparison, so blank results are
            // checked separately.
            EXPECT_FALSE(tables.tr(key, language).empty()) << language << " " << key;
        }
        for (const auto& source : all_sources) {
            EXPECT_FALSE(tables.tr_source(source, language).empty()) << language << " " << source;
        }
    }
    // The Spanish table maps each source text to itself.
    for (const auto& source : all_sources) {
        EXPECT_EQ(tables.tr_source(source, "es"), source);
    }
    // This is a lower bound, so new keys elsewhere do not disturb it, whereas the activation count
    // below is exact and has to change together with the table.
    EXPECT_GE(all_keys.size(), 44U);
    std::size_t activation_keys = 0;
    for (const auto& key : all_keys) {
        // With a start position of 0, rfind can match at the beginning only, which makes this a
        // prefix test.
        activation_keys += key.rfind("activation.", 0) == 0 ? 1 : 0;
    }
    // The access screen's 39 texts, and four more that name why an access could not be made (a stored link
    // that did not open, any other failure) instead of blaming the network for everything.
    EXPECT_EQ(activation_keys, 43U);
}

TEST(ShippedTables, TranslatedTextsDifferFromSpanishWhereTheyShould)
{
    const auto& tables = shipped_tables();
    // Keys allowed to read the same in English and Spanish. A new key whose two texts are rightly
    // equal has to be added here.
    const std::set<std::string> same_everywhere {
        "app.title", "activation.hero_badge", "activation.feature.vistrel_title", "activation.whatsapp"
    };
    for (const auto& key : tables.keys("es")) {
        if (same_everywhere.count(key) != 0) {
            continue;
        }
        // Because tr falls back to Spanish, equal texts can also mean that the English entry is
        // absent.
        EXPECT_NE(tables.tr(key, "en"), tables.tr(key, "es")) << key << " has no English text of its own";
    }
}

TEST(ShippedTables, LoadedOnceAndReadFromManyThreads)
{
    EXPECT_EQ(tr("app.title", "fr"), "QOR Rarorive - Windows");
    // Equal addresses show that repeated calls share one object instead of loading the tables
    // again.
    EXPECT_EQ(&translation_tables(), &translation_tables());
    std::vector<std::thread> threads;
    // Each thread counts in its own slot and the vector is not resized while they run, so no lock
    // is needed.
    std::vector<int> wrong(4, 0);
    for (std::size_t i = 0; i < wrong.size(); ++i) {
        threads.emplace_back([&wrong, i] {
            for (int round = 0; round < 200; ++round) {
                if (tr_source("Pago: Efectivo", "en") != "Payment: Cash"
                    || tr("activation.expiry", "fr", { { "time", "01:00" } }) != "QR valide pendant 01:00") {
                    ++wrong[i];
                }
            }
        });
    }
    // Joining comes before the counts are read: it makes the threads' writes visible here, and
    // destroying a thread that is still joinable would end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
} // namespace qor::preferences
