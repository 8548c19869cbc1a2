/*
 * Feeds text holding HTML tags to the damage map and the summary panel and checks that it appears
 * character for character. Both panels take the same path: built from shared basics, asked for
 * their widget, then filled through render, after which the labels are looked up below that
 * widget.
 */
#include <QLabel>
#include <QObject>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"
#include "ui/page.hpp"
#include "ui/views/vistrel/damage_map_panel.hpp"
#include "ui/views/vistrel/summary_panel.hpp"

namespace qor::ui {
namespace {

using namespace vistrel_parts;

TEST(VistrelPanels, TextsFromThePhoneShowAsTypedNeverAsMarkup)
{
    const qor::testing::TempDir dir;
    Page page(dir.path() / "client_storage.json");
    const ViewerBasics basics { &page, nullptr, page.palette(), page.motion(), std::make_shared<PictureCache>() };
    const std::string note = "<img src=\"/etc/hosts\"><b>pantalla</b>";

    DamageMapPanel damage_map(basics);
    // The test owns the widget; declared after its panel, it is destroyed before it.
    const std::unique_ptr<QWidget> section(damage_map.section());
    damage_map.render({ MarkerEntry { "m1", "FRONT", "CRACK", "HIGH", 0.5, 0.5, note, false } });
    ASSERT_EQ(section->findChildren<QWidget*>(QStringLiteral("marker_card")).size(), 1);
    std::vector<QLabel*> shown;
    for (auto* label : section->findChild<QWidget*>(QStringLiteral("marker_card"))->findChildren<QLabel*>()) {
        if (label->text() == QString::fromStdString(note)) {
            shown.push_back(label);
        }
    }
    ASSERT_EQ(shown.size(), 1U);
    // text() returns the raw string in either format, and QLabel's default AutoText would treat
    // these tags as rich text, so the format needs its own check.
    EXPECT_EQ(shown[0]->textFormat(), Qt::PlainText);

    SummaryPanel summary(basics);
    QObject receiver;
    const std::unique_ptr<QWidget> card(summary.card(&receiver, [](QWidget*) {}));
    // The summary names its equipment by id, so both records carry "ana".
    InspectedEquipment ana;
    ana.id = "ana";
    ana.customer_name = "Ana";
    ana.brand = "Samsung";
    ana.model = "A15";
    ana.phone = "<i>099</i>";
    InspectionSummary entry;
    entry.equipment_id = ana.id;
    entry.phase = "ENTRY";
    entry.score = 92;
    summary.render(entry, &ana);
    auto* meta = card->findChild<QLabel*>(QStringLiteral("equipment_meta_line"));
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->text(), QStringLiteral("<i>099</i>"));
    EXPECT_EQ(meta->textFormat(), Qt::PlainText);
}

} // namespace
} // namespace qor::ui
