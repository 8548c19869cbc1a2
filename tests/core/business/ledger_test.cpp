#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "big_shop.hpp"
#include "core/business/ledger.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"

namespace qor::business {
namespace {

using persistence::ClientAccountMovementDB;
using persistence::ClienteDB;
using persistence::EquipoDB;

MovementDetails described(std::string text)
{
    MovementDetails details;
    details.description = std::move(text);
    return details;
}

MovementDetails occurred(DateTime when)
{
    MovementDetails details;
    details.occurred_at = when;
    return details;
}

MovementDetails sourced(std::string type, std::string id)
{
    MovementDetails details;
    details.source_type = std::move(type);
    details.source_id = std::move(id);
    return details;
}

// ---------------------------------------------------------------------------------------------------
// The one conversion to minor units

struct MinorCase
{
    const char* name;
    std::optional<double> major;
    std::int64_t minor;
};

class MinorUnits : public ::testing::TestWithParam<MinorCase>
{
};

TEST_P(MinorUnits, RoundHalfToEven)
{
    EXPECT_EQ(to_minor_units(GetParam().major), GetParam().minor);
}

INSTANTIATE_TEST_SUITE_P(Ledger,
    MinorUnits,
    ::testing::Values(MinorCase { "Missing", std::nullopt, 0 },
        MinorCase { "Zero", 0.0, 0 },
        MinorCase { "Plain", 150.5, 15050 },
        MinorCase { "TieDown", 0.125, 12 },
        MinorCase { "TieUp", 0.375, 38 },
        MinorCase { "NegativeTie", -0.125, -12 },
        MinorCase { "Negative", -20.0, -2000 },
        MinorCase { "Large", 1e13, 1'000'000'000'000'000 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MinorUnitsRefused, NonFiniteAndHugeAmounts)
{
    for (const double bad :
        { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e16, 1e300 }) {
        try {
            (void)to_minor_units(bad);
            ADD_FAILURE() << bad;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "El importe no es válido");
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The service over a real database

class LedgerTest : public persistence::testing::DbTest
{
protected:
    LedgerTest()
        : clock(make_datetime(2026, 3, 1, 15, 0, 0), std::chrono::minutes(-240))
        , ledger(db->SessionLocal, clock)
    {
    }

    std::string add_client(bool deleted = false)
    {
        auto s = session();
        ClienteDB client;
        client.id = uuid::uuid4();
        client.set_nombre("Ana");
        client.isDeleted = deleted;
        const std::string id = client.id;
        s.add(std::move(client));
        s.commit();
        return id;
    }

    std::string add_repair(std::optional<std::string> client_id, double precio, double abono)
    {
        auto s = session();
        EquipoDB repair;
        repair.id = uuid::uuid4();
        repair.clientId = std::move(client_id);
        repair.marca = "Samsung";
        repair.modelo = "A10";
        repair.precio = precio;
        repair.abono = abono;
        repair.recibimiento = make_datetime(2026, 2, 27, 9, 30, 0);
        const std::string id = repair.id;
        s.add(std::move(repair));
        s.commit();
        return id;
    }

    template <class Change> void change_repair(const std::string& id, Change change)
    {
        auto s = session();
        auto repair = qor::testing::present(s.get<EquipoDB>(id), "EquipoDB");
        change(*repair);
        s.commit();
    }

    /// Every movement of a repair's source, live or not.
    std::shared_ptr<ClientAccountMovementDB> source_row(const std::string& repair_id, std::string_view source)
    {
        auto s = session();
        return s.query<ClientAccountMovementDB>()
            .where(persistence::col("sourceId") == repair_id)
            .where(persistence::col("sourceType") == source)
            .first();
    }

    std::int64_t rows_of(const std::string& repair_id)
    {
        auto s = session();
        return s.query<ClientAccountMovementDB>().where(persistence::col("sourceId") == repair_id).count();
    }

    ManualClock clock;
    ClientLedgerService ledger;
};

TEST_F(LedgerTest, ManualMovementRefusals)
{
    const std::string client = add_client();
    struct Refusal
    {
        std::string client;
        std::string type;
        std::int64_t amount;
        std::string message;
    };
    for (const Refusal& refusal : std::vector<Refusal> {
             { client, "payment ", 100, "Tipo de movimiento no válido: PAYMENT " },
             { client, "", 100, "Tipo de movimiento no válido: " },
             { "no-such-client", "CHARGE", 0, "El importe debe ser mayor que cero." },
             { client, "CHARGE", -5, "El importe debe ser mayor que cero." },
             { "no-such-client", "CHARGE", 5, "El cliente no está disponible." },
             { add_client(true), "CHARGE", 5, "El cliente no está disponible." },
         }) {
        try {
            (void)ledger.add_movement(refusal.client, refusal.type, refusal.amount);
            ADD_FAILURE() << refusal.type;
        } catch (const ValueError& error) {
            EXPECT_EQ(error.what(), refusal.message);
        }
    }
    EXPECT_EQ(ledger.summary(client).movement_count, 0);
}

TEST_F(LedgerTest, ManualMovementIsStoredUpperCasedWithTrimmedDescription)
{
    const std::string client = add_client();
    const std::string id = ledger.add_movement(client, "payment", 2500, described("   "));
    const auto movements = ledger.list_movements(client);
    ASSERT_EQ(movements.size(), 1U);
    EXPECT_EQ(movements[0].id, id);
    EXPECT_EQ(movements[0].type, "PAYMENT");
    EXPECT_EQ(movements[0].amount_minor, 2500);
    EXPECT_EQ(movements[0].description, "");
    EXPECT_EQ(movements[0].occurred_at, clock.local_now());
    auto s = session();
    const auto row = qor::testing::present(s.get<ClientAccountMovementDB>(id), "ClientAccountMovementDB");
    EXPECT_EQ(row->createdAt, clock.local_now()); // local time, not UTC
    EXPECT_EQ(row->revision, 1);
}

TEST_F(LedgerTest, SourceDeduplicatesOnlyLiveRowsWithBothFields)
{
    const std::string client = add_client();
    const MovementDetails sale = sourced("SALE", "v-1");
    const std::string first = ledger.add_movement(client, "CHARGE", 100, sale);
    EXPECT_EQ(ledger.add_movement(client, "DEBIT", 999, sale), first);
    EXPECT_EQ(ledger.summary(client).movement_count, 1);

    ledger.soft_delete(first);
    ledger.soft_delete(first); // already deleted: nothing
    ledger.soft_delete("missing");
    const std::string third = ledger.add_movement(client, "CHARGE", 100, sale);
    EXPECT_NE(third, first);

    const MovementDetails no_id = sourced("SALE", "");
    EXPECT_NE(ledger.add_movement(client, "CHARGE", 1, no_id), ledger.add_movement(client, "CHARGE", 1, no_id));
    EXPECT_EQ(ledger.summary(client).movement_count, 3);
}

TEST_F(LedgerTest, RepairBooksChargeAndDepositOnce)
{
    const std::string client = add_client();
    const std::string repair = add_repair(client, 150.5, 50);
    ledger.record_repair(repair);
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 10050, 15050, 5000, 2 }));
    const auto charge = source_row(repair, SOURCE_REPAIR);
    const auto deposit = source_row(repair, SOURCE_REPAIR_DEPOSIT);
    ASSERT_TRUE(charge && deposit);
    EXPECT_EQ(charge->type, "CHARGE");
    EXPECT_EQ(charge->description, "Reparación Samsung A10");
    EXPECT_EQ(charge->occurredAt, make_datetime(2026, 2, 27, 9, 30, 0));
    EXPECT_EQ(deposit->type, "PAYMENT");
    EXPECT_EQ(deposit->description, "Abono de recepción");

    // Booking again with nothing changed writes nothing: same rows, same revisions.
    clock.advance(std::chrono::hours(1));
    ledger.record_repair(repair);
    EXPECT_EQ(rows_of(repair), 2);
    EXPECT_EQ(source_row(repair, SOURCE_REPAIR)->revision, charge->revision);
    EXPECT_EQ(source_row(repair, SOURCE_REPAIR_DEPOSIT)->revision, deposit->revision);

    // A changed price rewrites the same row.
    change_repair(repair, [](EquipoDB& r) { r.precio = 200.0; });
    ledger.record_repair(repair);
    const auto rewritten = source_row(repair, SOURCE_REPAIR);
    EXPECT_EQ(rewritten->id, charge->id);
    EXPECT_EQ(rewritten->amountMinor, 20000);
    EXPECT_EQ(rewritten->occurredAt, charge->occurredAt);
    EXPECT_GT(rewritten->revision.value_or(0), charge->revision.value_or(0));
}

TEST_F(LedgerTest, DepositWithdrawnAndRevived)
{
    const std::string client = add_client();
    const std::string repair = add_repair(client, 100, 30);
    ledger.record_repair(repair);
    const auto before = source_row(repair, SOURCE_REPAIR_DEPOSIT);

    change_repair(repair, [](EquipoDB& r) { r.abono = 0.0; });
    ledger.record_repair(repair);
    const auto withdrawn = source_row(repair, SOURCE_REPAIR_DEPOSIT);
    EXPECT_TRUE(withdrawn->isDeleted.value_or(false));
    EXPECT_EQ(withdrawn->deletedAt, clock.local_now());
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 10000, 10000, 0, 1 }));

