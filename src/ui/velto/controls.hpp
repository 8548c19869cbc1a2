#pragma once

#include <QColor>
#include <QString>

#include <string_view>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QWidget;

/// The kit's controls: buttons, fields, drop-downs, check boxes, switches and tabs in the screen style
/// sheet's look. UI thread (a label may also be made on a worker, to be moved to the UI thread).
namespace qor::ui::velto {

// Text-bearing controls. Every Spanish text given here is translated once, at construction; a text set
// on the control afterwards is shown as set (call `translate` for it).

/// A text control.
[[nodiscard]] QLabel* make_text(const QString& spanish, QWidget* parent = nullptr);
/// A text control in a palette colour, `size` pixels, bold or regular.
[[nodiscard]] QLabel* styled_text(
    const QString& spanish, std::string_view color, int size, bool bold, QWidget* parent = nullptr);
/// The same at a font weight (400 regular, 600 semi-bold, 700 bold, 800 heavy).
[[nodiscard]] QLabel* weighted_text(
    const QString& spanish, std::string_view color, int size, int weight, QWidget* parent = nullptr);

enum class ButtonKind
{
    Elevated,
    Filled,
    Outlined,
    Text
};
/// A button with a text, an optional Material icon name and an optional tooltip.
[[nodiscard]] QPushButton* make_button(const QString& spanish,
    ButtonKind kind,
    std::string_view icon = {},
    const QString& tooltip = {},
    QWidget* parent = nullptr);

/// An icon-only button; its tooltip is translated.
[[nodiscard]] QToolButton* make_icon_button(
    std::string_view icon, const QColor& color, const QString& tooltip, QWidget* parent = nullptr, int size = 20);

/// A text field: a label over the edit, a hint inside it, a helper text under it, prefix and suffix
/// beside it. The edit's value is never translated. The edit is the child named "<name>_edit".
struct TextFieldTexts
{
    QString label;
    QString hint;
    QString helper;
    QString prefix;
    QString suffix;
};
[[nodiscard]] QWidget* make_text_field(const TextFieldTexts& texts, QWidget* parent = nullptr);
/// How a text field shows its prefix and suffix.
enum class FieldAffixes
{
    /// Spanish words, translated as every label is.
    Translated,
    /// Data (a currency symbol, "%"): shown as they are, never looked up, in the labels named
    /// "field_prefix" and "field_suffix".
    AsData
};
/// `make_text_field` with its prefix and suffix shown as `affixes` says.
[[nodiscard]] QWidget* make_text_field(const TextFieldTexts& texts, FieldAffixes affixes, QWidget* parent = nullptr);
/// The edit of a text field made by `make_text_field`.
[[nodiscard]] QLineEdit* text_field_edit(QWidget* field);

/// A drop-down option: its stored value and the text it shows; an option without text shows its value
/// untranslated.
struct DropdownOption
{
    QString value;
    QString text;
};
/// A drop-down; option texts are translated, values are kept as item data (Qt::UserRole).
[[nodiscard]] QComboBox* make_dropdown(const std::vector<DropdownOption>& options, QWidget* parent = nullptr);

[[nodiscard]] QCheckBox* make_check_box(const QString& spanish, QWidget* parent = nullptr);
[[nodiscard]] QRadioButton* make_radio(const QString& spanish, QWidget* parent = nullptr);
/// A switch: a check box drawn as a toggle track with a knob, the track in `accent` while on.
[[nodiscard]] QCheckBox* make_switch(
    const QString& spanish, QWidget* parent = nullptr, const QColor& accent = QColor(0x28, 0x63, 0xB8));
/// Adds a tab with a translated label; returns its index.
int add_tab(QTabWidget* tabs, QWidget* page, const QString& spanish);

} // namespace qor::ui::velto
