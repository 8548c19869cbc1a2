/*
 * Drives the reseller screen end to end against a real database in a temporary directory. A test
 * stores resellers directly, opens the screen, triggers a row's action through the table's
 * delegate, fills in the dialog that appears and then checks the message, the figures and the
 * stored record. Saving and loading finish later than the click, so outcomes are awaited with the
 * TRY_ macros before anything that depends on them is read. Chat links are caught by a replacement
 * opener and collected for comparison.
 */
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/business/resellers.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/i18n.hpp"
#include "ui/open_dialog.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/revendedores_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using persistence::RevendedorDB;

// Column positions counted from 0 as the tests read them; they have to stay in step with the order
// in which the screen lays out its columns.
enum
{
    COL_STATUS,
    COL_NAME,
    COL_PHONE,
    COL_DEBT,
    COL_CUTOFF,
    COL_ACTIONS,
};
// Positions of the icons inside the actions column. They are sent as the last number of
// action_triggered, so a new icon placed before another shifts those after it.
enum
{
    ACT_REMIND,
    ACT_PAY,
    ACT_EDIT,
    ACT_DELETE,
};

class RevendedoresTest : public ::testing::Test
{
protected:
    // The members are initialised in the order they are declared, so the temporary directory
    // exists before the environment variable, the database and the page's storage refer to it.
    RevendedoresTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data.path() / "client_storage.json")
    {
        // Takes the text that init_db writes, keeping it out of the test output.
        std::ostringstream out;
        db->init_db(out);
        // The page must have its database before open() builds the screen.
        page.qor_database = db;
        page.window()->resize(1280, 860);
    }
    ~RevendedoresTest() override
    {
        // Background work has to end while the database and page still exist, and the events after
        // it deliver results already queued for them. Members are destroyed only after this body.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Writes straight to the database without the screen, so it can create what a test needs at
    // once, such as a reseller already marked as deleted.
    std::string add(const std::string& name,
        std::optional<double> saldo,
        bool vip = false,
        const std::string& phone = "+1 809-555-0101",
        bool deleted = false)
    {
        RevendedorDB r;
        r.id = uuid::uuid4();
        r.nombre = name;
        r.telefono = phone;
        r.saldo_actual = saldo;
        r.es_vip = vip;
        r.isDeleted = deleted;
        // The id is copied here because the record is moved into the session on the way to the
        // commit.
        const std::string id = r.id;
        auto s = db->SessionLocal();
        s.add(std::move(r));
        s.commit();
        return id;
    }

    // Reads through a new session, so it sees what was committed and not what the screen holds.
    // The id must exist, since the result is dereferenced unchecked; a reseller marked as deleted
    // can still be read.
    RevendedorDB stored(const std::string& id)
    {
        auto s = db->SessionLocal();
        return *s.get<RevendedorDB>(id);
    }

    /// Opens the screen and waits for its first load to show `total` live resellers.
    void open(int total)
    {
        // The screen starts its first load here, so resellers and settings a test wants to see
        // must be stored before the call.
        view = RevendedoresView(page, UserData {});
        page.add(view);
        page.window()->show();
        table = view->findChild<QTableView*>(QStringLiteral("record_table"));
        ASSERT_NE(table, nullptr);
        // Before the first load the table has no row at all, not even the placeholder.
        TRY_ASSERT_EQ(row_count(), std::max(total, 1));
        // The label gives the real count: with no resellers it reads 0 while the table has one
        // row, the placeholder.
        ASSERT_EQ(label("lbl_total"), QString::number(total));
    }

    QString label(const char* name) const
    {
        return view->findChild<QLabel*>(QString::fromLatin1(name))->text();
    }

    int row_count() const
    {
        return table->model()->rowCount();
    }

    QVariant cell(int row, int column, int role = Qt::DisplayRole) const
    {
        return table->model()->index(row, column).data(role);
    }

    // Emits the delegate's signal directly instead of clicking, so the row need not be scrolled
    // into view or have its icons painted.
    void act(int row, int action)
    {
        Q_EMIT record_table_delegate(table)->action_triggered(row, COL_ACTIONS, action);
    }

    PageDialog* dialog(const char* name) const
    {
        return open_dialog_named(page, name);
    }

    // Searches inside the given dialog only. Line edits are the default type; buttons, labels and
    // check boxes are named by the caller.
    template <class T = QLineEdit> T* in(PageDialog* shown, const char* name) const
    {
        auto* found = shown->findChild<T*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    // Becomes null by itself if the widget is destroyed.
    QPointer<QWidget> view;
    QTableView* table = nullptr;
    // Declared before the opener that appends to it, so it is built first and destroyed last.
    std::vector<std::string> opened;
    ScopedUrlOpener opener { [this](const std::string& url) {
        opened.push_back(url);
        return true;
    } };
};

TEST_F(RevendedoresTest, LoadShowsLiveResellersFiguresAndSearch)
{
    add("Mariana", 1500.0, true);
    add("Ana", 250.75, false, "");
    add("José", -100.0, true);
    add("Borrada", 9999.0, true, "1", true);
    open(3);
    // 1500 + 250.75 - 100 is 1650.75, shown rounded as $1,651. The deleted reseller's 9999 is left
    // out, and so is its VIP mark, which leaves two VIPs.
    EXPECT_EQ(label("lbl_deuda"), QStringLiteral("$1,651"));
    EXPECT_EQ(label("lbl_vips"), QStringLiteral("2"));
    ASSERT_EQ(row_count(), 3);
    EXPECT_EQ(cell(0, COL_DEBT).toString(), QStringLiteral("$1,500.00"));
    EXPECT_EQ(cell(0, COL_DEBT, Qt::ForegroundRole).value<QColor>(), velto::to_qcolor(page.palette().danger));
    // A negative balance is credit: it takes the success colour and the up-to-date status instead
    // of the danger colour.
    EXPECT_EQ(cell(2, COL_DEBT).toString(), QStringLiteral("$-100.00"));
    EXPECT_EQ(cell(2, COL_DEBT, Qt::ForegroundRole).value<QColor>(), velto::to_qcolor(page.palette().success));
    EXPECT_EQ(cell(2, COL_STATUS).toString(), QStringLiteral("Al día"));
    EXPECT_EQ(cell(1, COL_PHONE).toString(), QStringLiteral("Sin teléfono"));
    EXPECT_EQ(cell(0, COL_CUTOFF).toString(), QStringLiteral("Día 15"));
    EXPECT_TRUE(cell(0, COL_NAME, ActionsRole).isValid()); // the VIP star
    EXPECT_FALSE(cell(1, COL_NAME, ActionsRole).isValid());

    auto* search = view->findChild<QLineEdit*>(QStringLiteral("txt_search"));
    // Case is ignored and the text may stand anywhere in the name, so "ANA" finds both Mariana and
    // Ana.
    search->setText(QStringLiteral("ANA"));
    ASSERT_EQ(row_count(), 2);
    EXPECT_EQ(cell(1, COL_NAME).toString(), QStringLiteral("Ana"));
    // Accents do count: "jose" does not match "José", and the single row left is the placeholder.
    search->setText(QStringLiteral("jose"));
    ASSERT_EQ(row_count(), 1);
    EXPECT_EQ(cell(0, COL_STATUS).toString(), QStringLiteral("No hay revendedores registrados"));
    EXPECT_EQ(label("lbl_total"), QStringLiteral("3")); // the figures always cover everyone
}

TEST_F(RevendedoresTest, EmptyPortfolioShowsPlaceholderAndStoredCurrency)
{
    // Stored before the screen opens, so the first figures already carry this symbol.
    page.client_storage().set("cfg_currency_symbol", json::Value("RD$"));
    open(0);
    EXPECT_EQ(label("lbl_deuda"), QStringLiteral("RD$0"));
    ASSERT_EQ(row_count(), 1);
    EXPECT_EQ(cell(0, COL_STATUS).toString(), QStringLiteral("No hay revendedores registrados"));
}

TEST_F(RevendedoresTest, PaymentBooksOnceClosesItsDialogAndReloads)
{
    const std::string id = add("Ana", 500.0);
    open(1);
    act(0, ACT_PAY);
    // Held in a QPointer because the dialog may be destroyed once it closes; the check further
    // down accepts either a null pointer or a closed dialog.
    QPointer<PageDialog> pay = dialog("payment_dialog");
    ASSERT_NE(pay, nullptr);
    EXPECT_EQ(in<QLabel>(pay, "payment_debt")->text(), QStringLiteral("Deuda actual: $500.00"));
    in(pay, "t_monto")->setText(QStringLiteral("150"));
    auto* save = in<QPushButton>(pay, "payment_save");
    save->click();
    save->click(); // a second click while the first runs books nothing
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Pago de $150.0 registrado"));
    EXPECT_TRUE(pay.isNull() || !pay->is_open());
    // Waited for separately, because the reload that brings the new figure can come after the
    // message. 500 less a single payment of 150 is 350; booking both clicks would leave 200.
    TRY_EXPECT_EQ(label("lbl_deuda"), QStringLiteral("$350"));
    EXPECT_EQ(stored(id).saldo_actual, 350.0);
    EXPECT_TRUE(stored(id).fecha_ultimo_pago.has_value());
}

TEST_F(RevendedoresTest, PaymentFinishingLateClosesOnlyItsOwnDialog)
{
    const std::string id = add("Ana", 500.0);
    open(1);
    act(0, ACT_PAY);
    QPointer<PageDialog> pay = dialog("payment_dialog");
    // A quarter is exact in binary, so the balance of 499.75 can be compared for equality.
    in(pay, "t_monto")->setText(QStringLiteral("0.25"));
    in<QPushButton>(pay, "payment_save")->click();
    // No event is handled before the next dialog opens, so the payment's outcome arrives after it.
    page.close_dialog(pay);
    act(0, ACT_REMIND);
    PageDialog* remind = dialog("reminder_dialog");
    ASSERT_NE(remind, nullptr);
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Pago de $0.25 registrado"));
    // The late result may close the payment dialog it belongs to, but not whichever dialog happens
    // to be open by then.
    EXPECT_TRUE(remind->is_open());
    EXPECT_EQ(stored(id).saldo_actual, 499.75);
}

TEST_F(RevendedoresTest, PaymentRefusalsLeaveBalance)
{
    const std::string id = add("Ana", 500.0);
    open(1);
    // Empty, zero, negative, a decimal comma, and two words that number parsing can accept as
    // values: each must be refused before anything is booked.
    for (const char* typed : { "", "0", "-5", "150,50", "nan", "inf" }) {
        act(0, ACT_PAY);
        QPointer<PageDialog> pay = dialog("payment_dialog");
        ASSERT_NE(pay, nullptr);
        in(pay, "t_monto")->setText(QString::fromUtf8(typed));
        auto* save = in<QPushButton>(pay, "payment_save");
        save->click();
        TRY_ASSERT_TRUE(save->isEnabled()); // the attempt has been applied
        EXPECT_TRUE(pay->is_open()) << typed;
        // Each attempt starts from a fresh dialog, so text typed in one round cannot reach the
        // next.
        page.close_dialog(pay);
    }
    // These refusals leave the dialog open without raising a message, unlike the one below.
    EXPECT_EQ(page.snack_text(), QString());
    EXPECT_EQ(stored(id).saldo_actual, 500.0);

    // Deleted by a phone after the list was read: refused with a message, not booked on the hidden row.
    act(0, ACT_PAY);
    QPointer<PageDialog> pay = dialog("payment_dialog");
    {
        // The change is committed with the payment dialog already open, so the screen still lists
        // a reseller that the database hides.
        auto s = db->SessionLocal();
        qor::testing::present(s.get<RevendedorDB>(id), "RevendedorDB")->isDeleted = true;
        s.commit();
    }
    in(pay, "t_monto")->setText(QStringLiteral("100"));
    in<QPushButton>(pay, "payment_save")->click();
    TRY_ASSERT_EQ(page.snack_text(), QString::fromUtf8(std::string(business::MSG_RESELLER_UNAVAILABLE).c_str()));
    EXPECT_TRUE(pay.isNull() || !pay->is_open());
    // The refusal also reloads the list, from which the reseller is now gone.
    TRY_EXPECT_EQ(label("lbl_total"), QStringLiteral("0"));
    EXPECT_EQ(stored(id).saldo_actual, 500.0);
}

TEST_F(RevendedoresTest, ReminderOpensEncodedChatLinkPerTone)
{
    add("Ana", 1234.5);
    // This phone is not empty but has no digits, which must count as having no phone.
    add("Sin Tel", 10.0, false, " -+ ");
    open(2);
    act(0, ACT_REMIND);
    PageDialog* remind = dialog("reminder_dialog");
    ASSERT_NE(remind, nullptr);
    EXPECT_TRUE(in<QLabel>(remind, "reminder_status")->text().startsWith(QStringLiteral("Estado Actual: ")));
    in<QPushButton>(remind, "tone_friendly")->click();
    ASSERT_EQ(opened.size(), 1U);
    // The phone is cut down to its digits, losing the plus, the space and the dashes. The message
    // is percent-encoded as UTF-8, so "$1,234.50" becomes %241%2C234.50 and the emoji takes four
    // encoded bytes.
    EXPECT_EQ(opened[0],
        "https://wa.me/"
        "18095550101?text=Hola%20Ana%20%F0%9F%91%8B%2C%20paso%20a%20recordarte%20tu%20pago%20pendiente%20de%20"
        "%241%2C234.50.%20%C2%A1Gracias%20por%20tu%20apoyo%21");
    EXPECT_FALSE(remind->is_open());

    act(0, ACT_REMIND);
    in<QPushButton>(dialog("reminder_dialog"), "tone_last")->click();
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_NE(opened[1].find("?text=URGENTE%20Ana%3A%20"), std::string::npos) << opened[1];

    act(1, ACT_REMIND);
    remind = dialog("reminder_dialog");
    in<QPushButton>(remind, "tone_serious")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("Este revendedor no tiene teléfono"));
    EXPECT_TRUE(remind->is_open()); // another tone can still be chosen
    // Still two links: the refused reminder opened nothing.
    EXPECT_EQ(opened.size(), 2U);
}

