#pragma once

#include <QImage>
#include <QPixmap>
#include <QSize>

#include <filesystem>
#include <functional>

namespace qor::ui {

/// The picture in one of the program's files (a logo, a QR), read through the core's image reader; an
/// empty pixmap, logged, when there is none to show (missing, no regular file, not an image). UI thread.
[[nodiscard]] QPixmap pixmap_from_file(const std::filesystem::path& path);

/// The picture in one of the program's files, read the same way and decoded already shrunk by the decoder
/// to `scaled_size(its size as shown)` (an invalid size: decoded as it is), turned as its EXIF says. A null image,
/// logged, when there is none to show. Any thread.
[[nodiscard]] QImage read_scaled_image(
    const std::filesystem::path& path, const std::function<QSize(QSize)>& scaled_size);

/// `image` scaled to cover a `width` x `height` box (aspect kept, overflow cropped) with corners rounded by
/// `radius`; a null image gives a faint grey box. UI thread.
[[nodiscard]] QPixmap cover_pixmap(const QImage& image, int width, int height, int radius);

} // namespace qor::ui
