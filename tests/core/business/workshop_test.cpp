/*
 * Checks the repair board from its text helpers down to the database: search and status filtering,
 * row texts, the status message with its chat link, then loading, paging, editing and soft
 * deletion. The parameterised suites run tables of cases through one test body each. The database
 * tests seed committed rows, read them back as the board would show them, turn a shown row into an
 * edit and save that. Saving and deleting compare the row as it was read with the stored one, so
 * the tests read it again before each further edit. One manual clock serves both the ledger and
 * the saves, which makes delivery times exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"

namespace qor::business {
namespace {

using persistence::EquipoDB;

// Builds a row without touching the database. The id is freshly generated on each call, so such a
// row also serves as a repair the database has never held. Phone, fault and price keep their
// defaults until a test sets them.
RepairRow row_of(std::string name, std::string marca, std::string modelo, std::string serial, std::string estado)
{
    RepairRow row;
    row.id = uuid::uuid4();
    row.nombreCliente = std::move(name);
    row.marca = std::move(marca);
    row.modelo = std::move(modelo);
    row.serial = std::move(serial);
    row.estado = std::move(estado);
    return row;
}

// ---------------------------------------------------------------------------------------------------
// Search and status filter

struct FilterCase
{
    const char* name;
    const char* search;
    const char* status;
    // Positions in the loaded order, not ids; an empty list means that nothing may match.
    std::vector<std::size_t> shown;
};

class WorkshopFilter : public ::testing::TestWithParam<FilterCase>
{
};

TEST_P(WorkshopFilter, PicksInLoadOrder)
{
    std::vector<RepairRow> repairs {
        row_of("Ana Pérez", "Samsung", "A10", "SN-77", "Reparado"),
        row_of("ÁNGEL", "Apple", "iPhone 11", "", "Entregado"),
        row_of("Luis", "Xiaomi", "Redmi Note", "X1", "En Revisión"),
    };
    // Phone and fault are filled in so that PhoneNotSearched and FaultNotSearched have text they
    // could wrongly hit; with empty fields those cases would prove nothing.
    repairs[2].telefonoCliente = "8095550000";
    repairs[2].falla = "pantalla rota";
    const auto& c = GetParam();
    // No search key has been prepared at this point, so the filter must reach its answer from the
    // plain fields.
    EXPECT_EQ(filter_repairs(repairs, c.search, c.status), c.shown);
    // The keys the load prepares give the same answer, never a match across two fields.
    for (RepairRow& row : repairs) {
        prepare_search_key(row);
    }
    EXPECT_EQ(filter_repairs(repairs, c.search, c.status), c.shown);
}

// "sn-7" is found inside the lowered serial "sn-77", while "perez" misses "Pérez" because accents
// are kept. In StatusAndTerm the letter "a" occurs in all three rows and the status narrows them
// to row 0. "samsunga10" would match only if brand and model were joined with nothing between
// them, and the last case tries the byte 0x1f as that joint. Its literal is split in two because a
// hex escape takes in every hex digit that follows, so "\x1fa10" would be read as one oversized
// character.
INSTANTIATE_TEST_SUITE_P(Workshop,
    WorkshopFilter,
    ::testing::Values(FilterCase { "AllEmpty", "", "TODOS", { 0, 1, 2 } },
        FilterCase { "OnlySpaces", "   ", "TODOS", { 0, 1, 2 } },
        FilterCase { "ModelOnly", "redmi", "TODOS", { 2 } },
        FilterCase { "CapitalsFindSmall", "SAMSUNG", "TODOS", { 0 } },
        FilterCase { "AccentedCapitalsLowered", "ángel", "TODOS", { 1 } },
        FilterCase { "NoAccentFolding", "perez", "TODOS", {} },
        FilterCase { "InnerSpaceBelongsToTerm", "iphone 11", "TODOS", { 1 } },
        FilterCase { "PhoneNotSearched", "809555", "TODOS", {} },
        FilterCase { "FaultNotSearched", "pantalla", "TODOS", {} },
        FilterCase { "SerialSearched", "sn-7", "TODOS", { 0 } },
        FilterCase { "StatusExact", "", "Entregado", { 1 } },
        FilterCase { "StatusCaseSensitive", "", "entregado", {} },
        FilterCase { "StatusAndTerm", "a", "Reparado", { 0 } },
        FilterCase { "NotAcrossFields", "samsunga10", "TODOS", {} },
        FilterCase { "SeparatorInTerm",
            "samsung\x1f"
            "a10",
            "TODOS",
            {} }),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------
// Row texts and inspection state

TEST(WorkshopRowTexts, StatusColoursFaultsAndPrices)
{
    EXPECT_EQ(status_color("Reparado"), "green");
    EXPECT_EQ(status_color("Entregado"), "blue");
    EXPECT_EQ(status_color("Sin Reparación"), "red");
    EXPECT_EQ(status_color("Recibido"), "orange");
    // Statuses outside the four above fall back to grey. The comparison is exact: "reparado" in
    // small letters is not "Reparado".
    for (const char* other : { "En Revisión", "", "reparado", "Perdido" }) {
        EXPECT_EQ(status_color(other), "grey") << other;
    }
    // The limit is 25 characters. Text of exactly that length stays as it is, and the 26th
    // character is replaced by three dots.
    const std::string exact(25, 'a');
    EXPECT_EQ(fault_preview(exact), exact);
    EXPECT_EQ(fault_preview(exact + "b"), exact + "...");
    // Counted in characters, not bytes: 25 accented letters stay whole.
    std::string accented;
    // Each "é" takes two bytes in UTF-8, so this text is 50 bytes long and a limit counted in
    // bytes would cut it in half.
    for (int i = 0; i < 25; ++i) {
        accented += "é";
    }
    EXPECT_EQ(fault_preview(accented), accented);
    EXPECT_EQ(fault_preview(accented + "x"), accented + "...");

    // The symbol comes before the minus sign, thousands are grouped and two decimals are shown, so
    // 1234567.891 ends in .89. A missing price and a NaN both read as zero.
    EXPECT_EQ(format_price(1234.5, "$"), "$1,234.50");
    EXPECT_EQ(format_price(std::nullopt, "$"), "$0.00");
    EXPECT_EQ(format_price(-5, "$"), "$-5.00");
    EXPECT_EQ(format_price(1234567.891, "RD$"), "RD$1,234,567.89");
    EXPECT_EQ(format_price(std::numeric_limits<double>::quiet_NaN(), "$"), "$0.00");
}

TEST(WorkshopInspectionState, LabelsTonesAndCounts)
{
    // Maps a repair id to the status of its inspection and the number of its captures.
    const InspectionSummaries summaries {
        { "complete", { "COMPLETE", 3 } },
        { "draft", { "DRAFT", 5 } },
        { "many", { "DRAFT", 11 } },
        { "other", { "REVIEW", 2 } },
    };
    // An id without an entry is a normal case: it means no usable inspection and gives the warning
    // with a count of zero.
    EXPECT_EQ(
        visual_inspection_state(summaries, "none"), (InspectionState { "SIN INSPECCIÓN", InspectionTone::Warning, 0 }));
    // The status decides here, not the count: three captures are enough when the inspection says
    // COMPLETE.
    EXPECT_EQ(
        visual_inspection_state(summaries, "complete"), (InspectionState { "COMPLETA", InspectionTone::Success, 3 }));
    EXPECT_EQ(
        visual_inspection_state(summaries, "draft"), (InspectionState { "EN CURSO 5/8", InspectionTone::Info, 5 }));
    // Progress is shown out of eight and capped there, both in the label and in the returned
    // count, so 11 captures give 8/8 and 8.
    EXPECT_EQ(
        visual_inspection_state(summaries, "many"), (InspectionState { "EN CURSO 8/8", InspectionTone::Info, 8 }));
    // A status that is neither COMPLETE nor DRAFT is still treated as work in progress.
    EXPECT_EQ(
        visual_inspection_state(summaries, "other"), (InspectionState { "EN CURSO 2/8", InspectionTone::Info, 2 }));
}

// ---------------------------------------------------------------------------------------------------
// Status message and chat link

struct MessageCase
{
    const char* name;
    const char* template_text;
    const char* expected;
};

class WorkshopMessage : public ::testing::TestWithParam<MessageCase>
{
};

TEST_P(WorkshopMessage, FillsOrFallsBack)
{
    RepairRow repair = row_of("Ana", "Samsung", "A10", "", "Reparado");
    // Set separately because row_of takes no price; the expected texts all show it as $1,500.00.
    repair.precio = 1500;
    EXPECT_EQ(whatsapp_status_message(GetParam().template_text, repair, "$"), GetParam().expected);
}

// "${precio}" and "{precio}" must give the same single dollar sign, so the one in front of the
// field is taken as part of it. Doubled braces stand for literal ones: "{{cliente}} }}" becomes
// "{cliente} }" and no field is filled. One unknown, empty, numeric, unbalanced or formatted field
// discards the whole template in favour of a fixed sentence, so a half-filled text is never
// produced in these cases. The default template is passed through data(), which requires its text
// to end in a zero byte.
INSTANTIATE_TEST_SUITE_P(Workshop,
    WorkshopMessage,
    ::testing::Values(
        MessageCase { "Default",
            DEFAULT_STATUS_TEMPLATE.data(),
            "Hola Ana, le informamos que su equipo Samsung A10 tiene el estado: Reparado. Total: $1,500.00." },
        MessageCase { "LegacyPrice", "Total: ${precio}", "Total: $1,500.00" },
        MessageCase { "PlainPrice", "Total: {precio}", "Total: $1,500.00" },
        MessageCase { "Repeated", "{cliente}{cliente}", "AnaAna" },
        MessageCase { "DoubledBraces", "{{cliente}} }}", "{cliente} }" },
        MessageCase { "Empty", "", "" },
        MessageCase { "UnknownField", "Hola {nombre}", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." },
        MessageCase { "EmptyField", "Hola {}", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." },
        MessageCase { "NumericField", "Hola {0}", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." },
        MessageCase { "LoneOpening", "Hola { cliente", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." },
        MessageCase { "LoneClosing", "Hola } cliente", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." },
        MessageCase { "FormatSpec", "{cliente:>9}", "Hola Ana, su equipo está: Reparado. Total: $1,500.00." }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WorkshopMessageFields, MissingValuesAndDeviceNames)
{
    RepairRow repair = row_of("", "", "", "", "");
    // Each empty field has its own fallback word, and the unset price shows as $0.00, so the
    // message still reads as a sentence.
    EXPECT_EQ(whatsapp_status_message("{cliente}|{equipo}|{estado}|{precio}", repair, "$"),
        "Cliente|equipo|En proceso|$0.00");
    // Brand and model are trimmed and then joined by one space. With the brand still empty the
    // result is "A10", without a leading space.
    repair.modelo = "  A10 ";
    EXPECT_EQ(whatsapp_status_message("{equipo}", repair, "$"), "A10");
    repair.marca = " Samsung";
    EXPECT_EQ(whatsapp_status_message("{equipo}", repair, "$"), "Samsung A10");
}

TEST(WorkshopChatLink, PhoneAndMessageEncoded)
{
    // Only plus signs, spaces and hyphens disappear from these numbers. Parentheses and dots stay,
    // so the result is not guaranteed to be digits, and it can be empty.
    EXPECT_EQ(whatsapp_phone("+1 809-555-0101"), "18095550101");
    EXPECT_EQ(whatsapp_phone("(809) 555.0101"), "(809)555.0101");
    EXPECT_EQ(whatsapp_phone("+ - -"), "");
    // The text is encoded byte by byte from UTF-8: "Á" becomes %C3%81 and the line break %0A. A
    // slash stays readable in the message, whereas in the phone part below it turns into %2F.
    EXPECT_EQ(chat_link::build_chat_link("18095550101", "Hola Ána\n& más/otro"),
        "https://wa.me/18095550101?text=Hola%20%C3%81na%0A%26%20m%C3%A1s/otro");
    // Characters kept in the phone cannot start a query, a fragment or another path.
    EXPECT_EQ(chat_link::build_chat_link("(809)?x=1#/", "a"), "https://wa.me/%28809%29%3Fx%3D1%23%2F?text=a");
    // An empty phone still gives a link, with nothing between the host and the query.
    EXPECT_EQ(chat_link::build_chat_link("", "a b"), "https://wa.me/?text=a%20b");
}

TEST(WorkshopPriceText, ShortestTextAndStrictReading)
{
    // The text keeps at least one decimal, so 1500 is written "1500.0". A missing price is written
    // "0.0", which parse_price_text reads back as zero.
    EXPECT_EQ(price_field_text(1500.0), "1500.0");
    EXPECT_EQ(price_field_text(12.5), "12.5");
    EXPECT_EQ(price_field_text(std::nullopt), "0.0");
    EXPECT_EQ(parse_price_text("1500"), 1500.0);
    EXPECT_EQ(parse_price_text("  12.5 "), 12.5);
    // Empty text means zero and is not an error; clearing the price in an edit relies on this.
    EXPECT_EQ(parse_price_text(""), 0.0);
    EXPECT_EQ(parse_price_text("-3e2"), -300.0);
    // Grouping, currency signs and decimal commas are refused, not guessed at. "1e999" is well
    // formed but lies beyond the range of a double, and it is refused like the infinities and NaN.
    for (const char* bad : { "1,500", "$10", "12,5", "abc", "inf", "nan", "1e999" }) {
        EXPECT_THROW((void)parse_price_text(bad), ValueError) << bad;
    }
}

// ---------------------------------------------------------------------------------------------------
// Load, edit and deletion on a real database

class WorkshopDbTest : public persistence::testing::DbTest
{
protected:
    // Stores one repair in a session of its own and returns its id. Without a received time the
    // repair is undated and belongs at the end of the board; without a client it has no customer
    // account for the ledger tests to look at.
    std::string add_repair(std::optional<DateTime> received,
        std::string estado = "Recibido",
        std::optional<std::string> client = std::nullopt,
        double precio = 100)
    {
        auto s = session();
        EquipoDB repair;
        repair.id = uuid::uuid4();
        repair.clientId = client;
        repair.nombreCliente = "Ana";
        repair.telefonoCliente = "809-555-0101";
        repair.marca = "Samsung";
        repair.modelo = "A10";
        repair.estado = std::move(estado);
        repair.precio = precio;
        repair.abono = 0.0;
        repair.recibimiento = received;
        // Copied first because the next line moves the whole row, id included, into the session.
        const std::string id = repair.id;
        s.add(std::move(repair));
        s.commit();
        return id;
    }

    std::string add_client()
    {
        auto s = session();
        persistence::ClienteDB client;
        client.id = uuid::uuid4();
        client.nombre = "Ana";
        client.telefono = "809-555-0101";
        const std::string id = client.id;
        s.add(std::move(client));
        s.commit();
        return id;
    }

    // Positions may be added in any order; the live photo with the lowest position is the one the
    // board is expected to show first.
    void add_photo(const std::string& repair, std::int64_t position, const std::string& path, bool deleted = false)
    {
        auto s = session();
        persistence::EquipoFotoDB photo;
        photo.id = uuid::uuid4();
        photo.equipoId = repair;
        photo.localPath = path;
        photo.position = position;
        photo.isDeleted = deleted;
        s.add(std::move(photo));
        s.commit();
    }

    // Stores an inspection with its captures, given as pairs of angle and path. The deleted flag
    // applies to all captures of the call, so live and deleted ones need separate inspections.
    std::string add_inspection(const std::string& repair,
        DateTime created,
        std::string status,
        const std::vector<std::pair<std::string, std::string>>& captures,
        bool deleted_capture = false)
    {
        auto s = session();
        persistence::VisualInspectionDB inspection;
        inspection.id = uuid::uuid4();
        inspection.equipmentId = repair;
        inspection.type = "CHECK_IN";
        inspection.status = std::move(status);
        inspection.createdAt = created;
        const std::string id = inspection.id;
        s.add(std::move(inspection));
        // Committed before the captures are added, so that they refer to an inspection already
        // stored.
        s.commit();
        for (const auto& [angle, path] : captures) {
            persistence::VisualCaptureDB capture;
            capture.id = uuid::uuid4();
            capture.inspectionId = id;
            capture.angle = angle;
            capture.localPath = path;
            capture.isDeleted = deleted_capture;
            // One capture per angle and inspection is allowed; duplicates go to a twin inspection below.
            s.add(std::move(capture));
        }
        s.commit();
        return id;
    }

    // Opens a new session for each call, so it reads what earlier sessions committed and not
    // objects they still hold.
    WorkshopData load()
    {
        auto s = session();
        return load_workshop(s);
    }

    // Returns a copy of the row as the board shows it now. A save or deletion is checked against
    // this copy, so take it after the last change to the repair.
    RepairRow shown(const std::string& id)
    {
        // The range binds to a data member of the temporary that load() returns, which keeps the
        // whole temporary alive for the loop. An accessor returning a reference would not do so
        // before C++23.
        for (const RepairRow& row : load().repairs) {
            if (row.id == id) {
                return row;
            }
        }
        // The fatal ASSERT macros cannot be used in a function that returns a value, so the
        // failure is recorded here and an empty row goes back to the caller.
        ADD_FAILURE() << "not on the board: " << id;
        return {};
    }

    // Builds an edit that changes nothing: the row as read, followed by the dialog's values
    // prefilled from it. Tests then alter single values. The price goes in as text, 100 as
    // "100.0", because saving parses it again.
    RepairEdit edit_of(const RepairRow& row)
    {
        return RepairEdit { row,
            row.estado,
            row.nombreCliente,
            row.telefonoCliente,
            row.falla,
            price_field_text(row.precio),
            row.notasTecnicas };
    }

    // Reads the database row itself and not the board, so it also finds soft-deleted repairs. The
    // shared pointer keeps the row usable after the session has ended.
    std::shared_ptr<EquipoDB> stored(const std::string& id)
    {
        auto s = session();
        return s.get<EquipoDB>(id);
    }

    // Local time runs 240 minutes behind UTC. The clock must stay declared above the ledger, since
    // members are built in order of declaration and the ledger takes the clock when it is built.
    ManualClock clock { make_datetime(2026, 3, 1, 15, 0, 0), std::chrono::minutes(-240) };
    ClientLedgerService ledger { db->SessionLocal, clock };
};

TEST_F(WorkshopDbTest, LoadsLiveRepairsNewestFirstWithPhotos)
{
    // Stored in the order undated, older, newer, which is the reverse of the expected order, so
    // insertion order cannot pass for sorting.
    const std::string undated = add_repair(std::nullopt);
    const std::string older = add_repair(make_datetime(2026, 1, 1, 8, 0, 0), "Entregado");
    const std::string newer = add_repair(make_datetime(2026, 2, 1, 8, 0, 0));
    const std::string deleted = add_repair(make_datetime(2026, 3, 1, 8, 0, 0));
    {
        auto s = session();
        qor::testing::present(s.get<EquipoDB>(deleted), "EquipoDB")->isDeleted = true;
        qor::testing::present(s.get<EquipoDB>(older), "EquipoDB")->localImagePath = "/legacy/older.jpg";
        // This repair also gets gallery photos, so its legacy image must be ignored: the count
        // below is 2, not 3.
        qor::testing::present(s.get<EquipoDB>(newer), "EquipoDB")->localImagePath = "/legacy/unused.jpg";
        s.commit();
    }
    // Added out of order and with a deleted photo in the middle. Two live photos remain, and
    // position 0 comes first although it was stored second.
    add_photo(newer, 2, "/g/third.jpg");
    add_photo(newer, 0, "/g/first.jpg");
    add_photo(newer, 1, "/g/gone.jpg", true);

    const WorkshopData data = load();
    ASSERT_EQ(data.repairs.size(), 3u);
    EXPECT_EQ(data.repairs[0].id, newer);
    EXPECT_EQ(data.repairs[1].id, older);
    EXPECT_EQ(data.repairs[2].id, undated);
    EXPECT_EQ(data.repairs[0].photo_count, 2);
    EXPECT_EQ(data.repairs[0].first_photo_path, "/g/first.jpg");
    EXPECT_EQ(data.repairs[1].photo_count, 1); // the legacy image alone
    EXPECT_EQ(data.repairs[1].first_photo_path, "/legacy/older.jpg");
    EXPECT_EQ(data.repairs[2].photo_count, 0);
    EXPECT_TRUE(data.repairs[2].first_photo_path.empty());
    EXPECT_EQ(data.repairs[0].telefonoCliente, "809-555-0101");
    EXPECT_EQ(data.repairs[0].precio, 100.0);
}

TEST_F(WorkshopDbTest, InspectionSummaryComesFromNewestUsableInspection)
{
    const std::string repair = add_repair(make_datetime(2026, 2, 1, 8, 0, 0));
    const std::string bare = add_repair(make_datetime(2026, 2, 2, 8, 0, 0));
    const std::string lower = add_repair(make_datetime(2026, 2, 3, 8, 0, 0));
    // The lower-case status is reported as "COMPLETE" below, and the two captures give the count
    // of 2.
    add_inspection(
        repair, make_datetime(2026, 2, 1, 9, 0, 0), "complete", { { "FRONT", "/c/f.jpg" }, { "BACK", "/c/b.jpg" } });
    // Newer, but its only captures are unusable: an empty path and a deleted one.
    add_inspection(repair, make_datetime(2026, 2, 5, 9, 0, 0), "DRAFT", { { "LEFT", "" } });
    add_inspection(repair, make_datetime(2026, 2, 6, 9, 0, 0), "DRAFT", { { "TOP", "/c/t.jpg" } }, true);
    // An inspection without captures must leave the repair out of the map altogether, which the
    // board then shows as having no inspection.
    add_inspection(bare, make_datetime(2026, 2, 6, 9, 0, 0), "DRAFT", {});
    // An empty status counts as DRAFT.
    add_inspection(lower, make_datetime(2026, 2, 6, 9, 0, 0), "", { { "FRONT", "/c/1.jpg" } });

    const WorkshopData data = load();
    ASSERT_TRUE(data.inspections.contains(repair));
    // The two newer inspections have no usable capture, so the search goes back to the one of 1
    // February.
    EXPECT_EQ(data.inspections.at(repair), (InspectionSummary { "COMPLETE", 2 }));
    EXPECT_FALSE(data.inspections.contains(bare));
    EXPECT_EQ(data.inspections.at(lower), (InspectionSummary { "DRAFT", 1 }));
}

// The first rows handed over early are exactly the head of the whole load: same repairs, photos (gallery,
// legacy, deleted) and inspection summaries; a board no longer than them is handed over whole, once.
TEST_F(WorkshopDbTest, FirstRowsComeCompleteBeforeTheRest)
{
    // ids[0] is the oldest and ids[5] the newest. With the undated repair at the end, the board
    // runs ids[5] down to ids[0] and then the undated one, seven rows in all.
    std::vector<std::string> ids;
    for (int day = 1; day <= 6; ++day) {
        ids.push_back(add_repair(make_datetime(2026, 2, day, 8, 0, 0), day % 2 == 0 ? "Reparado" : "Recibido"));
    }
    add_repair(std::nullopt);
    {
        auto s = session();
        // The three head rows cover the photo sources: ids[5] has a gallery that outranks its
        // legacy image, ids[4] only a legacy image, and ids[3] only a deleted photo, which counts
        // as none.
        qor::testing::present(s.get<EquipoDB>(ids[5]), "EquipoDB")->localImagePath = "/legacy/unused.jpg";
        qor::testing::present(s.get<EquipoDB>(ids[4]), "EquipoDB")->localImagePath = "/legacy/only.jpg";
        s.commit();
    }
    add_photo(ids[5], 1, "/g/second.jpg");
    add_photo(ids[5], 0, "/g/first.jpg");
    add_photo(ids[3], 0, "/g/gone.jpg", true);
    // This photo, like the inspection of ids[0] below, belongs to a repair outside the first three
    // rows, so neither may change the early part.
    add_photo(ids[1], 0, "/g/old.jpg");
    add_inspection(ids[5], make_datetime(2026, 2, 7, 9, 0, 0), "complete", { { "FRONT", "/c/f.jpg" } });
    // Newer than the complete inspection but with an empty path, so the early rows must skip it
    // just as the whole load does.
    add_inspection(ids[5], make_datetime(2026, 2, 8, 9, 0, 0), "DRAFT", { { "LEFT", "" } });
    add_inspection(
        ids[3], make_datetime(2026, 2, 7, 9, 0, 0), "DRAFT", { { "FRONT", "/c/1.jpg" }, { "BACK", "/c/2.jpg" } });
    add_inspection(ids[0], make_datetime(2026, 2, 7, 9, 0, 0), "DRAFT", { { "FRONT", "/c/3.jpg" } });

    // Three rows cut the board of seven, while seven is exactly its length and tests the boundary.
    for (const std::size_t first_rows : { std::size_t { 3 }, std::size_t { 7 } }) {
        auto s = session();
        std::vector<WorkshopData> handed;
        const WorkshopData whole =
            load_workshop(s, first_rows, [&handed](WorkshopData first) { handed.push_back(std::move(first)); });
        ASSERT_EQ(whole.repairs.size(), 7u);
        ASSERT_EQ(whole.repairs.front().id, ids[5]);
        EXPECT_EQ(whole.repairs.front().first_photo_path, "/g/first.jpg");
        // When the board is no longer than the requested head, the callback stays silent and the
        // return value is the only delivery.
        if (first_rows >= whole.repairs.size()) {
            EXPECT_TRUE(handed.empty());
            continue;
        }
        ASSERT_EQ(handed.size(), 1u);
        const WorkshopData& first = handed.front();
        EXPECT_EQ(first.repairs,
            std::vector<RepairRow>(whole.repairs.begin(), whole.repairs.begin() + static_cast<long>(first_rows)));
        // The expected summaries come from the whole load, narrowed to the early repairs. An entry
        // for a later repair such as ids[0] would make the maps differ.
        InspectionSummaries expected;
        for (const RepairRow& row : first.repairs) {
            if (whole.inspections.contains(row.id)) {
                expected.emplace(row.id, whole.inspections.at(row.id));
            }
        }
        EXPECT_EQ(first.inspections, expected);
        // Two of the three: ids[5] and ids[3] have usable inspections, ids[4] has none.
        EXPECT_EQ(first.inspections.size(), 2u);
        EXPECT_EQ(first.repairs[1].first_photo_path, "/legacy/only.jpg");
        EXPECT_EQ(first.repairs[2].photo_count, 0);
    }
    EXPECT_EQ(load().repairs.size(), 7u);
}

TEST_F(WorkshopDbTest, BoardReadKeepsAWholeBoardThatFitsAndAsksTheDatabaseOtherwise)
{
    std::vector<std::string> ids;
    for (int day = 1; day <= 5; ++day) {
        ids.push_back(add_repair(make_datetime(2026, 2, day, 8, 0, 0), day == 2 ? "Entregado" : "Recibido"));
    }
    const RepairQuery delivered { "", "Entregado" };
    // One read of the board. may_fit says whether reading the whole board is worth trying, and
    // read_for is the query that the returned rows answer; an empty one means they are unfiltered.
    struct Case
    {
        const char* name;
        RepairQuery query;
        std::size_t limit;
        bool may_fit;
        RepairQuery read_for;
        std::vector<std::string> rows;
        bool more;
    };
    // The board has five repairs. With a limit of 10 all five come back unfiltered, leaving the
    // search to be done on the rows in hand. With a limit of 4 they do not fit, so the database
    // applies the query and returns ids[1], the only delivered one. With may_fit false the
    // database is asked straight away, although five would fit into ten. Without a query, a limit
    // of 2 gives the first page and a mark that more follow.
    const std::vector<Case> cases {
        { "FitsAndIsSearchedWhereHeld", delivered, 10, true, {}, { ids[4], ids[3], ids[2], ids[1], ids[0] }, false },
        { "LongerThanAReadIsSearchedByTheDatabase", delivered, 4, true, delivered, { ids[1] }, false },
        { "LongerLastTimeIsNotReadWhole", delivered, 10, false, delivered, { ids[1] }, false },
        { "EveryRepairIsPaged", {}, 2, true, {}, { ids[4], ids[3] }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoardRead read = read_workshop_board(db->SessionLocal, c.query, c.limit, c.may_fit);
        // The rows make sense only together with this query: it tells whether the filter has
        // already been applied.
        EXPECT_EQ(read.query, c.read_for);
        std::vector<std::string> rows;
        for (const RepairRow& row : read.data.repairs) {
            rows.push_back(row.id);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(read.data.more.has_value(), c.more);
    }

    const BoardRead first = read_workshop_board(db->SessionLocal, {}, 2, true);
    ASSERT_TRUE(first.data.more);
    // The mark from the first read continues right after its last row. ids[4] and ids[3] are
    // already out, so ids[2] and ids[1] follow, and ids[0] is still left, so another mark is
    // expected.
    const WorkshopData next = read_workshop_page(db->SessionLocal, {}, *first.data.more, 2);
    ASSERT_EQ(next.repairs.size(), 2u);
    EXPECT_EQ(next.repairs[0].id, ids[2]);
    EXPECT_EQ(next.repairs[1].id, ids[1]);
    EXPECT_TRUE(next.more);
}

TEST_F(WorkshopDbTest, EmptyBoardLoadsNothing)
{
    const WorkshopData data = load();
    EXPECT_TRUE(data.repairs.empty());
    EXPECT_TRUE(data.inspections.empty());
}

TEST_F(WorkshopDbTest, DeliveryIsStampedOnlyWhenEnteringDelivered)
{
    const std::string id = add_repair(make_datetime(2026, 2, 1, 8, 0, 0), "Reparado");
    RepairEdit edit = edit_of(shown(id));
    edit.estado = "Entregado";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    // Taken before the clock moves, so the later checks compare with the time of the first
    // delivery.
    const DateTime first_stamp = clock.local_now();
    EXPECT_EQ(stored(id)->fechaEntrega, first_stamp);

    // Without this jump a stamp that was wrongly renewed would equal the old one and go unnoticed.
    clock.advance(std::chrono::hours(2));
    edit = edit_of(shown(id));
    edit.notasTecnicas = "Cambio de batería";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    EXPECT_EQ(stored(id)->fechaEntrega, first_stamp); // already delivered: kept

    edit = edit_of(shown(id));
    edit.estado = "Reparado";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    EXPECT_EQ(stored(id)->fechaEntrega, first_stamp); // leaving delivery keeps it
    edit = edit_of(shown(id));
    edit.estado = "Entregado";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    // Entering delivery a second time replaces the stamp with the current time, two hours after
    // the first.
    EXPECT_EQ(stored(id)->fechaEntrega, clock.local_now());
    EXPECT_EQ(stored(id)->notasTecnicas, "Cambio de batería");
}

TEST_F(WorkshopDbTest, EditWritesFieldsAndRebooksTheCharge)
{
    const std::string client = add_client();
    const std::string id = add_repair(make_datetime(2026, 2, 1, 8, 0, 0), "Recibido", client, 100);
    // The charge of 100 is booked before the edit, so that the save has an entry to correct.
    ledger.record_repair(id);
    RepairEdit edit = edit_of(shown(id));
    edit.nombreCliente = "Ana María";
    edit.telefonoCliente = "809 555 9999";
    edit.falla = "No enciende";
    edit.precio_text = " 1500 ";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    const auto repair = stored(id);
    EXPECT_EQ(repair->nombreCliente, "Ana María");
    EXPECT_EQ(repair->telefonoCliente, "809 555 9999");
    EXPECT_EQ(repair->falla, "No enciende");
    EXPECT_EQ(repair->precio, 1500.0);
    EXPECT_EQ(repair->clientId, client); // the repair stays with its customer
    // The ledger counts in hundredths: 1500.00 becomes 150000. The old charge is replaced; adding
    // the new one to it would give 160000.
    EXPECT_EQ(ledger.summary(client).charges_minor, 150000);

    edit = edit_of(shown(id));
    // A cleared price is stored as 0.0 and brings the customer's charge down to zero.
    edit.precio_text = "";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    EXPECT_EQ(stored(id)->precio, 0.0);
    EXPECT_EQ(ledger.summary(client).charges_minor, 0);
}

TEST_F(WorkshopDbTest, RefusedEditsStoreNothing)
{
    const std::string id = add_repair(make_datetime(2026, 2, 1, 8, 0, 0), "Reparado");
    // Kept as read here and used again further down, where it has become out of date.
    const RepairRow row = shown(id);
    const auto before = stored(id);

    RepairEdit bad_price = edit_of(row);
    bad_price.estado = "Entregado";
    // The grouping comma makes the price unreadable. The status change in the same edit has to be
    // dropped with it, and no delivery time may be set.
    bad_price.precio_text = "1,500";
    EXPECT_THROW(save_repair_edit(db->SessionLocal, ledger, bad_price, clock), ValueError);
    EXPECT_EQ(stored(id)->estado, "Reparado");
    EXPECT_FALSE(stored(id)->fechaEntrega.has_value());

    // A phone changed the fault after the board was read: the dialog's values would undo it.
    {
        auto s = session();
        qor::testing::present(s.get<EquipoDB>(id), "EquipoDB")->falla = "Cambiada en el teléfono";
        s.commit();
    }
    // This edit changes only the status, yet it is refused as a whole because the fault it carries
    // is older than the stored one.
    RepairEdit stale = edit_of(row);
    stale.estado = "Entregado";
    try {
        save_repair_edit(db->SessionLocal, ledger, stale, clock);
        ADD_FAILURE() << "a stale edit was stored";
    } catch (const persistence::StaleDataError& e) {
        EXPECT_STREQ(e.what(), "Otro equipo modificó este registro; vuelve a abrirlo.");
    }
    EXPECT_EQ(stored(id)->estado, "Reparado");
    EXPECT_EQ(stored(id)->falla, "Cambiada en el teléfono");
    EXPECT_THROW(soft_delete_repair(db->SessionLocal, row), persistence::StaleDataError);
    // An unset flag would count as deleted here, so the check passes only when a stored false is
    // found.
    EXPECT_FALSE(stored(id)->isDeleted.value_or(true));

    // Deleted or removed meanwhile: said so, nothing written.
    const RepairRow fresh = shown(id);
    soft_delete_repair(db->SessionLocal, fresh);
    // One repair is soft-deleted and the other was never stored; both must give the same answer.
    // The first was also changed after it was read, by its own deletion, but it has to be reported
    // as missing and not as stale.
    for (const RepairRow& gone : { fresh, row_of("X", "Y", "Z", "", "Recibido") }) {
        try {
            save_repair_edit(db->SessionLocal, ledger, edit_of(gone), clock);
            ADD_FAILURE() << "edit of a missing repair reported success";
        } catch (const LookupError& e) {
            EXPECT_STREQ(e.what(), "El equipo ya no está disponible.");
        }
        EXPECT_THROW(soft_delete_repair(db->SessionLocal, gone), LookupError);
    }
}

TEST_F(WorkshopDbTest, SoftDeleteHidesTheRepairAndKeepsItsLedger)
{
    const std::string client = add_client();
    const std::string id = add_repair(make_datetime(2026, 2, 1, 8, 0, 0), "Recibido", client, 250);
    ledger.record_repair(id);
    soft_delete_repair(db->SessionLocal, shown(id));
    const auto repair = stored(id);
    EXPECT_TRUE(repair->isDeleted.value_or(false));
    EXPECT_TRUE(repair->deletedAt.has_value());
    // The deletion must raise the revision like any other change.
    EXPECT_GT(repair->revision.value_or(0), 1);
    EXPECT_TRUE(load().repairs.empty());
    // The charge of 250.00, or 25000 hundredths, stays booked although the repair has left the
    // board.
    EXPECT_EQ(ledger.summary(client).charges_minor, 25000);
}

TEST_F(WorkshopDbTest, UnreadableLockStaysEditableAndStored)
{
    const std::string id = add_repair(make_datetime(2026, 2, 1, 8, 0, 0));
    // Carries the prefix of a protected text, but what follows cannot be opened.
    const std::string damaged = std::string(platform::PROTECTED_TEXT_PREFIX) + "not-a-sealed-value";
    {
        // Written over a plain connection so that the damaged text reaches the column exactly as
        // it is.
        persistence::Connection c(db->path());
        (void)c.execute("UPDATE equipos SET password = ? WHERE id = ?", { damaged, id });
    }
    EXPECT_TRUE(repair_lock_unavailable(db->SessionLocal, id));
    // An unknown id answers false: only a lock that exists and cannot be read is reported.
    EXPECT_FALSE(repair_lock_unavailable(db->SessionLocal, "missing"));
    RepairEdit edit = edit_of(shown(id));
    edit.estado = "Reparado";
    save_repair_edit(db->SessionLocal, ledger, edit, clock);
    EXPECT_EQ(stored(id)->estado, "Reparado");
    // Read as raw column text. Saving an unrelated field must leave the unreadable lock exactly as
    // it was, not blank it or seal it again.
    EXPECT_EQ(persistence::testing::text(raw("SELECT password FROM equipos WHERE id = ?", { id })), damaged);
}

} // namespace
} // namespace qor::business
