/*
 * Drives the period card through its real fields and buttons and checks the period or the refusal
 * that selected_period() gives. The fixture builds a Page on a temporary directory, then the panel
 * with two callbacks that only count, so a test can tell a change of period from a request to
 * calculate. Periods run from a first midnight up to an end that is not included.
 */
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"
#include "ui/page.hpp"
#include "ui/velto/controls.hpp"
#include "ui/views/cuadres_period_panel.hpp"

namespace qor::ui {
namespace {

// The cash summary's period card built alone.
class PeriodPanelTest : public ::testing::Test
{
protected:
    // The callbacks write to the two counters, which are declared before the panel and so already
    // hold zero while it is built.
    PeriodPanelTest()
        : page(data.path() / "client_storage.json")
        , panel(std::make_unique<cuadres::PeriodPanel>(
              page, page.palette(), page.motion(), [this] { ++changes; }, [this] { ++calculations; }))
    {
    }
    ~PeriodPanelTest() override
    {
        // release() comes first: deleting the widget destroys the panel too, and a unique_ptr
        // still holding it would delete it again.
        delete panel.release()->widget(); // the card owns the panel
    }

    template <class T = QWidget> T* child(const char* name)
    {
        auto* found = panel->widget()->findChild<T*>(QString::fromLatin1(name));
        // A missing child is recorded as a failure, but the null pointer is still returned to the
        // caller.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void type(const char* field, const char* text)
    {
        velto::text_field_edit(child(field))->setText(QString::fromUtf8(text));
    }
    void choose(const char* kind)
    {
        auto* period = child<QComboBox>("period_type");
        // Selects by the kind stored with the entry, not by its visible words.
        period->setCurrentIndex(period->findData(QString::fromLatin1(kind)));
    }
    /// The sentence `selected_period` refuses with; empty when it gives a period.
    std::string refusal()
    {
        try {
            (void)panel->selected_period();
        } catch (const ValueError& error) {
            // Only ValueError counts as a refusal; another exception goes on and fails the test.
            return error.what();
        }
        return {};
    }

    qor::testing::TempDir data;
    Page page;
    int changes = 0;
    int calculations = 0;
    std::unique_ptr<cuadres::PeriodPanel> panel;
};

TEST_F(PeriodPanelTest, OpensOnTodaysDayAndReadsTheReferenceDate)
{
    EXPECT_EQ(child<QComboBox>("period_type")->currentData().toString(), QStringLiteral("DAY"));
    // Going through the date text drops the time of day, which leaves today's midnight.
    EXPECT_EQ(panel->selected_period().start, *parse_iso_date(format_time(local_now(), "%Y-%m-%d")));
    // Spaces around the date are ignored.
    type("anchor", " 2025-03-05 ");
    const business::PeriodSpec day = panel->selected_period();
    EXPECT_EQ(day.start, make_datetime(2025, 3, 5));
    EXPECT_EQ(day.end_exclusive, make_datetime(2025, 3, 6));
    for (const char* bad : { "", "2025-13-01", "mañana" }) {
        type("anchor", bad);
        EXPECT_EQ(refusal(), "Fecha de referencia debe usar el formato AAAA-MM-DD.") << bad;
    }
    child<QPushButton>("calculate_button")->click();
    EXPECT_EQ(calculations, 1);
    // Neither typing reference dates nor calculating counts as a change.
    EXPECT_EQ(changes, 0);
}

// A custom range shows its own two fields in place of the reference date, and includes its last day.
TEST_F(PeriodPanelTest, CustomRangeIncludesItsLastDayAndNamesTheFieldItRefuses)
{
    choose("CUSTOM");
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(child("custom_controls")->isHidden());
    EXPECT_TRUE(child("anchor")->isHidden());
    type("custom_start", "2025-03-01");
    type("custom_end", "2025-03-15");
    const business::PeriodSpec range = panel->selected_period();
    EXPECT_EQ(range.start, make_datetime(2025, 3, 1));
    // The last day, 15 March, is included, so the end is the midnight that follows it.
    EXPECT_EQ(range.end_exclusive, make_datetime(2025, 3, 16));

    type("custom_end", "tampoco");
    EXPECT_EQ(refusal(), "Hasta debe usar el formato AAAA-MM-DD.");
    // Now both fields are wrong and the refusal names the start, which is checked first.
    type("custom_start", "nunca");
    EXPECT_EQ(refusal(), "Desde debe usar el formato AAAA-MM-DD.");
    type("custom_start", "2025-03-02");
    type("custom_end", "2025-03-01");
    // Both dates parse. With its last day included the range would end on 2 March, exactly where
    // it starts, and an empty period is refused.
    EXPECT_EQ(refusal(), "El fin del período debe ser posterior al inicio.");

    choose("WEEK");
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(child("custom_controls")->isHidden());
    EXPECT_FALSE(child("anchor")->isHidden());
}

} // namespace
} // namespace qor::ui
