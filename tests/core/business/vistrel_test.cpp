/*
 * Checks the rules that turn stored inspection rows into what the viewer shows. The first group
 * calls the value functions directly: quality percentages, labels, file names and the phase and
 * status filter. The second group fills a test database through the data helper and asks the
 * service for histories, lists, totals, details and comparisons. One rule runs through those
 * queries: an inspection is usable when it is not deleted and has a live capture with a non-empty
 * path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/business/vistrel.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/support/errors.hpp"
#include "testing/vistrel_data.hpp"

namespace qor::business::vistrel {
namespace {

using persistence::Value;
using qor::testing::at;

// ---------------------------------------------------------------------------------------------------
// Vocabulary and value rules

TEST(VistrelValues, QualityIsAlwaysAPercentage)
{
    struct Case
    {
        Value value;
        double expected;
    };
    // Numbers from 0 to 1 are fractions and are multiplied by 100, larger ones are already
    // percentages, and the result is held between 0 and 100. So 1 gives 100 while 1.0001 stays
    // 1.0001, 250 falls to 100 and -0.2 rises to 0. Text is trimmed and read as a number; null and
    // text that is no number give 0.
    const std::vector<Case> cases {
        { Value(), 0.0 },
        { Value(std::int64_t { 1 }), 100.0 }, // true
        { Value(0.85), 85.0 },
        { Value(1.0), 100.0 },
        { Value(1.0001), 1.0001 },
        { Value(1.5), 1.5 },
        { Value(0.999), 99.9 },
        { Value(std::int64_t { 85 }), 85.0 },
        { Value(std::int64_t { 250 }), 100.0 },
        { Value(-0.2), 0.0 },
        { Value(std::int64_t { -5 }), 0.0 },
        { Value(std::string(" 0.25 ")), 25.0 },
        { Value(std::string("0.5")), 50.0 },
        { Value(std::string("abc")), 0.0 },
        { Value(std::string()), 0.0 },
    };
    for (const Case& row : cases) {
        EXPECT_NEAR(normalize_quality_percent(row.value), row.expected, 1e-9) << persistence::value_text(row.value);
    }
}

TEST(VistrelValues, EquipmentLabel)
{
    struct Case
    {
        std::string customer, brand, model, expected;
    };
    // Brand and model are joined by one space and only the ends of the result are trimmed, so
    // "Apple " and " 15" keep three spaces between them. A blank brand without a model leaves
    // nothing, and Equipo takes its place. The customer is replaced only when it is exactly empty;
    // two spaces are kept.
    const std::vector<Case> cases {
        { "", "Samsung", "Galaxy A15", "Sin cliente · Samsung Galaxy A15" },
        { "Ana", "", "", "Ana · Equipo" },
        { "", "Apple", "", "Sin cliente · Apple" },
        { "Ana", "Apple ", " 15", "Ana · Apple   15" },
        { "Ana", "   ", "", "Ana · Equipo" },
        { "  ", "Moto", "G", "   · Moto G" },
    };
    for (const Case& row : cases) {
        InspectedEquipment item;
        item.customer_name = row.customer;
        item.brand = row.brand;
        item.model = row.model;
        EXPECT_EQ(item.label(), row.expected);
    }
}

TEST(VistrelValues, ReportLabelsAndFileName)
{
    EXPECT_EQ(report_angle_label("CAMERAS"), "Cámaras");
    // Codes are matched exactly, so "front" is unknown and falls back to title case, with
    // underscores turned into spaces. An empty code has its own wording.
    EXPECT_EQ(report_angle_label("front"), "Front");
    EXPECT_EQ(report_angle_label(""), "Sin Vista");
    EXPECT_EQ(report_damage_label("CHIP_DAMAGE"), "Chip Damage");
    EXPECT_EQ(report_damage_label("SCRATCH"), "Rayón");
    EXPECT_EQ(report_damage_label(""), "Daño");
    EXPECT_EQ(title_case("MEDIUM"), "Medium");

    const DateTime when = make_datetime(2026, 3, 5, 14, 7, 9);
    EXPECT_EQ(report_file_name("ENTRY", when), "vistrel-entry-20260305-140709.pdf");
    // A phase from the phone can never carry the file out of the reports folder.
    EXPECT_EQ(report_file_name("../../Etc/Pass wd", when), "vistrel-etcpasswd-20260305-140709.pdf");
}

TEST(VistrelValues, NamesMatchOnlyTheStoredCode)
{
    // A code added to either list without a name makes these loops fail.
    for (const std::string_view angle : CAPTURE_ANGLES) {
        EXPECT_TRUE(angle_name(angle).has_value()) << angle;
    }
    for (const std::string_view damage : DAMAGE_TYPES) {
        EXPECT_TRUE(damage_name(damage).has_value()) << damage;
    }
    EXPECT_EQ(angle_name("CHARGING_PORT"), "Puerto de carga");
    EXPECT_EQ(damage_name("VISIBLE_ADHESIVE"), "Adhesivo visible");
    // Each text is tried in both lookups. Case and trailing spaces count, and an unknown code
    // gives nullopt; the fallback words come from the report labels, not from here.
    for (const char* other : { "", "front", "Crack", "CRACK ", "SIDE" }) {
        EXPECT_EQ(angle_name(other), std::nullopt) << other;
        EXPECT_EQ(damage_name(other), std::nullopt) << other;
    }
}

TEST(VistrelValues, PhaseAndStatusFilter)
{
    persistence::VisualInspectionDB row;
    row.type = "DELIVERY";
    row.status = "DRAFT";
    struct Case
    {
        std::optional<std::string> phase, status;
        bool expected;
    };
    // The filter is put in upper case but not trimmed, then compared with the stored value as it
    // is. "Delivery" therefore matches DELIVERY, and " DELIVERY" does not. No value, empty text
    // and ALL in either case switch a filter off. Phase and status must both pass.
    const std::vector<Case> cases {
        { std::nullopt, std::nullopt, true },
        { "delivery", std::nullopt, true },
        { "all", "ALL", true },
        { "", "", true },
        { " DELIVERY", std::nullopt, false },
        { "ENTRY", std::nullopt, false },
        { std::nullopt, "COMPLETE", false },
        { "Delivery", "draft", true },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VistrelService::matches_phase_status(row, c.phase, c.status), c.expected)
            << c.phase.value_or("<none>") << " / " << c.status.value_or("<none>");
    }
    row.type = "entry"; // stored in lower case: only "no filter" reaches it
    EXPECT_FALSE(VistrelService::matches_phase_status(row, "entry", std::nullopt));
    EXPECT_TRUE(VistrelService::matches_phase_status(row, "ALL", std::nullopt));
}

// ---------------------------------------------------------------------------------------------------
// Queries over a real database

class VistrelServiceTest : public persistence::testing::DbTest
{
protected:
    qor::testing::VistrelData data { *db };
    VistrelService service { db->SessionLocal };
};

TEST_F(VistrelServiceTest, SummaryCountsLiveCapturesAndMarkers)
{
    const std::string equipo = data.equipo("Ana");
    const std::string id = data.inspection(equipo, "ENTRY", 87, at(2));
    // BACK is stored before FRONT, but the summary lists angles in the order of the vocabulary.
    // LEFT has an empty path and TOP is deleted, so both are reported as missing.
    data.capture(id, "BACK");
    data.capture(id, "FRONT");
    data.capture(id, "LEFT", "");
    data.capture(id, "TOP", "/x.jpg", 0.5, true);
    data.capture(id, "front"); // outside the vocabulary: counts as a capture, names no angle
    // The two flags that may follow the position are resolved and deleted. The deleted marker is
    // ignored and the resolved one counts in the total only, which gives 1 unresolved of 2.
    data.marker(id, "FRONT", "CRACK", 0.1, 0.1);
    data.marker(id, "FRONT", "CRACK", 0.2, 0.2, true);
    data.marker(id, "FRONT", "CRACK", 0.3, 0.3, false, true);

    const auto history = service.inspection_history(equipo);
    ASSERT_EQ(history.size(), 1U);
    const InspectionSummary& summary = history.front();
    EXPECT_EQ(summary.captured_angles, (std::vector<std::string> { "FRONT", "BACK" }));
    EXPECT_EQ(summary.missing_angles,
        (std::vector<std::string> { "LEFT", "RIGHT", "TOP", "BOTTOM", "CAMERAS", "CHARGING_PORT" }));
    EXPECT_EQ(summary.unresolved_damage_count, 1);
    EXPECT_EQ(summary.total_damage_count, 2);
    EXPECT_EQ(summary.score, 87);
    EXPECT_EQ(summary.phase, "ENTRY");
    EXPECT_EQ(summary.created_at, at(2));
    EXPECT_FALSE(summary.completed_at);

    // Only a capture outside the eight angles: usable, yet every angle is missing.
    const std::string odd = data.inspection(equipo, "CLAIM", 10, at(3));
    data.capture(odd, "front");
    const auto detail = service.inspection_detail(odd);
    EXPECT_TRUE(detail.summary.captured_angles.empty());
    EXPECT_EQ(detail.summary.missing_angles.size(), 8U);
}

TEST_F(VistrelServiceTest, ListSearchesFiltersAndCounts)
{
    const std::string ana = data.equipo("Ana Pérez", "Samsung", "Galaxy A15", "099 123", "SN-1");
    const std::string luis = data.equipo("Luis", "Apple", "iPhone 13");
    const std::string gone = data.equipo("Borrado", "Nokia", "3310", "", "", true);
    const std::string bare = data.equipo("Sin fotos", "LG", "K40");

    // Only Ana and Luis can appear in the list. Borrado's device is deleted and the one capture of
    // "Sin fotos" has an empty path, although both have inspections newer than Ana's.
    const std::string ana_entry = data.inspection(ana, "ENTRY", 80, at(1));
    data.capture(ana_entry, "FRONT");
    data.capture(ana_entry, "BACK");
    data.marker(ana_entry, "FRONT", "CRACK", 0.5, 0.5);
    const std::string ana_delivery = data.inspection(ana, "DELIVERY", 90, at(2));
    data.capture(ana_delivery, "FRONT");
    data.marker(ana_delivery, "FRONT", "CRACK", 0.5, 0.5); // the same damage left on both counts twice
    const std::string deleted = data.inspection(ana, "CLAIM", 10, at(3), "COMPLETE", true);
    data.capture(deleted, "FRONT");

    // Created before Ana's, updated after: Luis has the newest activity.
    const std::string luis_entry = data.inspection(luis, "ENTRY", 70, at(1, 8), "DRAFT", false, at(5));
    data.capture(luis_entry, "FRONT");
    const std::string gone_entry = data.inspection(gone, "ENTRY", 50, at(4));
    data.capture(gone_entry, "FRONT");
    const std::string bare_entry = data.inspection(bare, "ENTRY", 50, at(4));
    data.capture(bare_entry, "FRONT", "");

    const auto all = service.list_inspected_equipment();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].id, luis);
    EXPECT_EQ(all[1].id, ana);
    // Ana's numbers add up her two live inspections: 2 + 1 captures and 1 + 1 unresolved markers.
    // Score and phase come from the latest one alone.
    EXPECT_EQ(all[1].inspection_count, 2);
    EXPECT_EQ(all[1].capture_count, 3);
    EXPECT_EQ(all[1].unresolved_damage_count, 2);
    EXPECT_EQ(all[1].latest_score, 90);
    EXPECT_EQ(all[1].latest_phase, "DELIVERY");
    EXPECT_EQ(all[1].updated_at, at(2));

    struct Case
    {
        std::string search;
        std::vector<std::string> ids;
    };
    // The search is trimmed and ignores case, and a blank one finds the whole list. "sung gal"
    // lies across the space in "Samsung Galaxy A15", so brand and model are searched as one text.
    // Nokia and LG are stored but not listed, and a search does not bring them back.
    const std::vector<Case> searches {
        { "  ANA pérez ", { ana } },
        { "sung gal", { ana } }, // spans brand and model
        { "099 123", { ana } },
        { "sn-1", { ana } },
        { "   ", { luis, ana } },
        { "nokia", {} },
        { "lg", {} },
    };
    for (const Case& row : searches) {
        std::vector<std::string> ids;
        for (const auto& item : service.list_inspected_equipment(row.search)) {
            ids.push_back(item.id);
        }
        EXPECT_EQ(ids, row.ids) << row.search;
    }

    const auto delivered = service.list_inspected_equipment("", "delivery");
    // The filter acts before the counting: Ana keeps only her delivery with its single capture,
    // and her entry adds nothing.
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_EQ(delivered[0].inspection_count, 1);
    EXPECT_EQ(delivered[0].capture_count, 1);
    EXPECT_EQ(delivered[0].latest_phase, "DELIVERY");
    EXPECT_EQ(service.list_inspected_equipment("", "ALL", "DRAFT").front().id, luis);

    // The list takes the newest activity; the latest of a device is the newest created.
    const std::string late = data.inspection(luis, "DELIVERY", 60, at(2));
    data.capture(late, "FRONT");
    EXPECT_EQ(service.list_inspected_equipment().front().latest_score, 70);
    EXPECT_EQ(service.latest_for_equipment(luis)->id, late);
    EXPECT_EQ(service.status_for_equipment(luis), "COMPLETE");
    // This device has an inspection, but without a usable capture it still counts as not scanned.
    EXPECT_EQ(service.status_for_equipment(bare), "NOT_SCANNED");
}

TEST_F(VistrelServiceTest, MetricsAverageRoundsHalfToEven)
{
    // With no inspections there is nothing to divide by, and the average is 0.
    EXPECT_EQ(service.viewer_metrics().average_score, 0);
    EXPECT_EQ(service.viewer_metrics().equipment_count, 0);
    const auto add = [&](std::int64_t score) {
        const std::string id = data.inspection(data.equipo("C"), "ENTRY", score, at(1));
        data.capture(id, "FRONT");
    };
    add(84);
    add(85);
    // 84 and 85 average 84.5, a tie that goes to the even 84; rounding half up would give 85.
    EXPECT_EQ(service.viewer_metrics().average_score, 84);
    add(92); // 84, 85, 92 -> 87
    const ViewerMetrics metrics = service.viewer_metrics();
    EXPECT_EQ(metrics.average_score, 87);
    EXPECT_EQ(metrics.equipment_count, 3);
    EXPECT_EQ(metrics.inspection_count, 3);
    EXPECT_EQ(metrics.capture_count, 3);
}

TEST_F(VistrelServiceTest, DetailListsLiveEntriesAndRefusesWhatIsNotUsable)
{
    const std::string equipo = data.equipo("Ana");
    const std::string id = data.inspection(equipo, "ENTRY", 80, at(1));
    data.capture(id, "FRONT", "/a.jpg", 0.85);
    data.capture(id, "BACK", "");
    data.capture(id, "LEFT", "/b.jpg", 0.5, true);
    // Positions are clamped to the range 0 to 1: 1.2 becomes 1.0 and -0.1 becomes 0.0. The
    // resolved marker stays in the detail, the deleted one does not.
    data.marker(id, "FRONT", "CRACK", 1.2, -0.1, true);
    data.marker(id, "FRONT", "CRACK", 0.5, 0.5, false, true);

    const InspectionDetail detail = service.inspection_detail(id);
    ASSERT_EQ(detail.captures.size(), 1U);
    EXPECT_EQ(detail.captures[0].path, "/a.jpg");
    EXPECT_DOUBLE_EQ(detail.captures[0].quality, 85.0);
    EXPECT_EQ(detail.captures[0].width, 0);
    ASSERT_EQ(detail.markers.size(), 1U);
    EXPECT_TRUE(detail.markers[0].resolved);
    EXPECT_DOUBLE_EQ(detail.markers[0].x, 1.0);
    EXPECT_DOUBLE_EQ(detail.markers[0].y, 0.0);

    const std::string deleted = data.inspection(equipo, "CLAIM", 80, at(2), "COMPLETE", true);
    data.capture(deleted, "FRONT");
    const std::string bare = data.inspection(equipo, "DELIVERY", 80, at(3));
    data.capture(bare, "FRONT", "");
    // All three cases give the same message, so a caller cannot tell a missing inspection from a
    // deleted one or from one without usable photos.
    for (const std::string& bad : { std::string("missing"), deleted, bare }) {
        try {
            (void)service.inspection_detail(bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), std::string(MSG_INSPECTION_UNAVAILABLE));
        }
    }
}

TEST_F(VistrelServiceTest, ComparisonMatchesDamagesByKey)
{
    const std::string equipo = data.equipo("Ana");
    const std::string entry = data.inspection(equipo, "ENTRY", 0, at(1));
    data.capture(entry, "FRONT");
    data.marker(entry, "FRONT", "CRACK", 0.121, 0.5); // unchanged (0.124 rounds alike)
    data.marker(entry, "FRONT", "SCRATCH", 0.124, 0.5); // moved: resolved + new
    data.marker(entry, "BACK", "STAIN", 0.3, 0.3); // resolved on delivery
    data.marker(entry, "LEFT", "IMPACT", 0.4, 0.4); // deleted on delivery
    data.marker(entry, "TOP", "CRACK", 0.7, 0.7);
    data.marker(entry, "TOP", "CRACK", 0.7, 0.7); // equal keys count once
    // The newest delivery has no usable capture: the older one is compared.
    const std::string delivery = data.inspection(equipo, "DELIVERY", 75, at(2));
    data.capture(delivery, "FRONT");
    const std::string unusable = data.inspection(equipo, "DELIVERY", 10, at(3));
    data.capture(unusable, "FRONT", "");
    data.marker(delivery, "FRONT", "CRACK", 0.124, 0.5);
    data.marker(delivery, "FRONT", "SCRATCH", 0.126, 0.5);
    data.marker(delivery, "BACK", "STAIN", 0.3, 0.3, true);
    data.marker(delivery, "LEFT", "IMPACT", 0.4, 0.4, false, true);
    data.marker(delivery, "TOP", "CRACK", 0.7, 0.7);
    data.marker(delivery, "BOTTOM", "CRACK", 0.7, 0.7); // same place, other angle: new

    // A damage is identified by angle, type and position rounded to two decimals. FRONT CRACK at
    // 0.121 and 0.124 becomes 0.12 both times and is unchanged, as is TOP CRACK. FRONT SCRATCH
    // goes from 0.12 to 0.13 and counts once as new and once as resolved. With BOTTOM CRACK that
    // makes 2 new; with the resolved STAIN and the deleted IMPACT it makes 3 resolved.
    const ComparisonResult result = service.compare(equipo, "entry", "delivery");
    EXPECT_EQ(result.baseline_id, entry);
    EXPECT_EQ(result.current_id, delivery);
    EXPECT_EQ(result.unchanged_damage_count, 2);
    EXPECT_EQ(result.new_damage_count, 2);
    EXPECT_EQ(result.resolved_damage_count, 3);
    EXPECT_EQ(result.baseline_score, 0);
    EXPECT_EQ(result.current_score, 75);
    EXPECT_EQ(result.score_change, 75);

    // Compared with itself, the entry has 5 distinct keys from 6 markers, because the two equal
    // TOP CRACK markers collapse into one.
    const ComparisonResult same = service.compare(equipo, "ENTRY", "ENTRY");
    EXPECT_EQ(same.unchanged_damage_count, 5);
    EXPECT_EQ(same.new_damage_count + same.resolved_damage_count + same.score_change, 0);

    // Ana has no CLAIM inspection, and the comparison refuses instead of treating the missing side
    // as empty.
    try {
        (void)service.compare(equipo, "ENTRY", "CLAIM");
        ADD_FAILURE();
    } catch (const ValueError& error) {
        EXPECT_EQ(error.what(), std::string(MSG_COMPARE_NEEDS_BOTH));
    }
}

} // namespace
} // namespace qor::business::vistrel
