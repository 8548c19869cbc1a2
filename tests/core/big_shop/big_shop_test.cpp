/*
 * Generates shop databases with generate_shop and checks them against the program's own code. The
 * generator returns ShopFacts, and the tests compare these with SQL on the file and with what the
 * core services compute from it. To open a shop as the program does, a test copies the database
 * and runs init_db on the copy, so the two shops shared by the fixture stay as generated. Other
 * tests build shops of their own to check repeatability, refusals, a single family of rows, a shop
 * ending at a given moment and the scaling of sizes.
 */
#include "big_shop.hpp"

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/cuadres.hpp"
#include "core/business/finanzas.hpp"
#include "core/business/ledger.hpp"
#include "core/business/sale.hpp"
#include "core/business/status_board.hpp"
#include "core/business/workshop.hpp"
#include "core/imaging/imaging.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/migrations.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"

namespace qor::big_shop {
namespace {

namespace fs = std::filesystem;
using persistence::Connection;
using persistence::Value;
using persistence::value_text;

/// Small enough to generate in about a second under the sanitizers, large enough for every family to
/// span the years, every status and several days of cash summaries.
constexpr double TEST_SCALE = 0.02;
// Fixed, so that the dates and totals expected below do not depend on the day the tests run.
constexpr std::string_view LAST_DAY = "2026-03-10";

// Two calls with the same arguments describe the same shop, which the comparison of the two
// formats relies on. Each call returns its own object, so a test can change size, day or protector
// without touching another test.
ShopOptions test_options(FileFormat format = FileFormat::Current, std::uint64_t seed = 7)
{
    ShopOptions options;
    // At 0.02 the default 20,000 customers become 400 and the 250,000 sale lines become 5,000.
    options.size = ShopSize {}.scaled(TEST_SCALE);
    options.format = format;
    options.last_day = std::string(LAST_DAY);
    options.seed = seed;
    options.protector = std::make_shared<platform::MemorySecretProtector>();
    return options;
}

std::int64_t count_of(Connection& connection, const std::string& sql, const std::vector<Value>& params = {})
{
    // Takes the first cell of the first row and throws unless it is an integer. A SUM over no rows
    // is NULL, so a query that may match nothing needs COALESCE before it comes here.
    return std::get<std::int64_t>(connection.rows(sql, params).front().front());
}

// SQLite's SUM returns an integer when all its inputs are integers and a real otherwise, so both
// are accepted. Anything else, such as the NULL of a SUM over no rows, counts as 0.
double number_of(Connection& connection, const std::string& sql)
{
    const Value value = connection.rows(sql).front().front();
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    return std::holds_alternative<double>(value) ? std::get<double>(value) : 0.0;
}

/// Every row of every table of the file, in storage order.
std::map<std::string, std::vector<std::vector<Value>>> all_rows(const fs::path& database)
{
    Connection connection(database.string());
    std::map<std::string, std::vector<std::vector<Value>>> out;
    for (const auto& table : connection.rows("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string name = value_text(table[0]);
        // A table name cannot be bound as a parameter, so it is quoted into the text as an
        // identifier.
        out[name] = connection.rows("SELECT * FROM \"" + name + "\"");
    }
    return out;
}

/// One shop of each format for the read-only checks, generated on first use (each test runs in a process
/// of its own, so a test that needs neither pays for neither).
class BigShopTest : public ::testing::Test
{
protected:
    static const fs::path& shops_folder()
    {
        // A function-local static lives until the process ends, so the paths kept in the cached
        // ShopFacts stay valid for every test that shares the process.
        static const qor::testing::TempDir folder;
        return folder.path();
    }
    static const ShopFacts& current_shop()
    {
        static const ShopFacts facts = generate_shop(shops_folder() / "current", test_options());
        return facts;
    }
    // Uses the same seed and size as current_shop, so the rows of the two formats can be compared
    // with each other.
    static const ShopFacts& older_shop()
    {
        static const ShopFacts facts = generate_shop(shops_folder() / "older", test_options(FileFormat::Older));
        return facts;
    }

    /// A copy of a generated file in this test's own folder, opened by the program's start-up.
    std::unique_ptr<persistence::Database> open_copy(const fs::path& database)
    {
        // Only the database file is copied. Picture paths stored in its rows still point into the
        // generated shop's folder. copy_file throws when the target exists, so a test can call
        // this once.
        const fs::path copy = dir.path() / "qor_local.db";
        fs::copy_file(database, copy);
        // This protector is a different object from the one used for generating, so the device
        // locks open only if one instance can read what another protected.
        auto opened =
            std::make_unique<persistence::Database>(copy.string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream log;
        // init_db returns the schema version it reached. For an older file this call is also the
        // migration under test.
        EXPECT_EQ(opened->init_db(log), persistence::TARGET_SCHEMA_VERSION);
        return opened;
    }

    // gtest builds a new fixture object for each test, so each has its own folder. The database
    // and connections a test body holds are destroyed before this member.
    qor::testing::TempDir dir;
};

// Compares three things: the size asked for, the facts returned and the rows in the file. Then it
// checks rules between tables. A product's revision, for example, starts at 1 and grows by one for
// each sale line and by one more on deletion, so a deleted product with 3 lines must stand at 5.
TEST_F(BigShopTest, CurrentFileOpensWithTheProgramsStartAndHoldsWhatItsFactsSay)
{
    const ShopFacts& current = current_shop();
    const auto db = open_copy(current.database);
    Connection c(db->path());
    // Pairs each table with the count the facts give for it. The sync log must be empty: neither
    // generating nor opening the file fills it, which is the starting point the seeding test
    // needs.
    const std::vector<std::pair<std::string, std::int64_t>> counts = {
        { "clientes", current.customers },
        { "productos", current.products },
        { "telefonos", current.phones },
        { "equipos", current.repairs },
        { "ventas", current.sales },
        { "venta_items", current.sale_lines },
        { "client_account_movements", current.ledger_movements },
        { "revendedores", current.resellers },
        { "visual_inspections", current.inspections },
        { "visual_captures", current.inspection_captures },
        { "visual_damage_markers", current.damage_markers },
        { "facturas", current.invoices },
        { "cuadres", current.cash_summaries },
        { "cuadre_movements", current.cash_summary_movements },
        { "sync_operations", 0 },
    };
    // Comparing the facts with the request matters because a generator that wrote too few rows and
    // counted them correctly would still pass the table counts.
    const ShopSize asked = ShopSize {}.scaled(TEST_SCALE);
    EXPECT_EQ(current.customers, asked.customers);
    EXPECT_EQ(current.sales, asked.sales);
    EXPECT_EQ(current.sale_lines, asked.sale_lines);
    EXPECT_EQ(current.ledger_movements, asked.ledger_movements);
    EXPECT_EQ(current.inspections, asked.inspections);
    EXPECT_EQ(current.cash_summaries, asked.cash_summaries);
    for (const auto& [table, expected] : counts) {
        EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM " + table), expected) << table;
    }
    // Five years with both ends included: 2021-03-11 up to 2026-03-10.
    EXPECT_EQ(current.first_day, "2021-03-11");
    EXPECT_EQ(current.last_day, LAST_DAY);
    // The first ten characters of a stored moment are its date. This needs a sale on the very
    // first day and one on the very last.
    EXPECT_EQ(value_text(c.rows("SELECT MIN(fecha) FROM ventas").front()[0]).substr(0, 10), current.first_day);
    EXPECT_EQ(value_text(c.rows("SELECT MAX(fecha) FROM ventas").front()[0]).substr(0, 10), current.last_day);

    // Sums of the live rows.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM ventas WHERE is_deleted = 0"), current.live_sales);
    // EXPECT_DOUBLE_EQ accepts a difference of a few units in the last place, since SQLite and the
    // generator may add the amounts in a different order.
    EXPECT_DOUBLE_EQ(number_of(c, "SELECT SUM(totalVenta) FROM ventas WHERE is_deleted = 0"), current.sales_total);
    EXPECT_DOUBLE_EQ(number_of(c, "SELECT SUM(totalCosto) FROM ventas WHERE is_deleted = 0"), current.sales_cost);
    // The dates are compared as text. "2026-03-10 09:30:00" is longer than "2026-03-10" with the
    // same start, so it sorts after it and the whole day is included. No upper bound is needed
    // because no sale is later than that day.
    EXPECT_DOUBLE_EQ(
        number_of(
            c, "SELECT SUM(totalVenta) FROM ventas WHERE is_deleted = 0 AND fecha >= '" + std::string(LAST_DAY) + "'"),
        current.last_day_sales_total);
    EXPECT_GT(current.last_day_sales, 0);
    EXPECT_EQ(count_of(c, "SELECT SUM(cantidad) FROM productos WHERE is_deleted = 0"), current.product_units);
    // The three listed types add to what customers owe and every other type lowers it: a charge of
    // 500 and a payment of 200 leave 300. COALESCE turns the NULL of an empty ledger into the
    // integer that count_of needs.
    EXPECT_EQ(count_of(c,
                  "SELECT COALESCE(SUM(CASE WHEN type IN ('CHARGE', 'DEBIT', 'ADJUSTMENT_DEBIT') THEN amountMinor "
                  "ELSE -amountMinor END), 0) FROM client_account_movements WHERE isDeleted = 0"),
        current.ledger_balance_minor);
    EXPECT_DOUBLE_EQ(number_of(c, "SELECT SUM(saldo_actual) FROM revendedores"), current.reseller_receivable);
    std::map<std::string, std::int64_t> statuses;
    for (const auto& row : c.rows("SELECT estado, COUNT(*) FROM equipos WHERE is_deleted = 0 GROUP BY estado")) {
        statuses[value_text(row[0])] = std::get<std::int64_t>(row[1]);
    }
    // The maps must have the same keys as well as the same counts, and GROUP BY gives no row for a
    // status that no live repair has.
    EXPECT_EQ(statuses, current.repairs_by_status);
    for (const auto status : business::REPAIR_STATUSES) {
        // operator[] adds a missing status with 0, so the check fails with the status's name
        // instead of throwing. It also changes the map, so it has to come after the comparison
        // above.
        EXPECT_GT(statuses[std::string(status)], 0) << status;
    }

    // A sale is the sum of its lines, each priced from its product (retail or wholesale) at its cost.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM ventas v WHERE v.totalVenta <> (SELECT SUM(i.cantidad * i.precioUnitarioVenta) "
                  "FROM venta_items i WHERE i.ventaId = v.id) OR v.totalCosto <> (SELECT SUM(i.cantidad * "
                  "i.precioUnitarioCompra) FROM venta_items i WHERE i.ventaId = v.id)"),
        0);
    // A line keeps its own copy of the product's name, cost and price. Here the copies must equal
    // the product's present values, with descuento as the second allowed price.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM venta_items i JOIN productos p ON p.id = i.productoId WHERE "
                  "i.precioUnitarioCompra <> p.precioCompra OR i.precioUnitarioVenta NOT IN (p.precioVenta, "
                  "p.descuento) OR i.nombreProducto <> p.nombre"),
        0);
    // The join above drops a line whose product does not exist, so missing products need this
    // separate count.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM venta_items WHERE productoId NOT IN (SELECT id FROM productos)"), 0);
    // Every sale lowered its products' stock through an update: one revision per line.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM productos p WHERE p.revision - p.is_deleted <> 1 + (SELECT COUNT(*) FROM "
                  "venta_items i WHERE i.productoId = p.id)"),
        0);
    EXPECT_TRUE(c.rows("PRAGMA foreign_key_check").empty());

    // The program's stored date-time form everywhere it writes one.
    for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>> { { "clientes", "created_at" },
             { "ventas", "fecha" },
             { "venta_items", "updated_at" },
             { "equipos", "recibimiento" },
             { "client_account_movements", "occurredAt" },
             { "visual_captures", "capturedAt" },
             { "cuadres", "periodStart" },
             { "facturas", "fechaEmision" } }) {
        // The pattern is 26 characters wide, as in "2026-03-10 09:30:00.000000". Because every
        // part has a fixed width, text order is time order, and the MIN, MAX and >= queries on
        // these columns rely on that. A "T" between date and time would be counted as a mismatch.
        EXPECT_EQ(count_of(c,
                      "SELECT COUNT(*) FROM " + table + " WHERE " + column
                          + " NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
                            "[0-9][0-9][0-9][0-9][0-9][0-9]'"),
            0)
            << table << "." << column;
    }
}

