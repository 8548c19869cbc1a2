/*
 * Handles text as UTF-8 bytes held in strings and turns numbers into text and back. Trimming,
 * splitting, counting, validation and the UTF-32 conversion share one decoder that steps over a
 * bad sequence a single byte at a time, while case mapping and normal forms make a round trip
 * through ICU's UTF-16 strings. Parsers trim, check the grammar themselves and only then pass the
 * characters to from_chars; formatters start from to_chars output and rearrange it. Nothing is
 * remembered between calls, so the functions can be called in any order.
 */
#include "core/support/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"

namespace qor::text {

namespace {

// Decodes one code point at `pos`; returns the code point and advances, or returns -1 for an invalid
// sequence and advances by one byte.
std::int32_t next_code_point(std::string_view text, std::size_t& pos) noexcept
{
    // Bytes go through unsigned char because plain char may be signed, which would make bytes from
    // 0x80 up negative and break the range tests. The caller must pass pos < text.size(), as the
    // lead byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int length = 0;
    std::int32_t value = 0;
    std::int32_t minimum = 0;
    // C0 and C1 are left out because they could only start overlong two-byte forms, and F5 and
    // above because they would exceed U+10FFFF. Stray continuation bytes 80..BF also end up in the
    // last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return -1;
    }
    // This length test has to come before the loop, which reads the continuation bytes without
    // further bounds checks.
    if (pos + static_cast<std::size_t>(length) > text.size()) {
        ++pos;
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + static_cast<std::size_t>(i));
        // Only one byte is skipped even when several matched, so the next call starts at the
        // following byte. A cut-off E2 82 therefore gives two failures, not one.
        if ((next & 0xC0) != 0x80) {
            ++pos;
            return -1;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // The bit pattern alone is not enough: E0 80 80 decodes to 0, below the minimum 0x800 for
    // three bytes, so it is overlong, and ED A0 80 decodes to the surrogate 0xD800. Both are
    // refused here.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return -1;
    }
    pos += static_cast<std::size_t>(length);
    return value;
}

// ICU puts U+FFFD in place of ill-formed UTF-8 here instead of failing, so the functions that go
// through this helper do not hand malformed bytes back unchanged.
icu::UnicodeString to_icu(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Takes the ICU getter as a function pointer so that the four normal forms share one path for
// errors. The normalizer it returns is a singleton owned by ICU and must not be deleted.
std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&))
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    // A failed getter means ICU could not supply its data, so this is a RuntimeError; a failure of
    // the normalisation step below is reported as a ValueError instead.
    if (U_FAILURE(status)) {
        throw RuntimeError("Unicode normalisation unavailable", u_errorName(status));
    }
    icu::UnicodeString result = normalizer->normalize(to_icu(text), status);
    if (U_FAILURE(status)) {
        throw ValueError("Unicode normalisation failed", u_errorName(status));
    }
    return from_icu(result);
}

} // namespace

bool is_space(char32_t c) noexcept
{
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {
// Returns the byte offset of the first code point that is not white space, or text.size() when the
// text is blank. A malformed byte counts as content and stops the scan.
std::size_t strip_start(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        const std::int32_t c = next_code_point(text, next);
        if (c < 0 || !is_space(static_cast<char32_t>(c))) {
            break;
        }
        pos = next;
    }
    return pos;
}

// Returns a byte offset one past the last non-space code point. For "a b " from 0, end becomes 1
// after "a", stays there over the blank, becomes 3 after "b" and is not moved by the final blank.
// If nothing but blanks follow, start itself comes back.
std::size_t strip_end(std::string_view text, std::size_t start)
{
    // Walk forward remembering where the last non-space code point ends; text is short in practice.
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        const std::int32_t c = next_code_point(text, pos);
        if (c < 0 || !is_space(static_cast<char32_t>(c))) {
            end = pos;
        }
    }
    return end;
}
} // namespace

std::string strip(std::string_view text)
{
    // The start is found first and passed on, so for blank text both offsets equal text.size() and
    // the result is empty instead of a negative length.
    const std::size_t start = strip_start(text);
    return std::string(text.substr(start, strip_end(text, start) - start));
}

