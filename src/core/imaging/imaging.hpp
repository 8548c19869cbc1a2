#pragma once

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/imaging/image_header.hpp"

/// Shared image handling on QImage alone (no widgets), so it runs on any thread: decoding after the
/// header checks of image_header (size refused before any pixel is allocated) with the camera
/// orientation applied, our own Lanczos down-scaling, grey and one-bit conversions and PNG output.
namespace qor::imaging {

struct DecodeOptions
{
    /// Turn and mirror the picture as its EXIF Orientation tag says.
    bool apply_orientation = true;
    std::int64_t max_pixels = MAX_IMAGE_PIXELS;
};

/// Decodes an image after checking its header: ImageTooLargeError ("La imagen es demasiado grande")
/// above `max_pixels`, ImageError ("La imagen no tiene dimensiones válidas") for a zero side, both
/// before anything is allocated; ImageError when the decoder fails. The result is ARGB32 (not
/// premultiplied).
[[nodiscard]] QImage decode(std::string_view bytes, const DecodeOptions& options = {});

/// The image in a file, read whole through `read_image_file` (so a pipe or a device in the file's place is
/// refused, never waited on) and decoded as `decode` does. Throws what both throw.
[[nodiscard]] QImage load_image_file(const std::filesystem::path& path, const DecodeOptions& options = {});

/// The image drawn over an opaque white background (alpha dropped afterwards): RGB32.
[[nodiscard]] QImage composite_over_white(const QImage& image);

/// 8-bit grey by the ITU-R 601 luma weights, L = (R x 299 + G x 587 + B x 114) / 1000 in the
/// integer form L = (R x 19595 + G x 38470 + B x 7471 + 32768) >> 16. Alpha is ignored: composite first
/// where transparency matters.
[[nodiscard]] QImage to_grey(const QImage& image);

/// The size that fits `width` x `height` inside `max_width` x `max_height` keeping the aspect ratio
/// (the longer fitting side exact, the other rounded, at least 1), never larger than the original.
[[nodiscard]] ImageSize fit_within(ImageSize size, std::int64_t max_width, std::int64_t max_height);

/// Lanczos (a = 3) resampling to exactly `width` x `height`, separable, the kernel widened by the
/// reduction factor so that down-scaling does not alias. Grey images stay Grayscale8; colour images are
/// resampled premultiplied and returned as ARGB32.
[[nodiscard]] QImage lanczos_resize(const QImage& image, int width, int height);

/// `lanczos_resize` to `fit_within` the box; an image already inside it is returned unchanged.
[[nodiscard]] QImage downscale_to_fit(const QImage& image, int max_width, int max_height);

/// One-bit rows of a grey image: `bytes_per_row` = (width + 7) / 8, the most significant bit is the
/// leftmost pixel, 1 where the grey level is below `threshold`; bits past the width are 0.
struct BitImage
{
    int width = 0;
    int height = 0;
    int bytes_per_row = 0;
    std::string bits;
};
[[nodiscard]] BitImage threshold_to_bits(const QImage& grey, int threshold);

/// PNG bytes of the image with the strongest compression. Throws RuntimeError when encoding fails.
[[nodiscard]] std::string encode_png(const QImage& image);

} // namespace qor::imaging
