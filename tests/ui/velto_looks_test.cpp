#include <QApplication>
#include <QFrame>
#include <QImage>

#include <gtest/gtest.h>

#include "ui/velto/looks.hpp"

namespace qor::ui {
namespace {

QRgb pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y).rgb() & 0xFFFFFFU;
}

// A look meant for one panel must not frame the boxes inside it, even boxes of the same class.
TEST(VeltoLooks, ANamedBoxGivesItsLookToItselfAlone)
{
    QFrame panel;
    panel.setObjectName(QStringLiteral("panel"));
    panel.resize(100, 100);
    auto* inner = new QFrame(&panel);
    inner->setGeometry(30, 30, 40, 40);
    velto::set_box_look(&panel, { .fill = "#FF0000", .border = "#0000FF" });

    const QImage drawn = panel.grab().toImage();

    EXPECT_EQ(pixel(drawn, 0, 50), 0x0000FFU);
    EXPECT_EQ(pixel(drawn, 10, 50), 0xFF0000U);
    EXPECT_EQ(pixel(drawn, 30, 50), 0xFF0000U);
    EXPECT_EQ(pixel(drawn, 50, 50), 0xFF0000U);
}

} // namespace
} // namespace qor::ui