TEST_F(BigShopTest, KeysLocksAndPhotosAreWhatTheProgramMakes)
{
    const ShopFacts& current = current_shop();
    const auto db = open_copy(current.database);
    Connection c(db->path());
    // The start's own recheck of the search keys changed nothing: every key is already the program's.
    std::int64_t accented = 0;
    // Recomputes both keys from the visible name and phone with the functions the program uses, so
    // a generator with normalizing rules of its own would fail here.
    for (const auto& row : c.rows("SELECT nombre, telefono, normalizedName, normalizedPhone, updated_at, revision FROM "
                                  "clientes")) {
        const std::string nombre = value_text(row[0]);
        const std::string telefono = value_text(row[1]);
        EXPECT_EQ(value_text(row[2]), persistence::normalize_client_name(nombre)) << nombre;
        EXPECT_EQ(value_text(row[3]), persistence::normalize_client_phone(telefono)) << telefono;
        EXPECT_EQ(std::get<std::int64_t>(row[5]), 1);
        // 0xC3 is the first UTF-8 byte of the letters from À to ÿ, so this counts names with
        // letters such as "ñ" or "á".
        accented += nombre.find('\xC3') != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(accented, 0);
    // The keys must be unique, not just the phones as written. Opening an older file links repairs
    // to customers by phone, which works only if a phone points to one customer.
    EXPECT_EQ(count_of(c, "SELECT COUNT(DISTINCT normalizedPhone) FROM clientes"), current.customers);
    // This check and the next make sure that some phones and names are untidy. Otherwise the key
    // checks above would only compare text that needed no normalizing.
    EXPECT_GT(count_of(c, "SELECT COUNT(*) FROM clientes WHERE telefono GLOB '*[+(]*'"), 0);
    EXPECT_GT(count_of(c, "SELECT COUNT(*) FROM clientes WHERE nombre <> trim(nombre) OR nombre LIKE '%  %'"), 0);

    // Every device lock is stored protected and opens to the intake's text.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM equipos WHERE password NOT LIKE 'qor-protected:v1:%'"), 0);
    auto session = db->SessionLocal();
    // Reading through the session gives the opened lock, whereas the SQL above sees the protected
    // text as stored.
    const auto repair = session.get<persistence::EquipoDB>(repair_id(0));
    ASSERT_TRUE(repair);
    EXPECT_FALSE(repair->passwordUnavailable);
    const std::string lock = repair->password.value_or("");
    // rfind with position 0 can match only at the start, so each of these is a "starts with" test.
    EXPECT_TRUE(lock == "Sin Bloqueo" || lock == "Sin Patrón" || lock.rfind("PIN: ", 0) == 0
        || lock.rfind("Pass: ", 0) == 0 || lock.rfind("Patrón: ", 0) == 0)
        << lock;
    session.close();

    // A tenth of the phones name a real picture where the stock screen keeps them; captures name theirs.
    std::int64_t photos = 0;
    for (const auto& row : c.rows("SELECT localImagePath FROM telefonos WHERE localImagePath <> ''")) {
        const fs::path path = value_text(row[0]);
        // The path leads to the folder the shop was generated in, not to the folder of the copy
        // that is open here.
        EXPECT_EQ(path.parent_path(), current.database.parent_path() / "media" / "products");
        EXPECT_FALSE(imaging::decode(read_file(path)).isNull()) << path;
        ++photos;
    }
    EXPECT_EQ(photos, current.phone_photos);
    // Adding 9 before dividing rounds the tenth up: 60 phones give 6 photos and 61 give 7.
    EXPECT_EQ(photos, (current.phones + 9) / 10);
    // DISTINCT decodes a picture once even when several captures name it with the same size.
    for (const auto& row : c.rows("SELECT DISTINCT localPath, width, height FROM visual_captures")) {
        const QImage image = imaging::decode(read_file(value_text(row[0])));
        EXPECT_EQ(image.width(), std::get<std::int64_t>(row[1]));
        EXPECT_EQ(image.height(), std::get<std::int64_t>(row[2]));
    }
    // The id stored beside the database must be the one in the facts, which the seeding test hands
    // to the sync engine.
    EXPECT_EQ(
        read_file(current.database.parent_path() / "LocalLink" / "windows_device_id.txt"), current.desktop_device_id);
}

TEST_F(BigShopTest, FiguresReadBackThroughCoreServicesFollowTheProgramsRules)
{
    const ShopFacts& current = current_shop();
    const auto db = open_copy(current.database);
    // Set to the evening of the shop's last day, so the services see the generated data as the
    // present.
    const ManualClock clock(make_datetime(2026, 3, 10, 18, 0));

    // Booking a repair again changes nothing: the ledger already holds what the program books for it.
    Connection c(db->path());
    // Joins the whole ledger into one text. With revision and updatedAt included, a movement that
    // is written again with the same amount still shows as a change.
    const auto ledger_rows = [&c] {
        std::ostringstream out;
        for (const auto& row : c.rows("SELECT id, amountMinor, type, isDeleted, revision, updatedAt FROM "
                                      "client_account_movements ORDER BY id")) {
            for (const auto& cell : row) {
                out << value_text(cell) << ',';
            }
        }
        return out.str();
    };
    business::ClientLedgerService ledger(db->SessionLocal, clock);
    const std::string before = ledger_rows();
    // Takes one repair in seven, at indexes 0, 7, 14 and so on.
    for (int i = 0; i < current.repairs; i += 7) {
        ledger.record_repair(repair_id(i));
    }
    EXPECT_EQ(ledger_rows(), before);
    std::int64_t balances = 0;
    // Adds up each customer's balance as the service computes it. The sum reaches the generator's
    // total only if every counted movement belongs to one of the customers numbered from 0.
    for (int i = 0; i < current.customers; ++i) {
        balances += ledger.summary(customer_id(i)).balance_minor;
    }
    EXPECT_EQ(balances, current.ledger_balance_minor);

    // Each stored daily cash summary is what the desktop computes for that day (its pending income is the
    // phone's reading at closing time, which today's states no longer give).
    const business::CuadreService cuadres(db->SessionLocal, dir.path() / "exports");
    const auto stored = c.rows("SELECT periodStart, salesIncome, salesCost, repairIncome, totalIncome, netProfit, "
                               "profitMargin, salesCount, repairCount, transactionCount, label FROM cuadres");
    // Fatal, because with no stored summaries the loop below would check nothing and pass.
    ASSERT_EQ(static_cast<std::int64_t>(stored.size()), current.cash_summaries);
    for (const auto& row : stored) {
        const auto start = parse_stored(value_text(row[0]));
        ASSERT_TRUE(start);
        // The report is computed afresh from sales and repairs for the day of periodStart, so the
        // stored figures are compared with an independent result.
        const auto report = cuadres.calculate(business::resolve_period("DAY", *start, {}, {}, clock));
        EXPECT_EQ(value_text(row[10]), report.period.label);
        EXPECT_DOUBLE_EQ(std::get<double>(row[1]), report.sales_income) << value_text(row[0]);
        EXPECT_DOUBLE_EQ(std::get<double>(row[2]), report.sales_cost);
        EXPECT_DOUBLE_EQ(std::get<double>(row[3]), report.repair_income);
        EXPECT_DOUBLE_EQ(std::get<double>(row[4]), report.total_income);
        EXPECT_DOUBLE_EQ(std::get<double>(row[5]), report.net_profit);
        EXPECT_DOUBLE_EQ(std::get<double>(row[6]), report.profit_margin);
        EXPECT_EQ(std::get<std::int64_t>(row[7]), report.sales_count);
        EXPECT_EQ(std::get<std::int64_t>(row[8]), report.repair_count);
        EXPECT_EQ(std::get<std::int64_t>(row[9]), report.transaction_count);
        // The query finds the summary by its start, so the count is right only while no two
        // summaries share a periodStart.
        EXPECT_EQ(count_of(c,
                      "SELECT COUNT(*) FROM cuadre_movements m JOIN cuadres q ON q.id = m.cuadreId WHERE "
                      "q.periodStart = ?",
                      { row[0] }),
            report.transaction_count);
    }

    // The finance screen's day is the last day's sales.
    const auto finance = business::compute_finance_period(
        business::load_finance_data(db->SessionLocal), "Día", make_datetime(2026, 3, 10));
    // The service's figure from the loaded data must meet the same total that the SQL sum for that
    // day gave.
    EXPECT_DOUBLE_EQ(finance.figures.ingreso_ventas, current.last_day_sales_total);

    // The workshop board sorts every live repair into the lane of its status.
    {
        auto session = db->SessionLocal();
        const auto board = business::load_board(session);
        // Several statuses can share a lane, so their counts are added up: two statuses with 3 and
        // 4 repairs in one lane make 7.
        std::array<std::int64_t, 4> expected {};
        for (const auto& [estado, count] : current.repairs_by_status) {
            expected[static_cast<std::size_t>(business::status_bucket(estado))] += count;
        }
        for (std::size_t lane = 0; lane < expected.size(); ++lane) {
            EXPECT_EQ(static_cast<std::int64_t>(board.lanes[lane].size()), expected[lane]) << lane;
        }
        const auto workshop = business::load_workshop(session);
        // The workshop list must hold the live repairs only, so it is compared with live_repairs
        // and not with repairs.
        EXPECT_EQ(static_cast<std::int64_t>(workshop.repairs.size()), current.live_repairs);
        EXPECT_FALSE(workshop.inspections.empty());
    }

    // The till sells from the generated stock: its update carries the revision it read.
    const auto product = db->get_db([](persistence::Session& session) {
        return session.query<persistence::ProductoDB>()
            .where(persistence::col("isDeleted") == false)
            .where(persistence::col("cantidad") > 2)
            .first();
    });
    // Fatal, as the product is dereferenced below. It has at least 3 units in stock, so selling 2
    // cannot run out.
    ASSERT_TRUE(product);
    business::SaleRequest request;
    // The line carries the product as it was read, including its revision.
    request.lines.push_back({ *product, 2 });
    const business::SaleService till(db->SessionLocal, clock);
    const auto sale = till.record_sale(request);
    EXPECT_DOUBLE_EQ(sale.sale.totalVenta.value_or(0), 2 * product->precioVenta.value_or(0));
    const auto after =
        db->get_db([&](persistence::Session& session) { return session.get<persistence::ProductoDB>(product->id); });
    EXPECT_EQ(after->cantidad.value_or(0), product->cantidad.value_or(0) - 2);
    // One sale line is one update: selling 2 units lowers the stock by 2 but raises the revision
    // by 1.
    EXPECT_EQ(after->revision.value_or(0), product->revision.value_or(0) + 1);
}

TEST_F(BigShopTest, TheProgramsSeedingLogsEveryRecordForThePhone)
{
    // Smaller than the suite's shop: logging a record costs far more than writing it.
    ShopOptions options = test_options();
    options.size = ShopSize {}.scaled(0.004);
    const ShopFacts facts = generate_shop(dir.path() / "shop", options);
    const auto db = open_copy(facts.database);
    Connection c(db->path());
    // Must be zero before the engine starts, or the counts below would not show that the engine
    // wrote the records.
    ASSERT_EQ(count_of(c, "SELECT COUNT(*) FROM sync_operations"), 0);
    {
        // What the program's first start does: the engine logs every record it does not know yet.
        auto attachments = std::make_shared<local_link::AttachmentStore>(dir.path() / "attachments");
        // Constructing the engine is what fills the log; nothing is called on it. It is destroyed
        // at the end of the block, before the log is read.
        const local_link::SyncEngine engine(db->SessionLocal, attachments, facts.desktop_device_id);
    }
    // Pairs the record type used in the log with its table. Both counts take every row, so records
    // marked as deleted must be logged as well.
    for (const auto& [kind, table] : std::vector<std::pair<std::string, std::string>> { { "client", "clientes" },
             { "product", "productos" },
             { "phone", "telefonos" },
             { "repair", "equipos" },
             { "reseller", "revendedores" },
             { "invoice", "facturas" },
             { "sale", "ventas" },
             { "clientAccountMovement", "client_account_movements" },
             { "cashClosure", "cuadres" },
             { "visualInspection", "visual_inspections" } }) {
        EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sync_operations WHERE recordType = ?", { kind }),
            count_of(c, "SELECT COUNT(*) FROM " + table))
            << kind;
    }
    // The pictures travel with their records: the phones' photos and the captures' images.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM sync_operations WHERE recordType = 'phone' AND payloadJson LIKE "
                  "'%\"imageAttachmentSha256\":\"%'"),
        count_of(c, "SELECT COUNT(*) FROM telefonos WHERE localImagePath <> '' AND is_deleted = 0"));
    // Counts the entries directly inside the attachment folder. The phones' photos and the
    // captures' images together must give one entry for each image file the generator wrote.
    EXPECT_EQ(static_cast<std::int64_t>(std::distance(fs::directory_iterator(dir.path() / "attachments"), {})),
        facts.image_files);
}

