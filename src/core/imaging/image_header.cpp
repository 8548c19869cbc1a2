#include "core/imaging/image_header.hpp"

#include <array>
#include <cstring>
#include <optional>

#include <zlib.h>

#include "core/support/atomic_file.hpp"

namespace qor::imaging {

namespace {

constexpr std::array<unsigned char, 8> PNG_MAGIC { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };

[[noreturn]] void damaged(const std::string& why)
{
    throw ImageError(std::string(MSG_IMAGE_DAMAGED), why);
}

/// Bounds-checked little and big endian reads over the file's bytes.
class Reader
{
public:
    explicit Reader(std::string_view bytes)
        : m_bytes(bytes)
    {
    }
    [[nodiscard]] std::size_t size() const noexcept
    {
        return m_bytes.size();
    }
    [[nodiscard]] unsigned u8(std::size_t at) const
    {
        need(at, 1);
        return static_cast<unsigned char>(m_bytes[at]);
    }
    [[nodiscard]] std::uint32_t be16(std::size_t at) const
    {
        return (u8(at) << 8U) | u8(at + 1);
    }
    [[nodiscard]] std::uint32_t be32(std::size_t at) const
    {
        return (be16(at) << 16U) | be16(at + 2);
    }
    [[nodiscard]] std::uint32_t le16(std::size_t at) const
    {
        return u8(at) | (u8(at + 1) << 8U);
    }
    [[nodiscard]] std::uint32_t le24(std::size_t at) const
    {
        return le16(at) | (u8(at + 2) << 16U);
    }
    [[nodiscard]] std::uint32_t le32(std::size_t at) const
    {
        return le16(at) | (le16(at + 2) << 16U);
    }
    [[nodiscard]] std::string_view slice(std::size_t at, std::size_t length) const
    {
        need(at, length);
        return m_bytes.substr(at, length);
    }
    void need(std::size_t at, std::size_t length) const
    {
        if (at > m_bytes.size() || length > m_bytes.size() - at) {
            damaged("cut short at " + std::to_string(at));
        }
    }

private:
    std::string_view m_bytes;
};

// PNG ---------------------------------------------------------------------------------------------

ImageSize png_dimensions(const Reader& in)
{
    if (in.slice(12, 4) != "IHDR") {
        damaged("PNG without IHDR first");
    }
    return { in.be32(16), in.be32(20) };
}

void png_verify(const Reader& in)
{
    std::size_t at = PNG_MAGIC.size();
    bool first = true;
    while (true) {
        const std::uint32_t length = in.be32(at);
        if (length > 0x7FFFFFFFU) {
            damaged("PNG chunk length");
        }
        const std::string_view type_and_data = in.slice(at + 4, 4 + std::size_t { length });
        const std::uint32_t stored_crc = in.be32(at + 8 + length);
        const auto computed = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(type_and_data.data()), static_cast<uInt>(type_and_data.size())));
        if (computed != stored_crc) {
            damaged("PNG chunk checksum");
        }
        const std::string_view type = type_and_data.substr(0, 4);
        if (first && (type != "IHDR" || length != 13)) {
            damaged("PNG without IHDR first");
        }
        first = false;
        if (type == "IEND") {
            return;
        }
        at += 12 + std::size_t { length };
    }
}

// JPEG --------------------------------------------------------------------------------------------

bool is_start_of_frame(unsigned marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

/// Walks the segments after SOI; calls `on_segment(marker, at)` for each with a length, `at` on the
/// length field. Returns the offset just after the start-of-scan segment.
template <typename OnSegment> std::size_t jpeg_walk(const Reader& in, OnSegment on_segment)
{
    std::size_t at = 2;
    while (true) {
        if (in.u8(at) != 0xFF) {
            damaged("JPEG marker expected");
        }
        while (in.u8(at) == 0xFF) {
            ++at;
        }
        const unsigned marker = in.u8(at);
        ++at;
        if (marker == 0xD9) {
            damaged("JPEG ends before its scan");
        }
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            continue;
        }
        const std::uint32_t length = in.be16(at);
        if (length < 2) {
            damaged("JPEG segment length");
        }
        in.need(at, length);
        if (!on_segment(marker, at)) {
            return at + length;
        }
        if (marker == 0xDA) {
            return at + length;
        }
        at += length;
    }
}

