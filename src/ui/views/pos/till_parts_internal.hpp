#pragma once

#include <QPointer>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "core/preferences/regions.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/tokens.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

/// What the till's catalogue, cart and checkout share: the page they work on and their look. UI thread.
namespace qor::ui::till {

/// The screen's context and the screen itself (results are applied only while it lives), which every part
/// of the till takes.
struct TillBasics : ScreenContext
{
    QPointer<QWidget> root;

    [[nodiscard]] QString money(double amount) const
    {
        return qs(preferences::format_money(amount, currency, ""));
    }
};

/// A label showing data (amounts, names) in the plain look: never looked up for translation.
[[nodiscard]] QLabel* data_text(
    const QString& text, std::string_view color, int size, bool bold, QWidget* parent = nullptr);
/// The total's look: large figures in `color`.
void set_total_look(QLabel* total, std::string_view color);

/// A field of the till and its edit.
struct Field
{
    QWidget* container = nullptr;
    QLineEdit* edit = nullptr;
};

/// The till's text field: label over the edit, optional leading icon, prefix and suffix.
[[nodiscard]] Field modern_input(const velto::VeltoPalette& palette,
    const char* name,
    const QString& label,
    std::string_view icon = {},
    std::optional<int> width = std::nullopt,
    const QString& prefix = {},
    const QString& suffix = {},
    int height = 40,
    int text_size = 12);
/// A drop-down in the till's field look over `background`.
QComboBox* styled_dropdown(const velto::VeltoPalette& palette, QComboBox* dropdown, std::string_view background);

} // namespace qor::ui::till
