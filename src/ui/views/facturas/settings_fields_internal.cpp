/*
 * Reads stored preferences with fallbacks for absent or unsuitable values, and builds the small
 * widgets that settings tabs are put together from. The readers work on a JSON object they only
 * refer to, so that object must outlive them. The builders give each input an object name and
 * return the inner control, or the row around it, for the caller to place or keep.
 */
#include "ui/views/facturas/settings_fields_internal.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QVBoxLayout>

#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"

namespace qor::ui::facturas {

std::string StoredValues::text(std::string_view key) const
{
    // A missing key and a stored null both give an empty string; other values are turned into
    // text.
    const auto found = values.find(key);
    return found == values.end() || found->second.is_null() ? std::string() : json::loose_text(found->second);
}

double StoredValues::number(std::string_view key, double fallback) const
{
    const auto found = values.find(key);
    // A value of another type, such as the string "55", gives the fallback just as a missing key
    // does.
    return found != values.end() && found->second.is_number() ? found->second.as_double() : fallback;
}

bool StoredValues::flag(std::string_view key) const
{
    const auto found = values.find(key);
    return found != values.end() && found->second.truthy();
}

QLineEdit* add_text_field(
    QVBoxLayout* column, QWidget* parent, const QString& label, const QString& hint, const char* name)
{
    QWidget* field = velto::make_text_field({ label, {}, {}, {}, {} }, parent);
    QLineEdit* edit = velto::text_field_edit(field);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(hint);
    column->addWidget(field);
    // The column gets the whole labelled field, while the caller gets only the line edit inside
    // it, to read and fill.
    return edit;
}

QSlider* make_slider(int low, int high, int step, int value, const char* name, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QLatin1String(name));
    // The range must come before the value, because Qt clamps the value to the current range: with
    // 20 to 95, a value of 10 becomes 20. Steps do not round it, so 57 stays 57 with a step of 5.
    slider->setRange(low, high);
    slider->setSingleStep(step);
    slider->setPageStep(step);
    slider->setTickInterval(step);
    slider->setValue(value);
    return slider;
}

QWidget* slider_row(QSlider* slider, const QString& pattern, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    slider->setParent(row);
    layout->addWidget(slider, 1);
    auto* value = new QLabel(row);
    value->setObjectName(slider->objectName() + QStringLiteral("_value"));
    const auto show = [value, pattern](int number) { value->setText(QString(pattern).arg(number)); };
    // The signal fires only on a change, so the first text is set by hand. The pattern needs a %1:
    // "%1 pts" at 12 shows "12 pts".
    show(slider->value());
    QObject::connect(slider, &QSlider::valueChanged, value, show);
    layout->addWidget(value);
    return row;
}

QFrame* divider(const velto::VeltoPalette& palette, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    velto::set_fill(line, palette.divider);
    return line;
}

} // namespace qor::ui::facturas
