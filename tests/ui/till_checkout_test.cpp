/*
 * Runs a till's cart and checkout against a real database in a temporary folder, with a recording
 * spooler in place of a printer. A test stocks a product, fills the cart, presses the pay button
 * on a bare screen and confirms in the dialog that opens. The outcome is awaited through the
 * page's snack text. Stored sales and stock are then read back in new sessions, so the checks see
 * what was committed and not what the screen holds.
 */
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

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
#include "ui/open_dialog.hpp"
#include "ui/page.hpp"
#include "ui/screen_state.hpp"
#include "ui/views/pos/till_cart.hpp"
#include "ui/views/pos/till_checkout.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using persistence::ProductoDB;
using persistence::VentaDB;
using till::TillBasics;
using till::TillCart;
using till::TillCheckout;

/// A cart and its checkout without the catalogue: what a sale leaves in stock is kept in `sold`.
struct CartAndCheckout
{
    // Both callbacks capture `this`, so the object must stay where it was built; the fixture holds
    // it by `unique_ptr`. The cart's callback names `checkout`, which is constructed after the
    // cart, so it must not run while the cart is being constructed.
    explicit CartAndCheckout(const TillBasics& basics, const std::filesystem::path& data_dir)
        : cart(basics, [this] { checkout.calculate_change(); })
        , checkout(basics, cart, data_dir, [this](const std::vector<business::StockLeft>& left) {
            // Appends, so the stock left by several sales adds up in order.
            sold.insert(sold.end(), left.begin(), left.end());
        })
    {
    }

    // Declared before `checkout`, whose constructor takes the cart.
    TillCart cart;
    TillCheckout checkout;
    std::vector<business::StockLeft> sold;
};

class TillCheckoutTest : public ::testing::Test
{
protected:
    // The temporary folder comes first because the environment variable, the database file and the
    // page's storage file all take their path from it.
    TillCheckoutTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , spooler(std::make_shared<platform::RecordingSpooler>())
        , installed(spooler)
        , page(data.path() / "client_storage.json")
    {
        std::ostringstream out;
        db->init_db(out);
        user = db->get_or_create_local_user();
        page.qor_database = db;
        page.window()->resize(1280, 900);
    }
    ~TillCheckoutTest() override
    {
        // Drains the shared pool, then delivers what its work posted, while the page, cart and
        // database members still exist; they are destroyed after this body.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Commits the product in its own session and returns a copy, so the caller's `cantidad` stays
    // at the starting figure when the stored stock changes later.
    ProductoDB stock(std::string name, double price, double cost, std::int64_t quantity)
    {
        auto s = db->SessionLocal();
        ProductoDB p;
        p.id = uuid::uuid4();
        p.nombre = std::move(name);
        p.precioVenta = price;
        p.precioCompra = cost;
        p.cantidad = quantity;
        auto stored = s.add(std::move(p));
        s.commit();
        return *stored;
    }

    /// Shows the cart's lines and the checkout's button on a bare screen.
    void open()
    {
        view = new QWidget;
        // `view` must exist by now, because the cart and checkout receive it in their basics.
        till = std::make_unique<CartAndCheckout>(TillBasics { screen_context(page, user), view }, data.path());
        till->checkout.connect_events(view);
        auto* column = new QVBoxLayout(view);
        column->addWidget(till->cart.lines());
        column->addWidget(till->checkout.pay_button());
        page.add(view);
        page.window()->show();
    }

    // Searches below `view` unless `in` is given; controls inside a dialog are looked up by
    // passing that dialog.
    template <class T = QLineEdit> T* find(const char* name, QObject* in = nullptr)
    {
        auto* found = (in != nullptr ? in : view)->findChild<T*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    PageDialog* dialog(const char* name)
    {
        return open_dialog_named(page, name);
    }

    // A stored product without a quantity gives -1, which cannot be mistaken for an empty stock of
    // 0.
    std::int64_t stock_of(const ProductoDB& product)
    {
        auto s = db->SessionLocal();
        return qor::testing::present(s.get<ProductoDB>(product.id), "ProductoDB")->cantidad.value_or(-1);
    }

    std::vector<std::shared_ptr<VentaDB>> sales()
    {
        auto s = db->SessionLocal();
        return s.query<VentaDB>().all();
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    std::shared_ptr<platform::RecordingSpooler> spooler;
    platform::ScopedSpooler installed;
    Page page;
    UserData user;
    QWidget* view = nullptr;
    std::unique_ptr<CartAndCheckout> till;
};

// Two units go into the cart while the stock is 2, then another session lowers it to 1. The sale
// of 2 must be refused whole: no sale is stored and the stock stays at 1.
TEST_F(TillCheckoutTest, ShortfallStoresNothingAndKeepsTheDialog)
{
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 2);
    open();
    till->cart.add(funda);
    till->cart.add(funda);
    {
        // A second till sells one after the cart was filled.
        auto s = db->SessionLocal();
        qor::testing::present(s.get<ProductoDB>(funda.id), "ProductoDB")->cantidad = 1;
        s.commit();
    }
    find<QPushButton>("btn_pay")->click();
    find<QPushButton>("checkout_confirm", dialog("checkout_dialog"))->click();
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Error venta: Stock insuficiente: Funda"));
    EXPECT_TRUE(sales().empty());
    EXPECT_EQ(stock_of(funda), 1);
    ASSERT_NE(dialog("checkout_dialog"), nullptr);
    // The confirm button stays disabled after the refusal, so charging again takes a new dialog.
    EXPECT_FALSE(find<QPushButton>("checkout_confirm", dialog("checkout_dialog"))->isEnabled());
    EXPECT_EQ(find<QLabel>("cart_quantity")->text(), QStringLiteral("2"));

    // "Cancelar", one unit less, and a new dialog charges again.
    for (auto* button : dialog("checkout_dialog")->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Cancelar")) {
            button->click();
            // The click has closed the dialog, so the loop goes no further through its buttons.
            break;
        }
    }
    EXPECT_EQ(dialog("checkout_dialog"), nullptr);
    // Takes the whole line of 2 out; the add below puts one unit back, and selling it brings the
    // stock from 1 to 0.
    find<QToolButton>("cart_remove")->click();
    till->cart.add(funda);
    find<QPushButton>("btn_pay")->click();
    auto* confirm = find<QPushButton>("checkout_confirm", dialog("checkout_dialog"));
    EXPECT_TRUE(confirm->isEnabled());
    confirm->click();
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("✅ Venta Exitosa"));
    EXPECT_EQ(stock_of(funda), 0);
}

// The sale is committed even though its ticket fails: one sale is stored, the stock goes from 2 to
// 1 and the dialog closes. The message reports both the sale and the printer's error.
TEST_F(TillCheckoutTest, FailedTicketStillCountsTheSale)
{
    page.client_storage().set("selected_printer", "Recording Printer");
    spooler->fail_on("start_doc", "impresora apagada");
    const ProductoDB funda = stock("Funda", 100.0, 60.0, 2);
    open();
    till->cart.add(funda);
    find<QPushButton>("btn_pay")->click();
    find<QPushButton>("checkout_confirm", dialog("checkout_dialog"))->click();
    TRY_ASSERT_TRUE(page.snack_text().startsWith(QStringLiteral("✅ Venta registrada; el ticket no se imprimió: ")));
    EXPECT_TRUE(page.snack_text().contains(QStringLiteral("impresora apagada")));
    EXPECT_EQ(sales().size(), 1U);
    EXPECT_EQ(stock_of(funda), 1);
    EXPECT_EQ(dialog("checkout_dialog"), nullptr);
}

} // namespace
} // namespace qor::ui
