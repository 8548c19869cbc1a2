#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/platform/spooler.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/time.hpp"
#include "testing/file_text.hpp"
#include "testing/images.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/facturas/facturas_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

using qor::testing::read_file;

class FacturasViewTest : public ::testing::Test
{
protected:
    FacturasViewTest()
        : page(data.path() / "client_storage.json")
        , spooler(std::make_shared<platform::RecordingSpooler>(
              std::vector<std::string> { "Caja EPSON", "Etiquetas ZD410" }))
        , installed(spooler)
        , opener([this](const std::string& url) {
            opened.push_back(url);
            return open_answer;
        })
    {
        auto database = std::make_shared<persistence::Database>((data.path() / "qor_local.db").string());
        std::ostringstream log;
        database->init_db(log);
        (void)database->get_or_create_local_user();
        db = database;
        page.qor_database = database;
        page.window()->resize(1280, 860);
        user.store_name = "Tienda del Móvil";
        user.store_address = "Calle del Sol 4";
        user.store_phone = "809-555-0000";
    }

    ~FacturasViewTest() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        page.clear_overlay();
        page.clear();
    }

    void sale(const std::string& id, DateTime when, const char* customer, double total)
    {
        auto session = db->SessionLocal();
        persistence::VentaDB venta;
        venta.id = id;
        venta.fecha = when;
        venta.nombreCliente = customer;
        venta.totalVenta = total;
        session.add(venta);
        persistence::VentaItemDB item;
        item.id = id + "-1";
        item.ventaId = id;
        item.nombreProducto = "Funda silicona";
        item.cantidad = 2;
        item.precioUnitarioVenta = total / 2;
        session.add(item);
        session.commit();
    }

    void repair(const std::string& id, DateTime when, const char* customer)
    {
        auto session = db->SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.user_id = 1;
        equipo.recibimiento = when;
        equipo.nombreCliente = customer;
        equipo.telefonoCliente = "809-222-3333";
        equipo.marca = "Samsung";
        equipo.modelo = "A52";
        equipo.estado = "Recibido";
        equipo.condicion = "Bueno";
        equipo.falla = "Pantalla";
        equipo.precio = 80;
        session.add(equipo);
        session.commit();
    }

    /// Builds and shows the screen, waiting for its first load.
    QWidget* open(int expected_rows)
    {
        QWidget* screen = FacturasView(page, user);
        page.add(screen);
        page.window()->show();
        table = screen->findChild<QTableView*>(QStringLiteral("data_table"));
        tester = std::make_unique<QAbstractItemModelTester>(
            table->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
        TRY_EXPECT_EQ(table->model()->rowCount(), expected_rows);
        return screen;
    }

    QString cell(int row, int column) const
    {
        return table->model()->index(row, column).data().toString();
    }

    std::vector<QString> clients() const
    {
        std::vector<QString> out;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            out.push_back(cell(row, 3));
        }
        return out;
    }

    void click_action(int row, bool print)
    {
        const QRect area = table->visualRect(table->model()->index(row, 5));
        // The two icons sit side by side at the start of the cell, 44 pixels each.
        const QPoint at(area.left() + (print ? 22 : 66), area.center().y());
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    }

    template <class T> T* find(const char* name) const
    {
        return page.window()->findChild<T*>(QLatin1String(name));
    }

    void click(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }

    qor::testing::TempDataDir data;
    Page page;
    std::shared_ptr<persistence::Database> db;
    std::shared_ptr<platform::RecordingSpooler> spooler;
    platform::ScopedSpooler installed;
    std::vector<std::string> opened;
    bool open_answer = true;
    ScopedUrlOpener opener;
    UserData user;
    QTableView* table = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// -------------------------------------------------------------------------------------------------------
// The list

