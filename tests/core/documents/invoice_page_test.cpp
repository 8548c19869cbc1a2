// The A4 page compared byte for byte with its golden files under golden/, and parsed back as HTML by
// Python's standard parser. Goldens change only on purpose: run with QOR_UPDATE_GOLDENS=1, then review.
#include <gtest/gtest.h>

#include <QImage>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/documents/invoice_page.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/text.hpp"
#include "testing/temp_dir.hpp"

namespace qor::documents {
namespace {

// Fixed at build time by a compile definition, so goldens and the outline script are found
// whatever the working directory. An update run therefore rewrites the files in this source tree.
const std::filesystem::path SOURCE_DIR(QOR_TEST_SOURCE_DIR);

// Binary mode keeps line endings as stored, which a byte for byte comparison needs. A path that
// cannot be opened yields an empty string instead of an exception, so an absent golden shows up as
// a mismatch.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// The outline Python's HTML parser reads from the page; fails the test when it reports an error.
std::string outline_of(const std::filesystem::path& page)
{
    // The single quotes keep a path with spaces as one shell argument. Error output is folded into
    // the same stream, so a Python traceback ends up in the failure message.
    const std::string command =
        "python3 '" + (SOURCE_DIR / "html_outline.py").string() + "' '" + page.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // A non-fatal failure is used because the fatal assertions return without a value, which
        // does not compile in a function returning a string.
        ADD_FAILURE() << "could not start python3";
        return {};
    }
    std::string output;
    std::array<char, 4096> buffer {};
    // The loop ends when fread returns 0. The append takes n, not the buffer size, because the
    // last chunk is usually shorter.
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), n);
    }
    // pclose waits for the script and gives its exit status, so it has to come after the pipe is
    // drained: closing earlier could stop the script while it still writes.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    return output;
}

// The shell returns a non-zero status both when python3 is absent and when the import fails, so
// either case counts as unavailable.
bool python_available()
{
    return std::system("python3 -c 'import html.parser' >/dev/null 2>&1") == 0;
}

// The client name holds the five characters HTML must escape (ampersand, both quotes, both angle
// brackets) plus accented letters, so the golden pins escaping and encoding together.
DocumentRecord sale_record()
{
    DocumentRecord item;
    item.type = "VENTA";
    item.date = make_datetime(2026, 5, 1, 14, 35);
    item.id_str = "A1B2C3D4-0000-4000-8000-000000000001";
    item.client = "Tom & \"Jerry\" <Ñoño's>";
    item.detail = "Total: RD$1,234.50";
    item.amount_text = "RD$1,234.50";
    return item;
}

// The empty amount is deliberate input: the page prints "--" in its place, as the empty store test
// checks.
DocumentRecord repair_record()
{
    DocumentRecord item;
    item.type = "TALLER";
    item.date = make_datetime(2026, 12, 17, 9, 5);
    item.id_str = "7c1e0f2a-9b3d-4e5f-8a6b-0c1d2e3f4a5b";
    item.client = "María Núñez";
    item.detail = "Samsung Galaxy A52 (En Revisión)";
    item.amount_text = "";
    return item;
}

// The default terms span two lines, so the golden also covers a line break. The logo is null,
// which leaves the choice to the path in InvoiceLayout.
hardware::StoreInfo store(std::string terms = "Garantía de 30 días.\nGracias por su compra.")
{
    return hardware::StoreInfo { { "name", "Rarorive Tech Center" },
        { "address", "Av. Duarte #12, Santiago" },
        { "phone", "809-555-0100" },
        { "terms", std::move(terms) },
        { "currency_symbol", "RD$" },
        { "logo_path", nullptr } };
}

// GoogleTest builds a new fixture object for each test, so the data directory is not shared
// between tests.
class InvoicePage : public ::testing::Test
{
protected:
    // Compares bytes first and parses second, so a machine without Python still checks the page.
    // GTEST_SKIP returns from this helper and marks the test skipped, but a mismatch recorded
    // before it still makes the test fail.
    void check_golden(const std::string& name, const std::string& page)
    {
        const std::filesystem::path golden = SOURCE_DIR / "golden" / name;
        // In an update run the golden is written before it is read back, so the comparison below
        // cannot reveal a changed page; that is left to whoever reads the diff.
        if (std::getenv("QOR_UPDATE_GOLDENS") != nullptr) {
            atomic_write(golden, page);
        }
        EXPECT_EQ(page, read_file(golden)) << "golden " << name;
        if (!python_available()) {
            GTEST_SKIP() << "python3 is not installed: the page is compared but not parsed";
        }
        const std::filesystem::path outline = SOURCE_DIR / "golden" / (name + ".outline");
        // The script needs a path, so it parses the golden on disk. That stands for the built page
        // as long as the comparison above held.
        const std::string parsed = outline_of(golden);
        if (std::getenv("QOR_UPDATE_GOLDENS") != nullptr) {
            atomic_write(outline, parsed);
        }
        EXPECT_EQ(parsed, read_file(outline)) << "outline " << name;
    }

    testing::TempDataDir data;
};

TEST_F(InvoicePage, SaleGoldenParsesBackWithEveryTextLiteral)
{
    check_golden("invoice_sale.html", build_invoice_html(sale_record(), store(), InvoiceLayout {}));
}

