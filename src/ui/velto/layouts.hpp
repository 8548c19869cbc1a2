#pragma once

#include <QLayout>

class QHBoxLayout;

#include <vector>

/// Layouts the kit's screens share. UI thread.
namespace qor::ui::velto {

/// Takes every item out of `layout`, nested layouts too; its controls are hidden, leave their parent at once (a search
/// for a control no longer finds them) and are deleted once control returns to the event loop.
void clear_layout(QLayout* layout);

/// A row layout without margins, its controls `spacing` apart.
[[nodiscard]] QHBoxLayout* row_layout(int spacing = 10);
/// A column of `children` without margins, `spacing` apart, in a box `width` wide.
[[nodiscard]] QWidget* column_box(int width, const std::vector<QWidget*>& children, int spacing = 10);

/// A row of controls that moves the ones that do not fit onto a new line instead of widening its parent;
/// each line is aligned left or, with Qt::AlignRight, right. Its hint is every control on one line, its
/// minimum one control a line.
class WrapLayout final : public QLayout
{
public:
    WrapLayout(QWidget* parent, Qt::Alignment alignment, int spacing);
    ~WrapLayout() override;
    WrapLayout(const WrapLayout&) = delete;
    WrapLayout& operator=(const WrapLayout&) = delete;

    void addItem(QLayoutItem* item) override;
    [[nodiscard]] int count() const override;
    [[nodiscard]] QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    [[nodiscard]] Qt::Orientations expandingDirections() const override;
    [[nodiscard]] bool hasHeightForWidth() const override;
    [[nodiscard]] int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSize() const override;

private:
    [[nodiscard]] std::vector<QLayoutItem*> visible_items() const;
    // Lays the items out in `rect` (when `apply`) and returns the height they take.
    int arrange(const QRect& rect, bool apply) const;

    Qt::Alignment m_alignment;
    std::vector<QLayoutItem*> m_items;
};

} // namespace qor::ui::velto
