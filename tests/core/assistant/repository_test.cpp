/*
 * Runs the assistant's business queries against a database in a temporary directory and compares
 * the figures with totals worked out by hand. A shared fixture creates the schema and fills tables
 * through one write session, while the repository reads through the session factory of the same
 * database. Rows have to be committed before a query. Raw SQL then sets up deletion flags, NULLs
 * and text where a number belongs. The first two tests need no database and check the plain
 * records and the conversion of stored values.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/assistant/repository.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace qor::assistant {
namespace {

using persistence::Value;
using std::chrono::days;
using std::chrono::sys_days;

// GoogleTest builds a new instance for each test, so rows from one can't reach another.
class ShopDb : public ::testing::Test
{
protected:
    ShopDb()
        : db((data.path() / "shop.db").string())
        , repo(db.SessionLocal)
    {
        // The tables must exist before the write session is used. The log goes to a local stream
        // to keep it out of the test output.
        std::ostringstream log;
        db.init_db(log);
        session.emplace(db.SessionLocal());
    }

    // Like the other row helpers, this leaves the row pending until commit().
    void sale(const std::string& id, DateTime fecha, std::optional<double> total, double cost = 0.0)
    {
        persistence::VentaDB v;
        v.id = id;
        v.fecha = fecha;
        v.totalVenta = total;
        v.totalCosto = cost;
        session->add(v);
    }
    // The defaults describe an undelivered repair with a 30-day warranty and no client.
    void repair(const std::string& id,
        std::optional<std::string> estado,
        double precio,
        double abono,
        std::optional<DateTime> entrega = std::nullopt,
        std::int64_t dias = 30,
        std::optional<std::string> client = std::nullopt)
    {
        persistence::EquipoDB e;
        e.id = id;
        e.clientId = std::move(client);
        e.estado = std::move(estado);
        e.precio = precio;
        e.abono = abono;
        e.fechaEntrega = entrega;
        e.diasGarantia = dias;
        session->add(e);
    }
    void customer(const std::string& id, const std::string& nombre, const std::string& telefono = "")
    {
        persistence::ClienteDB c;
        c.id = id;
        c.set_nombre(nombre);
        c.set_telefono(telefono);
        session->add(c);
    }
    // The amount is in hundredths, so 900 stands for 9.00.
    void movement(const std::string& client, const std::string& type, std::int64_t amount, bool deleted = false)
    {
        persistence::ClientAccountMovementDB m;
        // The counter keeps ids distinct when one client has several movements.
        m.id = client + "-m" + std::to_string(++m_movements);
        m.clientId = client;
        m.type = type;
        m.amountMinor = amount;
        m.occurredAt = make_datetime(2025, 1, 1);
        m.isDeleted = deleted;
        session->add(m);
    }
    void commit()
    {
        session->commit();
    }
    // Commits at once so that the repository's own sessions see the change.
    void sql(const std::string& text)
    {
        session->execute(text);
        session->commit();
    }

    // Keep this order. The directory must exist before the database opens a file in it, and the
    // database before the repository takes its session factory. Destruction runs backwards, so the
    // session goes first and the directory last.
    testing::TempDataDir data;
    persistence::Database db;
    SqlBusinessRepository repo;
    std::optional<persistence::Session> session;

private:
    int m_movements = 0;
};

TEST(AssistantRecords, DefaultsAndDerivedFigures)
{
    const FinancialSnapshot zero;
    EXPECT_EQ(zero.total_income(), 0.0);
    EXPECT_EQ(zero.profit(), 0.0);
    // Repairs add income but no cost: 100 + 20 - 150 = -30.
    const FinancialSnapshot loss { .sales_income = 100.0, .sales_cost = 150.0, .repair_income = 20.0 };
    EXPECT_EQ(loss.total_income(), 120.0);
    EXPECT_EQ(loss.profit(), -30.0);

    AssistantResponse text;
    text.kind = "text";
    text.title = "Hola";
    EXPECT_EQ(text.message, "");
    EXPECT_TRUE(text.metrics.empty() && text.candidates.empty());
    EXPECT_FALSE(text.draft || text.report_kind);
    EXPECT_EQ(text.context_query, "");
    EXPECT_EQ(text.emotion, "calm");

    Metric metric;
    metric.label = "Ventas";
    metric.value = "$10.00";
    EXPECT_FALSE(metric.emphasis);
    EXPECT_FALSE(metric.trend);
    EXPECT_EQ(metric, (Metric { "Ventas", "$10.00", false, std::nullopt }));
    // A trend of 0.0 is a value and differs from having no trend, so the two must not compare
    // equal.
    EXPECT_NE(metric, (Metric { "Ventas", "$10.00", false, 0.0 }));
    EXPECT_EQ((ClientCandidate { .client_id = "c1", .name = "Ana", .phone = "", .debt = 1.0 }).currency_symbol, "$");
    const WhatsAppDraft draft { .draft_id = "d",
        .client_id = "c1",
        .client_name = "Ana",
        .phone = "809",
        .message = "Hola",
        .created_at = make_datetime(2025, 1, 1) };
    // The draft above doesn't set this flag, so the check covers its default.
    EXPECT_TRUE(draft.requires_confirmation);
}

TEST(StoredFigures, MoneyAndQuantityConversions)
{
    struct Case
    {
        Value stored;
        double money;
        std::int64_t quantity;
    };
    // Quantities drop the fraction towards zero, so -3.75 becomes -3 and not -4. Blanks around a
    // number are ignored, and a missing value counts as zero.
    const Case cases[] = {
        { Value {}, 0.0, 0 },
        { Value { std::string() }, 0.0, 0 },
        { Value { std::string(" 12.5 ") }, 12.5, 12 },
        { Value { -3.75 }, -3.75, -3 },
        { Value { std::int64_t { 7 } }, 7.0, 7 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(money_of(c.stored), c.money);
        EXPECT_EQ(quantity_of(c.stored), c.quantity);
    }
    // A decimal comma, a number too large for a double and nan must all throw, since an infinite
    // or undefined value would spoil every sum it enters.
    for (const char* bad : { "abc", "12,5", "1e999", "nan" }) {
        EXPECT_THROW((void)money_of(Value { std::string(bad) }), ValueError) << bad;
    }
}

TEST_F(ShopDb, FinancialCountsTheHalfOpenPeriodOfLiveRows)
{
    const PeriodWindow march { PeriodKind::Month, make_datetime(2025, 3, 1), make_datetime(2025, 4, 1), "marzo" };
    EXPECT_EQ(repo.financial(march, false), FinancialSnapshot {});

    // A sale at midnight on 1 March counts, one at midnight on 1 April doesn't. For repairs the
    // delivery date decides, not the state: the reopened one counts, and "no-date" is left out
    // although it says Entregado.
    sale("first-instant", make_datetime(2025, 3, 1), 100.0, 60.0);
    sale("null-total", make_datetime(2025, 3, 15), std::nullopt, 5.0);
    sale("end-instant", make_datetime(2025, 4, 1), 1000.0, 1.0);
    sale("deleted", make_datetime(2025, 3, 10), 1000.0, 1.0);
    sale("null-flag", make_datetime(2025, 3, 10), 1000.0, 1.0);
    repair("delivered-reopened", "En reparación", 100.0, 40.0, make_datetime(2025, 3, 1));
    repair("delivered-late", "Entregado", 30.0, 0.0, make_datetime(2025, 3, 31, 23, 59, 59));
    repair("no-date", "Entregado", 500.0, 0.0);
    repair("next-period", "Entregado", 500.0, 0.0, make_datetime(2025, 4, 1));
    repair("deleted-repair", "Entregado", 500.0, 0.0, make_datetime(2025, 3, 5));
    commit();
    sql("UPDATE ventas SET is_deleted = 1 WHERE id = 'deleted'");
    // In SQL a comparison with NULL isn't true, so a row with no flag at all doesn't pass as live.
    sql("UPDATE ventas SET is_deleted = NULL WHERE id = 'null-flag'");
    sql("UPDATE equipos SET is_deleted = 1 WHERE id = 'deleted-repair'");
    sql("UPDATE ventas SET totalVenta = NULL WHERE id = 'null-total'");

    // The sale without a total still adds its cost and its count, giving 60 + 5 = 65 over two
    // rows. Repairs bring in their full precio whatever the abono, 100 + 30 = 130.
    EXPECT_EQ(repo.financial(march), (FinancialSnapshot { 100.0, 65.0, 130.0, 2, 2 }));
    EXPECT_EQ(repo.financial(march, false), (FinancialSnapshot { 100.0, 65.0, 0.0, 2, 0 }));
}

TEST_F(ShopDb, StockCountsRowsLowStockAndRetailValue)
{
    const auto product = [&](const std::string& id, double price, std::int64_t qty, std::int64_t min) {
        persistence::ProductoDB p;
        p.id = id;
        p.precioVenta = price;
        p.cantidad = qty;
        p.min_stock = min;
        session->add(p);
    };
    const auto phone = [&](const std::string& id, double price, std::int64_t qty) {
        persistence::TelefonoDB t;
        t.id = id;
        t.precioVenta = price;
        t.cantidad = qty;
        session->add(t);
    };
    product("p3", 10.0, 3, 2);
    product("p0", 10.0, 0, 2);
    phone("t1", 200.0, 1);
    commit();
    // The value is 3 x 10 + 1 x 200 = 230. The two low rows are p0 and t1, as a phone with a
    // single unit left already counts.
    EXPECT_EQ(repo.stock(), (StockSnapshot { 2, 1, 2, 230.0 }));

    // These rows bring the low count to five: p0, at-min and empty-null-min among products, t1 and
    // t2 among phones. A quantity equal to the minimum is low, and a NULL minimum still lets 0
    // count.
    product("at-min", 1.0, 5, 5);
    product("above-min", 1.0, 6, 5);
    product("empty-null-min", 1.0, 0, 5);
    phone("t2", 1.0, 2);
    product("gone", 1.0, 0, 5);
    commit();
    sql("UPDATE productos SET min_stock = NULL WHERE id = 'empty-null-min'");
    sql("UPDATE productos SET is_deleted = 1 WHERE id = 'gone'");
    sql("UPDATE telefonos SET cantidad = -1 WHERE id = 't2'");
    // at-min and empty-null-min are low, above-min is not; t2's negative quantity lowers the value.
    EXPECT_EQ(repo.stock(), (StockSnapshot { 5, 2, 5, 230.0 + 5.0 + 6.0 - 1.0 }));
}

TEST_F(ShopDb, WorkshopSortsJobsByFoldedState)
{
    struct Case
    {
        const char* estado;
        bool open;
        bool ready;
    };
    // States are compared without regard to case or accents, but blanks are kept: "Entregado "
    // with a trailing space matches no closed state and stays open. An unrecognised state also
    // counts as open, and a ready job is open too.
    const Case cases[] = {
        { "LISTO PARA ENTREGAR", true, true },
        { "Reparado", true, true },
        { "listo", true, true },
        { "Entregado", false, false },
        { "Sin Reparación", false, false },
        { "SIN REPARACION", false, false },
        { "cancelado", false, false },
        { "Entregado ", true, false },
        { "", true, false },
        { "En diagnóstico", true, false },
    };
    for (const Case& c : cases) {
        // Rows pile up in one database, so each case is judged by the change it causes.
        const WorkshopSnapshot before = repo.workshop();
        repair(std::string("job-") + c.estado, c.estado, 10.0, 0.0);
        commit();
        const WorkshopSnapshot after = repo.workshop();
        EXPECT_EQ(after.in_progress - before.in_progress, c.open ? 1 : 0) << c.estado;
        EXPECT_EQ(after.ready - before.ready, c.ready ? 1 : 0) << c.estado;
        EXPECT_EQ(after.pending_amount - before.pending_amount, c.open ? 10.0 : 0.0) << c.estado;
    }

    // What is owed on one job doesn't fall below zero: 50 - 80 counts as 0, and so does a NULL
    // price less 20. An overpaid job therefore can't hide what others owe.
    repair("overpaid", "Recibido", 50.0, 80.0);
    repair("no-price", "Recibido", 0.0, 20.0);
    repair("null-state", std::nullopt, 5.0, 1.0);
    commit();
    sql("UPDATE equipos SET precio = NULL WHERE id = 'no-price'");
    const WorkshopSnapshot all = repo.workshop();
    // Six open cases from the table plus these three make 9, and the amount is 6 x 10 + 0 + 0 + (5
    // - 1) = 64.
    EXPECT_EQ(all.in_progress, 9);
    EXPECT_EQ(all.pending_amount, 64.0);
}

TEST_F(ShopDb, UnreadablePriceFailsTheWholeQuery)
{
    // The delivery date puts this row inside the one-day window of the financial query below.
    repair("bad", "Recibido", 10.0, 0.0, make_datetime(2025, 1, 1), 30, std::nullopt);
    commit();
    sql("UPDATE equipos SET precio = 'diez' WHERE id = 'bad'");
    // The call throws instead of skipping the row, because a total with a row left out would look
    // valid.
    EXPECT_THROW((void)repo.workshop(), ValueError);
    EXPECT_THROW((void)repo.financial({ PeriodKind::Day, make_datetime(2025, 1, 1), make_datetime(2025, 1, 2), "" }),
        ValueError);
    // The failed calls left no session behind: the file can still be written.
    sql("UPDATE equipos SET precio = 10 WHERE id = 'bad'");
    EXPECT_EQ(repo.workshop().pending_amount, 10.0);
}

TEST_F(ShopDb, WarrantiesRunFromTheDeliveryDate)
{
    const sys_days today { std::chrono::year { 2025 } / 6 / 15 };
    struct Case
    {
        int delivered_days_ago;
        std::int64_t length;
        bool active;
        bool soon;
    };
    // A warranty ends on the delivery day plus its length and still holds on that day. Expiring
    // soon means at most 7 days left: delivered 23 days ago with a length of 30 leaves 7 and
    // counts, 22 leaves 8 and doesn't, 31 is over.
    const Case cases[] = {
        { 0, 0, true, true },
        { 1, 0, false, false },
        { 30, 30, true, true },
        { 23, 30, true, true },
        { 22, 30, true, false },
        { 31, 30, false, false },
        { 1, -5, false, false },
        { -3, 30, true, false }, // delivered in the future still runs
    };
    for (const Case& c : cases) {
        // The row is stored at 23:59 of this day, yet the results follow whole days, so the time
        // has to be cut off before counting.
        const sys_days delivered = today - days(c.delivered_days_ago);
        const WarrantySnapshot before = repo.warranties(today);
        repair("w" + std::to_string(c.delivered_days_ago) + "-" + std::to_string(c.length),
            "Entregado",
            1.0,
            0.0,
            DateTime(delivered) + std::chrono::hours(23) + std::chrono::minutes(59),
            c.length);
        commit();
        const WarrantySnapshot after = repo.warranties(today);
        EXPECT_EQ(after.active - before.active, c.active ? 1 : 0) << c.delivered_days_ago << "/" << c.length;
        EXPECT_EQ(after.expiring_soon - before.expiring_soon, c.soon ? 1 : 0)
            << c.delivered_days_ago << "/" << c.length;
    }

    repair("null-length", "Entregado", 1.0, 0.0, DateTime(today), 30);
    repair("undelivered", "Entregado", 1.0, 0.0);
    commit();
    // A NULL length isn't read as 30: the row counts as expiring soon, which fits a length of 0.
    sql("UPDATE equipos SET diasGarantia = NULL WHERE id = 'null-length'");
    const WarrantySnapshot last = repo.warranties(today);
    // The table leaves five active and three expiring soon, and the NULL-length row adds one to
    // both. Without a delivery date there is nothing to count from, so "undelivered" adds to
    // neither.
    EXPECT_EQ(last.active, 6);
    EXPECT_EQ(last.expiring_soon, 4);
}

TEST_F(ShopDb, FindClientsMatchesNormalisedNames)
{
    customer("c1", "José Pérez", "809-555-0101");
    customer("c2", "Ana Joselyn");
    customer("c3", "Pedro");
    customer("gone", "José Borrado");
    commit();
    sql("UPDATE clientes SET is_deleted = 1 WHERE id = 'gone'");
    sql("UPDATE clientes SET normalizedName = '' WHERE id = 'c3'");

    const auto ids = [&](std::string_view q) {
        std::vector<std::string> out;
        for (const auto& c : repo.find_clients(q)) {
            out.push_back(c.client_id);
        }
        return out;
    };
    using Ids = std::vector<std::string>;
    // The query may match anywhere in the name, so jose also finds Ana Joselyn. Case, accents and
    // extra spaces don't matter, and a query of blanks finds nobody rather than everybody.
    EXPECT_EQ(ids("jose"), (Ids { "c1", "c2" }));
    EXPECT_EQ(ids("  JOSÉ   pérez "), (Ids { "c1" }));
    EXPECT_EQ(ids("selyn"), (Ids { "c2" }));
    EXPECT_EQ(ids("pedro"), (Ids { "c3" }));
    EXPECT_EQ(ids("   "), Ids {});
    EXPECT_EQ(ids("zzz"), Ids {});
    EXPECT_TRUE(repo.find_clients("jose", "$", 0).empty());

    const auto found = repo.find_clients("perez", "RD$");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0], (ClientCandidate { "c1", "José Pérez", "809-555-0101", 0.0, "RD$" }));
}

TEST_F(ShopDb, FindClientsKeepsTheFirstMatchesInDatabaseOrder)
{
    for (int i = 0; i < 25; ++i) {
        // Starting at 100 gives every id three digits, so text order and insertion order agree.
        customer("c" + std::to_string(100 + i), "Cliente Gómez " + std::to_string(i));
    }
    commit();
    const auto found = repo.find_clients("gomez");
    // With no limit given, 20 of the 25 matches come back.
    ASSERT_EQ(found.size(), 20U);
    EXPECT_EQ(found.front().client_id, "c100");
    EXPECT_EQ(found.back().client_id, "c119");
}

TEST_F(ShopDb, DebtFollowsTheLedgerAndFallsBackToRepairs)
{
    struct Move
    {
        const char* type;
        std::int64_t amount;
        bool deleted = false;
    };
    struct Case
    {
        const char* name;
        std::vector<Move> moves;
        double debt;
    };
    // A known type decides the sign: a payment stored as -300 still lowers 900 to 6.00. An unknown
    // type, including PAYMENT with a leading space, keeps the sign of its amount, so OTRO with
    // -250 gives 7.50 and with 250 gives 12.50. A balance below zero shows as 0.
    const std::vector<Case> cases = {
        { "charge-payment", { { "CHARGE", 900 }, { "PAYMENT", 300 } }, 6.0 },
        { "payment-only", { { "PAYMENT", 300 } }, 0.0 },
        { "negative-payment", { { "CHARGE", 900 }, { "PAYMENT", -300 } }, 6.0 },
        { "spanish-credit", { { "cargo", 900 }, { "Pago", 300 } }, 6.0 },
        { "blank-type-own-sign", { { "CHARGE", 900 }, { " PAYMENT", -300 } }, 6.0 },
        { "unknown-negative", { { "CHARGE", 1000 }, { "OTRO", -250 } }, 7.5 },
        { "unknown-positive", { { "CHARGE", 1000 }, { "OTRO", 250 } }, 12.5 },
        { "adjustment-credit", { { "CHARGE", 1000 }, { "ADJUSTMENT_CREDIT", 500 } }, 5.0 },
        { "adjustment-debit", { { "CHARGE", 1000 }, { "ADJUSTMENT_DEBIT", 500 } }, 15.0 },
        { "deleted-movement-only", { { "CHARGE", 1000, true } }, 70.0 },
        { "repairs-only", {}, 70.0 },
    };
    // Every client gets the same repairs, so a wrong fallback shows up: payment-only must give 0,
    // not 70.
    for (const Case& c : cases) {
        customer(c.name, c.name);
        for (const Move& m : c.moves) {
            movement(c.name, m.type, m.amount, m.deleted);
        }
        // Unpaid repairs stand in for the ledger only when it holds nothing live.
        repair(std::string(c.name) + "-r1", "Entregado", 100.0, 30.0, std::nullopt, 30, c.name);
        // 50 - 80 counts as 0 and isn't set against the first repair, so the fallback is 100 - 30
        // = 70 and not 40.
        repair(std::string(c.name) + "-r2", "Cancelado", 50.0, 80.0, std::nullopt, 30, c.name);
        repair(std::string(c.name) + "-r3", "Recibido", 500.0, 0.0, std::nullopt, 30, c.name);
    }
    commit();
    // If deleted repairs counted, this one would add 500 to the fallback.
    sql("UPDATE equipos SET is_deleted = 1 WHERE id LIKE '%-r3'");

    for (const Case& c : cases) {
        const auto found = repo.client(c.name);
        ASSERT_TRUE(found) << c.name;
        EXPECT_DOUBLE_EQ(found->debt, c.debt) << c.name;
    }
    // The false turns off the fallback to repairs but leaves a ledger balance alone, as the next
    // check shows.
    EXPECT_EQ(repo.client("repairs-only", "$", false)->debt, 0.0);
    EXPECT_EQ(repo.client("charge-payment", "$", false)->debt, 6.0);
}

TEST_F(ShopDb, ClientByIdentifier)
{
    customer("c1", "", "");
    customer("gone", "Borrado");
    commit();
    sql("UPDATE clientes SET nombre = NULL, telefono = NULL WHERE id = 'c1'");
    sql("UPDATE clientes SET is_deleted = 1 WHERE id = 'gone'");
    // A NULL name comes back as Cliente and a NULL phone as empty text.
    EXPECT_EQ(repo.client("c1", "€"), (ClientCandidate { "c1", "Cliente", "", 0.0, "€" }));
    // A deleted client and an unknown id give the same empty result.
    EXPECT_FALSE(repo.client("gone"));
    EXPECT_FALSE(repo.client("never"));
}

TEST_F(ShopDb, DebtorsLargestFirstWithTiesInDatabaseOrder)
{
    customer("a", "Ana");
    customer("b", "Beto");
    customer("c", "Carla");
    customer("d", "Dora");
    customer("e", "Eva");
    customer("gone", "Borrado");
    // Ana and Carla tie at 5.00, Beto owes 9.00, and Dora's 300 less 300 keeps her off the list.
    // Eva has no movements and owes 20.00 through her repair.
    movement("a", "CHARGE", 500);
    movement("b", "CHARGE", 900);
    movement("c", "CHARGE", 500);
    movement("d", "CHARGE", 300);
    movement("d", "PAYMENT", 300);
    // This is the largest sum, so a deleted client that got through would head the list.
    movement("gone", "CHARGE", 99900);
    repair("e-r", "Recibido", 20.0, 0.0, std::nullopt, 30, "e");
    commit();
    sql("UPDATE clientes SET is_deleted = 1 WHERE id = 'gone'");

    const auto ids = [](const std::vector<ClientCandidate>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) {
            out.push_back(c.client_id);
        }
        return out;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids(repo.debtors()), (Ids { "e", "b", "a", "c" }));
    // The limit cuts the list after sorting: Eva leads although the other three were added before
    // her.
    EXPECT_EQ(ids(repo.debtors("$", 2)), (Ids { "e", "b" }));
    // Without repairs Eva drops out. The 10000 is far above the number of clients, so it cuts
    // nothing here.
    EXPECT_EQ(ids(repo.debtors("$", 10000, false)), (Ids { "b", "a", "c" }));
    EXPECT_TRUE(repo.debtors("$", 0).empty());
    EXPECT_EQ(repo.debtors("RD$").front(), (ClientCandidate { "e", "Eva", "", 20.0, "RD$" }));
}

} // namespace
} // namespace qor::assistant
