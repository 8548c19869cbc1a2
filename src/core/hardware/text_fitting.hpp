#pragma once

#include <string>
#include <string_view>
#include <vector>

/// Fitting text to a printed line: display width, one line cut with an ellipsis, and word wrapping.
namespace qor::hardware {

/// The display width of UTF-8 text: 2 for a character whose East Asian Width is F or W, 1 for every
/// other one (ambiguous, combining and control characters included).
[[nodiscard]] int text_width(std::string_view text);

/// One line of at most `columns` width: white-space runs (any Unicode white space) collapse to one
/// space and the ends are trimmed; a longer text keeps the characters that fit before a final "…"
/// (a wide character that does not fit is dropped whole; trailing blanks of the kept part go). With
/// `columns` below 1 a non-empty text gives "…".
[[nodiscard]] std::string fit_text(std::string_view text, int columns);

/// Greedy word wrap counting characters: tabs expand to multiples of 8, every ASCII white-space
/// character becomes a space (line breaks do not survive), words split at spaces and after a hyphen
/// joining two runs of letters, blanks between words on one line kept, blanks at line ends and at the
/// start of every line but the first dropped, a word longer than the width broken (after a hyphen
/// where one fits). A blank text gives no lines. `width` below 1 counts as 1.
[[nodiscard]] std::vector<std::string> wrap_text(std::string_view text, int width);

} // namespace qor::hardware
