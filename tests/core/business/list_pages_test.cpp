#include "core/business/list_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "big_shop.hpp"
#include "core/business/stock.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

// Small pages, so that the lists cross hundreds of page boundaries, ties and rows without a date among them.
constexpr std::size_t PAGE = 97;

/// A generated shop in which many repairs and sales share one date (more than a page of them) and some
/// have none, and a few products keep their numbers as an older version wrote them.
class ListPagesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = std::make_unique<qor::testing::TempDir>();
        big_shop::ShopOptions options;
        options.size = big_shop::ShopSize { .customers = 2'000,
            .products = 6'000,
            .phones = 600,
            .repairs = 12'000,
            .sales = 12'000,
            .sale_lines = 12'000,
            .ledger_movements = 0,
            .resellers = 0,
            .inspections = 300,
            .invoices = 0,
            .cash_summaries = 0 };
        options.last_day = "2026-03-31";
        auto protector = std::make_shared<platform::MemorySecretProtector>();
        options.protector = protector;
        const big_shop::ShopFacts facts = big_shop::generate_shop(folder->path() / "shop", options);
        database = std::make_unique<persistence::Database>(facts.database.string(), protector);
        std::ostringstream log;
        database->init_db(log);
        persistence::Connection c(database->path());
        c.exec("UPDATE equipos SET recibimiento = '2025-06-01 10:00:00.000000' WHERE rowid % 37 = 0");
        c.exec("UPDATE equipos SET recibimiento = NULL WHERE rowid % 101 = 0");
        c.exec("UPDATE ventas SET fecha = '2025-06-01 10:00:00.000000' WHERE rowid % 41 = 0");
        c.exec("UPDATE ventas SET fecha = NULL WHERE rowid % 103 = 0");
        c.exec("UPDATE productos SET precioCompra = ' 12.5 ', cantidad = '3', min_stock = '' WHERE rowid % 53 = 0");
        c.exec("UPDATE productos SET is_deleted = 1 WHERE rowid % 61 = 0");
    }
    static void TearDownTestSuite()
    {
        database.reset();
        folder.reset();
    }

    static persistence::Session session()
    {
        return database->SessionLocal();
    }

    /// Every page of a list, from the first to the one without a next, as the ids it yields in order.
    template <class Page>
    static std::vector<std::string> all_pages(const std::function<Page(const std::optional<PageCursor>&)>& page_after,
        const std::function<void(const Page&, std::vector<std::string>&)>& ids)
    {
        std::vector<std::string> out;
        std::optional<PageCursor> after;
        for (int guard = 0; guard < 100'000; ++guard) {
            const Page page = page_after(after);
            ids(page, out);
            if (!page.more) {
                return out;
            }
            EXPECT_NE(page.more, after) << "a page must move on";
            after = page.more;
        }
        ADD_FAILURE() << "the pages never end";
        return out;
    }

    static std::vector<std::string> repair_pages(const RepairQuery& query, std::size_t page = PAGE)
    {
        return all_pages<WorkshopData>(
            [&](const std::optional<PageCursor>& after) {
                auto s = session();
                return load_workshop_page(s, query, after, page);
            },
            [](const WorkshopData& data, std::vector<std::string>& out) {
                for (const RepairRow& row : data.repairs) {
                    out.push_back(row.id);
                }
            });
    }

    template <class Row>
    static std::vector<std::string> stock_pages(
        StockPage<Row> (*load)(persistence::Session&, std::string_view, const std::optional<PageCursor>&, std::size_t),
        const std::string& search)
    {
        return all_pages<StockPage<Row>>(
            [&](const std::optional<PageCursor>& after) {
                auto s = session();
                return load(s, search, after, PAGE);
            },
            [](const StockPage<Row>& page, std::vector<std::string>& out) {
                for (const Row& row : page.rows) {
                    out.push_back(row.id);
                }
            });
    }

    template <class Row> static std::vector<std::string> ids_of(const std::vector<Row>& rows)
    {
        std::vector<std::string> ids;
        for (const Row& row : rows) {
            ids.push_back(row.id);
        }
        return ids;
    }

    template <class Row>
    static std::vector<std::string> ids_at(const std::vector<Row>& rows, const std::vector<std::size_t>& indexes)
    {
        std::vector<std::string> ids;
        for (const std::size_t index : indexes) {
            ids.push_back(rows[index].id);
        }
        return ids;
    }

    static WorkshopData whole_board()
    {
        auto s = session();
        return load_workshop(s);
    }

    static StockData whole_stock()
    {
        auto s = session();
        return load_stock(s);
    }

    static std::unique_ptr<qor::testing::TempDir> folder;
    static std::unique_ptr<persistence::Database> database;
};

std::unique_ptr<qor::testing::TempDir> ListPagesTest::folder;
std::unique_ptr<persistence::Database> ListPagesTest::database;

