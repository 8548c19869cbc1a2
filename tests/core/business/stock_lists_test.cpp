/*
 * Checks how stock lists are read in windows: a list that fits is held whole and its search left
 * to the caller, while a longer one is searched by the database and continued page by page. A
 * list's `more` is handed to read_stock_page, and append_stock_page joins the result on, until
 * `more` is empty. The first fixture works on a few hand-written rows with a window of three. The
 * second generates one large catalogue for its whole suite and compares the database's search with
 * filter_phones and filter_products run over all the rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "big_shop.hpp"
#include "core/business/stock_lists.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/text.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

// A window of three rows, so that a list of seven is "long" without a big file.
constexpr std::size_t WINDOW = 3;

// GoogleTest builds a new fixture object for each test, so the constructor's call to
// get_or_create_local_user comes before any row a test adds.
class StockListsTest : public persistence::testing::DbTest
{
protected:
    StockListsTest()
    {
        (void)db->get_or_create_local_user();
    }

    // Writes through a short-lived connection to the same database file, apart from the sessions
    // that the lists are read through.
    void exec(const std::string& sql)
    {
        persistence::Connection c(db->path());
        c.exec(sql);
    }

    /// Products "p0".."p<count-1>" named "Funda <i>", the one at `cable` named "Cable" instead.
    void add_products(int count, int cable = -1)
    {
        // Rows go in one at a time in id order, and the tests below expect the lists in that
        // order.
        for (int i = 0; i < count; ++i) {
            const std::string id = "p" + std::to_string(i);
            exec("INSERT INTO productos (id, nombre, revision) VALUES ('" + id + "', '"
                + (i == cable ? std::string("Cable") : "Funda " + std::to_string(i)) + "', 1);");
        }
    }

    // Keeps the order of the rows, so comparing the result checks the sequence as well as the
    // contents.
    template <class Row> static std::vector<std::string> ids(const StockList<Row>& list)
    {
        std::vector<std::string> out;
        for (const Row& row : list.rows) {
            out.push_back(row.id);
        }
        return out;
    }
};

TEST_F(StockListsTest, ShortListIsHeldWholeAndSearchedWhereItIsHeld)
{
    add_products(2);
    // Two rows fit the window of three, so both come back although "funda 1" matches just one.
    // `read_for` records the text asked for; `searched` stays empty because the database did no
    // filtering.
    const auto list = read_stock_list<StockProduct>(db->SessionLocal, "funda 1", WINDOW);
    EXPECT_TRUE(list.every_row);
    EXPECT_EQ(ids(list), (std::vector<std::string> { "p0", "p1" })) << "the search is left to the screen";
    EXPECT_EQ(list.read_for, "funda 1");
    EXPECT_TRUE(list.searched.empty());
    EXPECT_FALSE(list.more.has_value());
}

TEST_F(StockListsTest, LongListIsSearchedByTheDatabaseOverEveryRow)
{
    // The odd one out is at index 5, outside the first window of rows 0 to 2, so filtering the
    // rows already held could not find it.
    add_products(7, 5);
    const auto first = read_stock_list<StockProduct>(db->SessionLocal, "", WINDOW);
    EXPECT_FALSE(first.every_row);
    EXPECT_EQ(ids(first), (std::vector<std::string> { "p0", "p1", "p2" }));
    EXPECT_TRUE(first.more.has_value());

    const auto found = read_stock_list<StockProduct>(db->SessionLocal, "cable", WINDOW);
    // The flag speaks of the whole list, not of the search: it stays false even though the one
    // match is held.
    EXPECT_FALSE(found.every_row);
    EXPECT_EQ(ids(found), (std::vector<std::string> { "p5" })) << "a row past the window is found";
    EXPECT_EQ(found.searched, "cable");
    EXPECT_FALSE(found.more.has_value());
}

TEST_F(StockListsTest, ListKnownToBeLongReadsOnlyTheSearch)
{
    add_products(2);
    // The same two products as in the short list, but the last argument says the list is known to
    // be long. The database therefore does the search, and `p0` is not returned.
    const auto list = read_stock_list<StockProduct>(db->SessionLocal, "funda 1", WINDOW, false);
    EXPECT_FALSE(list.every_row);
    EXPECT_EQ(ids(list), (std::vector<std::string> { "p1" }));
    EXPECT_EQ(list.searched, "funda 1");
}

TEST_F(StockListsTest, PagesContinueTheListWithoutGapOrRepeat)
{
    add_products(7, 5);
    // The two searches end differently: all seven rows make pages of 3, 3 and 1, while "funda"
    // leaves out p5 and its six rows fill two pages exactly. The second must stop without
    // repeating or losing a row.
    for (const std::string search : { "", "funda" }) {
        auto list = read_stock_list<StockProduct>(db->SessionLocal, search, WINDOW);
        while (list.more) {
            // The next page is asked for with the text the database really searched by and the
            // position the last read left. Appending must also update `more`, or the loop would
            // not end.
            append_stock_page(list, read_stock_page<StockProduct>(db->SessionLocal, list.searched, *list.more, WINDOW));
        }
        EXPECT_EQ(ids(list),
            search.empty() ? (std::vector<std::string> { "p0", "p1", "p2", "p3", "p4", "p5", "p6" })
                           : (std::vector<std::string> { "p0", "p1", "p2", "p3", "p4", "p6" }))
            << search;
        // Photo flags run parallel to the rows, so an append has to extend both.
        EXPECT_EQ(list.photo.size(), list.rows.size()) << search;
    }
}

TEST_F(StockListsTest, PhotoFlagsSayWhetherEachPictureFileExists)
{
    const auto picture = dir.path() / "funda.png";
    // The temporary stream closes the file at the end of this statement, before anything looks for
    // it. The content is no real PNG, since the flag is about the file's existence.
    std::ofstream(picture) << "png";
    // One product points to a file that exists, one to a file that does not, and one has no path
    // at all.
    exec("INSERT INTO productos (id, localImagePath, revision) VALUES ('held', '" + picture.string()
        + "', 1), ('gone', '" + (dir.path() / "gone.png").string() + "', 1), ('none', NULL, 1);"
        + "INSERT INTO telefonos (id, marca, localImagePath, revision) VALUES ('phone', 'Apple', '" + picture.string()
        + "', 1);"
        + "INSERT INTO ventas (id, fecha, totalVenta, revision) VALUES ('sale', '2024-06-01 10:00:00', 5, 1);");
    const auto products = read_stock_list<StockProduct>(db->SessionLocal, "", WINDOW);
    // This is the order of insertion; sorted by id, "gone" would come first.
    EXPECT_EQ(ids(products), (std::vector<std::string> { "held", "gone", "none" }));
    EXPECT_EQ(products.photo, (std::vector<bool> { true, false, false }));
    EXPECT_EQ(read_stock_list<StockPhone>(db->SessionLocal, "", WINDOW).photo, (std::vector<bool> { true }));
    const auto sales = read_stock_list<StockSale>(db->SessionLocal, "", WINDOW);
    EXPECT_EQ(ids(sales), (std::vector<std::string> { "sale" }));
    // Sales carry no photo flags, so here the vector is empty rather than one entry per row.
    EXPECT_TRUE(sales.photo.empty());
}

TEST_F(StockListsTest, ScreenGetsItsRowsBeforeTheFiguresOverEveryRow)
{
    add_products(7);
    exec("UPDATE productos SET precioCompra = 10, precioVenta = 15, cantidad = 2;"
         "INSERT INTO telefonos (id, marca, precioCompra, precioVenta, cantidad, revision) VALUES "
         "('t1', 'Apple', 200, 260, 1, 1);");
    int handed = 0;
    StockLists lists;
    // The callback runs before read_stock_screen returns, so the locals it captures by reference
    // are still alive. It receives the lists by value and may move them out.
    const StockFigures figures = read_stock_screen(db->SessionLocal, "", WINDOW, [&](StockLists read) {
        ++handed;
        lists = std::move(read);
    });
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(lists.products.rows.size(), WINDOW);
    EXPECT_EQ(lists.phones.rows.size(), 1U);
    EXPECT_TRUE(lists.sales.rows.empty());
    EXPECT_EQ(figures.count_prods, 7) << "the figures count every row, not the window";
    // Stock is valued at purchase price: 7 products x 2 units x 10, plus one phone at 200, gives
    // 340. Counting just the window's three products would give 260.
    EXPECT_DOUBLE_EQ(figures.total_inv, 7 * 2 * 10 + 200);
}

// The screen's window and pages, over a big shop's catalogue longer than a window: a term that only one
// field of a row holds finds that row wherever it lies, exactly as the screen's own search over every row
// would.
class StockListsAtShopSize : public ::testing::Test
{
protected:
    static constexpr std::size_t SCREEN_WINDOW = 500;

    // Runs once for the suite because generating the shop is costly. The tests share the result,
    // so they must not change it.
    static void SetUpTestSuite()
    {
        folder = std::make_unique<qor::testing::TempDir>();
        big_shop::ShopOptions options;
        // With a window of 500, 1,600 products take four reads and 1,200 phones take three; the
        // tables these tests do not read are left at zero.
        options.size = big_shop::ShopSize { .customers = 0,
            .products = 1'600,
            .phones = 1'200,
            .repairs = 0,
            .sales = 0,
            .sale_lines = 0,
            .ledger_movements = 0,
            .resellers = 0,
            .inspections = 0,
            .invoices = 0,
            .cash_summaries = 0 };
        options.last_day = "2026-03-31";
        auto protector = std::make_shared<platform::MemorySecretProtector>();
        options.protector = protector;
        const auto facts = big_shop::generate_shop(folder->path() / "shop", options);
        // Opens the generated file with the same protector object the generator was given.
        database = std::make_unique<persistence::Database>(facts.database.string(), protector);
        std::ostringstream log;
        database->init_db(log);
    }
    static void TearDownTestSuite()
    {
        // The database goes first, since its file lies in the folder that is removed next.
        database.reset();
        folder.reset();
    }

    /// The list for `search` as the screen reads it: its window, then page after page to the end.
    template <class Row> static StockList<Row> whole_list(const std::string& search)
    {
        // With an empty search this gathers the complete list, which the tests then use as the
        // reference to filter.
        auto list = read_stock_list<Row>(database->SessionLocal, search, SCREEN_WINDOW);
        while (list.more) {
            append_stock_page(
                list, read_stock_page<Row>(database->SessionLocal, list.searched, *list.more, SCREEN_WINDOW));
        }
        return list;
    }

    /// The ids the screen's own search keeps of every row.
    template <class Row>
    static std::vector<std::string> expected(
        const std::vector<Row>& every_row, const std::vector<std::size_t>& matching)
    {
        std::vector<std::string> out;
        // The filters return positions, so `every_row` must be the very vector they were run on.
        for (const std::size_t index : matching) {
            out.push_back(every_row[index].id);
        }
        return out;
    }

    static std::unique_ptr<qor::testing::TempDir> folder;
    static std::unique_ptr<persistence::Database> database;
};

std::unique_ptr<qor::testing::TempDir> StockListsAtShopSize::folder;
std::unique_ptr<persistence::Database> StockListsAtShopSize::database;

// A free function, because the similar helper above is a protected member of the other fixture.
template <class Row> std::vector<std::string> row_ids(const StockList<Row>& list)
{
    std::vector<std::string> out;
    for (const Row& row : list.rows) {
        out.push_back(row.id);
    }
    return out;
}

TEST_F(StockListsAtShopSize, APhonePastTheWindowIsFoundByItsSecondImeiAlone)
{
    // Has to stay alive for the whole test, as `wanted` points into it.
    const std::vector<StockPhone> every = whole_list<StockPhone>("").rows;
    ASSERT_GT(every.size(), SCREEN_WINDOW);
    const StockPhone* wanted = nullptr;
    // Starts at the first row outside the window and stops at the first phone that qualifies.
    for (std::size_t i = SCREEN_WINDOW; i < every.size() && wanted == nullptr; ++i) {
        const StockPhone& phone = every[i];
        const std::string others = phone.marca + " " + phone.modelo + " " + phone.imei1 + " " + phone.condicion;
        // The second IMEI must not occur in the other fields, so that a match can come from that
        // field alone.
        if (!phone.imei2.empty() && others.find(phone.imei2) == std::string::npos) {
            wanted = &phone;
        }
    }
    ASSERT_NE(wanted, nullptr) << "the big shop gives many phones a second IMEI";
    const auto found = whole_list<StockPhone>(wanted->imei2);
    EXPECT_FALSE(found.every_row) << "a list longer than a window is searched by the database";
    const auto ids_found = row_ids(found);
    EXPECT_EQ(ids_found, expected(every, filter_phones(every, wanted->imei2)));
    // The comparison above would also pass if both searches missed the phone; this rules that out.
    EXPECT_NE(std::find(ids_found.begin(), ids_found.end(), wanted->id), ids_found.end());
}

TEST_F(StockListsAtShopSize, AProductPastTheFirstPageIsFoundByItsCategoryAlone)
{
    const std::vector<StockProduct> every = whole_list<StockProduct>("").rows;
    ASSERT_GT(every.size(), 2 * SCREEN_WINDOW);
    const StockProduct* wanted = nullptr;
    // Skips two full windows, so the product lies at index 1,000 or later and takes at least a
    // third read to reach.
    for (std::size_t i = 2 * SCREEN_WINDOW; i < every.size() && wanted == nullptr; ++i) {
        const StockProduct& product = every[i];
        // Case is folded on both sides because the search ignores it: a category that appears in
        // the name in other capitals would also match there.
        const std::string others = text::casefold(product.codigoBarras + " " + product.nombre);
        if (!product.category.empty() && others.find(text::casefold(product.category)) == std::string::npos) {
            wanted = &product;
        }
    }
    ASSERT_NE(wanted, nullptr) << "the big shop's categories are words its article names do not hold";
    const auto found = whole_list<StockProduct>(wanted->category);
    EXPECT_FALSE(found.every_row);
    const auto matching = expected(every, filter_products(every, wanted->category));
    // More than 50 matches are required, so the comparison covers a real group of rows and not a
    // single hit.
    EXPECT_GT(matching.size(), SCREEN_WINDOW / 10) << "a category holds many articles";
    const auto ids_found = row_ids(found);
    EXPECT_EQ(ids_found, matching);
    EXPECT_NE(std::find(ids_found.begin(), ids_found.end(), wanted->id), ids_found.end());
}

} // namespace
} // namespace qor::business
