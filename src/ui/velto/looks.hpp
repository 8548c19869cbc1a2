#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "ui/velto/tokens.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class QTabWidget;
class QTableView;
class QToolButton;
class QWidget;

/// The looks a screen gives a control of its own (a panel, a label, a field, a button), described by
/// colour texts and sizes; the kit writes the rule, so a screen writes no style sheet. Colours are palette
/// colours or named ones (see `to_qcolor`), "transparent" included. UI thread, except the rule builders.
namespace qor::ui::velto {

/// A box: its fill, its border and its corners. An empty colour, or a radius below 0, is left out of the
/// rule (the control keeps what it would have without it).
struct BoxLook
{
    std::string fill {};
    /// A 1-wide solid border in this colour; "none": no border at all.
    std::string border {};
    /// Every corner; a corner given on its own below takes its own value.
    int radius = -1;
    int top_left = -1;
    int top_right = -1;
    int bottom_right = -1;
    int bottom_left = -1;
    int padding = -1;
};

/// The rule giving the controls `selector` matches the look of `box`.
[[nodiscard]] QString box_rule(const QString& selector, const BoxLook& box);
/// Gives `widget` alone the look of `box`: by its class and object name, or by its exact class when it has
/// no name, so that the controls inside keep their own looks.
void set_box_look(QWidget* widget, const BoxLook& box);

/// A text's look. `fill` and `radius` draw a box behind the text (a badge); without a fill the text is
/// drawn on what is behind it, unless `see_through` is false.
struct TextLook
{
    std::string color {};
    int size = 13;
    int weight = 400;
    bool italic = false;
    bool struck_through = false;
    bool monospace = false;
    std::string fill {};
    int radius = -1;
    bool see_through = true;
};

/// Gives `label` the look of `text`; returns it.
QLabel* set_text_look(QLabel* label, const TextLook& text);
/// The look `styled_text` gives the labels it makes (`label_style`: `size` pixels, `weight`, `color`), for a
/// label made elsewhere or one restyled later (a figure whose colour follows its sign); returns it.
QLabel* set_text_look(QLabel* label, std::string_view color, int size, int weight = 400);

/// A field's look (a line edit or a drop-down), at rest and while it has the keyboard. A field with a
/// `height` keeps exactly that height whatever the screen's sheet asks.
struct FieldLook
{
    std::string fill {};
    std::string ink {};
    std::string border {};
    std::string focus_border {};
    /// The fill while focused; empty: the same fill.
    std::string focus_fill {};
    int radius = 8;
    int text_size = 12;
    int padding_vertical = 0;
    int padding_horizontal = 10;
    int height = -1;
};

void set_field_look(QLineEdit* edit, const FieldLook& field);
void set_field_look(QComboBox* dropdown, const FieldLook& field);

/// A flat button's look: filled, borderless, rounded, its text in `ink`.
struct ButtonLook
{
    std::string fill {};
    std::string ink {};
    /// The fill while disabled; empty: the same look.
    std::string disabled_fill {};
    int radius = 10;
    int padding_vertical = 8;
    int padding_horizontal = 16;
    int weight = 600;
    /// The text's size in pixels; below 0: the screen's.
    int text_size = -1;
};

void set_button_look(QPushButton* button, const ButtonLook& look);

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

/// Keeps the look `button` has (a dialog's action) and fills it with `fill`, written in `ink` where that
/// reads on it (4.5:1), else (and for an empty ink) in the ink that does.
void add_fill(QWidget* button, std::string_view fill, std::string_view ink = {});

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

/// The field's border in `color` (its focus border too).
void tint_field_border(QLineEdit* edit, std::string_view color);
/// A tool button drawn as a borderless tile of `fill` with corners of `radius`.
void tile_button(QToolButton* button, std::string_view fill, int radius);

/// Sets on `widget` the screen style sheet of `palette` followed by `own_rules` (rules made by the kit, such
/// as `box_rule` or `text_role_rules`): the controls inside it draw as on a screen root.
void set_screen_sheet(QWidget* widget, const VeltoPalette& palette, const QString& own_rules = {});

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

/// A round dot of `diameter` pixels filled with `fill`.
void style_dot(QFrame* dot, std::string_view fill, int diameter);

/// A label's text in a fixed-pitch font at `size` pixels in `color`.
void style_mono_text(QLabel* label, std::string_view color, int size);
/// A widget drawing neither ground nor border of its own.
void style_bare(QWidget* widget);

} // namespace qor::ui::velto
