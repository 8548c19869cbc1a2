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

namespace qor::imaging {

namespace {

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

QImage decode(std::string_view bytes, const DecodeOptions& options)
{
    const ImageSize size = read_dimensions(bytes);
    if (size.width <= 0 || size.height <= 0) {
        throw ImageError(std::string(MSG_IMAGE_BAD_DIMENSIONS));
    }
    if (size.width * size.height > options.max_pixels) {
        throw ImageTooLargeError(std::string(MSG_IMAGE_TOO_LARGE));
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
        throw ImageError(std::string(MSG_IMAGE_DAMAGED), reader.errorString().toStdString());
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

QImage load_image_file(const std::filesystem::path& path, const DecodeOptions& options)
{
    return decode(read_image_file(path), options);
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
        throw ValueError(std::string(MSG_IMAGE_BAD_DIMENSIONS));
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