TEST_F(RevendedoresTest, AddEditAndDelete)
{
    open(0);
    view->findChild<QPushButton*>(QStringLiteral("btn_add"))->click();
    QPointer<PageDialog> edit = dialog("reseller_dialog");
    ASSERT_NE(edit, nullptr);
    // A new reseller starts with these values already filled in.
    EXPECT_EQ(in(edit, "t_corte")->text(), QStringLiteral("15"));
    EXPECT_EQ(in(edit, "t_limite")->text(), QStringLiteral("5000"));
    in<QPushButton>(edit, "reseller_save")->click(); // empty name: nothing happens
    in(edit, "t_nombre")->setText(QStringLiteral("Luis"));
    // The cut-off must be a whole number. "20.5" gives an error and leaves the dialog open, so the
    // same form can be corrected and saved.
    in(edit, "t_corte")->setText(QStringLiteral("20.5"));
    in<QPushButton>(edit, "reseller_save")->click();
    TRY_ASSERT_TRUE(page.snack_text().startsWith(QStringLiteral("Error: ")));
    EXPECT_TRUE(edit->is_open());
    in(edit, "t_corte")->setText(QStringLiteral("45"));
    in(edit, "t_deuda")->setText(QStringLiteral("300"));
    in<QCheckBox>(edit, "cb_vip")->setChecked(true);
    in<QPushButton>(edit, "reseller_save")->click();
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Revendedor guardado"));
    EXPECT_TRUE(edit.isNull() || !edit->is_open());
    TRY_ASSERT_EQ(label("lbl_total"), QStringLiteral("1"));
    EXPECT_EQ(label("lbl_vips"), QStringLiteral("1"));
    EXPECT_EQ(cell(0, COL_CUTOFF).toString(), QStringLiteral("Día 45"));

    act(0, ACT_EDIT);
    edit = dialog("reseller_dialog");
    ASSERT_NE(edit, nullptr);
    // The stored limit is a floating-point number and shows its decimal here, while the form for a
    // new reseller offers plain "5000".
    EXPECT_EQ(in(edit, "t_limite")->text(), QStringLiteral("5000.0"));
    // The debt field still exists when editing, but its container is hidden. isVisibleTo asks
    // about that hiding relative to the dialog, whether or not the dialog itself is on screen.
    EXPECT_FALSE(in(edit, "t_deuda")->parentWidget()->isVisibleTo(edit));
    in(edit, "t_nombre")->setText(QStringLiteral("Luis Gómez"));
    in<QPushButton>(edit, "reseller_save")->click();
    TRY_ASSERT_EQ(cell(0, COL_NAME).toString(), QStringLiteral("Luis Gómez"));
    EXPECT_EQ(label("lbl_deuda"), QStringLiteral("$300")); // editing never touches the balance

    act(0, ACT_DELETE);
    PageDialog* confirm = dialog("delete_dialog");
    ASSERT_NE(confirm, nullptr);
    // The raw pointer could dangle once the deletion closes the dialog, so the later check goes
    // through this one.
    QPointer<PageDialog> closing(confirm);
    in<QPushButton>(confirm, "delete_confirm")->click();
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Revendedor eliminado"));
    EXPECT_TRUE(closing.isNull() || !closing->is_open());
    TRY_EXPECT_EQ(label("lbl_total"), QStringLiteral("0"));
}

