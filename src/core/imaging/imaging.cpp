#include "core/imaging/imaging.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <zlib.h>

#include "core/support/atomic_file.hpp"

namespace qor::imaging {

namespace {

const std::string MSG_TOO_LARGE = "La imagen es demasiado grande";
const std::string MSG_BAD_DIMENSIONS = "La imagen no tiene dimensiones válidas";
const std::string MSG_UNKNOWN = "El archivo no es una imagen compatible (JPEG, PNG, WebP, GIF o BMP)";
const std::string MSG_DAMAGED = "La imagen está dañada o incompleta";

constexpr std::array<unsigned char, 8> PNG_MAGIC { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };

[[noreturn]] void damaged(const std::string& why)
{
    throw ImageError(MSG_DAMAGED, why);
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

template <typename Channel> Channel clamp_byte(double value)
{
    return static_cast<Channel>(std::clamp(std::lround(value), 0L, 255L));
}

double lanczos3(double x)
{
    if (x == 0.0) {
        return 1.0;
    }
    if (x <= -3.0 || x >= 3.0) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

/// Weights of every output sample over its window of input samples.
struct Kernel
{
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights; // `taps` per output sample
    int taps = 0;
};

Kernel make_kernel(int in_size, int out_size)
{
    const double scale = static_cast<double>(in_size) / out_size;
    const double widen = std::max(scale, 1.0);
    const double support = 3.0 * widen;
    Kernel kernel;
    kernel.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    kernel.first.resize(static_cast<std::size_t>(out_size));
    kernel.count.resize(static_cast<std::size_t>(out_size));
    kernel.weights.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(kernel.taps), 0.0F);
    std::vector<double> raw(static_cast<std::size_t>(kernel.taps));
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int low = std::max(0, static_cast<int>(center - support + 0.5));
        const int high = std::min(in_size, static_cast<int>(center + support + 0.5));
        const int count = std::min(high - low, kernel.taps);
        double total = 0.0;
        for (int k = 0; k < count; ++k) {
            raw[static_cast<std::size_t>(k)] = lanczos3((low + k - center + 0.5) / widen);
            total += raw[static_cast<std::size_t>(k)];
        }
        const auto base = static_cast<std::size_t>(i) * static_cast<std::size_t>(kernel.taps);
        for (int k = 0; k < count; ++k) {
            kernel.weights[base + static_cast<std::size_t>(k)] =
                static_cast<float>(total != 0.0 ? raw[static_cast<std::size_t>(k)] / total : 0.0);
        }
        kernel.first[static_cast<std::size_t>(i)] = low;
        kernel.count[static_cast<std::size_t>(i)] = count;
    }
    return kernel;
}

/// Resamples interleaved 8-bit samples (`channels` per pixel, rows `stride` bytes apart).
std::vector<std::uint8_t> resample(
    const std::uint8_t* pixels, qsizetype stride, int width, int height, int channels, int out_width, int out_height)
{
    const Kernel across = make_kernel(width, out_width);
    const Kernel down = make_kernel(height, out_height);
    const auto ch = static_cast<std::size_t>(channels);
    std::vector<float> middle(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(height) * ch);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        float* out = middle.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out_width) * ch;
        for (int x = 0; x < out_width; ++x) {
            const auto sx = static_cast<std::size_t>(x);
            const float* w = across.weights.data() + sx * static_cast<std::size_t>(across.taps);
            const std::uint8_t* source = row + static_cast<std::size_t>(across.first[sx]) * ch;
            for (std::size_t c = 0; c < ch; ++c) {
                float sum = 0.0F;
                for (int k = 0; k < across.count[sx]; ++k) {
                    sum += w[k] * static_cast<float>(source[static_cast<std::size_t>(k) * ch + c]);
                }
                out[sx * ch + c] = sum;
            }
        }
    }
    std::vector<std::uint8_t> result(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height) * ch);
    const std::size_t middle_stride = static_cast<std::size_t>(out_width) * ch;
    std::vector<float> sums(middle_stride);
    for (int y = 0; y < out_height; ++y) {
        const auto sy = static_cast<std::size_t>(y);
        const float* w = down.weights.data() + sy * static_cast<std::size_t>(down.taps);
        std::fill(sums.begin(), sums.end(), 0.0F);
        for (int k = 0; k < down.count[sy]; ++k) {
            const float* source = middle.data() + static_cast<std::size_t>(down.first[sy] + k) * middle_stride;
            for (std::size_t i = 0; i < middle_stride; ++i) {
                sums[i] += w[k] * source[i];
            }
        }
        std::uint8_t* out = result.data() + sy * middle_stride;
        for (std::size_t i = 0; i < middle_stride; ++i) {
            out[i] = clamp_byte<std::uint8_t>(sums[i]);
        }
    }
    return result;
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
    throw ImageError(MSG_UNKNOWN);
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
    throw ImageError(MSG_UNKNOWN);
}

std::string read_image_file(const std::filesystem::path& path)
{
    try {
        return read_file(path, MAX_IMAGE_FILE_BYTES);
    } catch (const ValueError& error) {
        throw ImageTooLargeError(MSG_TOO_LARGE, error.what());
    }
}

