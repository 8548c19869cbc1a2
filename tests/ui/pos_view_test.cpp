/*
 * Drives the till screen through its widgets against a throwaway database and checks the
 * catalogue, cart, prices, checkout, QR dialog and texts. The PosTest fixture puts the data
 * folder, database, recording spooler and page in place; a test then stocks products, opens the
 * screen and acts on it with clicks, keys or field changes. Catalogue loads, searches and QR
 * images are answered from the worker pool, so a check has to wait for the pool and then run the
 * event loop, or poll until the value appears. WorkerGate does the opposite and holds the pool
 * back, so that a test can act while an answer is still pending. Stock and sales are read back
 * through new sessions, while the cart and the cards are read from the view.
 */
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/platform/spooler.hpp"
#include "core/support/uuid.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/i18n.hpp"
#include "ui/open_dialog.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/views/pos/pos_view.hpp"
#include "ui/wait.hpp"
#include "ui/wheel.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using persistence::ProductoDB;
using persistence::VentaDB;
using persistence::VentaItemDB;

/// Holds every thread of the worker pool until it goes out of scope, so that work handed to the pool in
/// the meantime is still unanswered.
class WorkerGate
{
public:
    // Returns only once every pool thread is inside one of the blocking tasks. Work already in the
    // pool therefore finishes first, and work started afterwards has to queue.
    WorkerGate()
        : m_threads(worker_pool().maxThreadCount())
    {
        // One task per thread: with fewer, a free thread would still answer work while the gate is
        // held.
        for (int i = 0; i < m_threads; ++i) {
            worker_pool().start([this] {
                // Reports that this thread is taken, then blocks it until the destructor hands out
                // a permit.
                m_held.release();
                m_open.acquire();
            });
        }
        // Gets through only after all m_threads tasks have released once. With 4 threads it needs
        // 4 releases, so a task still waiting in the queue keeps the constructor waiting.
        m_held.acquire(m_threads);
    }
    // Gives one permit to each blocked task, which lets the queued work run. It does not wait for
    // that work; a test calls waitForDone after the gate's scope.
    ~WorkerGate()
    {
        m_open.release(m_threads);
    }
    // The tasks hold a pointer to this object, so it must not be copied or moved.
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

private:
    // Read once from the pool, so that the constructor and the destructor count the same number of
    // threads.
    int m_threads;
    // Starts empty; counts the threads that have been taken.
    QSemaphore m_held;
    // Starts empty; no task gets past it before the destructor.
    QSemaphore m_open;
};

/// How many pixels of `widget` as drawn lie within a small distance of `colour`, and how many it has.
std::pair<int, int> pixels_near(QWidget* widget, const QColor& colour)
{
    // The grab is in device pixels, which is why the total comes from the image and not from the
    // widget's size. One fixed format makes the colours comparable.
    const QImage shot = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int near = 0;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            // The differences of the three channels are added up: a pixel off by 10, 10 and 9
            // scores 29 and counts, one off by 10 in each scores 30 and does not.
            const int distance = std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green())
                + std::abs(pixel.blue() - colour.blue());
            near += distance < 30 ? 1 : 0;
        }
    }
    return { near, shot.width() * shot.height() };
}

// Fixture for a till over an empty shop. A test adds its products with stock() first and then
// calls open(), since the helpers that look into the screen need `view` to be set.
class PosTest : public ::testing::Test
{
protected:
    // The members are built in the order of their declaration, so the temporary folder exists
    // before the environment variable, the database and the page's storage file take their paths
    // from it.
    PosTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , spooler(std::make_shared<platform::RecordingSpooler>())
        , installed(spooler)
        , page(data.path() / "client_storage.json")
    {
        std::ostringstream out;
        // The tables have to exist before the local user can be read or created in them.
        db->init_db(out);
        user = db->get_or_create_local_user();
        page.qor_database = db;
        page.window()->resize(1280, 900);
    }
    ~PosTest() override
    {
        // Order matters: the pool is drained first, then the answers it posted are delivered while
        // the page and the database are still alive.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        // Translations are not held by the fixture, so a source set by one test is cleared here,
        // before the next test expects Spanish texts.
        set_translation_source(nullptr, nullptr);
    }

    // Stores a product and returns a copy of the row. The copy is a snapshot: a later sale does
    // not change its cantidad, so tests read the remaining stock with stock_of(). An empty `code`
    // leaves codigoBarras unset instead of storing an empty text.
    ProductoDB stock(std::string name, double price, double cost, std::int64_t quantity, std::string code = {})
    {
        auto s = db->SessionLocal();
        ProductoDB p;
        p.id = uuid::uuid4();
        p.nombre = std::move(name);
        p.precioVenta = price;
        p.precioCompra = cost;
        p.cantidad = quantity;
        if (!code.empty()) {
            p.codigoBarras = code;
        }
        auto stored = s.add(std::move(p));
        s.commit();
        return *stored;
    }

