#include "ui/views/assistant/chat_widgets.hpp"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::assistant_panel {

namespace {

using velto::VeltoPalette;

struct Suggestion
{
    const char* label;
    std::string VeltoPalette::*color;
    const char* icon;
    const char* question;
};

// The questions go out in Spanish whatever the interface language: the engine reads all four.
const Suggestion SUGGESTIONS[] = {
    { "Ventas hoy", &VeltoPalette::accent, "POINT_OF_SALE_ROUNDED", "ventas de hoy" },
    { "Comparar mes", &VeltoPalette::info, "COMPARE_ARROWS_ROUNDED", "compara este mes con el anterior" },
    { "Quién debe", &VeltoPalette::warning, "ACCOUNT_BALANCE_WALLET_ROUNDED", "quién debe" },
    { "Stock bajo", &VeltoPalette::danger, "INVENTORY_2_ROUNDED", "stock bajo" },
};

} // namespace

Aura::Aura(const velto::VeltoPalette& palette, const velto::VeltoMotion& motion, QWidget* parent)
    : QWidget(parent)
    , m_fill(velto::to_qcolor(velto::with_alpha(palette.accent, 0.08)))
    , m_border(velto::to_qcolor(velto::with_alpha(palette.accent, 0.35)))
    , m_accent(velto::to_qcolor(palette.accent))
{
    setObjectName(QStringLiteral("assistant_aura"));
    // Room for the busy size, so growing never shifts the header.
    const int room = static_cast<int>(std::ceil(AURA_SIZE * AURA_BUSY_SCALE));
    setFixedSize(room, room);
    if (!motion.reduced) {
        m_animation = new QPropertyAnimation(this, "scale", this);
        m_animation->setDuration(motion.standard_ms);
        // The standard ease-out curve: cubic (0, 0, 0.58, 1).
        QEasingCurve ease_out(QEasingCurve::BezierSpline);
        ease_out.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
        m_animation->setEasingCurve(ease_out);
    }
    setProperty("animation_ms", m_animation == nullptr ? 0 : motion.standard_ms);
}

void Aura::set_scale(double scale)
{
    m_scale = scale;
    update();
}

void Aura::animate_to(double scale)
{
    m_target = scale;
    setProperty("target_scale", scale);
    if (m_animation == nullptr) {
        set_scale(scale);
        return;
    }
    m_animation->stop();
    m_animation->setStartValue(m_scale);
    m_animation->setEndValue(scale);
    m_animation->start();
}

void Aura::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const double radius = AURA_SIZE / 2.0 * m_scale - 0.5;
    painter.setPen(QPen(m_border, 1));
    painter.setBrush(m_fill);
    painter.drawEllipse(centre, radius, radius);
    painter.setFont(velto::icon_font(static_cast<int>(std::lround(30 * m_scale))));
    painter.setPen(m_accent);
    painter.drawText(rect(), Qt::AlignCenter, velto::icon_glyph("SMART_TOY_ROUNDED"));
}

PressBox::PressBox(QColor fill, QColor border, QColor ink, int radius, std::function<void()> on_click, QWidget* parent)
    : QFrame(parent)
    , m_fill(std::move(fill))
    , m_border(std::move(border))
    , m_ink(std::move(ink))
    , m_radius(radius)
    , m_on_click(std::move(on_click))
{
    setCursor(Qt::PointingHandCursor);
}

void PressBox::click()
{
    if (m_on_click) {
        m_on_click();
    }
}

void PressBox::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        update();
    }
    event->accept();
}

void PressBox::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton || !m_pressed) {
        return;
    }
    m_pressed = false;
    update();
    if (rect().contains(event->position().toPoint())) {
        click();
    }
}

void PressBox::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = std::min<qreal>(m_radius, std::min(box.width(), box.height()) / 2.0);
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, m_fill);
    if (m_pressed) {
        painter.fillPath(shape, m_ink);
    }
    if (m_border.alpha() > 0) {
        painter.setPen(QPen(m_border, 1));
        painter.drawPath(shape);
    }
}

QWidget* suggestion_chips(const velto::VeltoPalette& palette,
    const std::function<std::function<void()>(const QString& question)>& ask,
    int room,
    QWidget* parent)
{
    // One row when the four chips fit the card, two otherwise: no chip is ever left out of sight.
    auto* chips = new QWidget(parent);
    chips->setObjectName(QStringLiteral("assistant_suggestions"));
    auto* chip_rows = new QVBoxLayout(chips);
    chip_rows->setContentsMargins(0, 0, 0, 0);
    chip_rows->setSpacing(7);
    std::vector<PressBox*> made;
    int needed = 0;
    for (const Suggestion& suggestion : SUGGESTIONS) {
        const std::string& color = palette.*suggestion.color;
        const QString question = QString::fromUtf8(suggestion.question);
        auto* chip = new PressBox(Qt::transparent,
            Qt::transparent,
            velto::to_qcolor(velto::with_alpha(color, 0.16)),
            20,
            ask(question),
            chips);
        chip->setObjectName(QStringLiteral("assistant_chip"));
        chip->setProperty("question", question);
        auto* inside = new QHBoxLayout(chip);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->addWidget(velto::velto_badge(QString::fromUtf8(suggestion.label), palette, color, suggestion.icon));
        for (auto* part : chip->findChildren<QWidget*>()) {
            part->ensurePolished();
        }
        chip->layout()->invalidate();
        needed += chip->sizeHint().width() + (made.empty() ? 0 : 7);
        made.push_back(chip);
    }
    const bool one_row = needed <= room;
    QHBoxLayout* row = nullptr;
    for (std::size_t index = 0; index < made.size(); ++index) {
        if (row == nullptr || (!one_row && index == made.size() / 2)) {
            if (row != nullptr) {
                row->addStretch(1);
            }
            row = new QHBoxLayout;
            row->setSpacing(7);
            chip_rows->addLayout(row);
        }
        row->addWidget(made[index]);
    }
    row->addStretch(1);
    return chips;
}

} // namespace qor::ui::assistant_panel
