#pragma once

#include <QFrame>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/velto/tokens.hpp"

class QLabel;
class QScrollArea;

/// Parts for the cards and rows a screen makes in numbers (one per job, movement or answer): their look
/// comes from rules parsed once with the screen's style sheet, or is painted, never from a style sheet of
/// each one's own; and a list of them is made only as far as it is in view. UI thread.
namespace qor::ui::velto {

/// One look of text in a list: the labels given `role` (set_text_role) take it from the screen's sheet.
struct TextRole
{
    std::string role;
    std::string color;
    int size = 13;
    int weight = 400;
    bool italic = false;
    bool monospace = false;
};

/// The rules of `roles`, to add to a screen root's style sheet.
[[nodiscard]] QString text_role_rules(const std::vector<TextRole>& roles);
/// Gives `label` the look of `role` (see text_role_rules) and returns it.
QLabel* set_text_role(QLabel* label, std::string_view role);

/// The icon box of `velto_icon` (glyph, tinted fill and border), painted.
[[nodiscard]] QFrame* painted_icon(
    std::string_view icon, std::string_view color, int size, int box_size, QWidget* parent = nullptr);

/// The glyph of `icon` in `color` as a label showing a pixmap.
[[nodiscard]] QLabel* pixmap_icon(std::string_view icon, std::string_view color, int size, QWidget* parent = nullptr);

/// The pill of `velto_badge` without icon, its text (named "velto_badge_text") in the look of `role`,
/// which the screen's sheet gives `badge_text_role(role, palette, color)`.
[[nodiscard]] QFrame* role_badge(
    const QString& text, const VeltoPalette& palette, std::string_view color, std::string_view role);
[[nodiscard]] TextRole badge_text_role(std::string_view role, const VeltoPalette& palette, std::string_view color);

/// Calls `add_more` (which adds the next few items to `content`, false once none is left) while the end
/// of `content` is in view of the scroll area around it or less than a view below it, and again as the
/// area scrolls or grows; nothing is made while `content` is hidden. The watch ends with `content`.
void fill_while_in_view(QWidget* content, std::function<bool()> add_more);

} // namespace qor::ui::velto