std::string lstrip(std::string_view text)
{
    return std::string(text.substr(strip_start(text)));
}

std::string rstrip(std::string_view text)
{
    return std::string(text.substr(0, strip_end(text, 0)));
}

std::vector<std::string> split_whitespace(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t pos = 0;
    // npos means that no piece is open. Otherwise this is the byte offset where the current piece
    // began, which is why a run of blanks produces no empty pieces.
    std::size_t piece_start = std::string_view::npos;
    while (pos < text.size()) {
        // The decoder moves pos past the code point, so its first byte is kept here: a piece must
        // end before the blank, and a new one must begin at its first character.
        const std::size_t at = pos;
        const std::int32_t c = next_code_point(text, pos);
        const bool space = c >= 0 && is_space(static_cast<char32_t>(c));
        if (space && piece_start != std::string_view::npos) {
            pieces.emplace_back(text.substr(piece_start, at - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = at;
        }
    }
    // Text that does not end in white space still has an open piece, which no blank has closed.
    if (piece_start != std::string_view::npos) {
        pieces.emplace_back(text.substr(piece_start));
    }
    return pieces;
}

std::size_t code_point_length(std::string_view text) noexcept
{
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

// Skips ASCII in blocks and decodes a single code point only where a block holds a high byte or
// too few bytes are left, then tries the blocks again. The result always lies on a code point
// boundary, so the bytes before it can be cut off cleanly.
std::size_t utf8_valid_prefix(std::string_view text) noexcept
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain ASCII, the bulk of most texts, sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (pos + 16 <= text.size()
            && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + pos))) == 0) {
            pos += 16;
        }
#endif
        // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
        // memcpy is used because the position may be unaligned for a 64-bit read.
        while (pos + 8 <= text.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        // The block loops can consume the text exactly, and the decoder must not be called at the
        // end.
        if (pos == text.size()) {
            break;
        }
        const std::size_t at = pos;
        if (next_code_point(text, pos) < 0) {
            return at;
        }
    }
    return pos;
}

bool is_valid_utf8(std::string_view text) noexcept
{
    return utf8_valid_prefix(text) == text.size();
}

std::u32string to_utf32(std::string_view text)
{
    std::u32string out;
    // The byte count is an upper bound for the number of code points, so the loop never has to
    // grow the string.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::int32_t c = next_code_point(text, pos);
        if (c < 0) {
            // The decoder has already advanced one byte past the failure, so pos - 1 is the offset
            // where the bad sequence starts.
            throw ValueError("invalid UTF-8 text", "byte offset " + std::to_string(pos - 1));
        }
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// Picks the shortest form for the value and spreads its bits over the bytes, six per continuation
// byte. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

// Folding is meant for comparing, not for display: it maps "ß" to "ss", whereas lower() keeps "ß".
// The result can therefore be longer than the input.
std::string casefold(std::string_view text)
{
    icu::UnicodeString value = to_icu(text);
    value.foldCase(U_FOLD_CASE_DEFAULT);
    return from_icu(value);
}

std::string lower(std::string_view text)
{
    // Plain ASCII lower-cases alike under every rule: most names skip the round trip through UTF-16.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return lowered;
    }
    icu::UnicodeString value = to_icu(text);
    // The root locale keeps the mapping free of language rules, such as the Turkish one that turns
    // "I" into a dotless "ı".
    value.toLower(icu::Locale::getRoot());
    return from_icu(value);
}

std::string upper(std::string_view text)
{
    icu::UnicodeString value = to_icu(text);
    value.toUpper(icu::Locale::getRoot());
    return from_icu(value);
}

std::string nfc(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFCInstance);
}

std::string nfd(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFDInstance);
}

std::string nfkc(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFKCInstance);
}

std::string nfkd(std::string_view text)
{
    return normalize(text, &icu::Normalizer2::getNFKDInstance);
}

