#pragma once

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/worker.hpp"

#include "ui/views/vistrel/vistrel_view.hpp"

/// The viewer's photos and what a worker hands back to it. UI thread, except the cache and the loads.
namespace qor::ui::vistrel_parts {

using business::vistrel::CaptureEntry;
using business::vistrel::ComparisonResult;
using business::vistrel::InspectedEquipment;
using business::vistrel::InspectionDetail;
using business::vistrel::InspectionSummary;
using business::vistrel::MarkerEntry;
using business::vistrel::VistrelService;
using velto::VeltoPalette;

inline constexpr int BOX_WIDTH = 160;
inline constexpr int BOX_HEIGHT = 112;
inline constexpr std::size_t PICTURE_CACHE_LIMIT = 256;

// ---------------------------------------------------------------------------------------------------
// Photos: decoded once on a worker (size limits, format by content, orientation applied), kept small

struct Picture
{
    QImage thumbnail; // null when the file could not be decoded
    int width = 0; // upright size of the whole photo
    int height = 0;
};

class PictureCache
{
public:
    /// Decodes the photo when it is not cached yet (worker threads).
    void warm(const std::string& path)
    {
        const std::string key = key_of(path);
        if (key.empty()) {
            return;
        }
        {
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
            picture->thumbnail = imaging::downscale_to_fit(image, BOX_WIDTH * 2, BOX_HEIGHT * 2);
        } catch (const std::exception&) {
            picture->thumbnail = QImage();
        }
        const std::lock_guard lock(m_mutex);
        if (m_pictures.size() >= PICTURE_CACHE_LIMIT) {
            m_pictures.clear();
        }
        m_pictures[key] = std::move(picture);
    }

    /// The cached picture of the file as it is now; nothing when the file changed or was never warmed.
    [[nodiscard]] std::shared_ptr<const Picture> find(const std::string& path) const
    {
        const std::string key = key_of(path);
        const std::lock_guard lock(m_mutex);
        const auto found = m_pictures.find(key);
        return found == m_pictures.end() ? nullptr : found->second;
    }

private:
    /// Path, size and change time: a photo that arrives or is replaced is decoded again.
    static std::string key_of(const std::string& path)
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

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const Picture>> m_pictures;
};

inline bool photo_available(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

/// A photo fitted whole into its box, rounded corners, optional dots and badge placed over it.
class PhotoBox final : public QWidget
{
public:
    PhotoBox(QImage picture, int width, int height, std::string background, int radius, bool cover = false)
        : m_picture(std::move(picture))
        , m_background(std::move(background))
        , m_radius(radius)
        , m_cover(cover)
    {
        setFixedSize(width, height);
        setObjectName(QStringLiteral("photo_box"));
    }

    std::function<void()> on_click;
    /// Drawn centred when there is no picture.
    QPixmap placeholder;

protected:
    void paintEvent(QPaintEvent* /*event*/) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.setClipPath(clip);
        painter.fillRect(rect(), velto::to_qcolor(m_background));
        if (!m_picture.isNull()) {
            const QSize fitted =
                m_picture.size().scaled(size(), m_cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
            const QRectF target(
                (width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0, fitted.width(), fitted.height());
            painter.drawImage(target, m_picture);
        } else if (!placeholder.isNull()) {
            const QSizeF icon = QSizeF(placeholder.size()) / placeholder.devicePixelRatio();
            painter.drawPixmap(QPointF((width() - icon.width()) / 2.0, (height() - icon.height()) / 2.0), placeholder);
        }
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (on_click && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            on_click();
        }
    }

private:
    QImage m_picture;
    std::string m_background;
    int m_radius;
    bool m_cover;
};

/// The zoom dialog's photo: fitted whole, then enlarged with the wheel between 0.8 and 5 times and panned
/// by dragging.
class ZoomView final : public QWidget
{
public:
    static constexpr double MIN_SCALE = 0.8;
    static constexpr double MAX_SCALE = 5.0;

    explicit ZoomView(QImage picture)
        : m_picture(std::move(picture))
    {
        setObjectName(QStringLiteral("zoom_view"));
        setMouseTracking(false);
    }

    [[nodiscard]] double scale() const noexcept
    {
        return m_scale;
    }

protected:
    void paintEvent(QPaintEvent* /*event*/) override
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
        const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_scale;
        const QRectF target(
            QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0) + m_offset, fitted);
        painter.drawImage(target, m_picture);
    }

    void wheelEvent(QWheelEvent* event) override
    {
        const double step = event->angleDelta().y() > 0 ? 1.15 : 1.0 / 1.15;
        m_scale = std::clamp(m_scale * step, MIN_SCALE, MAX_SCALE);
        update();
        event->accept();
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        m_drag = event->position();
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (m_drag) {
            m_offset += event->position() - *m_drag;
            m_drag = event->position();
            update();
        }
    }

    void mouseReleaseEvent(QMouseEvent* /*event*/) override
    {
        m_drag.reset();
    }

private:
    QImage m_picture;
    double m_scale = 1.0;
    QPointF m_offset;
    std::optional<QPointF> m_drag;
};

inline void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the tree at once, so that nothing finds the old control before it is deleted.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        if (QLayout* child = item->layout()) {
            clear_layout(child);
        }
        delete item;
    }
}

/// A new responsive row in place of the holder's content.
inline velto::ResponsiveRow* fresh_row(QVBoxLayout* holder, const char* name, int spacing)
{
    clear_layout(holder);
    auto* row = new velto::ResponsiveRow(spacing);
    row->setObjectName(QString::fromLatin1(name));
    holder->addWidget(row);
    return row;
}

} // namespace qor::ui::vistrel_parts
