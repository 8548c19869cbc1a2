#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "ui/velto/tokens.hpp"

class QHBoxLayout;
class QWidget;

/// The header every screen opens with: an icon box, the title and a line under it. UI thread.
namespace qor::ui::velto {

/// What a screen's header shows; texts are Spanish source texts, translated as they are shown.
struct ScreenHeader
{
    std::string_view icon;
    /// The icon's colour: a palette colour or a named one.
    std::string color;
    QString title;
    QString subtitle;
    /// The title's object name, for the screen's tests and tools; empty: none.
    QString title_name;
    int icon_size = 25;
    int box_size = 50;
    int title_size = 25;
    int subtitle_size = 11;
    /// The subtitle breaks into lines in a narrow window instead of widening the screen.
    bool wrap_subtitle = false;
    /// The title and the line under it wrap onto more lines where the header is narrow.
    bool wrap = false;
};

/// The header's row: the icon box, then the title over the subtitle taking the width left; the caller
/// adds its badges and buttons after them.
[[nodiscard]] QHBoxLayout* screen_header(const ScreenHeader& wanted, const VeltoPalette& palette, QWidget* parent);

} // namespace qor::ui::velto
