#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

/// A small PDF 1.4 writer shared by every report: pages of Helvetica text and pages holding one image,
/// written to the stream page by page (only the page being written is held in memory).
namespace qor::pdf {

/// UTF-8 text as single WinAnsiEncoding bytes (Windows-1252: Latin-1 letters, the euro sign, dashes,
/// curly quotes, the bullet, the ellipsis); any other character, and invalid UTF-8, becomes "?".
/// Control characters become a blank so that a text line stays one line.
[[nodiscard]] std::string to_win_ansi(std::string_view utf8);

/// Bytes made safe inside a PDF literal string: each backslash doubled, then "(" and ")" escaped.
[[nodiscard]] std::string escape_literal(std::string_view bytes);

/// Where the lines of a text page go, in points from the bottom-left corner.
struct TextLayout
{
    int page_width = 612;
    int page_height = 842;
    int font_size = 11;
    int x = 50;
    int first_baseline = 790;
    int leading = 14;
};

/// An image of 8-bit RGB pixels, rows from top to bottom, 3 bytes per pixel, no padding.
struct RgbImage
{
    int width = 0;
    int height = 0;
    std::string pixels;
};

/// A line of text laid invisibly over an image page, so that the page can be searched, copied and read
/// back; `x` and `y` are the baseline's start in points from the bottom-left corner.
struct HiddenText
{
    double x = 0;
    double y = 0;
    int font_size = 11;
    std::string text;
};

/// Writes one document. The header and the catalog go out when it is made, each page when it is added,
/// the page tree, cross-reference table and trailer on `finish`. Throws ValueError for an invalid page
/// and OSError when the stream fails.
class Writer
{
public:
    explicit Writer(std::ostream& out);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    /// A page of text lines (UTF-8, converted with `to_win_ansi`), one under the other from the first
    /// baseline; lines are neither wrapped nor clipped.
    void add_text_page(const std::vector<std::string>& lines, const TextLayout& layout = {});
    /// A page of `width` by `height` points filled by the image (compressed with Flate), with the given
    /// lines as invisible Helvetica text over it.
    void add_image_page(const RgbImage& image, int width, int height, const std::vector<HiddenText>& text = {});
    /// Writes the page tree, the cross-reference table and the trailer. Call once, after the last page.
    void finish();

    [[nodiscard]] int page_count() const noexcept
    {
        return static_cast<int>(m_pages.size());
    }

private:
    int reserve();
    void begin_object(int id);
    void write_object(int id, std::string_view body);
    void write_stream(int id, std::string_view dictionary_entries, std::string_view data);
    void put(std::string_view bytes);

    std::ostream& m_out;
    std::uint64_t m_offset = 0;
    std::vector<std::uint64_t> m_offsets; // by object id - 1
    std::vector<int> m_pages;
    int m_font = 0;
    bool m_finished = false;
};

/// A whole one-page document of text lines, in memory.
[[nodiscard]] std::string text_document(const std::vector<std::string>& lines, const TextLayout& layout = {});

/// Writes a document atomically (the target appears complete or not at all): `pages` adds the pages;
/// `finish` is called here. Throws what the writer or `pages` throws; the target is then untouched.
void write_file(const std::filesystem::path& target, const std::function<void(Writer&)>& pages);

} // namespace qor::pdf
