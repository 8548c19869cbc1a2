/*
 * Builds a PDF as numbered objects written straight to a stream, noting the byte offset where each
 * one starts. The constructor writes the header and catalog, each added page writes its own
 * objects and joins the page list, and finishing writes the page tree and the table of offsets,
 * after which further pages are refused. Page text is converted to single bytes and then escaped
 * before it enters a content stream. The two functions at the end run this sequence into memory or
 * into an atomically replaced file.
 */
#include "core/support/pdf.hpp"

#include <zlib.h>

#include <sstream>

#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::pdf {

namespace {

// These two numbers are also spelled out in the text of other objects ("/Pages 2 0 R", "/Parent 2
// 0 R", "/Root 1 0 R"), so a change here must be made there too.
constexpr int CATALOG_ID = 1;
constexpr int PAGES_ID = 2;

/// Windows-1252 bytes 0x80..0x9F and the characters they stand for (0 where the byte is unused).
constexpr char32_t WIN_ANSI_HIGH[32] = { 0x20AC,
    0,
    0x201A,
    0x0192,
    0x201E,
    0x2026,
    0x2020,
    0x2021,
    0x02C6,
    0x2030,
    0x0160,
    0x2039,
    0x0152,
    0,
    0x017D,
    0,
    0,
    0x2018,
    0x2019,
    0x201C,
    0x201D,
    0x2022,
    0x2013,
    0x2014,
    0x02DC,
    0x2122,
    0x0161,
    0x203A,
    0x0153,
    0,
    0x017E,
    0x0178 };

char win_ansi_byte(char32_t c)
{
    if (c < 0x20 || c == 0x7F) {
        return ' ';
    }
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        return static_cast<char>(static_cast<unsigned char>(c));
    }
    // The position in the table gives the byte: the bullet U+2022 sits at index 21 and becomes
    // 0x95. The zero slots cannot match, since a zero character has already returned as a blank.
    for (int i = 0; i < 32; ++i) {
        if (WIN_ANSI_HIGH[i] == c) {
            return static_cast<char>(0x80 + i);
        }
    }
    return '?';
}

// Pads with zeros on the left to the fixed width of a cross-reference offset: 15 becomes
// "0000000015".
std::string ten_digits(std::uint64_t value)
{
    std::string digits = std::to_string(value);
    return std::string(10 - std::min<std::size_t>(10, digits.size()), '0') + digits;
}

std::string deflate(std::string_view data)
{
    // The buffer starts at zlib's worst-case size; compress2 then replaces `size` with the length
    // really written, and the string is cut to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()),
            &size,
            reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()),
            6)
        != Z_OK) {
        throw ValueError("No se pudo comprimir la imagen del PDF.");
    }
    out.resize(size);
    return out;
}

} // namespace

std::string to_win_ansi(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        // Converts the text run by run: a valid stretch is decoded whole, and a bad byte costs one
        // "?" before the scan resumes at the next byte, so "a\xFFb" gives "a?b".
        const std::size_t valid = text::utf8_valid_prefix(utf8.substr(pos));
        if (valid == 0) {
            out.push_back('?'); // one invalid byte
            ++pos;
            continue;
        }
        for (const char32_t c : text::to_utf32(utf8.substr(pos, valid))) {
            out.push_back(win_ansi_byte(c));
        }
        pos += valid;
    }
    return out;
}

std::string escape_literal(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const char c : bytes) {
        if (c == '\\' || c == '(' || c == ')') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

Writer::Writer(std::ostream& out)
    : m_out(out)
{
    put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // Slots for the catalog and the page tree, so the first reserved number is 3. The tree's slot
    // stays 0 until `finish` knows the pages.
    m_offsets.resize(2, 0);
    write_object(CATALOG_ID, "<< /Type /Catalog /Pages 2 0 R >>");
}

// Hands out the next object number before its object is written, so that a page can name objects
// that come after it. Each number taken must later be written, or its offset stays 0 in the table.
int Writer::reserve()
{
    m_offsets.push_back(0);
    return static_cast<int>(m_offsets.size());
}

void Writer::put(std::string_view bytes)
{
    m_out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!m_out) {
        throw OSError("No se pudo escribir el archivo PDF.");
    }
    // Offsets count from the writer's first byte, so the stream must start at the document's
    // beginning and take no bytes from elsewhere in between.
    m_offset += bytes.size();
}

void Writer::begin_object(int id)
{
    m_offsets[static_cast<std::size_t>(id - 1)] = m_offset;
    put(std::to_string(id) + " 0 obj\n");
}

void Writer::write_object(int id, std::string_view body)
{
    begin_object(id);
    put(body);
    put("\nendobj\n");
}

void Writer::write_stream(int id, std::string_view dictionary_entries, std::string_view data)
{
    begin_object(id);
    // The length covers `data` alone; the line break before "endstream" is not part of it.
    put("<< /Length " + std::to_string(data.size()) + std::string(dictionary_entries) + " >>\nstream\n");
    put(data);
    put("\nendstream\nendobj\n");
}

