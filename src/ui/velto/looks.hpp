#pragma once

#include <string>
#include <string_view>

#include "ui/velto/tokens.hpp"

class QFrame;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableView;
class QWidget;

/// The looks a screen gives one control of its own beyond the screen style sheet: a text's size and
/// colour, the tab bar, a filled button, a table's tinted heading, a panel's fill. Each is a style of that
/// one control, built here from the colours given. UI thread.
namespace qor::ui::velto {

/// The look `styled_text` gives the labels it makes, for a label made elsewhere or one restyled later (a
/// figure whose colour follows its sign): `size` pixels, `weight` (400 regular, 700 bold), `color`.
void set_text_look(QLabel* label, std::string_view color, int size, int weight = 400);

/// The kit's tabs: muted texts, the selected one in the text colour over an accent line, no pane frame.
void set_tab_look(QTabWidget* tabs, const VeltoPalette& palette);

/// A button filled in a colour of its own; an empty ink is the one that reads on the fill, an empty
/// disabled fill keeps the screen's disabled look.
struct FilledButton
{
    std::string fill;
    std::string ink;
    int padding_vertical = 8;
    int padding_horizontal = 16;
    int weight = 600;
    std::string disabled_fill;
};
void set_filled_look(QPushButton* button, const FilledButton& look);

/// Keeps the look `button` has (a dialog's action) and fills it with `fill`, written in the ink on it.
void add_fill(QWidget* button, std::string_view fill);

/// The heading of a record table in `color` over the raised surface tinted with it, instead of the
/// accent. The view keeps the object name the record table's own sheet is keyed to.
void set_heading_tint(QTableView* view, std::string_view color, const VeltoPalette& palette);

/// A panel named as it is: `fill`, then a 1-wide `border` (empty: none) and rounded corners.
void set_panel_look(QFrame* panel, std::string_view fill, std::string_view border, int radius);
/// The same panel filled with a diagonal gradient from `start` (top left) to `end` (bottom right).
void set_gradient_panel_look(
    QFrame* panel, std::string_view start, std::string_view end, std::string_view border, int radius);

/// A widget filled with `fill` (a divider line, a swatch).
void set_fill(QWidget* widget, std::string_view fill);

} // namespace qor::ui::velto
