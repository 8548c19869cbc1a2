#include "testing/images.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageWriter>

#include <stdexcept>

#include <zlib.h>

namespace qor::testing {

namespace {

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFU));
    }
}

} // namespace

std::string encode_image(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        throw std::runtime_error("cannot encode test image: " + writer.errorString().toStdString());
    }
    return bytes.toStdString();
}

std::string with_exif_orientation(const std::string& jpeg, int orientation)
{
    // "Exif\0\0", a big-endian TIFF header, one IFD entry (0x0112 SHORT 1 = orientation), no next IFD.
    std::string exif("Exif\0\0MM\0\x2A\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 25);
    exif.push_back(static_cast<char>(orientation));
    exif.append(std::string(6, '\0'));
    std::string segment("\xFF\xE1", 2);
    const auto length = static_cast<unsigned>(exif.size() + 2);
    segment.push_back(static_cast<char>(length >> 8U));
    segment.push_back(static_cast<char>(length & 0xFFU));
    segment += exif;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::string png_header_only(std::uint32_t width, std::uint32_t height)
{
    std::string out("\x89PNG\r\n\x1A\n", 8);
    std::string chunk("IHDR");
    put_be32(chunk, width);
    put_be32(chunk, height);
    chunk.append("\x08\x06\x00\x00\x00", 5);
    put_be32(out, 13);
    out += chunk;
    put_be32(out,
        static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()))));
    put_be32(out, 0);
    out += "IEND";
    put_be32(out, static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>("IEND"), 4)));
    return out;
}

QImage solid(int width, int height, QColor colour, QImage::Format format)
{
    QImage image(width, height, format);
    image.fill(colour);
    return image;
}

} // namespace qor::testing
