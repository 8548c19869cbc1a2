#include "ui/velto/looks.hpp"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTableView>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

void style_standard_table(QTableView* view, const VeltoPalette& palette, StandardTableLook look)
{
    if (look == StandardTableLook::Ruled) {
        view->setStyleSheet(
            QStringLiteral(
                "QTableView { background: transparent; border: 1px solid %1; border-radius: 14px; color: %2; } "
                "QTableView::item { border-bottom: 1px solid %1; padding: 4px 8px; } "
                "QTableView::item:hover { background: %3; } "
                "QHeaderView { background: transparent; } "
                "QHeaderView::section { background: %4; color: %2; border: none; padding: 10px 8px; }")
                .arg(css(palette.divider),
                    css(palette.text),
                    css(palette.surface_high),
                    // The heading tint laid over the panel, opaque: the header draws over its own viewport.
                    css(mix(palette.surface_soft, palette.info, 0.12))));
        return;
    }
    view->setStyleSheet(
        QStringLiteral("QTableView { background: transparent; color: %1; border: 1px solid %2; border-radius: 14px; }"
                       "QTableView::item:hover { background: %3; }"
                       "QTableView::item:selected { background: %3; color: %1; }"
                       "QHeaderView { background: %5; border: none; }"
                       "QHeaderView::section { background: %4; border: none; padding: 8px; }"
                       "QTableCornerButton::section { background: %5; border: none; }")
            .arg(css(palette.text),
                css(palette.divider),
                css(palette.surface_high),
                css(with_alpha(palette.info, 0.12)),
                css(palette.surface_soft)));
}

void style_pill_field(QLineEdit* edit, const VeltoPalette& palette)
{
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 14px; "
                       "padding: 8px 10px; color: %3; } QLineEdit:focus { border-color: %4; }")
            .arg(css(palette.surface_high), css(palette.divider), css(palette.text), css(palette.accent)));
}

void style_underline_tabs(QTabBar* tabs, const VeltoPalette& palette)
{
    tabs->setStyleSheet(
        QStringLiteral("QTabBar::tab { color: %1; padding: 8px 16px; background: transparent; border: none; "
                       "border-bottom: 2px solid transparent; font-weight: 600; } "
                       "QTabBar::tab:selected { color: %2; border-bottom: 2px solid %3; }")
            .arg(css(palette.text_muted), css(palette.text), css(palette.accent)));
}

void style_dialog_tabs(QWidget* box, const VeltoPalette& palette)
{
    // The multi-line fields sit on the raised surface like the single-line ones beside them.
    box->setStyleSheet(box->styleSheet()
        + QStringLiteral("QTabWidget::pane { border: 1px solid %1; border-radius: 10px; background: %2; top: -1px; } "
                         "QTabBar::tab { background: transparent; color: %3; padding: 8px 14px; border: none; "
                         "border-bottom: 2px solid transparent; font-weight: 600; } "
                         "QTabBar::tab:selected { color: %4; border-bottom: 2px solid %5; } "
                         "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; } "
                         "QPlainTextEdit { background: %6; color: %4; border: 1px solid %1; border-radius: 10px; "
                         "padding: 6px; }")
              .arg(css(palette.divider),
                  css(palette.surface),
                  css(palette.text_muted),
                  css(palette.text),
                  css(palette.accent),
                  css(palette.surface_high)));
}

void style_filled_button(QPushButton* button, std::string_view fill, const VeltoPalette& palette, FilledSize size)
{
    const QString rule = size == FilledSize::Choice
        ? QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                         "padding: 10px; font-weight: 600; }")
        : QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 10px; padding: 8px 14px; }");
    button->setStyleSheet(rule.arg(css(fill), css(palette.hero_text)));
}

void style_segment_button(QPushButton* button, bool selected, const VeltoPalette& palette)
{
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                         "border-radius: 8px; padding: 0 14px; font-weight: 600; }")
                              .arg(css(selected ? palette.hero_text : palette.text),
                                  selected ? css(palette.accent) : QStringLiteral("transparent")));
}

void style_panel(QFrame* frame, std::string_view fill, int radius, std::string_view border)
{
    const QString name = frame->objectName();
    if (border.empty()) {
        frame->setStyleSheet(
            QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }").arg(name, css(fill)).arg(radius));
        return;
    }
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: %4px; }")
                             .arg(name, css(fill), css(border))
                             .arg(radius));
}

void style_rule(QFrame* line, const VeltoPalette& palette)
{
    line->setStyleSheet(QStringLiteral("background: %1;").arg(css(palette.divider)));
}

void style_dot(QFrame* dot, std::string_view fill, int diameter)
{
    dot->setFixedSize(diameter, diameter);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(fill)).arg(diameter / 2));
}

void style_text(QLabel* label, std::string_view color, int size, int weight)
{
    label->setStyleSheet(label_style(size, weight, color));
}

void style_mono_text(QLabel* label, std::string_view color, int size)
{
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-family: monospace; background: transparent;")
                             .arg(css(color))
                             .arg(size));
}

void style_bare(QWidget* widget)
{
    widget->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
}

} // namespace qor::ui::velto
