#pragma once

#include <QPixmap>

#include <filesystem>

namespace qor::ui {

/// The picture in one of the program's files (a logo, a QR), read through the core's image reader; an
/// empty pixmap, logged, when there is none to show (missing, no regular file, not an image). UI thread.
[[nodiscard]] QPixmap pixmap_from_file(const std::filesystem::path& path);

} // namespace qor::ui
