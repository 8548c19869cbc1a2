/*
 * Drives the stock screen as a user would, over an SQLite database in a temporary directory:
 * records go in through product() and phone(), open() builds the screen, and the checks read its
 * widgets by object name. Loads, saves and deletes end on the worker pool, so a test first waits
 * with a TRY_ macro for one visible result and then checks what came with it. Records have to be
 * stored before open() to be part of the first load. Console output, log capture and interface
 * language outlive a single screen, so a test that changes them has to leave them restored for the
 * next one.
 */
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/images.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/open_dialog.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/inventario/inventario_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

namespace fs = std::filesystem;
using persistence::ProductoDB;
using persistence::TelefonoDB;

// Each test gets its own directory, database and page, so no record or preference carries over.
// Members are built in the order declared and destroyed in reverse: data stands first because env,
// db and page take their paths from it, and it goes last, after the page and the database that
// keep files there.
class InventarioTest : public ::testing::Test
{
protected:
    // The environment variable is set before the database and the page are built, so a lookup of
    // the data directory during their construction already gets the temporary one. The page then
    // shares the very database object that the helpers write through.
    InventarioTest()
        : env("QOR_RARORIVE_DATA_DIR", data.path().string())
        , db(std::make_shared<persistence::Database>(
              (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>()))
        , page(data.path() / "client_storage.json")
    {
        // init_db wants a stream for its output; a local one keeps that text off the console,
        // which some tests capture.
        std::ostringstream out;
        db->init_db(out);
        user = db->get_or_create_local_user();
        page.qor_database = db;
        page.window()->resize(1280, 860);
    }
    // Runs before any member is destroyed, so late results still find the page and the database
    // alive. The workers are waited for first and the events processed second: the other way
    // round, a result posted by the last worker would stay undelivered.
    ~InventarioTest() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        // The translation source is not a member of the fixture, so a language installed by one
        // test would otherwise reach the tests after it, which expect Spanish texts.
        set_translation_source(nullptr, nullptr);
    }

    // Writes one product through its own session, committed before returning, so that a screen
    // opened next can load it. A quantity at or below min makes it a low-stock product.
    void product(const char* id, const char* nombre, double cost, double sale, std::int64_t qty, std::int64_t min)
    {
        auto s = db->SessionLocal();
        ProductoDB p;
        p.id = id;
        p.nombre = nombre;
        p.precioCompra = cost;
        p.precioVenta = sale;
        p.cantidad = qty;
        p.min_stock = min;
        // The same for every product; the table shows it as "$12" in the wholesale price column.
        p.descuento = 12;
        s.add(p);
        s.commit();
    }

    // The phone counterpart of product(). It takes no minimum, so what the screen treats as low
    // stock for a phone depends on the quantity alone here.
    void phone(const char* id, const char* marca, const char* modelo, double cost, double sale, std::int64_t qty)
    {
        auto s = db->SessionLocal();
        TelefonoDB t;
        t.id = id;
        t.marca = marca;
        t.modelo = modelo;
        t.precioCompra = cost;
        t.precioVenta = sale;
        t.cantidad = qty;
        s.add(t);
        s.commit();
    }

    // The load started by building the view ends later: right after this call the labels still
    // hold their placeholders. A second call puts another view on the same page, with a load of
    // its own.
    void open()
    {
        view = InventarioView(page, user);
        page.add(view);
        page.window()->show();
    }

    // Searches the whole window by object name and type: a widget with the right name but another
    // class is not found. Widgets of an open dialog are looked up on the dialog itself instead.
    template <class T = QWidget> T* find(const char* name)
    {
        auto* found = page.window()->findChild<T*>(QString::fromLatin1(name));
        return qor::testing::present(found, name);
    }

    QString label(const char* name)
    {
        return find<QLabel>(name)->text();
    }

    QTableView* table(const char* name)
    {
        return find<QTableView>(name);
    }

