/*
 * Opens real screens, and one bare button, whose actions run on worker threads, and checks that a
 * second press made while the first still waits books nothing more. A case builds its screen and
 * returns the trigger; the shared test then locks the database from a second connection, presses
 * twice, waits for the release and compares what was booked with what one press should book. The
 * lock is given back by a timer on the event loop, so code that waits for it has to keep that loop
 * turning. A smaller fixture calls run_action directly and counts how often the work runs and how
 * often its result is applied.
 */
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/ledger.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/time.hpp"
#include "shop_page.hpp"
#include "testing/images.hpp"
#include "ui/desktop.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/clientes_view.hpp"
#include "ui/views/cuadres_view.hpp"
#include "ui/views/inventario/inventario_view.hpp"
#include "ui/views/recepcion/recepcion_view.hpp"
#include "ui/views/revendedores_view.hpp"
#include "ui/views/taller/taller_view.hpp"
#include "ui/worker.hpp"
#include "wait.hpp"

// Every action that hands its work to a worker books once, however often its trigger is pressed while
// the work waits: here another connection holds the database's write lock, as a phone's push or a sale on
// the till does, so the first press is still in flight when the second arrives.

namespace qor::ui {
namespace {

namespace fs = std::filesystem;

// Declared ahead because the callbacks of ClickCase take a OneClick, while OneClick is itself
// parameterized on ClickCase.
class OneClick;

struct ClickCase
{
    // Becomes the last part of the generated test name, so it has to be unique among the cases and
    // a valid gtest name: no spaces or punctuation.
    const char* name;
    /// Builds the screen and its dialog; returns the trigger pressed twice.
    std::function<QWidget*(OneClick&)> open;
    /// What was booked: rows, a balance, files handed to the desktop.
    std::function<std::int64_t(OneClick&)> booked;
    // What `booked` must return after both presses. Mostly one row; for the reseller payment it is
    // the balance left, 500 - 100 = 400, where a double booking would leave 300.
    std::int64_t expected;
    /// Runs before each press (a file dialog's answer).
    std::function<void(OneClick&)> before_press = {};
};

/// A shop whose database another connection can lock, with a screen shown on the page.
class ClickShop : public ShopPageTest
{
public:
    // The cases reach the shop through the fixture.
    using ShopPageTest::database;
    using ShopPageTest::page;

