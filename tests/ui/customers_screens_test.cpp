/*
 * Exercises the status board, the warranty monitor and the customer directory against a real
 * database, from the click to the figure shown. Tests write rows through their own sessions, open
 * a screen and poll with the TRY_ macros, because loads and saves finish on workers; what follows
 * from the same load is then read plainly. Table cells are read through model roles, and row
 * buttons are pressed by emitting the delegate's action_triggered signal. Dialogs live in the
 * page's overlay and not under the screen, so they have a lookup of their own. The ledger tests
 * also check that opening the directory books what the repairs call for.
 */
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>

#include "core/business/ledger.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "shop_page.hpp"
#include "testing/temp_dir.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/clientes_view.hpp"
#include "ui/views/estados_view.hpp"
#include "ui/views/garantias_view.hpp"
#include "ui/views/job_cards.hpp"
#include "ui/worker.hpp"
#include "wait.hpp"

namespace qor::ui {
namespace {

// Identity given to the sync engine as this computer's own; the operations it logs are looked up
// by it.
constexpr const char* DESKTOP = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Identity of the linked phone whose push removes a deposit.
constexpr const char* PHONE = "0f0e0d0c-0b0a-4908-8706-050403020100";

class CustomerScreens : public ShopPageTest
{
protected:
    ~CustomerScreens() override
    {
        // The order matters: first the screen goes, then the running workers finish, then the
        // events they posted are handled, all while the clock, the page and the database still
        // exist. The screen may already be gone, in which case the pointer is null and the delete
        // does nothing.
        delete screen.data();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Saves a repair with a price of 2,500 and a deposit of 1,000, so 1,500 is owed, and a
    // warranty of 30 days. It is committed at once, since the screens read through other sessions.
    void repair(const std::string& id,
        const std::string& estado,
        std::optional<DateTime> delivered = std::nullopt,
        std::optional<std::string> client = std::nullopt)
    {
        auto session = database->SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.estado = estado;
        equipo.marca = "Samsung";
        equipo.modelo = "A10";
        equipo.nombreCliente = "Ana";
        equipo.precio = 2500.0;
        equipo.abono = 1000.0;
        equipo.fechaEntrega = delivered;
        equipo.diasGarantia = 30;
        equipo.clientId = client;
        session.add(equipo);
        session.commit();
    }

    // Saves a customer whose id is the name followed by "-id", which a test can rebuild to fetch
    // the row. The creation date decides the place in the directory, newest first.
    std::string customer(const std::string& nombre, DateTime created)
    {
        auto session = database->SessionLocal();
        persistence::ClienteDB cliente;
        cliente.id = nombre + "-id";
        cliente.set_nombre(nombre);
        cliente.set_telefono("809-555-0101");
        cliente.createdAt = created;
        session.add(cliente);
        session.commit();
        return cliente.id;
    }

    template <class T = QWidget> T* child(const char* name)
    {
        return screen->findChild<T*>(QString::fromLatin1(name));
    }
    // A label that is not there reads as empty text, so polling can start before a screen has
    // built it.
    QString text(const char* name)
    {
        auto* label = child<QLabel>(name);
        return label == nullptr ? QString() : label->text();
    }
    // Searches the open dialogs in overlay order and returns the first match. A dialog left open
    // could therefore answer for a newer one, which is why tests clear the overlay before they
    // open the next.
    template <class T = QWidget> T* in_overlay(const char* name)
    {
        for (QWidget* widget : page.overlay()) {
            if (auto* found = widget->findChild<T*>(QString::fromLatin1(name))) {
                return found;
            }
        }
        return nullptr;
    }
    // Asks the model directly, so nothing has to be painted or scrolled into view.
    static QVariant cell(QTableView* table, int row, int column, int role = Qt::DisplayRole)
    {
        return table->model()->index(row, column).data(role);
    }

    /// Opens the directory afresh, as a click on its route does, and waits for its rows.
    QTableView* open_directory()
    {
        delete screen.data();
        screen = ClientesView(page, UserData {}, clock);
        // Rows can appear before their balances are booked, so the wait also needs the busy sign
        // to be gone. If five seconds pass the table is returned as it is, and the caller's own
        // check fails.
        auto* table = child("table_panel")->findChild<QTableView*>();
        (void)QTest::qWaitFor([table] { return table->model()->rowCount() > 0 && !table_busy(table); }, 5000);
        return table;
    }

    // Outlives the screens' workers: the destructor waits for them before the members go.
    ManualClock clock { make_datetime(2025, 6, 10, 12) };
    // Becomes null by itself when the screen is deleted elsewhere, so the destructor cannot delete
    // it twice.
    QPointer<QWidget> screen;
    // Stays null except in the test that pushes as a phone.
    std::unique_ptr<local_link::SyncEngine> sync;
};

TEST_F(CustomerScreens, StatusBoardSortsJobsIntoLanesAndRefreshes)
{
    repair("r-1", "Recibido");
    repair("r-2", "En Revisión");
    repair("r-3", "Reparado");
    screen = EstadosView(page, UserData {});
    // "Recibido" and "En Revisión" share the active lane, hence 2. The load runs on a worker, so
    // this first count is polled.
    TRY_EXPECT_EQ(text("lane_active_count"), QStringLiteral("2"));
    EXPECT_EQ(text("lane_ready_count"), QStringLiteral("1"));
    EXPECT_EQ(text("lane_unrepaired_count"), QStringLiteral("0"));
    EXPECT_EQ(text("lane_delivered_count"), QStringLiteral("0"));
    // A lane's cards are the rows of its painted grid, one per job.
    const auto lane_cards = [this](const char* lane) { return child(lane)->findChild<JobCardView*>()->model(); };
    const auto cards = [&lane_cards](const char* lane) { return lane_cards(lane)->rowCount(); };
    // An empty lane shows a placeholder widget that is not a row of the model, so the two are
    // counted separately.
    const auto empty_cards = [this](const char* lane) {
        return child(lane)->findChildren<QWidget*>(QStringLiteral("empty_lane_card")).size();
    };
    EXPECT_EQ(cards("lane_active"), 2);
    EXPECT_EQ(cards("lane_ready"), 1);
    EXPECT_EQ(empty_cards("lane_unrepaired"), 1);
    EXPECT_EQ(cards("lane_unrepaired"), 0);
    // The card shows the repair's id in capitals: r-3 becomes R-3.
    EXPECT_EQ(lane_cards("lane_ready")->index(0, 0).data(OrderRole).toString(), QStringLiteral("ORDEN R-3"));

    // This job goes straight into the database behind the open screen, and the click makes the
    // board load again.
    repair("r-4", "Entregado");
    child<QToolButton>("btn_refresh")->click();
    TRY_EXPECT_EQ(text("lane_delivered_count"), QStringLiteral("1"));
    EXPECT_EQ(cards("lane_delivered"), 1);
    EXPECT_EQ(empty_cards("lane_delivered"), 0);
}

TEST_F(CustomerScreens, WarrantyMonitorJudgesWindowsByTheInjectedClock)
{
    repair("w-expiring", "Entregado", make_datetime(2025, 5, 12, 9)); // ends 11/06: 2 days of cover
    repair("w-running", "Entregado", make_datetime(2025, 6, 9, 9)); // ends 09/07
    repair("w-expired", "Entregado", make_datetime(2025, 4, 1, 9));
    repair("w-open", "Reparado", make_datetime(2025, 6, 9, 9));
    screen = GarantiasView(page, UserData {}, clock);
    // The clock stands at 10/06/2025. w-expiring and w-running are active, w-expired ended on
    // 01/05, and w-open counts nowhere because it was not delivered, although it has a delivery
    // date. The one that is expiring is still part of the active count.
    TRY_EXPECT_EQ(text("active_value"), QStringLiteral("2"));
    EXPECT_EQ(text("expiring_value"), QStringLiteral("1"));
    EXPECT_EQ(text("expired_value"), QStringLiteral("1"));
    auto* active = child("active_tab")->findChild<QTableView*>();
    // Watches the model for as long as it lives and reports broken signals or indexes, including
    // those of the reload below.
    QAbstractItemModelTester tester(active->model());
    ASSERT_EQ(active->model()->rowCount(), 2);
    EXPECT_EQ(cell(active, 0, 3).toString(), QStringLiteral("11/06/2025"));
    // Today and the last day both count: 10 and 11 June make 2 days. The other row runs from 10
    // June to 9 July, which makes 30.
    EXPECT_EQ(cell(active, 0, 4, BadgeTextRole).toString(), QStringLiteral("2 días"));
    EXPECT_EQ(cell(active, 0, 4, BadgeColorRole).value<QColor>(), velto::to_qcolor(page.palette().danger));
    EXPECT_EQ(cell(active, 1, 4, BadgeTextRole).toString(), QStringLiteral("30 días"));
    EXPECT_EQ(cell(active, 1, 1, SecondaryTextRole).toString(), QStringLiteral("SN: —"));
    auto* expired = child("expired_tab")->findChild<QTableView*>();
    EXPECT_EQ(cell(expired, 0, 2).toString(), QStringLiteral("01/05/2025"));
    EXPECT_EQ(cell(expired, 0, 3).toString(), QStringLiteral("30 días cubiertos"));

    // Two days later the first one has run out.
    clock.advance(std::chrono::hours(48));
    child<QToolButton>("btn_reload")->click();
    // It is now 12/06, a day past the end of w-expiring, so it moves from active to expired and
    // w-running alone is left.
    TRY_EXPECT_EQ(text("expired_value"), QStringLiteral("2"));
    EXPECT_EQ(text("active_value"), QStringLiteral("1"));
    EXPECT_EQ(text("expiring_value"), QStringLiteral("0"));
}

TEST_F(CustomerScreens, WarrantyMonitorShowsEmptyRows)
{
    screen = GarantiasView(page, UserData {});
    auto* active = child("active_tab")->findChild<QTableView*>();
    // An empty table still has one row, which carries the message, so a row count of 1 does not
    // mean there is a warranty.
    TRY_EXPECT_EQ(active->model()->rowCount(), 1);
    EXPECT_EQ(cell(active, 0, 0).toString(), QStringLiteral("No hay garantías activas"));
    EXPECT_EQ(cell(child("expired_tab")->findChild<QTableView*>(), 0, 0).toString(),
        QStringLiteral("No hay garantías vencidas"));
}

TEST_F(CustomerScreens, DirectoryAddsEditsAndDeletesCustomers)
{
    customer("Mariana", make_datetime(2025, 1, 1));
    screen = ClientesView(page, UserData {}, clock);
    auto* table = child("table_panel")->findChild<QTableView*>();
    QAbstractItemModelTester tester(table->model());
    // Waits for the busy sign and not for a row, because the balance checked below is filled in
    // last.
    TRY_EXPECT_TRUE(!table_busy(table));
    EXPECT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(cell(table, 0, 2).toString(), QStringLiteral("Sin dirección"));
    EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$0.00"));

    // Add: the name is required, then the new customer comes first.
    child<QPushButton>("btn_add")->click();
    auto* name = in_overlay<QLineEdit>("t_nombre");
    ASSERT_NE(name, nullptr);
    // Saving without a name is refused and the form stays open, so the same field can be filled in
    // next.
    in_overlay<QPushButton>("client_save")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("El nombre es obligatorio"));
    name->setText(QStringLiteral("Ana Pérez"));
    in_overlay<QLineEdit>("t_telefono")->setText(QStringLiteral("+1 809 555"));
    in_overlay<QPushButton>("client_save")->click();
    TRY_EXPECT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Cliente agregado"));
    EXPECT_EQ(cell(table, 0, 0).toString(), QStringLiteral("Ana Pérez"));
    EXPECT_EQ(cell(table, 0, 1).toString(), QStringLiteral("+1 809 555"));