// The result stays decomposed: marks are dropped but nothing is composed again, so a Hangul
// syllable comes back as its separate jamo. Only nonspacing marks go; spacing and enclosing marks
// are kept.
std::string strip_accents(std::string_view text)
{
    const std::string decomposed = nfd(text);
    std::string out;
    out.reserve(decomposed.size());
    std::size_t pos = 0;
    while (pos < decomposed.size()) {
        const std::size_t at = pos;
        const std::int32_t c = next_code_point(decomposed, pos);
        if (c >= 0 && u_charType(c) == U_NON_SPACING_MARK) {
            continue;
        }
        out.append(decomposed, at, pos - at);
    }
    return out;
}

bool is_digit(char32_t c) noexcept
{
    const auto type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_decimal(char32_t c) noexcept
{
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

int decimal_value(char32_t c) noexcept
{
    return is_decimal(c) ? u_charDigitValue(static_cast<UChar32>(c)) : -1;
}

bool is_alpha(char32_t c) noexcept
{
    return u_isalpha(static_cast<UChar32>(c)) != 0;
}

// Wider than is_alpha plus is_digit: any numeric type counts, so "½" passes here although is_digit
// refuses it.
bool is_alnum(char32_t c) noexcept
{
    return is_alpha(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

// The result is a view into the caller's characters, so it is valid only as long as they are.
std::string_view trim_for_number(std::string_view text)
{
    // Numbers are ASCII; only the white space around them may be Unicode.
    std::size_t start = strip_start(text);
    return text.substr(start, strip_end(text, start) - start);
}

// Empty text is refused on purpose: this is what makes a bare sign in parse_int_text and a bare
// "1e" in parse_double fail.
bool all_digits(std::string_view text) noexcept
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

// Works in stages: trim, take off the sign, handle the named values, check the whole grammar by
// hand, then convert. The sign is put back at the end, so "-0" gives a negative zero.
std::optional<double> parse_double(std::string_view raw, bool allow_non_finite)
{
    std::string_view text = trim_for_number(raw);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string_view body = text;
    bool negative = false;
    // from_chars does not accept a leading "+", so the sign is removed here and remembered. A
    // second sign is left in the body and fails the grammar below.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const std::string lowered = ascii_lower(body);
    // The words are settled before the grammar, which would refuse them as having no digits. The
    // sign of "nan" is dropped.
    if (lowered == "inf" || lowered == "infinity" || lowered == "nan") {
        if (!allow_non_finite) {
            return std::nullopt;
        }
        if (lowered == "nan") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // Grammar: digits [ "." [digits] ] | "." digits, then optional exponent.
    std::size_t pos = 0;
    std::size_t int_digits = 0;
    while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') {
        ++pos;
        ++int_digits;
    }
    std::size_t frac_digits = 0;
    if (pos < body.size() && body[pos] == '.') {
        ++pos;
        while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') {
            ++pos;
            ++frac_digits;
        }
    }
    // Either side of the point may be empty but not both: "5." and ".5" pass, while "." and a lone
    // sign stop here.
    if (int_digits + frac_digits == 0) {
        return std::nullopt;
    }
    if (pos < body.size() && (body[pos] == 'e' || body[pos] == 'E')) {
        ++pos;
        if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
            ++pos;
        }
        // from_chars would read "1e" as 1 and stop at the "e", so the exponent digits are checked
        // first. Everything after the exponent sign must be a digit, hence pos can jump to the
        // end.
        if (!all_digits(body.substr(pos))) {
            return std::nullopt;
        }
        pos = body.size();
    }
    if (pos != body.size()) {
        return std::nullopt;
    }
    double value = 0.0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars refuses out-of-range values; the runtime gives infinity or a signed zero.
        const std::string exponent_part =
            lowered.substr(lowered.find('e') == std::string::npos ? 0 : lowered.find('e'));
        const bool tiny = exponent_part.size() > 1 && exponent_part[1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

namespace {

// Reads the digits as an unsigned magnitude and applies the sign afterwards. Malformed text gives
// no value with or without clamp; clamp only changes what happens to well-formed numbers that do
// not fit.
std::optional<std::int64_t> parse_int_text(std::string_view raw, bool clamp)
{
    std::string_view text = trim_for_number(raw);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_digits(text)) {
        return std::nullopt;
    }
    constexpr auto max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::int64_t limit =
        negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (result.ec == std::errc::result_out_of_range) {
        return clamp ? std::optional<std::int64_t>(limit) : std::nullopt;
    }
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    // The negative side reaches one further than the positive: magnitude 9223372036854775808 is
    // accepted after "-" and is too large without it.
    if (magnitude > max_positive + (negative ? 1 : 0)) {
        return clamp ? std::optional<std::int64_t>(limit) : std::nullopt;
    }
    if (negative) {
        // The lowest int64 has no positive counterpart, so its magnitude cannot be cast and
        // negated; it is returned directly.
        return magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

} // namespace

std::optional<std::int64_t> parse_int(std::string_view raw)
{
    return parse_int_text(raw, false);
}

std::optional<std::int64_t> parse_int_clamped(std::string_view raw)
{
    return parse_int_text(raw, true);
}

// Writes straight from a stack buffer for the common range and leaves very small, very large and
// non-finite values to repr_double. NaN gets there because every comparison with it is false. The
// bounds must match the fixed-form range in repr_double, or the two would give different text.
void append_repr_double(std::string& out, double value)
{
    const double magnitude = std::fabs(value);
    if (value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        // The runtime writes these in fixed form with the shortest round-trip digits, which is what
        // to_chars gives in fixed format; a whole number keeps ".0".
        std::array<char, 32> buffer {};
        const auto result =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
        const std::string_view fixed(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
        out += fixed;
        if (fixed.find('.') == std::string_view::npos) {
            out += ".0";
        }
        return;
    }
    out += repr_double(value);
}

std::string repr_double(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Shortest round-trip digits in scientific form, then laid out the way the phone's runtime does.
    std::array<char, 64> buffer {};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const bool negative = sci.front() == '-';
    if (negative) {
        sci.remove_prefix(1);
    }
    // The scientific text is split into bare digits and an exponent. 1234.5 arrives as
    // "1.2345e+03", giving digits "12345" and exponent 3.
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // from_chars takes a "-" but not a "+", so a plus after the "e" is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string out = negative ? "-" : "";
    const int decimal_point = exponent + 1; // position of the point relative to the digit string
    if (value == 0.0 || (exponent >= -4 && exponent < 16)) {
        // Three layouts follow. For 0.0001 decimal_point is -3, so three zeros go between "0." and
        // "1". For 100.0 it is 3 with one digit, so two zeros and ".0" are added. For 1234.5 it is
        // 4 of five digits, so the point falls inside them.
        if (decimal_point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decimal_point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(decimal_point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(decimal_point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decimal_point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decimal_point));
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
    // The exponent has at least two digits, so 1e-5 becomes "1e-05" while 1e100 keeps all three.
    if (magnitude.size() < 2) {
        out += '0';
    }
    out += magnitude;
    return out;
}

std::string group_thousands(std::string_view integer_digits, char separator)
{
    std::string sign;
    if (!integer_digits.empty() && (integer_digits.front() == '-' || integer_digits.front() == '+')) {
        sign = std::string(1, integer_digits.front());
        integer_digits.remove_prefix(1);
    }
    std::string out;
    out.reserve(integer_digits.size() + integer_digits.size() / 3);
    // Length of the leading group, one to three digits. "1234567" has seven digits, so first is 1
    // and separators go before indexes 1 and 4; with six digits first is 3, which avoids a
    // separator at the front.
    const std::size_t first = integer_digits.size() % 3 == 0 ? 3 : integer_digits.size() % 3;
    for (std::size_t i = 0; i < integer_digits.size(); ++i) {
        if (i != 0 && (i == first || (i > first && (i - first) % 3 == 0))) {
            out.push_back(separator);
        }
        out.push_back(integer_digits[i]);
    }
    return sign + out;
}

std::string format_general(double value)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buffer {};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general, 6);
    return std::string(buffer.data(), result.ptr);
}

std::string format_fixed(double value, int decimals, bool grouping)
{
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 400> buffer {};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, decimals);
    std::string text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    if (!grouping) {
        return text;
    }
    // Only the part before the point is grouped, so decimals never receive separators. With zero
    // decimals there is no point and the whole text is the integer part.
    const std::size_t point = text.find('.');
    const std::string integer_part = text.substr(0, point);
    const std::string rest = point == std::string::npos ? std::string() : text.substr(point);
    return group_thousands(integer_part) + rest;
}

double round_half_even(double value) noexcept
{
    if (!std::isfinite(value)) {
        return value;
    }
    const double floor_value = std::floor(value);
    const double difference = value - floor_value;
    if (difference > 0.5) {
        return floor_value + 1.0;
    }
    if (difference < 0.5) {
        return floor_value;
    }
    // Exact ties go to the even neighbour. For -2.5 the floor is -3, which is odd, so the result
    // is -2; for 2.5 the floor 2 is even and stays.
    return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

double round_half_even(double value, int ndigits)
{
    if (!std::isfinite(value) || ndigits > 308) {
        return value;
    }
    // Negative digits round to tens, hundreds and so on: 1250 with -2 becomes 12.5, rounds to 12
    // and returns 1200.
    if (ndigits < 0) {
        const double scale = std::pow(10.0, -ndigits);
        return round_half_even(value / scale) * scale;
    }
    // Correct rounding of the exact binary value, then back to the nearest double.
    const std::string text = format_fixed(value, ndigits, false);
    double result = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), result);
    return result;
}

std::int64_t round_to_int64(double value)
{
    if (std::isnan(value)) {
        throw ValueError("cannot convert float NaN to integer");
    }
    if (std::isinf(value)) {
        throw OverflowError("cannot convert float infinity to integer");
    }
    const double rounded = round_half_even(value);
    // The bounds are 2^63 and -2^63, both exact as doubles. The upper one is excluded and the
    // lower one allowed, matching int64, and the test must precede the cast, which is undefined
    // for values out of range.
    if (rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
        throw OverflowError("integer out of range");
    }
    return static_cast<std::int64_t>(rounded);
}

bool truthy_text(std::string_view raw)
{
    const std::string value = casefold(strip(raw));
    return value == "1" || value == "true" || value == "yes" || value == "on" || value == "si" || value == "sí";
}

bool is_ascii(std::string_view text) noexcept
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    // substr shortens the count to what is there, so a text shorter than the prefix simply
    // compares unequal. ends_with needs its size test, because the subtraction would wrap around.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to)
{
    // An empty pattern is found at each position without moving pos forward, so the loop below
    // would never finish.
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::size_t found = text.find(from, pos);
        if (found == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, found - pos));
        out.append(to);
        // The search resumes after the match in the source text, so inserted text is not searched
        // again and matches do not overlap: replacing "aa" with "b" in "aaa" gives "ba".
        pos = found + from.size();
    }
}

std::string utf8_replace_invalid(std::string_view bytes)
{
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // The narrowed ranges for the second byte rule out overlong forms after E0 and F0,
            // surrogates after ED and values above U+10FFFF after F4, so no decoded value has to
            // be checked later.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Only the second byte has a narrowed range; the later ones are plain continuation bytes.
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char from = taken == 1 ? low : 0x80;
            const unsigned char to = taken == 1 ? high : 0xBF;
            // The offending byte is not consumed, as it may start a valid character: E2 82 41
            // gives one U+FFFD followed by "A".
            if (next < from || next > to) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(REPLACEMENT);
        }
        i += taken;
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view safe)
{
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The test for byte < 0x80 means that non-ASCII characters in safe have no effect; "é"
        // always becomes "%C3%A9". A "%" in the text is escaped too unless safe lists it.
        const bool keep = (byte < 0x80)
            && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || PERCENT_ALWAYS_SAFE.find(c) != std::string_view::npos || safe.find(c) != std::string_view::npos);
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                // Together with the loop's own step this passes the whole escape, so decoded
                // output is not decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    // The UTF-8 check waits until all escapes are decoded, because one character may be spread
    // over several of them, as in "%C3%A9".
    return utf8_replace_invalid(bytes);
}

} // namespace qor::text
