/*
 * Holds the service's device list against a slower reference that is worked out here from fully
 * loaded records. Both read the same generated shop, which is built once for the suite and then
 * altered by SQL so that many rows carry gaps, deletions and odd time formats. For each
 * combination of search and filters the two lists are put in id order and compared item by item.
 * The order the service returns is checked apart from that, so the reference needs no order of its
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "big_shop.hpp"
#include "core/business/vistrel.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/text.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business::vistrel {
namespace {

using persistence::col;
using persistence::EquipoDB;
using persistence::VisualInspectionDB;

// Makes null and empty text the same, so both take the same path through the search, the counts
// and the defaults below.
std::string text_of(const std::optional<std::string>& value)
{
    return value.value_or(std::string());
}

/// The device list as the change-tracked records give it: every live device with live inspections,
/// their captures and markers loaded, then searched, filtered and counted in memory.
std::vector<InspectedEquipment> tracked_list(const persistence::SessionFactory& sessions,
    std::string_view search,
    const std::optional<std::string>& phase,
    const std::optional<std::string>& status)
{
    // Trimmed and folded like the text it is compared with: "  A " becomes "a". An empty needle
    // lets every device through.
    const std::string needle = text::casefold(text::strip(search));
    persistence::Session session = sessions();
    // Captures and markers are requested with the inspections because the counting below walks
    // through both for every inspection.
    const auto inspections = session.query<VisualInspectionDB>()
                                 .where(col("isDeleted") == false)
                                 .with(&VisualInspectionDB::captures)
                                 .with(&VisualInspectionDB::damageMarkers)
                                 .all();
    std::vector<std::string> equipment_ids;
    std::unordered_map<std::string, std::vector<std::shared_ptr<VisualInspectionDB>>> by_equipment;
    for (const auto& inspection : inspections) {
        // added is true only for the first inspection of a device, so each device id enters the
        // query list once, however many inspections it has.
        auto [slot, added] = by_equipment.try_emplace(text_of(inspection->equipmentId));
        if (added) {
            equipment_ids.push_back(slot->first);
        }
        slot->second.push_back(inspection);
    }
    const auto devices =
        session.query<EquipoDB>().where(col("isDeleted") == false).where(col("id").in(equipment_ids)).all();
    std::vector<InspectedEquipment> items;
    for (const auto& device : devices) {
        // The fields are joined with blanks, so a term may run from the brand into the model. A
        // null field leaves an extra blank, and a term spanning that gap finds nothing.
        const std::string haystack =
            text::casefold(text_of(device->nombreCliente) + " " + text_of(device->telefonoCliente) + " "
                + text_of(device->marca) + " " + text_of(device->modelo) + " " + text_of(device->serial));
        if (!needle.empty() && haystack.find(needle) == std::string::npos) {
            continue;
        }
        std::vector<std::shared_ptr<VisualInspectionDB>> kept;
        // Device ids were selected from the keys of this map, so the lookup finds an entry that is
        // already there.
        for (const auto& inspection : by_equipment[device->id]) {
            // What counts as a capture and how phase and status match are asked of the service's
            // own functions, not restated here. This reference is therefore independent in how it
            // reads and combines rows, but not in those two rules.
            if (!inspection->isDeleted.value_or(false) && VistrelService::has_capture(*inspection)
                && VistrelService::matches_phase_status(*inspection, phase, status)) {
                kept.push_back(inspection);
            }
        }
        // A device is listed only if at least one inspection passes the filters. This also
        // guarantees that kept.front() exists further down.
        if (kept.empty()) {
            continue;
        }
        // Falls back from the update time to the creation time, then to the earliest possible
        // time, so an inspection without a usable date sorts last instead of being lost.
        const auto activity = [](const VisualInspectionDB& row) {
            return row.updatedAt ? *row.updatedAt : row.createdAt.value_or(DateTime::min());
        };
        // Newest first, which makes the front element the source of score, phase and status.
        // Inspections with equal times keep the order in which they were loaded.
        std::ranges::stable_sort(kept, [&](const auto& a, const auto& b) { return activity(*a) > activity(*b); });
        std::set<std::string> capture_ids;
        InspectedEquipment item;
        for (const auto& inspection : kept) {
            // Counts run over every kept inspection, not only the latest. Collecting ids in a set
            // means a capture is counted once, and one without a local path is not counted.
            for (const auto& capture : inspection->captures.items) {
                if (!capture->isDeleted.value_or(false) && !text_of(capture->localPath).empty()) {
                    capture_ids.insert(capture->id);
                }
            }
            for (const auto& marker : inspection->damageMarkers.items) {
                // A null flag reads as false, so a marker with no resolved value still counts as
                // unresolved damage.
                if (!marker->isDeleted.value_or(false) && !marker->resolved.value_or(false)) {
                    ++item.unresolved_damage_count;
                }
            }
        }
        const VisualInspectionDB& latest = *kept.front();
        item.id = device->id;
        item.customer_name = text_of(device->nombreCliente);
        item.phone = text_of(device->telefonoCliente);
        item.brand = text_of(device->marca);
        item.model = text_of(device->modelo);
        item.serial = text_of(device->serial);
        item.inspection_count = static_cast<std::int64_t>(kept.size());
        item.capture_count = static_cast<std::int64_t>(capture_ids.size());
        item.latest_score = latest.score.value_or(0);
        // An empty phase is treated like a missing one and shown as ENTRY; the status falls back
        // to DRAFT in the same way.
        item.latest_phase = text_of(latest.type).empty() ? std::string("ENTRY") : *latest.type;
        item.latest_status = text_of(latest.status).empty() ? std::string("DRAFT") : *latest.status;
        item.updated_at = activity(latest);
        items.push_back(std::move(item));
    }
    return items;
}

/// A generated shop whose inspections, captures, markers and repairs were then touched as other versions
/// and a careless sync would leave them: nulls, empty texts, deleted rows, lower-case phases, scores as
/// text, and times stored in several forms (or unreadable).
class VistrelListTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, since generating the shop is the costly part. The tests share
    // the result, so they must only read from it.
    static void SetUpTestSuite()
    {
        folder = std::make_unique<qor::testing::TempDir>();
        big_shop::ShopOptions options;
        options.size = big_shop::ShopSize {}.scaled(0.2);
        // Set after scaling, which would otherwise shrink this number too. The test later expects
        // more than 100 listed devices and needs enough inspections for that.
        options.size.inspections = 3'000;
        options.last_day = "2026-03-31";
        auto protector = std::make_shared<platform::MemorySecretProtector>();
        options.protector = protector;
        const big_shop::ShopFacts facts = big_shop::generate_shop(folder->path() / "shop", options);
        database = std::make_unique<persistence::Database>(facts.database.string(), protector);
        std::ostringstream log;
        database->init_db(log);
        persistence::Connection c(database->path());
        // The statements run in order and later ones overwrite earlier ones: row 77 is a multiple
        // of 7 and 11 and keeps the second time format, row 203 is a multiple of 7 and 29 and ends
        // with two unreadable times. Some rows of each table must stay usable: of every 12
        // captures, 1, 2, 5, 7, 10 and 11 are neither deleted nor without a path.
        for (const char* sql : {
                 "UPDATE visual_inspections SET updatedAt = '2025-06-01 10:00:00' WHERE rowid % 7 = 0",
                 "UPDATE visual_inspections SET updatedAt = '2025-06-01T10:00:00.250000' WHERE rowid % 11 = 0",
                 "UPDATE visual_inspections SET updatedAt = '2025-06-01T09:00:00+02:00' WHERE rowid % 13 = 0",
                 "UPDATE visual_inspections SET updatedAt = '2025-06-01' WHERE rowid % 17 = 0",
                 "UPDATE visual_inspections SET updatedAt = 'not a date' WHERE rowid % 19 = 0",
                 "UPDATE visual_inspections SET updatedAt = 1748772000000000 WHERE rowid % 23 = 0",
                 "UPDATE visual_inspections SET createdAt = 'later', updatedAt = 'never' WHERE rowid % 29 = 0",
                 "UPDATE visual_inspections SET score = NULL WHERE rowid % 5 = 0",
                 "UPDATE visual_inspections SET score = '77' WHERE rowid % 31 = 0",
                 "UPDATE visual_inspections SET status = '' WHERE rowid % 9 = 0",
                 "UPDATE visual_inspections SET type = '' WHERE rowid % 37 = 0",
                 "UPDATE visual_inspections SET type = 'delivery' WHERE rowid % 41 = 0",
                 "UPDATE visual_inspections SET isDeleted = 1 WHERE rowid % 6 = 0",
                 "UPDATE visual_captures SET isDeleted = 1 WHERE rowid % 3 = 0",
                 "UPDATE visual_captures SET localPath = '' WHERE rowid % 4 = 0",
                 "UPDATE visual_damage_markers SET isDeleted = 1 WHERE rowid % 5 = 0",
                 "UPDATE visual_damage_markers SET resolved = 1 WHERE rowid % 3 = 0",
                 "UPDATE equipos SET is_deleted = 1 WHERE rowid % 10 = 0",
                 "UPDATE equipos SET nombreCliente = NULL, marca = NULL WHERE rowid % 8 = 0",
                 "UPDATE equipos SET modelo = '', serial = NULL WHERE rowid % 12 = 0",
             }) {
            c.exec(sql);
        }
    }
    // The database goes first because its file lies in the folder; some systems refuse to delete a
    // file that is still open.
    static void TearDownTestSuite()
    {
        database.reset();
        folder.reset();
    }

    // Static because the suite setup runs without a fixture object, while each test gets a new
    // one.
    static std::unique_ptr<qor::testing::TempDir> folder;
    static std::unique_ptr<persistence::Database> database;
};

std::unique_ptr<qor::testing::TempDir> VistrelListTest::folder;
std::unique_ptr<persistence::Database> VistrelListTest::database;

TEST_F(VistrelListTest, LeanReadListsWhatTheTrackedRecordsGive)
{
    const VistrelService service(database->SessionLocal);
    struct Case
    {
        std::string search;
        std::optional<std::string> phase;
        std::optional<std::string> status;
    };
    // The cases cover no filter, a search that needs trimming and folding, one filter alone and
    // both together. Filter values come in upper and lower case because stored phases do too.
    const std::vector<Case> cases {
        { "", std::nullopt, std::nullopt },
        { "  A ", std::nullopt, std::nullopt },
        { "", "delivery", std::nullopt },
        { "", "ENTRY", "COMPLETE" },
        { "", "ALL", "DRAFT" },
        { "", "CLAIM", "all" },
    };
    for (const Case& c : cases) {
        const std::string label = "'" + c.search + "' " + c.phase.value_or("-") + " " + c.status.value_or("-");
        const auto lean = service.list_inspected_equipment(c.search, c.phase, c.status);
        // Newest activity first; devices with equal times may come in either order.
        EXPECT_TRUE(std::ranges::is_sorted(lean, [](const auto& a, const auto& b) {
            return a.updated_at > b.updated_at;
        })) << label;
        auto tracked = tracked_list(database->SessionLocal, c.search, c.phase, c.status);
        auto sorted = lean;
        // Ids are unique per device, so sorting both lists by id pairs the same device at the same
        // position whatever order ties came in.
        const auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
        std::ranges::sort(sorted, by_id);
        std::ranges::sort(tracked, by_id);
        // Must stop the test on a mismatch, since the loop uses one index for both lists.
        ASSERT_EQ(sorted.size(), tracked.size()) << label;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            EXPECT_EQ(sorted[i], tracked[i]) << label << " " << tracked[i].id;
        }
        // Two empty lists would agree as well, so the cases without a phase filter must also list
        // a good number of devices.
        if (!c.phase) {
            EXPECT_GT(lean.size(), 100U) << label;
        }
    }
    // The touched rows are among those listed: the comparison covered them.
    const auto all = service.list_inspected_equipment();
    EXPECT_TRUE(std::ranges::any_of(all, [](const auto& item) { return item.customer_name.empty(); }));
    // The latest inspection has the earliest possible time only if all kept inspections of that
    // device have no usable date, so this proves that such devices are listed and not dropped.
    EXPECT_TRUE(std::ranges::any_of(all, [](const auto& item) { return item.updated_at == DateTime::min(); }));
    EXPECT_TRUE(std::ranges::any_of(all, [](const auto& item) { return item.latest_status == "DRAFT"; }));
}

} // namespace
} // namespace qor::business::vistrel