    /// Opens the screen and waits for its catalogue.
    void open(int cards)
    {
        view = PosView(page, user);
        page.add(view);
        page.window()->show();
        // Polled, because the products arrive from the worker pool after the view has been built.
        // With `cards` at 0 the wait is over at once, before the load has been answered.
        TRY_ASSERT_EQ(card_count(), cards);
    }

    // Looked up by object name at each call, so it needs an opened view.
    ProductGrid* grid()
    {
        return find<ProductGrid>("products_grid");
    }

    // Counts the rows of the model, so cards scrolled out of view are included and the empty-state
    // card is not.
    int card_count()
    {
        return grid()->model()->rowCount();
    }

    /// The ids of the products the catalogue shows, in its order.
    std::vector<std::string> shown_ids()
    {
        std::vector<std::string> ids;
        for (int row = 0; row < card_count(); ++row) {
            // The id is read from the model by role; no card widget is involved.
            ids.push_back(grid()->model()->index(row, 0).data(ProductIdRole).toString().toStdString());
        }
        return ids;
    }

    // Finds the card by product id. The index holds only while the model stays as it is, so look
    // the card up again after a search or a sale.
    QModelIndex card_of(const ProductoDB& product)
    {
        for (int row = 0; row < card_count(); ++row) {
            const QModelIndex index = grid()->model()->index(row, 0);
            if (index.data(ProductIdRole).toString() == QString::fromStdString(product.id)) {
                return index;
            }
        }
        // Throws instead of returning an invalid index, which would otherwise turn into a click at
        // a meaningless place.
        throw qor::testing::MissingInTest("no card for " + product.nombre.value_or(""));
    }

    /// Clicks the card of `product` with the mouse, on its body or on its QR box.
    void click_card(const ProductoDB& product, bool on_qr = false)
    {
        const QModelIndex index = card_of(product);
        // Must come before visualRect, whose result is in viewport coordinates: the card has to be
        // inside the viewport for the click to land on it.
        grid()->scrollTo(index);
        const QRect card = grid()->visualRect(index);
        // An item view takes its mouse events on the viewport, and both possible targets are
        // computed in the viewport's coordinates.
        QTest::mouseClick(grid()->viewport(),
            Qt::LeftButton,
            {},
            on_qr ? ProductCardDelegate::qr_rect(card).center() : card.center());
    }

    /// Types `text` into the search field and waits until its search has been applied.
    void search(const QString& text)
    {
        // Replaces the whole text in one change, unlike the tests that type key by key.
        find("txt_search")->setText(text);
        // The search runs on the pool and its answer reaches the grid through the event loop, so
        // both steps are needed, in this order.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    /// The ids of the products in the cart, in its order.
    std::vector<std::string> cart_ids()
    {
        std::vector<std::string> ids;
        for (auto* line : view->findChildren<QWidget*>(QStringLiteral("cart_line"))) {
            ids.push_back(line->property("product_id").toString().toStdString());
        }
        return ids;
    }

    // Looks below `in`, or below the view when none is given. Dialogs are searched through `in`.
    // The default type is the line edit, so find("txt_search") needs no template argument.
    template <class T = QLineEdit> T* find(const char* name, QObject* in = nullptr)
    {
        auto* found = (in != nullptr ? in : view)->findChild<T*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    // For labels of the view itself; a label in a dialog goes through find with the dialog as
    // second argument.
    QString label(const char* name)
    {
        return find<QLabel>(name)->text();
    }

    // Gives null when no such dialog is open, which tests use to check that nothing was opened.
    PageDialog* dialog(const char* name)
    {
        return open_dialog_named(page, name);
    }

    // Reads the row through a new session, so it sees what the sale committed. A row with no
    // quantity gives -1, which cannot be mistaken for a sold-out 0.
    std::int64_t stock_of(const ProductoDB& product)
    {
        auto s = db->SessionLocal();
        return qor::testing::present(s.get<ProductoDB>(product.id), "ProductoDB")->cantidad.value_or(-1);
    }

    // The rows are shared pointers and are read by the tests after this session has ended.
    std::vector<std::shared_ptr<VentaDB>> sales()
    {
        auto s = db->SessionLocal();
        return s.query<VentaDB>().all();
    }

    // Declared first because the members below take their paths from it, and so destroyed last,
    // after the database and the page that use files in it.
    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    // Kept beside `installed` so that a test can read the data of the last print job.
    std::shared_ptr<platform::RecordingSpooler> spooler;
    platform::ScopedSpooler installed;
    Page page;
    UserData user;
    // Null until a test builds the screen; find, label and cart_ids look into it.
    QWidget* view = nullptr;
};

// Covers what the catalogue leaves out, how the search compares, and how a scan differs from a
// search. Of the four products only two are shown: one has no stock and one is marked deleted.
TEST_F(PosTest, CatalogueSearchAndScan)
{
    // Stored before the screen opens, so that its first amounts already carry the symbol.
    page.client_storage().set("cfg_currency_symbol", "R$");
    const ProductoDB cable = stock("Cargador USB", 1250.4, 300.0, 3, "AB12");
    stock("Cámara", 2.5, 1.0, 1);
    stock("Agotado", 10.0, 1.0, 0);
    {
        // It has 5 in stock, so only the deleted mark can keep it off the grid.
        ProductoDB gone = stock("Borrado", 10.0, 1.0, 5);
        auto s = db->SessionLocal();
        qor::testing::present(s.get<ProductoDB>(gone.id), "ProductoDB")->isDeleted = true;
        s.commit();
    }
    open(2);
    EXPECT_EQ(label("lbl_total"), QStringLiteral("R$0.00"));
    EXPECT_EQ(label("lbl_change"), QStringLiteral("Cambio: --"));
    // A card shows the price without decimals and with a thousands comma, so 1250.4 reads 1,250,
    // while the total keeps two decimals.
    EXPECT_EQ(card_of(cable).data(PriceTextRole).toString(), QStringLiteral("R$1,250"));
    EXPECT_EQ(card_of(cable).data(StockTextRole).toString(), QStringLiteral("Stk: 3"));
    // A field has focus only in an active window, so where the platform does not activate the
    // window this check passes without it.
    EXPECT_TRUE(find("txt_search")->hasFocus() || !page.window()->isActiveWindow());

    struct Case
    {
        const char* typed;
        int cards;
    };
    // Case is folded but accents are kept, so "camara" does not find "Cámara". "AB12" finds
    // nothing although the cable has that code, because the typed text is lower-cased and the code
    // is not. The emptied field shows both products again.
    for (const Case& c :
        std::vector<Case> { { "carg", 1 }, { "CARG", 1 }, { "camara", 0 }, { "AB12", 0 }, { "", 2 } }) {
        search(QString::fromUtf8(c.typed));
        EXPECT_EQ(card_count(), c.cards) << c.typed;
        // The empty-state widget must exist exactly when there are no cards.
        EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("catalog_empty")) != nullptr, c.cards == 0) << c.typed;
    }

