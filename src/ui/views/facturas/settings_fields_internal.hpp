#pragma once

#include <QString>

#include <string>
#include <string_view>

#include "core/support/json.hpp"
#include "ui/velto/tokens.hpp"

class QFrame;
class QLineEdit;
class QSlider;
class QVBoxLayout;
class QWidget;

/// The fields the print-settings tabs are made of. UI thread.
namespace qor::ui::facturas {

/// The stored preferences the settings dialog starts from, read as its fields show them.
struct StoredValues
{
    const json::Object& values;

    [[nodiscard]] std::string text(std::string_view key) const;
    [[nodiscard]] double number(std::string_view key, double fallback) const;
    [[nodiscard]] bool flag(std::string_view key) const;
};

/// A labelled text field; `hint` is shown as given (already translated, or data).
QLineEdit* add_text_field(
    QVBoxLayout* column, QWidget* parent, const QString& label, const QString& hint, const char* name);
QSlider* make_slider(int low, int high, int step, int value, const char* name, QWidget* parent);
/// A slider with its value text ("{value} pts") beside it.
QWidget* slider_row(QSlider* slider, const QString& pattern, QWidget* parent);
QFrame* divider(const velto::VeltoPalette& palette, QWidget* parent);

} // namespace qor::ui::facturas
