/*
 * Draws a three-quarter arc and turns it by a timer that showEvent starts and hideEvent kills;
 * m_timer is 0 while none runs.
 */
#include "ui/velto/busy_ring.hpp"

#include <QPainter>
#include <QPen>
#include <QTimerEvent>

namespace qor::ui::velto {

BusyRing::BusyRing(int side, QColor color, QWidget* parent)
    : QWidget(parent)
    , m_color(color)
{
    setFixedSize(side, side);
}

void BusyRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, 3.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts in sixteenths of a degree, counterclockwise, so the minus turns it clockwise.
    painter.drawArc(QRectF(rect()).adjusted(3, 3, -3, -3), -m_angle * 16, 270 * 16);
}

void BusyRing::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timer) {
        // At 40 ms a tick, 30 ticks make a turn: about 1.2 s.
        m_angle = (m_angle + 12) % 360;
        update();
    }
}

void BusyRing::showEvent(QShowEvent*)
{
    if (m_timer == 0) {
        m_timer = startTimer(40);
    }
}

void BusyRing::hideEvent(QHideEvent*)
{
    if (m_timer != 0) {
        killTimer(m_timer);
        m_timer = 0;
    }
}

} // namespace qor::ui::velto