void Writer::add_text_page(const std::vector<std::string>& lines, const TextLayout& layout)
{
    if (m_finished) {
        throw ValueError("El documento PDF ya está cerrado.");
    }
    const int page = reserve();
    const bool first_font = m_font == 0;
    if (first_font) {
        m_font = reserve();
    }
    const int content = reserve();
    // "Td" places the first baseline and "TL" sets the step that each "T*" moves down. With the
    // default layout the lines fall at 790, 776, 762 and so on.
    std::string stream = "BT\n/F1 " + std::to_string(layout.font_size) + " Tf\n" + std::to_string(layout.x) + " "
        + std::to_string(layout.first_baseline) + " Td\n" + std::to_string(layout.leading) + " TL";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            stream += "\nT*";
        }
        stream += "\n(" + escape_literal(to_win_ansi(lines[i])) + ") Tj";
    }
    stream += "\nET";
    write_object(page,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(layout.page_width) + " "
            + std::to_string(layout.page_height) + "] /Resources << /Font << /F1 " + std::to_string(m_font)
            + " 0 R >> >> /Contents " + std::to_string(content) + " 0 R >>");
    // The font object is written once, by the first page that needs it; later pages of either sort
    // refer to it through `m_font`.
    if (first_font) {
        write_object(m_font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    }
    write_stream(content, "", stream);
    m_pages.push_back(page);
}

void Writer::add_image_page(const RgbImage& image, int width, int height, const std::vector<HiddenText>& text)
{
    if (m_finished) {
        throw ValueError("El documento PDF ya está cerrado.");
    }
    // The sizes are tested for sign before they are cast and multiplied; a 2 by 2 image needs
    // exactly 12 bytes. A refused image has taken no object numbers yet.
    if (image.width <= 0 || image.height <= 0 || width <= 0 || height <= 0
        || image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
        throw ValueError("La imagen de la página PDF no es válida.");
    }
    const int page = reserve();
    const bool first_font = !text.empty() && m_font == 0;
    if (first_font) {
        m_font = reserve();
    }
    const int picture = reserve();
    const int content = reserve();
    const std::string fonts = text.empty() ? std::string() : " /Font << /F1 " + std::to_string(m_font) + " 0 R >>";
    write_object(page,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " + std::to_string(height)
            + "] /Resources << /XObject << /Im1 " + std::to_string(picture) + " 0 R >>" + fonts + " >> /Contents "
            + std::to_string(content) + " 0 R >>");
    if (first_font) {
        write_object(m_font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    }
    write_stream(picture,
        " /Type /XObject /Subtype /Image /Width " + std::to_string(image.width) + " /Height "
            + std::to_string(image.height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
        deflate(image.pixels));
    // "cm" stretches the image's unit square to the page size, and "q" with "Q" confines that
    // scaling to the image, so the hidden text below is still placed in points.
    std::string stream = "q\n" + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm\n/Im1 Do\nQ";
    if (!text.empty()) {
        // Render mode 3: the glyphs take their place on the page but are not painted.
        stream += "\nBT\n3 Tr";
        // "Tm" sets an absolute position, so each line stands on its own coordinates whatever came
        // before it.
        for (const HiddenText& line : text) {
            stream += "\n/F1 " + std::to_string(line.font_size) + " Tf\n1 0 0 1 " + text::format_fixed(line.x, 2) + " "
                + text::format_fixed(line.y, 2) + " Tm\n(" + escape_literal(to_win_ansi(line.text)) + ") Tj";
        }
        stream += "\nET";
    }
    write_stream(content, "", stream);
    m_pages.push_back(page);
}

void Writer::finish()
{
    if (m_finished) {
        throw ValueError("El documento PDF ya está cerrado.");
    }
    m_finished = true;
    std::string kids;
    for (const int page : m_pages) {
        kids += (kids.empty() ? "" : " ") + std::to_string(page) + " 0 R";
    }
    // Written before `xref` is read, so that the tree's own offset is in the table and `xref`
    // points just past it.
    write_object(PAGES_ID, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(m_pages.size()) + " >>");
    const std::uint64_t xref = m_offset;
    // One more than the objects written, for the free entry numbered 0: a document with one text
    // page has objects 1 to 5 and size 6.
    const std::size_t size = m_offsets.size() + 1;
    std::string table = "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (const std::uint64_t offset : m_offsets) {
        // Each entry must be exactly 20 bytes, the blank before the line break included, because
        // readers find entries by multiplication.
        table += ten_digits(offset) + " 00000 n \n";
    }
    table += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref)
        + "\n%%EOF\n";
    put(table);
    m_out.flush();
}

std::string text_document(const std::vector<std::string>& lines, const TextLayout& layout)
{
    std::ostringstream out(std::ios::binary);
    Writer writer(out);
    writer.add_text_page(lines, layout);
    writer.finish();
    return std::move(out).str();
}

void write_file(const std::filesystem::path& target, const std::function<void(Writer&)>& pages)
{
    atomic_write(target, [&](std::ostream& out) {
        Writer writer(out);
        // `pages` must not call `finish` itself, or the call below throws.
        pages(writer);
        writer.finish();
    });
}

} // namespace qor::pdf
