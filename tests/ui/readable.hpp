#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/velto/tokens.hpp"

inline std::string hex_of(const QColor& color)
{
    return color.name(QColor::HexRgb).toUpper().toStdString();
}

/// The colour most pixels of `area` have in `shot` (a control's fill, whatever it draws on it), a
/// couple of pixels in from its edges so that borders and rounded corners do not count.
inline QColor drawn_background(const QImage& shot, const QRect& area)
{
    const QRect inside = area.adjusted(2, 2, -2, -2).intersected(shot.rect());
    QHash<QRgb, int> counts;
    QRgb most = 0;
    int most_count = -1;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb pixel = shot.pixel(x, y);
            const int count = ++counts[pixel];
            if (count > most_count) {
                most = pixel;
                most_count = count;
            }
        }
    }
    return QColor::fromRgb(most);
}

/// What does not read in `root` as the window draws it: every visible, enabled text (labels, buttons,
/// check boxes, fields, drop-downs; icon glyphs are not text) whose colour is under WCAG AA (4.5:1)
/// against the colour most of its own area is drawn in, and every field whose fill is none of
/// `palette`'s colours (a native white field in the dark theme). Empty when everything reads.
inline std::vector<std::string> unreadable_texts(QWidget* root, const qor::ui::velto::VeltoPalette& palette)
{
    QWidget* window = root->window();
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::processEvents();
    }
    const QImage shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<std::string> fills = qor::ui::velto::text_backgrounds(palette);
    fills.push_back(palette.surface_soft);
    std::vector<std::string> problems;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || !widget->isEnabled() || widget->width() < 6 || widget->height() < 6
            || widget->property("velto_icon").isValid()) {
            continue;
        }
        QString text;
        bool field = false;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (!label->pixmap().isNull()) {
                continue;
            }
            text = label->text();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            text = edit->text();
            field = true;
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            text = combo->currentText();
            field = true;
        } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
            text = plain->toPlainText();
            field = true;
        } else {
            continue;
        }
        const QString name = widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                                            : widget->objectName();
        const QColor background = drawn_background(shot, QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
        if (field) {
            bool from_palette = false;
            for (const std::string& fill : fills) {
                from_palette = from_palette || qor::ui::velto::contrast_ratio(fill, hex_of(background)) < 1.1;
            }
            if (!from_palette) {
                problems.push_back(name.toStdString() + " is filled with " + hex_of(background) + ", not the palette");
            }
        }
        if (text.trimmed().isEmpty()) {
            continue;
        }
        const QColor ink = widget->palette().color(QPalette::Active, widget->foregroundRole());
        const QColor shown = QColor::fromRgbF(ink.redF() * ink.alphaF() + background.redF() * (1 - ink.alphaF()),
            ink.greenF() * ink.alphaF() + background.greenF() * (1 - ink.alphaF()),
            ink.blueF() * ink.alphaF() + background.blueF() * (1 - ink.alphaF()));
        const double ratio = qor::ui::velto::contrast_ratio(hex_of(shown), hex_of(background));
        if (ratio < 4.5) {
            char figure[16];
            std::snprintf(figure, sizeof figure, "%.2f", ratio);
            problems.push_back(name.toStdString() + " \"" + text.left(40).toStdString() + "\" " + hex_of(shown) + " on "
                + hex_of(background) + " reads at " + figure);
        }
    }
    return problems;
}
