#pragma once

#include <QColor>
#include <QString>

#include <string>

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
[[nodiscard]] inline QString css(const std::string& color)
{
    return velto::to_qcolor(color).name(QColor::HexArgb);
}

} // namespace qor::ui
