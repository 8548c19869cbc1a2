#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include "ui/velto/tokens.hpp"

class QFrame;
class QLabel;
class QWidget;

/// The looks of the lines and boxes a dialog lays out (a divider, a photo's frame, a button over a
/// picture): a box takes its look from the rules of a widget holding it, never from a sheet of its own.
/// UI thread.
namespace qor::ui::velto {

/// A thin horizontal line in the palette's divider colour.
[[nodiscard]] QFrame* divider_line(const VeltoPalette& palette, QWidget* parent = nullptr);

/// One look of a box: the widgets given `role` (set_surface_role) take it from the rules of a widget
/// holding them (hold_role_rules).
struct SurfaceRole
{
    std::string role;
    std::string background;
    /// Rounded corners of this radius; 0: square.
    int radius = 0;
    /// No frame around the box; otherwise the control keeps its own.
    bool borderless = true;
};

/// The rules of `roles`, for `hold_role_rules`.
[[nodiscard]] QString surface_role_rules(const std::vector<SurfaceRole>& roles);
/// Gives `widget` the look of `role` (see surface_role_rules) and returns it.
QWidget* set_surface_role(QWidget* widget, std::string_view role);

/// Gives the widgets inside `holder` the looks of `rules` (from `text_role_rules` and
/// `surface_role_rules`), over the screen's style sheet.
void hold_role_rules(QWidget* holder, const QString& rules);

/// Gives `label`, already shown, the look of another text role (see text_role_rules) and returns it.
QLabel* change_text_role(QLabel* label, std::string_view role);

} // namespace qor::ui::velto
