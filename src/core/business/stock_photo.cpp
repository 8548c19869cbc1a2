#include "core/business/stock_photo.hpp"

#include <exception>

#include "core/imaging/image_header.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

std::optional<std::string> store_stock_photo(const std::string& picked, const std::filesystem::path& folder) noexcept
{
    try {
        const std::filesystem::path source(picked);
        const std::string bytes = imaging::read_image_file(source);
        const imaging::ImageFormat format = imaging::sniff_format(bytes);
        if (format != imaging::ImageFormat::Jpeg && format != imaging::ImageFormat::Png) {
            return std::nullopt;
        }
        const imaging::ImageSize size = imaging::read_dimensions(bytes);
        if (size.width <= 0 || size.height <= 0 || size.width * size.height > imaging::MAX_IMAGE_PIXELS) {
            return std::nullopt;
        }
        imaging::verify_structure(bytes);
        std::filesystem::create_directories(folder);
        const std::filesystem::path target = folder / (uuid::uuid4() + source.extension().string());
        atomic_write(target, bytes);
        return target.string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace qor::business
