/*
 * Runs the repair board inside a Page backed by a database in a temporary directory, and checks
 * what the user would see and what ends up stored. Tests put repairs in the database, open the
 * board, act on it through mouse clicks and named widgets, then compare table cells, dialogs,
 * snack messages and records. Board reads run on the worker pool and their answers arrive through
 * the event loop, so checks on loaded rows wait with the TRY_ macros or drain the pool and then
 * process events. The URL opener, viewer factory and translation source are process-wide hooks,
 * which the fixture puts back after each test.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/uuid.hpp"
#include "testing/images.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/inspection_viewer.hpp"
#include "ui/views/taller/taller_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using persistence::EquipoDB;

// Positions of the table model's columns, passed straight to index() and headerData(), so the
// order here has to follow the model's.
enum
{
    COL_STATUS,
    COL_CUSTOMER,
    COL_DEVICE,
    COL_FAULT,
    COL_PRICE,
    COL_ACTIONS,
};
// Positions of the icons in the actions cell. The same number picks the click target in
// action_rect and the entry in the ActionsRole list, so both must keep this order.
enum
{
    ACT_GALLERY,
    ACT_INSPECTION,
    ACT_QR,
    ACT_EDIT,
    ACT_DELETE,
};

// Fixture for the board tests. Its members are public because the RereadCase functions, which are
// plain lambdas outside the class, call find() on it.
class TallerTest : public ::testing::Test
{
public:
    // The initializers rely on the declaration order of the members: data comes first because the
    // environment variable, the database path and the page's storage file all lie in its
    // directory.
    TallerTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data.path() / "client_storage.json")
    {
        std::ostringstream out;
        // init_db writes its messages to a stream; they go to a local one that is dropped, which
        // keeps them out of the test output.
        db->init_db(out);
        page.qor_database = db;
        page.window()->resize(1280, 860);
        // Links are recorded in opened and reported as opened, so no browser starts. The opener
        // that was in place is kept for the destructor.
        previous_opener = install_url_opener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the picture is complete on disk before a test picks it.
        std::ofstream(png, std::ios::binary) << qor::testing::encode_image(qor::testing::solid(40, 30, Qt::red), "PNG");
        // The name ends in .jpg but the content is plain text, so a refusal of this file has to
        // come from reading it and not from its extension.
        std::ofstream(fake, std::ios::binary) << "no soy una foto";
    }
    ~TallerTest() override
    {
        // Work still running may use the database or a hook, so the pool is drained and its
        // answers delivered before the hooks are reset and the members destroyed.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        (void)install_url_opener(std::move(previous_opener));
        // Tests install factories and translation sources that capture their locals by reference.
        // Those locals are already gone here, so the hooks must not stay installed for the next
        // test.
        set_inspection_viewer_factory(nullptr);
        set_translation_source(nullptr, nullptr);
    }

    // Stores one repair received at 9:00 on the given day of February 2026 and returns its id. The
    // day decides the row: the board lists the newest first, so the highest day is row 0. The
    // price is 1500 for each.
    std::string add_repair(const std::string& name,
        const std::string& marca,
        const std::string& modelo,
        const std::string& estado,
        int day,
        const std::string& phone = "+1 809-555-0101")
    {
        auto s = db->SessionLocal();
        EquipoDB repair;
        repair.id = uuid::uuid4();
        repair.nombreCliente = name;
        repair.telefonoCliente = phone;
        repair.marca = marca;
        repair.modelo = modelo;
        repair.estado = estado;
        repair.precio = 1500.0;
        repair.falla = "Pantalla rota";
        repair.recibimiento = make_datetime(2026, 2, day, 9, 0, 0);
        // The id is copied out first because the repair is moved into the session on the next
        // line.
        const std::string id = repair.id;
        s.add(std::move(repair));
        s.commit();
        return id;
    }

    // Reads through a session of its own, so the result is what was committed and not what the
    // board holds in memory.
    std::shared_ptr<EquipoDB> stored(const std::string& id)
    {
        auto s = db->SessionLocal();
        return s.get<EquipoDB>(id);
    }

    /// Opens the board and waits for its first load to show `rows` rows.
    void open(int rows)
    {
        // Returns void because ASSERT_NE needs that; a failed assertion leaves this helper and not
        // the test that called it. The board starts loading by itself, and the last line waits for
        // the row count.
        view = TallerView(page, persistence::User {});
        page.add(view);
        table = view->findChild<QTableView*>(QStringLiteral("record_table"));
        ASSERT_NE(table, nullptr);
        TRY_ASSERT_EQ(row_count(), rows);
    }

    int row_count() const
    {
        return table->model()->rowCount();
    }

    QString cell(int row, int column, int role = Qt::DisplayRole) const
    {
        return table->model()->index(row, column).data(role).toString();
    }

    // Customer names from top to bottom as the model gives them, so comparing the list checks both
    // which rows are shown and their order.
    std::vector<std::string> customers() const
    {
        std::vector<std::string> names;
        for (int row = 0; row < row_count(); ++row) {
            names.push_back(cell(row, COL_CUSTOMER).toStdString());
        }
        return names;
    }

    /// Clicks icon `action` of a cell as the user does, with the mouse on the table.
    void click_action(int row, int column, int action)
    {
        // The window is shown and the row scrolled into view first, since visualRect gives a
        // usable rectangle just for a row laid out inside the viewport. The click goes to the
        // viewport because that is the widget of an item view that takes mouse events.
        page.window()->show();
        const QModelIndex index = table->model()->index(row, column);
        table->scrollTo(index);
        const QRect cell_rect = table->visualRect(index);
        const QPoint at = RecordTableDelegate::action_rect(cell_rect, action).center();
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    }

    // Searches the whole window by object name and gives null when nothing of that type and name
    // exists.
    template <class T = QWidget> T* find(const char* name) const
    {
        return page.window()->findChild<T*>(QString::fromLatin1(name));
    }

    // Looks through the page's overlay and skips dialogs that are closed, so a null result also
    // serves as the check that a dialog has been closed.
    PageDialog* dialog(const char* name) const
    {
        for (QWidget* control : page.overlay()) {
            auto* shown = qobject_cast<PageDialog*>(control);
            if (shown != nullptr && shown->objectName() == QString::fromLatin1(name) && shown->is_open()) {
                return shown;
            }
        }
        return nullptr;
    }

    // Finds a dialog button by its visible text. A missing one throws, which fails the test with
    // the text in the message instead of going on with a null pointer.
    static QPushButton* action_button(PageDialog* shown, const QString& text)
    {
        for (auto* button : shown->findChildren<QPushButton*>()) {
            if (button->text() == text) {
                return button;
            }
        }
        throw qor::testing::MissingInTest("no button " + text.toStdString());
    }

    // Declared first and so destroyed last: the directory outlives the database and the page that
    // keep files in it.
    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    // Turns null when the page destroys the board, which the closing test checks. The table
    // pointer below has no such guard and is valid just as long as the view.
    QPointer<QWidget> view;
    QTableView* table = nullptr;
    std::vector<std::string> opened;
    UrlOpener previous_opener;
    fs::path png = data.path() / "foto.png";
    fs::path fake = data.path() / "falsa.jpg";
};

TEST_F(TallerTest, RowsNewestFirstSearchedAndFiltered)
{
    add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    add_repair("Luis", "Apple", "iPhone 11", "Entregado", 3);
    add_repair("Marta", "Xiaomi", "Redmi", "Recibido", 2);
    open(3);
    // The days were 1, 3 and 2, so Luis comes first and Ana, the oldest, is row 2 in the checks
    // that follow.
    EXPECT_EQ(customers(), (std::vector<std::string> { "Luis", "Marta", "Ana" }));
    EXPECT_EQ(cell(2, COL_STATUS), QStringLiteral("Reparado"));
    EXPECT_EQ(table->model()->index(2, COL_STATUS).data(ChipColorRole).value<QColor>(), QColor(0x4C, 0xAF, 0x50));
    EXPECT_EQ(cell(2, COL_STATUS, BadgeTextRole), QStringLiteral("SIN INSPECCIÓN"));
    EXPECT_EQ(cell(2, COL_DEVICE), QStringLiteral("Samsung A10"));
    EXPECT_EQ(cell(2, COL_DEVICE, SecondaryTextRole), QStringLiteral("SN: -- · 0/4 fotos"));
    EXPECT_EQ(cell(2, COL_PRICE), QStringLiteral("$1,500.00"));
    EXPECT_EQ(
        table->model()->headerData(COL_CUSTOMER, Qt::Horizontal).toString(), QStringLiteral("Cliente / WhatsApp"));

    auto* search = find<QLineEdit>("txt_search");
    auto* status = find<QComboBox>("status_filter");
    // Surrounding spaces and letter case do not count, and the match is on the device, \"iPhone
    // 11\", not on the customer. The rows are compared without waiting: the filter has taken
    // effect when setText returns.
    search->setText(QStringLiteral("  IPHONE "));
    EXPECT_EQ(customers(), (std::vector<std::string> { "Luis" }));
    // The letter alone matches both Ana and Marta, so it takes the status filter on top of the
    // search to leave one row.
    search->setText(QStringLiteral("a"));
    status->setCurrentIndex(status->findData(QStringLiteral("Reparado")));
    EXPECT_EQ(customers(), (std::vector<std::string> { "Ana" }));
    // A reload applies the search and filter the user left.
    find<QToolButton>("btn_reload")->click();
    // Added after one reload was asked for and before the next, so the board has to end on the
    // rows of the later read. Day 4 puts the new repair above Ana.
    add_repair("Ana Sofía", "Nokia", "3310", "Reparado", 4);
    find<QToolButton>("btn_reload")->click();
    TRY_EXPECT_EQ(customers(), (std::vector<std::string> { "Ana Sofía", "Ana" }));
    // Entry 0 of the status filter lets each status through; with the search cleared as well, all
    // four repairs are back.
    status->setCurrentIndex(0);
    search->clear();
    EXPECT_EQ(row_count(), 4);
}

// A long board shows its first rows from the first read, then adds the rest after them; search then covers
// every repair, and a reload shows its rows once whole instead of shrinking to the first ones.
TEST_F(TallerTest, FirstRowsShowBeforeTheRestAndTheRestIsAddedAfterThem)
{
    // Fifty more than the first read returns, so a second read is needed to complete the board.
    const int total = static_cast<int>(TALLER_FIRST_ROWS) + 50;
    {
        // Rows are inserted directly in one transaction, which spares SQLite a commit for each of
        // them. They are one minute apart, so Cliente-000 is the oldest and the highest number the
        // newest.
        persistence::Connection c(db->path());
        c.exec("BEGIN");
        for (int i = 0; i < total; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Cliente-%03d", i);
            c.execute("INSERT INTO equipos (id, nombreCliente, marca, modelo, estado, precio, recibimiento, "
                      "is_deleted, revision) VALUES (?, ?, 'Marca', 'Modelo', 'Recibido', 10, ?, 0, 1)",
                { uuid::uuid4(),
                    std::string(name),
                    format_stored(make_datetime(2026, 1, 1, 8, 0, 0) + std::chrono::minutes(i)) });
        }
        c.exec("COMMIT");
    }
    // The board is built here and not with open(), which waits for the rows before it returns: the
    // signals below have to be connected before the event loop delivers the first answer.
    view = TallerView(page, persistence::User {});
    page.add(view);
    table = view->findChild<QTableView*>(QStringLiteral("record_table"));
    ASSERT_NE(table, nullptr);
    // Each model signal with the row count right after it, so the second number is the size of the
    // board and not the number of rows added.
    std::vector<std::pair<std::string, int>> changes;
    QObject::connect(
        table->model(), &QAbstractItemModel::modelReset, [&] { changes.emplace_back("reset", row_count()); });
    QObject::connect(
        table->model(), &QAbstractItemModel::rowsInserted, [&] { changes.emplace_back("added", row_count()); });
    TRY_ASSERT_EQ(row_count(), total);
    EXPECT_EQ(changes,
        (std::vector<std::pair<std::string, int>> {
            { "reset", static_cast<int>(TALLER_FIRST_ROWS) }, { "added", total } }));
    EXPECT_EQ(cell(0, COL_CUSTOMER), QStringLiteral("Cliente-%1").arg(total - 1, 3, 10, QLatin1Char('0')));
    EXPECT_EQ(cell(total - 1, COL_CUSTOMER), QStringLiteral("Cliente-000"));

    // Number 3 is the fourth oldest repair and lies in the last fifty rows, so finding it shows
    // that the search reaches the rows added by the second read.
    find<QLineEdit>("txt_search")->setText(QStringLiteral("cliente-003"));
    EXPECT_EQ(customers(), (std::vector<std::string> { "Cliente-003" }));
    find<QLineEdit>("txt_search")->clear();

    // Forgets the signals of the first load, so that what follows holds those of the reload alone.
    changes.clear();
    add_repair("Cliente nuevo", "Marca", "Modelo", "Recibido", 20);
    find<QToolButton>("btn_reload")->click();
    TRY_ASSERT_EQ(row_count(), total + 1);
    // The row count can be right while an answer is still on its way. Draining the pool and the
    // event queue lets a late insertion show up in changes before they are compared.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes, (std::vector<std::pair<std::string, int>> { { "reset", total + 1 } }));
    EXPECT_EQ(cell(0, COL_CUSTOMER), QStringLiteral("Cliente nuevo"));
}

/// `count` repairs "Cliente-0000" (oldest) to "Cliente-<count - 1>" (newest), every tenth one delivered.
void add_numbered_repairs(const persistence::Database& database, int count)
{
    // Inserted in one transaction, one minute apart from the start of 2025, so a higher number
    // means a newer repair and a higher row.
    persistence::Connection c(database.path());
    c.exec("BEGIN");
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Cliente-%04d", i);
        // Numbers 0, 10, 20 and so on are delivered, which means exactly the names ending in 0;
        // the StatusFilter case below relies on this. Four digits keep the names the same width up
        // to 9999.
        c.execute("INSERT INTO equipos (id, nombreCliente, marca, modelo, estado, precio, recibimiento, "
                  "is_deleted, revision) VALUES (?, ?, 'Marca', 'Modelo', ?, 10, ?, 0, 1)",
            { uuid::uuid4(),
                std::string(name),
                std::string(i % 10 == 0 ? "Entregado" : "Recibido"),
                format_stored(make_datetime(2025, 1, 1, 8, 0, 0) + std::chrono::minutes(i)) });
    }
    c.exec("COMMIT");
}

// Each scroll to the end reads the page after the last row read: every repair shows once, in order, and the
// last page is reached (a cursor not moved on would read the same page again and never get further).
TEST_F(TallerTest, ScrolledToItsEndAgainAndAgainTheBoardReachesItsLastRepairShowingEachOnce)
{
    // The opening window, two full pages and a remainder of 137 rows, so three scrolls are needed
    // and the last one ends at the total.
    const int total = static_cast<int>(TALLER_WINDOW_ROWS + 2 * TALLER_PAGE_ROWS) + 137;
    add_numbered_repairs(*db, total);
    // The window has to be visible before the load, since it is the table's scrolling that asks
    // for more rows.
    page.window()->show();
    open(static_cast<int>(TALLER_WINDOW_ROWS));
    // One scroll to the end and the wait for the row count it should lead to. Pending events go
    // first so that rows just added are laid out and the bottom is the new one.
    const auto scroll_to_end = [this](int expected) {
        QCoreApplication::processEvents();
        table->scrollToBottom();
        TRY_EXPECT_EQ(row_count(), expected);
    };
    scroll_to_end(static_cast<int>(TALLER_WINDOW_ROWS + TALLER_PAGE_ROWS));
    scroll_to_end(static_cast<int>(TALLER_WINDOW_ROWS + 2 * TALLER_PAGE_ROWS));
    scroll_to_end(total);
    // Lets an answer that is still under way arrive, so that a page read twice would show as extra
    // rows in the comparison.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    std::vector<std::string> expected;
    // Counts down because the board shows the newest repair first.
    for (int i = total - 1; i >= 0; --i) {
        expected.push_back(QStringLiteral("Cliente-%1").arg(i, 4, 10, QLatin1Char('0')).toStdString());
    }
    EXPECT_EQ(customers(), expected);
    EXPECT_FALSE(table->model()->canFetchMore({})) << "the last page was read";
}

// One way of reading the board anew while a scrolled page is pending, with the test of which names
// may then be shown. The name becomes the last part of the test's name.
struct RereadCase
{
    const char* name;
    /// Reads the board anew, as the person does.
    std::function<void(TallerTest&)> reread;
    /// Whether a shown customer belongs to the board read anew.
    std::function<bool(const std::string&)> kept;
};

// Joins the board fixture with a RereadCase parameter, so the same scenario runs once for each way
// of rereading.
class TallerStalePage : public TallerTest, public ::testing::WithParamInterface<RereadCase>
{
};

// A page asked for by scrolling whose answer comes after the board was read anew (a search, a status filter,
// a refresh) belongs to rows no longer shown: it is dropped, never added to the rows.
TEST_P(TallerStalePage, IsDroppedNotAddedToTheNewRows)
{
    // One page and 60 rows beyond the opening window, so the scroll has a full page to fetch and
    // the board still does not end there.
    const int total = static_cast<int>(TALLER_WINDOW_ROWS + TALLER_PAGE_ROWS) + 60;
    add_numbered_repairs(*db, total);
    page.window()->show();
    open(static_cast<int>(TALLER_WINDOW_ROWS));
    QCoreApplication::processEvents();
    table->scrollToBottom();
    // The page is read and its answer waits for the event loop; the board's new read waits for a worker.
    worker_pool().waitForDone();
    // Holds up the new read: the pool is idle here, and one waiting task per thread fills it, so
    // nothing started later can run until the gate opens. Each task copies the shared future,
    // which lets them all wait on the one promise.
    std::promise<void> gate;
    const std::shared_future<void> open_gate = gate.get_future().share();
    for (int i = 0; i < worker_pool().maxThreadCount(); ++i) {
        worker_pool().start([open_gate] { open_gate.wait(); });
    }
    // At this moment the old page's answer sits undelivered in the event queue and the new read
    // cannot start, which puts the two in the order under test.
    GetParam().reread(*this);
    const std::vector<std::string> after_reread = customers();
    // Delivers the old answer. Since the workers are still blocked, a change in the rows during
    // these turns could not come from the new read.
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(customers(), after_reread) << "the old page was added";
    // Has to come before waitForDone, which would otherwise wait for the blocked tasks without
    // end.
    gate.set_value();
    worker_pool().waitForDone();
    for (int turn = 0; turn < 20; ++turn) {
        QCoreApplication::processEvents();
    }
    const std::vector<std::string> shown = customers();
    ASSERT_FALSE(shown.empty());
    // A set keeps one copy of each name, so a repair shown twice makes it smaller than the list.
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()).size(), shown.size()) << "a repair shown twice";
    for (const std::string& name : shown) {
        EXPECT_TRUE(GetParam().kept(name)) << name;
    }
}

// Search matches numbers 0 to 999, whose four-digit names start with Cliente-0. Refresh drops
// nothing, so its test of names accepts each one and the case rests on the duplicate check and the
// unchanged rows.
INSTANTIATE_TEST_SUITE_P(TallerTest,
    TallerStalePage,
    ::testing::Values(
        RereadCase { "Search",
            [](TallerTest& test) { test.find<QLineEdit>("txt_search")->setText(QStringLiteral("cliente-0")); },
            [](const std::string& name) { return name.starts_with("Cliente-0"); } },
        RereadCase { "StatusFilter",
            [](TallerTest& test) {
                // The entry is looked up by its data and not its label, so the choice does not
                // depend on the order or wording of the list.
                auto* filter = test.find<QComboBox>("status_filter");
                filter->setCurrentIndex(filter->findData(QStringLiteral("Entregado")));
            },
            [](const std::string& name) { return name.back() == '0'; } },
        RereadCase { "Refresh",
            [](TallerTest& test) { test.find<QToolButton>("btn_reload")->click(); },
            [](const std::string&) { return true; } }),
    [](const ::testing::TestParamInfo<RereadCase>& row) { return std::string(row.param.name); });

TEST_F(TallerTest, ClosingTheScreenBeforeItsLoadEndsTouchesNothing)
{
    for (int day = 1; day <= 20; ++day) {
        add_repair("Cliente", "Marca", "Modelo", "Recibido", day);
    }
    // Built without open(), which would wait for the load to finish; here it has to be still under
    // way when the screen goes.
    view = TallerView(page, persistence::User {});
    page.add(view);
    page.clear(); // the screen is replaced while its load runs
    // Sends the pending deferred deletions and no other events, so the board is destroyed while
    // the answer of its load has yet to be delivered.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(view.isNull());
    // Now the load ends and its answer reaches the event loop with no board left; it must neither
    // crash nor leave a message.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(page.snack_text().isEmpty());
}

TEST_F(TallerTest, EditMovesToDeliveryAndReloads)
{
    const std::string id = add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    click_action(0, COL_ACTIONS, ACT_EDIT);
    TRY_ASSERT_TRUE(dialog("edit_dialog") != nullptr);
    // The dialog may be deleted once it closes, so it is held by a pointer that turns null instead
    // of dangling.
    QPointer<PageDialog> edit = dialog("edit_dialog");
    auto* estado = edit->findChild<QComboBox*>(QStringLiteral("edit_estado"));
    ASSERT_EQ(estado->currentData().toString(), QStringLiteral("Reparado"));
    EXPECT_EQ(edit->findChild<QLineEdit*>(QStringLiteral("edit_precio"))->text(), QStringLiteral("1500.0"));
    estado->setCurrentIndex(estado->findData(QStringLiteral("Entregado")));
    edit->findChild<QLineEdit*>(QStringLiteral("edit_precio"))->setText(QStringLiteral("1,500"));
    edit->findChild<QPushButton*>(QStringLiteral("edit_save"))->click();
    // A price with a thousands comma is refused: said, nothing stored, the dialog keeps what was typed.
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Precio no válido: 1,500"));
    EXPECT_TRUE(edit->is_open());
    // The status was changed to Entregado in the same attempt, so an empty delivery date shows
    // that the refused price held back the whole save and not just the price.
    EXPECT_FALSE(stored(id)->fechaEntrega.has_value());

    // The spaces around the number are accepted and ignored: 2000.0 is stored.
    edit->findChild<QLineEdit*>(QStringLiteral("edit_precio"))->setText(QStringLiteral(" 2000 "));
    edit->findChild<QPlainTextEdit*>(QStringLiteral("edit_notas"))->setPlainText(QStringLiteral("Pantalla nueva"));
    edit->findChild<QPushButton*>(QStringLiteral("edit_save"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Datos actualizados"));
    // After a successful save the dialog may be closed or already destroyed; either is right.
    EXPECT_TRUE(edit.isNull() || !edit->is_open());
    const auto repair = stored(id);
    EXPECT_EQ(repair->estado, "Entregado");
    // The test sets no delivery date itself: saving the status Entregado fills it in.
    EXPECT_TRUE(repair->fechaEntrega.has_value());
    EXPECT_EQ(repair->precio, 2000.0);
    EXPECT_EQ(repair->notasTecnicas, "Pantalla nueva");
    // The message can come before the reloaded rows, so this check waits. Status and price arrive
    // in the same rows, so the price needs no wait of its own.
    TRY_EXPECT_EQ(cell(0, COL_STATUS), QStringLiteral("Entregado"));
    EXPECT_EQ(cell(0, COL_PRICE), QStringLiteral("$2,000.00"));
}

TEST_F(TallerTest, DeleteOfARepairGoneSaysSo)
{
    const std::string id = add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    {
        // Marks the repair as deleted behind the board's back. The row stays on screen, so its
        // delete icon can still be clicked.
        auto s = db->SessionLocal();
        qor::testing::present(s.get<EquipoDB>(id), "EquipoDB")->isDeleted = true;
        s.commit();
    }
    click_action(0, COL_ACTIONS, ACT_DELETE);
    TRY_ASSERT_TRUE(dialog("delete_dialog") != nullptr);
    dialog("delete_dialog")->findChild<QPushButton*>(QStringLiteral("delete_confirm"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("El equipo ya no está disponible."));
}

TEST_F(TallerTest, SoftDeleteRemovesTheRowAtOnce)
{
    const std::string kept = add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    // Day 2 makes this repair row 0, the row both clicks below are aimed at.
    const std::string gone = add_repair("Luis", "Apple", "iPhone", "Recibido", 2);
    open(2);
    click_action(0, COL_ACTIONS, ACT_DELETE);
    TRY_ASSERT_TRUE(dialog("delete_dialog") != nullptr);
    // Answering No closes the dialog and leaves both rows in place.
    action_button(dialog("delete_dialog"), QStringLiteral("No"))->click();
    EXPECT_EQ(dialog("delete_dialog"), nullptr);
    EXPECT_EQ(row_count(), 2);

    click_action(0, COL_ACTIONS, ACT_DELETE);
    TRY_ASSERT_TRUE(dialog("delete_dialog") != nullptr);
    dialog("delete_dialog")->findChild<QPushButton*>(QStringLiteral("delete_confirm"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Equipo eliminado"));
    // Not waited for: once the message is shown, the row has to be gone already, without a reload.
    EXPECT_EQ(customers(), (std::vector<std::string> { "Ana" }));
    // The record stays in the database with its flag set. The fallback values are opposite on
    // purpose, so a flag that was never set fails whichever of the two checks meets it.
    EXPECT_TRUE(stored(gone)->isDeleted.value_or(false));
    EXPECT_FALSE(stored(kept)->isDeleted.value_or(true));
}

TEST_F(TallerTest, GalleryAddsRefusesAndRemovesPhotos)
{
    add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    click_action(0, COL_ACTIONS, ACT_GALLERY);
    TRY_ASSERT_TRUE(dialog("gallery_dialog") != nullptr);
    PageDialog* gallery = dialog("gallery_dialog");
    auto* counter = gallery->findChild<QLabel*>(QStringLiteral("gallery_counter"));
    EXPECT_EQ(counter->text(), QStringLiteral("0/4 fotos"));
    EXPECT_NE(gallery->findChild<QWidget*>(QStringLiteral("gallery_add_tile")), nullptr);

    // The answer of the file picker is set before the click that asks for it, so the test goes on
    // without a real picker.
    page.set_next_file_answer({ QString::fromStdString(fake.string()) });
    gallery->findChild<QPushButton*>(QStringLiteral("gallery_add"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("El archivo seleccionado no es una imagen válida."));

    page.set_next_file_answer({ QString::fromStdString(png.string()) });
    gallery->findChild<QPushButton*>(QStringLiteral("gallery_add"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Galería actualizada"));
    // The dialog stays open and updates its own counter, so the same label is read again after
    // each change.
    TRY_EXPECT_EQ(counter->text(), QStringLiteral("1/4 fotos"));
    EXPECT_EQ(gallery->findChild<QLabel*>(QStringLiteral("gallery_photo_label"))->text(), QStringLiteral("Foto 1"));
    // The board keeps the count it was drawn with until it is drawn again.
    EXPECT_EQ(cell(0, COL_DEVICE, SecondaryTextRole), QStringLiteral("SN: -- · 0/4 fotos"));

    // The full-size view opens over the gallery and closes with its own button.
    gallery->findChild<QPushButton*>(QStringLiteral("gallery_image"))->click();
    TRY_ASSERT_TRUE(dialog("full_image_dialog") != nullptr);
    PageDialog* full = dialog("full_image_dialog");
    EXPECT_FALSE(full->findChild<QLabel*>(QStringLiteral("full_image"))->pixmap().isNull());
    full->findChild<QToolButton*>(QStringLiteral("full_image_close"))->click();
    EXPECT_FALSE(full->is_open());
    EXPECT_TRUE(gallery->is_open());

    gallery->findChild<QToolButton*>(QStringLiteral("gallery_remove"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Foto eliminada de forma segura"));
    TRY_EXPECT_EQ(counter->text(), QStringLiteral("0/4 fotos"));
    action_button(gallery, QStringLiteral("Cerrar"))->click();
    EXPECT_FALSE(gallery->is_open());
}

/// Whether `image` shows red above blue at a quarter of its width: the stored left half (red) turned to the
/// top, as a camera's EXIF orientation 6 (turn a quarter clockwise) asks.
::testing::AssertionResult upright(const QImage& image, const QRect& area)
{
    // Compares two points a quarter of the width in, one a quarter down and one a quarter up from
    // the bottom. In an 80 by 160 image these are (20, 40) and (20, 119), well away from the
    // border between the colours.
    const QColor top = image.pixelColor(area.left() + area.width() / 4, area.top() + area.height() / 4);
    const QColor bottom = image.pixelColor(area.left() + area.width() / 4, area.bottom() - area.height() / 4);
    // The margin of 80 leaves room for the colour shifts of JPEG compression and scaling, while a
    // picture left on its side has red at both points and fails.
    if (top.red() > top.blue() + 80 && bottom.blue() > bottom.red() + 80) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "top " << top.name().toStdString() << ", bottom "
                                         << bottom.name().toStdString();
}

// A phone's photo is stored as the camera took it, turned by its EXIF tag: the gallery's tile, its full-size
// view and the board's thumbnail all show it upright.
TEST_F(TallerTest, PhotoTaggedWithAnExifOrientationShowsUpright)
{
    // Lying down, 160 by 80, with the left half red and the right half blue. Turned a quarter
    // clockwise it stands 80 by 160 with red on top, which is what upright() looks for.
    QImage sideways(160, 80, QImage::Format_RGB32);
    sideways.fill(Qt::blue);
    for (int y = 0; y < sideways.height(); ++y) {
        for (int x = 0; x < sideways.width() / 2; ++x) {
            sideways.setPixelColor(x, y, Qt::red);
        }
    }
    const fs::path jpeg = data.path() / "girada.jpg";
    std::ofstream(jpeg, std::ios::binary)
        << qor::testing::with_exif_orientation(qor::testing::encode_image(sideways, "JPEG", 100), 6);
    add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    click_action(0, COL_ACTIONS, ACT_GALLERY);
    TRY_ASSERT_TRUE(dialog("gallery_dialog") != nullptr);
    PageDialog* gallery = dialog("gallery_dialog");
    page.set_next_file_answer({ QString::fromStdString(jpeg.string()) });
    gallery->findChild<QPushButton*>(QStringLiteral("gallery_add"))->click();
    TRY_ASSERT_EQ(gallery->findChild<QLabel*>(QStringLiteral("gallery_counter"))->text(), QStringLiteral("1/4 fotos"));

    auto* tile = gallery->findChild<QPushButton*>(QStringLiteral("gallery_image"));
    ASSERT_NE(tile, nullptr);
    EXPECT_GT(tile->iconSize().height(), tile->iconSize().width()) << "the tile shows a standing photo";
    // The icon is rendered at the size the tile uses, so what is checked is the picture as drawn
    // and not the file behind it.
    const QImage tile_image = tile->icon().pixmap(tile->iconSize()).toImage();
    EXPECT_TRUE(upright(tile_image, tile_image.rect()));
    tile->click();
    TRY_ASSERT_TRUE(dialog("full_image_dialog") != nullptr);
    const QImage full =
        dialog("full_image_dialog")->findChild<QLabel*>(QStringLiteral("full_image"))->pixmap().toImage();
    EXPECT_GT(full.height(), full.width());
    EXPECT_LE(full.height(), 620) << "the standing photo is fitted to the view's height, not its width";
    EXPECT_TRUE(upright(full, full.rect()));
    dialog("full_image_dialog")->findChild<QToolButton*>(QStringLiteral("full_image_close"))->click();
    action_button(gallery, QStringLiteral("Cerrar"))->click();

    // The board drawn again shows the photo as its row's thumbnail.
    find<QToolButton>("btn_reload")->click();
    // The path is empty until the reloaded rows arrive; the thumbnail is then known to the
    // delegate by this path.
    TRY_ASSERT_TRUE(!cell(0, COL_DEVICE, ImagePathRole).isEmpty());
    auto* delegate = record_table_delegate(table);
    const QString path = cell(0, COL_DEVICE, ImagePathRole);
    (void)table->viewport()->grab(); // drawing asks for the thumbnail
    // The first grab just makes the delegate request the picture. Waiting until it holds the
    // thumbnail ensures that the second grab paints it.
    TRY_ASSERT_TRUE(delegate->has_thumbnail(path));
    const QRect thumb = RecordTableDelegate::thumbnail_rect(table->visualRect(table->model()->index(0, COL_DEVICE)), 0);
    const QImage drawn = table->viewport()->grab().toImage();
    // The rectangle is in logical pixels and the grabbed image in device pixels, so both its
    // corner and its size are scaled. At a ratio of 2, a 40 pixel wide thumbnail at x = 10 covers
    // 80 pixels from x = 20.
    EXPECT_TRUE(
        upright(drawn, QRect(thumb.topLeft() * drawn.devicePixelRatio(), thumb.size() * drawn.devicePixelRatio())));
}

TEST_F(TallerTest, QrDialogShowsWritesAndCopiesTheRecordCode)
{
    const std::string id = add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    click_action(0, COL_ACTIONS, ACT_QR);
    TRY_ASSERT_TRUE(dialog("qr_dialog") != nullptr);
    PageDialog* qr = dialog("qr_dialog");
    const QString code = QStringLiteral("QOR-REPAIR:") + QString::fromStdString(id);
    EXPECT_EQ(qr->findChild<QLineEdit*>(QStringLiteral("qr_code_text"))->text(), code);
    // The picture goes to the directory named by the environment variable the fixture sets, and it
    // has to exist by the time the dialog is open.
    const fs::path file = data.path() / "qrs" / ("qr_taller_" + id + ".png");
    ASSERT_TRUE(fs::exists(file));
    QImage image(QString::fromStdString(file.string()));
    // 10 pixels a module, 2 light modules around a symbol of 4n+17 modules.
    EXPECT_EQ(image.width(), image.height());
    // For example, a symbol of 29 modules with its border is 33 modules or 330 pixels wide: 33 - 4
    // - 17 = 12, which divides by 4.
    EXPECT_EQ((image.width() / 10 - 4 - 17) % 4, 0);
    // At 10 pixels a module, pixel 5 lies in module 0, part of the light border, and pixel 25 in
    // module 2, the first one of the symbol itself.
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(25, 25), QColor(Qt::black)); // the finder pattern starts after the border

    qr->findChild<QPushButton*>(QStringLiteral("qr_copy"))->click();
    EXPECT_EQ(page.clipboard(), code);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Código local copiado"));
    action_button(qr, QStringLiteral("Cerrar"))->click();
    EXPECT_FALSE(qr->is_open());
}

TEST_F(TallerTest, StatusMessageOpensTheChatLinkWithTheSavedTemplate)
{
    // Day 2 puts Ana in row 0 and the customer with an empty phone in row 1.
    add_repair("Ana", "Samsung", "A10", "Reparado", 2);
    add_repair("Sin teléfono", "LG", "K10", "Recibido", 1, "");
    open(2);
    click_action(0, COL_CUSTOMER, 0);
    ASSERT_EQ(opened.size(), 1u);
    // The stored phone \"+1 809-555-0101\" is reduced to its digits for the link, and the
    // filled-in message is percent-encoded, including the currency sign and the comma of the
    // price.
    EXPECT_EQ(opened[0],
        "https://wa.me/18095550101?text=Hola%20Ana%2C%20le%20informamos%20que%20su%20equipo%20Samsung%20A10%20tiene%20"
        "el%20estado%3A%20Reparado.%20Total%3A%20%241%2C500.00.");

    click_action(1, COL_CUSTOMER, 0);
    // Without a phone the click leads to a message and no link, so the count of opened links stays
    // at 1.
    EXPECT_EQ(page.snack_text(), QStringLiteral("Este cliente no tiene teléfono"));
    EXPECT_EQ(opened.size(), 1u);

    find<QToolButton>("btn_config_wa")->click();
    PageDialog* templates = dialog("template_dialog");
    ASSERT_NE(templates, nullptr);
    auto* text = templates->findChild<QPlainTextEdit*>(QStringLiteral("template_text"));
    EXPECT_EQ(text->toPlainText().toStdString(), business::DEFAULT_STATUS_TEMPLATE);
    // A line break and a character outside ASCII test the encoding: they come out as %0A and, in
    // UTF-8, as %C2%BF.
    text->setPlainText(QStringLiteral("{cliente}: {estado}\n¿Listo?"));
    action_button(templates, QStringLiteral("Guardar"))->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("Plantilla guardada!"));
    EXPECT_EQ(page.storage_text("wa_template"), "{cliente}: {estado}\n¿Listo?");
    // The board was not reloaded since the template was saved, so the saved text has to be picked
    // up at the click.
    click_action(0, COL_CUSTOMER, 0);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], "https://wa.me/18095550101?text=Ana%3A%20Reparado%0A%C2%BFListo%3F");
}

TEST_F(TallerTest, InspectionViewerDialogRunsTheViewersCleanupOnClose)
{
    int cleanups = 0;
    std::optional<std::string> asked;
    // Stands in for the real viewer: it notes the id it was asked for and leaves a cleanup on the
    // page, as a viewer with something to release would.
    set_inspection_viewer_factory([&](Page& target, const UserData&, const std::optional<std::string>& id) {
        asked = id;
        target._qor_active_view_cleanup = [&cleanups] {
            ++cleanups;
            // The cleanup counts itself and then throws, so the checks at the end show that a
            // failing cleanup does not keep the dialog from closing.
            throw RuntimeError("ya desuscrito");
        };
        return new QLabel(QStringLiteral("visor"));
    });
    const std::string id = add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    // The entry is taken from the list by the action's number, and its tooltip is the one for a
    // repair that has no inspection.
    EXPECT_EQ(table->model()
                  ->index(0, COL_ACTIONS)
                  .data(ActionsRole)
                  .toList()
                  .at(ACT_INSPECTION)
                  .toMap()
                  .value(QStringLiteral("tooltip")),
        QStringLiteral("Sin inspección; complétala desde el teléfono principal"));
    click_action(0, COL_ACTIONS, ACT_INSPECTION);
    PageDialog* viewer = dialog("vistrel_dialog");
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(asked, id);
    action_button(viewer, QStringLiteral("Cerrar"))->click();
    // The cleanup has run exactly once and its slot on the page is empty, so it cannot run again
    // when the page changes screens.
    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(page._qor_active_view_cleanup);
    EXPECT_FALSE(viewer->is_open());
}

TEST_F(TallerTest, DialogsGoWithTheScreenThatOpenedThem)
{
    add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    click_action(0, COL_ACTIONS, ACT_EDIT);
    TRY_ASSERT_TRUE(dialog("edit_dialog") != nullptr);
    QPointer<PageDialog> edit = dialog("edit_dialog");
    page.clear(); // another route replaces the board while its dialog is open
    // Two passes, so that deletions posted while the first one destroys the board, such as that of
    // the dialog, are carried out as well.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(edit.isNull());
}

TEST_F(TallerTest, EveryTextOfTheBoardAndItsDialogsIsTranslated)
{
    std::set<std::string> seen;
    // Texts may also be translated on worker threads, so the recorder guards the set with a lock.
    std::mutex seen_mutex;
    // Sets the language to English and notes each text passed in for translation before handing it
    // to the real tables.
    set_translation_source([] { return std::string("en"); },
        [&seen, &seen_mutex](std::string_view text, std::string_view language) {
            std::lock_guard lock(seen_mutex);
            seen.emplace(text);
            return preferences::tr_source(text, language);
        });
    add_repair("Ana", "Samsung", "A10", "Reparado", 1);
    open(1);
    for (const int action : { ACT_GALLERY, ACT_INSPECTION, ACT_QR, ACT_EDIT, ACT_DELETE }) {
        click_action(0, COL_ACTIONS, action);
        // Waits after each click so that parts of a dialog filled in by a worker are built, and
        // their texts recorded, before the next one is opened.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    find<QToolButton>("btn_config_wa")->click();
    TRY_EXPECT_TRUE(dialog("gallery_dialog") != nullptr);
    // Nothing may translate through the recorder once this test's locals are gone.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    set_translation_source(nullptr, nullptr);

    // Titles and labels that carry the repair's data or the currency symbol are built from translated
    // pieces ("Editar: ", "Precio ("), which are checked themselves.
    const std::set<std::string> with_data { "Edit: A10", "Gallery · Samsung A10", "Price ($)", "$" };
    const auto& tables = preferences::translation_tables();
    // The texts are recorded once, under English, and then looked up in the source list of each
    // language, so the board need not be opened again for the others.
    for (const std::string language : { "en", "fr", "pt-BR" }) {
        const auto sources = tables.sources(language);
        const std::set<std::string> known(sources.begin(), sources.end());
        for (const auto& text : seen) {
            if (!with_data.contains(text) && text != "QOR VELTO PROFESSIONAL") {
                EXPECT_TRUE(known.contains(text)) << language << " lacks \"" << text << "\"";
            }
        }
    }
    // The loop above would pass with nothing recorded. These two texts prove that the recorder was
    // in use while the dialogs were built.
    EXPECT_TRUE(seen.contains("Identificador local del equipo"));
    EXPECT_TRUE(seen.contains("Configurar Mensaje WhatsApp"));
}

} // namespace
} // namespace qor::ui
