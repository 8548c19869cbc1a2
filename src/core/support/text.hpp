#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Text and number rules shared by every module. All of them are independent of the process locale.
namespace qor::text {

/// True for the characters the phone's runtime strips as white space (ASCII blanks, U+001C..U+001F,
/// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_space(char32_t c) noexcept;

/// Removes that white space from both ends / the start / the end. Invalid UTF-8 is left as it is.
[[nodiscard]] std::string strip(std::string_view text);
[[nodiscard]] std::string lstrip(std::string_view text);
[[nodiscard]] std::string rstrip(std::string_view text);

/// Splits on runs of white space, dropping empty pieces (like a bare `split()`).
[[nodiscard]] std::vector<std::string> split_whitespace(std::string_view text);

/// Number of Unicode code points (each invalid byte counts as one).
[[nodiscard]] std::size_t code_point_length(std::string_view text) noexcept;

/// True when the bytes are well-formed UTF-8 without encoded surrogates.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;
/// Length in bytes of the longest well-formed UTF-8 prefix.
[[nodiscard]] std::size_t utf8_valid_prefix(std::string_view text) noexcept;

/// Decodes UTF-8 to code points; throws ValueError on malformed input.
[[nodiscard]] std::u32string to_utf32(std::string_view text);
[[nodiscard]] std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

/// Full Unicode case folding, lower and upper casing (root locale, multi-character mappings included).
[[nodiscard]] std::string casefold(std::string_view text);
[[nodiscard]] std::string lower(std::string_view text);
[[nodiscard]] std::string upper(std::string_view text);

/// Unicode normalisation forms.
[[nodiscard]] std::string nfc(std::string_view text);
[[nodiscard]] std::string nfd(std::string_view text);
[[nodiscard]] std::string nfkc(std::string_view text);
[[nodiscard]] std::string nfkd(std::string_view text);

/// NFD without the nonspacing marks (general category Mn): "Ñandú" -> "Nandu".
[[nodiscard]] std::string strip_accents(std::string_view text);

/// Unicode digit property (Numeric_Type Decimal or Digit, so "²" counts) and decimal digits (Nd).
[[nodiscard]] bool is_digit(char32_t c) noexcept;
[[nodiscard]] bool is_decimal(char32_t c) noexcept;
/// Numeric value of a decimal digit of any script (U+0663 -> 3); -1 when it is not one.
[[nodiscard]] int decimal_value(char32_t c) noexcept;
/// Alphabetic or numeric per the Unicode properties.
[[nodiscard]] bool is_alnum(char32_t c) noexcept;
[[nodiscard]] bool is_alpha(char32_t c) noexcept;

/// Strict number reading: surrounding white space allowed; an optional sign; decimal digits only (no
/// hex, no digit separators, no locale). `parse_double` takes a fraction and exponent, and "inf",
/// "infinity" and "nan" (any case) only when `allow_non_finite`. Nothing else is accepted.
[[nodiscard]] std::optional<double> parse_double(std::string_view text, bool allow_non_finite = false);
[[nodiscard]] std::optional<std::int64_t> parse_int(std::string_view text);
/// `parse_int`, except that well-formed text beyond 64 bits gives the int64 limit of its sign, so that
/// every range rule applied afterwards still refuses it with its own message.
[[nodiscard]] std::optional<std::int64_t> parse_int_clamped(std::string_view text);

/// The shortest text that reads back to the same double, in the phone runtime's repr form:
/// "2.0", "0.0001", "1e-05", "1e+16", "-0.0", "inf", "nan".
[[nodiscard]] std::string repr_double(double value);
/// `repr_double` appended to `out`.
void append_repr_double(std::string& out, double value);

/// Fixed-point text with `decimals` digits, correctly rounded (ties to even on the exact binary value),
/// with "," thousands grouping when asked: format_fixed(1234.5, 2, true) == "1,234.50" (like "{:,.2f}").
[[nodiscard]] std::string format_fixed(double value, int decimals, bool grouping = false);
/// "{:,.2f}".
[[nodiscard]] inline std::string format_grouped(double value)
{
    return format_fixed(value, 2, true);
}
/// "{:g}": six significant digits, trailing zeros and a trailing point dropped, exponent form when the
/// decimal exponent is below -4 or at least 6: 50.0 -> "50", 2.5 -> "2.5", 1234567.0 -> "1.23457e+06",
/// "inf", "nan". Locale-free.
[[nodiscard]] std::string format_general(double value);
/// Inserts "," every three digits into a run of integer digits (sign kept): "-1234567" -> "-1,234,567".
[[nodiscard]] std::string group_thousands(std::string_view integer_digits, char separator = ',');

/// Round half to even to a whole number (2.5 -> 2, 3.5 -> 4, -2.5 -> -2), as a double.
[[nodiscard]] double round_half_even(double value) noexcept;
/// Round to `ndigits` decimals, correctly rounded on the exact binary value (round(2.675, 2) == 2.67).
[[nodiscard]] double round_half_even(double value, int ndigits);
/// Round half even to int64; throws ValueError for NaN, OverflowError for infinite or out-of-range values.
[[nodiscard]] std::int64_t round_to_int64(double value);

/// Truthiness of loose text values as the preference and settings code reads them: "1", "true", "yes",
/// "on", "si", "sí" (any case, trimmed) are true; everything else false.
[[nodiscard]] bool truthy_text(std::string_view text);

/// UTF-8 with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart (the
/// Unicode recommendation, as the phone's runtime decodes with replacement).
[[nodiscard]] std::string utf8_replace_invalid(std::string_view bytes);

/// Characters that percent-encoding always keeps besides ASCII letters and digits.
inline constexpr std::string_view PERCENT_ALWAYS_SAFE = "_.-~";

/// Percent-encodes the UTF-8 bytes of `text`: ASCII letters, digits, PERCENT_ALWAYS_SAFE and the ASCII
/// characters listed in `safe` stay; every other byte becomes "%" and two upper-case hexadecimal digits.
/// percent_encode("a b/c") == "a%20b%2Fc"; percent_encode("a b/c", "/") == "a%20b/c".
[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view safe = {});

/// Decodes "%XX" escapes (hexadecimal digits of either case). A "%" not followed by two hexadecimal
/// digits stays as it is, and so does "+" (it is not a space here). The decoded bytes are read as UTF-8,
/// ill-formed sequences becoming U+FFFD. Never throws.
[[nodiscard]] std::string percent_decode(std::string_view text);

/// ASCII-only helpers for protocol text.
[[nodiscard]] std::string ascii_lower(std::string_view text);
/// True when every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;
[[nodiscard]] bool starts_with(std::string_view text, std::string_view prefix) noexcept;
[[nodiscard]] bool ends_with(std::string_view text, std::string_view suffix) noexcept;
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

} // namespace qor::text
