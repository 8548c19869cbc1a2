#include "ui/velto/layouts.hpp"

#include <QLayout>
#include <QWidget>

namespace qor::ui::velto {

void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

} // namespace qor::ui::velto
