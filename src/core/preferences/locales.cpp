#include "core/preferences/locales.hpp"

#include <algorithm>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::preferences {

namespace {

constexpr std::size_t MAX_TABLE_FILE_BYTES = 8 * 1024 * 1024;

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

/// Decodes the code point starting at `pos`. A byte that starts no well-formed sequence counts as one
/// replacement character, which is neither a letter nor a digit.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length)
{
    length = 1;
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80U) {
        return lead;
    }
    const auto valid = text::utf8_valid_prefix(text.substr(pos, 4));
    if (valid == 0) {
        return REPLACEMENT_CHARACTER;
    }
    std::size_t expected = 2;
    char32_t code = lead & 0x1FU;
    if (lead >= 0xF0U) {
        expected = 4;
        code = lead & 0x07U;
    } else if (lead >= 0xE0U) {
        expected = 3;
        code = lead & 0x0FU;
    }
    if (valid < expected) {
        return REPLACEMENT_CHARACTER;
    }
    for (std::size_t i = 1; i < expected; ++i) {
        code = (code << 6U) | (static_cast<unsigned char>(text[pos + i]) & 0x3FU);
    }
    length = expected;
    return code;
}

/// The code point that ends just before `pos` (pos > 0).
char32_t decode_before(std::string_view text, std::size_t pos)
{
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) {
        --start;
    }
    std::size_t length = 0;
    const auto code = decode_at(text, start, length);
    if (start + length != pos) {
        return REPLACEMENT_CHARACTER;
    }
    return code;
}

char32_t last_code_point(std::string_view text)
{
    return decode_before(text, text.size());
}

char32_t first_code_point(std::string_view text)
{
    std::size_t length = 0;
    return decode_at(text, 0, length);
}

bool is_word_character(char32_t c)
{
    return text::is_alnum(c);
}

std::map<std::string, std::string, std::less<>> read_text_map(
    const json::Value& document, std::string_view member, const std::filesystem::path& file)
{
    std::map<std::string, std::string, std::less<>> out;
    const auto* table = document.find(member);
    if (table == nullptr) {
        return out;
    }
    if (!table->is_object()) {
        throw ValueError("Tabla de traducción no válida: " + file.string());
    }
    for (const auto& [key, text] : table->as_object()) {
        if (!text.is_string()) {
            throw ValueError("Tabla de traducción no válida: " + file.string());
        }
        out.emplace(key, text.as_string());
    }
    return out;
}

std::vector<std::string> keys_of(const std::map<std::string, std::string, std::less<>>& table)
{
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const auto& entry : table) {
        out.push_back(entry.first);
    }
    return out;
}

} // namespace

std::string normalize_language(std::string_view code)
{
    const auto normalized = text::lower(text::strip(text::replace_all(code, "_", "-")));
    if (text::starts_with(normalized, "pt")) {
        return "pt-BR";
    }
    if (text::starts_with(normalized, "en")) {
        return "en";
    }
    if (text::starts_with(normalized, "fr")) {
        return "fr";
    }
    return std::string(DEFAULT_LANGUAGE);
}

std::string normalize_language(const json::Value& code)
{
    return normalize_language(loose::text_or_empty(code));
}

std::string format_named(std::string_view pattern, const TextValues& values)
{
    std::string out;
    out.reserve(pattern.size());
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const char c = pattern[pos];
        if (c == '}') {
            if (pos + 1 < pattern.size() && pattern[pos + 1] == '}') {
                out += '}';
                pos += 2;
                continue;
            }
            return std::string(pattern); // a lone "}"
        }
        if (c != '{') {
            out += c;
            ++pos;
            continue;
        }
        if (pos + 1 < pattern.size() && pattern[pos + 1] == '{') {
            out += '{';
            pos += 2;
            continue;
        }
        const auto close = pattern.find_first_of("{}", pos + 1);
        if (close == std::string_view::npos || pattern[close] != '}') {
            return std::string(pattern); // unclosed or nested field
        }
        const auto name = pattern.substr(pos + 1, close - pos - 1);
        // Positional, attribute, index, conversion and format-specifier fields cannot be filled from plain
        // named texts.
        if (name.empty() || name.find_first_of("!:.[]") != std::string_view::npos
            || (name.front() >= '0' && name.front() <= '9')) {
            return std::string(pattern);
        }
        const auto found =
            std::find_if(values.begin(), values.end(), [name](const auto& entry) { return entry.first == name; });
        if (found == values.end()) {
            return std::string(pattern);
        }
        out += found->second;
        pos = close + 1;
    }
    return out;
}

