/*
 * Keeps reduced photos in a cache shared between threads and paints photos in two widgets. A
 * worker calls warm to decode a file and store its thumbnail; find later returns it for a
 * PhotoBox, while ZoomView is given a full image directly. Cache keys describe the file's current
 * state on disk, so a replaced file misses its old entry. The mutex covers the map alone, and
 * stored pictures are not modified after insertion, so readers can use them without the lock.
 */
#include "ui/views/vistrel/photos.hpp"

#include <QColor>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/imaging/imaging.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::vistrel_parts {

void PictureCache::warm(const std::string& path)
{
    const std::string key = key_of(path);
    if (key.empty()) {
        return;
    }
    {
        // The lock is released before decoding so that a slow file does not block find. Two
        // threads may therefore decode the same photo at once; the later one simply replaces an
        // equal entry.
        const std::lock_guard lock(m_mutex);
        if (m_pictures.contains(key)) {
            return;
        }
    }
    auto picture = std::make_shared<Picture>();
    try {
        const QImage image = imaging::decode(imaging::read_image_file(path));
        picture->width = image.width();
        picture->height = image.height();
        // The thumbnail fits within 320 x 224, twice the box, while width and height keep the size
        // of the whole photo for placing the dots.
        picture->thumbnail = imaging::downscale_to_fit(image, BOX_WIDTH * 2, BOX_HEIGHT * 2);
    } catch (const std::exception&) {
        // A failure is stored too, as a null thumbnail, so the same unreadable file is not decoded
        // again on each call while its entry remains.
        picture->thumbnail = QImage();
    }
    const std::lock_guard lock(m_mutex);
    // At 256 entries the whole map is emptied, which also drops the keys of replaced files.
    // Pictures already handed out survive through their shared_ptr.
    if (m_pictures.size() >= PICTURE_CACHE_LIMIT) {
        m_pictures.clear();
    }
    m_pictures[key] = std::move(picture);
}

std::shared_ptr<const Picture> PictureCache::find(const std::string& path) const
{
    const std::string key = key_of(path);
    const std::lock_guard lock(m_mutex);
    const auto found = m_pictures.find(key);
    return found == m_pictures.end() ? nullptr : found->second;
}

// An empty key means the file's size or time could not be read. warm stores nothing under it, so
// find then returns null.
std::string PictureCache::key_of(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return {};
    }
    const auto changed = std::filesystem::last_write_time(path, error);
    if (error) {
        return {};
    }
    return path + "|" + std::to_string(size) + "|" + std::to_string(changed.time_since_epoch().count());
}

bool photo_available(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

PhotoBox::PhotoBox(QImage picture, int width, int height, std::string background, int radius, bool cover)
    : m_picture(std::move(picture))
    , m_background(std::move(background))
    , m_radius(radius)
    , m_cover(cover)
{
    setFixedSize(width, height);
    setObjectName(QStringLiteral("photo_box"));
}

void PhotoBox::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    painter.setClipPath(clip);
    painter.fillRect(rect(), velto::to_qcolor(m_background));
    if (!m_picture.isNull()) {
        // A 4000 x 3000 photo in a 160 x 112 box becomes 149 x 112 and starts at x = 5.5. In cover
        // mode a 140 x 128 box gets 170 x 128 starting at x = -15, and the clip path cuts both
        // sides.
        const QSize fitted =
            m_picture.size().scaled(size(), m_cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
        const QRectF target(
            (width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0, fitted.width(), fitted.height());
        painter.drawImage(target, m_picture);
    } else if (!placeholder.isNull()) {
        // Dividing by the pixel ratio gives the icon's size in widget units, which centring needs
        // on high-density screens.
        const QSizeF icon = QSizeF(placeholder.size()) / placeholder.devicePixelRatio();
        painter.drawPixmap(QPointF((width() - icon.width()) / 2.0, (height() - icon.height()) / 2.0), placeholder);
    }
}

void PhotoBox::mouseReleaseEvent(QMouseEvent* event)
{
    if (on_click && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        on_click();
    }
}

ZoomView::ZoomView(QImage picture)
    : m_picture(std::move(picture))
{
    setObjectName(QStringLiteral("zoom_view"));
    setMouseTracking(false);
}

void ZoomView::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), velto::VeltoRadii::MEDIUM, velto::VeltoRadii::MEDIUM);
    painter.setClipPath(clip);
    painter.fillRect(rect(), QColor("#080B12"));
    if (m_picture.isNull()) {
        return;
    }
    // Scale 1 is the whole photo fitted to the widget. The pan offset is added after centring, in
    // widget units, so zooming does not change it.
    const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_scale;
    const QRectF target(
        QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0) + m_offset, fitted);
    painter.drawImage(target, m_picture);
}

void ZoomView::wheelEvent(QWheelEvent* event)
{
    const double step = event->angleDelta().y() > 0 ? 1.15 : 1.0 / 1.15;
    // Each wheel event is one step of 1.15 whatever its size. From 1.0, two steps down would give
    // 0.756 and are held at 0.8; the twelfth step up reaches the limit of 5.
    m_scale = std::clamp(m_scale * step, MIN_SCALE, MAX_SCALE);
    update();
    event->accept();
}

void ZoomView::mousePressEvent(QMouseEvent* event)
{
    m_drag = event->position();
}

void ZoomView::mouseMoveEvent(QMouseEvent* event)
{
    if (m_drag) {
        // Moving the reference point along with the pointer makes each event add just the distance
        // since the previous one.
        m_offset += event->position() - *m_drag;
        m_drag = event->position();
        update();
    }
}

void ZoomView::mouseReleaseEvent(QMouseEvent* /*event*/)
{
    m_drag.reset();
}

velto::ResponsiveRow* fresh_row(QVBoxLayout* holder, const char* name, int spacing)
{
    velto::clear_layout(holder);
    auto* row = new velto::ResponsiveRow(spacing);
    row->setObjectName(QString::fromLatin1(name));
    holder->addWidget(row);
    return row;
}

} // namespace qor::ui::vistrel_parts
