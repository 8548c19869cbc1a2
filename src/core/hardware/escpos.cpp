/*
 * Turns text and loose values into printer bytes, and builds the two sequences that depend on
 * arguments: the end of a ticket or label and the raster image. Text is decoded and re-encoded one
 * code point at a time, so command bytes come only from the command strings and the builders. The
 * functions share no mutable state, and finish relies on gap_dots to keep its feed within one
 * byte.
 */
#include "core/hardware/escpos.hpp"

#include <array>
#include <cmath>

#include "core/hardware/values.hpp"
#include "core/imaging/imaging.hpp"
#include "core/preferences/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::hardware {

namespace {

// Code points of the Windows-1252 bytes 0x80..0x9F; 0 where the code page leaves the byte undefined.
// clang-format off
constexpr std::array<char32_t, 32> HIGH_CONTROLS {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};
// clang-format on

char encode_code_point(char32_t c)
{
    if (c < 0x20 || c == 0x7F) {
        return '?';
    }
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(c);
    }
    // The index is the offset from 0x80: the euro sign, 0x20AC, is entry 0 and becomes byte 0x80.
    for (std::size_t i = 0; i < HIGH_CONTROLS.size(); ++i) {
        if (HIGH_CONTROLS[i] == c && c != 0) {
            return static_cast<char>(0x80 + i);
        }
    }
    return '?';
}

} // namespace

Commands commands()
{
    return Commands {};
}

std::string encode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        // Zero means the byte at `at` starts no valid sequence; stepping over just that byte lets
        // the text after it still print.
        const std::size_t valid = text::utf8_valid_prefix(text.substr(at));
        if (valid == 0) {
            out.push_back('?');
            ++at;
            continue;
        }
        for (const char32_t c : text::to_utf32(text.substr(at, valid))) {
            out.push_back(encode_code_point(c));
        }
        at += valid;
    }
    return out;
}

std::string encode_value(const json::Value& value)
{
    return value.truthy() ? encode(preferences::text_form(value)) : std::string();
}

int gap_dots(double gap_mm)
{
    if (!std::isfinite(gap_mm)) {
        throw ValueError(std::string(MSG_BAD_GAP));
    }
    // A 3 mm gap is 3 x 203 / 25.4 = 23.98, so 24 dots.
    const double dots = text::round_half_even(gap_mm * DPI / 25.4);
    return static_cast<int>(std::clamp(dots, 0.0, 255.0));
}

std::string finish(bool manual_cut, const json::Value& gap_mm)
{
    const Commands table = commands();
    const double gap = gap_mm.truthy() ? to_number(gap_mm, MSG_BAD_GAP) : 0.0;
    // Worked out before the cut is chosen, so a bad gap throws even when the printer cuts and
    // ignores it.
    const int dots = gap_dots(gap);
    if (!manual_cut) {
        return std::string(2, LF) + table.CUT;
    }
    if (dots == 0) {
        return std::string(1, LF);
    }
    return std::string("\x1B\x4A") + static_cast<char>(dots);
}

std::string raster_command(const imaging::BitImage& image)
{
    // The explicit length keeps the trailing zero byte, which a plain C string would drop.
    std::string out("\x1D\x76\x30\x00", 4);
    out.push_back(static_cast<char>(image.bytes_per_row % 256));
    out.push_back(static_cast<char>(image.bytes_per_row / 256));
    // Low byte first: 300 rows are sent as 44, then 1.
    out.push_back(static_cast<char>(image.height % 256));
    out.push_back(static_cast<char>(image.height / 256));
    out.append(image.bits);
    out.push_back(LF);
    return out;
}

} // namespace qor::hardware