    // Reads the model and not the painted table, so it also works for a tab that is not showing.
    // Other roles give the second line of a cell or its image path.
    QString cell(const char* name, int row, int column, int role = Qt::DisplayRole)
    {
        return table(name)->model()->index(row, column).data(role).toString();
    }

    int rows(const char* name)
    {
        return table(name)->model()->rowCount();
    }

    PageDialog* open_dialog(const char* name)
    {
        return open_dialog_named(page, name);
    }

    // A failed ASSERT in a void helper ends only the helper: the failure is recorded, but the
    // calling test goes on. The same holds for click_save().
    void type(PageDialog* dialog, const char* field, const QString& text)
    {
        auto* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(field));
        ASSERT_NE(edit, nullptr) << field;
        edit->setText(text);
    }

    void click_save(PageDialog* dialog)
    {
        auto* save = dialog->findChild<QPushButton*>(QStringLiteral("dialog_save"));
        ASSERT_NE(save, nullptr);
        save->click();
    }

    // Emits the delegate's signal directly, which spares the tests from aiming a mouse click at a
    // painted icon. In column 8, action 1 of a product deletes it and action 0 of a phone opens
    // its QR code.
    void row_action(const char* name, int row, int column, int action)
    {
        Q_EMIT record_table_delegate(table(name))->action_triggered(row, column, action);
    }

    // Counts the rows not marked as deleted, over a connection of its own, so it sees what was
    // committed and not what the screen holds. COALESCE makes a NULL mark count as live. The table
    // name is joined into the text because SQL cannot bind an identifier as a parameter.
    std::int64_t live(const char* table_name)
    {
        persistence::Connection c(db->path());
        const auto found =
            c.rows(std::string("SELECT COUNT(*) FROM ") + table_name + " WHERE COALESCE(is_deleted, 0) = 0", {});
        return std::get<std::int64_t>(found.front().front());
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv env;
    std::shared_ptr<persistence::Database> db;
    Page page;
    UserData user;
    QWidget* view = nullptr;
};

TEST_F(InventarioTest, FiguresChartAndRowsAfterTheFirstLoad)
{
    product("p1", "Funda", 10, 15, 4, 5);
    product("p2", "Cargador", 100, 150, 10, 0);
    phone("t1", "Apple", "iPhone 13", 200, 260, 1);
    open();
    EXPECT_EQ(label("lbl_inversion"), QStringLiteral("$0.00")) << "placeholder until the load ends";
    // The product count is the signal that the load has ended; the figures after it are read
    // without waiting.
    TRY_ASSERT_EQ(label("lbl_productos"), QStringLiteral("2"));
    // Cost times quantity over both kinds of stock: 10 × 4 + 100 × 10 + 200 × 1 = 1240.
    EXPECT_EQ(label("lbl_inversion"), QStringLiteral("$1,240"));
    // Margin times quantity: 5 × 4 + 50 × 10 + 60 × 1 = 580.
    EXPECT_EQ(label("lbl_ganancia"), QStringLiteral("$580"));
    EXPECT_EQ(label("lbl_telefonos"), QStringLiteral("1"));
    // "Funda" counts with 4 units against a minimum of 5, and so does the phone with its single
    // unit; "Cargador" has 10 against 0.
    EXPECT_EQ(label("lbl_low_stock"), QStringLiteral("2"));
    // The shares go by sale value, not by cost or units: 15 × 4 + 150 × 10 = 1560 of 1820 in all,
    // or 85.7%, and 260 of 1820, or 14.3%, for the phone. By cost the products would show 84%.
    EXPECT_EQ(label("lbl_products_mix"), QStringLiteral("Productos · 86%"));
    EXPECT_EQ(label("lbl_phones_mix"), QStringLiteral("Celulares · 14%"));
    EXPECT_TRUE(find<QLabel>("lbl_mix_empty")->isHidden());
    const auto& sections = find<DonutChart>("chart_distribution")->sections();
    ASSERT_EQ(sections.size(), 2U);
    EXPECT_EQ(sections[0].title, QStringLiteral("86%"));
    EXPECT_EQ(sections[1].title, QStringLiteral("14%"));

    ASSERT_EQ(rows("products_table"), 2);
    for (int row = 0; row < 2; ++row) {
        // Rows are told apart by name, so the test does not depend on the order of the list.
        const bool funda = cell("products_table", row, 2) == QStringLiteral("Funda");
        EXPECT_EQ(cell("products_table", row, 7), QStringLiteral("$12")) << "the wholesale price";
        EXPECT_EQ(cell("products_table", row, 1), QStringLiteral("--"));
        // Only the product at or below its minimum carries the warning icon.
        EXPECT_EQ(table("products_table")->model()->index(row, 4).data(ActionsRole).isValid(), funda);
    }
}

