#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/business/cuadres.hpp"
#include "core/business/sale.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/platform/spooler.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace qor::business {
namespace {

namespace fs = std::filesystem;
using persistence::ProductoDB;
using persistence::VentaDB;
using persistence::VentaItemDB;

ProductoDB product(std::string id, double price, double cost, std::int64_t stock, std::string name = "Cargador")
{
    ProductoDB p;
    p.id = std::move(id);
    p.nombre = std::move(name);
    p.precioVenta = price;
    p.precioCompra = cost;
    p.cantidad = stock;
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Reading amounts

struct AmountCase
{
    const char* text;
    const char* symbol;
    double expected;
};

TEST(SaleAmounts, NumericAmountReadsMoneyTextAndRefusesTheRest)
{
    const std::vector<AmountCase> cases {
        { "RD$1,234.50", "RD$", 1234.5 },
        { "$1,250.40", "", 1250.4 },
        { "  12.5 ", "$", 12.5 },
        { "", "$", 0.0 },
        { "12.5.3", "$", 0.0 },
        { "nan", "$", 0.0 },
        { "inf", "$", 0.0 },
        { "-inf", "$", 0.0 },
        { "1e400", "$", 0.0 },
        { "abc", "$", 0.0 },
        { "-5", "$", -5.0 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numeric_amount(c.text, c.symbol), c.expected) << c.text;
    }
    EXPECT_EQ(numeric_amount(std::optional<double>()), 0.0);
    EXPECT_EQ(numeric_amount(std::optional<double>(std::numeric_limits<double>::quiet_NaN())), 0.0);
    EXPECT_EQ(numeric_amount(std::optional<double>(9.99)), 9.99);
}

TEST(SaleAmounts, DiscountFieldClampsAndRefusesNonNumbers)
{
    struct Case
    {
        const char* text;
        double percent;
        std::optional<std::string> replacement;
    };
    const std::vector<Case> cases {
        { "10", 10.0, std::nullopt },
        { "12.5", 12.5, std::nullopt },
        { "150", 100.0, "100" },
        { "-5", 0.0, "0" },
        { "", 0.0, std::nullopt },
        { "abc", 0.0, std::nullopt },
        { "nan", 0.0, std::nullopt },
        { "inf", 0.0, std::nullopt },
        { "10%", 0.0, std::nullopt },
    };
    for (const auto& c : cases) {
        const DiscountInput read = read_discount(c.text);
        EXPECT_EQ(read.percent, c.percent) << c.text;
        EXPECT_EQ(read.replacement_text, c.replacement) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------------
// Pricing

TEST(SalePricing, LinesInRetailAndWholesaleWithDiscount)
{
    ProductoDB wholesale = product("w", 100.0, 60.0, 10);
    wholesale.descuento = 80.0;
    const ProductoDB no_wholesale = product("n", 100.0, 60.0, 10);
    ProductoDB odd = product("o", 9.99, 0.0, 10);
    struct Case
    {
        const char* name;
        const ProductoDB* product;
        std::int64_t quantity;
        std::string_view mode;
        double discount;
        double unit;
        double line;
        bool below_cost;
    };
    const std::vector<Case> cases {
        { "retail ignores the wholesale price", &wholesale, 2, PRICING_RETAIL, 10.0, 90.0, 180.0, false },
        { "wholesale takes descuento", &wholesale, 2, PRICING_WHOLESALE, 0.0, 80.0, 160.0, false },
        { "wholesale without one falls back", &no_wholesale, 1, PRICING_WHOLESALE, 0.0, 100.0, 100.0, false },
        { "discount keeps every decimal", &odd, 1, PRICING_RETAIL, 15.0, 9.99 * 0.85, 9.99 * 0.85, false },
        { "full discount sells below cost", &no_wholesale, 1, PRICING_RETAIL, 100.0, 0.0, 0.0, true },
        { "wholesale below cost", &wholesale, 1, PRICING_WHOLESALE, 30.0, 56.0, 56.0, true },
        { "equal to cost is not a loss", &no_wholesale, 1, PRICING_RETAIL, 40.0, 60.0, 60.0, false },
    };
    for (const auto& c : cases) {
        const PricedLine priced = price_line(*c.product, c.quantity, c.mode, c.discount);
        EXPECT_DOUBLE_EQ(priced.unit_price, c.unit) << c.name;
        EXPECT_DOUBLE_EQ(priced.line_total, c.line) << c.name;
        EXPECT_EQ(priced.below_cost, c.below_cost) << c.name;
    }
    EXPECT_NE(price_line(odd, 1, PRICING_RETAIL, 15.0).unit_price, 8.49);
}

TEST(SalePricing, CartKeepsOneLinePerProductWithinStock)
{
    Cart cart;
    const ProductoDB a = product("a", 100.0, 60.0, 3);
    const ProductoDB b = product("b", 50.0, 10.0, 1);
    EXPECT_TRUE(cart.add(a));
    EXPECT_TRUE(cart.add(b));
    ProductoDB reloaded = a; // a later catalogue load: another record of the same product
    EXPECT_TRUE(cart.add(reloaded));
    EXPECT_TRUE(cart.add(a));
    EXPECT_FALSE(cart.add(a)) << "a fourth unit passes the stock of 3";
    EXPECT_FALSE(cart.add(b));
    EXPECT_FALSE(cart.add(product("z", 1.0, 0.0, 0)));
    ASSERT_EQ(cart.lines().size(), 2U);
    EXPECT_EQ(cart.lines()[0].product.id, "a");
    EXPECT_EQ(cart.lines()[0].quantity, 3);

    const CartTotals totals = price_cart(cart.lines(), PRICING_RETAIL, 10.0);
    EXPECT_DOUBLE_EQ(totals.total, 3 * 90.0 + 45.0);
    EXPECT_FALSE(totals.has_loss_warning);
    EXPECT_TRUE(price_cart(cart.lines(), PRICING_RETAIL, 50.0).has_loss_warning);

    EXPECT_TRUE(cart.remove("a"));
    EXPECT_FALSE(cart.remove("a"));
    EXPECT_EQ(cart.lines().size(), 1U);
}

TEST(SalePricing, ChangeAgainstTheTotalToTheCent)
{
    struct Case
    {
        double total;
        const char* paid;
        Change::Kind kind;
        double amount;
    };
    const std::vector<Case> cases {
        { 80.0, "", Change::Kind::None, 0.0 },
        { 80.0, "  ", Change::Kind::None, 0.0 },
        { 80.0, "0", Change::Kind::None, 0.0 },
        { 80.0, "50", Change::Kind::Missing, 30.0 },
        { 80.0, "100", Change::Kind::Give, 20.0 },
        { 80.0, " 80 ", Change::Kind::Give, 0.0 },
        // No number: the change line keeps what it said.
        { 80.0, "1,000", Change::Kind::Unreadable, 0.0 },
        { 80.0, "abc", Change::Kind::Unreadable, 0.0 },
        { 80.0, "nan", Change::Kind::Unreadable, 0.0 },
        { 80.0, "inf", Change::Kind::Unreadable, 0.0 },
        { 80.0, "1e300", Change::Kind::Unreadable, 0.0 },
        { 8.4915, "8.49", Change::Kind::Give, 0.0 },
        { 0.125, "0.12", Change::Kind::Give, 0.0 },
    };
    for (const auto& c : cases) {
        const Change change = compute_change(c.total, c.paid);
        EXPECT_EQ(change.kind, c.kind) << c.paid;
        EXPECT_NEAR(change.amount, c.amount, 1e-9) << c.paid;
    }
}

// The amount a figure adds for a sale is the one its ticket prints: the stored total to the cent, ties
// to even on the exact binary value.
TEST(SalePricing, ChargedAmountIsWhatTheTicketPrints)
{
    struct Case
    {
        const char* name;
        double stored;
        double charged;
        const char* printed;
    };
    const std::vector<Case> cases {
        { "DiscountedLine", 10.99 * (1.0 - 7.5 / 100.0), 10.17, "$10.17" },
        { "TieDownToEven", 0.125, 0.12, "$0.12" },
        { "TieUpToEven", 0.375, 0.38, "$0.38" },
        { "BinaryJustBelowHalf", 2.675, 2.67, "$2.67" },
        { "BinaryJustBelowHalfNearOne", 1.005, 1.0, "$1.00" },
        { "NegativeTie", -0.125, -0.12, "$-0.12" },
        { "Zero", 0.0, 0.0, "$0.00" },
        { "LargeTie", 123456789.125, 123456789.12, "$123,456,789.12" },
        { "AtTheAmountCeiling", 1e15, 1e15, "$1,000,000,000,000,000.00" },
    };
    const hardware::PrinterManager manager;
    const hardware::StoreInfo store { { "name", "Tienda" }, { "currency_symbol", "$" }, { "paper_width_mm", 80 } };
    for (const Case& c : cases) {
        EXPECT_EQ(charged_amount(c.stored), c.charged) << c.name;
        const std::string ticket = manager._build_sales_content("id", std::string(), {}, json::Value(c.stored), store);
        EXPECT_NE(ticket.find("TOTAL: " + std::string(c.printed) + "\n"), std::string::npos) << c.name;
        EXPECT_EQ(money_text(charged_amount(c.stored), "$"), c.printed) << c.name;
    }
}

TEST(SalePricing, CustomerText)
{
    EXPECT_EQ(sale_customer_text("Ana", "555 1234"), "Ana (555 1234)");
    EXPECT_EQ(sale_customer_text("", "555 1234"), "Público General (555 1234)");
    EXPECT_EQ(sale_customer_text("Ana", ""), "Ana");
    EXPECT_EQ(sale_customer_text("", ""), "Público General");
}

// ---------------------------------------------------------------------------------------------------
// Storing a sale

class SaleStore : public persistence::testing::DbTest
{
protected:
    ProductoDB stock_product(std::string name, double price, double cost, std::int64_t stock)
    {
        auto s = session();
        auto stored = s.add(product(uuid::uuid4(), price, cost, stock, std::move(name)));
        s.commit();
        return *stored;
    }

    std::int64_t stock_of(const std::string& id)
    {
        return std::get<std::int64_t>(raw("SELECT cantidad FROM productos WHERE id = ?", { id }));
    }

    std::int64_t count(const std::string& table)
    {
        return std::get<std::int64_t>(raw("SELECT COUNT(*) FROM " + table));
    }

    SaleRequest request(std::vector<CartLine> lines, double discount = 0.0)
    {
        SaleRequest r;
        r.lines = std::move(lines);
        r.discount_percent = discount;
        return r;
    }
};

TEST_F(SaleStore, StoresTotalsCostLinesAndLowersStock)
{
    const ProductoDB a = stock_product("Funda", 100.0, 60.0, 5);
    const ProductoDB b = stock_product("", 50.0, 20.5, 3);
    SaleRequest r = request({ { a, 2 }, { b, 1 } }, 10.0);
    r.client_name = "Ana";
    r.client_phone = "555 1234";
    const ManualClock clock(*parse_stored("2026-03-10 01:30:00"), std::chrono::minutes(-240));
    const SaleRecord sold = SaleService(db->SessionLocal, clock).record_sale(r);

    EXPECT_EQ(stock_of(a.id), 3);
    EXPECT_EQ(stock_of(b.id), 2);
    auto s = session();
    const auto sale = s.get<VentaDB>(sold.sale.id);
    ASSERT_TRUE(sale);
    EXPECT_DOUBLE_EQ(*sale->totalVenta, 225.0);
    EXPECT_DOUBLE_EQ(*sale->totalCosto, 2 * 60.0 + 20.5);
    EXPECT_EQ(*sale->metodoPago, "Efectivo");
    EXPECT_EQ(*sale->nombreCliente, "Ana (555 1234)");
    EXPECT_EQ(*sale->fecha, *parse_stored("2026-03-09 21:30:00")) << "local time";
    const auto items = s.query<VentaItemDB>().where(persistence::col("ventaId") == sale->id).all();
    ASSERT_EQ(items.size(), 2U);
    std::map<std::string, std::shared_ptr<VentaItemDB>> by_product;
    for (const auto& item : items) {
        by_product[item->productoId.value_or("")] = item;
    }
    ASSERT_TRUE(by_product.count(a.id) && by_product.count(b.id));
    EXPECT_DOUBLE_EQ(*by_product[a.id]->precioUnitarioVenta, 90.0);
    EXPECT_EQ(*by_product[a.id]->cantidad, 2);
    EXPECT_DOUBLE_EQ(*by_product[a.id]->precioUnitarioCompra, 60.0);
    EXPECT_EQ(*by_product[b.id]->nombreProducto, "Producto");
    EXPECT_DOUBLE_EQ(*by_product[b.id]->precioUnitarioVenta, 45.0);
    EXPECT_EQ(sold.items.size(), 2U);
    EXPECT_EQ(sold.store_info.at("name").as_string(), "Tienda");
}

TEST_F(SaleStore, FullDiscountAndSoftDeletedProductStillSell)
{
    ProductoDB a = stock_product("Cable", 9.99, 1.0, 2);
    {
        auto s = session();
        qor::testing::present(s.get<ProductoDB>(a.id), "ProductoDB")->isDeleted = true;
        s.commit();
    }
    const SaleRecord sold = SaleService(db->SessionLocal).record_sale(request({ { a, 2 } }, 100.0));
    EXPECT_EQ(stock_of(a.id), 0);
    EXPECT_EQ(std::get<double>(raw("SELECT totalVenta FROM ventas WHERE id = ?", { sold.sale.id })), 0.0);
}

TEST_F(SaleStore, ShortfallOnAnyLineStoresNothing)
{
    const ProductoDB a = stock_product("Funda", 100.0, 60.0, 5);
    ProductoDB b = stock_product("Mica", 50.0, 20.0, 2);
    {
        // Another till sold one after this cart was filled.
        auto s = session();
        qor::testing::present(s.get<ProductoDB>(b.id), "ProductoDB")->cantidad = 1;
        s.commit();
    }
    ProductoDB gone = product(uuid::uuid4(), 10.0, 1.0, 4, "Fantasma");
    const SaleService service(db->SessionLocal);
    struct Case
    {
        std::vector<CartLine> lines;
        std::string message;
    };
    const std::vector<Case> cases {
        { { { a, 1 }, { b, 2 } }, "Stock insuficiente: Mica" },
        { { { a, 1 }, { gone, 1 } }, "Stock insuficiente: Fantasma" },
        { {}, "Carrito vacío" },
        { { { a, 0 } }, "Carrito vacío" },
    };
    for (const auto& c : cases) {
        try {
            (void)service.record_sale(request(c.lines));
            ADD_FAILURE() << c.message;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    EXPECT_EQ(count("ventas"), 0);
    EXPECT_EQ(count("venta_items"), 0);
    EXPECT_EQ(stock_of(a.id), 5);
    EXPECT_EQ(stock_of(b.id), 1);
}

TEST_F(SaleStore, StoreIdentityComesFromTheUser)
{
    const persistence::User user = db->get_or_create_local_user();
    const ProductoDB a = stock_product("Funda", 10.0, 1.0, 1);
    SaleRequest r = request({ { a, 1 } });
    r.user_id = user.id;
    const SaleRecord sold = SaleService(db->SessionLocal).record_sale(r);
    EXPECT_EQ(sold.store_info.at("name").as_string(), user.store_name.value_or(""));
    EXPECT_EQ(sold.store_info.at("terms").as_string(), "Gracias por su compra.");
}

TEST_F(SaleStore, TicketBytesReachTheSpoolerAndQrIsWritten)
{
    const qor::testing::TempDataDir data;
    auto spooler = std::make_shared<platform::RecordingSpooler>();
    const platform::ScopedSpooler installed(spooler);
    const ProductoDB a = stock_product("Funda Azul", 100.0, 60.0, 5);
    const SaleRecord sold = SaleService(db->SessionLocal).record_sale(request({ { a, 2 } }, 10.0));

    EXPECT_EQ(print_sale_ticket(sold, "Recording Printer", "Tarjeta", "nota"), std::nullopt);
    const std::string bytes = spooler->last_job_data();
    EXPECT_NE(bytes.find("VENTA: " + sold.sale.id.substr(0, 12)), std::string::npos);
    EXPECT_NE(bytes.find("Funda Azul"), std::string::npos);
    EXPECT_NE(bytes.find("$180.00"), std::string::npos);

    spooler->fail_on("start_doc", "la impresora no responde");
    const auto failed = print_sale_ticket(sold, "Recording Printer", "Efectivo", "");
    ASSERT_TRUE(failed.has_value());
    EXPECT_NE(failed->find("la impresora no responde"), std::string::npos);

    const auto qr = write_sale_qr(data.path(), sold.sale.id);
    ASSERT_TRUE(qr.has_value());
    EXPECT_EQ(*qr, data.path() / "qrs" / ("qr_sale_" + sold.sale.id + ".png"));
    EXPECT_TRUE(fs::exists(*qr));
    EXPECT_EQ(write_sale_qr(data.path(), "no-es-uuid"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------
// Other processes: a second till selling the same units, and a till killed in the middle of a sale

constexpr const char* CHILD_DB = "QOR_SALE_CHILD_DB";
constexpr const char* CHILD_PRODUCT = "QOR_SALE_CHILD_PRODUCT";
constexpr const char* CHILD_LIMIT = "QOR_SALE_CHILD_LIMIT";
constexpr int CHILD_OVERSOLD = 3;
constexpr int CHILD_ACK_FD = 3;

/// Sells one unit at a time until the stock runs out, writing one byte to CHILD_ACK_FD per committed
/// sale; exits with CHILD_OVERSOLD after CHILD_LIMIT sales without a refusal, so a broken stock re-check
/// ends in a failure instead of a loop. Runs only as the child of the tests below.
TEST(SaleChild, SellsUntilOutOfStock)
{
    const char* path = std::getenv(CHILD_DB);
    const char* id = std::getenv(CHILD_PRODUCT);
    const char* limit_text = std::getenv(CHILD_LIMIT);
    if (path == nullptr || id == nullptr || limit_text == nullptr) {
        GTEST_SKIP() << "runs only as a child process";
    }
    persistence::Database database(path, std::make_shared<platform::MemorySecretProtector>());
    const SaleService service(database.SessionLocal);
    ProductoDB line = product(id, 10.0, 4.0, std::numeric_limits<std::int64_t>::max(), "Unidad");
    SaleRequest request;
    request.lines = { { line, 1 } };
    const long long limit = std::atoll(limit_text);
    for (long long sold = 0;; ++sold) {
        if (sold >= limit) {
            ::_exit(CHILD_OVERSOLD);
        }
        try {
            (void)service.record_sale(request);
        } catch (const ValueError&) {
            ::_exit(0); // sold out
        }
        const char ack = 1;
        if (::write(CHILD_ACK_FD, &ack, 1) != 1) {
            ::_exit(2);
        }
    }
}

/// A child process running SaleChild against the database; the read end of its acknowledgements.
struct ChildTill
{
    pid_t pid = -1;
    int acks = -1;
};

ChildTill start_child_till(const std::string& db_path, const std::string& product_id, std::int64_t limit)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=SaleChild.SellsUntilOutOfStock";
    std::vector<std::string> environment = { std::string(CHILD_DB) + "=" + db_path,
        std::string(CHILD_PRODUCT) + "=" + product_id,
        std::string(CHILD_LIMIT) + "=" + std::to_string(limit) };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv = { const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr };
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_fds[1], CHILD_ACK_FD);
        ::execve(self.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return { child, pipe_fds[0] };
}

TEST_F(SaleStore, TwoTillsInTwoProcessesNeverOversellNorLoseASale)
{
    constexpr std::int64_t STOCK = 60;
    const ProductoDB p = stock_product("Unidad", 10.0, 4.0, STOCK);
    // Neither till may sell more than the stock; each stops trying one sale past it.
    const ChildTill child = start_child_till(db->path(), p.id, STOCK + 1);
    ASSERT_GT(child.pid, 0);

    const SaleService service(db->SessionLocal);
    SaleRequest r = request({ { product(p.id, 10.0, 4.0, STOCK, "Unidad"), 1 } });
    std::int64_t mine = 0;
    bool refused = false;
    while (!refused && mine <= STOCK) {
        try {
            (void)service.record_sale(r);
            ++mine;
        } catch (const ValueError&) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << "this till sold " << mine << " units of a stock of " << STOCK << " without a refusal";
    std::int64_t theirs = 0;
    char ack = 0;
    while (::read(child.acks, &ack, 1) == 1) {
        ++theirs;
    }
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.acks);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), CHILD_OVERSOLD)
        << "the other till sold " << theirs << " units of a stock of " << STOCK << " without a refusal";
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(stock_of(p.id), 0);
    EXPECT_EQ(mine + theirs, STOCK);
    EXPECT_EQ(count("ventas"), STOCK);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT SUM(cantidad) FROM venta_items")), STOCK);
}

TEST_F(SaleStore, KilledTillLeavesEachSaleWholeOrAbsent)
{
    constexpr std::int64_t STOCK = 100000;
    constexpr int TRIALS = 50;
    const ProductoDB p = stock_product("Unidad", 10.0, 4.0, STOCK);
    for (int trial = 0; trial < TRIALS; ++trial) {
        const ChildTill child = start_child_till(db->path(), p.id, STOCK);
        ASSERT_GT(child.pid, 0);
        // Let it commit a few sales (a different number each trial) so the kill lands mid-sale.
        int committed = 0;
        char ack = 0;
        while (committed < 1 + trial % 4 && ::read(child.acks, &ack, 1) == 1) {
            ++committed;
        }
        ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.acks);
        ASSERT_EQ(committed, 1 + trial % 4) << "the child ended early";
        ASSERT_TRUE(WIFSIGNALED(status));

        const auto sold = std::get<std::int64_t>(raw("SELECT COALESCE(SUM(cantidad), 0) FROM venta_items"));
        ASSERT_EQ(stock_of(p.id) + sold, STOCK) << "trial " << trial;
        ASSERT_EQ(count("ventas"), sold) << "trial " << trial;
        ASSERT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM ventas v WHERE NOT EXISTS "
                                             "(SELECT 1 FROM venta_items i WHERE i.ventaId = v.id)")),
            0);
    }
}

} // namespace
} // namespace qor::business
