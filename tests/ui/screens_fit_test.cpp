// Every screen and dialog over a shop holding real and extreme data (long names, huge amounts, many
// rows) fits small windows in every language, and every dialog's text reads in both themes.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/fits_window.hpp"
#include "ui/i18n.hpp"
#include "ui/open_dialog.hpp"
#include "ui/page.hpp"
#include "ui/readable.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

/// A price as the stock dialog accepts it when typed as 99999999999999999999.
constexpr double HUGE_AMOUNT = 99999999999999999999.0;
// Customers, products, sales and repairs get this many rows each, while phones and resellers get
// 25. The extreme values sit at indexes 0 to 3, so a count below 4 would drop some of them.
constexpr int ROWS = 120;

// Grows the start by whole repeats of one phrase and cuts the result to the exact length. The
// length counts bytes, and an accented letter takes two in UTF-8. "Zzyzx María Fernanda" is 21
// bytes and each repeat adds 28, so a length of 500 needs 18 repeats, giving 525 bytes, and the
// last 25 are cut off.
std::string long_name(std::string_view start, std::size_t length)
{
    std::string name(start);
    while (name.size() < length) {
        name += " Rodríguez de la Altagracia";
    }
    // The cut also shortens a start that is already longer than the length, when the loop adds
    // nothing.
    return name.substr(0, length);
}

