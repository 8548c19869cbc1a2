// The lists that grow with the shop, over a generated shop: each makes widgets only for what is in view (or
// a page beyond), however many rows the shop holds, and still shows its rows in their order.
#include "big_shop.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/ledger.hpp"
#include "core/business/status_board.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/generated_shop.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/clientes_view.hpp"
#include "ui/views/estados_view.hpp"
#include "ui/views/job_cards.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

/// A generated shop of `repairs` repairs (and a customer for every ten), the window shown over it.
class ShopWindow
{
public:
    explicit ShopWindow(int repairs)
        : data_dir("QOR_RARORIVE_DATA_DIR", data.path().string())
        , page(data.path() / "client_storage.json")
    {
        database = open_generated_shop(data.path(),
            big_shop::ShopSize { .customers = std::max(1, repairs / 10),
                .products = 1,
                .phones = 0,
                .repairs = repairs,
                .sales = 0,
                .sale_lines = 0,
                .ledger_movements = 0,
                .resellers = 0,
                .inspections = 0,
                .invoices = 0,
                .cash_summaries = 0 },
            page,
            1280,
            900);
    }
    ~ShopWindow()
    {
        page.clear();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    ShopWindow(const ShopWindow&) = delete;
    ShopWindow& operator=(const ShopWindow&) = delete;

    void open(QWidget* screen)
    {
        view = screen;
        page.add(view);
    }
    /// Lets the loads finish and the layouts settle.
    void settle() const
    {
        for (int turn = 0; turn < 5; ++turn) {
            worker_pool().waitForDone();
            for (int i = 0; i < 20; ++i) {
                QCoreApplication::processEvents();
            }
        }
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv data_dir;
    Page page;
    std::shared_ptr<persistence::Database> database;
    QWidget* view = nullptr;
};

JobCardView* lane_cards(QWidget* view, const char* lane)
{
    auto* stack = qor::testing::present(view->findChild<QWidget*>(QString::fromLatin1(lane)), lane);
    return qor::testing::present(stack->findChild<JobCardView*>(), "job_cards");
}

/// The order labels of the lane's cards, in the order they show: all of them, or those in view.
std::vector<std::string> lane_orders(QWidget* view, const char* lane, bool in_view_only)
{
    JobCardView* cards = lane_cards(view, lane);
    std::vector<int> rows = cards->rows_in_view();
    if (!in_view_only) {
        rows.resize(static_cast<std::size_t>(cards->model()->rowCount()));
        std::iota(rows.begin(), rows.end(), 0);
    }
    std::vector<std::string> orders;
    for (const int row : rows) {
        orders.push_back(cards->model()->index(row, 0).data(OrderRole).toString().toStdString());
    }
    return orders;
}

std::vector<std::string> expected_orders(const std::vector<business::BoardJob>& jobs, std::size_t count)
{
    std::vector<std::string> orders;
    for (std::size_t i = 0; i < std::min(count, jobs.size()); ++i) {
        orders.push_back(business::board_order_label(jobs[i]));
    }
    return orders;
}

/// Adds `copies` copies of each of the shop's first repairs (ids ending "-c<copy>"), in one transaction.
void copy_repairs(const persistence::Database& database, int from, int copies)
{
    persistence::Connection connection(database.path());
    std::string columns;
    std::string others;
    for (const auto& row : connection.rows("SELECT name FROM pragma_table_info('equipos') WHERE name <> 'id'")) {
        const std::string name = std::get<std::string>(row.front());
        columns += ", \"" + name + "\"";
    }
    connection.exec("BEGIN");
    for (int copy = from; copy < from + copies; ++copy) {
        connection.exec("INSERT INTO equipos (id" + columns + ") SELECT id || '-c" + std::to_string(copy) + "'"
            + columns + " FROM equipos WHERE id NOT LIKE '%-c%'");
    }
    connection.exec("COMMIT");
}

TEST(ListsOverABigShop, TheStatusBoardMakesCardsOnlyForWhatIsInView)
{
    // Every lane holds more jobs than a view shows, first 48 and then 96 times the shop's.
    ShopWindow shop(200);
    copy_repairs(*shop.database, 1, 47);
    shop.open(EstadosView(shop.page, UserData {}));
    auto* delivered = shop.view->findChild<QLabel*>(QStringLiteral("lane_delivered_count"));
    TRY_ASSERT_TRUE(delivered->text() != QStringLiteral("0"));
    shop.settle();
    shop.view->findChild<QAbstractButton*>(QStringLiteral("btn_refresh"))->click();
    shop.settle();
    const auto widgets = shop.view->findChildren<QWidget*>().size();
    copy_repairs(*shop.database, 48, 48);
    shop.view->findChild<QAbstractButton*>(QStringLiteral("btn_refresh"))->click();
    TRY_ASSERT_TRUE(delivered->text().toInt() > 48 * 200 / 4);
    shop.settle();
    EXPECT_EQ(shop.view->findChildren<QWidget*>().size(), widgets)
        << "the board's widgets with 48 and with 96 times the jobs";

    business::BoardLanes board;
    {
        auto session = shop.database->SessionLocal();
        board = business::load_board(session);
    }
    EXPECT_EQ(delivered->text(), QString::number(board.lanes[3].size()));
    // The delivered lane in view: its newest jobs first, the others below the view.
    auto* tabs = shop.view->findChild<QTabWidget*>(QStringLiteral("lane_tabs"));
    tabs->setCurrentIndex(3);
    shop.settle();
    const auto shown = lane_orders(shop.view, "lane_delivered", true);
    ASSERT_FALSE(shown.empty());
    EXPECT_LT(shown.size(), board.lanes[3].size());
    EXPECT_EQ(shown, expected_orders(board.lanes[3], shown.size()));
}

/// Scrolls the lane down to its end as a person would, a few wheel turns at a time.
void scroll_lane_to_end(QWidget* view, const char* lane)
{
    QScrollBar* bar = lane_cards(view, lane)->verticalScrollBar();
    for (int step = 0; step < 100000 && bar->value() < bar->maximum(); ++step) {
        bar->setValue(bar->value() + 3 * 120);
        QCoreApplication::processEvents();
    }
}

struct LaneCase
{
    const char* name;
    int jobs;
};

class LaneOfJobs : public ::testing::TestWithParam<LaneCase>
{
};

// Every job that is not soft-deleted gets its card, with no limit: the lane holds them all in order and,
// scrolled to its end, shows the oldest last, also when its count is one more than a multiple of a line's
// cards. However long the lane, scrolling through it makes no widget per job.
TEST_P(LaneOfJobs, EveryJobGetsItsCardOnceScrolledToTheEnd)
{
    const int jobs = GetParam().jobs;
    ShopWindow shop(jobs + 20);
    {
        persistence::Connection connection(shop.database->path());
        connection.exec("UPDATE equipos SET estado = 'Entregado'");
        (void)connection.execute("UPDATE equipos SET is_deleted = 1 WHERE id NOT IN "
                                 "(SELECT id FROM equipos WHERE is_deleted = 0 ORDER BY id LIMIT ?)",
            { std::int64_t { jobs } });
    }
    shop.open(EstadosView(shop.page, UserData {}));
    auto* delivered = shop.view->findChild<QLabel*>(QStringLiteral("lane_delivered_count"));
    TRY_ASSERT_TRUE(delivered->text() == QString::number(jobs));
    shop.view->findChild<QTabWidget*>(QStringLiteral("lane_tabs"))->setCurrentIndex(3);
    shop.settle();
    const auto widgets = shop.view->findChildren<QWidget*>().size();
    scroll_lane_to_end(shop.view, "lane_delivered");
    shop.settle();
    EXPECT_EQ(shop.view->findChildren<QWidget*>().size(), widgets) << "the board's widgets before and after scrolling";
    business::BoardLanes board;
    {
        auto session = shop.database->SessionLocal();
        board = business::load_board(session);
    }
    ASSERT_EQ(board.lanes[3].size(), static_cast<std::size_t>(jobs));
    const auto expected = expected_orders(board.lanes[3], board.lanes[3].size());
    EXPECT_EQ(lane_orders(shop.view, "lane_delivered", false), expected);
    const auto shown = lane_orders(shop.view, "lane_delivered", true);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), expected.back()) << "the last card in view at the lane's end";
}

