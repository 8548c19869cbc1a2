#include "ui/velto/data_text.hpp"

#include <QLabel>

#include "ui/velto/styling.hpp"

namespace qor::ui::velto {

QLabel* data_text(const QString& text, std::string_view color, int size, int weight, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    restyle_text(label, color, size, weight);
    return label;
}

void restyle_text(QLabel* label, std::string_view color, int size, int weight)
{
    label->setStyleSheet(label_style(size, weight, color));
}

} // namespace qor::ui::velto
