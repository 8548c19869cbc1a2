#include "core/business/stock_photo.hpp"

#include <exception>

#include "core/business/gallery.hpp"
#include "core/imaging/image_header.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace {

// The largest factor by which a JPEG decoder shrinks each side while it decodes (DCT scaling).
constexpr std::int64_t JPEG_DECODE_SHRINK = 8;

std::int64_t shrunk(std::int64_t side, std::int64_t factor)
{
    return (side + factor - 1) / factor;
}

} // namespace

void check_stock_photo(const std::filesystem::path& picked)
{
    (void)validate_image(picked);
    imaging::ImageSize size;
    imaging::ImageFormat format = imaging::ImageFormat::Unknown;
    try {
        const std::string bytes = imaging::read_image_file(picked);
        format = imaging::sniff_format(bytes);
        size = imaging::read_dimensions(bytes);
    } catch (const std::exception& failure) {
        throw GalleryError("El archivo seleccionado no es una imagen válida.", failure.what());
    }
    const std::int64_t factor = format == imaging::ImageFormat::Jpeg ? JPEG_DECODE_SHRINK : 1;
    if (shrunk(size.width, factor) * shrunk(size.height, factor) > imaging::MAX_IMAGE_PIXELS) {
        throw GalleryError(std::string(imaging::MSG_IMAGE_TOO_LARGE));
    }
}

std::optional<std::string> store_stock_photo(const std::string& picked, const std::filesystem::path& folder) noexcept
{
    try {
        const std::filesystem::path source(picked);
        const std::string bytes = imaging::read_image_file(source);
        std::filesystem::create_directories(folder);
        const std::filesystem::path target = folder / (uuid::uuid4() + source.extension().string());
        atomic_write(target, bytes);
        return target.string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qor::business
