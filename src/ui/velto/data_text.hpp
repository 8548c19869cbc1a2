#pragma once

#include <QString>

#include <string_view>

class QLabel;
class QWidget;

/// Labels that show data (names, figures, dates, messages already in the interface's language) as given,
/// never looked up for translation. UI thread.
namespace qor::ui::velto {

/// `text` as plain text in a colour (a palette colour or a named one), `size` pixels, at a font weight
/// (400 regular, 700 bold).
[[nodiscard]] QLabel* data_text(
    const QString& text, std::string_view color, int size, int weight, QWidget* parent = nullptr);

} // namespace qor::ui::velto
