/*
 * Pins down how typed amounts become minor units, how minor units are printed, and how customers
 * are saved, searched, listed and deleted along with what they owe. The database tests share one
 * fixture with a file, a hand-moved clock and a ledger service. A customer is saved first, then
 * repairs and movements are written, and a directory load books the repairs before it reports
 * balances. Many writes go in as raw SQL to play other programs, so expected figures come from
 * hand sums or plain queries. The last test applies the same balance rule to a generated shop.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "big_shop.hpp"
#include "core/business/customers.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "testing/present.hpp"

namespace qor::business {
namespace {

using persistence::ClienteDB;
using persistence::EquipoDB;

// One typed text with the amount it must give in hundredths, so "1,5" is paired with 150.
struct AmountCase
{
    // Becomes the suffix of the test's name, so GoogleTest needs it unique and made of letters,
    // digits or underscores only.
    const char* name;
    const char* typed;
    std::int64_t minor;
};

class AmountTyped : public ::testing::TestWithParam<AmountCase>
{
};

TEST_P(AmountTyped, BecomesMinorUnits)
{
    EXPECT_EQ(parse_amount_minor(GetParam().typed), GetParam().minor);
}

// 0.125 and 0.375 are exact in binary, so both are true ties at 12.5 and 37.5 hundredths. They go
// to the even neighbour, 12 and 38; rounding halves up would give 13 for the first. The last case
// is the largest amount shown to be accepted, 1e12 units or 1e14 hundredths.
INSTANTIATE_TEST_SUITE_P(Amounts,
    AmountTyped,
    ::testing::Values(AmountCase { "Comma", "1,5", 150 },
        AmountCase { "Point", "1.5", 150 },
        AmountCase { "Blanks", " 12 ", 1200 },
        AmountCase { "Exponent", "1e2", 10000 },
        AmountCase { "TieDown", "0,125", 12 },
        AmountCase { "TieUp", "0,375", 38 },
        AmountCase { "Trillion", "1000000000000", 100000000000000 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AmountTyped, RefusalsSayWhy)
{
    // Turns a refusal into its text. An accepted amount returns a word that matches no expected
    // message, so the comparison fails instead of passing unnoticed, and an exception of another
    // type still fails the test.
    const auto message = [](const char* typed) {
        try {
            (void)parse_amount_minor(typed);
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // "0,004" is positive as typed but is 0.4 hundredths, which rounds to 0, so the check has to
    // apply to the rounded amount. Empty text gets the same message as zero.
    for (const char* typed : { "", "0", "-5", "0,004" }) {
        EXPECT_EQ(message(typed), MSG_AMOUNT_NOT_POSITIVE) << typed;
    }
    // Separators for thousands are refused in either style rather than guessed at, and so are the
    // words a floating-point parser would take as numbers. The message repeats the text exactly as
    // typed.
    for (const char* typed : { "12abc", "1.234,56", "1,234.56", "inf", "nan" }) {
        EXPECT_EQ(message(typed), std::string("Importe no válido: ") + typed) << typed;
    }
    // Ten times the largest accepted case above, so the limit lies between the two. The next text,
    // with twenty digits, does not even fit 64 bits and must end in the same message.
    EXPECT_EQ(message("1e13"), MSG_AMOUNT_TOO_LARGE);
    EXPECT_EQ(message("99999999999999999999"), MSG_AMOUNT_TOO_LARGE);
}

TEST(MinorMoneyText, ExactAtEverySize)
{
    EXPECT_EQ(minor_money_text(0, "$"), "$0.00");
    EXPECT_EQ(minor_money_text(123450, "$"), "$1,234.50");
    // The minus sign goes between the symbol and the digits.
    EXPECT_EQ(minor_money_text(-2500, "$"), "$-25.00");
    EXPECT_EQ(minor_money_text(7, "RD$"), "RD$0.07");
    // A double holds about 16 digits, so passing through one would spoil the last places here. The
    // smallest value needs care of its own: its positive counterpart does not fit 64 bits, so it
    // cannot simply be negated before printing.
    EXPECT_EQ(minor_money_text(INT64_MAX, "$"), "$92,233,720,368,547,758.07");
    EXPECT_EQ(minor_money_text(INT64_MIN, "$"), "$-92,233,720,368,547,758.08");
}

TEST(FilterCustomers, NameOrPhoneAsStored)
{
    // The fields are id, name, phone and address. Results are positions in this list and not ids,
    // so position 0 is the row with id "1".
    const std::vector<CustomerRow> rows {
        { "1", "Ana", "809-555-0101", "Calle Ana" },
        { "2", "Mariana", "", "" },
        { "3", "SUSANA", "8095550101", "" },
        { "4", "José", "", "" },
        { "5", "", "555 0101", "" },
    };
    using Ids = std::vector<std::size_t>;
    EXPECT_EQ(filter_customers(rows, ""), (Ids { 0, 1, 2, 3, 4 }));
    // Matches anywhere in the name and ignores case, which finds "Mariana" and "SUSANA" too. The
    // next two searches show that accents still count, while an accented capital matches its small
    // letter.
    EXPECT_EQ(filter_customers(rows, "ana"), (Ids { 0, 1, 2 }));
    EXPECT_EQ(filter_customers(rows, "jose"), Ids {});
    EXPECT_EQ(filter_customers(rows, "JOSÉ"), Ids { 3 });
    EXPECT_EQ(filter_customers(rows, "5550101"), Ids { 2 }) << "digits do not match a phone with dashes";
    // The blank at the end is part of the search. Were it trimmed, "555" would also find the
    // phones at positions 0 and 2.
    EXPECT_EQ(filter_customers(rows, "555 "), Ids { 4 });
    EXPECT_EQ(filter_customers(rows, "calle"), Ids {}) << "the address is not searched";
}

// Gives each test its own clock and ledger over the fixture's database. The clock has to stay
// declared above the ledger, because members are initialised in declaration order and the ledger
// is built from it.
class CustomersTest : public persistence::testing::DbTest
{
protected:
    ManualClock clock { make_datetime(2025, 6, 10, 12) };
    ClientLedgerService ledger { db->SessionLocal, clock };

    // Saves a customer and returns its id, which it finds again by name because saving returns
    // only a message. A name must therefore be used once per test, or the id may belong to another
    // row.
    std::string add(const std::string& nombre)
    {
        (void)save_customer(db->SessionLocal, { "", nombre, "809-555-0101", "" }, clock);
        auto s = session();
        return s.query<ClienteDB>().where(persistence::col("nombre") == nombre).first()->id;
    }
};

TEST_F(CustomersTest, AddEditDelete)
{
    // An empty id asks for a new customer and a filled one for an edit. A missing name is refused
    // before anything is stored, so the first row read below is Ana's.
    EXPECT_THROW((void)save_customer(db->SessionLocal, { "", "", "1", "x" }, clock), ValueError);
    EXPECT_EQ(save_customer(db->SessionLocal, { "", "Ana Pérez", " +1 809-555 ", "" }, clock), "Cliente agregado");
    auto s = session();
    const auto ana = s.query<ClienteDB>().first();
    ASSERT_TRUE(ana);
    // The phone is kept as typed, outer blanks included; nothing is tidied on the way in.
    EXPECT_EQ(ana->telefono, " +1 809-555 ");
    EXPECT_EQ(ana->createdAt, clock.local_now());
    EXPECT_EQ(ana->revision, 1);

    EXPECT_EQ(save_customer(db->SessionLocal, { ana->id, "Ana María", "", "Calle 8" }, clock), "Cliente actualizado");
    // Each check opens another session, so it does not lean on objects that an earlier session has
    // already loaded.
    auto s2 = session();
    const auto edited = qor::testing::present(s2.get<ClienteDB>(ana->id), "ClienteDB");
    EXPECT_EQ(edited->nombre, "Ana María");
    EXPECT_EQ(edited->direccion, "Calle 8");
    EXPECT_EQ(edited->revision, 2);

    delete_customer(db->SessionLocal, ana->id);
    delete_customer(db->SessionLocal, ana->id); // twice: the first stamp stays
    auto s3 = session();
    const auto deleted = qor::testing::present(s3.get<ClienteDB>(ana->id), "ClienteDB");
    EXPECT_TRUE(deleted->isDeleted.value_or(false));
    // Adding gives revision 1, the edit 2 and the first deletion 3. A second deletion that wrote
    // the row again would make it 4.
    EXPECT_EQ(deleted->revision, 3);
    // Deleting only marks the row: it can still be fetched by id, as above, but the list leaves it
    // out.
    EXPECT_TRUE(load_customers(s3).empty());
}

TEST_F(CustomersTest, EditingACustomerThatNoLongerExistsSaysSo)
{
    const std::string id = add("Luis");
    delete_customer(db->SessionLocal, id);
    // A deleted id and one that never existed must give the same message. Neither may fall through
    // to adding a new customer.
    for (const std::string& gone : { id, std::string("missing") }) {
        try {
            (void)save_customer(db->SessionLocal, { gone, "Otro", "", "" }, clock);
            ADD_FAILURE() << "saved " << gone;
        } catch (const LookupError& e) {
            EXPECT_EQ(e.what(), MSG_CLIENT_GONE);
        }
    }
    auto s = session();
    EXPECT_EQ(qor::testing::present(s.get<ClienteDB>(id), "ClienteDB")->nombre, "Luis");
}

TEST_F(CustomersTest, DirectoryListsNewestFirstWithBalancesOfBookedRepairs)
{
    const std::string older = add("Primero");
    // Sets the two creation times apart; with equal ones the order of the list would not be
    // settled.
    clock.advance(std::chrono::minutes(5));
    const std::string newer = add("Segundo");
    {
        // Stores only the repair, with no ledger movement. The balance expected further down
        // therefore exists only if the directory load books the charge and the deposit itself.
        auto s = session();
        EquipoDB repair;
        repair.id = "rep-1";
        repair.clientId = older;
        repair.marca = "Samsung";
        repair.modelo = "A10";
        repair.precio = 2500.0;
        repair.abono = 1000.0;
        s.add(repair);
        s.commit();
    }
    (void)ledger.add_movement(newer, "CREDIT", 2500);

    const std::vector<CustomerRow> rows = load_customer_directory(db->SessionLocal, ledger);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].nombre, "Segundo");
    // Credits lower a balance, so a customer with nothing but a credit of 2500 stands below zero.
    // Ledger amounts are in hundredths while repair prices are in whole units: 2500.0 less 1000.0
    // gives 150000 on the next line.
    EXPECT_EQ(rows[0].balance_minor, -2500);
    EXPECT_EQ(rows[1].balance_minor, 150000) << "the repair's charge less its deposit";
    EXPECT_EQ(rows[1].balance_minor, ledger.summary(older).balance_minor);

    // The sum of revisions serves as a fingerprint of the table: a second load that booked or
    // rewrote a movement would change it.
    const auto revisions = raw("SELECT SUM(revision) FROM client_account_movements");
    EXPECT_EQ(load_customer_directory(db->SessionLocal, ledger)[1].balance_minor, 150000);
    EXPECT_EQ(raw("SELECT SUM(revision) FROM client_account_movements"), revisions) << "nothing rewritten";
}

// Takes the expected order from the database's own sort instead of a written list. SQLite ranks
// NULL below numbers, numbers below text and text below blobs, so descending order starts with the
// blobs, even X'00', and ends with the row that has no time.
TEST_F(CustomersTest, DirectoryIsNewestFirstAsTheDatabaseRanksEveryStoredForm)
{
    // Creation times as other writers leave them: both text forms, numbers, a blob, none at all.
    const std::vector<std::pair<std::string, std::string>> stored {
        { "text", "'2025-01-02 10:00:00.000000'" },
        { "shorter text", "'2025-01-02 10:00:00'" },
        { "iso text", "'2025-01-02T10:00:00Z'" },
        { "accented text", "'\u00e9'" },
        { "integer", "20250103" },
        { "negative integer", "-4" },
        { "real", "20250102.5" },
        { "blob", "X'FF'" },
        { "blob below text", "X'00'" },
        { "none", "NULL" },
    };
    // The value is spliced into the statement as a literal, because its stored type is what
    // matters here. The name doubles as the id, and all ten values differ, so only one order is
    // right.
    for (const auto& [name, value] : stored) {
        (void)raw(
            "INSERT INTO clientes (id, nombre, normalizedName, normalizedPhone, created_at, is_deleted, revision) "
            "VALUES (?, ?, '', '', "
                + value + ", 0, 1)",
            { name, name });
    }
    persistence::Connection c(db->path());
    std::vector<std::string> expected;
    for (const auto& row : c.rows("SELECT id FROM clientes WHERE is_deleted IS 0 ORDER BY created_at DESC")) {
        expected.push_back(std::get<std::string>(row[0]));
    }
    auto s = session();
    std::vector<std::string> shown;
    for (const CustomerRow& row : load_customers(s)) {
        shown.push_back(row.id);
    }
    EXPECT_EQ(shown, expected);
}

// The charge and the payment nearly fill 64 bits each, yet they net to (max - 1) - max = -1.
// Charges and credits are totalled apart, so a total that overflows is refused even where the net
// would fit.
TEST_F(CustomersTest, BalancesCountTheLedgersKindsOnlyAndRefuseTotalsBeyond64Bits)
{
    const std::string ana = add("Ana");
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    (void)ledger.add_movement(ana, "CHARGE", max - 1);
    (void)ledger.add_movement(ana, "PAYMENT", max);
    {
        // A kind another writer stored counts in no balance.
        persistence::Connection c(db->path());
        // Written straight to the file with an unknown kind. Were its 5 counted on either side,
        // the balance below would be 4 or -6 instead of -1.
        c.exec("INSERT INTO client_account_movements (id, clientId, type, amountMinor, occurredAt, description, "
               "createdAt, updatedAt, isDeleted, revision) VALUES ('other', '"
            + ana
            + "', 'TRANSFER', 5, '2025-01-01 00:00:00.000000', '', '2025-01-01 00:00:00.000000', "
              "'2025-01-01 00:00:00.000000', 0, 1)");
    }
    auto s = session();
    EXPECT_EQ(load_balances(s).at(ana), -1);
    (void)ledger.add_movement(ana, "DEBIT", 2);
    // Charges are now (max - 1) + 2, one past the largest value, though the net balance would be
    // just 1.
    EXPECT_THROW((void)load_balances(s), DatabaseError) << "the charges leave 64 bits";
}

/// The directory's load over repairs and movements that every kind of writer changes in between.
class RepairBookingsTest : public CustomersTest
{
protected:
    // Runs while the fixture is being constructed, which works because the base class, with its
    // clock and ledger, is complete by then.
    std::string customer = add("Ana");

    // Writes the repair alone. Its charge and deposit are booked later, by the next load or by a
    // direct call to reconcile.
    void add_repair(const std::string& id, double precio, double abono)
    {
        auto s = session();
        EquipoDB repair;
        repair.id = id;
        repair.clientId = customer;
        repair.marca = "Samsung";
        repair.modelo = "A10";
        repair.precio = precio;
        repair.abono = abono;
        s.add(repair);
        s.commit();
    }
    /// A write by another program on the same file, past this program's data layer.
    void outside(const std::string& sql)
    {
        persistence::Connection c(db->path());
        c.exec(sql);
    }
    /// The balance the directory shows for the customer after a load.
    std::int64_t shown_balance()
    {
        // This is more than a read: the load first books whatever is out of line, so tests call it
        // before they look at the movements.
        for (const CustomerRow& row : load_customer_directory(db->SessionLocal, ledger)) {
            if (row.id == customer) {
                return row.balance_minor;
            }
        }
        // Means the customer is not listed. The balances expected in these tests are otherwise
        // positive, so the two cannot be confused.
        return -1;
    }
    /// The live amount booked for the repair's source, -1 when none.
    std::int64_t booked(const std::string& repair, const char* source)
    {
        // Summing makes a charge booked twice show up as double the amount, and -1 keeps "no live
        // row" apart from a live row of zero.
        return std::get<std::int64_t>(raw("SELECT COALESCE(SUM(amountMinor), -1) FROM client_account_movements "
                                          "WHERE sourceId = ? AND sourceType = ? AND isDeleted = 0",
            { repair, std::string(source) }));
    }
    std::int64_t movements()
    {
        return std::get<std::int64_t>(raw("SELECT COUNT(*) FROM client_account_movements WHERE isDeleted = 0"));
    }
    // Does not filter on deletion, so it also finds a withdrawn charge. That is how the test can
    // tell a revived row from a replacement.
    std::string charge_id(const std::string& repair)
    {
        return persistence::testing::text(
            raw("SELECT id FROM client_account_movements WHERE sourceId = ? AND sourceType = 'REPAIR'", { repair }));
    }
};

TEST_F(RepairBookingsTest, EveryLoadBooksWhatAnyWriterLeftOutOfLine)
{
    add_repair("rep-1", 2500.0, 1000.0);
    add_repair("rep-2", 800.0, 0.0);
    // 250000 less 100000 for the first repair, plus 80000 for the second. The three movements are
    // two charges and one deposit, as a deposit of zero gets no row.
    EXPECT_EQ(shown_balance(), 230000);
    EXPECT_EQ(movements(), 3);
    // A charge withdrawn through the ledger is revived: the same row, live again.
    const std::string charge = charge_id("rep-1");
    ledger.soft_delete(charge);
    EXPECT_EQ(shown_balance(), 230000);
    EXPECT_EQ(booked("rep-1", "REPAIR"), 250000);
    EXPECT_EQ(charge_id("rep-1"), charge);

    // One write and the state a load must reach after it. The steps build on each other, so moving
    // or removing one changes the figures expected of those after it.
    struct Change
    {
        const char* name;
        std::function<void()> write;
        std::int64_t balance;
        std::int64_t charge_rep1;
        std::int64_t live_movements;
    };
    const std::vector<Change> changes {
        { "DepositAmountRewrittenOutside",
            [&] {
                // Halving the deposit would leave 280000 owed; the load must set it back to the
                // repair's own 1000.0.
                outside("UPDATE client_account_movements SET amountMinor = 50000 WHERE sourceId = 'rep-1' AND "
                        "sourceType = 'REPAIR_DEPOSIT'");
            },
            230000,
            250000,
            3 },
        { "ChargeRowRemovedOutright",
            [&] { outside("DELETE FROM client_account_movements WHERE id = '" + charge + "'"); },
            230000,
            250000,
            3 },
        { "ChargeMovedToAnotherCustomerAndRenamed",
            [&] {
                // Moving the 80000 charge away would leave Ana owing 150000. The load has to
                // return it to the repair's customer and not book a second one, hence still three
                // movements.
                const std::string other = add("Otro");
                outside("UPDATE client_account_movements SET clientId = '" + other
                    + "', description = 'Otra cosa' WHERE sourceId = 'rep-2'");
            },
            230000,
            250000,
            3 },
        { "ZeroDepositRevivedOutside",
            [&] {
                // The second repair has no deposit, so this live row of 500 matches nothing. The
                // load must withdraw it, or the balance would be 229500 with four movements.
                outside(
                    "INSERT INTO client_account_movements (id, clientId, type, amountMinor, occurredAt, "
                    "description, sourceType, sourceId, createdAt, updatedAt, isDeleted, revision) VALUES ('dep-2', '"
                    + customer
                    + "', 'PAYMENT', 500, '2025-01-01 00:00:00.000000', 'Abono de recepción', 'REPAIR_DEPOSIT', "
                      "'rep-2', '2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000', 0, 1)");
            },
            230000,
            250000,
            3 },
        { "ProgramChangesPrice",
            [&] {
                auto s = session();
                s.get<EquipoDB>("rep-1")->precio = 3000.0;
                s.commit();
            },
            280000,
            300000,
            3 },
        { "OutsideWriterChangesPrice",
            [&] { outside("UPDATE equipos SET precio = 3500 WHERE id = 'rep-1'"); },
            330000,
            350000,
            3 },
        { "OutsideWriterInsertsRepair",
            [&] {
                // A price of 100 with no deposit adds 10000 and a single movement, the fourth.
                outside("INSERT INTO equipos (id, clientId, marca, modelo, precio, abono, is_deleted, revision) "
                        "VALUES ('rep-3', '"
                    + customer + "', 'LG', 'K10', 100, 0, 0, 1)");
            },
            340000,
            350000,
            4 },
        { "RepairsOfADeletedCustomerAreLeftAsTheyAre",
            [&] {
                // While the customer is deleted the new price is not booked, so the charge stays
                // at 350000. Restoring the customer in the next step lets it reach 400000.
                outside("UPDATE clientes SET is_deleted = 1 WHERE id = '" + customer + "'");
                outside("UPDATE equipos SET precio = 4000 WHERE id = 'rep-1'");
            },
            -1,
            350000,
            4 },
        { "CustomerRestoredBooksItsRepairs",
            [&] { outside("UPDATE clientes SET is_deleted = 0 WHERE id = '" + customer + "'"); },
            390000,
            400000,
            4 },
        { "DeletedRepairKeepsItsMovements",
            [&] { outside("UPDATE equipos SET is_deleted = 1, precio = 9000 WHERE id = 'rep-3'"); },
            390000,
            400000,
            4 },
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.write();
        // Has to come first, since it performs the load whose results the following checks read.
        EXPECT_EQ(shown_balance(), change.balance);
        EXPECT_EQ(booked("rep-1", "REPAIR"), change.charge_rep1);
        EXPECT_EQ(movements(), change.live_movements) << "each repair's charge and deposit booked once";
        EXPECT_EQ(ledger.reconcile_live_repairs(), 0) << "the load left nothing to book";
    }
}

TEST_F(RepairBookingsTest, ARepairChangedWhileBookingIsBookedAtTheNextLoad)
{
    add_repair("rep-1", 2500.0, 0.0);
    // Another writer changes the repair inside the booking's own transaction, after it was read.
    persistence::SessionFactory racing_sessions(db->SessionLocal.engine_ptr());
    // Limits the interference to the first flush, so that the later load finds a price that no
    // longer moves.
    bool changed = false;
    (void)racing_sessions.listen_before_flush([&changed](persistence::Session& s, persistence::FlushContext&) {
        if (!changed) {
            changed = true;
            (void)s.execute("UPDATE equipos SET precio = 2600 WHERE id = 'rep-1'");
        }
    });
    ClientLedgerService racing { racing_sessions, clock };
    // Counts one booking, made from the 2500 read earlier. The next load must notice the 2600 now
    // stored and correct the charge.
    EXPECT_EQ(racing.reconcile_live_repairs(), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(shown_balance(), 260000) << "the change is not lost";
    EXPECT_EQ(booked("rep-1", "REPAIR"), 260000);
    EXPECT_EQ(ledger.reconcile_live_repairs(), 0);
}

TEST(CustomerDirectoryOverAGeneratedShop, EveryLoadShowsTheBalancesTheLedgerHoldsWhoeverWroteIt)
{
    qor::testing::TempDir dir;
    big_shop::ShopOptions options;
    options.size = big_shop::ShopSize {}.scaled(0.1);
    // The clock below stands at the following morning, after the shop's last day.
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

    // The rule in one aggregate over the file as the load left it: every live customer with its live charges less
    // its live credits, and the creation times newest first.
    const auto check_load = [&] {
        // The load comes before the queries because it may book movements, and the aggregate must
        // see the file after that.
        const std::vector<CustomerRow> rows = load_customer_directory(db.SessionLocal, ledger);
        std::map<std::string, std::pair<persistence::Value, std::int64_t>> owed;
        // Unknown kinds yield NULL, which SUM skips. The deletion test belongs to the join
        // condition: in WHERE it would drop customers who have no live movement, although they
        // must be listed with 0.
        for (const auto& row : c.rows("SELECT c.id, c.created_at, COALESCE(SUM(CASE WHEN m.type IN ('CHARGE', "
                                      "'DEBIT', 'ADJUSTMENT_DEBIT') THEN m.amountMinor WHEN m.type IN ('CREDIT', "
                                      "'ADJUSTMENT_CREDIT', 'PAYMENT') THEN -m.amountMinor END), 0) FROM clientes c "
                                      "LEFT JOIN client_account_movements m ON m.clientId = c.id AND m.isDeleted = 0 "
                                      "WHERE c.is_deleted IS 0 GROUP BY c.id")) {
            owed[std::get<std::string>(row[0])] = { row[1], std::get<std::int64_t>(row[2]) };
        }
        // Compares creation times rather than ids, because customers created at the same moment
        // may be listed in either order.
        std::vector<persistence::Value> newest_first;
        for (const auto& row :
            c.rows("SELECT created_at FROM clientes WHERE is_deleted IS 0 ORDER BY created_at DESC")) {
            newest_first.push_back(row[0]);
        }
        ASSERT_EQ(rows.size(), owed.size());
        std::vector<persistence::Value> shown_order;
        std::size_t wrong = 0;
        for (const CustomerRow& row : rows) {
            const auto found = owed.find(row.id);
            ASSERT_NE(found, owed.end()) << row.id;
            shown_order.push_back(found->second.first);
            if (row.balance_minor != found->second.second) {
                ADD_FAILURE() << row.id << " shows " << row.balance_minor << ", owes " << found->second.second;
                // Stops at the fifth wrong balance so that one broken rule does not flood the
                // output. The assertion leaves only the lambda, and the test goes on.
                ASSERT_LT(++wrong, 5U);
            }
        }
        EXPECT_EQ(shown_order, newest_first);
        // Counts the repairs that lack a matching live charge, so the result must be 0. Repairs
        // priced at 0 are left out, as they need no charge.
        EXPECT_EQ(c.rows("SELECT COUNT(*) FROM equipos e JOIN clientes c ON c.id = e.clientId AND c.is_deleted IS 0 "
                         "WHERE e.is_deleted = 0 AND e.precio > 0 AND NOT EXISTS (SELECT 1 FROM "
                         "client_account_movements m WHERE m.sourceType = 'REPAIR' AND m.sourceId = e.id AND "
                         "m.isDeleted = 0 AND m.clientId = e.clientId AND m.amountMinor = CAST(ROUND(e.precio * 100) "
                         "AS INTEGER))")[0][0],
            persistence::Value(std::int64_t { 0 }))
            << "every live repair of a listed customer is charged to that customer at its price";
        EXPECT_EQ(ledger.reconcile_live_repairs(), 0) << "the load left nothing to book";
    };
    {
        SCOPED_TRACE("as generated");
        check_load();
    }
    // Writers past the ledger: new prices, withdrawn deposits, charges gone from the file or moved to another
    // customer, payments and charges another program booked, a customer deleted with its movements left.
    c.exec("UPDATE equipos SET precio = precio + 1 WHERE rowid % 10 = 0");
    // The remainders of rowid pick a scattered share of rows that is the same for the same file.
    c.exec("UPDATE client_account_movements SET isDeleted = 1 WHERE sourceType = 'REPAIR_DEPOSIT' AND rowid % 7 = 0");
    c.exec("DELETE FROM client_account_movements WHERE sourceType = 'REPAIR' AND rowid % 11 = 0");
    c.exec("UPDATE client_account_movements SET clientId = (SELECT id FROM clientes ORDER BY rowid LIMIT 1) WHERE "
           "sourceType = 'REPAIR' AND rowid % 19 = 0");
    // These rows name no source, so the load must leave them alone and count them. Row 13 gets a
    // payment of 39 and row 26 a debit of 78.
    c.exec("INSERT INTO client_account_movements (id, clientId, type, amountMinor, occurredAt, description, createdAt, "
           "updatedAt, isDeleted, revision) SELECT 'outside-' || id, id, CASE WHEN rowid % 2 THEN 'PAYMENT' ELSE "
           "'DEBIT' END, rowid * 3, '2026-03-31 10:00:00.000000', '', '2026-03-31 10:00:00.000000', "
           "'2026-03-31 10:00:00.000000', 0, 1 FROM clientes WHERE rowid % 13 = 0");
    c.exec("UPDATE clientes SET is_deleted = 1 WHERE rowid % 17 = 0");
    {
        SCOPED_TRACE("after other writers, booked by the load");
        check_load();
    }
    {
        SCOPED_TRACE("again, with nothing to book");
        check_load();
    }
}

} // namespace
} // namespace qor::business