    change_repair(repair, [](EquipoDB& r) { r.abono = 20.0; });
    ledger.record_repair(repair);
    const auto revived = source_row(repair, SOURCE_REPAIR_DEPOSIT);
    EXPECT_EQ(revived->id, before->id);
    EXPECT_FALSE(revived->isDeleted.value_or(true));
    EXPECT_FALSE(revived->deletedAt.has_value());
    EXPECT_EQ(revived->amountMinor, 2000);
    EXPECT_EQ(revived->occurredAt, before->occurredAt);
    EXPECT_EQ(rows_of(repair), 2);
}

TEST_F(LedgerTest, MovementsFollowTheRepairToItsNewCustomer)
{
    const std::string first = add_client();
    const std::string second = add_client();
    const std::string repair = add_repair(first, 10, 5);
    ledger.record_repair(repair);
    change_repair(repair, [&](EquipoDB& r) { r.clientId = second; });
    ledger.record_repair(repair);
    EXPECT_EQ(ledger.summary(first).movement_count, 0);
    EXPECT_EQ(ledger.summary(second), (LedgerSummary { second, 500, 1000, 500, 2 }));
}

TEST_F(LedgerTest, RepairsThatBookNothing)
{
    const std::string client = add_client();
    EXPECT_EQ(ledger.reconcile_client_repairs(client), 0);

    const std::string orphan = add_repair(std::nullopt, 10, 0);
    ledger.record_repair(orphan);
    ledger.record_repair("missing");
    EXPECT_EQ(rows_of(orphan), 0);

    // A repair booked earlier and then deleted, or left without customer, keeps its movements live.
    const std::string deleted = add_repair(client, 10, 0);
    const std::string unlinked = add_repair(client, 20, 0);
    ledger.record_repair(deleted);
    ledger.record_repair(unlinked);
    change_repair(deleted, [](EquipoDB& r) { r.isDeleted = true; });
    change_repair(unlinked, [](EquipoDB& r) { r.clientId.reset(); });
    ledger.record_repair(deleted);
    ledger.record_repair(unlinked);
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 3000, 3000, 0, 2 }));
}

