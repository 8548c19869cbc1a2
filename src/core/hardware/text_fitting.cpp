/*
 * Makes UTF-8 text fit a limited width, either as one line cut short with an ellipsis or as
 * several wrapped lines. Both ways decode to code points first and encode again at the end, so a
 * cut never lands inside a multi-byte character. The single-line path measures display columns,
 * where some characters take two, while the wrap counts one per character. Wrapping flattens white
 * space, splits the text into blank and word chunks, then fills lines greedily from them. No state
 * is kept between calls.
 */
#include "core/hardware/text_fitting.hpp"

#include <algorithm>

#include <unicode/uchar.h>

#include "core/support/text.hpp"

namespace qor::hardware {

namespace {

int char_width(char32_t c)
{
    const auto width =
        static_cast<UEastAsianWidth>(u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_EAST_ASIAN_WIDTH));
    // Every other width class, ambiguous included, counts as one column; the ellipsis that
    // fit_text appends is such a character.
    return (width == U_EA_FULLWIDTH || width == U_EA_WIDE) ? 2 : 1;
}

std::u32string decode_lossy(std::string_view text)
{
    return text::to_utf32(text::utf8_replace_invalid(text));
}

bool is_ascii_space(char32_t c)
{
    // A no-break space is not in this set, so the wrap keeps it inside its word.
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r';
}

// Letters as the wrap's hyphen rule sees them: word characters that are not digits.
bool is_letter(char32_t c)
{
    return c == U'_' || (text::is_alnum(c) && !text::is_decimal(c));
}

std::size_t width_of(const std::u32string& text)
{
    return text.size();
}

/// Splits one run without blanks after each hyphen that joins two letters to a further letter
/// (pairs like "ab-cd" or "a-b-c"), the way the classic text wrapper does.
void split_hyphenated(const std::u32string& word, std::vector<std::u32string>& chunks)
{
    std::size_t start = 0;
    for (std::size_t i = 1; i + 1 < word.size(); ++i) {
        if (word[i] != U'-') {
            continue;
        }
        // The letter before the hyphen needs a second one, directly or across an earlier hyphen:
        // "x-ray" stays whole, "a-b-c-d" gives "a-b-" and "c-d", and "10-20" stays whole because
        // digits are not letters.
        const bool before = (i >= 2 && is_letter(word[i - 1]) && is_letter(word[i - 2]))
            || (i >= 3 && is_letter(word[i - 1]) && word[i - 2] == U'-' && is_letter(word[i - 3]));
        const bool after = is_letter(word[i + 1])
            && ((i + 2 < word.size() && is_letter(word[i + 2]))
                || (i + 3 < word.size() && word[i + 2] == U'-' && is_letter(word[i + 3])));
        if (before && after && i + 1 - start > 1) {
            chunks.push_back(word.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    chunks.push_back(word.substr(start));
}

bool is_blank_chunk(const std::u32string& chunk)
{
    return std::all_of(chunk.begin(), chunk.end(), [](char32_t c) { return c == U' '; });
}

} // namespace

int text_width(std::string_view text)
{
    int width = 0;
    for (const char32_t c : decode_lossy(text)) {
        width += char_width(c);
    }
    return width;
}

std::string fit_text(std::string_view text, int columns)
{
    std::string collapsed;
    for (const std::string& word : text::split_whitespace(text)) {
        if (!collapsed.empty()) {
            collapsed.push_back(' ');
        }
        collapsed += word;
    }
    // Measured after runs of white space are collapsed, so extra blanks alone never cause a cut.
    if (text_width(collapsed) <= columns) {
        return collapsed;
    }
    const std::u32string characters = decode_lossy(collapsed);
    std::u32string kept;
    int kept_width = 0;
    constexpr int ELLIPSIS_WIDTH = 1;
    for (const char32_t c : characters) {
        const int next = kept_width + char_width(c);
        // One column stays reserved for the ellipsis. With 6 columns "abcd efgh" keeps "abcd ",
        // and the strip below turns that into "abcd…".
        if (next + ELLIPSIS_WIDTH > columns) {
            break;
        }
        kept.push_back(c);
        kept_width = next;
    }
    return text::rstrip(text::to_utf8(kept)) + "…";
}

std::vector<std::string> wrap_text(std::string_view text, int width)
{
    // At least 1, because with a limit of 0 the loop below would never consume a chunk.
    const auto limit = static_cast<std::size_t>(std::max(width, 1));
    // Tabs to the next multiple of 8 columns, then every white-space character to one space.
    std::u32string flat;
    std::size_t column = 0;
    for (const char32_t c : decode_lossy(text)) {
        if (c == U'\t') {
            // At column 3 this adds 5 spaces; at column 8 it adds a full 8.
            const std::size_t pad = 8 - column % 8;
            flat.append(pad, U' ');
            column += pad;
        } else if (c == U'\n' || c == U'\r') {
            // Tab stops count from the start of each original line.
            flat.push_back(U' ');
            column = 0;
        } else {
            flat.push_back(is_ascii_space(c) ? U' ' : c);
            ++column;
        }
    }
    std::vector<std::u32string> chunks;
    std::size_t at = 0;
    while (at < flat.size()) {
        const bool blank = flat[at] == U' ';
        std::size_t end = at;
        while (end < flat.size() && (flat[end] == U' ') == blank) {
            ++end;
        }
        if (blank) {
            chunks.push_back(flat.substr(at, end - at));
        } else {
            split_hyphenated(flat.substr(at, end - at), chunks);
        }
        at = end;
    }

    // Reversed so that the next chunk is at the back, where it can be removed or shortened
    // cheaply.
    std::reverse(chunks.begin(), chunks.end());
    std::vector<std::string> lines;
    while (!chunks.empty()) {
        std::vector<std::u32string> line;
        std::size_t length = 0;
        // Blanks at a break are dropped, but the first line keeps its indentation.
        if (!lines.empty() && is_blank_chunk(chunks.back())) {
            chunks.pop_back();
        }
        while (!chunks.empty() && length + width_of(chunks.back()) <= limit) {
            length += width_of(chunks.back());
            line.push_back(std::move(chunks.back()));
            chunks.pop_back();
        }
        if (!chunks.empty() && width_of(chunks.back()) > limit) {
            // A word longer than the whole width: fill what is left, after a hyphen when one fits.
            std::u32string& word = chunks.back();
            // Cannot underflow, since the loop above keeps length within limit. With a limit of 5,
            // "ab cdefghij" has 2 left here and yields "ab cd", "efghi", "j".
            const std::size_t space_left = limit - length;
            std::size_t cut = space_left;
            const std::size_t hyphen = space_left > 0 ? word.rfind(U'-', space_left - 1) : std::u32string::npos;
            // Leading hyphens alone are no place to break. With a limit of 6, "12-34567" is cut
            // after "12-".
            if (hyphen != std::u32string::npos && hyphen > 0
                && std::any_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(hyphen), [](char32_t c) {
                       return c != U'-';
                   })) {
                cut = hyphen + 1;
            }
            if (cut > 0) {
                line.push_back(word.substr(0, cut));
                word.erase(0, cut);
            }
        }
        // Blank runs are single chunks, so one removal clears the line's end. A line of blanks
        // only becomes empty and is not output, so blank text returns no lines.
        if (!line.empty() && is_blank_chunk(line.back())) {
            line.pop_back();
        }
        if (!line.empty()) {
            std::u32string joined;
            for (const auto& chunk : line) {
                joined += chunk;
            }
            lines.push_back(text::to_utf8(joined));
        }
    }
    return lines;
}

} // namespace qor::hardware