    // A scan compares the trimmed text exactly, adds one unit and empties the field.
    find("txt_search")->setText(QStringLiteral("  AB12 "));
    // The signal is sent directly, so no focus or active window is needed for the scan.
    Q_EMIT find("txt_search")->returnPressed();
    EXPECT_TRUE(find("txt_search")->text().isEmpty());
    EXPECT_EQ(view->findChildren<QWidget*>(QStringLiteral("cart_line")).size(), 1);
    // Only the start of a code adds nothing and searches instead.
    find("txt_search")->setText(QStringLiteral("AB"));
    Q_EMIT find("txt_search")->returnPressed();
    EXPECT_EQ(find("txt_search")->text(), QStringLiteral("AB"));
    // Still 1: the earlier scan added the only unit.
    EXPECT_EQ(find<QLabel>("cart_quantity")->text(), QStringLiteral("1"));
}

// A late answer must not filter a field that has been emptied since. If the answer for "carg" were
// applied, one card would remain instead of three.
TEST_F(PosTest, ClearingTheFieldWhileItsSearchRunsShowsEveryProduct)
{
    stock("Cargador USB", 10.0, 1.0, 3);
    stock("Cable HDMI", 10.0, 1.0, 3);
    stock("Funda", 10.0, 1.0, 3);
    open(3);
    QLineEdit* field = find("txt_search");
    {
        // Lives to the end of the block, so all the typing and clearing below happens before any
        // search is answered.
        const WorkerGate busy;
        QTest::keyClicks(field, QStringLiteral("carg"));
        // Select all and delete, so the field goes from "carg" to empty in a single change.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_Backspace);
        ASSERT_TRUE(field->text().isEmpty());
    }
    // The search for "carg" answers only now, after the field was emptied.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(card_count(), 3);
}