TEST_F(FacturasViewTest, ListsNewestFirstAndFiltersByTabAndSearch)
{
    sale("AAAA1111-sale", make_datetime(2026, 5, 2, 9, 0), "Luis Gómez", 1234.5);
    repair("BBBB2222-repair", make_datetime(2026, 5, 3, 9, 0), "Ana Ruiz");
    sale("CCCC3333-sale", make_datetime(2026, 4, 1, 9, 0), "", 10);
    open(3);
    EXPECT_EQ(clients(),
        (std::vector<QString> { QStringLiteral("Ana Ruiz"), QStringLiteral("Luis Gómez"), QStringLiteral("Público") }));
    // The type is a badge: the success colour and a cart for a sale, the warning colour and a tool otherwise.
    const auto type_badge = [this](int row, int role) { return table->model()->index(row, 0).data(role); };
    for (const auto& [row, type, colour, icon] : { std::tuple { 0, "TALLER", page.palette().warning, "BUILD_ROUNDED" },
             std::tuple { 1, "VENTA", page.palette().success, "SHOPPING_CART_ROUNDED" } }) {
        EXPECT_EQ(type_badge(row, BadgeTextRole).toString(), QString::fromLatin1(type)) << row;
        EXPECT_EQ(type_badge(row, BadgeColorRole).value<QColor>(), velto::to_qcolor(colour)) << row;
        EXPECT_EQ(type_badge(row, BadgeIconRole).toString(), QString::fromLatin1(icon)) << row;
    }
    EXPECT_EQ(cell(0, 1), QStringLiteral("03/05/2026"));
    EXPECT_EQ(cell(0, 2), QStringLiteral("BBBB2222"));
    EXPECT_EQ(cell(0, 4), QStringLiteral("Samsung A52 (Recibido)"));
    EXPECT_EQ(cell(1, 4), QStringLiteral("Total: $1,234.50"));

    auto* tabs = find<QTabBar>("tabs");
    auto* search = find<QLineEdit>("txt_search");
    tabs->setCurrentIndex(1);
    EXPECT_EQ(clients(), (std::vector<QString> { QStringLiteral("Luis Gómez"), QStringLiteral("Público") }));
    QTest::keyClicks(search, QStringLiteral("ANA"));
    EXPECT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, 0), QStringLiteral("No hay documentos para mostrar"));
    EXPECT_EQ(cell(0, 3), QString());
    // The sentence spans the table instead of being cut in the first column.
    EXPECT_EQ(table->columnSpan(0, 0), table->model()->columnCount());
    tabs->setCurrentIndex(0);
    EXPECT_EQ(clients(), (std::vector<QString> { QStringLiteral("Ana Ruiz") }));
    EXPECT_EQ(tabs->property("animation_ms").toInt(), 180);
}