TEST_F(BigShopTest, OlderFileGetsEveryMigratedColumnFilledWhenTheProgramOpensIt)
{
    // The current shop is needed as well, because its repair links are the reference for those the
    // migration works out.
    const ShopFacts& current = current_shop();
    const ShopFacts& older = older_shop();
    // Opens the generated file directly, without init_db, so these checks see it as it was before
    // any migration. The copy made later leaves this file unchanged.
    Connection before(older.database.string());
    EXPECT_EQ(count_of(before, "PRAGMA user_version"), 0);
    // Column names are passed in lower case because column_names gives them that way: the column
    // clienteId of ventas is looked up as "clienteid".
    const auto missing = [&before](const std::string& table, const std::string& column) {
        return before.column_names(table).count(column) == 0;
    };
    for (const std::string table :
        { "clientes", "productos", "telefonos", "equipos", "ventas", "venta_items", "revendedores", "facturas" }) {
        for (const std::string column : { "created_at", "updated_at", "is_deleted", "revision", "origindeviceid" }) {
            EXPECT_TRUE(missing(table, column)) << table << "." << column;
        }
    }
    EXPECT_TRUE(missing("clientes", "normalizedname"));
    EXPECT_TRUE(missing("equipos", "clientid"));
    EXPECT_TRUE(missing("venta_items", "ventaid"));
    // The older file names this column venta_id where the current format has ventaId. Both exist
    // after opening, and a query below compares them.
    EXPECT_FALSE(missing("venta_items", "venta_id"));
    EXPECT_FALSE(missing("ventas", "clienteid"));
    EXPECT_FALSE(persistence::_table_exists(before, "client_account_movements"));
    EXPECT_EQ(count_of(before, "SELECT COUNT(*) FROM equipos WHERE password LIKE 'qor-protected:%'"), 0);
    // Counts cannot be negative, so a sum of 0 means that each of the three is 0.
    EXPECT_EQ(older.ledger_movements + older.inspections + older.cash_summaries, 0);
    EXPECT_EQ(older.repairs, ShopSize {}.scaled(TEST_SCALE).repairs);

    const auto db = open_copy(older.database);
    Connection c(db->path());
    for (const std::string table :
        { "clientes", "productos", "telefonos", "equipos", "ventas", "venta_items", "revendedores", "facturas" }) {
        // IS NOT treats NULL as an ordinary value. With <> a NULL flag or revision would give NULL
        // and the row would go uncounted.
        EXPECT_EQ(count_of(c,
                      "SELECT COUNT(*) FROM " + table
                          + " WHERE created_at IS NULL OR updated_at IS NULL OR is_deleted IS NOT 0 OR revision IS "
                            "NOT 1"),
            0)
            << table;
        // Without rows the check above would pass for any migration.
        EXPECT_GT(count_of(c, "SELECT COUNT(*) FROM " + table), 0) << table;
    }
    // A sale and a repair took their creation time from their own date.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM ventas WHERE created_at IS NOT fecha"), 0);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM equipos WHERE created_at IS NOT recibimiento"), 0);
    // Each new reference must equal its old column, including where one of them is NULL, which IS
    // NOT also reports.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM venta_items WHERE ventaId IS NOT venta_id OR productoId IS NOT "
                  "producto_id"),
        0);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM ventas WHERE clientId IS NOT clienteId"), 0);
    for (const auto& row : c.rows("SELECT nombre, telefono, normalizedName, normalizedPhone FROM clientes")) {
        EXPECT_EQ(value_text(row[2]), persistence::normalize_client_name(value_text(row[0])));
        EXPECT_EQ(value_text(row[3]), persistence::normalize_client_phone(value_text(row[1])));
    }
    // Every repair is linked to the one customer with its phone, as the current format links it.
    EXPECT_EQ(count_of(c,
                  "SELECT COUNT(*) FROM equipos e WHERE e.clientId IS NULL OR NOT EXISTS (SELECT 1 FROM clientes k "
                  "WHERE k.id = e.clientId AND k.telefono = e.telefonoCliente)"),
        0);
    // With the same seed both shops hold the same repairs under the same ids. The links found by
    // phone on opening must therefore match, repair by repair, those the generator wrote directly.
    // The inner ORDER BY puts both lists in the same order.
    Connection same_seed(current.database.string());
    EXPECT_EQ(
        value_text(c.rows("SELECT group_concat(clientId) FROM (SELECT clientId FROM equipos ORDER BY id)").front()[0]),
        value_text(same_seed.rows("SELECT group_concat(clientId) FROM (SELECT clientId FROM equipos ORDER BY id)")
                       .front()[0]));
    // The older file held these locks as plain text, as checked before opening, so start-up is
    // what protected them.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM equipos WHERE password NOT LIKE 'qor-protected:v1:%'"), 0);
}

