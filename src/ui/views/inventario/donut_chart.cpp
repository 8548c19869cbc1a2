#include "ui/views/inventario/donut_chart.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace qor::ui {

DonutChart::DonutChart(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(176, 156);
}

void DonutChart::set_sections(std::vector<DonutSection> sections, const QColor& title_color)
{
    m_sections = std::move(sections);
    m_title_color = title_color;
    update();
}

void DonutChart::paintEvent(QPaintEvent* /*event*/)
{
    double total = 0;
    for (const auto& section : m_sections) {
        total += section.value;
    }
    if (total <= 0) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int outer = std::min(width(), height()) / 2 - 2;
    const int hole = 32;
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QRectF outer_box(centre.x() - outer, centre.y() - outer, 2.0 * outer, 2.0 * outer);
    const QRectF inner_box(centre.x() - hole, centre.y() - hole, 2.0 * hole, 2.0 * hole);
    // The gap between sections, as an angle at the middle of the ring.
    const double gap = m_sections.size() > 1 ? 6.0 / ((outer + hole) / 2.0) * 180.0 / std::numbers::pi : 0.0;
    double start = 90.0;
    QFont font = painter.font();
    font.setPixelSize(11);
    font.setBold(true);
    painter.setFont(font);
    for (const auto& section : m_sections) {
        const double sweep = section.value / total * 360.0;
        const double drawn = std::max(0.0, sweep - gap);
        QPainterPath path;
        path.arcMoveTo(outer_box, start - gap / 2);
        path.arcTo(outer_box, start - gap / 2, -drawn);
        path.arcTo(inner_box, start - gap / 2 - drawn, drawn);
        path.closeSubpath();
        painter.fillPath(path, section.color);
        const double middle = (start - sweep / 2) * std::numbers::pi / 180.0;
        const double radius = (outer + hole) / 2.0;
        const QPointF at(centre.x() + radius * std::cos(middle), centre.y() - radius * std::sin(middle));
        painter.setPen(m_title_color);
        painter.drawText(QRectF(at.x() - 22, at.y() - 9, 44, 18), Qt::AlignCenter, section.title);
        start -= sweep;
    }
}

} // namespace qor::ui
