/*
 * Holds two text helpers to exact outputs: HTML escaping, and number formatting to six significant
 * digits.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/support/html.hpp"
#include "core/support/text.hpp"

namespace qor {
namespace {

TEST(HtmlEscape, TheFiveMarkupCharactersAndNothingElse)
{
    // An ampersand that the escaping itself writes must not be escaped again.
    EXPECT_EQ(html::escape("Tom & \"Jerry\" <b>'s</b>"), "Tom &amp; &quot;Jerry&quot; &lt;b&gt;&#x27;s&lt;/b&gt;");
    EXPECT_EQ(html::escape("Ñandú 100% €\n"), "Ñandú 100% €\n");
    EXPECT_EQ(html::escape("&amp;"), "&amp;amp;"); // escaped once more: the text reads literally
    EXPECT_EQ(html::escape(""), "");
}

TEST(FormatGeneral, SixSignificantDigitsLikeTheGFormat)
{
    struct Row
    {
        double value;
        const char* text;
    };
    // The rows sit on both sides of the switch to exponents: 123456 stays plain, while 1234567
    // needs a seventh digit and is rounded.
    for (const Row& row : { Row { 50.0, "50" },
             Row { 2.5, "2.5" },
             Row { 0.0, "0" },
             Row { 1234567.0, "1.23457e+06" },
             Row { 123456.0, "123456" },
             Row { 0.0001, "0.0001" },
             Row { 0.00001, "1e-05" },
             Row { -3.25, "-3.25" },
             Row { 2.0 / 3.0, "0.666667" } }) {
        EXPECT_EQ(text::format_general(row.value), row.text) << row.value;
    }
}

} // namespace
} // namespace qor