ImageSize jpeg_dimensions(const Reader& in)
{
    std::optional<ImageSize> size;
    jpeg_walk(in, [&](unsigned marker, std::size_t at) {
        if (is_start_of_frame(marker)) {
            size = ImageSize { in.be16(at + 5), in.be16(at + 3) };
            return false;
        }
        return true;
    });
    if (!size) {
        damaged("JPEG without a frame header");
    }
    return *size;
}

void jpeg_verify(const Reader& in, std::string_view bytes)
{
    bool frame = false;
    const std::size_t scan = jpeg_walk(in, [&](unsigned marker, std::size_t) {
        frame = frame || is_start_of_frame(marker);
        return true;
    });
    if (!frame) {
        damaged("JPEG without a frame header");
    }
    // The entropy-coded data cannot be walked without decoding; a whole file ends with EOI.
    const std::size_t end = bytes.rfind("\xFF\xD9");
    if (end == std::string_view::npos || end < scan) {
        damaged("JPEG without its end marker");
    }
}

// WebP --------------------------------------------------------------------------------------------

ImageSize webp_dimensions(const Reader& in)
{
    const std::string_view chunk = in.slice(12, 4);
    if (chunk == "VP8 ") {
        if (in.u8(23) != 0x9D || in.u8(24) != 0x01 || in.u8(25) != 0x2A) {
            damaged("VP8 start code");
        }
        return { in.le16(26) & 0x3FFFU, in.le16(28) & 0x3FFFU };
    }
    if (chunk == "VP8L") {
        if (in.u8(20) != 0x2F) {
            damaged("VP8L signature");
        }
        const std::uint32_t bits = in.le32(21);
        return { (bits & 0x3FFFU) + 1, ((bits >> 14U) & 0x3FFFU) + 1 };
    }
    if (chunk == "VP8X") {
        return { std::int64_t { in.le24(24) } + 1, std::int64_t { in.le24(27) } + 1 };
    }
    damaged("WebP without an image chunk");
}

void webp_verify(const Reader& in)
{
    const std::size_t riff_end = 8 + std::size_t { in.le32(4) };
    if (riff_end > in.size() || riff_end < 12) {
        damaged("WebP size");
    }
    std::size_t at = 12;
    bool image = false;
    while (at < riff_end) {
        const std::string_view type = in.slice(at, 4);
        const std::size_t length = in.le32(at + 4);
        const std::size_t padded = length + (length & 1U);
        if (padded > riff_end - at - 8) {
            damaged("WebP chunk size");
        }
        image = image || type == "VP8 " || type == "VP8L";
        at += 8 + padded;
    }
    if (!image) {
        damaged("WebP without image data");
    }
}

// GIF ---------------------------------------------------------------------------------------------

std::size_t gif_skip_sub_blocks(const Reader& in, std::size_t at)
{
    while (true) {
        const unsigned length = in.u8(at);
        ++at;
        if (length == 0) {
            return at;
        }
        in.need(at, length);
        at += length;
    }
}

void gif_verify(const Reader& in)
{
    const unsigned flags = in.u8(10);
    std::size_t at = 13;
    if ((flags & 0x80U) != 0) {
        at += 3U * (1U << ((flags & 7U) + 1U));
    }
    bool image = false;
    while (true) {
        const unsigned block = in.u8(at);
        if (block == 0x3B) {
            break;
        }
        if (block == 0x21) {
            at = gif_skip_sub_blocks(in, at + 2);
        } else if (block == 0x2C) {
            const unsigned local = in.u8(at + 9);
            at += 10;
            if ((local & 0x80U) != 0) {
                at += 3U * (1U << ((local & 7U) + 1U));
            }
            at = gif_skip_sub_blocks(in, at + 1);
            image = true;
        } else {
            damaged("GIF block");
        }
    }
    if (!image) {
        damaged("GIF without an image");
    }
}