// A long history takes a while to read: the busy sign shows at once, the newest documents show as soon as
// they are read, in the list's own order, and the whole list follows; the sign goes once it is in.
TEST_F(FacturasViewTest, ShowsItsBusySignAndTheNewestDocumentsBeforeTheWholeList)
{
    constexpr int SALES = 400;
    constexpr int REPAIRS = 150;
    {
        persistence::Connection c(db->path());
        c.exec("BEGIN");
        const DateTime start = make_datetime(2025, 1, 1, 8, 0, 0);
        for (int i = 0; i < SALES; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "s%07d", i);
            (void)c.execute("INSERT INTO ventas (id, fecha, nombreCliente, totalVenta, is_deleted, revision) "
                            "VALUES (?, ?, 'Cliente', 10, 0, 1)",
                { std::string(id), format_stored(start + std::chrono::minutes(2 * i)) });
            (void)c.execute("INSERT INTO venta_items (id, ventaId, nombreProducto, cantidad, precioUnitarioVenta, "
                            "is_deleted, revision) VALUES (?, ?, 'Funda', 1, 10, 0, 1)",
                { std::string(id) + "-1", std::string(id) });
        }
        for (int i = 0; i < REPAIRS; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "r%07d", i);
            // The newest repair has the newest sale's date: the sale comes first.
            const int minute = i == REPAIRS - 1 ? 2 * (SALES - 1) : 5 * i + 1;
            (void)c.execute("INSERT INTO equipos (id, nombreCliente, marca, modelo, estado, precio, recibimiento, "
                            "is_deleted, revision) VALUES (?, 'Cliente', 'Marca', 'Modelo', 'Recibido', 10, ?, 0, 1)",
                { std::string(id), format_stored(start + std::chrono::minutes(minute)) });
        }
        c.exec("COMMIT");
    }
    QWidget* screen = FacturasView(page, user);
    page.add(screen);
    page.window()->show();
    auto* busy = screen->findChild<QWidget*>(QStringLiteral("documents_busy"));
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisibleTo(screen)) << "the busy sign shows before any document is read";
    table = screen->findChild<QTableView*>(QStringLiteral("data_table"));
    const auto ids = [this] {
        std::vector<std::string> shown;
        for (int row = 0; row < table->model()->rowCount(); ++row) {
            shown.push_back(cell(row, 2).toStdString());
        }
        return shown;
    };
    std::vector<std::vector<std::string>> resets;
    QObject::connect(table->model(), &QAbstractItemModel::modelReset, [&] { resets.push_back(ids()); });
    TRY_ASSERT_EQ(table->model()->rowCount(), SALES + REPAIRS);
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_FALSE(busy->isVisibleTo(screen));
    ASSERT_EQ(resets.size(), 2U) << "the newest documents, then the whole list";
    const std::vector<std::string>& first = resets.front();
    const std::vector<std::string>& whole = resets.back();
    ASSERT_FALSE(first.empty());
    EXPECT_LT(first.size(), whole.size());
    EXPECT_EQ(
        first, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(first.size())));
    EXPECT_EQ(whole[0], "s0000399");
    EXPECT_EQ(whole[1], "r0000149");
    EXPECT_EQ(whole.back(), "s0000000");
    // Each document once.
    EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()).size(), whole.size());
}

TEST_F(FacturasViewTest, AFailedLoadShowsNothingAndKeepsTheTableEmpty)
{
    page.qor_database.reset();
    QWidget* screen = FacturasView(page, user);
    page.add(screen);
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen->findChild<QTableView*>(QStringLiteral("data_table"))->model()->rowCount(), 0);
    EXPECT_TRUE(page.snack_text().isEmpty());
}

TEST_F(FacturasViewTest, AFailedLoadWritesOneLineWithItsReasonAndTakesItsBusySignAway)
{
    ui::testing::ScopedLogCapture screen_log("ui.facturas_view");
    ui::testing::ScopedLogCapture failure_log("ui.failure");
    page.qor_database.reset();
    QWidget* screen = FacturasView(page, user);
    page.add(screen);
    page.window()->show();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(screen_log.capture->messages(),
        std::vector<std::string> { "Error cargando historial: La base de datos no está disponible" });
    ASSERT_EQ(failure_log.capture->messages().size(), std::size_t { 1 });
    EXPECT_NE(failure_log.capture->messages().front().find("documents failed: "), std::string::npos);
    EXPECT_FALSE(screen->findChild<QWidget*>(QStringLiteral("documents_busy"))->isVisible());
}