    ClickShop()
    {
        // The intake stores the lock text protected: a protector that needs no desktop keyring.
        database = std::make_shared<persistence::Database>(
            (data.path() / "shop-protected.db").string(), std::make_shared<platform::MemorySecretProtector>());
        // Takes the text init_db writes, so it stays out of the test output.
        std::ostringstream log;
        database->init_db(log);
        // The page gets the same database the fixture queries and locks; with two different ones
        // the lock would not hold up the screen's work.
        page.qor_database = database;
        // The folder already exists here, since the initializer of m_made runs before this body.
        // The temporary stream closes at the end of the statement, so the picture is complete on
        // disk before a case picks it.
        std::ofstream(photo, std::ios::binary)
            << qor::testing::encode_image(qor::testing::solid(40, 30, Qt::red), "PNG");
        // Counts the files handed over instead of opening them; the export case reads this counter
        // as its booked value.
        set_file_opener([this](const fs::path&) {
            ++opened_files;
            return true;
        });
    }
    // The screen goes first, then the workers are waited for and their posted replies delivered,
    // all while the page and the database still exist. Destroying those before the workers finish
    // would leave running work with dangling references.
    ~ClickShop() override
    {
        // The installed opener captures this fixture, so it has to be removed before the fixture
        // dies.
        set_file_opener(nullptr);
        delete screen.data();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Remembers the screen for `child` and for the destructor. The window is really shown because
    // `press` sends mouse events to a position inside the trigger.
    QWidget* show(QWidget* built)
    {
        screen = built;
        page.add(built);
        page.window()->show();
        return built;
    }

    // Searches below the current screen and gives nullptr when no widget has both that name and
    // that type. Widgets inside dialogs are looked up with `in_overlay` instead.
    template <class T = QWidget> T* child(const char* name) const
    {
        return screen->findChild<T*>(QString::fromLatin1(name));
    }
    // Looks through the open dialogs in overlay order and returns the first match. Closed dialogs
    // and other overlay widgets are skipped, so a button of a dialog already dismissed is not
    // picked up.
    template <class T = QWidget> T* in_overlay(const char* name) const
    {
        for (QWidget* widget : page.overlay()) {
            auto* dialog = qobject_cast<PageDialog*>(widget);
            if (dialog == nullptr || !dialog->is_open()) {
                continue;
            }
            if (auto* found = widget->findChild<T*>(QString::fromLatin1(name))) {
                return found;
            }
        }
        return nullptr;
    }
    // Stands in for a click on an action inside a table cell by emitting the delegate's signal
    // directly. Indexes start at zero, and the row has to be loaded first, which is why callers
    // wait with `loaded`.
    void act(const char* table, int row, int column, int action) const
    {
        Q_EMIT record_table_delegate(child<QTableView>(table))->action_triggered(row, column, action);
    }
    /// Waits for the screen's first load to show `rows` rows of `table`.
    bool loaded(const char* table, int rows) const
    {
        // The wait keeps the event loop running, which the worker's reply needs to reach the
        // table. After five seconds it gives up and returns false.
        return QTest::qWaitFor([&] { return child<QTableView>(table)->model()->rowCount() == rows; }, 5000);
    }

    // Reads through a connection of its own, so it sees committed rows and not a session's pending
    // ones. The query must return at least one row whose first column is an integer, as COUNT(*)
    // does.
    std::int64_t count(const std::string& sql) const
    {
        persistence::Connection raw(database->path());
        return std::get<std::int64_t>(raw.rows(sql).front().front());
    }

    // Commits at once, so the row is there for the screen's first load. Call it before
    // `hold_write_lock`, because this write would itself have to wait for the lock.
    template <class Record> void seed(Record record) const
    {
        auto session = database->SessionLocal();
        session.add(std::move(record));
        session.commit();
    }

    /// Another connection takes the write lock and gives it back after `held`, from the event loop.
    void hold_write_lock(std::chrono::milliseconds held)
    {
        holder = std::make_unique<persistence::Connection>(database->path());
        // IMMEDIATE takes the write lock now; a plain BEGIN would take it at the first write and
        // leave the workers free to book straight away.
        holder->exec("BEGIN IMMEDIATE");
        // Runs on the test's thread once the event loop turns, so blocking that thread until the
        // release would never end. With the page as context, the timer is dropped if the page goes
        // first.
        QTimer::singleShot(held, &page, [this] {
            holder->exec("COMMIT");
            released = true;
        });
    }

    // A real mouse event rather than click(), so it takes the same route as a user's press and a
    // disabled trigger ignores it.
    static void press(QWidget* trigger)
    {
        QTest::mouseClick(trigger, Qt::LeftButton, {}, trigger->rect().center());
    }

    // Guarded, so the destructor's delete does nothing if the screen is already gone.
    QPointer<QWidget> screen;
    std::unique_ptr<persistence::Connection> holder;
    bool released = false;
    int opened_files = 0;
    fs::path photo = data.path() / "picked" / "front.png";
    UserData user;

private:
    // Wanted for its initializer alone: it makes the folder before the constructor body writes the
    // photo into it.
    bool m_made = fs::create_directories(data.path() / "picked");
};

// Uses the parameter interface instead of TestWithParam because ClickShop already brings in the
// gtest base class.
class OneClick : public ClickShop, public ::testing::WithParamInterface<ClickCase>
{
};

// Reads the balance through a fresh session, so it shows what was committed. An empty balance
// gives -1, which cannot pass for the expected 400.
std::int64_t reseller_debt(OneClick& t)
{
    auto session = t.database->SessionLocal();
    return static_cast<std::int64_t>(
        session.get<persistence::RevendedorDB>(std::string("r-1"))->saldo_actual.value_or(-1));
}

// The id is the one ActionTrigger books its payments to.
persistence::ClienteDB a_customer()
{
    persistence::ClienteDB cliente;
    cliente.id = "c-1";
    cliente.set_nombre("Luis");
    cliente.createdAt = make_datetime(2025, 1, 1);
    return cliente;
}

persistence::RevendedorDB a_reseller()
{
    persistence::RevendedorDB reseller;
    reseller.id = "r-1";
    reseller.nombre = "Ana";
    reseller.saldo_actual = 500.0;
    return reseller;
}

persistence::EquipoDB a_repair()
{
    persistence::EquipoDB equipo;
    equipo.id = "6f1c2a8e-4b7d-4e0a-9c3f-2d5e8b1a7c90";
    equipo.estado = "Recibido";
    equipo.marca = "Samsung";
    equipo.modelo = "A10";
    equipo.nombreCliente = "Ana";
    equipo.precio = 100.0;
    return equipo;
}

// The callbacks run inside the test, not while this table is built, so no widget is created before
// the application exists. Where a screen has to load first, `open` returns nullptr on a timeout
// and the test's first assertion reports it.
const ClickCase CASES[] = {
    { "LedgerMovement",
        [](OneClick& t) -> QWidget* {
            t.seed(a_customer());
            t.show(ClientesView(t.page, t.user));
            if (!t.loaded("record_table", 1)) {
                return nullptr;
            }
            // Column 4, action 0 of the only row opens the dialog that holds the movement fields.
            t.act("record_table", 0, 4, 0);
            auto* amount = t.in_overlay<QLineEdit>("movement_amount");
            if (amount == nullptr) {
                return nullptr;
            }
            amount->setText(QStringLiteral("150"));
            return t.in_overlay("movement_add");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM client_account_movements"); },
        1 },
    { "NewCustomer",
        [](OneClick& t) -> QWidget* {
            t.show(ClientesView(t.page, t.user));
            // click() runs the handler before it returns, so the next line can look for the dialog
            // without waiting.
            t.child<QPushButton>("btn_add")->click();
            t.in_overlay<QLineEdit>("t_nombre")->setText(QStringLiteral("Ana"));
            return t.in_overlay("client_save");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM clientes"); },
        1 },
    { "NewProduct",
        [](OneClick& t) -> QWidget* {
            t.user = t.database->get_or_create_local_user();
            t.show(InventarioView(t.page, t.user));
            t.child<QPushButton>("btn_add")->click();
            t.in_overlay<QLineEdit>("t_name")->setText(QStringLiteral("Funda"));
            return t.in_overlay("dialog_save");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM productos"); },
        1 },
    { "NewPhone",
        [](OneClick& t) -> QWidget* {
            t.user = t.database->get_or_create_local_user();
            t.show(InventarioView(t.page, t.user));
            // The same add button serves both tabs; with the second tab current it opens the phone
            // dialog, whose rows land in another table.
            t.child<QTabWidget>("tabs")->setCurrentIndex(1);
            t.child<QPushButton>("btn_add")->click();
            t.in_overlay<QLineEdit>("t_mar")->setText(QStringLiteral("Apple"));
            return t.in_overlay("dialog_save");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM telefonos"); },
        1 },
    { "NewReseller",
        [](OneClick& t) -> QWidget* {
            t.show(RevendedoresView(t.page, t.user));
            t.child<QPushButton>("btn_add")->click();
            t.in_overlay<QLineEdit>("t_nombre")->setText(QStringLiteral("Luis"));
            return t.in_overlay("reseller_save");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM revendedores"); },
        1 },
    { "ResellerPayment",
        [](OneClick& t) -> QWidget* {
            t.seed(a_reseller());
            t.show(RevendedoresView(t.page, t.user));
            if (!t.loaded("record_table", 1)) {
                return nullptr;
            }
            t.act("record_table", 0, 5, 1);
            t.in_overlay<QLineEdit>("t_monto")->setText(QStringLiteral("100"));
            return t.in_overlay("payment_save");
        },
        reseller_debt,
        400 },
    { "Intake",
        [](OneClick& t) -> QWidget* {
            t.user = t.database->get_or_create_local_user();
            t.show(RecepcionView(t.page, t.user));
            // Here the form is part of the screen, so fields and trigger come from `child` and no
            // dialog is involved.
            t.child<QLineEdit>("txt_cliente")->setText(QStringLiteral("María"));
            t.child<QLineEdit>("txt_marca")->setText(QStringLiteral("Samsung"));
            t.child<QPlainTextEdit>("txt_falla")->setPlainText(QStringLiteral("No enciende"));
            return t.child("btn_save");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM equipos"); },
        1 },
    { "GalleryPhoto",
        [](OneClick& t) -> QWidget* {
            t.seed(a_repair());
            t.show(TallerView(t.page, t.user));
            if (!t.loaded("record_table", 1)) {
                return nullptr;
            }
            t.act("record_table", 0, 5, 0);
            // The gallery need not be there when the signal returns, so its button is waited for
            // on the event loop.
            if (!QTest::qWaitFor([&] { return t.in_overlay("gallery_add") != nullptr; }, 5000)) {
                return nullptr;
            }
            return t.in_overlay("gallery_add");
        },
        [](OneClick& t) { return t.count("SELECT COUNT(*) FROM equipo_fotos"); },
        1,
        [](OneClick& t) {
            // An answer is queued before each press, so no native dialog opens. On the second
            // round, processing events delivers the first press's answer, which puts the first
            // upload in flight before the second click.
            t.page.set_next_file_answer({ QString::fromStdString(t.photo.string()) });
            QCoreApplication::processEvents(); // the picker answers on the event loop
        } },
    { "CashSummaryExport",
        [](OneClick& t) -> QWidget* {
            t.show(CuadresView(t.page, t.user));
            // The first calculation runs as the screen opens; the export then uses its report.
            if (!QTest::qWaitFor([&] { return !t.child<QLabel>("cuadre_title")->text().isEmpty(); }, 5000)) {
                return nullptr;
            }
            return t.child("export_csv_button");
        },
        [](OneClick& t) { return static_cast<std::int64_t>(t.opened_files); },
        1 },
};

TEST_P(OneClick, SecondPressWhileTheFirstWaitsBooksNothing)
{
    const ClickCase& c = GetParam();
    // Guarded because applying the reply may close the dialog and destroy the button with it; the
    // checks after the release depend on knowing that.
    QPointer<QWidget> trigger = c.open(*this);
    ASSERT_FALSE(trigger.isNull());
    ASSERT_TRUE(trigger->isEnabled());
    // Taken before the first press, to compare with the text the button has once it is given back.
    // A trigger that is no button has no caption, and the comparison is skipped for it.
    const QString caption = qobject_cast<QAbstractButton*>(trigger.data()) != nullptr
        ? qobject_cast<QAbstractButton*>(trigger.data())->text()
        : QString();

    // Taken after `open`, so seeding and loading are not held up. The 600 ms have to outlast both
    // presses and the busy checks below.
    hold_write_lock(std::chrono::milliseconds(600));
    for (int i = 0; i < 2; ++i) {
        if (c.before_press) {
            c.before_press(*this);
        }
        ASSERT_FALSE(trigger.isNull());
        press(trigger.data());
    }
    // In flight: the trigger shows it is busy and takes no press.
    ASSERT_FALSE(trigger.isNull());
    EXPECT_TRUE(action_busy(trigger.data()));
    EXPECT_FALSE(trigger->isEnabled());
    EXPECT_NE(trigger->findChild<QWidget*>(QStringLiteral("action_busy_ring")), nullptr);

    // Waiting here turns the event loop, which lets the timer commit and the blocked work go on.
    TRY_ASSERT_TRUE(released);
    // Two rounds: the first finishes the work and delivers its reply, the second covers work that
    // the reply itself may start, such as a reload of the list.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(c.booked(*this), c.expected);
    if (!trigger.isNull()) {
        // Given back as it was once the reply is applied.
        EXPECT_FALSE(action_busy(trigger.data()));
        EXPECT_TRUE(trigger->isEnabled());
        EXPECT_EQ(trigger->findChild<QWidget*>(QStringLiteral("action_busy_ring")), nullptr);
        if (auto* button = qobject_cast<QAbstractButton*>(trigger.data())) {
            EXPECT_EQ(button->text(), caption);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, OneClick, ::testing::ValuesIn(CASES), [](const ::testing::TestParamInfo<ClickCase>& param_info) {
        return std::string(param_info.param.name);
    });

// ---- one trigger, driven directly ------------------------------------------------------------------

class ActionTrigger : public ClickShop
{
protected:
    // The customer must exist before a payment is booked to it. The icon is there so a test can
    // tell that the trigger gets it back after being busy.
    ActionTrigger()
    {
        seed(a_customer());
        QPixmap mark(16, 16);
        mark.fill(Qt::darkGreen);
        trigger->setIcon(QIcon(mark));
        show(root);
    }

    /// Books a payment of `amount_minor` to the customer from `trigger`; what it runs and applies is counted.
    bool book(std::int64_t amount_minor)
    {
        // Returns what run_action returns: true when the work was started, false when the trigger
        // was still busy. The work holds its own copies of the shared pointers, so it does not
        // touch the fixture from the worker thread.
        return run_action(
            page,
            root,
            trigger,
            [ledger = ledger, runs = runs, amount_minor] {
                ++*runs;
                return ledger->add_movement("c-1", "PAYMENT", amount_minor, {});
            },
            [this](const std::string&) { ++applied; });
    }
    void wait_for_the_workers()
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Initialized after the ClickShop constructor has run, so it books into the database set
    // there, the one that `count` reads.
    std::shared_ptr<business::ClientLedgerService> ledger =
        std::make_shared<business::ClientLedgerService>(database->SessionLocal);
    // Declared before the trigger, which takes it as parent. ClickShop's destructor deletes it
    // through `screen`, and the trigger goes with it.
    QWidget* root = new QWidget;
    QPushButton* trigger = new QPushButton(QStringLiteral("Registrar"), root);
    // Atomic because the work increments it on a worker thread; `applied` can be a plain int since
    // the result is applied on the UI thread.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    int applied = 0;
};

TEST_F(ActionTrigger, WorkThatThrowsGivesTheTriggerBackAndTheNextActionBooks)
{
    // True says that the work was started, not that it succeeded; the refusal arrives later, from
    // the worker.
    ASSERT_TRUE(book(0)); // the ledger refuses a movement of nothing
    TRY_ASSERT_TRUE(!action_busy(trigger));
    wait_for_the_workers();
    EXPECT_EQ(page.snack_text(), QStringLiteral("El importe debe ser mayor que cero."));
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(trigger->isEnabled());
    EXPECT_EQ(trigger->text(), QStringLiteral("Registrar"));
    EXPECT_FALSE(trigger->icon().isNull());
    EXPECT_EQ(trigger->findChild<QWidget*>(QStringLiteral("action_busy_ring")), nullptr);

    // The same trigger is used again, which shows that the failure left no busy state behind.
    ASSERT_TRUE(book(15000));
    TRY_EXPECT_EQ(applied, 1);
    wait_for_the_workers();
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_account_movements"), 1);
    EXPECT_FALSE(action_busy(trigger));
    EXPECT_EQ(trigger->text(), QStringLiteral("Registrar"));
}

// A disabled button takes no click, so only a direct second call shows that the trigger itself refuses it.
TEST_F(ActionTrigger, ASecondRunWhileTheFirstWaitsIsRefusedAndTheWorkRunsOnce)
{
    hold_write_lock(std::chrono::milliseconds(600));
    EXPECT_TRUE(book(15000));
    // Refused at once: the call returns false and queues nothing, which the counters below confirm
    // with one run, one apply and one row.
    EXPECT_FALSE(book(15000));
    EXPECT_TRUE(action_busy(trigger));

    TRY_ASSERT_TRUE(released);
    TRY_EXPECT_EQ(applied, 1);
    wait_for_the_workers();
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM client_account_movements"), 1);
    EXPECT_FALSE(action_busy(trigger));
    // Given back, the trigger runs again.
    EXPECT_TRUE(book(15000));
    TRY_EXPECT_EQ(applied, 2);
    wait_for_the_workers();
}

} // namespace
} // namespace qor::ui
