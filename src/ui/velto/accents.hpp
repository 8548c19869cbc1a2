#pragma once

#include <string_view>

#include "ui/velto/tokens.hpp"

class QFrame;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QToolButton;
class QWidget;

/// Looks a screen gives one control of the kit in colours it picks from its palette: a field's border, a
/// button's fill, a tile, underlined tabs, a divider line. UI thread.
namespace qor::ui::velto {

/// The field's border in `color` (its focus border too).
void tint_field_border(QLineEdit* edit, std::string_view color);
/// A button filled in `fill` with its text and icon in `ink`, rounded, without border.
void fill_button(QPushButton* button, std::string_view fill, std::string_view ink);
/// A tool button drawn as a borderless tile of `fill` with corners of `radius`.
void tile_button(QToolButton* button, std::string_view fill, int radius);
/// Tabs as text over a transparent bar, the chosen one in the palette's text with an accent underline; the
/// pane without frame.
void underline_tabs(QTabWidget* tabs, const VeltoPalette& palette);
/// A horizontal line in the palette's divider colour.
[[nodiscard]] QFrame* divider_line(const VeltoPalette& palette, QWidget* parent = nullptr);

} // namespace qor::ui::velto
