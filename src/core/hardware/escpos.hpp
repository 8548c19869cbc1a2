#pragma once

#include <string>
#include <string_view>

#include "core/support/json.hpp"

namespace qor::imaging {
struct BitImage;
}

/// The ESC/POS vocabulary of every ticket and label, the printer's text encoding and the ticket finish.
namespace qor::hardware {

/// The printers' resolution: millimetres become dots as mm x 203 / 25.4.
inline constexpr int DPI = 203;

/// The command table. A value type: every caller gets its own copy.
struct Commands
{
    std::string INIT { "\x1B\x40" }; // ESC @: clear the buffer, every mode back to power-on
    std::string CENTER { "\x1B\x61\x01" }; // ESC a 1
    std::string LEFT { "\x1B\x61\x00", 3 }; // ESC a 0
    std::string BOLD_ON { "\x1B\x45\x01" }; // ESC E 1
    std::string BOLD_OFF { "\x1B\x45\x00", 3 }; // ESC E 0
    std::string CUT { "\x1D\x56\x42\x00", 4 }; // GS V 66 0: feed to the cutter, partial cut
    std::string FONT_B { "\x1B\x4D\x01" }; // ESC M 1: the small font
    std::string FONT_A { "\x1B\x4D\x00", 3 }; // ESC M 0: the normal font
    std::string NORMAL_SIZE { "\x1D\x21\x00", 3 }; // GS ! 0
};

/// A fresh command table.
[[nodiscard]] Commands commands();

/// The line feed that ends every printed line.
inline constexpr char LF = '\x0A';

/// Text as the printer's Windows-1252 bytes. Every character outside that code page, every C0 control
/// character and DEL become "?" (a customer's text must never drive the printer: no drawer kick, cut or
/// reset; the builders add their own line feeds). Invalid UTF-8 gives one "?" per bad byte. No code-page
/// command is ever sent: the printer's own table setting applies.
[[nodiscard]] std::string encode(std::string_view text);

/// `encode` of a loose value's text form; null and other false values give no bytes.
[[nodiscard]] std::string encode_value(const json::Value& value);

/// The feed in dots for a gap in millimetres: gap x 203 / 25.4, rounded half to even, limited to
/// 0..255. Throws ValueError for a gap that is not finite.
[[nodiscard]] int gap_dots(double gap_mm);

/// The end of a ticket or label. Cut by hand: ESC J n (1B 4A n) for a feed of n dots, or one line feed
/// when n is 0. Cut by the printer: two line feeds and CUT, whatever the gap. `gap_mm` may be a number
/// or text; a false value counts as 0. Throws ValueError for a gap that does not read as a finite
/// number.
[[nodiscard]] std::string finish(bool manual_cut, const json::Value& gap_mm);

/// GS v 0 (normal size) with the bytes per row and rows in little-endian pairs, the bit image row by row,
/// and a line feed.
[[nodiscard]] std::string raster_command(const imaging::BitImage& image);

} // namespace qor::hardware
