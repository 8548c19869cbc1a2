/*
 * Styles one control at a time by writing a sheet with its colours passed through css().
 * setStyleSheet replaces the sheet a control already had, so two looks given to the same control
 * do not add up: the last call wins.
 */
#include "ui/velto/accents.hpp"

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

void tint_field_border(QLineEdit* edit, std::string_view color)
{
    edit->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(color)));
}

void fill_button(QPushButton* button, std::string_view fill, std::string_view ink)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                         "padding: 0 18px; font-weight: 600; }")
                              .arg(css(fill), css(ink)));
}

void tile_button(QToolButton* button, std::string_view fill, int radius)
{
    // The first arg() fills %1, the lowest marker left, so the radius in the second lands in %2.
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: %2px; border: none; }")
                              .arg(css(fill))
                              .arg(radius));
}

void underline_tabs(QTabWidget* tabs, const VeltoPalette& palette)
{
    tabs->setStyleSheet(QStringLiteral("QTabBar::tab { color: %1; padding: 8px 14px; background: transparent; }"
                                       "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }"
                                       "QTabWidget::pane { border: none; }")
                            .arg(css(palette.text_muted), css(palette.text), css(palette.accent)));
}

QFrame* divider_line(const VeltoPalette& palette, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    // A line frame in the default plain shadow is drawn in the widget's foreground colour, so
    // `color` sets it, not `background`.
    line->setStyleSheet(QStringLiteral("color: %1;").arg(css(palette.divider)));
    return line;
}

} // namespace qor::ui::velto