// Uses wheel, mouse and keyboard on a grid that does not fit its view, to check scrolling, hit
// areas and the cursor.
TEST_F(PosTest, GridAsAPersonDrivesIt)
{
    // Four to a row and one more: the last card stands alone on a row below the view.
    constexpr int PRODUCTS = 4 * 8 + 1;
    for (int i = 0; i < PRODUCTS; ++i) {
        stock("Producto " + std::to_string(i), 10.0, 1.0, 5);
    }
    open(PRODUCTS);
    ProductGrid* cards = grid();
    ASSERT_GT(cards->verticalScrollBar()->maximum(), 0) << "the grid is taller than its view";
    // Turns the wheel until a notch no longer moves the scroll bar, which means the end was
    // reached. The limit of 500 only stops the loop if the bar never settles.
    for (int notch = 0; notch < 500; ++notch) {
        const int before = cards->verticalScrollBar()->value();
        wheel_down_over(cards->viewport());
        if (cards->verticalScrollBar()->value() == before) {
            break;
        }
    }
    const QModelIndex last = cards->model()->index(PRODUCTS - 1, 0);
    const QRect last_card = cards->visualRect(last);
    EXPECT_TRUE(cards->viewport()->rect().contains(last_card)) << "the last card, scrolled to the end";
    QTest::mouseClick(cards->viewport(), Qt::LeftButton, {}, last_card.center());
    EXPECT_EQ(cart_ids(), std::vector<std::string> { last.data(ProductIdRole).toString().toStdString() });

    // A press on a card's QR box released on the card's name is neither a QR press nor a card press.
    const QModelIndex first = cards->model()->index(0, 0);
    // The grid stands at its end after the wheel, so the first card has to be brought back before
    // its rectangle is used for the mouse.
    cards->scrollTo(first);
    const QRect first_card = cards->visualRect(first);
    const QPoint on_qr = ProductCardDelegate::qr_rect(first_card).center();
    // The offsets are fixed, so the check below makes sure that the point really lies outside the
    // QR box.
    const QPoint on_name(first_card.left() + 20, first_card.top() + 90);
    ASSERT_FALSE(ProductCardDelegate::qr_rect(first_card).contains(on_name));
    QTest::mousePress(cards->viewport(), Qt::LeftButton, {}, on_qr);
    QTest::mouseMove(cards->viewport(), on_name);
    QTest::mouseRelease(cards->viewport(), Qt::LeftButton, {}, on_name);
    worker_pool().waitForDone(); // where the QR image would be written
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog("qr_dialog"), nullptr);
    // Still the one line of the last card: the interrupted press added nothing.
    EXPECT_EQ(cart_ids().size(), 1U);

    // With the grid focused, Down goes four cards on and Return adds that card; Up and Return the first.
    page.window()->activateWindow();
    // Key presses depend on focus, and a widget gets focus only in an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.window()));
    cards->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(cards->hasFocus());
    cards->setCurrentIndex(first); // where Tab puts the cursor of a grid that had none
    QTest::keyClick(cards, Qt::Key_Down);
    QTest::keyClick(cards, Qt::Key_Return);
    QTest::keyClick(cards, Qt::Key_Up);
    QTest::keyClick(cards, Qt::Key_Return);
    const auto id_at = [&](int row) {
        return cards->model()->index(row, 0).data(ProductIdRole).toString().toStdString();
    };
    // Lines stand in the order they were added: row 32 by mouse, then row 4 by Down and Return,
    // then row 0 by Up and Return.
    EXPECT_EQ(cart_ids(), (std::vector<std::string> { id_at(PRODUCTS - 1), id_at(4), id_at(0) }));
}

// Follows one product through the cart: price 100, cost 60, wholesale price 80 and 3 in stock.
TEST_F(PosTest, CartPricingDiscountWholesaleAndChange)
{
    ProductoDB funda = stock("Funda", 100.0, 60.0, 3);
    {
        auto s = db->SessionLocal();
        // descuento holds the wholesale unit price itself, not a percentage: 3 units come to 240
        // further down.
        qor::testing::present(s.get<ProductoDB>(funda.id), "ProductoDB")->descuento = 80.0;
        s.commit();
    }
    open(1);
    click_card(funda);
    click_card(funda);
    EXPECT_EQ(label("lbl_total"), QStringLiteral("$200.00"));
    // Beside its caption "Subtotal" the amount alone: the row does not read the word twice.
    EXPECT_EQ(label("lbl_subtotal"), QStringLiteral("$200.00"));
    click_card(funda);
    // The fourth unit is refused, as only 3 are in stock; the line stays at 3 and a message names
    // the limit.
    click_card(funda);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Stock insuficiente (3 disp.)"));
    EXPECT_EQ(find<QLabel>("cart_quantity")->text(), QStringLiteral("3"));

    find("txt_discount")->setText(QStringLiteral("10"));
    // 3 × 100 less 10 % is 270, and the unit price shown falls to 90.
    EXPECT_EQ(label("lbl_total"), QStringLiteral("$270.00"));
    EXPECT_EQ(find<QLabel>("cart_unit_price")->text(), QStringLiteral("$90.00"));
    // The loss warning waits for no other message to be showing.
    page.close_snack();
    find("txt_discount")->setText(QStringLiteral("150"));
    // A discount above 100 is written back to the field as 100. The unit price is then 0, below
    // the cost of 60, which brings up the loss mark and the warning.
    EXPECT_EQ(find("txt_discount")->text(), QStringLiteral("100"));
    EXPECT_EQ(label("lbl_total"), QStringLiteral("$0.00"));
    EXPECT_NE(view->findChild<QLabel*>(QStringLiteral("cart_loss_mark")), nullptr);
    EXPECT_EQ(page.snack_text(), QStringLiteral("⚠️ Precio bajo costo detectado"));
    find<QPushButton>("btn_pay")->click();
    ASSERT_NE(dialog("checkout_dialog"), nullptr);
    EXPECT_NE(dialog("checkout_dialog")->findChild<QWidget*>(QStringLiteral("checkout_loss")), nullptr);
    EXPECT_EQ(find<QLabel>("checkout_total", dialog("checkout_dialog"))->text(), QStringLiteral("Total: $0.00"));
    EXPECT_EQ(
        find<QLabel>("checkout_mode", dialog("checkout_dialog"))->text(), QStringLiteral("Modo: RETAIL | Desc: 100%"));
    page.clear_overlay();
    // A text that is no finite number counts as no discount, so the total goes back to 3 × 100.
    for (const char* refused : { "nan", "inf", "abc", "" }) {
        find("txt_discount")->setText(QString::fromLatin1(refused));
        EXPECT_EQ(label("lbl_total"), QStringLiteral("$300.00")) << refused;
    }

    find<QComboBox>("dd_price_mode")->setCurrentIndex(1);
    EXPECT_EQ(label("lbl_total"), QStringLiteral("$240.00")) << "wholesale prices at descuento";

    // In typing order: a paid text that is no number (a thousands comma, letters) leaves the line with
    // the text and colour of the last amount that was one; only an empty field says "Cambio: --".
    const velto::VeltoPalette& colours = page.palette();
    struct Case
    {
        const char* paid;
        const char* change;
        std::string colour;
    };
    // The total is 240: 200 paid leaves 40 missing, 300 gives 60 back, 240 gives exactly 0. The
    // order of the rows matters, as a refused text keeps the line of the row before it. A paid 0
    // does not read "Faltan: $240.00"; the line stays at "Cambio: --".
    for (const Case& c : std::vector<Case> { { "200", "Faltan: $40.00", colours.danger },
             { "1,000", "Faltan: $40.00", colours.danger },
             { "300", "Cambio: $60.00", colours.warning },
             { "abc", "Cambio: $60.00", colours.warning },
             { "1,000", "Cambio: $60.00", colours.warning },
             { "240", "Cambio: $0.00", colours.warning },
             { "nan", "Cambio: $0.00", colours.warning },
             { "", "Cambio: --", colours.text_muted },
             { "abc", "Cambio: --", colours.text_muted },
             { "0", "Cambio: --", colours.text_muted },
             { "inf", "Cambio: --", colours.text_muted },
             { "250", "Cambio: $10.00", colours.warning } }) {
        find("txt_amount_paid")->setText(QString::fromLatin1(c.paid));
        EXPECT_EQ(label("lbl_change"), QString::fromUtf8(c.change)) << c.paid;
        EXPECT_EQ(find<QLabel>("lbl_change")->palette().color(QPalette::WindowText), velto::to_qcolor(c.colour))
            << c.paid;
    }

    // Takes the whole line out of the cart, with all three units, not one unit.
    find<QToolButton>("cart_remove")->click();
    EXPECT_TRUE(view->findChildren<QWidget*>(QStringLiteral("cart_line")).isEmpty());
    EXPECT_EQ(label("lbl_total"), QStringLiteral("$0.00"));
}

