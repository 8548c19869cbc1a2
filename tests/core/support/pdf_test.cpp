/*
 * Checks the PDF writer in two ways: by the exact bytes of its objects, and by reading finished
 * files back with the poppler command-line tools, which must be installed. Documents come from
 * text_document() in memory or from write_file(), which hands a Writer to a callback that adds the
 * pages. In both cases expect_consistent_xref() follows the offsets stored in the document itself.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/pdf.hpp"
#include "testing/temp_dir.hpp"

namespace qor::pdf {
namespace {

/// Standard output of a command (poppler-utils reads the files back as any PDF reader would).
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // With no process the output is empty, so the caller's search for expected text fails.
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

/// Checks that the cross-reference table points at every object and at itself.
void expect_consistent_xref(const std::string& document)
{
    const auto startxref = document.rfind("startxref\n");
    // An ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_NE(startxref, std::string::npos);
    // Skips the ten characters of "startxref" and its line feed; the number ends at the next line
    // break.
    const std::size_t xref = std::stoul(document.substr(startxref + 10));
    ASSERT_EQ(document.compare(xref, 5, "xref\n"), 0);
    std::istringstream table(document.substr(xref + 5));
    int first = 0;
    int count = 0;
    table >> first >> count;
    ASSERT_EQ(first, 0);
    std::string line;
    // Takes the rest of the line that holds the two counts; the next call reads the first real
    // entry.
    std::getline(table, line);
    std::getline(table, line);
    EXPECT_EQ(line, "0000000000 65535 f ");
    for (int id = 1; id < count; ++id) {
        std::getline(table, line);
        ASSERT_EQ(line.size(), 19U) << line; // 20 bytes with the LF
        const std::size_t offset = std::stoul(line.substr(0, 10));
        // The 6 is the length of " 0 obj", so for object 12 eight characters are compared.
        EXPECT_EQ(document.compare(offset, std::to_string(id).size() + 6, std::to_string(id) + " 0 obj"), 0) << id;
    }
    // The count includes the free entry 0, as /Size must.
    EXPECT_NE(document.find("trailer\n<< /Size " + std::to_string(count) + " /Root 1 0 R >>"), std::string::npos);
    EXPECT_TRUE(document.ends_with("%%EOF\n"));
}

TEST(PdfText, EncodesWinAnsiAndEscapesLiterals)
{
    // The expected text is split after \x80 because the hex escape would otherwise swallow the 5.
    EXPECT_EQ(to_win_ansi("Año · €5 – ok"),
        "A\xF1o \xB7 \x80"
        "5 \x96 ok");
    // A character outside the encoding and an invalid byte each become a question mark, a control
    // character a space.
    EXPECT_EQ(to_win_ansi("漢\x01x\xFF"), "? x?");
    EXPECT_EQ(escape_literal("a\\(b)"), "a\\\\\\(b\\)");
}

TEST(PdfWriter, OnePageDocumentHasTheFixedObjectsAndALengthOfTheStream)
{
    const std::string document = text_document({ "abc" });
    EXPECT_TRUE(document.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
    // The header takes 15 bytes: 9 for the version line and 6 for the binary mark.
    EXPECT_EQ(document.compare(15, 8, "1 0 obj\n"), 0);
    EXPECT_NE(document.find("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        std::string::npos);
    EXPECT_NE(document.find("/MediaBox [0 0 612 842]"), std::string::npos);
    // The 40 bytes run from "BT" through "ET": 3 + 10 + 10 + 6 + 9 + 2. The line feed before
    // "endstream" is not counted.
    EXPECT_NE(document.find("<< /Length 40 >>\nstream\nBT\n/F1 11 Tf\n50 790 Td\n14 TL\n(abc) Tj\nET\nendstream"),
        std::string::npos);
    EXPECT_NE(document.find("<< /Type /Pages /Kids [3 0 R] /Count 1 >>"), std::string::npos);
    expect_consistent_xref(document);
}

TEST(PdfWriter, TextAndImagePagesReadBackWithAPdfReader)
{
    testing::TempDir dir;
    const auto target = dir.path() / "pages.pdf";
    write_file(target, [](Writer& writer) {
        writer.add_text_page({ "Cuadre de María", "Total: €1,500.00 – (neto) \\ fin" });
        // Two by two pixels at three bytes each make the 12 bytes.
        RgbImage image { 2, 2, std::string(12, '\x7F') };
        writer.add_image_page(image, 200, 100);
        writer.add_text_page({ "Página 3" });
    });
    const std::string document = read_file(target);
    expect_consistent_xref(document);
    // Error output is merged in, so a tool that fails shows its reason in the assertion's message.
    const std::string info = run("pdfinfo '" + target.string() + "' 2>&1");
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages:\\s+3"))) << info;
    const std::string text = run("pdftotext -layout '" + target.string() + "' - 2>&1");
    EXPECT_NE(text.find("Cuadre de María"), std::string::npos) << text;
    EXPECT_NE(text.find("Total: €1,500.00 – (neto) \\ fin"), std::string::npos) << text;
    EXPECT_NE(text.find("Página 3"), std::string::npos) << text;
    const std::string images = run("pdfimages -list '" + target.string() + "' 2>&1");
    EXPECT_TRUE(std::regex_search(images, std::regex("\\s2\\s+2\\s+rgb\\s+3\\s+8"))) << images;
}

TEST(PdfWriter, TextLaidOverAnImagePageIsHiddenButReadsBack)
{
    testing::TempDir dir;
    const auto target = dir.path() / "scan.pdf";
    write_file(target, [](Writer& writer) {
        RgbImage image { 2, 2, std::string(12, '\x7F') };
        writer.add_image_page(
            image, 595, 842, { { 40.5, 800, 20, "Informe de condición" }, { 40, 60, 8, "(pie) · 1/2" } });
        writer.add_text_page({ "Segunda página" }); // shares the font the image page introduced
    });
    const std::string document = read_file(target);
    expect_consistent_xref(document);
    // Text rendering mode 3 neither fills nor strokes, so the words stay invisible but can be
    // extracted.
    EXPECT_NE(document.find("3 Tr"), std::string::npos);
    EXPECT_EQ(document.find("/Helvetica"), document.rfind("/Helvetica")); // one font object
    const std::string text = run("pdftotext '" + target.string() + "' - 2>&1");
    EXPECT_NE(text.find("Informe de condición"), std::string::npos) << text;
    EXPECT_NE(text.find("(pie) · 1/2"), std::string::npos) << text;
    EXPECT_NE(text.find("Segunda página"), std::string::npos) << text;
}

TEST(PdfWriter, RefusesBadImagesAndUseAfterFinish)
{
    std::ostringstream out;
    Writer writer(out);
    // Five bytes where twelve are needed. The refusal must leave the writer usable, since finish()
    // follows.
    EXPECT_THROW(writer.add_image_page(RgbImage { 2, 2, "short" }, 10, 10), ValueError);
    writer.finish();
    EXPECT_THROW(writer.add_text_page({ "late" }), ValueError);
    EXPECT_THROW(writer.finish(), ValueError);
}

} // namespace
} // namespace qor::pdf
