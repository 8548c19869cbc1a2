#include <gtest/gtest.h>

#include <sstream>

#include "core/support/atomic_file.hpp"
#include "core/support/csv.hpp"
#include "testing/temp_dir.hpp"

namespace qor::csv {
namespace {

TEST(CsvCell, QuotesOnlyWhatNeedsItAndNeutralisesFormulas)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        { "plain", "plain" },
        { "", "" },
        { "a,b", "\"a,b\"" },
        { "say \"hi\"", "\"say \"\"hi\"\"\"" },
        { "two\r\nlines", "\"two\r\nlines\"" },
        { "=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"" },
        { "+1+2", "'+1+2" },
        { "@SUM(A1)", "'@SUM(A1)" },
        { "-2+3", "'-2+3" },
        { "\tTAB", "'\tTAB" },
        // Numbers stay numbers.
        { "-1234.50", "-1234.50" },
        { "-20.00%", "-20.00%" },
        { "+5", "+5" },
        { "Beneficio", "Beneficio" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cell(c.in), c.out) << c.in;
    }
}

TEST(CsvWriter, WritesBomAndCrLfRows)
{
    std::ostringstream out;
    Writer writer(out);
    writer.write_bom();
    writer.write_row({ "Tipo", "Descripción" });
    writer.write_row({});
    writer.write_row({ "SALE", "Venta Ana, Pérez" });
    EXPECT_EQ(out.str(), "\xEF\xBB\xBFTipo,Descripción\r\n\r\nSALE,\"Venta Ana, Pérez\"\r\n");
}

TEST(CsvWriter, FileIsReplacedWholeOrNotAtAll)
{
    testing::TempDir dir;
    const auto target = dir.path() / "out.csv";
    write_file(target, false, [](Writer& writer) { writer.write_row({ "first" }); });
    EXPECT_THROW(write_file(target,
                     true,
                     [](Writer& writer) {
                         writer.write_row({ "second" });
                         throw std::runtime_error("disk gone");
                     }),
        std::runtime_error);
    EXPECT_EQ(read_file(target), "first\r\n");
}

} // namespace
} // namespace qor::csv