// A complete sale: two cases at 100 and one at 50 make 250, less 10 % is 225, and 300 paid gives
// 75 back.
TEST_F(PosTest, CheckoutStoresTheSalePrintsTheTicketAndResets)
{
    // The printer is chosen before the sale, whose ticket is read back from the recording spooler.
    page.client_storage().set("selected_printer", "Recording Printer");
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 2);
    const ProductoDB mica = stock("Mica", 50.0, 20.0, 5);
    open(2);

    // Paying with an empty cart gives a message and must not open the checkout.
    find<QPushButton>("btn_pay")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("Carrito vacío"));
    EXPECT_EQ(dialog("checkout_dialog"), nullptr);

    click_card(funda);
    click_card(funda);
    click_card(mica);
    find("txt_discount")->setText(QStringLiteral("10"));
    find("txt_client_name")->setText(QStringLiteral("Ana"));
    find("txt_client_phone")->setText(QStringLiteral("555 1234"));
    find("txt_amount_paid")->setText(QStringLiteral("300"));
    find<QPushButton>("btn_pay")->click();
    PageDialog* checkout = dialog("checkout_dialog");
    ASSERT_NE(checkout, nullptr);
    EXPECT_EQ(find<QLabel>("checkout_total", checkout)->text(), QStringLiteral("Total: $225.00"));
    EXPECT_EQ(find<QLabel>("checkout_mode", checkout)->text(), QStringLiteral("Modo: RETAIL | Desc: 10.0%"));
    EXPECT_EQ(find<QLabel>("checkout_payment", checkout)->text(), QStringLiteral("Pago: Efectivo"));
    EXPECT_EQ(find<QLabel>("checkout_change", checkout)->text(), QStringLiteral("Cambio: $75.00"));
    EXPECT_EQ(find<QLabel>("checkout_note", checkout)->text(), QStringLiteral("Nota: Sin nota"));
    // At 10 % off the units sell at 90 and 45, above their costs of 60 and 20, so no loss is
    // shown.
    EXPECT_EQ(checkout->findChild<QWidget*>(QStringLiteral("checkout_loss")), nullptr);

    // "Confirmar" is drawn on the success colour, its text and icon in hero_text.
    auto* confirm = find<QPushButton>("checkout_confirm", checkout);
    const auto [on_success, area] = pixels_near(confirm, velto::to_qcolor(page.palette().success));
    EXPECT_GT(on_success, area / 2) << "the button is not filled with the success colour";
    // Text and icon cover few pixels, so a small count is enough to show that the colour is used.
    EXPECT_GT(pixels_near(confirm, velto::to_qcolor(page.palette().hero_text)).first, 20)
        << "no text or icon in the hero_text colour";
    confirm->click();
    // The sale is running: neither button can start a second one.
    EXPECT_FALSE(confirm->isEnabled());
    EXPECT_FALSE(find<QPushButton>("btn_pay")->isEnabled());
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("✅ Venta Exitosa"));
    // No font here draws the mark: the kit's icon stands in its place.
    EXPECT_EQ(find<QLabel>("page_snack_text", page.window())->text(), QStringLiteral("Venta Exitosa"));
    EXPECT_EQ(find<QLabel>("page_snack_icon", page.window())->text(), velto::icon_glyph("CHECK_CIRCLE_ROUNDED"));
    EXPECT_TRUE(find<QPushButton>("btn_pay")->isEnabled());
    EXPECT_EQ(dialog("checkout_dialog"), nullptr);

    const auto stored = sales();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_DOUBLE_EQ(*stored[0]->totalVenta, 225.0);
    // Cost is not discounted: 2 × 60 plus 20.
    EXPECT_DOUBLE_EQ(*stored[0]->totalCosto, 140.0);
    EXPECT_EQ(*stored[0]->nombreCliente, "Ana (555 1234)");
    EXPECT_EQ(stock_of(funda), 0);
    EXPECT_EQ(stock_of(mica), 4);
    const std::string ticket = spooler->last_job_data();
    // The ticket carries only the first 12 characters of the sale's id, while the QR file name
    // below has the whole id.
    EXPECT_NE(ticket.find("VENTA: " + stored[0]->id.substr(0, 12)), std::string::npos);
    EXPECT_TRUE(fs::exists(data.path() / "qrs" / ("qr_sale_" + stored[0]->id + ".png")));

    // Ready for the next sale: empty cart and fields, same discount, sold-out product gone.
    EXPECT_TRUE(view->findChildren<QWidget*>(QStringLiteral("cart_line")).isEmpty());
    EXPECT_TRUE(find("txt_client_name")->text().isEmpty());
    EXPECT_TRUE(find("txt_amount_paid")->text().isEmpty());
    EXPECT_EQ(label("lbl_change"), QStringLiteral("Cambio: --"));
    EXPECT_EQ(find("txt_discount")->text(), QStringLiteral("10"));
    TRY_ASSERT_EQ(shown_ids(), std::vector<std::string> { mica.id }); // the sold-out case has left
    EXPECT_EQ(card_of(mica).data(StockTextRole).toString(), QStringLiteral("Stk: 4"));
}

