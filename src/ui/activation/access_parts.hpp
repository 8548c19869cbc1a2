#pragma once

#include <QColor>
#include <QString>

#include <string_view>

#include "core/app/logging_config.hpp"
#include "ui/activation/access_basics.hpp"

class QFrame;
class QLabel;
class QLayout;

/// The access screen's building blocks in its own light look, whatever the program's theme. UI thread.
namespace qor::ui::access {

/// The screen's own logger.
[[nodiscard]] logging::Logger& screen_logger();

[[nodiscard]] QColor colour(const char* hex);

/// A text colour of the screen as drawn: the status colours (success, warning, ...) are moved towards the
/// ink until they read at 4.5:1 on the white cards and the page behind them.
[[nodiscard]] QString text_ink(const char* color);

/// A wrapping label of `text` in `color` (see text_ink), `size` pixels, bold or regular.
[[nodiscard]] QLabel* styled_label(
    const QString& text, const char* color, int size, bool bold = false, bool centred = false);
/// Gives `label` the look of `styled_label`.
void restyle_label(QLabel* label, const char* color, int size, bool bold = false);

/// The icon in a soft blue box.
[[nodiscard]] QFrame* _icon_box(
    std::string_view icon, const char* color = ACCESS_BLUE, int icon_size = 20, int box_size = 42);
/// A white card around `content`, `padding` pixels inside its border.
[[nodiscard]] QFrame* _card(QLayout* content, int padding = 16);

} // namespace qor::ui::access
