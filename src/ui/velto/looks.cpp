#include "ui/velto/looks.hpp"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

void set_text_look(QLabel* label, std::string_view color, int size, int weight)
{
    label->setStyleSheet(label_style(size, weight, color));
}

void set_tab_look(QTabWidget* tabs, const VeltoPalette& palette)
{
    tabs->setStyleSheet(QStringLiteral("QTabBar::tab { color: %1; padding: 8px 14px; background: transparent; }"
                                       "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }"
                                       "QTabWidget::pane { border: none; }")
                            .arg(css(palette.text_muted), css(palette.text), css(palette.accent)));
}

void set_filled_look(QPushButton* button, const FilledButton& look)
{
    const std::string ink = look.ink.empty() ? ink_on(look.fill) : look.ink;
    QString sheet = QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                                   "padding: %3px %4px; font-weight: %5; }")
                        .arg(css(look.fill), css(ink))
                        .arg(look.padding_vertical)
                        .arg(look.padding_horizontal)
                        .arg(look.weight);
    if (!look.disabled_fill.empty()) {
        sheet += QStringLiteral(" QPushButton:disabled { background: %1; }").arg(css(look.disabled_fill));
    }
    button->setStyleSheet(sheet);
}

void add_fill(QWidget* button, std::string_view fill)
{
    button->setStyleSheet(button->styleSheet()
        + QStringLiteral("QPushButton { background: %1; color: %2; }").arg(css(fill), css(ink_on(fill))));
}

void set_heading_tint(QTableView* view, std::string_view color, const VeltoPalette& palette)
{
    view->setStyleSheet(view->styleSheet()
        + QStringLiteral("QTableView#%1 QHeaderView::section { color: %2; background: %3; font-size: 11px; }")
              .arg(
                  view->objectName(), css(readable_text(color, palette)), css(mix(palette.surface_high, color, 0.12))));
}

namespace {

QString panel_rule(QFrame* panel, const QString& background, std::string_view border, int radius)
{
    const QString edge = border.empty() ? QString() : QStringLiteral(" border: 1px solid %1;").arg(css(border));
    return QStringLiteral("QFrame#%1 { background: %2;%3 border-radius: %4px; }")
        .arg(panel->objectName(), background, edge)
        .arg(radius);
}

} // namespace

void set_panel_look(QFrame* panel, std::string_view fill, std::string_view border, int radius)
{
    panel->setStyleSheet(panel_rule(panel, css(fill), border, radius));
}

void set_gradient_panel_look(
    QFrame* panel, std::string_view start, std::string_view end, std::string_view border, int radius)
{
    const QString gradient =
        QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %1, stop:1 %2)").arg(css(start), css(end));
    panel->setStyleSheet(panel_rule(panel, gradient, border, radius));
}

void set_fill(QWidget* widget, std::string_view fill)
{
    widget->setStyleSheet(QStringLiteral("background: %1;").arg(css(fill)));
}

} // namespace qor::ui::velto