// Covers the dialog behind a card's QR box: its code, the image file, the copy button and how it
// is drawn.
TEST_F(PosTest, LocalProductCodeDialog)
{
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 2);
    open(1);
    click_card(funda, true);
    TRY_ASSERT_TRUE(dialog("qr_dialog") != nullptr); // the image is written on a worker
    PageDialog* qr = dialog("qr_dialog");
    const QString code = QStringLiteral("qor-rarorive://local/product/") + QString::fromStdString(funda.id);
    EXPECT_EQ(find("qr_code_text", qr)->text(), code);
    EXPECT_TRUE(fs::exists(data.path() / "qrs" / ("qr_" + funda.id + ".png")));
    EXPECT_TRUE(view->findChildren<QWidget*>(QStringLiteral("cart_line")).isEmpty()) << "the QR press is no card press";
    find<QToolButton>("qr_copy", qr)->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), code);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Código copiado"));

    // The title "Identificador local" stands centred: as much room on its left as on its right.
    auto* title = find<QLabel>("dialog_title", qr);
    ASSERT_EQ(title->text(), QStringLiteral("Identificador local"));
    const QImage heading = title->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The corner pixel stands for the background; whatever differs from it counts as title.
    const QColor ground = heading.pixelColor(0, 0);
    // Start values that cross over: if nothing is drawn, left stays at the width and right at -1,
    // and the check after the loop stops the test.
    int left = heading.width();
    int right = -1;
    for (int y = 0; y < heading.height(); ++y) {
        for (int x = 0; x < heading.width(); ++x) {
            if (heading.pixelColor(x, y) != ground) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    ASSERT_GE(right, left) << "no title drawn";
    const int ratio = static_cast<int>(heading.devicePixelRatio());
    // Compares the empty columns on both sides. In a heading 200 wide with ink from 40 to 158,
    // there are 40 on the left and 41 on the right, a difference of 1. The tolerance is scaled
    // because the image is in device pixels.
    EXPECT_LE(std::abs(left - (heading.width() - 1 - right)), 4 * ratio) << "the title is not centred";

    // The image: 200 by 200 with corners rounded 10; the white quiet zone shows along the edges.
    const QPixmap image = find<QLabel>("qr_image", qr)->pixmap();
    ASSERT_EQ(image.size(), QSize(200, 200));
    const QImage drawn = image.toImage().convertToFormat(QImage::Format_ARGB32);
    for (const QPoint corner : { QPoint(0, 0), QPoint(199, 0), QPoint(0, 199), QPoint(199, 199) }) {
        EXPECT_EQ(drawn.pixelColor(corner).alpha(), 0) << "a square corner";
    }
    // The middle of an edge lies away from the rounded corners, so it must be opaque white.
    EXPECT_EQ(drawn.pixelColor(100, 0), QColor(Qt::white));
    EXPECT_EQ(drawn.pixelColor(0, 100), QColor(Qt::white));

    // The code: a field rounded 10 with a transparent border on white at 10 % opacity.
    const QString field = find("qr_code_text", qr)->styleSheet();
    EXPECT_TRUE(field.contains(QStringLiteral("border-radius: 10px"))) << field.toStdString();
    EXPECT_TRUE(field.contains(QStringLiteral("border: 1px solid transparent"))) << field.toStdString();
    EXPECT_TRUE(field.contains(velto::css(velto::with_alpha("#FFFFFF", 0.10)))) << field.toStdString();
}

// A load and a search are separate: a fresh catalogue appears whole even with text in the field,
// and that text filters only when it next changes.
TEST_F(PosTest, ALoadShowsTheWholeCatalogueWhateverTheSearchHolds)
{
    const ProductoDB charger = stock("Cargador USB", 10.0, 1.0, 1);
    stock("Cable HDMI", 10.0, 1.0, 3);
    stock("Funda", 10.0, 1.0, 3);
    {
        // Typed before the first catalogue arrives.
        const WorkerGate busy;
        view = PosView(page, user);
        page.add(view);
        page.window()->show();
        QTest::keyClicks(find("txt_search"), QStringLiteral("ca"));
    }
    TRY_ASSERT_EQ(card_count(), 3);
    // Checked again after the pool is drained: "ca" matches only two of the three products, so an
    // answer applied late would show as 2.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(card_count(), 3);
    EXPECT_EQ(find("txt_search")->text(), QStringLiteral("ca"));

    // The text filters again at its next change; a sale then shows the whole new catalogue.
    QTest::keyClicks(find("txt_search"), QStringLiteral("r"));
    // "car" leaves the charger alone; "Cable" does not hold it.
    TRY_ASSERT_EQ(shown_ids(), std::vector<std::string> { charger.id });
    click_card(charger);
    find<QPushButton>("btn_pay")->click();
    find<QPushButton>("checkout_confirm", dialog("checkout_dialog"))->click();
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("✅ Venta Exitosa"));
    // The grid had one card before the sale, so reaching 2 shows that the new catalogue replaced
    // the filtered one.
    TRY_ASSERT_EQ(card_count(), 2); // the sold-out charger has left
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(card_count(), 2);
    EXPECT_EQ(find("txt_search")->text(), QStringLiteral("car"));
    QTest::keyClick(find("txt_search"), Qt::Key_Backspace);
    TRY_EXPECT_EQ(card_count(), 1); // "ca": the cable
}