    // Search filters in memory by name or phone.
    child<QLineEdit>("txt_search")->setText(QStringLiteral("ana"));
    // "ana" also occurs inside "Mariana", so both rows stay; "pérez" leaves only one. The filter
    // works at once and needs no polling.
    EXPECT_EQ(table->model()->rowCount(), 2);
    child<QLineEdit>("txt_search")->setText(QStringLiteral("pérez"));
    EXPECT_EQ(table->model()->rowCount(), 1);
    child<QLineEdit>("txt_search")->clear();

    // Edit.
    page.clear_overlay();
    // The arguments are row, column and button. In column 4, button 0 opens the ledger, 1 the edit
    // form and 2 the delete question.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 1);
    in_overlay<QLineEdit>("t_direccion")->setText(QStringLiteral("Calle 8"));
    in_overlay<QPushButton>("client_save")->click();
    TRY_EXPECT_EQ(cell(table, 0, 2).toString(), QStringLiteral("Calle 8"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Cliente actualizado"));

    // Editing a customer deleted meanwhile says so and changes nothing.
    page.clear_overlay();
    Q_EMIT record_table_delegate(table)->action_triggered(1, 4, 1);
    {
        // Marks Mariana, who is in row 1, as deleted while her form is open. Her row is flagged
        // and not removed, and her id is the one customer() built from her name.
        auto session = database->SessionLocal();
        session.get<persistence::ClienteDB>(std::string("Mariana-id"))->isDeleted = true;
        session.commit();
    }
    in_overlay<QLineEdit>("t_nombre")->setText(QStringLiteral("Otra"));
    in_overlay<QPushButton>("client_save")->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Este cliente ya no existe; la lista se actualizó."));
    // The failed save also reloads the list, which drops the customer who is gone.
    TRY_EXPECT_EQ(table->model()->rowCount(), 1);

    // Delete.
    page.clear_overlay();
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 2);
    in_overlay<QPushButton>("delete_confirm")->click();
    TRY_EXPECT_EQ(table->model()->rowCount(), 0);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Cliente eliminado"));
}

TEST_F(CustomerScreens, DirectoryRowsAndControlsWearTheirLook)
{
    customer("Mariana", make_datetime(2025, 1, 1));
    QTableView* table = open_directory();
    ASSERT_EQ(table->model()->rowCount(), 1);
    // Nombre: the grey PERSON icon of 16 before the name in bold.
    const QVariantMap person = cell(table, 0, 0, LeadingIconRole).toMap();
    EXPECT_EQ(person.value(QStringLiteral("icon")).toString(), QStringLiteral("PERSON"));
    EXPECT_EQ(person.value(QStringLiteral("size")).toInt(), 16);
    EXPECT_EQ(person.value(QStringLiteral("color")).value<QColor>(), velto::to_qcolor("grey"));
    EXPECT_TRUE(cell(table, 0, 0, Qt::FontRole).value<QFont>().bold());
    // Dirección: in italics.
    EXPECT_TRUE(cell(table, 0, 2, Qt::FontRole).value<QFont>().italic());
    // Balance: a badge with the wallet icon.
    EXPECT_EQ(cell(table, 0, 3, BadgeIconRole).toString(), QStringLiteral("ACCOUNT_BALANCE_WALLET_ROUNDED"));

    // "Nuevo Cliente" is filled cyan and written in white, whatever the accent.
    auto* add = child<QPushButton>("btn_add");
    // The button gets its size by hand so that the sampled point lies at a known place near its
    // left edge, on the fill.
    add->resize(add->sizeHint().width(), 50);
    const QImage drawn = add->grab().toImage();
    // rgb() leaves alpha out of the comparison.
    EXPECT_EQ(drawn.pixelColor(6, drawn.height() / 2).rgb(), velto::to_qcolor("cyan").rgb());
    EXPECT_EQ(add->palette().color(QPalette::ButtonText).rgb(), velto::to_qcolor("white").rgb());

    // The ledger's kind of movement is labelled like the amount and the description beside it.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    auto* kind = in_overlay<QComboBox>("movement_type");
    ASSERT_NE(kind, nullptr);
    // Only direct children count: the label must sit beside the combo box itself, and one nested
    // deeper would belong to another field.
    auto* label = kind->parentWidget()->findChild<QLabel*>(QStringLiteral("field_label"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Movimiento"));
}

// Follows one account from the booking of a repair to a manual payment and then to amounts that
// are refused, watching the dialog and the table behind it.
TEST_F(CustomerScreens, LedgerDialogShowsAndBooksFigures)
{
    const std::string id = customer("Luis", make_datetime(2025, 1, 1));
    repair("r-ledger", "Recibido", std::nullopt, id);
    screen = ClientesView(page, UserData {}, clock);
    auto* table = child("table_panel")->findChild<QTableView*>();
    // The load books the repair's charge and deposit, then shows the balance again.
    TRY_EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$1,500.00"));
    // A customer who owes money gets the warning colour.
    EXPECT_EQ(cell(table, 0, 3, BadgeColorRole).value<QColor>(), velto::to_qcolor(page.palette().warning));

    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    auto* value = in_overlay<QLabel>("summary_value");
    ASSERT_NE(value, nullptr);
    TRY_EXPECT_EQ(value->text(), QStringLiteral("$1,500.00"));
    const auto titles = [this] {
        QStringList out;
        for (QWidget* widget : page.overlay()) {
            for (auto* label : widget->findChildren<QLabel*>(QStringLiteral("movement_title"))) {
                // The visible text of a title may be shortened, so the full one is read from the
                // property.
                out << label->property("full_text").toString();
            }
        }
        return out;
    };
    TRY_EXPECT_EQ(titles().size(), 2);
    EXPECT_TRUE(titles().contains(QStringLiteral("Reparación Samsung A10")));
    EXPECT_TRUE(titles().contains(QStringLiteral("Abono de recepción")));

    // A payment of 1,5 lowers the balance by 150 minor units.
    in_overlay<QLineEdit>("movement_amount")->setText(QStringLiteral("1,5"));
    // No kind of movement is chosen here: the one selected at first is a payment and lowers the
    // balance.
    in_overlay<QToolButton>("movement_add")->click();
    TRY_EXPECT_EQ(value->text(), QStringLiteral("$1,498.50"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Libro mayor actualizado"));
    // A booked amount clears the field, whereas a refused one, further down, stays there to be
    // corrected.
    EXPECT_TRUE(in_overlay<QLineEdit>("movement_amount")->text().isEmpty());
    EXPECT_TRUE(titles().contains(QStringLiteral("Movimiento manual")));
    // The table behind the dialog is loaded again as well.
    TRY_EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$1,498.50"));

    // Refusals leave the ledger as it was.
    for (const auto& [typed, message] : { std::pair { "1e13", "El importe es demasiado grande." },
             std::pair { "0,004", "El importe debe ser mayor que cero." },
             std::pair { "1.234,56", "Importe no válido: 1.234,56" } }) {
        // 1e13 exceeds the limit. 0,004 is less than half a minor unit and comes to zero. 1.234,56
        // mixes both separators, so it is not read as a number and is quoted back in the message.
        in_overlay<QLineEdit>("movement_amount")->setText(QString::fromUtf8(typed));
        in_overlay<QToolButton>("movement_add")->click();
        EXPECT_EQ(page.snack_text(), QString::fromUtf8(message)) << typed;
        EXPECT_EQ(in_overlay<QLineEdit>("movement_amount")->text(), QString::fromUtf8(typed));
    }
    EXPECT_EQ(value->text(), QStringLiteral("$1,498.50"));
}

// Each change makes the ledger disagree with the repair in a different way, and the next opening
// of the directory has to bring the balance back to 1,500. The changes run in order on one
// database, so each starts from what the opening before it repaired.
TEST_F(CustomerScreens, EveryOpeningShowsTheBalanceOfEveryLiveRepairWhateverChangedTheLedger)
{
    // The customer owes 1,500: a repair of 2,500 with a deposit of 1,000.
    const std::string client = uuid::uuid4();
    const std::string job = uuid::uuid4();
    {
        auto session = database->SessionLocal();
        persistence::ClienteDB cliente;
        cliente.id = client;
        cliente.set_nombre("Luis");
        cliente.createdAt = make_datetime(2025, 1, 1);
        session.add(cliente);
        session.commit();
    }
    repair(job, "Recibido", std::nullopt, client);
    sync = std::make_unique<local_link::SyncEngine>(
        database->SessionLocal, std::make_shared<local_link::AttachmentStore>(data.path() / "attachments"), DESKTOP);
    // Opens a new screen on each call, since it is the load of the directory that books what is
    // missing.
    const auto owed_is_shown = [this] {
        QTableView* table = open_directory();
        TRY_EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$1,500.00"));
    };
    // This first opening books the charge and the deposit; without it the two lookups below would
    // find nothing.
    owed_is_shown();

    business::ClientLedgerService ledger(database->SessionLocal, clock);
    // Returns the first movement with the given source, or a blank one whose empty id the
    // assertions below catch.
    const auto movement_of = [&](std::string_view source) {
        for (const auto& movement : ledger.list_movements(client)) {
            if (movement.source_type == source) {
                return movement;
            }
        }
        return business::LedgerMovement {};
    };
    const business::LedgerMovement charge = movement_of(business::SOURCE_REPAIR);
    const business::LedgerMovement deposit = movement_of(business::SOURCE_REPAIR_DEPOSIT);
    ASSERT_FALSE(charge.id.empty());
    ASSERT_FALSE(deposit.id.empty());
    const interop::SnapshotAdapterOptions restore_options { data.path() / "Images", &clock, {} };

    // A named way of altering the ledger. The functions capture this test's locals by reference,
    // so they must not outlive it.
    struct Change
    {
        const char* name;
        std::function<void()> write;
    };
    const std::vector<Change> changes {
        { "ChargeRemovedThroughTheLedger", [&] { ledger.soft_delete(charge.id); } },
        { "RestoreOfTheMovementsWithoutTheCharge",
            [&] {
                // Takes a snapshot of everything, then copies its movements without the repair's
                // charge.
                const interop::PortableSnapshot whole =
                    interop::create_snapshot(database->SessionLocal, restore_options).snapshot;
                json::Array movements;
                for (const json::Value& record : whole.records(interop::CLIENT_ACCOUNT_MOVEMENTS_FILE)) {
                    if (record.at("sourceType") != json::Value(std::string(business::SOURCE_REPAIR))) {
                        movements.push_back(record);
                    }
                }
                // The snapshot to restore holds the movements alone. The customer and the repair
                // must survive it, since the next opening rebuilds the charge from them.
                interop::Collections collections;
                collections.insert_or_assign(std::string(interop::CLIENT_ACCOUNT_MOVEMENTS_FILE), movements);
                (void)interop::restore_snapshot(
                    interop::PortableSnapshot::make(std::move(collections)), database->SessionLocal, restore_options);
                // Only the deposit of 1,000 is left, so the balance is -100000 minor units. A
                // failed assertion here leaves the lambda and not the test, so the loop would go
                // on to the next step.
                ASSERT_EQ(ledger.summary(client).balance_minor, -100000) << "the restore left the charge out";
            } },
        { "DepositRemovedByAPhonesPush",
            [&] {
                // Builds the delete as the phone would send it, under the phone's own identity and
                // without a payload. The id was read before the first change and still names the
                // live deposit, or the balance below would not move.
                json::Object operation;
                operation["operationId"] = uuid::uuid4();
                operation["recordType"] = "clientAccountMovement";
                operation["recordId"] = deposit.id;
                operation["kind"] = "DELETE";
                operation["revision"] = std::int64_t { 5 };
                operation["originDeviceId"] = PHONE;
                operation["occurredAt"] = "2025-06-10T10:00:00Z";
                operation["payload"] = nullptr;
                const json::Value reply =
                    sync->push(PHONE, json::Value(json::Array { json::Value(std::move(operation)) }));
                ASSERT_EQ(reply.at("results").at(0).at("status"), json::Value("APPLIED")) << json::canonical(reply);
                // With the deposit gone the whole charge of 2,500 is owed.
                ASSERT_EQ(ledger.summary(client).balance_minor, 250000) << "the push took the deposit away";
            } },
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.write();
        owed_is_shown();
        // Checks the ledger itself too, so a right figure in the table cannot hide a wrong
        // booking.
        EXPECT_EQ(ledger.summary(client).balance_minor, 150000);
    }
    // What the openings wrote reaches the linked phones like any other change of this computer.
    auto session = database->SessionLocal();
    for (const std::string_view source : { business::SOURCE_REPAIR, business::SOURCE_REPAIR_DEPOSIT }) {
        SCOPED_TRACE(source);
        // Finds the movement that is live now. More than one for the same source would mean that
        // an opening had booked it twice.
        const auto booked = session.query<persistence::ClientAccountMovementDB>()
                                .where(persistence::col("sourceType") == source)
                                .where(persistence::col("isDeleted") == false)
                                .one_or_none();
        ASSERT_TRUE(booked);
        // The newest UPSERT logged under this computer's identity must carry the row's current
        // revision. A lower one would mean that the last booking never entered the log that phones
        // are served from.
        EXPECT_EQ(session.scalar("SELECT MAX(revision) FROM sync_operations WHERE recordId = ? AND originDeviceId = ? "
                                 "AND kind = 'UPSERT'",
                      { booked->id, std::string(DESKTOP) }),
            persistence::Value(booked->revision.value_or(0)));
    }
}

TEST_F(CustomerScreens, ReloadsShowEveryCustomerAndTheSearchFiltersAgainAtItsNextChange)
{
    (void)customer("Ana", make_datetime(2025, 1, 2));
    (void)customer("Luis", make_datetime(2025, 1, 1));
    screen = ClientesView(page, UserData {}, clock);
    auto* table = child("table_panel")->findChild<QTableView*>();
    // Read before any event is processed, so the sign must already be set when the view is
    // returned.
    EXPECT_TRUE(table_busy(table)) << "the sign shows from the start of the load";
    TRY_EXPECT_TRUE(!table_busy(table));
    EXPECT_EQ(table->model()->rowCount(), 2);
    auto* search = child<QLineEdit>("txt_search");
    const auto search_for_luis = [&] {
        // Clearing comes first because setting the text a field already holds emits no change, and
        // the filter would not run again.
        search->clear();
        search->setText(QStringLiteral("lui"));
        ASSERT_EQ(table->model()->rowCount(), 1);
        ASSERT_EQ(cell(table, 0, 0).toString(), QStringLiteral("Luis"));
    };

    // A movement booked in the account of the customer found.
    search_for_luis();
    // Row 0 is a row of the filtered list, so it means Luis here. After the reload both customers
    // show and he is in row 1, behind the newer Ana.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    TRY_EXPECT_EQ(in_overlay<QLabel>("summary_value")->text(), QStringLiteral("$0.00"));
    in_overlay<QLineEdit>("movement_amount")->setText(QStringLiteral("20"));
    in_overlay<QToolButton>("movement_add")->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Libro mayor actualizado"));
    TRY_EXPECT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(search->text(), QStringLiteral("lui")) << "the field keeps its text";
    // A payment of 20 on an empty account leaves a credit, shown with the minus after the currency
    // sign.
    EXPECT_EQ(cell(table, 1, 3, BadgeTextRole).toString(), QStringLiteral("$-20.00"));
    page.clear_overlay();

    // A save of the customer found.
    search_for_luis();
    // Row 0 is Luis again, since the search has just been repeated.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 1);
    in_overlay<QLineEdit>("t_direccion")->setText(QStringLiteral("Calle 8"));
    in_overlay<QPushButton>("client_save")->click();
    TRY_EXPECT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(cell(table, 1, 2).toString(), QStringLiteral("Calle 8"));
    page.clear_overlay();

    // The next change of the text filters again.
    search->setText(QStringLiteral("luis"));
    EXPECT_EQ(table->model()->rowCount(), 1);
}

TEST_F(CustomerScreens, TheFirstLoadListsTheCustomersBeforeTheirBalancesAndKeepsTheSearchWhenTheyCome)
{
    const std::string luis = customer("Luis", make_datetime(2025, 1, 1));
    (void)customer("Ana", make_datetime(2025, 1, 2));
    // A repair of 2,500 with a deposit of 1,000 that the ledger has not booked: the load must write.
    repair("r-owed", "Recibido", std::nullopt, luis);
    // While this session holds the write transaction, the load can read the customers but cannot
    // book. That freezes the moment between the list and its balances so it can be examined.
    auto writer = database->SessionLocal();
    writer.ensure_write_transaction(); // the booking waits for it; reading does not
    screen = ClientesView(page, UserData {}, clock);
    auto* table = child("table_panel")->findChild<QTableView*>();
    QAbstractItemModelTester tester(table->model());

    // The list must arrive while the writer still holds its transaction. It stops the test on
    // failure, because the next lines read both rows.
    TRY_ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(cell(table, 0, 0).toString(), QStringLiteral("Ana")) << "newest first, as the full list";
    EXPECT_TRUE(table_busy(table)) << "the balances are still to come";
    for (int row = 0; row < 2; ++row) {
        EXPECT_TRUE(cell(table, row, 3, BadgeTextRole).toString().isEmpty()) << "no balance before it is booked";
    }
    auto* search = child<QLineEdit>("txt_search");
    // The search already works on rows that have no balance yet.
    search->setText(QStringLiteral("lui"));
    ASSERT_EQ(table->model()->rowCount(), 1);
    // The account opened meanwhile waits for the booking too: it never shows what is not yet booked.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    auto* owed = in_overlay<QLabel>("summary_value");
    ASSERT_NE(owed, nullptr);
    // Gives a premature figure time to appear; checking at once would pass even if the dialog were
    // about to show zero.
    QTest::qWait(200);
    EXPECT_NE(owed->text(), QStringLiteral("$0.00"));

    // Ends the write transaction, and the waiting booking goes ahead. Nothing was written in it,
    // so there is nothing to undo.
    writer.rollback();
    TRY_EXPECT_EQ(owed->text(), QStringLiteral("$1,500.00"));
    page.clear_overlay();
    TRY_EXPECT_TRUE(!table_busy(table));
    // This load completes its own rows and leaves the filter alone, unlike the reloads after a
    // save or a booking, which show every customer.
    ASSERT_EQ(table->model()->rowCount(), 1) << "the search typed meanwhile still holds";
    EXPECT_EQ(cell(table, 0, 0).toString(), QStringLiteral("Luis"));
    EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$1,500.00"));
    search->clear();
    // With the filter gone the newer Ana is in row 0.
    EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$0.00")) << "Ana owes nothing";
}

TEST_F(CustomerScreens, AReloadThatFailsWritesItsConsoleLineAndTheTableKeepsItsRows)
{
    (void)customer("Luis", make_datetime(2025, 1, 1));
    QTableView* table = open_directory();
    ASSERT_EQ(table->model()->rowCount(), 1);
    {
        // The booking reads the repairs: without them the next load fails, the ledger still books.
        auto session = database->SessionLocal();
        (void)session.connection().execute("ALTER TABLE equipos RENAME TO equipos_gone");
    }
    std::ostringstream console;
    // Sends std::cout into the string and keeps the old buffer, which has to be put back before
    // the string goes out of scope.
    std::streambuf* was = std::cout.rdbuf(console.rdbuf());
    // Booking a payment is what sets off the reload that fails, since the table of repairs has
    // been renamed.
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    in_overlay<QLineEdit>("movement_amount")->setText(QStringLiteral("20"));
    in_overlay<QToolButton>("movement_add")->click();
    (void)QTest::qWaitFor([&] { return console.str().find("Error cargando clientes: ") != std::string::npos; }, 5000);
    // Restored before the checks, so that their messages reach the real console.
    std::cout.rdbuf(was);
    EXPECT_TRUE(console.str().starts_with("Error cargando clientes: ")) << console.str();
    // A failed load must take the busy sign away too, or the table would seem to load forever.
    EXPECT_FALSE(table_busy(table));
    ASSERT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(cell(table, 0, 0).toString(), QStringLiteral("Luis"));
    // Still the balance of the last good load, although the payment of 20 was meant to lower it.
    EXPECT_EQ(cell(table, 0, 3, BadgeTextRole).toString(), QStringLiteral("$0.00"));
}

TEST_F(CustomerScreens, DirectoryDialogsGoWithTheScreenThatOpenedThem)
{
    (void)customer("Luis", make_datetime(2025, 1, 1));
    screen = ClientesView(page, UserData {}, clock);
    auto* table = child("table_panel")->findChild<QTableView*>();
    TRY_EXPECT_EQ(table->model()->rowCount(), 1);
    Q_EMIT record_table_delegate(table)->action_triggered(0, 4, 0);
    child<QPushButton>("btn_add")->click();
    // Guarded pointers turn null when their widgets are destroyed, which is how the test learns
    // that the dialogs are gone.
    QPointer<QWidget> ledger = in_overlay<QLabel>("summary_value");
    QPointer<QWidget> form = in_overlay<QLineEdit>("t_nombre");
    ASSERT_FALSE(ledger.isNull());
    ASSERT_FALSE(form.isNull());
    // Their handlers use the screen's state: another route replacing the screen takes them along.
    delete screen.data();
    // No event loop is running here, so deferred deletions have to be carried out by hand. The
    // second call takes care of those that were posted while the first one ran.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ledger.isNull());
    EXPECT_TRUE(form.isNull());
}

} // namespace
} // namespace qor::ui