TEST_F(ListPagesTest, PagesYieldEveryRowOnceInTheWholeListsOrder)
{
    const WorkshopData board = whole_board();
    const StockData stock = whole_stock();
    ASSERT_GT(board.repairs.size(), 10'000U);
    const std::vector<std::string> repairs = repair_pages({});
    EXPECT_EQ(repairs, ids_of(board.repairs));
    EXPECT_EQ(std::set<std::string>(repairs.begin(), repairs.end()).size(), repairs.size()) << "no repair twice";
    EXPECT_EQ(stock_pages(load_product_page, ""), ids_of(stock.products));
    EXPECT_EQ(stock_pages(load_phone_page, ""), ids_of(stock.phones));
    EXPECT_EQ(stock_pages(load_sale_page, ""), ids_of(stock.sales));

    // A page holds what the whole load holds for its rows: photos and inspections included.
    auto s = session();
    const WorkshopData first = load_workshop_page(s, {}, std::nullopt, 500);
    ASSERT_EQ(first.repairs.size(), 500U);
    for (std::size_t i = 0; i < first.repairs.size(); ++i) {
        EXPECT_EQ(first.repairs[i], board.repairs[i]);
        const std::string& id = first.repairs[i].id;
        EXPECT_EQ(visual_inspection_state(first.inspections, id), visual_inspection_state(board.inspections, id));
    }
}

TEST_F(ListPagesTest, FirstRowsAreHandedOverAndTheLoadGoesOnAfterThem)
{
    auto s = session();
    std::vector<WorkshopData> handed;
    const WorkshopData load = load_workshop_page(
        s, {}, std::nullopt, 300, 100, [&handed](WorkshopData first) { handed.push_back(std::move(first)); });
    ASSERT_EQ(handed.size(), 1U);
    ASSERT_EQ(handed[0].repairs.size(), 100U);
    ASSERT_EQ(load.repairs.size(), 300U);
    EXPECT_TRUE(std::equal(handed[0].repairs.begin(), handed[0].repairs.end(), load.repairs.begin()));
    const std::vector<RepairRow> whole = whole_board().repairs;
    EXPECT_TRUE(std::equal(load.repairs.begin(), load.repairs.end(), whole.begin()));
    auto next = session();
    EXPECT_EQ(load_workshop_page(next, {}, load.more, 1).repairs.front(), whole[300]);
}

// The search runs in SQL over every row and finds what the screens' own filter finds over the whole list.
TEST_F(ListPagesTest, SearchThroughSqlFindsWhatTheFilterFindsOverEveryRow)
{
    const WorkshopData board = whole_board();
    const RepairRow& deep = board.repairs[board.repairs.size() - 3]; // far beyond the first page
    struct RepairSearch
    {
        std::string search;
        std::string status;
    };
    std::string shouted = deep.nombreCliente;
    for (char& c : shouted) {
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    for (const RepairSearch& c : { RepairSearch { "  " + shouted + " ", std::string(STATUS_ALL) },
             RepairSearch { deep.serial, deep.estado },
             RepairSearch { deep.modelo, "" },
             RepairSearch { "a", "Entregado" },
             RepairSearch { "\x1f", "" } }) {
        SCOPED_TRACE(c.search + " / " + c.status);
        const auto found = repair_pages({ c.search, c.status });
        EXPECT_EQ(found, ids_at(board.repairs, filter_repairs(board.repairs, c.search, c.status)));
    }
    const std::vector<std::string> by_serial = repair_pages({ deep.serial, "" });
    EXPECT_NE(std::find(by_serial.begin(), by_serial.end(), deep.id), by_serial.end());

    const StockData stock = whole_stock();
    const StockProduct& product = stock.products[stock.products.size() - 2];
    const StockPhone& phone = stock.phones[stock.phones.size() - 2];
    const StockSale& sale = stock.sales[stock.sales.size() - 2];
    for (const std::string& term : { product.nombre, product.codigoBarras, std::string(" GENERAL "), std::string() }) {
        SCOPED_TRACE(term);
        EXPECT_EQ(stock_pages(load_product_page, term), ids_at(stock.products, filter_products(stock.products, term)));
    }
    for (const std::string& term : { phone.imei1, phone.modelo + " " + phone.imei1, std::string("NUEVO") }) {
        SCOPED_TRACE(term);
        EXPECT_EQ(stock_pages(load_phone_page, term), ids_at(stock.phones, filter_phones(stock.phones, term)));
    }
    for (const std::string& term : { sale.id.substr(0, 8), sale.nombreCliente, std::string("efectivo") }) {
        SCOPED_TRACE(term);
        EXPECT_EQ(stock_pages(load_sale_page, term), ids_at(stock.sales, filter_sales(stock.sales, term)));
    }
}

TEST_F(ListPagesTest, StockTotalsCoverEveryLiveRow)
{
    const StockData stock = whole_stock();
    const StockFigures expected = stock_figures(stock);
    auto s = session();
    const StockFigures totals = stock_totals(s);
    EXPECT_EQ(totals.count_prods, expected.count_prods);
    EXPECT_EQ(totals.count_tels, expected.count_tels);
    EXPECT_EQ(totals.count_low, expected.count_low);
    EXPECT_DOUBLE_EQ(totals.total_inv, expected.total_inv);
    EXPECT_DOUBLE_EQ(totals.total_venta_potencial, expected.total_venta_potencial);
    EXPECT_DOUBLE_EQ(totals.val_prods, expected.val_prods);
    EXPECT_DOUBLE_EQ(totals.val_tels, expected.val_tels);
    EXPECT_GT(expected.count_prods, 5'000);
    EXPECT_GT(expected.count_low, 0);
}

} // namespace
} // namespace qor::business
