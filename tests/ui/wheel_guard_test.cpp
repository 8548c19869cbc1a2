#include <QAbstractSlider>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/shop_page.hpp"
#include "ui/velto/components.hpp"
#include "ui/wait.hpp"
#include "ui/wheel.hpp"

namespace qor::ui {
namespace {

/// The value a control shows, whatever its kind.
double value_of(QWidget* control)
{
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        return combo->currentIndex();
    }
    if (auto* spin = qobject_cast<QSpinBox*>(control)) {
        return spin->value();
    }
    if (auto* spin = qobject_cast<QDoubleSpinBox*>(control)) {
        return spin->value();
    }
    return qobject_cast<QAbstractSlider*>(control)->value();
}

struct ControlCase
{
    const char* name;
    std::function<QWidget*()> make;
};

class WheelGuardTest : public ShopPageTest
{
protected:
    /// A screen taller than the window, its scrolling body from velto, with `control` at the top.
    void show_in_scrolling_screen(QWidget* control)
    {
        auto* root = velto::screen_root(QStringLiteral("wheel_screen"), page.palette());
        QVBoxLayout* body = velto::scrolling_body(root, QStringLiteral("wheel_body"), {}, {});
        body->addWidget(control);
        auto* filler = new QWidget;
        filler->setMinimumHeight(3000);
        body->addWidget(filler);
        page.clear();
        page.add(root);
        page.window()->resize(600, 400);
        page.window()->show();
        page.window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.window()));
    }
};

TEST_F(WheelGuardTest, WheelOverAnUnfocusedControlScrollsThePageAndAFocusedOneChanges)
{
    const std::vector<ControlCase> cases {
        { "drop-down",
            [] {
                auto* combo = new QComboBox;
                combo->addItems(
                    { QStringLiteral("Efectivo"), QStringLiteral("Transferencia"), QStringLiteral("Tarjeta") });
                return combo;
            } },
        { "editable drop-down",
            [] {
                auto* combo = new QComboBox;
                combo->setEditable(true);
                combo->addItems({ QStringLiteral("Bueno"), QStringLiteral("Excelente") });
                return combo;
            } },
        { "spin box",
            [] {
                auto* spin = new QSpinBox;
                spin->setRange(0, 100);
                spin->setValue(50);
                return spin;
            } },
        { "decimal spin box",
            [] {
                auto* spin = new QDoubleSpinBox;
                spin->setRange(0, 100);
                spin->setValue(50);
                return spin;
            } },
        { "slider",
            [] {
                auto* slider = new QSlider(Qt::Horizontal);
                slider->setRange(0, 100);
                slider->setValue(50);
                return slider;
            } },
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* control = c.make();
        show_in_scrolling_screen(control);
        // A real wheel would hand the focus to a wheel-focus control before it turns.
        EXPECT_NE(control->focusPolicy(), Qt::WheelFocus);

        const double before = value_of(control);
        const int scrolled_before = scroll_position_around(control);
        ASSERT_FALSE(control->hasFocus());
        wheel_down_over(control);
        EXPECT_EQ(value_of(control), before);
        EXPECT_GT(scroll_position_around(control), scrolled_before);

        control->setFocus(Qt::MouseFocusReason);
        TRY_ASSERT_TRUE(control->hasFocus());
        wheel_down_over(control);
        EXPECT_NE(value_of(control), before);
    }
}

TEST_F(WheelGuardTest, WheelOverAnUnfocusedControlInAnInnerAreaScrollsThatAreaOnly)
{
    // A list inside the screen's scrolling body, with a drop-down at its top: the wheel goes to the
    // innermost area that can take it, as it does over the list's other rows.
    auto* inner = new QScrollArea;
    inner->setObjectName(QStringLiteral("inner_area"));
    inner->setFixedHeight(150);
    inner->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* combo = new QComboBox;
    combo->addItems({ QStringLiteral("Efectivo"), QStringLiteral("Transferencia"), QStringLiteral("Tarjeta") });
    column->addWidget(combo);
    auto* rows = new QWidget;
    rows->setMinimumHeight(1000);
    column->addWidget(rows);
    inner->setWidget(content);
    show_in_scrolling_screen(inner);

    const int inner_before = scroll_position_around(combo);
    const int outer_before = scroll_position_around(inner);
    ASSERT_FALSE(combo->hasFocus());
    wheel_down_over(combo);
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_GT(scroll_position_around(combo), inner_before);
    EXPECT_EQ(scroll_position_around(inner), outer_before);
}
} // namespace
} // namespace qor::ui
