#pragma once

#include <QString>

class QLineEdit;
class QWidget;

/// A form's labelled text field holding a record's value. UI thread.
namespace qor::ui::velto {

/// The field to lay out and the edit to read.
struct LabelledField
{
    QWidget* field = nullptr;
    QLineEdit* edit = nullptr;
};

/// A text field (`make_text_field`) labelled `label`, a Spanish text, with `prefix` beside its edit; the edit
/// holds `value` as it is, never translated.
[[nodiscard]] LabelledField labelled_field(const QString& label, const QString& value, const QString& prefix = {});

} // namespace qor::ui::velto
