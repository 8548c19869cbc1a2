/*
 * Checks the bytes sent to a receipt printer: text converted to Windows-1252, the paper feed or
 * cut that ends a ticket, the command table and the header of a raster image. Expected values are
 * written as raw bytes, so a changed command shows up directly. Strings that contain a zero byte
 * are built with an explicit length, because a plain literal would stop at the first zero.
 */
#include "core/hardware/escpos.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/hardware/printer_manager.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/errors.hpp"

namespace qor::hardware {
namespace {

// The text is UTF-8, and the bytes are what the printer receives.
struct EncodeCase
{
    const char* name;
    std::string text;
    std::string bytes;
};

class Windows1252 : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(Windows1252, EncodesTextForThePrinter)
{
    EXPECT_EQ(encode(GetParam().text), GetParam().bytes);
}

// An unmappable character gives one question mark however many UTF-8 bytes it has, while invalid
// bytes give one apiece. The literal for "Artículo" is split after \xED because the following "c"
// is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Cases,
    Windows1252,
    ::testing::Values(EncodeCase { "Ascii", "VENTA: 12", "VENTA: 12" },
        EncodeCase { "LatinOneLetters",
            "Artículo ñ Ç",
            "Art\xED"
            "culo \xF1 \xC7" },
        EncodeCase { "EuroSign", "€", "\x80" },
        EncodeCase { "Ellipsis", "…", "\x85" },
        EncodeCase { "EmDash", "—", "\x97" },
        EncodeCase { "CurlyQuotesAndTrademark", "“™”", "\x93\x99\x94" },
        EncodeCase { "UpperTableEnd", "Ÿ ž", "\x9F \x9E" },
        EncodeCase { "RightArrowIsUnmappable", "→", "?" },
        EncodeCase { "WideCharacterIsOneQuestionMark", "漢字", "??" },
        EncodeCase { "EmojiIsOneQuestionMark", "\xF0\x9F\x93\xB1", "?" },
        // Code points at the undefined bytes 81, 8D, 8F, 90, 9D and the C1 controls are not in the code page.
        EncodeCase { "C1ControlsAreUnmappable", "\xC2\x81\xC2\x8D\xC2\x80", "???" },
        // A customer's text must not open the drawer (ESC p), cut (GS V) or feed lines of its own.
        EncodeCase {
            "C0ControlsAndDelBecomeQuestionMarks", std::string("A\x1Bp\x00\x19\x1DV\n\r\t\x7F", 11), "A?p??\?V????" },
        EncodeCase { "InvalidUtf8BytesOneEach", "a\xFF\xC3", "a??" },
        EncodeCase { "NoBreakSpaceKept", "\xC2\xA0", "\xA0" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Windows1252Values, NullAndFalseValuesGiveNoBytes)
{
    EXPECT_EQ(encode_value(nullptr), "");
    // The number zero counts as no value and prints nothing, not "0".
    EXPECT_EQ(encode_value(0), "");
    EXPECT_EQ(encode_value(""), "");
    EXPECT_EQ(encode_value(12), "12");
}

struct FinishCase
{
    const char* name;
    bool manual_cut;
    // A JSON value, not a number, since the gap may also arrive as text or null.
    json::Value gap_mm;
    std::string bytes;
};

class TicketFinish : public ::testing::TestWithParam<FinishCase>
{
};

TEST_P(TicketFinish, FeedsByHandOrCuts)
{
    EXPECT_EQ(finish(GetParam().manual_cut, GetParam().gap_mm), GetParam().bytes);
}

// Two line feeds, then the cut command GS V B with a zero argument. The length 6 keeps that last
// zero byte.
const std::string AUTO_CUT("\x0A\x0A\x1D\x56\x42\x00", 6);

// The feed command ESC J takes one byte, counted here at 8 dots per millimetre: 3 mm is 24, or
// 0x18. 40 mm would be 320 and is clamped to 255. 0.05 mm is 0.4 dots and rounds to zero, and a
// zero or negative gap becomes a single line feed.
INSTANTIATE_TEST_SUITE_P(Cases,
    TicketFinish,
    ::testing::Values(FinishCase { "NoGapIsOneLineFeed", true, 0, "\x0A" },
        FinishCase { "TinyGapRoundsToZero", true, 0.05, "\x0A" },
        FinishCase { "OneMillimetre", true, 1, "\x1B\x4A\x08" },
        FinishCase { "TwoMillimetres", true, 2.0, "\x1B\x4A\x10" },
        FinishCase { "ThreeMillimetres", true, 3, "\x1B\x4A\x18" },
        FinishCase { "TenMillimetres", true, 10, "\x1B\x4A\x50" },
        FinishCase { "JustBelowTheLimit", true, 31.9, "\x1B\x4A\xFF" },
        FinishCase { "ClampedTo255", true, 40, "\x1B\x4A\xFF" },
        FinishCase { "NegativeGapIsNoFeed", true, -2, "\x0A" },
        FinishCase { "NullGap", true, nullptr, "\x0A" },
        FinishCase { "GapAsText", true, "3", "\x1B\x4A\x18" },
        FinishCase { "AutomaticCutIgnoresNoGap", false, 0, AUTO_CUT },
        FinishCase { "AutomaticCutIgnoresTheGap", false, 10, AUTO_CUT }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TicketFinishRefusals, GapsThatAreNotFiniteNumbersAreRefusedBeforeAnythingIsSent)
{
    EXPECT_THROW((void)finish(true, "tres"), ValueError);
    // The gap is validated even for an automatic cut, which otherwise ignores it.
    EXPECT_THROW((void)finish(false, "nan"), ValueError);
    try {
        (void)finish(true, std::numeric_limits<double>::infinity());
        FAIL() << "an infinite gap was accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "El avance de papel no es válido");
    }
}

TEST(CommandTable, EveryCallGetsItsOwnTable)
{
    Commands first = PrinterManager::_commands();
    // Changes one copy; the table fetched next must not see it.
    first.CUT = "changed";
    const Commands second = PrinterManager::_commands();
    EXPECT_EQ(second.CUT, std::string("\x1D\x56\x42\x00", 4));
    EXPECT_EQ(second.INIT, "\x1B\x40");
    EXPECT_EQ(second.LEFT, std::string("\x1B\x61\x00", 3));
    EXPECT_EQ(second.FONT_B, "\x1B\x4D\x01");
    EXPECT_EQ(second.NORMAL_SIZE, std::string("\x1D\x21\x00", 3));
}

TEST(RasterCommand, HeaderCountsBytesPerRowAndRowsLittleEndian)
{
    imaging::BitImage image;
    image.width = 300;
    image.height = 2;
    // 300 pixels at 8 per byte need 37.5 bytes, rounded up to 38. Two such rows make the 76 data
    // bytes below.
    image.bytes_per_row = 38;
    image.bits = std::string(76, '\x55');
    const std::string command = raster_command(image);
    // After the four command bytes come 38 (0x26) bytes per row and 2 rows, both as 16-bit values
    // with the low byte first. A line feed follows the data.
    EXPECT_EQ(command.substr(0, 8), std::string("\x1D\x76\x30\x00\x26\x00\x02\x00", 8));
    EXPECT_EQ(command.size(), 8U + 76U + 1U);
    EXPECT_EQ(command.back(), '\x0A');
}

} // namespace
} // namespace qor::hardware
