#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "ui/velto/layouts.hpp"

namespace qor::ui {
namespace {

// A row laid out in its own layout (a label beside a figure) must leave with the rest: left behind, its
// controls would stay on screen over whatever is drawn next.
TEST(VeltoLayouts, ClearingTakesTheControlsOfNestedLayoutsToo)
{
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    column->addWidget(new QLabel(QStringLiteral("top"), &holder));
    auto* row = new QHBoxLayout;
    column->addLayout(row);
    auto* nested = new QLabel(QStringLiteral("nested"), &holder);
    nested->setObjectName(QStringLiteral("nested"));
    row->addWidget(nested);

    velto::clear_layout(column);

    EXPECT_EQ(column->count(), 0);
    EXPECT_EQ(holder.findChild<QLabel*>(QStringLiteral("nested")), nullptr);
    EXPECT_TRUE(holder.findChildren<QLabel*>().isEmpty());
}

} // namespace
} // namespace qor::ui