TEST_F(LedgerTest, ReconcileBooksEveryLiveRepairIncludingThoseOfADeletedCustomer)
{
    const std::string client = add_client(true);
    add_repair(client, 1, 0);
    add_repair(client, 2, 1);
    const std::string deleted = add_repair(client, 4, 0);
    change_repair(deleted, [](EquipoDB& r) { r.isDeleted = true; });
    EXPECT_EQ(ledger.reconcile_client_repairs(client), 2);
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 200, 300, 100, 3 }));
}

TEST_F(LedgerTest, ReconcilingEveryLiveRepairBooksWhatEachRepairsOwnBookingWould)
{
    const std::string ana = add_client();
    const std::string luis = add_client();
    const std::string gone = add_client(true);
    const auto with = [&](const std::string& id, auto change) {
        change_repair(id, change);
        return id;
    };
    const std::string plain = add_repair(ana, 150.5, 50);
    const std::string ties = add_repair(ana, 0.125, 0.375);
    const std::string below_tie = add_repair(ana, 1.005, 0); // times 100 is 100.49999999999999
    const std::string negative = add_repair(ana, -5, 20);
    const std::string no_price = with(add_repair(ana, 1, 0), [](EquipoDB& r) { r.precio.reset(); });
    const std::string spaced = with(add_repair(luis, 10, 5), [](EquipoDB& r) {
        r.marca = "\u00a0Moto\u3000";
        r.modelo = "";
    });
    const std::string bare = with(add_repair(luis, 10, 0), [](EquipoDB& r) {
        r.marca.reset();
        r.modelo.reset();
    });
    const std::string large = add_repair(luis, 1e13, 0);
    const std::string of_deleted_customer = add_repair(gone, 100, 0);
    const std::string without_customer = add_repair(std::nullopt, 100, 0);
    const std::string deleted = with(add_repair(ana, 100, 0), [](EquipoDB& r) { r.isDeleted = true; });

    EXPECT_EQ(ledger.reconcile_live_repairs(), 7) << "every repair of a listed customer with something to book";

    struct Booked
    {
        const std::string& repair;
        std::string_view source;
        std::int64_t amount; // -1: no movement
        const char* description;
    };
    for (const Booked& row : { Booked { plain, SOURCE_REPAIR, 15050, "Reparación Samsung A10" },
             Booked { plain, SOURCE_REPAIR_DEPOSIT, 5000, "Abono de recepción" },
             Booked { ties, SOURCE_REPAIR, 12, "Reparación Samsung A10" },
             Booked { ties, SOURCE_REPAIR_DEPOSIT, 38, "Abono de recepción" },
             Booked { below_tie, SOURCE_REPAIR, 100, "Reparación Samsung A10" },
             Booked { below_tie, SOURCE_REPAIR_DEPOSIT, -1, "" },
             Booked { negative, SOURCE_REPAIR, -1, "" },
             Booked { negative, SOURCE_REPAIR_DEPOSIT, 2000, "Abono de recepción" },
             Booked { no_price, SOURCE_REPAIR, -1, "" },
             Booked { spaced, SOURCE_REPAIR, 1000, "Reparación Moto" },
             Booked { bare, SOURCE_REPAIR, 1000, "Reparación" },
             Booked { large, SOURCE_REPAIR, 1'000'000'000'000'000, "Reparación Samsung A10" },
             Booked { of_deleted_customer, SOURCE_REPAIR, -1, "" },
             Booked { without_customer, SOURCE_REPAIR, -1, "" },
             Booked { deleted, SOURCE_REPAIR, -1, "" } }) {
        SCOPED_TRACE(std::string(row.source) + " of " + row.repair);
        const auto movement = source_row(row.repair, row.source);
        if (row.amount < 0) {
            EXPECT_FALSE(movement);
            continue;
        }
        ASSERT_TRUE(movement);
        EXPECT_EQ(movement->amountMinor, row.amount);
        EXPECT_EQ(movement->description, row.description);
        EXPECT_EQ(movement->type, row.source == SOURCE_REPAIR ? "CHARGE" : "PAYMENT");
        EXPECT_EQ(movement->occurredAt, make_datetime(2026, 2, 27, 9, 30, 0)) << "the repair's reception";
        EXPECT_EQ(movement->createdAt, clock.local_now());
        EXPECT_FALSE(movement->isDeleted.value_or(true));
        EXPECT_EQ(movement->revision, 1);
    }

    // Each customer's own re-booking, repair by repair, finds nothing left to write, and neither does the next
    // reconciliation: both rules leave the same ledger.
    const auto revisions = [this] {
        return persistence::testing::text(raw("SELECT COUNT(*) || '/' || SUM(revision) FROM client_account_movements"));
    };
    const auto before = revisions();
    clock.advance(std::chrono::hours(2));
    for (const std::string& client : { ana, luis }) {
        (void)ledger.reconcile_client_repairs(client);
    }
    EXPECT_EQ(revisions(), before);
    EXPECT_EQ(ledger.reconcile_live_repairs(), 0);
    EXPECT_EQ(revisions(), before);

    // What a booking repair by repair leaves after a change, the reconciliation leaves too.
    change_repair(plain, [](EquipoDB& r) { r.abono = 0.0; });
    change_repair(spaced, [&](EquipoDB& r) { r.clientId = ana; });
    EXPECT_EQ(ledger.reconcile_live_repairs(), 2);
    EXPECT_TRUE(source_row(plain, SOURCE_REPAIR_DEPOSIT)->isDeleted.value_or(false));
    EXPECT_EQ(source_row(plain, SOURCE_REPAIR_DEPOSIT)->deletedAt, clock.local_now());
    EXPECT_EQ(source_row(spaced, SOURCE_REPAIR)->clientId, ana);
    const auto after = revisions();
    for (const std::string& client : { ana, luis }) {
        (void)ledger.reconcile_client_repairs(client);
    }
    EXPECT_EQ(revisions(), after);
}

TEST_F(LedgerTest, ReconcilingRefusesAnAmountBeyondAnyShopsMoneyAndWritesNothing)
{
    const std::string client = add_client();
    (void)add_repair(client, 10, 0);
    const std::string huge = add_repair(client, 10, 0);
    change_repair(huge, [](EquipoDB& r) { r.precio = 1e300; });
    try {
        (void)ledger.reconcile_live_repairs();
        ADD_FAILURE() << "booked";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "El importe no es válido");
    }
    EXPECT_EQ(ledger.summary(client).movement_count, 0);
}

