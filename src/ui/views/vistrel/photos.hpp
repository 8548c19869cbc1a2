#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/business/vistrel.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/tokens.hpp"

class QLayout;
class QMouseEvent;
class QPaintEvent;
class QVBoxLayout;
class QWheelEvent;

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
    void warm(const std::string& path);

    /// The cached picture of the file as it is now; nothing when the file changed or was never warmed.
    [[nodiscard]] std::shared_ptr<const Picture> find(const std::string& path) const;

private:
    /// Path, size and change time: a photo that arrives or is replaced is decoded again.
    static std::string key_of(const std::string& path);

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<const Picture>> m_pictures;
};

[[nodiscard]] bool photo_available(const std::string& path);

/// A photo fitted whole into its box, rounded corners, optional dots and badge placed over it.
class PhotoBox final : public QWidget
{
public:
    PhotoBox(QImage picture, int width, int height, std::string background, int radius, bool cover = false);

    std::function<void()> on_click;
    /// Drawn centred when there is no picture.
    QPixmap placeholder;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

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

    explicit ZoomView(QImage picture);

    [[nodiscard]] double scale() const noexcept
    {
        return m_scale;
    }

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QImage m_picture;
    double m_scale = 1.0;
    QPointF m_offset;
    std::optional<QPointF> m_drag;
};

/// A new responsive row in place of the holder's content.
[[nodiscard]] velto::ResponsiveRow* fresh_row(QVBoxLayout* holder, const char* name, int spacing);

} // namespace qor::ui::vistrel_parts