TEST_F(BigShopTest, SameOptionsWriteTheSameRowsAndTheSeedChangesThem)
{
    // Both runs write to the same folder because rows store full picture paths; two folders would
    // make equal shops differ.
    const fs::path folder = dir.path() / "again";
    ShopOptions options = test_options();
    options.size = ShopSize {}.scaled(0.01);
    const ShopFacts first = generate_shop(folder, options);
    const auto rows = all_rows(first.database);
    // The rows are already in memory. The folder has to go because generate_shop refuses one that
    // holds a database.
    fs::remove_all(folder);
    const ShopFacts second = generate_shop(folder, options);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both whole databases on a mismatch.
    EXPECT_TRUE(all_rows(second.database) == rows);
    // Exact equality is meant here: the same additions in the same order give the same double.
    EXPECT_EQ(second.sales_total, first.sales_total);

    // Another seed, other values under the same ids.
    ShopOptions other = test_options(FileFormat::Current, 8);
    other.size = ShopSize {}.scaled(0.002);
    const ShopFacts reseeded = generate_shop(dir.path() / "reseeded", other);
    const std::string customer_sql = "SELECT nombre || telefono || direccion FROM clientes WHERE id = ?";
    Connection c(reseeded.database.string());
    Connection seven(second.database.string());
    // Fatal, because an empty result would also differ from the other shop's row and let the next
    // check pass for the wrong reason.
    ASSERT_EQ(c.rows(customer_sql, { customer_id(0) }).size(), 1U);
    EXPECT_NE(c.rows(customer_sql, { customer_id(0) }), seven.rows(customer_sql, { customer_id(0) }));
    // Sale ids come from positions counted from 0, so the last sale has the index sales - 1
    // whatever the seed is.
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM ventas WHERE id = ?", { sale_id(reseeded.sales - 1) }), 1);
}