TEST(LedgerOverAGeneratedShop, ReconcilingEveryRepairLeavesWhatBookingEachRepairWould)
{
    qor::testing::TempDir dir;
    big_shop::ShopOptions options;
    options.size = big_shop::ShopSize {}.scaled(0.1);
    options.last_day = "2026-03-31";
    const auto protector = std::make_shared<platform::MemorySecretProtector>();
    options.protector = protector;
    const big_shop::ShopFacts facts = big_shop::generate_shop(dir.path() / "shop", options);
    persistence::Database db(facts.database.string(), protector);
    std::ostringstream log;
    db.init_db(log);
    const ManualClock clock(make_datetime(2026, 4, 1, 9));
    ClientLedgerService ledger(db.SessionLocal, clock);
    persistence::Connection c(db.path());
    const auto ledger_rows = [&c] {
        std::ostringstream out;
        for (const auto& row : c.rows("SELECT id, clientId, type, amountMinor, description, isDeleted, deletedAt, "
                                      "revision FROM client_account_movements ORDER BY id")) {
            for (const auto& cell : row) {
                out << persistence::value_text(cell) << ',';
            }
            out << '\n';
        }
        return out.str();
    };
    const std::string generated = ledger_rows();
    EXPECT_EQ(ledger.reconcile_live_repairs(), 0) << "the shop's ledger holds what the program books";
    EXPECT_EQ(ledger_rows(), generated);

    // Writers past the ledger: new prices, withdrawn deposits, charges gone from the file.
    c.exec("UPDATE equipos SET precio = precio + 1 WHERE rowid % 10 = 0");
    c.exec("UPDATE client_account_movements SET isDeleted = 1 WHERE sourceType = 'REPAIR_DEPOSIT' AND rowid % 7 = 0");
    c.exec("DELETE FROM client_account_movements WHERE sourceType = 'REPAIR' AND rowid % 11 = 0");
    EXPECT_GT(ledger.reconcile_live_repairs(), facts.repairs / 10);
    const std::string reconciled = ledger_rows();
    // Each listed customer's own re-booking, repair by repair, finds nothing left to write.
    for (const auto& row : c.rows("SELECT id FROM clientes WHERE is_deleted IS 0")) {
        (void)ledger.reconcile_client_repairs(std::get<std::string>(row[0]));
    }
    EXPECT_EQ(ledger_rows(), reconciled);
    EXPECT_EQ(ledger.reconcile_live_repairs(), 0);
}

