/*
 * Checks how sales and repairs become one list of documents: stored dates and amounts are read
 * without failing, both kinds are loaded newest first, filtered by tab and search text, and
 * soft-deleted. Date reading and filtering run as tables of cases without a database. The other
 * tests use a database file in a temporary directory, seeded by helpers that each commit in a
 * session of their own, so that a later load sees the rows. Deletion starts from a record of an
 * earlier load, which is why repeating it with the same record must find nothing left to delete.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/documents/document_list.hpp"
#include "core/persistence/database.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"
#include "testing/time_zone.hpp"

namespace qor::documents {
namespace {

using persistence::col;

// -------------------------------------------------------------------------------------------------------
// Dates and amounts as stored

struct DateCase
{
    const char* name;
    const char* text;
    // The expected local time. Year 1, month 1, day 1 at midnight is the minimum date, which is
    // the result for text that cannot be read.
    int year, month, day, hour, minute;
};

class DocumentDateText : public ::testing::TestWithParam<DateCase>
{
};

TEST_P(DocumentDateText, ReadsStoredTextAndShowsAZonedInstantInLocalTime)
{
    // POSIX zone strings count hours west of Greenwich as positive, so this zone is named "-04"
    // and lies four hours behind UTC. Fixing it makes the expected times independent of the
    // machine.
    const testing::ScopedTimeZone zone("<-04>4");
    const DateCase& row = GetParam();
    EXPECT_EQ(format_stored(_document_date(std::string_view(row.text))),
        format_stored(make_datetime(row.year, row.month, row.day, row.hour, row.minute)));
}

// An instant with a zone is converted to UTC and then to local time: 10:00+02:00 is 08:00 UTC and
// shows as 04:00, and 08:15+0530 is 02:45 UTC, which is 22:45 on the day before. An offset of
// -04:00 equals the local one and changes nothing. Text without a zone is taken as it stands. A
// day that does not exist, or text after the offset, makes the whole value unreadable; nothing is
// salvaged from it.
INSTANTIATE_TEST_SUITE_P(Forms,
    DocumentDateText,
    ::testing::Values(DateCase { "Zulu", "2024-05-01T10:00:00Z", 2024, 5, 1, 6, 0 },
        DateCase { "NegativeOffset", "2024-05-01T23:30:00-04:00", 2024, 5, 1, 23, 30 },
        DateCase { "PositiveOffsetWithSeconds", "2024-05-01 10:00+02:00:00", 2024, 5, 1, 4, 0 },
        DateCase { "CompactOffset", "2024-05-01T08:15+0530", 2024, 4, 30, 22, 45 },
        DateCase { "DateOnly", "2024-05-01", 2024, 5, 1, 0, 0 },
        DateCase { "Stored", "2026-12-17 22:05:00.000000", 2026, 12, 17, 22, 5 },
        DateCase { "Empty", "", 1, 1, 1, 0, 0 },
        DateCase { "Zero", "0", 1, 1, 1, 0, 0 },
        DateCase { "Words", "ayer por la tarde", 1, 1, 1, 0, 0 },
        DateCase { "ImpossibleDay", "2024-02-30T10:00:00", 1, 1, 1, 0, 0 },
        DateCase { "OffsetFollowedByText", "2024-05-01T10:00:00+02:00x", 1, 1, 1, 0, 0 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DocumentDate, TypedValuePassesAndNoneIsTheMinimum)
{
    const DateTime when = make_datetime(2025, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(_document_date(std::optional<DateTime>(when)), when);
    // A missing date becomes the earliest possible one, which puts undated documents last in a
    // list sorted newest first.
    EXPECT_EQ(_document_date(std::optional<DateTime>()), min_document_date());
    EXPECT_EQ(format_time(min_document_date(), "%d/%m/%Y"), "01/01/0001");
}

TEST(SafeAmount, NeverFails)
{
    EXPECT_EQ(_safe_amount(std::optional<double>()), 0.0);
    EXPECT_EQ(_safe_amount(std::optional<double>(12.5)), 12.5);
    // NaN is replaced by zero like a missing amount, so it cannot spread into later sums or texts.
    EXPECT_EQ(_safe_amount(std::optional<double>(std::numeric_limits<double>::quiet_NaN())), 0.0);
    EXPECT_EQ(_safe_amount(std::string_view(" 7.25 ")), 7.25);
    // A decimal comma makes the text unreadable and gives 0.0; the leading 7 is not kept.
    EXPECT_EQ(_safe_amount(std::string_view("7,25")), 0.0);
    EXPECT_EQ(_safe_amount(std::string_view("")), 0.0);
    EXPECT_EQ(money_text("$", 1234.5), "$1,234.50");
    EXPECT_EQ(money_text("RD$", -5), "RD$-5.00");
    // 0.125 is exact in binary and lies halfway between two cents; the tie goes to the even digit,
    // hence .12 and not .13.
    EXPECT_EQ(money_text("$", 0.125), "$0.12");
}

// -------------------------------------------------------------------------------------------------------
// Loading from a real database

class DocumentStore : public ::testing::Test
{
protected:
    DocumentStore()
        : db((data.path() / "documents.db").string())
    {
        std::ostringstream log;
        // Must run before the helpers open their first session on the new file.
        db.init_db(log);
        (void)db.get_or_create_local_user();
    }

    // Stores a sale with its lines in one commit. The line ids are derived from the sale, as in
    // "S-1-item-1", and overwrite whatever the passed items hold.
    void sale(const std::string& id,
        std::optional<DateTime> when,
        std::optional<std::string> customer,
        double total,
        std::vector<persistence::VentaItemDB> items = {},
        bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::VentaDB venta;
        venta.id = id;
        venta.fecha = when;
        venta.nombreCliente = std::move(customer);
        venta.totalVenta = total;
        venta.isDeleted = deleted;
        session.add(venta);
        int n = 0;
        // Iterates over copies, because each line gets its id and its sale id before it is added.
        for (auto item : items) {
            item.id = id + "-item-" + std::to_string(++n);
            item.ventaId = id;
            session.add(item);
        }
        session.commit();
    }

    void repair(const std::string& id,
        std::optional<DateTime> when,
        std::optional<std::string> customer,
        std::optional<std::string> marca,
        std::optional<std::string> modelo,
        std::optional<std::string> estado,
        double precio,
        bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.user_id = 1;
        equipo.recibimiento = when;
        equipo.nombreCliente = std::move(customer);
        equipo.marca = std::move(marca);
        equipo.modelo = std::move(modelo);
        equipo.estado = std::move(estado);
        equipo.precio = precio;
        equipo.condicion = "Bueno";
        equipo.falla = "Pantalla";
        equipo.isDeleted = deleted;
        session.add(equipo);
        session.commit();
    }

    // Puts in what the typed fields cannot hold, such as words in a date column. It changes rows
    // already seeded, so it has to come after the helper that stores them.
    void raw(const std::string& sql)
    {
        auto session = db.SessionLocal();
        (void)session.execute(sql);
        session.commit();
    }

    DocumentList load()
    {
        auto session = db.SessionLocal();
        return load_documents(session, "$");
    }

    // Passing std::nullopt for the deleted flag leaves it without a value, which is a different
    // case from the default false.
    static persistence::VentaItemDB item(std::optional<std::string> name,
        std::optional<std::int64_t> quantity,
        std::optional<double> price,
        std::optional<bool> deleted = false)
    {
        persistence::VentaItemDB line;
        line.nombreProducto = std::move(name);
        line.cantidad = quantity;
        line.precioUnitarioVenta = price;
        line.isDeleted = deleted;
        return line;
    }

    static std::vector<std::string> ids(const DocumentList& list)
    {
        std::vector<std::string> out;
        for (const auto& record : list) {
            out.push_back(record->id_str);
        }
        return out;
    }

    // Declared before the database because the path of the file comes from it. Members are
    // destroyed in reverse order, so the directory also outlives the database.
    testing::TempDir data;
    persistence::Database db;
};

TEST_F(DocumentStore, NewestFirstSalesBeforeRepairsOnEqualDatesUndatedLastDeletedLeftOut)
{
    const DateTime same = make_datetime(2026, 5, 1, 10, 0);
    // Stored before the sale of the same instant, so the sale can only come first through the tie
    // rule and not through insertion order.
    repair("rep-same", same, "Ana", "Samsung", "A52", "Recibido", 50);
    sale("sale-same", same, "Luis", 10);
    sale("sale-new", make_datetime(2026, 6, 1), "Eva", 20);
    sale("sale-undated", same, "Sin fecha", 30);
    // Words in the date column must not break the load: the sale gets the minimum date and moves
    // to the end, although it was seeded with a valid date.
    raw("UPDATE ventas SET fecha = 'mañana' WHERE id = 'sale-undated'");
    sale("sale-gone", make_datetime(2026, 7, 1), "Borrada", 40, {}, true);
    repair("rep-gone", make_datetime(2026, 7, 1), "Borrado", "X", "Y", "Recibido", 1, true);
    repair("rep-old", make_datetime(2025, 1, 1), "Old", "LG", "K10", "Entregado", 5);
    // A flag holding no value is not a live row either.
    repair("rep-null-flag", make_datetime(2026, 8, 1), "Nulo", "X", "Y", "Recibido", 1);
    raw("UPDATE equipos SET is_deleted = NULL WHERE id = 'rep-null-flag'");

    const DocumentList list = load();
    EXPECT_EQ(ids(list), (std::vector<std::string> { "sale-new", "sale-same", "rep-same", "rep-old", "sale-undated" }));
    EXPECT_EQ(list.back()->date, min_document_date());
}

TEST_F(DocumentStore, ZoneTextInTheDatabaseIsReadAsLocalClockTime)
{
    sale("sale-zulu", make_datetime(2020, 1, 1), "Zulu", 1);
    // Only the written clock time counts on this path: 10:00Z stays 10:00, whereas _document_date
    // would convert the same text to local time. The result therefore does not depend on the
    // machine's zone.
    raw("UPDATE ventas SET fecha = '2024-05-01T10:00:00Z' WHERE id = 'sale-zulu'");
    const DocumentList list = load();
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]->date, make_datetime(2024, 5, 1, 10, 0));
}

TEST_F(DocumentStore, SaleDocumentFields)
{
    // The four lines cover the fallbacks. A quantity of 0 prints as 1, a missing price as 0.0, and
    // a missing or empty name as "Artículo". The deleted line is dropped, but the one with an
    // unset flag stays, unlike a whole repair with an unset flag, which the list leaves out.
    sale("A1B2C3D4-0000-4000-8000-000000000001",
        make_datetime(2026, 5, 1),
        std::nullopt,
        1234.5,
        { item("Funda", 2, 5.5),
            item(std::nullopt, 0, std::nullopt),
            item("Borrado", 1, 9.0, true),
            item("", 3, 1.25, std::nullopt) });
    const DocumentList list = load();
    ASSERT_EQ(list.size(), 1U);
    const DocumentRecord& doc = *list[0];
    EXPECT_EQ(doc.type, "VENTA");
    EXPECT_EQ(doc.client, "Público");
    EXPECT_EQ(doc.detail, "Total: $1,234.50");
    EXPECT_EQ(doc.amount_text, "$1,234.50");
    // Id, customer and type in lower case, joined by single spaces. The missing customer leaves
    // two spaces in a row, and the displayed "Público" is not part of the text, so searching for
    // it does not find this sale.
    EXPECT_EQ(doc.search_terms, "a1b2c3d4-0000-4000-8000-000000000001  venta");
    ASSERT_TRUE(doc.print_items.has_value());
    EXPECT_EQ(*doc.print_items,
        (std::vector<PrintItem> { { "Funda", 2, 5.5 }, { "Artículo", 1, 0.0 }, { "Artículo", 3, 1.25 } }));
    ASSERT_TRUE(std::holds_alternative<persistence::VentaDB>(doc.obj));
    EXPECT_EQ(std::get<persistence::VentaDB>(doc.obj).totalVenta, 1234.5);
    // The row holds its lines once, as printable lines, not also as the sale's whole line rows.
    EXPECT_TRUE(std::get<persistence::VentaDB>(doc.obj).items.items.empty());
}

TEST_F(DocumentStore, RepairDocumentFields)
{
    repair("REP-1", make_datetime(2026, 5, 1), std::nullopt, "Samsung", std::nullopt, "Recibido", 80);
    repair("REP-2", make_datetime(2026, 4, 1), "José Pérez", "Apple", "iPhone 12", std::nullopt, 1500);
    const DocumentList list = load();
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]->client, "Sin Nombre");
    // The missing model still leaves its separating space, hence the two blanks. A missing status
    // below leaves empty parentheses.
    EXPECT_EQ(list[0]->detail, "Samsung  (Recibido)");
    EXPECT_EQ(list[0]->amount_text, "$80.00");
    EXPECT_EQ(list[0]->search_terms, "rep-1  samsung  taller");
    // A repair has no list of lines at all, which differs from a sale whose list is empty.
    EXPECT_FALSE(list[0]->print_items.has_value());
    EXPECT_EQ(list[1]->detail, "Apple iPhone 12 ()");
    EXPECT_EQ(list[1]->search_terms, "rep-2 josé pérez apple iphone 12 taller");
    EXPECT_EQ(list[1]->amount_text, "$1,500.00");
}

// -------------------------------------------------------------------------------------------------------
// Filtering

struct FilterCase
{
    const char* name;
    const char* search;
    // 1 keeps sales and 2 keeps repairs; 0 and numbers without a meaning keep both.
    int tab;
    std::vector<std::string> expected;
};

class DocumentFilter : public ::testing::TestWithParam<FilterCase>
{
protected:
    // Builds the records with the same functions for sales and repairs but without a database,
    // already newest first. V-2 has no customer, so it can be found only by its id or its type
    // word.
    static DocumentList sample()
    {
        persistence::VentaDB venta;
        venta.id = "V-1";
        venta.fecha = make_datetime(2026, 1, 3);
        venta.nombreCliente = "Público General";
        persistence::VentaDB anonymous;
        anonymous.id = "V-2";
        anonymous.fecha = make_datetime(2026, 1, 2);
        persistence::EquipoDB equipo;
        equipo.id = "E-1";
        equipo.recibimiento = make_datetime(2026, 1, 1);
        equipo.nombreCliente = "Ana";
        equipo.marca = "Samsung";
        equipo.modelo = "A52";
        equipo.estado = "Reparado";
        return { std::make_shared<const DocumentRecord>(sale_document(venta, "$")),
            std::make_shared<const DocumentRecord>(sale_document(anonymous, "$")),
            std::make_shared<const DocumentRecord>(repair_document(equipo, "$")) };
    }
};

TEST_P(DocumentFilter, KeepsOrderAndAppliesTabAndSearchTogether)
{
    const FilterCase& row = GetParam();
    std::vector<std::string> kept;
    for (const auto& record : filter_documents(sample(), row.search, row.tab)) {
        kept.push_back(record->id_str);
    }
    EXPECT_EQ(kept, row.expected);
}

// The search text of E-1 is "e-1 ana samsung a52 taller", so " a52" with its leading blank matches
// the space before the model; trimming the term would hide that. "publico" misses "público"
// because accents are kept. "ana" on the sales tab finds nothing, since the only match is a
// repair.
INSTANTIATE_TEST_SUITE_P(Cases,
    DocumentFilter,
    ::testing::Values(FilterCase { "AllEmpty", "", 0, { "V-1", "V-2", "E-1" } },
        FilterCase { "SalesTab", "", 1, { "V-1", "V-2" } },
        FilterCase { "RepairsTab", "", 2, { "E-1" } },
        FilterCase { "UnknownTabFiltersNoType", "", 7, { "V-1", "V-2", "E-1" } },
        FilterCase { "TypeWordFindsEverySale", "venta", 0, { "V-1", "V-2" } },
        FilterCase { "TypeWordFindsEveryRepair", "TALLER", 0, { "E-1" } },
        FilterCase { "UpperCaseAccentMatches", "PÚBLICO", 0, { "V-1" } },
        FilterCase { "AccentsStay", "publico", 0, {} },
        FilterCase { "FallbackNameIsNotSearchable", "sin nombre", 0, {} },
        FilterCase { "StatusIsNotSearchable", "reparado", 0, {} },
        FilterCase { "BrandOnRepairsTab", "samsung", 2, { "E-1" } },
        FilterCase { "SearchAndTabBothApply", "ana", 1, {} },
        FilterCase { "BlanksAreNotTrimmed", " a52", 0, { "E-1" } },
        FilterCase { "IdPrefix", "v-", 0, { "V-1", "V-2" } }),
    [](const auto& row) { return std::string(row.param.name); });

// -------------------------------------------------------------------------------------------------------
// Deletion

TEST(DeleteCopy, FollowsTheType)
{
    EXPECT_EQ(_delete_confirmation_copy("VENTA").title, "Eliminar venta completa");
    EXPECT_EQ(_delete_confirmation_copy("VENTA").success, "Venta completa eliminada");
    EXPECT_EQ(_delete_confirmation_copy("TALLER").confirm, "Sí, eliminar orden del taller");
    // Anything other than "VENTA", even an empty type, gets the wording for repairs.
    EXPECT_EQ(_delete_confirmation_copy("").title, "Eliminar orden del taller");
}

TEST_F(DocumentStore, SoftDeleteMarksOnlyTheLiveRow)
{
    sale("S-1", make_datetime(2026, 5, 1), "Luis", 10, { item("Funda", 1, 10) });
    repair("R-1", make_datetime(2026, 5, 1), "Ana", "LG", "K10", "Recibido", 5);
    const DocumentList list = load();
    ASSERT_EQ(list.size(), 2U);
    const DateTime now = make_datetime(2026, 12, 17, 22, 0);
    for (const auto& record : list) {
        auto session = db.SessionLocal();
        // The test itself does not commit, yet the load after the loop, in a new session, must
        // already see both documents gone.
        EXPECT_TRUE(soft_delete_document(session, *record, now));
    }
    EXPECT_TRUE(load().empty());

    auto session = db.SessionLocal();
    const auto venta = session.get<persistence::VentaDB>(std::string("S-1"));
    ASSERT_NE(venta, nullptr);
    EXPECT_EQ(venta->deletedAt, now);
    // The deletion counts as one change to the sale and moves its revision to 2.
    EXPECT_EQ(venta->revision, 2);
    const auto items = session.query<persistence::VentaItemDB>().where(col("ventaId") == std::string("S-1")).all();
    ASSERT_EQ(items.size(), 1U);
    // The sale's line is not marked; it leaves the list only because its sale does.
    EXPECT_EQ(items[0]->isDeleted, false);
    session.close();

    // A second deletion finds no live row and keeps the first deletion's time.
    auto again = db.SessionLocal();
    // list[0] is the sale, since both documents have the same date and sales come first. The later
    // time passed here must not replace the first one.
    EXPECT_FALSE(soft_delete_document(again, *list[0], make_datetime(2027, 1, 1)));
    again.close();
    auto check = db.SessionLocal();
    EXPECT_EQ(check.get<persistence::VentaDB>(std::string("S-1"))->deletedAt, now);
}

TEST_F(DocumentStore, FactoryFormsWorkInTheirOwnCommittedSession)
{
    sale("S-1", make_datetime(2026, 5, 2), "Luis", 10, { item("Funda", 1, 10) });
    repair("R-1", make_datetime(2026, 5, 1), "Ana", "LG", "K10", "Recibido", 5);
    // Takes the session factory in place of a session and must give the same documents in the same
    // order as load().
    const DocumentList list = load_documents(db.SessionLocal, "$");
    EXPECT_EQ(ids(list), ids(load()));
    ASSERT_EQ(list.size(), 2U);
    EXPECT_EQ(list[0]->print_items->size(), 1U);

    const DateTime now = make_datetime(2026, 12, 17, 22, 0);
    EXPECT_TRUE(soft_delete_document(db.SessionLocal, *list[1], now));
    // The first call has already committed, so a fresh session finds no live row and reports
    // false.
    EXPECT_FALSE(soft_delete_document(db.SessionLocal, *list[1], now));
    EXPECT_EQ(ids(load()), std::vector<std::string> { "S-1" });
    auto check = db.SessionLocal();
    EXPECT_EQ(check.get<persistence::EquipoDB>(std::string("R-1"))->deletedAt, now);
}

TEST_F(DocumentStore, SoftDeleteOfAnUnknownIdChangesNothing)
{
    // Type and id are enough to look for the row, so the remaining fields stay at their defaults.
    DocumentRecord ghost;
    ghost.type = "TALLER";
    ghost.id_str = "missing";
    auto session = db.SessionLocal();
    EXPECT_FALSE(soft_delete_document(session, ghost, make_datetime(2026, 1, 1)));
    // Nothing may be left waiting in the session, or a later commit by the caller would write it.
    EXPECT_FALSE(session.has_pending());
}

} // namespace
} // namespace qor::documents