/// A shop with many rows of each kind, one customer with a 500-character name, and huge amounts.
void seed_shop(persistence::Database& database)
{
    auto session = database.SessionLocal();
    // Dates count back from midnight today, so the hours added below give fixed times of day and
    // the rows stay recent whenever the test runs.
    const DateTime today = midnight(local_now());
    for (int i = 0; i < ROWS; ++i) {
        const std::string n = std::to_string(i);
        persistence::ClienteDB cliente;
        cliente.id = "client-" + n;
        cliente.set_nombre(i == 0 ? long_name("Zzyzx María Fernanda", 500) : "Cliente Número " + n);
        // Runs from 809-555-0100 to 809-555-0219, always four digits at the end.
        cliente.set_telefono(std::string("809-555-0") + std::to_string(100 + i));
        cliente.direccion = i == 0 ? long_name("Avenida Abraham Lincoln", 300) : "Calle " + n;
        cliente.createdAt = today - std::chrono::days(i % 40);
        session.add(cliente);

        persistence::ProductoDB producto;
        producto.id = "product-" + n;
        producto.nombre = i == 0 ? long_name("Cargador inalámbrico magnético", 160) : "Producto " + n;
        producto.codigoBarras = "7501002" + std::to_string(10000 + i);
        producto.category = i == 0 ? long_name("Accesorios", 80) : "General";
        // The product at index 1 has the huge price and the one at index 0 the long name, so each
        // extreme is laid out beside ordinary values. The fit test below looks at row 1 of the
        // stock table for this price.
        producto.precioCompra = i == 1 ? HUGE_AMOUNT : 100.0 + i;
        producto.precioVenta = i == 1 ? HUGE_AMOUNT : 250.0 + i;
        // Quantities cycle from 0 to 8 around the minimum of 3, which gives products that are sold
        // out, low, exactly at the minimum and well stocked.
        producto.cantidad = i == 1 ? 999999999 : i % 9;
        producto.min_stock = 3;
        session.add(producto);

        persistence::VentaDB venta;
        venta.id = "sale-" + n;
        venta.fecha = today - std::chrono::days(i % 60) + std::chrono::hours(10);
        venta.totalVenta = i == 2 ? HUGE_AMOUNT : 800.0 + 13 * i;
        // Half of the huge total, so the profit of sale 2 is huge too. An ordinary sale such as
        // number 10 has a total of 930 and a cost of 450.
        venta.totalCosto = i == 2 ? HUGE_AMOUNT / 2 : 400.0 + 5 * i;
        venta.nombreCliente = i == 0 ? long_name("Zzyzx María Fernanda", 500) : "Cliente Número " + n;
        session.add(venta);

        persistence::EquipoDB equipo;
        equipo.id = "repair-" + n;
        equipo.nombreCliente = i == 0 ? long_name("Zzyzx María Fernanda", 500) : "Cliente Número " + n;
        equipo.clientId = "client-" + n;
        equipo.telefonoCliente = "809-555-0199";
        equipo.marca = i == 0 ? long_name("Samsung Electronics", 90) : "Samsung";
        equipo.modelo = i == 0 ? long_name("Galaxy S24 Ultra Edición", 120) : "Galaxy A" + n;
        // Every repair has a long fault text, not just the first, so any row the edit dialog opens
        // on shows one.
        equipo.falla = long_name("Pantalla rota y no carga", 200);
        const char* statuses[] = { "Recibido", "En Revisión", "Reparado", "Sin Reparación", "Entregado" };
        // The remainder walks through the five states, giving 24 repairs in each.
        equipo.estado = statuses[i % 5];
        // Intake takes amounts below 2e15 only.
        equipo.precio = i == 3 ? 999999999999999.0 : 1500.0 + i;
        equipo.abono = i == 3 ? 99999999999999.0 : 500.0;
        equipo.diasGarantia = 30;
        equipo.recibimiento = today - std::chrono::days(i % 50) + std::chrono::hours(9);
        // Only delivered repairs get a delivery date. The text must match the last entry of the
        // statuses array exactly, or no repair would have one.
        if (equipo.estado == "Entregado") {
            equipo.fechaEntrega = today - std::chrono::days(i % 20) + std::chrono::hours(17);
        }
        session.add(equipo);
    }
    for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(i);
        persistence::TelefonoDB telefono;
        telefono.id = "phone-" + n;
        telefono.marca = "Apple";
        telefono.modelo = i == 0 ? long_name("iPhone 15 Pro Max Titanio Natural", 120) : "iPhone " + n;
        // "35" followed by a 13-digit number makes 15 digits. The step of 7919 keeps the numbers
        // distinct, and 24 steps add only 190056, so the length never changes.
        telefono.imei1 = "35" + std::to_string(1000000000000 + 7919LL * i);
        telefono.condicion = "Grado A";
        telefono.precioCompra = i == 1 ? HUGE_AMOUNT : 9000.0;
        telefono.precioVenta = i == 1 ? HUGE_AMOUNT : 12500.0;
        telefono.cantidad = 1;
        session.add(telefono);

        persistence::RevendedorDB reseller;
        reseller.id = "reseller-" + n;
        reseller.nombre = i == 0 ? long_name("Distribuidora Mariana del Cibao", 300) : "Revendedor " + n;
        reseller.telefono = "809-555-0177";
        // The first reseller owes exactly the limit set on the next line. The others owe 0 to 2400
        // against 5000, so they stay below theirs.
        reseller.saldo_actual = i == 0 ? 999999999999999.0 : 100.0 * i;
        reseller.limite_credito = i == 0 ? 999999999999999.0 : 5000.0;
        reseller.dia_corte = 15;
        reseller.es_vip = i % 3 == 0;
        session.add(reseller);
    }
    // Everything added above is written in this one commit, so it must come after both loops.
    session.commit();
}

