#pragma once

#include <QColor>
#include <QString>

#include <string>
#include <string_view>

#include "ui/velto/components.hpp"

/// Conversions every screen needs between core text (UTF-8) and Qt, in one place.
namespace qor::ui {

/// Core text as Qt text.
[[nodiscard]] inline QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Qt text as core text.
[[nodiscard]] inline std::string ss(const QString& text)
{
    return text.toStdString();
}

/// A palette colour as a style-sheet colour (#AARRGGBB), so translucent tokens keep their alpha.
[[nodiscard]] inline QString css(std::string_view color)
{
    return velto::css(color);
}

/// The style sheet of a plain label: size in pixels, bold or regular, a palette colour.
[[nodiscard]] inline QString label_style(int size, bool bold, const std::string& color)
{
    return velto::label_style(size, bold ? 700 : 400, color);
}

} // namespace qor::ui
