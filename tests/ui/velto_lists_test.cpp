#include <QCoreApplication>
#include <QLabel>
#include <QPoint>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui/velto/lists.hpp"

namespace qor::ui {
namespace {

constexpr int VIEW_HEIGHT = 300;
constexpr int ITEM_HEIGHT = 40;
constexpr int ITEMS = 400;

/// A scroll area of VIEW_HEIGHT over a column that the filler grows one item of ITEM_HEIGHT at a time.
struct FilledList
{
    FilledList()
    {
        area.resize(360, VIEW_HEIGHT);
        area.setWidgetResizable(true);
        area.setFrameShape(QFrame::NoFrame);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addStretch(1);
        list_column->setContentsMargins(0, 0, 0, 0);
        list_column->setSpacing(0);
        area.setWidget(content);
        velto::fill_while_in_view(list, [this] {
            auto* item = new QLabel(QString::number(made));
            item->setFixedHeight(ITEM_HEIGHT);
            list_column->addWidget(item);
            return ++made < ITEMS;
        });
        column->insertWidget(0, list);
        area.show();
        settle();
    }

    static void settle()
    {
        for (int turn = 0; turn < 50; ++turn) {
            QCoreApplication::processEvents();
        }
    }

    /// How far below the top of the view the items made so far end.
    [[nodiscard]] int end_below_view_top() const
    {
        return list->mapTo(area.viewport(), QPoint(0, list->height())).y();
    }

    QScrollArea area;
    QWidget* content = new QWidget;
    QVBoxLayout* column = new QVBoxLayout(content);
    QWidget* list = new QWidget;
    QVBoxLayout* list_column = new QVBoxLayout(list);
    int made = 0;
};

// The filler keeps the end of what it made at least two view heights below the top of the view, so that a
// page-down (one view height) never shows the end of the list before more is made, and makes little beyond.
TEST(VeltoLists, FillerKeepsTwoViewHeightsMadeSoAPageDownNeverReachesTheEnd)
{
    FilledList filled;
    ASSERT_GT(filled.made, 0);
    EXPECT_GE(filled.end_below_view_top(), 2 * VIEW_HEIGHT);
    EXPECT_LT(filled.made, ITEMS) << "the whole list was made at once";
    QScrollBar* bar = filled.area.verticalScrollBar();
    for (int page = 0; page < 12; ++page) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        // Right after the page-down, before anything more is made, the view ends before the list does.
        EXPECT_GT(filled.end_below_view_top(), filled.area.viewport()->height()) << "page " << page;
        FilledList::settle();
        EXPECT_GE(filled.end_below_view_top(), 2 * VIEW_HEIGHT) << "page " << page;
    }
    EXPECT_LT(filled.made, ITEMS);
}

} // namespace
} // namespace qor::ui
