#pragma once

#include <string_view>

#include "ui/velto/tokens.hpp"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class QTableView;
class QWidget;

/// Looks of single widgets that screens share, built from the tokens, so that no screen writes its own
/// style sheet. UI thread.
namespace qor::ui::velto {

/// The looks of a table whose cells are standard cells (StandardCellRole of the record table).
enum class StandardTableLook
{
    /// Rows divided by rules, a hover tint, the heading tinted with the info colour over the panel.
    Ruled,
    /// Rows that show hover and selection with one tint under a translucent info heading.
    Selectable,
};
/// Gives `view` one of the looks above: divider border with rounded corners, transparent ground.
void style_standard_table(QTableView* view, const VeltoPalette& palette, StandardTableLook look);

/// A search field drawn as a pill on the raised surface, bordered in the accent while focused.
void style_pill_field(QLineEdit* edit, const VeltoPalette& palette);
/// Tabs written in muted semi-bold text, the selected one in the text colour over an accent underline.
void style_underline_tabs(QTabBar* tabs, const VeltoPalette& palette);
/// Adds to `box`'s own sheet the look of dialog tabs: a bordered pane on the dialog surface, the tabs
/// of `style_underline_tabs`, transparent scrolling pages.
void style_dialog_tabs(QWidget* box, const VeltoPalette& palette);

/// The sizes of a button filled with a colour of its own.
enum class FilledSize
{
    /// A wide choice of a list: 10 px around a semi-bold text.
    Choice,
    /// An action beside fields: 8 px above and below, 14 px beside.
    Action,
};
/// A button filled with `fill` and written in the palette's hero ink.
void style_filled_button(QPushButton* button, std::string_view fill, const VeltoPalette& palette, FilledSize size);
/// One of a row of period buttons: filled with the accent when selected, transparent otherwise.
void style_segment_button(QPushButton* button, bool selected, const VeltoPalette& palette);

/// A frame filled with `fill` with rounded corners of `radius` pixels and, when given, a 1 px border.
/// The rule names the frame's object name, so its children keep their own look.
void style_panel(QFrame* frame, std::string_view fill, int radius, std::string_view border = {});
/// A thin line in the divider colour.
void style_rule(QFrame* line, const VeltoPalette& palette);
/// A round dot of `diameter` pixels filled with `fill`.
void style_dot(QFrame* dot, std::string_view fill, int diameter);

/// A label's text at `size` pixels and `weight` (400 regular, 700 bold) in `color`, for labels whose
/// text is data or changes colour later.
void style_text(QLabel* label, std::string_view color, int size, int weight);
/// A label's text in a fixed-pitch font at `size` pixels in `color`.
void style_mono_text(QLabel* label, std::string_view color, int size);
/// A widget drawing neither ground nor border of its own.
void style_bare(QWidget* widget);

} // namespace qor::ui::velto