QImage decode(std::string_view bytes, const DecodeOptions& options)
{
    const ImageSize size = read_dimensions(bytes);
    if (size.width <= 0 || size.height <= 0) {
        throw ImageError(MSG_BAD_DIMENSIONS);
    }
    if (size.width * size.height > options.max_pixels) {
        throw ImageTooLargeError(MSG_TOO_LARGE);
    }
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(options.apply_orientation);
    // Our own pixel limit was checked above; keep Qt's allocation guard just above it.
    const std::int64_t limit_mb = (options.max_pixels * 4) / (1024 * 1024) + 2;
    reader.setAllocationLimit(static_cast<int>(std::min<std::int64_t>(limit_mb, 1 << 20)));
    QImage image = reader.read();
    if (image.isNull()) {
        throw ImageError(MSG_DAMAGED, reader.errorString().toStdString());
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage composite_over_white(const QImage& image)
{
    QImage result(image.size(), QImage::Format_RGB32);
    result.fill(Qt::white);
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(0, 0, image);
    painter.end();
    return result;
}

QImage to_grey(const QImage& image)
{
    const QImage source = image.convertToFormat(QImage::Format_RGB32);
    QImage grey(source.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < source.height(); ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y));
        uchar* out = grey.scanLine(y);
        for (int x = 0; x < source.width(); ++x) {
            const auto r = static_cast<std::uint32_t>(qRed(in[x]));
            const auto g = static_cast<std::uint32_t>(qGreen(in[x]));
            const auto b = static_cast<std::uint32_t>(qBlue(in[x]));
            out[x] = static_cast<uchar>((r * 19595U + g * 38470U + b * 7471U + 0x8000U) >> 16U);
        }
    }
    return grey;
}

ImageSize fit_within(ImageSize size, std::int64_t max_width, std::int64_t max_height)
{
    if (size.width <= max_width && size.height <= max_height) {
        return size;
    }
    // Compare the ratios exactly in integers: width / height >= max_width / max_height.
    if (size.width * max_height >= size.height * max_width) {
        const std::int64_t height = (size.height * max_width + size.width / 2) / size.width;
        return { max_width, std::clamp<std::int64_t>(height, 1, max_height) };
    }
    const std::int64_t width = (size.width * max_height + size.height / 2) / size.height;
    return { std::clamp<std::int64_t>(width, 1, max_width), max_height };
}

QImage lanczos_resize(const QImage& image, int width, int height)
{
    if (width <= 0 || height <= 0 || image.isNull()) {
        throw ValueError(MSG_BAD_DIMENSIONS);
    }
    if (image.format() == QImage::Format_Grayscale8) {
        const std::vector<std::uint8_t> out =
            resample(image.constBits(), image.bytesPerLine(), image.width(), image.height(), 1, width, height);
        QImage result(width, height, QImage::Format_Grayscale8);
        for (int y = 0; y < height; ++y) {
            std::memcpy(result.scanLine(y),
                out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                static_cast<std::size_t>(width));
        }
        return result;
    }
    const QImage source = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    std::vector<std::uint8_t> out =
        resample(source.constBits(), source.bytesPerLine(), source.width(), source.height(), 4, width, height);
    QImage result(width, height, QImage::Format_RGBA8888_Premultiplied);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y) * row_bytes;
        // Ringing may push a colour above its alpha, which premultiplied data cannot hold.
        for (std::size_t x = 0; x < row_bytes; x += 4) {
            for (std::size_t c = 0; c < 3; ++c) {
                row[x + c] = std::min(row[x + c], row[x + 3]);
            }
        }
        std::memcpy(result.scanLine(y), row, row_bytes);
    }
    return result.convertToFormat(QImage::Format_ARGB32);
}

QImage downscale_to_fit(const QImage& image, int max_width, int max_height)
{
    const ImageSize target = fit_within({ image.width(), image.height() }, max_width, max_height);
    if (target.width == image.width() && target.height == image.height()) {
        return image;
    }
    return lanczos_resize(image, static_cast<int>(target.width), static_cast<int>(target.height));
}

BitImage threshold_to_bits(const QImage& grey, int threshold)
{
    const QImage source = grey.format() == QImage::Format_Grayscale8 ? grey : to_grey(grey);
    BitImage result;
    result.width = source.width();
    result.height = source.height();
    result.bytes_per_row = (result.width + 7) / 8;
    result.bits.assign(static_cast<std::size_t>(result.bytes_per_row) * static_cast<std::size_t>(result.height), '\0');
    for (int y = 0; y < result.height; ++y) {
        const uchar* row = source.constScanLine(y);
        char* out = result.bits.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(result.bytes_per_row);
        for (int x = 0; x < result.width; ++x) {
            if (row[x] < threshold) {
                out[x / 8] = static_cast<char>(static_cast<unsigned char>(out[x / 8]) | (0x80U >> (x % 8)));
            }
        }
    }
    return result;
}

std::string encode_png(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Qt's PNG writer maps quality 0 to zlib's strongest level.
    writer.setQuality(0);
    if (!writer.write(image)) {
        throw RuntimeError("No se pudo crear la imagen PNG", writer.errorString().toStdString());
    }
    return bytes.toStdString();
}

} // namespace qor::imaging