// BMP ---------------------------------------------------------------------------------------------

ImageSize bmp_dimensions(const Reader& in)
{
    const std::uint32_t header = in.le32(14);
    if (header == 12) {
        return { in.le16(18), in.le16(20) };
    }
    const auto width = static_cast<std::int32_t>(in.le32(18));
    const auto height = static_cast<std::int32_t>(in.le32(22));
    if (width < 0) {
        damaged("BMP width");
    }
    // A negative height means rows stored top-down.
    return { width, height < 0 ? -std::int64_t { height } : std::int64_t { height } };
}

void bmp_verify(const Reader& in)
{
    const std::uint32_t offset = in.le32(10);
    if (offset >= in.size() || in.le32(14) < 12) {
        damaged("BMP header");
    }
}

} // namespace

ImageFormat sniff_format(std::string_view head) noexcept
{
    const auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    if (head.size() >= PNG_MAGIC.size() && std::memcmp(head.data(), PNG_MAGIC.data(), PNG_MAGIC.size()) == 0) {
        return ImageFormat::Png;
    }
    if (starts("\xFF\xD8\xFF")) {
        return ImageFormat::Jpeg;
    }
    if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") {
        return ImageFormat::WebP;
    }
    if (starts("GIF87a") || starts("GIF89a")) {
        return ImageFormat::Gif;
    }
    if (starts("BM")) {
        return ImageFormat::Bmp;
    }
    return ImageFormat::Unknown;
}

std::string_view extension_for(ImageFormat format) noexcept
{
    switch (format) {
    case ImageFormat::Jpeg:
        return ".jpg";
    case ImageFormat::Png:
        return ".png";
    case ImageFormat::WebP:
        return ".webp";
    case ImageFormat::Gif:
        return ".gif";
    case ImageFormat::Bmp:
        return ".bmp";
    case ImageFormat::Unknown:
        break;
    }
    return "";
}

ImageSize read_dimensions(std::string_view bytes)
{
    const Reader in(bytes);
    switch (sniff_format(bytes)) {
    case ImageFormat::Png:
        return png_dimensions(in);
    case ImageFormat::Jpeg:
        return jpeg_dimensions(in);
    case ImageFormat::WebP:
        return webp_dimensions(in);
    case ImageFormat::Gif:
        return { in.le16(6), in.le16(8) };
    case ImageFormat::Bmp:
        return bmp_dimensions(in);
    case ImageFormat::Unknown:
        break;
    }
    throw ImageError(std::string(MSG_IMAGE_UNKNOWN));
}

void verify_structure(std::string_view bytes)
{
    const Reader in(bytes);
    switch (sniff_format(bytes)) {
    case ImageFormat::Png:
        png_verify(in);
        return;
    case ImageFormat::Jpeg:
        jpeg_verify(in, bytes);
        return;
    case ImageFormat::WebP:
        webp_verify(in);
        return;
    case ImageFormat::Gif:
        gif_verify(in);
        return;
    case ImageFormat::Bmp:
        bmp_verify(in);
        return;
    case ImageFormat::Unknown:
        break;
    }
    throw ImageError(std::string(MSG_IMAGE_UNKNOWN));
}

std::string read_image_file(const std::filesystem::path& path)
{
    try {
        return read_file(path, MAX_IMAGE_FILE_BYTES);
    } catch (const ValueError& error) {
        throw ImageTooLargeError(std::string(MSG_IMAGE_TOO_LARGE), error.what());
    }
}

} // namespace qor::imaging