TEST_F(FacturasViewTest, DeletionAsksFirstThenReloadsKeepingTabAndSearch)
{
    sale("AAAA1111-sale", make_datetime(2026, 5, 2), "Luis", 50);
    repair("BBBB2222-repair", make_datetime(2026, 5, 1), "Ana");
    open(2);
    auto* search = find<QLineEdit>("txt_search");
    QTest::keyClicks(search, QStringLiteral("lu"));
    ASSERT_EQ(clients(), (std::vector<QString> { QStringLiteral("Luis") }));

    click_action(0, false);
    auto* dialog = find<PageDialog>("delete_dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->is_open());
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("delete_message"));
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("Esta acción quitará la venta completa")));
    click("delete_cancel_button");
    EXPECT_FALSE(dialog->is_open());
    EXPECT_EQ(clients(), (std::vector<QString> { QStringLiteral("Luis") }));

    click_action(0, false);
    click("delete_confirm_button");
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Venta completa eliminada"));
    // The reload lists every remaining document; the search text stays for the next change.
    TRY_EXPECT_EQ(clients(), (std::vector<QString> { QStringLiteral("Ana") }));
    EXPECT_EQ(search->text(), QStringLiteral("lu"));

    auto session = db->SessionLocal();
    const auto venta = session.get<persistence::VentaDB>(std::string("AAAA1111-sale"));
    EXPECT_EQ(venta->isDeleted, true);
    EXPECT_TRUE(venta->deletedAt.has_value());
    const auto items = session.query<persistence::VentaItemDB>().all();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]->isDeleted, false);
}

// -------------------------------------------------------------------------------------------------------
// Printing

struct PrintCase
{
    const char* name;
    bool repair_row;
    const char* button;
    const char* printer;
    const char* message;
    const char* printed; // a text the job must hold, or nullptr for no job
};

class FacturasPrinting : public FacturasViewTest, public ::testing::WithParamInterface<PrintCase>
{
};

