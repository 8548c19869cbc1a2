// The workshop board and the stock screen over a generated shop longer than what they hold: each keeps a
// bounded window of rows in its model, reads the next page when its table is scrolled to the end, finds
// by search the rows it has not read, and counts every row in its figures.
#include "big_shop.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/stock.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/generated_shop.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/inventario/inventario_view.hpp"
#include "ui/views/taller/taller_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

// Each test builds a generated shop in its own temporary directory, loads all of it through the
// business layer as the reference, then opens one screen on the same data and compares the two.
// The helpers find widgets by object name below the view, so a test must set the view before it
// calls them.
class BigListsTest : public ::testing::Test
{
protected:
    BigListsTest()
        : data_dir("QOR_RARORIVE_DATA_DIR", data.path().string())
        , page(data.path() / "client_storage.json")
    {
        // Opened in the body because it needs the finished page. Repairs, products and sales must
        // each outnumber a window plus one page; the tests assert this before they rely on it.
        database = open_generated_shop(data.path(),
            big_shop::ShopSize { .customers = 400,
                .products = 1'600,
                .phones = 50,
                .repairs = 3'000,
                .sales = 1'600,
                .sale_lines = 1'600,
                .ledger_movements = 0,
                .resellers = 0,
                .inspections = 50,
                .invoices = 0,
                .cash_summaries = 0 },
            page,
            1280,
            860);
    }
    // The body runs before the members are destroyed, so reads still running finish while the page
    // and the database exist. Events are processed last, to deliver what those reads posted to
    // this thread.
    ~BigListsTest() override
    {
        page.clear();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    BigListsTest(const BigListsTest&) = delete;
    BigListsTest& operator=(const BigListsTest&) = delete;

    QTableView* table(const char* name) const
    {
        return qor::testing::present(view->findChild<QTableView*>(QString::fromLatin1(name)), name);
    }

    // Counts the rows the model holds, not those visible in the viewport.
    int rows(const char* name) const
    {
        return table(name)->model()->rowCount();
    }

    /// Waits until every read the screen started is applied.
    static void settle()
    {
        // Waiting blocks this thread, so results are handled only by the event processing that
        // follows. Handling one may start another read, which the next round waits for; three
        // rounds cover a chain of three reads.
        for (int round = 0; round < 3; ++round) {
            worker_pool().waitForDone();
            QCoreApplication::processEvents();
        }
    }

    /// Scrolls the table to its last row, as the user drags its scroll bar to the end.
    void scroll_to_end(const char* name) const
    {
        // Lets pending layout run first, so that the scroll bar's maximum takes in the rows just
        // added. With a stale maximum the bar would stop short of the end.
        QCoreApplication::processEvents();
        QScrollBar* bar = table(name)->verticalScrollBar();
        bar->setValue(bar->maximum());
    }

    // Replaces the whole text of the box; setting the text it already holds signals no change.
    void search(const std::string& text) const
    {
        qor::testing::present(view->findChild<QLineEdit*>(QStringLiteral("txt_search")), "txt_search")
            ->setText(QString::fromStdString(text));
    }

    // Declared first because the members below are built from its path; being destroyed in reverse
    // order, they are gone before it is.
    qor::testing::TempDir data;
    qor::testing::ScopedEnv data_dir;
    Page page;
    std::shared_ptr<persistence::Database> database;
    // Null until the test creates its screen.
    QWidget* view = nullptr;
};

TEST_F(BigListsTest, BoardHoldsAWindowReadsMoreOnScrollAndSearchesEveryRepair)
{
    business::WorkshopData whole;
    {
        // The inner scope ends this session before the screen is built.
        auto session = database->SessionLocal();
        whole = business::load_workshop(session);
    }
    // Strictly greater, so a full second page exists and at least one repair still lies beyond it
    // for the search to find.
    ASSERT_GT(whole.repairs.size(), TALLER_WINDOW_ROWS + TALLER_PAGE_ROWS);
    view = TallerView(page, persistence::User {});
    page.add(view);
    TRY_ASSERT_EQ(rows("record_table"), static_cast<int>(TALLER_WINDOW_ROWS));
    // The count may be right while a read is still under way; settling and checking again catches
    // rows that arrive late.
    settle();
    EXPECT_EQ(rows("record_table"), static_cast<int>(TALLER_WINDOW_ROWS)) << "only a window of the board is held";

    scroll_to_end("record_table");
    TRY_ASSERT_EQ(rows("record_table"), static_cast<int>(TALLER_WINDOW_ROWS + TALLER_PAGE_ROWS));
    settle();
    EXPECT_EQ(rows("record_table"), static_cast<int>(TALLER_WINDOW_ROWS + TALLER_PAGE_ROWS));
    // The page continues the board where the window ended, in its order.
    const QAbstractItemModel& model = *table("record_table")->model();
    // Rows count from zero, so the index equal to the window size is the first row of the second
    // page.
    const business::RepairRow& next = whole.repairs[TALLER_WINDOW_ROWS];
    // A repair with no serial and 2 photos reads "SN: -- · 2/4 fotos".
    EXPECT_EQ(model.index(static_cast<int>(TALLER_WINDOW_ROWS), 2, {}).data(SecondaryTextRole).toString(),
        QStringLiteral("SN: ") + (next.serial.empty() ? QStringLiteral("--") : QString::fromStdString(next.serial))
            + QStringLiteral(" · ") + QString::number(next.photo_count) + QStringLiteral("/4 fotos"));

    // The oldest repair is far beyond what was read: the search finds it, and all that match.
    const business::RepairRow& oldest = whole.repairs.back();
    // Without a serial the customer's name is the term, which may match several repairs, so the
    // expected count comes from filtering the whole list.
    const std::string term = oldest.serial.empty() ? oldest.nombreCliente : oldest.serial;
    const auto expected = business::filter_repairs(whole.repairs, term, business::STATUS_ALL);
    search(term);
    TRY_ASSERT_EQ(rows("record_table"), static_cast<int>(expected.size()));
    settle();
    ASSERT_EQ(rows("record_table"), static_cast<int>(expected.size()));
    // The oldest repair ends the full list, so it must also be the last match. The model reference
    // taken before the search is still used here, so the table must keep the same model object.
    EXPECT_EQ(model.index(rows("record_table") - 1, 1, {}).data().toString(),
        QString::fromStdString(oldest.nombreCliente.empty() ? std::string("Sin Nombre") : oldest.nombreCliente));

    // Clearing the search goes back to the first window alone; the page added by scrolling is not
    // kept.
    search("");
    TRY_ASSERT_EQ(rows("record_table"), static_cast<int>(TALLER_WINDOW_ROWS));
}

TEST_F(BigListsTest, StockTabsHoldAWindowReadMoreOnScrollAndCountEveryRow)
{
    business::StockData whole;
    {
        auto session = database->SessionLocal();
        whole = business::load_stock(session);
    }
    ASSERT_GT(whole.products.size(), STOCK_WINDOW_ROWS + STOCK_PAGE_ROWS);
    ASSERT_GT(whole.sales.size(), STOCK_WINDOW_ROWS + STOCK_PAGE_ROWS);
    view = InventarioView(page, persistence::User {});
    page.add(view);
    auto* productos = qor::testing::present(view->findChild<QLabel*>(QStringLiteral("lbl_productos")), "lbl_productos");
    // The label must show the full product count although the table below holds only a window.
    TRY_ASSERT_EQ(productos->text(), QString::number(whole.products.size()));
    settle();
    EXPECT_EQ(rows("products_table"), static_cast<int>(STOCK_WINDOW_ROWS)) << "only a window of the stock is held";
    // Computed from the full list, so a figure taken from the held rows alone would differ once
    // low stock lies outside the window.
    const business::StockFigures figures = business::stock_figures(whole);
    auto* low = qor::testing::present(view->findChild<QLabel*>(QStringLiteral("lbl_low_stock")), "lbl_low_stock");
    EXPECT_EQ(low->text(), QString::number(figures.count_low));

    scroll_to_end("products_table");
    TRY_ASSERT_EQ(rows("products_table"), static_cast<int>(STOCK_WINDOW_ROWS + STOCK_PAGE_ROWS));
    const QAbstractItemModel& products = *table("products_table")->model();
    EXPECT_EQ(products.index(static_cast<int>(STOCK_WINDOW_ROWS), 2, {}).data().toString(),
        QString::fromStdString(whole.products[STOCK_WINDOW_ROWS].nombre));

    // The last product was never read: its barcode finds it.
    const business::StockProduct& last = whole.products.back();
    // With an empty barcode the box would not change and no search would start.
    ASSERT_FALSE(last.codigoBarras.empty());
    const auto expected = business::filter_products(whole.products, last.codigoBarras);
    search(last.codigoBarras);
    TRY_ASSERT_EQ(rows("products_table"), static_cast<int>(expected.size()));
    settle();
    ASSERT_EQ(rows("products_table"), static_cast<int>(expected.size()));
    EXPECT_EQ(products.index(rows("products_table") - 1, 2, {}).data().toString(), QString::fromStdString(last.nombre));

    // Empties the box first, so the sales are counted with no term set.
    search("");
    auto* tabs = qor::testing::present(view->findChild<QTabWidget*>(QStringLiteral("tabs")), "tabs");
    // Tabs count from zero, so this is the third.
    tabs->setCurrentIndex(2);
    TRY_ASSERT_EQ(rows("sales_table"), static_cast<int>(STOCK_WINDOW_ROWS));
    settle();
    EXPECT_EQ(rows("sales_table"), static_cast<int>(STOCK_WINDOW_ROWS));
    scroll_to_end("sales_table");
    TRY_ASSERT_EQ(rows("sales_table"), static_cast<int>(STOCK_WINDOW_ROWS + STOCK_PAGE_ROWS));
}

} // namespace
} // namespace qor::ui