TEST_F(PosTest, AFailedFirstLoadLeavesAnEmptyCatalogueToSearch)
{
    stock("Funda", 100.0, 60.0, 2, "750100");
    {
        // The products cannot be read.
        auto s = db->SessionLocal();
        // Renaming the table makes each later read of the products fail, while the rest of the
        // database keeps working.
        s.execute("ALTER TABLE productos RENAME TO productos_lost");
        s.commit();
    }
    open(0);
    // The wait in open(0) is met before the load has run, so the failed load is waited for here.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // No cells at all until something is searched.
    EXPECT_EQ(card_count(), 0);
    EXPECT_EQ(grid()->empty_card(), nullptr);

    search(QStringLiteral("fun"));
    EXPECT_EQ(card_count(), 0);
    EXPECT_NE(grid()->empty_card(), nullptr) << "a search over the empty catalogue shows the empty-state card";
    // Clearing the field is a search too, so the empty-state card stays.
    search(QString());
    EXPECT_NE(grid()->empty_card(), nullptr);

    // A scan finds nothing and becomes the same search.
    find("txt_search")->setText(QStringLiteral("750100"));
    // The code belongs to the stored product, but the till has no catalogue to find it in, so
    // nothing goes into the cart and the text stays in the field.
    QTest::keyClick(find("txt_search"), Qt::Key_Return);
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(cart_ids().empty());
    EXPECT_NE(grid()->empty_card(), nullptr);
    EXPECT_EQ(find("txt_search")->text(), QStringLiteral("750100"));
}

TEST_F(PosTest, AQrImageThatCannotBeWrittenOpensNothingAndSaysNothing)
{
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 2);
    open(1);
    // A file where the QR folder should be.
    fs::remove_all(data.path() / "qrs");
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    std::ofstream(data.path() / "qrs") << "x";
    click_card(funda, true);
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // The failure is silent: no dialog, no message, and no line in the cart either.
    EXPECT_EQ(dialog("qr_dialog"), nullptr);
    EXPECT_FALSE(page.snack_open()) << page.snack_text().toStdString();
    EXPECT_TRUE(cart_ids().empty());
}