TEST_F(LedgerTest, TheReconcilingReadGivesTheBalancesOnlyWhileTheyHold)
{
    const std::string ana = add_client();
    const std::string luis = add_client();
    const std::string gone = add_client();
    (void)add_repair(ana, 25, 10);
    (void)ledger.add_movement(luis, "CHARGE", 700);
    (void)ledger.add_movement(luis, "ADJUSTMENT_CREDIT", 200);
    (void)ledger.add_movement(gone, "DEBIT", 50);
    (void)raw("UPDATE clientes SET is_deleted = 1 WHERE id = ?", { gone });
    const std::string paid = ledger.add_movement(luis, "PAYMENT", 100);
    ledger.soft_delete(paid);

    // The repair's charge and deposit are booked first: balances summed before that would miss them.
    EXPECT_EQ(ledger.reconcile_live_repairs_summed(), (ReconciledLedger { 1, std::nullopt }));
    // Every customer with movements of the ledger's kinds, the deleted one too; the withdrawn payment counts not.
    EXPECT_EQ(ledger.reconcile_live_repairs_summed(),
        (ReconciledLedger { 0, CustomerBalances { { ana, 1500 }, { luis, 500 }, { gone, 50 } } }));

    // A balance beyond 64 bits is left to the caller's own read, which refuses it; the booking still happens.
    (void)ledger.add_movement(luis, "CHARGE", std::numeric_limits<std::int64_t>::max());
    (void)add_repair(ana, 5, 0);
    EXPECT_EQ(ledger.reconcile_live_repairs_summed(), (ReconciledLedger { 1, std::nullopt }));
    EXPECT_EQ(ledger.reconcile_live_repairs_summed(), (ReconciledLedger { 0, std::nullopt }));
    EXPECT_EQ(ledger.summary(ana).balance_minor, 2000);
}

