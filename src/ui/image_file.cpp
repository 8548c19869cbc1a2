#include "ui/image_file.hpp"

#include <exception>

#include "core/app/logging_config.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/errors.hpp"

namespace qor::ui {

QPixmap pixmap_from_file(const std::filesystem::path& path)
{
    try {
        return QPixmap::fromImage(
            imaging::load_image_file(path, imaging::DecodeOptions { .apply_orientation = false }));
    } catch (const FileNotFoundError&) {
        return {};
    } catch (const std::exception& error) {
        logging::get_logger("ui.image_file").warning("Image not shown | %s | %s", path.string(), error.what());
        return {};
    }
}

} // namespace qor::ui
