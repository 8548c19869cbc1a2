#pragma once

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QLayout>
#include <QScrollBar>
#include <QWidget>

#include <string>
#include <vector>

/// The last control named `name` that `window` shows, or null.
inline QWidget* last_visible(QWidget* window, const char* name)
{
    QWidget* control = nullptr;
    for (auto* candidate : window->findChildren<QWidget*>(QString::fromLatin1(name))) {
        if (candidate->isVisibleTo(window)) {
            control = candidate;
        }
    }
    return control;
}

/// Problems that make a person scroll sideways or lose a control off the right edge of `window`: a
/// window forced wider than `width`, a scroll area that can scroll horizontally, or one of the named
/// controls (by object name) drawn beyond the window's right edge. Empty when everything fits.
inline std::vector<std::string> sideways_problems(
    QWidget* window, int width, const std::vector<const char*>& controls_in_view = {})
{
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        if (window->layout() != nullptr) {
            window->layout()->activate();
        }
    }
    std::vector<std::string> problems;
    if (window->width() > width) {
        problems.push_back("window is " + std::to_string(window->width()) + " wide");
    }
    for (auto* area : window->findChildren<QAbstractScrollArea*>()) {
        if (area->isVisibleTo(window) && area->horizontalScrollBar()->maximum() > 0) {
            problems.push_back("scrolls sideways: " + area->objectName().toStdString() + " by "
                + std::to_string(area->horizontalScrollBar()->maximum()));
        }
    }
    for (const char* name : controls_in_view) {
        QWidget* control = last_visible(window, name);
        if (control == nullptr) {
            problems.push_back(std::string(name) + " is missing");
            continue;
        }
        const QRect shown(control->mapTo(window, QPoint(0, 0)), control->size());
        if (shown.right() >= width || shown.left() < 0) {
            problems.push_back(std::string(name) + " is off the window at x=" + std::to_string(shown.left()));
        }
    }
    return problems;
}

/// Named controls (by object name; the last visible one of each name) that are not wholly visible in
/// `window`: cut by its edges or by a scrolling area around them. Empty when all can be seen whole.
inline std::vector<std::string> cut_off_controls(QWidget* window, const std::vector<const char*>& controls)
{
    (void)sideways_problems(window, window->width()); // lets the layout settle
    std::vector<std::string> problems;
    for (const char* name : controls) {
        QWidget* control = last_visible(window, name);
        if (control == nullptr) {
            problems.push_back(std::string(name) + " is missing");
            continue;
        }
        QRect seen = control->rect();
        for (QWidget* widget = control; widget != window && widget->parentWidget() != nullptr;
             widget = widget->parentWidget()) {
            seen = seen.translated(widget->pos()).intersected(widget->parentWidget()->rect());
        }
        if (seen.size() != control->size()) {
            problems.push_back(std::string(name) + " shows " + std::to_string(seen.width()) + "x"
                + std::to_string(seen.height()) + " of " + std::to_string(control->width()) + "x"
                + std::to_string(control->height()));
        }
    }
    return problems;
}

/// Pairs of `widgets` (by object name) drawn over each other in `window`.
inline std::vector<std::string> overlapping(QWidget* window, const QList<QWidget*>& widgets)
{
    std::vector<std::string> problems;
    for (qsizetype first = 0; first < widgets.size(); ++first) {
        const QRect a(widgets[first]->mapTo(window, QPoint(0, 0)), widgets[first]->size());
        for (qsizetype second = first + 1; second < widgets.size(); ++second) {
            const QRect b(widgets[second]->mapTo(window, QPoint(0, 0)), widgets[second]->size());
            if (a.intersects(b)) {
                problems.push_back(widgets[first]->objectName().toStdString() + " overlaps "
                    + widgets[second]->objectName().toStdString());
            }
        }
    }
    return problems;
}
