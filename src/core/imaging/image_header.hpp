#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/support/errors.hpp"

/// Image files read as bytes, without decoding a pixel: what a file is, how large it says it is, and
/// whether its structure holds together. Plain C++, so it also runs in the parser fuzz targets.
namespace qor::imaging {

/// The largest image decoded: width x height in pixels (exactly this many passes).
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 40'000'000;
/// The largest image file read into memory.
inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = 64U * 1024U * 1024U;

inline constexpr std::string_view MSG_IMAGE_TOO_LARGE = "La imagen es demasiado grande";
inline constexpr std::string_view MSG_IMAGE_BAD_DIMENSIONS = "La imagen no tiene dimensiones válidas";
inline constexpr std::string_view MSG_IMAGE_DAMAGED = "La imagen está dañada o incompleta";
inline constexpr std::string_view MSG_IMAGE_UNKNOWN =
    "El archivo no es una imagen compatible (JPEG, PNG, WebP, GIF o BMP)";

/// An image file that is not one this module reads, or is damaged.
class ImageError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// An image above MAX_IMAGE_PIXELS; refused before its pixels are allocated.
class ImageTooLargeError : public ImageError
{
public:
    using ImageError::ImageError;
};

enum class ImageFormat
{
    Unknown,
    Jpeg,
    Png,
    WebP,
    Gif,
    Bmp
};

/// The format told by the first bytes of a file (signatures, never the file name).
[[nodiscard]] ImageFormat sniff_format(std::string_view head) noexcept;

/// Lower-case file extension of a format with its dot (".jpg", ".png", ".webp", ".gif", ".bmp"); "" for
/// Unknown.
[[nodiscard]] std::string_view extension_for(ImageFormat format) noexcept;

struct ImageSize
{
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

/// Width and height as the file's header declares them (before any orientation is applied), read
/// without decoding. Throws ImageError for an unknown format or a header that is cut short or damaged.
[[nodiscard]] ImageSize read_dimensions(std::string_view bytes);

/// Walks the file's structure without decoding pixels: PNG chunks with their checksums up to IEND,
/// JPEG segments up to the scan and the end marker, the RIFF sizes of WebP, GIF blocks up to the
/// trailer, the BMP sizes. Throws ImageError when the file is damaged or cut short.
void verify_structure(std::string_view bytes);

/// Reads an image file: at most MAX_IMAGE_FILE_BYTES (larger files: ImageTooLargeError "La imagen es
/// demasiado grande"). Throws FileNotFoundError / OSError.
[[nodiscard]] std::string read_image_file(const std::filesystem::path& path);

} // namespace qor::imaging