TEST_F(InvoicePage, RepairGoldenWithEditedSizesAndNoAmount)
{
    InvoiceLayout layout { 12, 10, 100, std::string("/nonexistent/logo.png") };
    check_golden("invoice_repair.html",
        build_invoice_html(repair_record(), store("Sin garantía en equipos mojados."), layout, { 14.0, 0.0, 150.5 }));
}

// The title size is derived from the header size: 12 gives 24px and an edited 14 gives 26px. An
// edited logo width of 0.0 counts as not given, so the layout's 100 stays.
TEST_F(InvoicePage, SizesFallBackAndTitleIsTwelveAbove)
{
    const InvoiceLayout layout { 12, 10, 100, std::nullopt };
    const std::string saved = build_invoice_html(sale_record(), store(), layout);
    EXPECT_NE(saved.find(".title { font-size: 24px;"), std::string::npos);
    EXPECT_NE(saved.find(".meta { font-size: 12px;"), std::string::npos);
    EXPECT_NE(saved.find(".info-col { width: 48%; font-size: 10px; }"), std::string::npos);
    EXPECT_NE(saved.find(".logo { max-width: 100px;"), std::string::npos);
    const std::string edited = build_invoice_html(sale_record(), store(), layout, { 14.0, std::nullopt, 0.0 });
    EXPECT_NE(edited.find(".title { font-size: 26px;"), std::string::npos);
    EXPECT_NE(edited.find(".meta { font-size: 14px;"), std::string::npos);
    EXPECT_NE(edited.find(".logo { max-width: 100px;"), std::string::npos);
}

TEST_F(InvoicePage, LogoIsReferencedOnlyWhileItsFileExists)
{
    // The space and the # are there to force encoding: a raw # in a file URI would begin a
    // fragment and cut the path short.
    const std::filesystem::path folder = data.path() / "mi logo #1";
    std::filesystem::create_directories(folder);
    const std::filesystem::path logo = folder / "logo.png";
    QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(logo.string()));

    hardware::StoreInfo info = store();
    info["logo_path"] = logo.string();
    const std::string with_logo = build_invoice_html(sale_record(), info, InvoiceLayout {});
    const std::string uri = "file://" + text::percent_encode(logo.string(), "/");
    // Checks the encoded text literally, so the expected URI does not rest on percent_encode
    // alone: the space becomes %20 and the # becomes %23.
    EXPECT_NE(uri.find("mi%20logo%20%231"), std::string::npos);
    EXPECT_NE(
        with_logo.find("<div class=\"header\">\n<img src=\"" + uri + "\" class=\"logo\"><br>\n<div class=\"title\">"),
        std::string::npos);

    // The state's logo serves when the store mapping has none.
    const std::string from_state =
        build_invoice_html(sale_record(), store(), InvoiceLayout { 12, 10, 100, logo.string() });
    EXPECT_NE(from_state.find(uri), std::string::npos);

    // The mapping still names the path, so the file's absence is the one thing that differs from
    // the first page.
    std::filesystem::remove(logo);
    const std::string gone = build_invoice_html(sale_record(), info, InvoiceLayout {});
    EXPECT_NE(gone.find("<div class=\"header\">\n<div class=\"title\">"), std::string::npos);
    EXPECT_EQ(gone.find("<img"), std::string::npos);
}

// With no keys in the mapping the title and both meta lines are written empty, not dropped, which
// keeps the page structure the same for a store without data.
TEST_F(InvoicePage, EmptyStoreStillWritesEveryElement)
{
    const std::string page = build_invoice_html(repair_record(), hardware::StoreInfo {}, InvoiceLayout {});
    EXPECT_NE(page.find("<div class=\"title\"></div>\n<div class=\"meta\"></div>\n<div class=\"meta\"></div>"),
        std::string::npos);
    EXPECT_NE(page.find("<td style=\"text-align: right;\">--</td>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"footer\">\n<br><br><small>"), std::string::npos);
}

// A linked phone's settings push can set every store text, and the page opens in the browser: each one must
// reach the page escaped, never as markup.
TEST_F(InvoicePage, EveryStoreTextIsEscaped)
{
    // Neither text can come from the sale's own client, which puts Jerry in double quotes, so a
    // match below is due to the store field under test.
    const std::string hostile = "<script>alert(\"x\")</script> Tom & 'Jerry'";
    const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; Tom &amp; &#x27;Jerry&#x27;";
    for (const char* key : { "name", "address", "phone", "terms" }) {
        SCOPED_TRACE(key);
        hardware::StoreInfo info = store();
        info[key] = hostile;
        const std::string page = build_invoice_html(sale_record(), info, InvoiceLayout {});
        EXPECT_EQ(page.find("<script>alert"), std::string::npos);
        EXPECT_EQ(page.find("'Jerry'"), std::string::npos);
        EXPECT_NE(page.find(escaped), std::string::npos);
    }
}

// Both calls return the same path and the second text replaces the first, so a returned path holds
// its page just until the next write.
TEST_F(InvoicePage, WritingReplacesThePageInTheDataDirectory)
{
    const auto first = write_invoice_page("uno");
    const auto second = write_invoice_page("dos");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second, data.path() / "documents" / "factura_temp.html");
    EXPECT_EQ(read_file(second), "dos");
}

} // namespace
} // namespace qor::documents