TEST_F(LedgerTest, SumsReadBeforeAnotherWriterBookedTheRepairAreNotGivenAsTheBalances)
{
    const std::string ana = add_client();
    const std::string repair = add_repair(ana, 25, 10);
    ledger.record_repair(repair);
    // Withdrawn, so that the reconciling read lists the repair; the writer below books it back first.
    (void)raw("UPDATE client_account_movements SET isDeleted = 1, deletedAt = '2026-03-01 10:00:00'");
    auto writer = session();
    writer.ensure_write_transaction();
    auto reconciled = std::async(std::launch::async, [this] {
        ClientLedgerService own(db->SessionLocal, clock);
        return own.reconcile_live_repairs_summed();
    });
    // Time for its read, taken outside the lock; its booking then waits for the writer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)writer.connection().execute("UPDATE client_account_movements SET isDeleted = 0, deletedAt = NULL");
    writer.commit();
    // It had to book but found the booking made: what it summed holds no longer.
    EXPECT_EQ(reconciled.get(), (ReconciledLedger { 0, std::nullopt }));
    EXPECT_EQ(ledger.summary(ana).balance_minor, 1500);
}

TEST_F(LedgerTest, TotalsAtTheLimitsOf64Bits)
{
    const std::string client = add_client();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    (void)ledger.add_movement(client, "CHARGE", max - 1);
    (void)ledger.add_movement(client, "PAYMENT", max);
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, -1, max - 1, max, 2 }));
    (void)ledger.add_movement(client, "DEBIT", 2);
    EXPECT_THROW((void)ledger.summary(client), OverflowError);
}

TEST_F(LedgerTest, SimultaneousBookingsOfOneRepairKeepOneRowPerSource)
{
    const std::string client = add_client();
    const std::string repair = add_repair(client, 10, 5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            ClientLedgerService own(db->SessionLocal, clock);
            for (int n = 0; n < 5; ++n) {
                own.record_repair(repair);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(rows_of(repair), 2);
}

TEST_F(LedgerTest, SummaryAndListOrder)
{
    const std::string client = add_client();
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 0, 0, 0, 0 }));
    const DateTime same = make_datetime(2026, 1, 1);
    const std::string older = ledger.add_movement(client, "CHARGE", 700, occurred(same));
    clock.advance(std::chrono::seconds(1));
    const std::string newer = ledger.add_movement(client, "ADJUSTMENT_CREDIT", 200, occurred(same));
    const std::string latest = ledger.add_movement(client, "DEBIT", 50);
    {
        // Another writer of the table may store a type of its own: it only counts.
        auto s = session();
        ClientAccountMovementDB foreign;
        foreign.id = uuid::uuid4();
        foreign.clientId = client;
        foreign.type = "TRANSFER";
        foreign.amountMinor = 999;
        foreign.occurredAt = make_datetime(2025, 1, 1);
        s.add(std::move(foreign));
        s.commit();
    }
    const auto movements = ledger.list_movements(client);
    ASSERT_EQ(movements.size(), 4U);
    EXPECT_EQ(movements[0].id, latest);
    EXPECT_EQ(movements[1].id, newer);
    EXPECT_EQ(movements[2].id, older);
    EXPECT_EQ(ledger.summary(client), (LedgerSummary { client, 550, 750, 200, 4 }));
    EXPECT_TRUE(ledger.list_movements("nobody").empty());
}

} // namespace
} // namespace qor::business