TEST_F(InventarioTest, EmptyStockShowsZerosAndAnEmptyStateText)
{
    open();
    // The loaded zero has no decimals while the placeholder is "$0.00", so this wait cannot pass
    // before the load has ended. With nothing in stock the shares must come out as 0%, although
    // their total is zero.
    TRY_ASSERT_EQ(label("lbl_inversion"), QStringLiteral("$0"));
    EXPECT_EQ(label("lbl_products_mix"), QStringLiteral("Productos · 0%"));
    EXPECT_FALSE(find<QLabel>("lbl_mix_empty")->isHidden());
    EXPECT_TRUE(find<DonutChart>("chart_distribution")->sections().empty());
    EXPECT_EQ(rows("products_table"), 0);
    auto* empty = find<QTableView>("products_table")->viewport()->findChild<QLabel*>(QStringLiteral("empty_state"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("Aún no hay productos"));
    EXPECT_TRUE(empty->isVisibleTo(find<QTableView>("products_table")));
    EXPECT_TRUE(empty->wordWrap());
    // An empty stock is a normal result and must not raise a message.
    EXPECT_TRUE(page.snack_text().isEmpty());
}

TEST_F(InventarioTest, SearchNarrowsTheSelectedTabAndTheTabsAdaptTheAddButton)
{
    product("p1", "Funda iPhone", 1, 2, 9, 1);
    product("p2", "Cable USB", 1, 2, 9, 1);
    phone("t1", "Apple", "iPhone 13", 1, 2, 3);
    phone("t2", "Samsung", "Galaxy A54", 1, 2, 3);
    {
        // The sale is written directly, as the fixture has no helper for sales. The block ends the
        // session before the screen opens.
        auto s = db->SessionLocal();
        persistence::VentaDB venta;
        venta.id = "abcdef12-0000-4000-8000-000000000001";
        venta.totalVenta = 1234.5;
        venta.metodoPago = "Tarjeta";
        venta.fecha = make_datetime(2024, 3, 5, 10, 0);
        s.add(venta);
        s.commit();
    }
    open();
    TRY_ASSERT_EQ(rows("products_table"), 2);
    auto* search = find<QLineEdit>("txt_search");
    auto* tabs = find<QTabWidget>("tabs");
    auto* add = find<QPushButton>("btn_add");
    // The spaces around the text and its case must not matter. Both products fit in one read, so
    // the rows are narrowed at once and the check below needs no wait.
    search->setText(QStringLiteral("  IPHONE "));
    EXPECT_EQ(rows("products_table"), 1);
    EXPECT_EQ(cell("products_table", 0, 2), QStringLiteral("Funda iPhone"));

    tabs->setCurrentIndex(1);
    EXPECT_EQ(add->text(), QStringLiteral("Nuevo Celular"));
    ASSERT_EQ(rows("phones_table"), 1);
    EXPECT_EQ(cell("phones_table", 0, 1), QStringLiteral("Apple"));
    EXPECT_EQ(cell("phones_table", 0, 1, SecondaryTextRole), QStringLiteral("iPhone 13"));
    EXPECT_EQ(rows("products_table"), 1) << "the other tab keeps its narrowed rows";

    // Typed while the phones tab is selected; the sales tab must apply it once chosen. It matches
    // the sale by its payment method.
    search->setText(QStringLiteral("tarjeta"));
    tabs->setCurrentIndex(2);
    EXPECT_FALSE(add->isVisible());
    ASSERT_EQ(rows("sales_table"), 1);
    EXPECT_EQ(cell("sales_table", 0, 0), QStringLiteral("05/03/2024"));
    // Only the first eight characters of the sale's id are shown.
    EXPECT_EQ(cell("sales_table", 0, 1), QStringLiteral("abcdef12"));
    EXPECT_EQ(cell("sales_table", 0, 2), QStringLiteral("$1,234.50"));
    // click() works on a hidden button too, so this proves that the sales tab has no dialog to add
    // with, beyond hiding the button.
    add->click();
    EXPECT_EQ(open_dialog("product_dialog"), nullptr);
    EXPECT_EQ(open_dialog("phone_dialog"), nullptr);

    tabs->setCurrentIndex(0);
    EXPECT_TRUE(add->isVisible());
    EXPECT_EQ(add->text(), QStringLiteral("Nuevo Producto"));
}

// A stock list longer than one read is searched by the database: the matches beyond the rows read are
// found without paging, and the list held stays one read long (cleared, the search shows the first read
// again, not every row of the shop).
TEST_F(InventarioTest, SearchInAListLongerThanOneReadAsksTheDatabase)
{
    // Two whole reads and one page more, plus the two needles: enough that neither one read nor
    // one further page could bring in the full list.
    const int others = static_cast<int>(2 * STOCK_WINDOW_ROWS + STOCK_PAGE_ROWS);
    {
        auto s = db->SessionLocal();
        const auto add = [&s](const std::string& id, const std::string& nombre) {
            ProductoDB p;
            p.id = id;
            p.nombre = nombre;
            p.precioCompra = 1;
            p.precioVenta = 2;
            p.cantidad = 5;
            p.min_stock = 1;
            s.add(p);
        };
        // One match first and one last, by name and by age: whatever the list's order, one lies beyond a read.
        add("needle-a", "Aguja dorada");
        for (int i = 0; i < others; ++i) {
            char name[32];
            // Zero padding makes order by name agree with order by number: "Producto 0010" comes
            // after "Producto 0009".
            std::snprintf(name, sizeof name, "Producto %04d", i);
            add("p" + std::to_string(i), name);
        }
        add("needle-z", "Zeta aguja");
        s.commit();
    }
    open();
    TRY_ASSERT_EQ(rows("products_table"), static_cast<int>(STOCK_WINDOW_ROWS));
    auto* search = find<QLineEdit>("txt_search");
    search->setText(QStringLiteral("aguja"));
    TRY_ASSERT_EQ(rows("products_table"), 2);
    // The two rows may show while a worker is still busy. Letting it finish and delivering its
    // result makes sure that no late read adds rows before the checks.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // A set, because the order of the matches is not part of what is tested.
    std::set<QString> found { cell("products_table", 0, 2), cell("products_table", 1, 2) };
    EXPECT_EQ(found, (std::set<QString> { QStringLiteral("Aguja dorada"), QStringLiteral("Zeta aguja") }));
    EXPECT_FALSE(table("products_table")->model()->canFetchMore({}));

    search->clear();
    TRY_ASSERT_EQ(rows("products_table"), static_cast<int>(STOCK_WINDOW_ROWS));
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // Checked again once the workers are idle: the wait above would also pass on a first read that
    // was then followed by the rest of the list.
    EXPECT_EQ(rows("products_table"), static_cast<int>(STOCK_WINDOW_ROWS)) << "the whole list was held";
    EXPECT_TRUE(table("products_table")->model()->canFetchMore({}));
}

TEST_F(InventarioTest, NewProductIsSavedOrRefusedWithTheDialogKeptOpen)
{
    open();
    TRY_ASSERT_EQ(label("lbl_productos"), QStringLiteral("0"));
    find<QPushButton>("btn_add")->click();
    PageDialog* dialog = open_dialog("product_dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("t_disc")), nullptr) << "no discount field";

    click_save(dialog); // an empty name does nothing
    // A click that does nothing gives no result to wait for, so the workers and the event queue
    // are emptied before checking that no message came.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->is_open());
    EXPECT_TRUE(page.snack_text().isEmpty());

    type(dialog, "t_name", QStringLiteral("Funda"));
    // A decimal comma is refused, not read as 12.5 or cut to 12. The message names the field, and
    // the dialog stays open with what was typed.
    type(dialog, "t_buy", QStringLiteral("12,50"));
    click_save(dialog);
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Costo: número no válido"));
    EXPECT_TRUE(dialog->is_open());
    EXPECT_EQ(live("productos"), 0);

    type(dialog, "t_buy", QStringLiteral("12.50"));
    type(dialog, "t_rev", QStringLiteral("18"));
    click_save(dialog);
    // The dialog may be deleted once it closes. The guarded pointer turns null then, so the check
    // below accepts both a closed dialog and a deleted one.
    QPointer<PageDialog> closing(dialog);
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Producto agregado"));
    EXPECT_TRUE(closing.isNull() || !closing->is_open());
    TRY_EXPECT_EQ(label("lbl_productos"), QStringLiteral("1"));
    auto s = db->SessionLocal();
    const auto saved = s.query<ProductoDB>().first();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->precioCompra, 12.5);
    // The text of t_rev lands in descuento, the column that the table shows as the wholesale
    // price.
    EXPECT_EQ(saved->descuento, 18.0);
    EXPECT_EQ(saved->cantidad, 1);
    // A barcode left blank is stored as no value, not as empty text.
    EXPECT_EQ(saved->codigoBarras, std::nullopt);
    EXPECT_EQ(saved->user_id, user.id);
}

TEST_F(InventarioTest, NewPhoneWithAPickedPhoto)
{
    // The capital extension is deliberate: the stored copy has to keep ".PNG" as it was picked.
    const fs::path picked = data.path() / "Front.PNG";
    std::ofstream(picked, std::ios::binary) << qor::testing::encode_image(qor::testing::solid(40, 30, Qt::red), "PNG");
    open();
    TRY_ASSERT_EQ(label("lbl_telefonos"), QStringLiteral("0"));
    find<QTabWidget>("tabs")->setCurrentIndex(1);
    find<QPushButton>("btn_add")->click();
    PageDialog* dialog = open_dialog("phone_dialog");
    ASSERT_NE(dialog, nullptr);
    // The answer has to be in place before the click, because the click on the tile is what asks
    // for a file.
    page.set_next_file_answer({ QString::fromStdString(picked.string()) });
    dialog->findChild<QToolButton*>(QStringLiteral("photo_tile"))->click();
    auto* preview = dialog->findChild<QLabel*>(QStringLiteral("photo_preview"));
    TRY_EXPECT_TRUE(!preview->isHidden());
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("photo_icon"))->isHidden());
    // 100 by 100, covering the box (no bands beside the picture), its corners rounded off.
    const QImage shown = preview->pixmap().toImage();
    ASSERT_EQ(shown.size(), QSize(100, 100));
    EXPECT_EQ(shown.pixelColor(50, 50), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(1, 50), QColor(Qt::red));
    // This pixel tells covering from fitting: the 40 by 30 picture fitted into the box would be
    // 100 by 75 and leave about 12 empty rows at the bottom, while covering scales it to about 133
    // by 100 and crops the sides.
    EXPECT_EQ(shown.pixelColor(50, 98), QColor(Qt::red));
    for (const QPoint corner : { QPoint(0, 0), QPoint(99, 0), QPoint(0, 99), QPoint(99, 99) }) {
        EXPECT_EQ(shown.pixelColor(corner).alpha(), 0) << corner.x() << "," << corner.y();
    }
    // The caption sits under the preview, both inside the 120 by 120 tile.
    QCoreApplication::processEvents();
    auto* tile = dialog->findChild<QToolButton*>(QStringLiteral("photo_tile"));
    QLabel* caption = nullptr;
    for (auto* text : tile->findChildren<QLabel*>()) {
        caption = text->text() == QStringLiteral("Foto") ? text : caption;
    }
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(tile->size(), QSize(120, 120));
    // QRect::bottom() is the last row inside the rectangle, so the first free row is one further
    // down.
    EXPECT_GE(caption->geometry().top(), preview->geometry().bottom() + 1);
    EXPECT_TRUE(tile->rect().contains(preview->geometry())) << preview->geometry().y();
    EXPECT_TRUE(tile->rect().contains(caption->geometry())) << caption->geometry().bottom();
    type(dialog, "t_mar", QStringLiteral("Samsung"));
    // t_s is left empty here and t_m gets letters, and still the save must go through. The
    // quantity, capacity and condition checked below were never typed.
    type(dialog, "t_s", QString());
    type(dialog, "t_m", QStringLiteral("letras")); // never stored
    click_save(dialog);
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Celular agregado"));
    // The message can come before the table has been loaded again, so the new row gets a wait of
    // its own.
    TRY_ASSERT_EQ(cell("phones_table", 0, 1), QStringLiteral("Samsung"));
    auto s = db->SessionLocal();
    const auto saved = s.query<TelefonoDB>().first();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->cantidad, 1);
    EXPECT_EQ(saved->capacidad, "128GB");
    EXPECT_EQ(saved->condicion, "Grado A");
    const fs::path copy(saved->localImagePath.value_or(""));
    EXPECT_EQ(copy.parent_path(), data.path() / "media" / "products");
    EXPECT_EQ(copy.extension(), ".PNG");
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(picked)) << "the picked file stays";
    EXPECT_EQ(cell("phones_table", 0, 0, ImagePathRole), QString::fromStdString(copy.string()));
}

