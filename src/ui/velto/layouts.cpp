#include "ui/velto/layouts.hpp"

#include <QBoxLayout>
#include <QWidget>

#include <algorithm>
#include <iterator>
#include <utility>

namespace qor::ui::velto {

void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // A nested layout's controls belong to the widget above: they go too, not only their layout.
        if (QLayout* child = item->layout()) {
            clear_layout(child);
        }
        delete item;
    }
}

QHBoxLayout* row_layout(int spacing)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

QWidget* column_box(int width, const std::vector<QWidget*>& children, int spacing)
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

WrapLayout::WrapLayout(QWidget* parent, Qt::Alignment alignment, int spacing)
    : QLayout(parent)
    , m_alignment(alignment)
{
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

WrapLayout::~WrapLayout()
{
    while (QLayoutItem* item = WrapLayout::takeAt(0)) {
        delete item;
    }
}

void WrapLayout::addItem(QLayoutItem* item)
{
    m_items.push_back(item);
    invalidate();
}

int WrapLayout::count() const
{
    return static_cast<int>(m_items.size());
}

QLayoutItem* WrapLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? m_items[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* WrapLayout::takeAt(int index)
{
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    QLayoutItem* item = m_items[static_cast<std::size_t>(index)];
    m_items.erase(m_items.begin() + index);
    invalidate();
    return item;
}

Qt::Orientations WrapLayout::expandingDirections() const
{
    return {};
}

bool WrapLayout::hasHeightForWidth() const
{
    return true;
}

int WrapLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

void WrapLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

QSize WrapLayout::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : visible_items()) {
        width += item->sizeHint().width() + (width > 0 ? spacing() : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return { width + margins.left() + margins.right(), height + margins.top() + margins.bottom() };
}

QSize WrapLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : visible_items()) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

std::vector<QLayoutItem*> WrapLayout::visible_items() const
{
    std::vector<QLayoutItem*> shown;
    std::copy_if(
        m_items.begin(), m_items.end(), std::back_inserter(shown), [](QLayoutItem* item) { return !item->isEmpty(); });
    return shown;
}

int WrapLayout::arrange(const QRect& rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int available = std::max(area.width(), 1);
    struct Line
    {
        std::vector<std::pair<QLayoutItem*, QSize>> items;
        int width = 0;
        int height = 0;
    };
    std::vector<Line> lines(1);
    for (QLayoutItem* item : visible_items()) {
        const QSize hint = item->sizeHint();
        const QSize size(std::min(hint.width(), available), hint.height());
        Line* line = &lines.back();
        if (!line->items.empty() && line->width + spacing() + size.width() > available) {
            lines.emplace_back();
            line = &lines.back();
        }
        line->width += (line->items.empty() ? 0 : spacing()) + size.width();
        line->height = std::max(line->height, size.height());
        line->items.emplace_back(item, size);
    }
    int y = area.top();
    for (const Line& line : lines) {
        if (line.items.empty()) {
            continue;
        }
        if (apply) {
            int x = m_alignment.testFlag(Qt::AlignRight) ? area.left() + available - line.width : area.left();
            for (const auto& [item, size] : line.items) {
                item->setGeometry(QRect(QPoint(x, y + (line.height - size.height()) / 2), size));
                x += size.width() + spacing();
            }
        }
        y += line.height + spacing();
    }
    const int used = y > area.top() ? y - area.top() - spacing() : 0;
    const QMargins margins = contentsMargins();
    return used + margins.top() + margins.bottom();
}

} // namespace qor::ui::velto