TranslationTables TranslationTables::load(const std::filesystem::path& folder)
{
    TranslationTables tables;
    for (const auto code : LANGUAGES) {
        const auto file = folder / (std::string(code) + ".json");
        json::Value document;
        try {
            document = json::parse(read_file(file, MAX_TABLE_FILE_BYTES));
        } catch (const json::ParseError& error) {
            throw ValueError("Tabla de traducción no válida: " + file.string(), error.what());
        }
        if (!document.is_object()) {
            throw ValueError("Tabla de traducción no válida: " + file.string());
        }
        Language language;
        language.keys = read_text_map(document, "keys", file);
        language.sources = read_text_map(document, "sources", file);
        index_phrases(language);
        tables.m_languages.insert_or_assign(std::string(code), std::move(language));
    }
    return tables;
}

void TranslationTables::index_phrases(Language& language)
{
    language.phrases_by_first_byte.clear();
    for (const auto& [source, translated] : language.sources) {
        if (!source.empty()) {
            language.phrases_by_first_byte[source.front()].push_back(source);
        }
    }
    for (auto& [first, phrases] : language.phrases_by_first_byte) {
        std::stable_sort(phrases.begin(), phrases.end(), [](const auto& left, const auto& right) {
            return left.size() > right.size();
        });
    }
}

const TranslationTables::Language* TranslationTables::find_language(std::string_view code) const
{
    const auto found = m_languages.find(code);
    return found == m_languages.end() ? nullptr : &found->second;
}

std::string TranslationTables::tr(std::string_view key, std::string_view language, const TextValues& values) const
{
    const auto code = normalize_language(language);
    std::string pattern(key);
    const auto lookup = [key](const Language* table) -> const std::string* {
        if (table == nullptr) {
            return nullptr;
        }
        const auto found = table->keys.find(key);
        return found == table->keys.end() ? nullptr : &found->second;
    };
    if (const auto* text = lookup(find_language(code))) {
        pattern = *text;
    } else if (const auto* spanish = lookup(find_language(DEFAULT_LANGUAGE))) {
        pattern = *spanish;
    }
    return format_named(pattern, values);
}

std::string TranslationTables::tr_source(std::string_view value, std::string_view language) const
{
    if (value.empty() || language.empty()) {
        return std::string(value);
    }
    const auto code = normalize_language(language);
    if (code == DEFAULT_LANGUAGE) {
        return std::string(value);
    }
    const auto* table = find_language(code);
    if (table == nullptr) {
        return std::string(value);
    }
    if (const auto exact = table->sources.find(value); exact != table->sources.end()) {
        return exact->second;
    }
    std::string out;
    out.reserve(value.size());
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::string* match = nullptr;
        if (const auto bucket = table->phrases_by_first_byte.find(value[pos]);
            bucket != table->phrases_by_first_byte.end()) {
            for (const auto& phrase : bucket->second) {
                if (value.compare(pos, phrase.size(), phrase) != 0) {
                    continue;
                }
                if (pos > 0 && is_word_character(first_code_point(phrase))
                    && is_word_character(decode_before(value, pos))) {
                    continue;
                }
                const auto end = pos + phrase.size();
                if (end < value.size() && is_word_character(last_code_point(phrase))) {
                    std::size_t length = 0;
                    if (is_word_character(decode_at(value, end, length))) {
                        continue;
                    }
                }
                match = &phrase;
                break;
            }
        }
        if (match != nullptr) {
            out += table->sources.find(*match)->second;
            pos += match->size();
            continue;
        }
        std::size_t length = 0;
        decode_at(value, pos, length);
        out.append(value.substr(pos, length));
        pos += length;
    }
    return out;
}

std::vector<std::string> TranslationTables::keys(std::string_view language) const
{
    const auto* table = find_language(language);
    return table == nullptr ? std::vector<std::string> {} : keys_of(table->keys);
}

std::vector<std::string> TranslationTables::sources(std::string_view language) const
{
    const auto* table = find_language(language);
    return table == nullptr ? std::vector<std::string> {} : keys_of(table->sources);
}

const TranslationTables& translation_tables()
{
    static const TranslationTables tables = [] {
        try {
            return TranslationTables::load(config::get_resource_path({ "assets", "i18n" }));
        } catch (const std::exception& error) {
            logging::get_logger("qor_rarorive.preferences")
                .warning("No se pudieron leer las tablas de traducción: %s", error.what());
            return TranslationTables();
        }
    }();
    return tables;
}

std::string tr(std::string_view key, std::string_view language, const TextValues& values)
{
    return translation_tables().tr(key, language, values);
}

std::string tr_source(std::string_view value, std::string_view language)
{
    return translation_tables().tr_source(value, language);
}

} // namespace qor::preferences