/// A protector that fails, as a damaged key store does, once the photos are already written.
class FailingProtector final : public platform::SecretProtector
{
public:
    [[nodiscard]] Bytes protect(const Bytes&) const override
    {
        throw platform::SecretProtectionError("clave no disponible");
    }
    [[nodiscard]] Bytes unprotect(const Bytes&) const override
    {
        throw platform::SecretProtectionError("clave no disponible");
    }
};

TEST_F(BigShopTest, RefusesAFolderWithADatabaseAndLeavesNothingWhenItFails)
{
    const fs::path taken = dir.path() / "taken";
    fs::create_directories(taken);
    // The text is no database at all: a file of this name is enough for the refusal, and it must
    // keep its content.
    atomic_write(taken / "qor_local.db", "not ours");
    EXPECT_THROW((void)generate_shop(taken, test_options()), ValueError);
    EXPECT_EQ(read_file(taken / "qor_local.db"), "not ours");

    const fs::path failed = dir.path() / "failed";
    ShopOptions options = test_options();
    options.protector = std::make_shared<FailingProtector>();
    EXPECT_THROW((void)generate_shop(failed, options), platform::SecretProtectionError);
    std::vector<std::string> left;
    // Folders may stay behind, but files may not. The iterator throws if the folder itself is
    // missing, so the test also needs the failed run to leave it.
    for (const auto& entry : fs::recursive_directory_iterator(failed)) {
        if (entry.is_regular_file()) {
            left.push_back(entry.path().string());
        }
    }
    // Comparing with an empty list, rather than asking for empty(), prints the names of the files
    // left over when it fails.
    EXPECT_EQ(left, std::vector<std::string> {});

    // One day without zero padding, one that is not in the calendar and one with its parts in
    // another order: each must be refused, not corrected.
    for (const std::string day : { "2026-3-10", "2026-02-30", "10/03/2026" }) {
        ShopOptions bad = test_options();
        bad.last_day = day;
        EXPECT_THROW((void)generate_shop(dir.path() / "bad", bad), ValueError) << day;
    }
}