/// Lets every screen load finish and be applied (a load may start another).
void settle()
{
    // Each pass waits until the pool is idle and then runs the queued events, which apply the
    // results and may queue new work. Four passes therefore cover a chain of up to four loads, and
    // a longer chain needs a higher count.
    for (int pass = 0; pass < 4; ++pass) {
        // The wait comes before the events: the other way round, a result that arrives during the
        // wait would stay unapplied until the next pass.
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
}

/// A dashboard over the seeded shop, in a page of the given size, language and theme.
class ShopScreens
{
public:
    // The order matters here. The data folder is set before the page exists, the language is
    // stored before localization is installed, and the database is created and seeded before the
    // dashboard is built over it. The final settle applies the first loads, so a test starts on a
    // filled screen.
    ShopScreens(const char* language, const char* theme, int width, int height)
        : data_dir("QOR_RARORIVE_DATA_DIR", data.path().string())
        , page(data.path() / "client_storage.json")
    {
        page_preferences(page).update({ { "language", language },
            { "theme_mode", theme },
            { "store_name", long_name("Servicio Técnico Integral de Reparaciones", 120) },
            { "currency_symbol", "RD$" },
            { "assistant_voice_enabled", false } });
        install_localization(page);
        page.qor_database = std::make_shared<persistence::Database>(
            (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream log;
        page.qor_database->init_db(log);
        seed_shop(*page.qor_database);
        // The minimum is 800 by 600 but never more than the requested size, so a window smaller
        // than that would not be forced larger. At 1024 by 700 the minimum is 800 by 600.
        page.set_window_size(width, height, std::min(width, 800), std::min(height, 600));
        page.window()->show();
        dashboard = DashboardView(page, UserData {}, {});
        page.add(dashboard);
        settle();
    }
    // Closes dialogs and drains the workers while the page and database still exist, since the
    // members are destroyed only after this body. The translation source is cleared last, because
    // it was installed for a page that is about to go.
    ~ShopScreens()
    {
        page.clear_overlay();
        settle();
        page.window()->hide();
        set_translation_source(nullptr, nullptr);
    }
    ShopScreens(const ShopScreens&) = delete;
    ShopScreens& operator=(const ShopScreens&) = delete;

    // Dialogs are closed first, so one left open by the previous step is not measured or searched
    // with the next screen. On return, the loads of the new view have been applied.
    void route(int id)
    {
        page.clear_overlay();
        dashboard->change_view(id);
        settle();
    }

    // Returns the last match that is visible within the window, or null if there is none. The
    // visibility check matters because several screens use the same object names, such as
    // record_table, and a hidden one must not be picked.
    template <typename T = QWidget> T* find(const char* name) const
    {
        T* found = nullptr;
        for (T* candidate : page.window()->findChildren<T*>(QString::fromLatin1(name))) {
            if (candidate->isVisibleTo(page.window())) {
                found = candidate;
            }
        }
        return found;
    }

    // Settles before looking, since the action that opens a dialog may first load its data in a
    // worker. Callers check the result for null.
    [[nodiscard]] PageDialog* open_dialog(const char* name) const
    {
        settle();
        return open_dialog_named(page, name);
    }

    // Sends the signal a click on a row's button would send, with no need to know where the button
    // is painted. Row, column and action are positions, so a change to a table's columns or
    // buttons must be matched in the callers. A failed ASSERT leaves only this function, and the
    // caller carries on.
    void table_action(int row, int column, int action) const
    {
        auto* table = find<QTableView>("record_table");
        ASSERT_NE(table, nullptr);
        Q_EMIT record_table_delegate(table)->action_triggered(row, column, action);
    }

    // Setting the text emits the field's change signal, and settling lets the filtered rows
    // arrive, so row 0 is a match by the time a caller acts on it.
    void search(const QString& text) const
    {
        auto* field = find<QLineEdit>("txt_search");
        ASSERT_NE(field, nullptr);
        field->setText(text);
        settle();
    }

    /// Opens each dialog worth checking, one at a time, and hands it to `check` with its name.
    template <typename Check> void each_dialog(Check check)
    {
        // Each dialog is still open while `check` runs. The next route call closes it, which is
        // why every step starts with one, even when the screen stays the same.
        route(0);
        find<QPushButton>("open_module_picker")->click();
        check("module_picker");
        route(8);
        find<QPushButton>("btn_add")->click();
        check("client_form");
        route(8);
        // Only the customer at index 0 has this word in the name, so row 0 of the filtered table
        // is the one with the 500-byte name.
        search(QStringLiteral("Zzyzx"));
        table_action(0, 4, 0);
        check("ledger_dialog");
        route(11);
        find<QPushButton>("btn_add")->click();
        check("reseller_dialog");
        route(11);
        // Narrows the table to the reseller with the long name and the huge balance, so the
        // payment dialog opens on both extremes.
        search(QStringLiteral("Distribuidora"));
        table_action(0, 5, 1);
        check("payment_dialog");
        route(3);
        find<QPushButton>("btn_add")->click();
        check("product_dialog");
        route(2);
        table_action(0, 5, 3);
        check("edit_dialog");
    }

    // Declared first so that it is destroyed last: the page keeps its storage file and its
    // database inside this folder.
    qor::testing::TempDataDir data;
    qor::testing::ScopedEnv data_dir;
    Page page;
    DashboardWidget* dashboard = nullptr;
};

// -------------------------------------------------------------------------------------------------------
// The window on small screens

struct GeometryCase
{
    // Becomes the end of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    QRect available;
    QRect expected;
};

class WindowOnScreen : public ::testing::TestWithParam<GeometryCase>
{
};

// The page asks for 1200 by 800 and is then fitted to an available area. The result must take the
// smaller of the two in each direction and sit in the middle of the area.
TEST_P(WindowOnScreen, OpensAtItsSizeBoundedByTheScreenAndCentred)
{
    Page page;
    page.set_window_size(1200, 800, 800, 600);
    page.fit_window_to(GetParam().available);
    EXPECT_EQ(page.window()->geometry(), GetParam().expected);
    // The minimum has to shrink with the window. Qt does not size a widget below its minimum, so
    // on a 780 by 560 area a minimum of 800 by 600 would push the window past the screen.
    EXPECT_LE(page.window()->minimumWidth(), GetParam().expected.width());
    EXPECT_LE(page.window()->minimumHeight(), GetParam().expected.height());
}

// The expected corners follow from centring. On the large screen x is (1920 - 1200) / 2 = 360 and
// y is (1040 - 800) / 2 = 120. Areas that do not start at 0 add their own offset: 64 + (1216 -
// 1200) / 2 = 72 beside the panel, and 1920 + (1366 - 1200) / 2 = 2003 on the second screen.
INSTANTIATE_TEST_SUITE_P(Screens,
    WindowOnScreen,
    ::testing::Values(GeometryCase { "LargeScreen", QRect(0, 0, 1920, 1040), QRect(360, 120, 1200, 800) },
        GeometryCase { "SmallLaptop", QRect(0, 0, 1024, 700), QRect(0, 0, 1024, 700) },
        GeometryCase { "PanelOnTheLeft", QRect(64, 0, 1216, 768), QRect(72, 0, 1200, 768) },
        GeometryCase { "SmallerThanTheMinimum", QRect(0, 0, 780, 560), QRect(0, 0, 780, 560) },
        GeometryCase { "SecondScreen", QRect(1920, 0, 1366, 728), QRect(2003, 0, 1200, 728) }),
    [](const auto& row) { return std::string(row.param.name); });

// -------------------------------------------------------------------------------------------------------
// Screens and dialogs with data at small sizes

struct FitCase
{
    const char* language;
    int width;
    int height;
};

class ScreensWithData : public ::testing::TestWithParam<FitCase>
{
};

// Walks through the screens first and the dialogs second, in one shop per size and language. The
// checks return lists of problems that are compared with an empty list, so a failure prints what
// was found.
TEST_P(ScreensWithData, NothingScrollsSidewaysAndNoDialogOverflowsTheWindow)
{
    const FitCase& row = GetParam();
    ShopScreens shop(row.language, "dark", row.width, row.height);
    for (int route = 1; route <= 14; ++route) {
        shop.route(route);
        EXPECT_EQ(sideways_problems(shop.page.window(), row.width, { "back_button" }), std::vector<std::string> {})
            << "route " << route;
    }
    // The stock's rows keep their buttons in reach beside a huge price.
    shop.route(3);
    auto* stock = shop.find<QTableView>("products_table");
    ASSERT_NE(stock, nullptr);
    // The last column of row 1, where the huge price is expected. visualRect answers in viewport
    // coordinates, so its right edge can be compared directly with the viewport's width, and a
    // column pushed out by the price would lie beyond it.
    const QRect actions = stock->visualRect(stock->model()->index(1, stock->model()->columnCount() - 1));
    EXPECT_LE(actions.right(), stock->viewport()->width()) << "the QR and delete buttons of the huge price";

    // The ASSERT inside this lambda ends only the check of one dialog, and the remaining dialogs
    // are still opened and checked.
    shop.each_dialog([&](const char* name) {
        PageDialog* dialog = shop.open_dialog(name);
        ASSERT_NE(dialog, nullptr) << name;
        EXPECT_EQ(sideways_problems(shop.page.window(), row.width), std::vector<std::string> {}) << name;
        // The dialog's rectangle is moved into window coordinates first, as its own position is
        // relative to its parent. The window must contain it whole, so height is checked as well
        // as width.
        const QRect shown(dialog->mapTo(shop.page.window(), QPoint(0, 0)), dialog->size());
        EXPECT_TRUE(shop.page.window()->rect().contains(shown)) << name;
        if (std::string_view(name) == "module_picker") {
            QList<QWidget*> cards;
            for (auto* card : dialog->findChildren<velto::VeltoCard*>()) {
                cards.push_back(card);
            }
            // One card for each of the routes 1 to 14 visited above. A new module changes both
            // numbers.
            EXPECT_EQ(cards.size(), 14);
            EXPECT_EQ(overlapping(shop.page.window(), cards), std::vector<std::string> {});
        }
    });
}

INSTANTIATE_TEST_SUITE_P(SizesAndLanguages,
    ScreensWithData,
    ::testing::Values(FitCase { "es", 1024, 700 },
        FitCase { "en", 1024, 700 },
        FitCase { "fr", 1024, 700 },
        FitCase { "pt-BR", 1024, 700 },
        FitCase { "es", 800, 600 },
        FitCase { "en", 800, 600 },
        FitCase { "fr", 800, 600 },
        FitCase { "pt-BR", 800, 600 }),
    [](const auto& row) {
        // Test names allow no hyphen, so "pt-BR" at 1024 becomes "ptBR_1024". The height is left
        // out, so two cases with the same language and width would clash.
        std::string name = row.param.language;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name + "_" + std::to_string(row.param.width);
    });

// Opens the same dialog for a short and a very long name and compares the sizes, so no fixed size
// is written here and a new layout does not break the test.
TEST(LedgerDialog, KeepsItsSizeAndElidesTheTitleOfAVeryLongName)
{
    ShopScreens shop("es", "dark", 1024, 700);
    shop.route(8);
    // Also matches numbers 70 to 79, which does no harm: any of those names is short.
    shop.search(QStringLiteral("Cliente Número 7"));
    shop.table_action(0, 4, 0);
    PageDialog* short_one = shop.open_dialog("ledger_dialog");
    ASSERT_NE(short_one, nullptr);
    // The size is copied now because the next route call closes this dialog.
    const QSize short_size = short_one->size();

    shop.route(8);
    shop.search(QStringLiteral("Zzyzx"));
    shop.table_action(0, 4, 0);
    PageDialog* long_one = shop.open_dialog("ledger_dialog");
    ASSERT_NE(long_one, nullptr);
    EXPECT_EQ(long_one->size(), short_size);
    auto* title = long_one->findChild<QLabel*>(QStringLiteral("dialog_title"));
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->text().contains(QStringLiteral("Zzyzx"))) << "the whole name stays the title's text";
    // The text needs more room than the label has, which shows that the full name is kept while
    // only a part of it can be drawn.
    EXPECT_LT(title->width(), title->fontMetrics().horizontalAdvance(title->text()));
}

// -------------------------------------------------------------------------------------------------------
// Empty states

TEST(EmptyStates, CustomersAndWorkshopSayWhyTheTableIsEmptyInWrappedSentences)
{
    // Builds the same setup as ShopScreens but leaves the database unseeded, so the tables have no
    // rows and must show their message instead.
    qor::testing::TempDataDir data;
    qor::testing::ScopedEnv data_dir("QOR_RARORIVE_DATA_DIR", data.path().string());
    Page page(data.path() / "client_storage.json");
    install_localization(page);
    page.qor_database = std::make_shared<persistence::Database>(
        (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream log;
    page.qor_database->init_db(log);
    page.set_window_size(800, 600, 800, 600);
    page.window()->show();
    auto* dashboard = DashboardView(page, UserData {}, {});
    page.add(dashboard);
    struct Route
    {
        int id;
        const char* table;
        const char* text;
    };
    for (const Route route :
        { Route { 8, "record_table", "Aún no hay clientes. Agrega el primero con «Nuevo Cliente»." },
            Route { 2,
                "record_table",
                "Aún no hay equipos en el taller. Los equipos recibidos en Recepción aparecen aquí." },
            Route { 3, "products_table", "Aún no hay productos" } }) {
        dashboard->change_view(route.id);
        settle();
        (void)sideways_problems(page.window(), 800);
        QTableView* table = nullptr;
        // Tables of screens visited earlier may share the name, so the visible one is kept, as
        // ShopScreens::find does.
        for (auto* candidate : page.window()->findChildren<QTableView*>(QString::fromLatin1(route.table))) {
            table = candidate->isVisibleTo(page.window()) ? candidate : table;
        }
        ASSERT_NE(table, nullptr) << route.id;
        // The message is looked up inside the viewport, the area where the rows would be, so a
        // label elsewhere on the screen does not count.
        auto* empty = table->viewport()->findChild<QLabel*>(QStringLiteral("empty_state"));
        ASSERT_NE(empty, nullptr) << route.id;
        EXPECT_TRUE(empty->isVisibleTo(page.window())) << route.id;
        EXPECT_EQ(empty->text(), QString::fromUtf8(route.text));
        // Whole: the sentence wraps within the table instead of being cut.
        EXPECT_TRUE(empty->wordWrap());
        // The height the wrapped text needs at its present width must fit the label's real height,
        // or the last lines would be cut.
        EXPECT_LE(empty->heightForWidth(empty->width()), empty->height()) << route.id;
        // Guards against a message squeezed into a narrow column, which could pass the height
        // check by wrapping after every word.
        EXPECT_GT(empty->width(), table->viewport()->width() / 2) << route.id;
    }
    // Same order as in ~ShopScreens: workers finish before the page and the database go out of
    // scope.
    page.clear_overlay();
    settle();
    page.window()->hide();
    set_translation_source(nullptr, nullptr);
}

// -------------------------------------------------------------------------------------------------------
// Contrast of what dialogs draw

class DialogsInTheme : public ::testing::TestWithParam<const char*>
{
};

// Takes the palette from the page after the theme was applied, so the texts are judged against the
// colours of the theme under test.
TEST_P(DialogsInTheme, EveryTextReadsOnWhatItIsDrawnOn)
{
    ShopScreens shop("es", GetParam(), 1280, 860);
    const velto::VeltoPalette palette = shop.page.palette();
    shop.each_dialog([&](const char* name) {
        PageDialog* dialog = shop.open_dialog(name);
        ASSERT_NE(dialog, nullptr) << name;
        // Filled fields, so that their text is checked too.
        for (auto* field : dialog->findChildren<QLineEdit*>()) {
            // Only empty fields are filled, so values the dialog loaded itself, such as the long
            // names, are still checked as they are.
            if (field->text().isEmpty()) {
                field->setText(QStringLiteral("1250"));
            }
        }
        EXPECT_EQ(unreadable_texts(dialog, palette), std::vector<std::string> {}) << name;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Themes, DialogsInTheme, ::testing::Values("dark", "light"), [](const auto& row) { return std::string(row.param); });

} // namespace
} // namespace qor::ui