TEST_F(RevendedoresTest, AFailedDeleteShowsItsErrorAndKeepsTheReseller)
{
    const std::string id = add("Ana", 120.0);
    open(1);
    {
        // Deleting a reseller updates its row instead of removing it, so a trigger that aborts
        // updates makes it fail. The inner scope closes this connection before the screen tries.
        persistence::Connection c(db->path());
        c.exec("CREATE TRIGGER refuse_reseller_change BEFORE UPDATE ON revendedores "
               "BEGIN SELECT RAISE(ABORT, 'cambio rechazado'); END");
    }
    act(0, ACT_DELETE);
    PageDialog* confirm = dialog("delete_dialog");
    ASSERT_NE(confirm, nullptr);
    in<QPushButton>(confirm, "delete_confirm")->click();
    TRY_ASSERT_TRUE(page.snack_text().startsWith(QStringLiteral("Error: ")));
    auto* bar = page.window()->findChild<QFrame*>(QStringLiteral("page_snack_bar"));
    ASSERT_NE(bar, nullptr);
    // The bar must carry the error colour, so that a failure does not look like an ordinary
    // message.
    EXPECT_TRUE(bar->styleSheet().contains(QStringLiteral("#f44336"))) << bar->styleSheet().toStdString();
    EXPECT_TRUE(confirm->is_open());
    // The deleted mark is optional, and a missing value counts as not deleted.
    EXPECT_FALSE(stored(id).isDeleted.value_or(false));
    EXPECT_EQ(label("lbl_total"), QStringLiteral("1"));
}

TEST_F(RevendedoresTest, TextsFollowTheLanguageButMessagesStaySpanish)
{
    add("Ana", 0.0);
    // The translation source is shared by the whole program. It is set before the screen opens so
    // that the texts are built in French, and cleared at the end so that later tests do not
    // inherit it.
    set_translation_source([] { return std::string("fr"); },
        [](std::string_view text, std::string_view language) { return preferences::tr_source(text, language); });
    open(1);
    EXPECT_EQ(cell(0, COL_STATUS).toString(), QStringLiteral("À jour"));
    EXPECT_EQ(table->model()->headerData(COL_DEBT, Qt::Horizontal, Qt::DisplayRole).toString(),
        QStringLiteral("Dette totale"));
    act(0, ACT_REMIND);
    in<QPushButton>(dialog("reminder_dialog"), "tone_friendly")->click();
    ASSERT_EQ(opened.size(), 1U);
    // The message goes to the reseller and not to the user of the screen, so it keeps its Spanish
    // greeting while the status and headings are in French.
    EXPECT_NE(opened[0].find("?text=Hola%20Ana"), std::string::npos);
    set_translation_source(nullptr, nullptr);
}

} // namespace
} // namespace qor::ui