TEST_P(FacturasPrinting, PrintsThroughTheSpoolerAndReports)
{
    const PrintCase& row = GetParam();
    page_preferences(page).update({ { "printer_name", row.printer }, { "invoice_store_name", "" } });
    if (row.repair_row) {
        repair("BBBB2222-repair", make_datetime(2026, 5, 1), "Ana");
    } else {
        sale("AAAA1111-sale", make_datetime(2026, 5, 2), "Luis", 50);
    }
    open(1);
    click_action(0, true);
    auto* dialog = find<PageDialog>("print_dialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
        row.repair_row ? QStringLiteral("Imprimir: Ana") : QStringLiteral("Imprimir: Luis"));
    click(row.button);
    EXPECT_FALSE(dialog->is_open());
    EXPECT_EQ(page.snack_text(), QString::fromUtf8(row.message));
    const auto jobs = spooler->jobs();
    if (row.printed == nullptr) {
        EXPECT_TRUE(jobs.empty());
        return;
    }
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0].printer, row.printer);
    EXPECT_TRUE(jobs[0].complete);
    EXPECT_NE(jobs[0].data.find(row.printed), std::string::npos) << row.printed;
    // The store's identity comes from the phone when no invoice name is set.
    if (std::string(row.button) == "print_ticket_button") {
        EXPECT_NE(jobs[0].data.find("Tienda del M"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes,
    FacturasPrinting,
    ::testing::Values(
        PrintCase {
            "SaleTicket", false, "print_ticket_button", "Caja EPSON", "🖨️ Ticket enviado", "Funda silicona" },
        PrintCase { "RepairTicketIsTheIntakeTicket",
            true,
            "print_ticket_button",
            "Caja EPSON",
            "🖨️ Ticket enviado",
            "ORDEN DE SERVICIO" },
        PrintCase { "RepairLabel",
            true,
            "print_label_button",
            "Etiquetas ZD410",
            "🏷️ Etiqueta autoajustada enviada",
            "ANA" },
        PrintCase { "SaleLabelIsRefused",
            false,
            "print_label_button",
            "Caja EPSON",
            "Las etiquetas de equipo solo están disponibles para reparaciones",
            nullptr },
        PrintCase { "NoPrinterChosen",
            false,
            "print_ticket_button",
            "",
            "No se pudo completar la impresión: Selecciona una impresora",
            nullptr }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FacturasViewTest, A4PageIsWrittenAndOpenedAndAFailedOpenIsReported)
{
    sale("AAAA1111-sale", make_datetime(2026, 5, 2, 14, 35), "Tom & Jerry", 50);
    open(1);
    click_action(0, true);
    click("print_a4_button");
    const std::filesystem::path target = data.path() / "documents" / "factura_temp.html";
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0], "file://" + std::filesystem::absolute(target).string());
    const std::string html = read_file(target);
    EXPECT_NE(html.find("<div>Tom &amp; Jerry</div>"), std::string::npos);
    EXPECT_NE(html.find("Tienda del Móvil"), std::string::npos);
    EXPECT_NE(html.find("Fecha: 02/05/2026 14:35"), std::string::npos);
    EXPECT_TRUE(page.snack_text().isEmpty());

    open_answer = false;
    click_action(0, true);
    click("print_a4_button");
    EXPECT_TRUE(page.snack_text().startsWith(QStringLiteral("No se pudo abrir el navegador.")));
}

// -------------------------------------------------------------------------------------------------------
// Texts in every language

TEST_F(FacturasViewTest, EveryTextOfTheScreenAndItsDialogsHasItsTranslations)
{
    std::set<std::string> seen;
    std::mutex seen_mutex;
    set_translation_source([] { return std::string("fr"); },
        [&seen, &seen_mutex](std::string_view text, std::string_view language) {
            const std::lock_guard lock(seen_mutex);
            seen.emplace(text);
            return preferences::tr_source(text, language);
        });
    sale("AAAA1111-sale", make_datetime(2026, 5, 2), "", 50);
    open(1);
    click_action(0, true);
    page.clear_overlay();
    click_action(0, false);
    page.clear_overlay();
    find<QToolButton>("btn_config")->click();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    set_translation_source(nullptr, nullptr);

    const auto& tables = preferences::translation_tables();
    for (const std::string language : { "en", "fr", "pt-BR" }) {
        const auto sources = tables.sources(language);
        const std::set<std::string> known(sources.begin(), sources.end());
        for (const auto& text : seen) {
            const bool has_letters = std::any_of(
                text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
            // A known text followed by the record's own data ("Imprimir: Público").
            const auto colon = text.find(": ");
            const bool known_prefix = colon != std::string::npos && known.count(text.substr(0, colon)) == 1;
            if (has_letters && !known_prefix) {
                EXPECT_EQ(known.count(text), 1U) << language << " lacks \"" << text << "\"";
            }
        }
    }
    EXPECT_GT(seen.size(), 50U);
}

// -------------------------------------------------------------------------------------------------------
// The logo step and the route

TEST_F(FacturasViewTest, BuildTakesTheStoredLogoIntoTheDataDirectoryOrClearsAnUnusableOne)
{
    const std::filesystem::path elsewhere = data.path() / "Descargas" / "marca.png";
    std::filesystem::create_directories(elsewhere.parent_path());
    ASSERT_TRUE(qor::testing::solid(40, 40, Qt::blue).save(QString::fromStdString(elsewhere.string())));
    auto& prefs = page_preferences(page);
    prefs.update({ { "invoice_logo_path", elsewhere.string() } });
    open(1);
    const std::filesystem::path stored = std::filesystem::absolute(data.path() / "branding" / "invoice_logo.png");
    EXPECT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(prefs.get("invoice_logo_path"), json::Value(stored.string()));

    std::ofstream(elsewhere, std::ios::trunc) << "no soy una imagen";
    std::filesystem::remove(stored);
    prefs.update({ { "invoice_logo_path", elsewhere.string() } });
    page.clear();
    open(1);
    EXPECT_EQ(prefs.get("invoice_logo_path"), json::Value(""));
    EXPECT_TRUE(page.snack_text().isEmpty());
}

TEST_F(FacturasViewTest, DashboardRouteNineOpensTheDocumentsCentre)
{
    DashboardWidget* dashboard = DashboardView(page, user);
    page.add(dashboard);
    dashboard->change_view(9);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("facturas_view")), nullptr);
    EXPECT_EQ(dashboard->findChild<QWidget*>(QStringLiteral("route_placeholder")), nullptr);
}

} // namespace
} // namespace qor::ui
