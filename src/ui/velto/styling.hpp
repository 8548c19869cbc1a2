#pragma once

#include <QColor>
#include <QMargins>
#include <QString>

#include <string_view>

#include "ui/velto/tokens.hpp"

class QVBoxLayout;
class QWidget;

/// Where every look of the kit comes from: colours as Qt reads them and the style sheets built from the
/// tokens. UI thread, except the text-only helpers.
namespace qor::ui::velto {

/// A colour text as a QColor: "#RRGGBB", "#AARRGGBB", or a named colour with its Material value ("red"
/// is #F44336, "cyan" #00BCD4, "grey" #9E9E9E, "orange" #FF9800, "greenAccent" #69F0AE, "transparent");
/// anything else is black.
[[nodiscard]] QColor to_qcolor(std::string_view color);

/// The style sheet a screen root sets so that the standard controls (buttons by their "velto_kind",
/// fields, multi-line fields, drop-downs, check boxes, switches, scroll bars, tooltips) draw in the palette.
[[nodiscard]] QString screen_style_sheet(const VeltoPalette& palette);
/// A screen's root widget named `name`: the palette's canvas behind it and the screen style sheet on it,
/// followed by the screen's own `rules` (such as `text_role_rules`).
[[nodiscard]] QWidget* screen_root(const QString& name, const VeltoPalette& palette, const QString& rules = {});
/// Gives an existing widget, already named, the look of `screen_root`; again after a theme change.
void style_screen_root(QWidget* root, const VeltoPalette& palette, const QString& rules = {});
/// The scrolling body of a screen: `root` gets a frameless, transparent scroll area (`outer` around it)
/// over a transparent body named `name`; returns the body's column (`inner` margins, spacing 14). A
/// short window scrolls the screen up and down; only with `sideways` may it also scroll sideways.
[[nodiscard]] QVBoxLayout* scrolling_body(
    QWidget* root, const QString& name, const QMargins& outer, const QMargins& inner, bool sideways = false);

/// A colour text as a style-sheet colour (#AARRGGBB), so translucent tokens keep their alpha.
[[nodiscard]] QString css(std::string_view color);
/// The style sheet of a plain label: size in pixels, weight (400 regular, 700 bold), a colour text.
[[nodiscard]] QString label_style(int size, int weight, std::string_view color);

} // namespace qor::ui::velto
