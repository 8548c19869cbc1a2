/*
 * Fits a dialog's content to the window around it and stacks widgets in a fixed-width column.
 */
#include "ui/views/taller/dialog_layout.hpp"

#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "ui/page.hpp"

namespace qor::ui::taller {

QSize fitted(const Page& page, QSize wanted)
{
    const QSize window = page.window()->size();
    // `wanted` must be at least 320 by 260, as std::clamp needs ordered bounds. A 700 by 600
    // window turns 760 by 480 into 580 by 380.
    return { std::clamp(window.width() - 120, 320, wanted.width()),
        std::clamp(window.height() - 220, 260, wanted.height()) };
}

QWidget* column_box(int width, std::vector<QWidget*> children, int spacing)
{
    auto* box = new QWidget;
    box->setFixedWidth(width);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    for (QWidget* child : children) {
        column->addWidget(child);
    }
    return box;
}

} // namespace qor::ui::taller