TEST_F(BigShopTest, WritesOneFamilyAloneAndRefusesRowsWithoutWhatTheyReferTo)
{
    ShopOptions options = test_options();
    // Each family has to be set to 0 by hand, because a field left out keeps its full default.
    // years is left out and keeps its default of 5.
    options.size = ShopSize { .customers = 300,
        .products = 0,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 0,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    const ShopFacts facts = generate_shop(dir.path() / "customers", options);
    const auto db = open_copy(facts.database);
    Connection c(db->path());
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM clientes"), 300);
    EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM equipos") + count_of(c, "SELECT COUNT(*) FROM ventas")
            + count_of(c, "SELECT COUNT(*) FROM cuadres"),
        0);

    // Products and sales are still 0 from above, so the repairs without customers are the only
    // possible reason for the refusal.
    options.size.repairs = 10;
    options.size.customers = 0;
    EXPECT_THROW((void)generate_shop(dir.path() / "orphans", options), ValueError);
    // The fields not named here take their full defaults, so this asks for sale lines with no
    // product to sell.
    options.size = ShopSize { .customers = 1, .products = 0 };
    EXPECT_THROW((void)generate_shop(dir.path() / "orphans", options), ValueError);
    // Also shows that the second refusal was not caused by a database left behind by the first,
    // since both calls use the same folder.
    EXPECT_FALSE(fs::exists(dir.path() / "orphans" / "qor_local.db"));
}

