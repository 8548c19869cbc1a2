/*
 * Builds a label that shows markup characters literally, with colour, size and weight applied by
 * `set_text_look` after creation.
 */
#include "ui/velto/data_text.hpp"

#include <QLabel>

#include "ui/velto/looks.hpp"

namespace qor::ui::velto {

QLabel* data_text(const QString& text, std::string_view color, int size, int weight, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    set_text_look(label, color, size, weight);
    return label;
}

} // namespace qor::ui::velto