INSTANTIATE_TEST_SUITE_P(ListsOverABigShop,
    LaneOfJobs,
    ::testing::Values(LaneCase { "Seven", 7 },
        LaneCase { "Thirteen", 13 },
        LaneCase { "TwentyFive", 25 },
        LaneCase { "FourHundredAndNine", 409 }),
    [](const ::testing::TestParamInfo<LaneCase>& row) { return std::string(row.param.name); });

/// The titles of the ledger movements the open account dialog has made, in the order they show.
QStringList ledger_titles(Page& page)
{
    QStringList titles;
    for (QWidget* widget : page.overlay()) {
        for (auto* label : widget->findChildren<QLabel*>(QStringLiteral("movement_title"))) {
            titles << label->property("full_text").toString();
        }
    }
    return titles;
}

TEST(ListsOverABigShop, TheAccountDialogMakesMovementsOnlyForWhatIsInView)
{
    ShopWindow shop(200);
    // A new customer, the directory's first row, with a long account.
    const std::string client = "cliente-con-historia";
    {
        auto session = shop.database->SessionLocal();
        persistence::ClienteDB cliente;
        cliente.id = client;
        cliente.set_nombre("Cliente con historia");
        cliente.createdAt = make_datetime(2030, 1, 1);
        session.add(cliente);
        session.commit();
    }
    business::ClientLedgerService ledger(shop.database->SessionLocal);
    std::vector<qsizetype> widgets;
    std::size_t booked = 0;
    for (const std::size_t movements : { 100U, 400U }) {
        for (; booked < movements; ++booked) {
            business::MovementDetails details;
            details.description = "Pago " + std::to_string(booked);
            (void)ledger.add_movement(client, "PAYMENT", 100, details);
        }
        shop.page.clear();
        shop.open(ClientesView(shop.page, UserData {}));
        auto* table = shop.view->findChild<QTableView*>();
        TRY_ASSERT_TRUE(table->model()->rowCount() > 0);
        ASSERT_EQ(table->model()->index(0, 0).data().toString(), QStringLiteral("Cliente con historia"));
        Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
        shop.settle();
        TRY_ASSERT_TRUE(!ledger_titles(shop.page).isEmpty());
        shop.settle();
        qsizetype made = 0;
        for (QWidget* widget : shop.page.overlay()) {
            made += widget->findChildren<QWidget*>().size();
        }
        widgets.push_back(made);

        QStringList expected;
        for (const auto& movement : ledger.list_movements(client)) {
            expected << QString::fromStdString(movement.description);
        }
        const QStringList shown = ledger_titles(shop.page);
        EXPECT_LT(shown.size(), expected.size());
        EXPECT_EQ(shown, expected.mid(0, shown.size())) << "the newest movements first";
        // Scrolled to its end, the list makes the rest, in order.
        QScrollArea* area = nullptr;
        for (QWidget* widget : shop.page.overlay()) {
            for (auto* candidate : widget->findChildren<QScrollArea*>()) {
                if (candidate->widget() != nullptr
                    && candidate->widget()->objectName() == QStringLiteral("movement_list")) {
                    area = candidate;
                }
            }
        }
        ASSERT_NE(area, nullptr);
        for (int step = 0; step < 400 && ledger_titles(shop.page).size() < expected.size(); ++step) {
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(ledger_titles(shop.page), expected);
        shop.page.clear_overlay();
    }
    EXPECT_EQ(widgets[0], widgets[1]) << "the dialog's widgets with 100 and with 400 movements";
}

// The lane's cards keep the screen's grid: a card spans 12, 6, 4 or 3 of 12 columns as the window widens
// (one line holding 1, 2, 3 or 4 cards), the lines filled left to right and the next job opening a new line.
TEST(ListsOverABigShop, TheStatusBoardLinesHoldAsManyCardsAsTheWidthGives)
{
    ShopWindow shop(200);
    shop.open(EstadosView(shop.page, UserData {}));
    auto* delivered = shop.view->findChild<QLabel*>(QStringLiteral("lane_delivered_count"));
    TRY_ASSERT_TRUE(delivered->text().toInt() > 8);
    shop.view->findChild<QTabWidget*>(QStringLiteral("lane_tabs"))->setCurrentIndex(3);
    JobCardView* cards = lane_cards(shop.view, "lane_delivered");
    const struct
    {
        int window_width;
        int per_line;
    } widths[] = { { 600, 1 }, { 900, 2 }, { 1280, 3 }, { 1700, 4 } };
    for (const auto& width : widths) {
        shop.view->window()->resize(width.window_width, 900);
        shop.settle();
        SCOPED_TRACE(width.window_width);
        EXPECT_EQ(cards->columns(), width.per_line);
        const auto rect = [cards](int row) { return cards->visualRect(cards->model()->index(row, 0)); };
        for (int row = 1; row < width.per_line; ++row) {
            EXPECT_EQ(rect(row).top(), rect(0).top());
            EXPECT_GT(rect(row).left(), rect(row - 1).right() - 1);
        }
        EXPECT_LE(rect(width.per_line - 1).right(), cards->viewport()->width()) << "the line fits the lane";
        EXPECT_GT(rect(width.per_line).top(), rect(0).bottom() - 1) << "the next job opens a new line";
        EXPECT_EQ(rect(width.per_line).left(), rect(0).left());
    }
}

} // namespace
} // namespace qor::ui