TEST_F(InventarioTest, QrDialogShowsAndCopiesTheRecordCode)
{
    // The space in the id is the point of the test: it becomes %20 in the code and an underscore
    // in the file name.
    phone("phone one", "Apple", "iPhone", 1, 2, 3);
    open();
    find<QTabWidget>("tabs")->setCurrentIndex(1);
    TRY_ASSERT_EQ(cell("phones_table", 0, 1), QStringLiteral("Apple"));
    row_action("phones_table", 0, 8, 0);
    TRY_ASSERT_TRUE(open_dialog("qr_dialog") != nullptr);
    PageDialog* dialog = open_dialog("qr_dialog");
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("qr_code_text"))->text(),
        QStringLiteral("qor-rarorive://local/phone/phone%20one"));
    EXPECT_TRUE(fs::exists(data.path() / "qrs" / "qr_phone_one.png"));
    dialog->findChild<QPushButton*>(QStringLiteral("qr_copy"))->click();
    EXPECT_EQ(page.clipboard(), QStringLiteral("qor-rarorive://local/phone/phone%20one"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Código local copiado"));
}

TEST_F(InventarioTest, DeletingRemovesTheRowAndLowersTheCount)
{
    product("p1", "Funda", 1, 2, 9, 1);
    product("p2", "Cable", 1, 2, 9, 1);
    open();
    TRY_ASSERT_EQ(rows("products_table"), 2);
    // The order of the two rows is not assumed: the name in the first row is kept, and the row
    // left after the delete must have another one.
    const QString first = cell("products_table", 0, 2);
    row_action("products_table", 0, 8, 1);
    TRY_ASSERT_EQ(page.snack_text(), QStringLiteral("Elemento eliminado"));
    TRY_EXPECT_EQ(label("lbl_productos"), QStringLiteral("1"));
    EXPECT_EQ(rows("products_table"), 1);
    EXPECT_NE(cell("products_table", 0, 2), first);
    EXPECT_EQ(live("productos"), 1);
}

TEST_F(InventarioTest, AFailedReadOrDeleteWritesItsConsoleLineAndIsReportedOnce)
{
    product("p1", "Funda", 1, 2, 9, 1);
    open();
    TRY_ASSERT_EQ(rows("products_table"), 1);
    ui::testing::ScopedLogCapture log("ui.page");
    std::ostringstream console;
    // From here until the old buffer is put back, std::cout writes into a local object. The checks
    // in between are the kind that do not end the test, since leaving early would keep std::cout
    // pointing at a destroyed buffer.
    std::streambuf* was = std::cout.rdbuf(console.rdbuf());
    // With the table gone, both the delete and the next load fail with an error that names it.
    persistence::Connection(db->path()).exec("DROP TABLE productos");

    row_action("products_table", 0, 8, 1);
    TRY_EXPECT_TRUE(!page.snack_text().isEmpty());
    const std::string deleted = console.str();
    EXPECT_NE(deleted.find("productos"), std::string::npos);
    EXPECT_FALSE(deleted.starts_with("Error inventario: "));
    EXPECT_NE(page.snack_text(), QStringLiteral("Elemento eliminado"));

    // Cleared so that the wait for a message after the load cannot be met by the one from the
    // delete.
    page.close_snack();
    open();
    TRY_EXPECT_TRUE(console.str().size() > deleted.size());
    std::cout.rdbuf(was);
    // Both failures write to the same stream; the length of the delete's text marks where the
    // load's text starts.
    EXPECT_TRUE(console.str().substr(deleted.size()).starts_with("Error inventario: "));
    TRY_EXPECT_TRUE(!page.snack_text().isEmpty());
    // One line for the delete and one for the load; a third would mean that a failure was reported
    // twice.
    ASSERT_EQ(log.capture->messages().size(), std::size_t { 2 });
    for (const std::string& line : log.capture->messages()) {
        EXPECT_NE(line.find("Unhandled error in screen load"), std::string::npos) << line;
    }
}

TEST_F(InventarioTest, AReadThatFailsAfterItsScreenWentStillWritesItsConsoleLine)
{
    persistence::Connection(db->path()).exec("DROP TABLE productos");
    std::ostringstream console;
    std::streambuf* was = std::cout.rdbuf(console.rdbuf());
    // Building the view is enough to start its load; it is never added to the page. Deleting it at
    // once leaves the load without a screen to report to.
    QPointer<QWidget> gone = InventarioView(page, user);
    delete gone.data();
    // The worker has to be done before std::cout gets its buffer back, or its line would miss the
    // capture.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    std::cout.rdbuf(was);
    EXPECT_TRUE(console.str().starts_with("Error inventario: ")) << console.str();
    EXPECT_NE(console.str().find("productos"), std::string::npos);
}

TEST_F(InventarioTest, MessagesFollowTheInterfaceLanguage)
{
    // Language first, then the localization, then the screen, so that its texts are made in
    // English from the start.
    page_preferences(page).update({ { "language", "en" } });
    install_localization(page);
    product("p1", "Funda", 1, 2, 9, 1);
    open();
    TRY_ASSERT_EQ(label("lbl_productos"), QStringLiteral("1"));
    EXPECT_EQ(find<QPushButton>("btn_add")->text(), QStringLiteral("New product"));
    EXPECT_EQ(label("lbl_products_mix"), QStringLiteral("Products · 100%"));
    row_action("products_table", 0, 8, 1);
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Item deleted"));
}

} // namespace
} // namespace qor::ui
