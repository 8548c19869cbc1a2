#include "ui/velto/labelled_field.hpp"

#include <QLineEdit>

#include "ui/velto/controls.hpp"

namespace qor::ui::velto {

LabelledField labelled_field(const QString& label, const QString& value, const QString& prefix)
{
    LabelledField made;
    made.field = make_text_field({ label, {}, {}, prefix, {} });
    made.edit = text_field_edit(made.field);
    made.edit->setText(value);
    return made;
}

} // namespace qor::ui::velto
