/*
 * Turns colour texts into Qt colours and style-sheet text, and builds a screen's root and
 * scrolling body with them. The palette's colours reach the sheets through `to_qcolor`, so named,
 * six-digit and translucent ones all end as #AARRGGBB. A root is named first, then styled, because
 * its canvas rule selects it by that name; `scrolling_body` then gives it a layout and hands back
 * the column that the screen fills.
 */
#include "ui/velto/styling.hpp"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

#include <map>

#include "core/support/text.hpp"

namespace qor::ui::velto {

// The alpha digits are written even for opaque colours: "red" becomes "#fff44336", and "#1A172536"
// keeps its 1A.
QString css(std::string_view color)
{
    return to_qcolor(color).name(QColor::HexArgb);
}

QString label_style(int size, int weight, std::string_view color)
{
    return QStringLiteral("font-size: %1px; font-weight: %2; color: %3; background: transparent;")
        .arg(size)
        .arg(weight)
        .arg(css(color));
}

QColor to_qcolor(std::string_view color)
{
    // The Material palette's primary shades, as the screens' named colours are meant.
    static const std::map<std::string, QRgb, std::less<>> MATERIAL = {
        { "red", 0xFFF44336 },
        { "pink", 0xFFE91E63 },
        { "purple", 0xFF9C27B0 },
        { "deeppurple", 0xFF673AB7 },
        { "indigo", 0xFF3F51B5 },
        { "blue", 0xFF2196F3 },
        { "lightblue", 0xFF03A9F4 },
        { "cyan", 0xFF00BCD4 },
        { "teal", 0xFF009688 },
        { "green", 0xFF4CAF50 },
        { "greenaccent", 0xFF69F0AE },
        { "lightgreen", 0xFF8BC34A },
        { "lime", 0xFFCDDC39 },
        { "yellow", 0xFFFFEB3B },
        { "amber", 0xFFFFC107 },
        { "orange", 0xFFFF9800 },
        { "deeporange", 0xFFFF5722 },
        { "brown", 0xFF795548 },
        { "grey", 0xFF9E9E9E },
        { "bluegrey", 0xFF607D8B },
        { "white", 0xFFFFFFFF },
        { "black", 0xFF000000 },
        { "transparent", 0x00000000 },
    };
    // Trimming and lowering the text lets " greenAccent " find the "greenaccent" entry.
    const std::string key = text::ascii_lower(text::strip(color));
    if (const auto found = MATERIAL.find(key); found != MATERIAL.end()) {
        // `fromRgba` keeps the alpha byte; the plain QRgb constructor ignores it and would turn
        // "transparent" into opaque black.
        return QColor::fromRgba(found->second);
    }
    // Only texts with a leading # go on to Qt's parser, so a name that Qt knows but the table
    // lacks, such as "navy", ends as black.
    if (!key.empty() && key.front() == '#') {
        QColor parsed = QColor::fromString(QString::fromStdString(key));
        if (parsed.isValid()) {
            return parsed;
        }
    }
    return QColor(Qt::black);
}

QString screen_style_sheet(const VeltoPalette& p)
{
    auto c = [](const std::string& color) { return to_qcolor(color).name(QColor::HexArgb); };
    const QString accent = c(p.accent);
    // This is the accent itself at 14% opacity (alpha 36, hex 24), so whatever lies beneath shows
    // through; the palette's own `accent_soft` is an opaque mix.
    const QString accent_soft = c(with_alpha(p.accent, 0.14));
    // Hover moves 12% towards black in light mode and towards white otherwise: in light mode
    // "#2196F3" becomes "#1D84D6".
    const std::string hover_fill = mix(p.accent, p.mode == "light" ? "#000000" : "#FFFFFF", 0.12);
    const QString accent_hover = c(hover_fill);
    // The accent is the shop's free choice: as text it is moved until it reads, on it the ink is chosen.
    const QString accent_text = c(readable_text(p.accent, p));
    const QString on_accent = c(ink_on(p.accent));
    // The ink is chosen again for the hover fill, since those 12% can carry the fill across the
    // contrast limit.
    const QString on_accent_hover = c(ink_on(hover_fill));
    // The first `arg` call fills %1 to %8 and the second the lowest numbers left, %9 to %12, so a
    // new colour needs both its number and its place in the lists to agree. Rule order counts too:
    // `:disabled` is as specific as the `velto_kind` rules and wins only by standing after them,
    // and the radio indicator's radius of 9, half its 18 pixels, has to follow the shared 5.
    return QStringLiteral(
        "QWidget { color: %1; font-size: 13px; }"
        "QLabel { background: transparent; }"
        "QToolTip { background: %2; color: %1; border: 1px solid %3; padding: 6px 8px; border-radius: 8px; }"
        "QPushButton { border-radius: 10px; padding: 9px 16px; font-weight: 600; }"
        "QPushButton[velto_kind=\"filled\"], QPushButton[velto_kind=\"elevated\"] { background: %4; color: %9; "
        "border: none; }"
        "QPushButton[velto_kind=\"filled\"]:hover, QPushButton[velto_kind=\"elevated\"]:hover { background: %5; "
        "color: %10; }"
        "QPushButton[velto_kind=\"outlined\"] { background: transparent; color: %11; border: 1px solid %3; }"
        "QPushButton[velto_kind=\"outlined\"]:hover { background: %6; }"
        "QPushButton[velto_kind=\"text\"] { background: transparent; color: %11; border: none; }"
        "QPushButton[velto_kind=\"text\"]:hover { background: %6; }"
        "QPushButton:disabled { background: %7; color: %8; border: none; }"
        "QLineEdit, QComboBox, QSpinBox { background: %7; color: %1; border: 1px solid %3; border-radius: 10px; "
        "padding: 8px 10px; min-height: 20px; selection-background-color: %4; }"
        "QLineEdit:focus, QComboBox:focus, QSpinBox:focus { border: 1px solid %4; }"
        "QPlainTextEdit { background: %12; color: %1; border: 1px solid %3; border-radius: 10px; padding: 6px; "
        "selection-background-color: %4; }"
        "QPlainTextEdit:focus { border: 1px solid %4; }"
        "QComboBox::drop-down { border: none; width: 30px; }"
        "QComboBox QAbstractItemView { background: %2; color: %1; border: 1px solid %3; selection-background-color: "
        "%6; "
        "selection-color: %1; outline: none; }"
        "QCheckBox, QRadioButton { background: transparent; spacing: 10px; }"
        "QCheckBox::indicator, QRadioButton::indicator { width: 18px; height: 18px; border: 1px solid %3; "
        "border-radius: 5px; background: %7; }"
        "QRadioButton::indicator { border-radius: 9px; }"
        "QCheckBox::indicator:checked, QRadioButton::indicator:checked { background: %4; border: 1px solid %4; }"
        "QCheckBox[velto_switch=\"true\"]::indicator { width: 36px; height: 20px; border-radius: 10px; }"
        "QAbstractSpinBox { padding-right: 10px; }"
        "QScrollArea, QScrollArea > QWidget, QScrollArea > QWidget > QWidget { background: transparent; border: none; }"
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: %3; border-radius: 4px; min-height: 32px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
        .arg(c(p.text),
            c(p.surface_high),
            c(p.divider),
            accent,
            accent_hover,
            accent_soft,
            c(p.surface_soft),
            c(p.text_muted))
        .arg(on_accent, on_accent_hover, accent_text, c(p.surface));
}

QWidget* screen_root(const QString& name, const VeltoPalette& palette, const QString& rules)
{
    // Created without a parent, so the caller has to give it one or delete it.
    auto* root = new QWidget;
    root->setObjectName(name);
    style_screen_root(root, palette, rules);
    return root;
}

void style_screen_root(QWidget* root, const VeltoPalette& palette, const QString& rules)
{
    // A plain QWidget paints a style-sheet background only with this attribute.
    root->setAttribute(Qt::WA_StyledBackground);
    // The whole sheet is replaced, so nothing of an earlier theme stays. The screen's own rules
    // come last and so win over equally specific ones before them.
    root->setStyleSheet(screen_style_sheet(palette)
        + QStringLiteral("QWidget#%1 { background: %2; }").arg(root->objectName(), css(palette.canvas)) + rules);
}

QVBoxLayout* scrolling_body(
    QWidget* root, const QString& name, const QMargins& outer, const QMargins& inner, bool sideways)
{
    // `root` must not have a layout yet: Qt refuses to install a second one.
    auto* outer_layout = new QVBoxLayout(root);
    outer_layout->setContentsMargins(outer);
    auto* scroll = new QScrollArea(root);
    scroll->setObjectName(name + QStringLiteral("_scroll"));
    // The body follows the viewport's size and scrolls only once its minimum size no longer fits.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    if (!sideways) {
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* body = new QWidget;
    body->setObjectName(name);
    // Selecting by name keeps this rule on the body alone; a bare QWidget rule would reach the
    // controls inside it too.
    body->setStyleSheet(QStringLiteral("QWidget#%1 { background: transparent; }").arg(name));
    scroll->setWidget(body);
    outer_layout->addWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(inner);
    column->setSpacing(14);
    return column;
}

} // namespace qor::ui::velto