TEST_F(PosTest, CardsAndCartLinesAsTheyRead)
{
    // Names that differ only at their end.
    std::vector<ProductoDB> cards;
    // A name cut off at its end would read the same for all three sizes, which the comparisons
    // below rule out.
    for (const char* size : { "32 GB", "64 GB", "128 GB" }) {
        cards.push_back(stock(std::string("Memoria microSD Kingston Canvas Select Plus ") + size, 10.0, 1.0, 3));
    }
    open(3);
    for (const ProductoDB& card : cards) {
        click_card(card);
    }
    QCoreApplication::processEvents(); // the lines laid out at their width
    std::vector<QString> shown;
    for (auto* line : view->findChildren<QWidget*>(QStringLiteral("cart_line"))) {
        auto* name = find<QLabel>("cart_name", line);
        shown.push_back(name->text());
        const std::string id = line->property("product_id").toString().toStdString();
        // Lines are matched to products by id, because the text shown may differ from the stored
        // name.
        const auto product = std::find_if(cards.begin(), cards.end(), [&](const ProductoDB& p) { return p.id == id; });
        ASSERT_NE(product, cards.end());
        EXPECT_EQ(name->toolTip().toStdString(), *product->nombre) << "the whole name over the line";
    }
    ASSERT_EQ(shown.size(), 3U);
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_NE(shown[1], shown[2]);
    EXPECT_NE(shown[0], shown[2]);

    // The card's QR glyph: the palette's accent, at icon size 18.
    const QImage shot = grid()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = shot.devicePixelRatio();
    const QRect box = ProductCardDelegate::qr_rect(grid()->visualRect(card_of(cards[0])));
    const QColor accent = velto::to_qcolor(page.palette().accent);
    int top = -1;
    int bottom = -1;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            // The box is in logical coordinates and the image in device pixels, so each point is
            // scaled before it is read.
            const QColor pixel = shot.pixelColor(QPoint(x, y) * ratio);
            const int distance = std::abs(pixel.red() - accent.red()) + std::abs(pixel.green() - accent.green())
                + std::abs(pixel.blue() - accent.blue());
            if (distance < 40) {
                // Keeps the first row with an accent pixel, while bottom moves on to the last one;
                // rows 10 to 24 would make a height of 15.
                top = top < 0 ? y : top;
                bottom = y;
            }
        }
    }
    ASSERT_GE(top, 0) << "no pixel of the QR glyph is in the accent colour";
    EXPECT_GE(bottom - top + 1, 12) << "the glyph is drawn smaller than an 18-pixel icon";
}

TEST_F(PosTest, CardsKeepTheTileAspectAtEveryWidth)
{
    // Tiles four across, at most 250 wide, 0.8 as wide as tall, 10 apart both ways.
    for (int i = 0; i < 9; ++i) {
        stock("Producto " + std::to_string(i), 10.0, 1.0, 3);
    }
    open(9);
    for (const int window : { 1280, 1024, 2400 }) {
        page.window()->resize(window, 900);
        // The resize has to be laid out before the rectangles are read.
        QCoreApplication::processEvents();
        const QRect first = grid()->visualRect(grid()->model()->index(0, 0));
        // Four tiles to a row, so row 4 of the model is the tile right below the first.
        const QRect below = grid()->visualRect(grid()->model()->index(4, 0));
        ASSERT_GT(first.width(), 0) << window;
        EXPECT_LE(first.width(), 250) << window;
        EXPECT_NEAR(first.width() / static_cast<double>(first.height()), 0.8, 0.01) << window;
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1: a tile from 0
        // to 249 with the next one starting at 260 leaves 10.
        EXPECT_EQ(below.top() - first.bottom() - 1, 10) << window;
        // Hit testing has to agree with the drawn position, or a click would reach another card.
        EXPECT_EQ(grid()->indexAt(below.center()).row(), 4) << window;
    }
}

// The same screen in English. The language is set in the preferences and in the storage before the
// screen is built.
TEST_F(PosTest, EnglishTexts)
{
    page_preferences(page).update({ { "language", "en" } });
    install_localization(page);
    page.client_storage().set("cfg_language", "en");
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 1);
    open(1);
    EXPECT_EQ(label("lbl_change"), QStringLiteral("Change: --"));
    EXPECT_EQ(find<QComboBox>("dd_price_mode")->itemText(1), QStringLiteral("Wholesale price"));
    // The list of payment methods keeps its Spanish entry; only the checkout dialog shows it
    // translated, as "Cash".
    EXPECT_EQ(find<QComboBox>("dd_payment_method")->itemText(0), QStringLiteral("Efectivo"));
    click_card(funda);
    // Only one is in stock, so the second click is refused and the total stays at 100; 50 paid
    // then leaves 50.
    click_card(funda);
    EXPECT_EQ(page.snack_text(), QStringLiteral("Insufficient stock (1 avail.)"));
    find("txt_amount_paid")->setText(QStringLiteral("50"));
    EXPECT_EQ(label("lbl_change"), QStringLiteral("Remaining: $50.00"));
    find<QPushButton>("btn_pay")->click();
    EXPECT_EQ(find<QLabel>("checkout_payment", dialog("checkout_dialog"))->text(), QStringLiteral("Payment: Cash"));
    find<QPushButton>("checkout_confirm", dialog("checkout_dialog"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("✅ Sale successful"));
}

} // namespace
} // namespace qor::ui
