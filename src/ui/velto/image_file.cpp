#include "ui/velto/image_file.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageIOHandler>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <exception>
#include <string>

#include "core/app/logging_config.hpp"
#include "core/imaging/imaging.hpp"
#include "core/support/errors.hpp"

namespace qor::ui {

namespace {

void log_not_shown(const std::filesystem::path& path, const std::exception& error)
{
    logging::get_logger("ui.image_file").warning("Image not shown | %s | %s", path.string(), error.what());
}

} // namespace

QPixmap pixmap_from_file(const std::filesystem::path& path)
{
    try {
        return QPixmap::fromImage(
            imaging::load_image_file(path, imaging::DecodeOptions { .apply_orientation = false }));
    } catch (const FileNotFoundError&) {
        return {};
    } catch (const std::exception& error) {
        log_not_shown(path, error);
        return {};
    }
}

QImage read_scaled_image(const std::filesystem::path& path, const std::function<QSize(QSize)>& scaled_size)
{
    std::string bytes;
    try {
        bytes = imaging::read_image_file(path);
    } catch (const FileNotFoundError&) {
        return {};
    } catch (const std::exception& error) {
        log_not_shown(path, error);
        return {};
    }
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // The size asked for is the size shown, once turned; the reader scales the stored image before turning it.
    const bool turned = (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0;
    const QSize stored = reader.size();
    const QSize size = scaled_size(turned ? stored.transposed() : stored);
    if (size.isValid()) {
        reader.setScaledSize(turned ? size.transposed() : size);
    }
    return reader.read();
}

QPixmap cover_pixmap(const QImage& image, int width, int height, int radius)
{
    QPixmap out(width, height);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, width, height), radius, radius);
    painter.setClipPath(clip);
    if (image.isNull()) {
        painter.fillRect(out.rect(), QColor(128, 128, 128, 60));
        return out;
    }
    const QSize covered = image.size().scaled(width, height, Qt::KeepAspectRatioByExpanding);
    const QRect target(
        (width - covered.width()) / 2, (height - covered.height()) / 2, covered.width(), covered.height());
    painter.drawImage(target, image);
    return out;
}

} // namespace qor::ui
