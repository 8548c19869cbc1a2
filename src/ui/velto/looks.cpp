#include "ui/velto/looks.hpp"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QWidget>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

namespace {

QString colour_value(std::string_view color)
{
    // Kept as the keyword: a transparent fill reads the same in every sheet.
    return color == "transparent" ? QStringLiteral("transparent") : css(color);
}

QString px(const char* property, int value)
{
    return value < 0 ? QString() : QStringLiteral("%1: %2px; ").arg(QString::fromLatin1(property)).arg(value);
}

QString box_declarations(const BoxLook& box)
{
    QString out;
    if (!box.fill.empty()) {
        out += QStringLiteral("background: %1; ").arg(colour_value(box.fill));
    }
    if (box.border == "none") {
        out += QStringLiteral("border: none; ");
    } else if (!box.border.empty()) {
        out += QStringLiteral("border: 1px solid %1; ").arg(colour_value(box.border));
    }
    out += px("border-radius", box.radius);
    out += px("border-top-left-radius", box.top_left);
    out += px("border-top-right-radius", box.top_right);
    out += px("border-bottom-right-radius", box.bottom_right);
    out += px("border-bottom-left-radius", box.bottom_left);
    out += px("padding", box.padding);
    return out;
}

QString field_rules(const char* kind, const FieldLook& field)
{
    const QString type = QString::fromLatin1(kind);
    QString rest = QStringLiteral("%1 { font-size: %2px; background: %3; border: 1px solid %4; border-radius: %5px; "
                                  "padding: %6px %7px; color: %8; ")
                       .arg(type)
                       .arg(field.text_size)
                       .arg(colour_value(field.fill), colour_value(field.border))
                       .arg(field.radius)
                       .arg(field.padding_vertical)
                       .arg(field.padding_horizontal)
                       .arg(colour_value(field.ink));
    if (field.height > 0) {
        // Inside the border: the screen's sheet would otherwise set its own minimum.
        rest += QStringLiteral("min-height: %1px; max-height: %1px; ").arg(field.height - 2);
    }
    rest += QStringLiteral("} %1:focus { border: 1px solid %2; ").arg(type, colour_value(field.focus_border));
    if (!field.focus_fill.empty()) {
        rest += QStringLiteral("background: %1; ").arg(colour_value(field.focus_fill));
    }
    return rest + QStringLiteral("}");
}

} // namespace

QString box_rule(const QString& selector, const BoxLook& box)
{
    return selector + QStringLiteral(" { ") + box_declarations(box) + QStringLiteral("}");
}

void set_box_look(QWidget* widget, const BoxLook& box)
{
    const QString type = QString::fromLatin1(widget->metaObject()->className());
    const QString selector =
        widget->objectName().isEmpty() ? QStringLiteral(".") + type : type + QStringLiteral("#") + widget->objectName();
    widget->setStyleSheet(box_rule(selector, box));
}

QLabel* set_text_look(QLabel* label, const TextLook& text)
{
    QString rule = QStringLiteral("color: %1; font-size: %2px; font-weight: %3; ")
                       .arg(colour_value(text.color))
                       .arg(text.size)
                       .arg(text.weight);
    if (text.monospace) {
        rule += QStringLiteral("font-family: 'Roboto Mono', monospace; ");
    }
    if (text.italic) {
        rule += QStringLiteral("font-style: italic; ");
    }
    if (text.struck_through) {
        rule += QStringLiteral("text-decoration: line-through; ");
    }
    if (!text.fill.empty()) {
        rule += QStringLiteral("background: %1; ").arg(colour_value(text.fill));
    } else if (text.see_through) {
        rule += QStringLiteral("background: transparent; ");
    }
    rule += px("border-radius", text.radius);
    label->setStyleSheet(rule);
    return label;
}

QLabel* set_text_look(QLabel* label, std::string_view color, int size, int weight)
{
    label->setStyleSheet(label_style(size, weight, color));
    return label;
}

void set_field_look(QLineEdit* edit, const FieldLook& field)
{
    edit->setStyleSheet(field_rules("QLineEdit", field));
}

void set_field_look(QComboBox* dropdown, const FieldLook& field)
{
    dropdown->setStyleSheet(field_rules("QComboBox", field));
}

void set_button_look(QPushButton* button, const ButtonLook& look)
{
    QString rules = QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px; "
                                   "padding: %4px %5px; font-weight: %6; ")
                        .arg(colour_value(look.fill), colour_value(look.ink))
                        .arg(look.radius)
                        .arg(look.padding_vertical)
                        .arg(look.padding_horizontal)
                        .arg(look.weight);
    rules += px("font-size", look.text_size) + QStringLiteral("}");
    if (!look.disabled_fill.empty()) {
        rules += QStringLiteral(" QPushButton:disabled { background: %1; }").arg(colour_value(look.disabled_fill));
    }
    button->setStyleSheet(rules);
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
    ButtonLook filled;
    filled.fill = look.fill;
    filled.ink = look.ink.empty() ? ink_on(look.fill) : look.ink;
    filled.disabled_fill = look.disabled_fill;
    filled.padding_vertical = look.padding_vertical;
    filled.padding_horizontal = look.padding_horizontal;
    filled.weight = look.weight;
    set_button_look(button, filled);
}

void add_fill(QWidget* button, std::string_view fill, std::string_view ink)
{
    const std::string shown = !ink.empty() && contrast_ratio(ink, fill) >= 4.5 ? std::string(ink) : ink_on(fill);
    button->setStyleSheet(
        button->styleSheet() + QStringLiteral("QPushButton { background: %1; color: %2; }").arg(css(fill), css(shown)));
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

void tint_field_border(QLineEdit* edit, std::string_view color)
{
    edit->setStyleSheet(QStringLiteral("QLineEdit { border-color: %1; }").arg(css(color)));
}

void tile_button(QToolButton* button, std::string_view fill, int radius)
{
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border-radius: %2px; border: none; }")
                              .arg(css(fill))
                              .arg(radius));
}

void set_screen_sheet(QWidget* widget, const VeltoPalette& palette, const QString& own_rules)
{
    widget->setStyleSheet(screen_style_sheet(palette) + own_rules);
}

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

void style_dot(QFrame* dot, std::string_view fill, int diameter)
{
    dot->setFixedSize(diameter, diameter);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;").arg(css(fill)).arg(diameter / 2));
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
