#pragma once

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

/// Turns the mouse wheel one notch down over the middle of `control`, delivered as the window system
/// delivers it: to the control first, then up its parents while nobody accepts it.
inline void wheel_down_over(QWidget* control)
{
    const QPointF local(control->width() / 2.0, control->height() / 2.0);
    QWheelEvent event(local,
        control->mapToGlobal(local),
        QPoint(),
        QPoint(0, -120),
        Qt::NoButton,
        Qt::NoModifier,
        Qt::NoScrollPhase,
        false);
    QApplication::sendEvent(control, &event);
}

/// The vertical position of the scroll area that holds `control`.
inline int scroll_position_around(QWidget* control)
{
    for (QWidget* up = control->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
            return area->verticalScrollBar()->value();
        }
    }
    return -1;
}
