#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/json.hpp"

/// The interface languages and the two translation tables: keyed texts (`tr`) and Spanish source texts
/// (`tr_source`). Tables are data files, one per language, read once; reading them is thread-safe.
namespace qor::preferences {

/// The four interface languages; "es" is the source language and the default.
inline constexpr std::array<std::string_view, 4> LANGUAGES { "es", "en", "fr", "pt-BR" };
inline constexpr std::string_view DEFAULT_LANGUAGE = "es";

/// "pt-BR" for a code starting with "pt", "en" for "en...", "fr" for "fr...", else "es" (the code's text
/// form with "_" read as "-", trimmed and lower-cased; a false-like value counts as "").
[[nodiscard]] std::string normalize_language(std::string_view code);
[[nodiscard]] std::string normalize_language(const json::Value& code);
[[nodiscard]] inline std::string normalize_language(const std::string& code)
{
    return normalize_language(std::string_view(code));
}
[[nodiscard]] inline std::string normalize_language(const char* code)
{
    return normalize_language(std::string_view(code));
}

/// Named values merged into a keyed text's "{name}" fields.
using TextValues = std::vector<std::pair<std::string, std::string>>;

/// Merges named values into a template the way the runtime's `str.format` does with named arguments
/// ("{name}", "{{" and "}}"). Returns the template unchanged when a named field is missing or the
/// template is malformed; fields with a conversion or format specifier are treated as malformed.
[[nodiscard]] std::string format_named(std::string_view pattern, const TextValues& values);

/// The loaded tables of the four languages. Each file "<language>.json" is a JSON object with "keys"
/// (key to text) and "sources" (Spanish source text to its text in that language).
class TranslationTables
{
public:
    TranslationTables() = default;

    /// Reads the four files of a folder. Throws FileNotFoundError / OSError for a missing or unreadable
    /// file and ValueError for a malformed one.
    [[nodiscard]] static TranslationTables load(const std::filesystem::path& folder);

    /// The keyed text in the normalised language, else its Spanish text, else the key, merged with the
    /// named values (unmerged when a value is missing or the template is malformed). Never throws for an
    /// unknown key.
    [[nodiscard]] std::string tr(
        std::string_view key, std::string_view language = DEFAULT_LANGUAGE, const TextValues& values = {}) const;

    /// The Spanish text in the language: unchanged for "es", an empty language or an empty text; the
    /// whole text's entry when it is a known source text; otherwise one left-to-right pass replacing, at
    /// each place, the longest known phrase with a translation (case-sensitive, never cutting into a word:
    /// a phrase edge that is a letter or digit must not touch another letter or digit). Replaced text is
    /// not scanned again; unknown text comes back unchanged.
    [[nodiscard]] std::string tr_source(std::string_view value, std::string_view language) const;

    /// The keys and the source texts a language's table holds (for consistency checks).
    [[nodiscard]] std::vector<std::string> keys(std::string_view language) const;
    [[nodiscard]] std::vector<std::string> sources(std::string_view language) const;

private:
    struct Language
    {
        std::map<std::string, std::string, std::less<>> keys;
        std::map<std::string, std::string, std::less<>> sources;
        // Translated source phrases by first byte, longest first, for the phrase pass.
        std::map<char, std::vector<std::string>> phrases_by_first_byte;
    };

    [[nodiscard]] const Language* find_language(std::string_view code) const;
    static void index_phrases(Language& language);

    std::map<std::string, Language, std::less<>> m_languages;
};

/// The tables of the program's resources ("assets/i18n"), read on first use. When they cannot be read,
/// empty tables are used (every text shows in Spanish or as its key) and the failure is logged.
[[nodiscard]] const TranslationTables& translation_tables();

/// `translation_tables().tr(...)`.
[[nodiscard]] std::string tr(
    std::string_view key, std::string_view language = DEFAULT_LANGUAGE, const TextValues& values = {});

/// `translation_tables().tr_source(...)`.
[[nodiscard]] std::string tr_source(std::string_view value, std::string_view language);

} // namespace qor::preferences
