#pragma once

#include <QImage>

#include <cstdint>
#include <string>

/// Small image files made in memory for the imaging and printing tests.
namespace qor::testing {

/// The image encoded by Qt in that format ("PNG", "JPEG", "BMP", "WEBP").
[[nodiscard]] std::string encode_image(const QImage& image, const char* format, int quality = 90);

/// A JPEG with an EXIF APP1 segment holding only the Orientation tag, inserted after SOI.
[[nodiscard]] std::string with_exif_orientation(const std::string& jpeg, int orientation);

/// A well-formed PNG declaring `width` x `height` (signature, IHDR, IEND) without any pixel data: its
/// structure checks out, and a decoder would allocate for the declared size.
[[nodiscard]] std::string png_header_only(std::uint32_t width, std::uint32_t height);

/// An image filled with one colour.
[[nodiscard]] QImage solid(int width, int height, QColor colour, QImage::Format format = QImage::Format_ARGB32);

} // namespace qor::testing