// Run with its default last day (today), a shop has made no sale, movement or inspection after the run:
// "today" holds only what has happened.
TEST_F(BigShopTest, TodaysShopEndsAtTheMomentItRuns)
{
    ShopOptions options = test_options();
    // An empty last day stands for today, which the generator takes from run_at, as the check of
    // facts.last_day confirms.
    options.last_day.clear();
    // Mid-morning: most of a business day (09:00 to 20:00) is still to come.
    options.run_at = make_datetime(2026, 3, 10, 10, 15);
    const ShopFacts facts = generate_shop(dir.path() / "today", options);
    const std::string after = "2026-03-10 10:15:00";
    EXPECT_EQ(facts.last_day, "2026-03-10");
    EXPECT_GT(facts.last_day_sales, 0) << "the morning has its sales";
    // Opens the generated file without init_db, so the moments are those the generator wrote.
    Connection c(facts.database.string());
    const std::vector<std::pair<const char*, const char*>> moments = {
        { "ventas", "fecha" },
        { "client_account_movements", "occurredAt" },
        { "client_account_movements", "createdAt" },
        { "equipos", "recibimiento" },
        { "equipos", "fechaEntrega" },
        { "visual_inspections", "createdAt" },
        { "visual_inspections", "completedAt" },
        { "visual_captures", "capturedAt" },
    };
    for (const auto& [table, column] : moments) {
        // Some moments may have a "T" between date and time. "T" sorts after a space, so
        // "2026-03-10T08:00:00" would look later than "2026-03-10 10:15:00" if it were not
        // replaced.
        const auto rows =
            c.rows(std::string("SELECT MAX(REPLACE(\"") + column + "\", 'T', ' ')) FROM \"" + table + "\"");
        // Cuts the text to whole seconds, the length of the limit. With its fraction, "2026-03-10
        // 10:15:00.000000" would sort after the limit although it is the same moment.
        const std::string latest = value_text(rows.front()[0]).substr(0, 19);
        // Empty text sorts before any moment, so the next check alone would accept a column
        // without dates.
        EXPECT_FALSE(latest.empty()) << table << "." << column;
        EXPECT_LE(latest, after) << table << "." << column;
    }
}

TEST(ShopSizeScaled, KeepsAtLeastOneOfEachAndTheYears)
{
    // 20,000 customers times 1e-9 is 0.00002, far below one row, so the minimum of 1 decides the
    // result.
    const ShopSize tiny = ShopSize {}.scaled(1e-9);
    EXPECT_EQ(tiny.customers, 1);
    EXPECT_EQ(tiny.sale_lines, 1);
    EXPECT_EQ(tiny.cash_summaries, 1);
    // The span in years is not scaled: a smaller shop spreads fewer rows over the same five years.
    EXPECT_EQ(tiny.years, 5);
    const ShopSize tenth = ShopSize {}.scaled(0.1);
    EXPECT_EQ(tenth.customers, 2'000);
    EXPECT_EQ(tenth.sale_lines, 25'000);
    // NaN is neither below nor equal to zero, so a plain test for a factor of 0 or less would let
    // it through.
    for (const double bad : { 0.0, -1.0, std::nan("") }) {
        EXPECT_THROW((void)ShopSize {}.scaled(bad), ValueError) << bad;
    }
}

} // namespace
} // namespace qor::big_shop
