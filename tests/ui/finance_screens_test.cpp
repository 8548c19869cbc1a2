/*
 * Drives the cash summary and finance screens, and the dashboard routes that open them, the way a
 * user would. Each screen test writes rows to a test database or takes the database away, builds
 * the screen, finds widgets by object name, then edits, clicks and reads them back. Calculations
 * run on a shared worker pool and reach the widgets through the event loop, so a result is either
 * polled for with a TRY_ macro or forced by draining the pool and then processing events. The
 * order matters: a result that is ready on a worker is not on screen until the UI thread has
 * turned. The tests also cover the movements table model and the reading of stored flags.
 */
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>

#include "core/business/finanzas.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/time.hpp"
#include "shop_page.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/desktop.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/views/cuadres_view.hpp"
#include "ui/views/finanzas_view.hpp"
#include "ui/worker.hpp"
#include "wait.hpp"

namespace qor::ui {
namespace {

using velto::text_field_edit;

class FinanceScreens : public ShopPageTest
{
protected:
    // Runs before the base fixture is torn down, so workers and posted events still find the page
    // and database. The order counts: delete the screen, wait for its running calculations, then
    // deliver whatever they posted. Tests may therefore end while a load is still running.
    ~FinanceScreens() override
    {
        // The export test installs an opener that refers to a local vector, which is already gone
        // when the fixture is destroyed.
        set_file_opener(nullptr);
        // The pointer reads null if the widget was deleted earlier, and deleting null does
        // nothing.
        delete screen.data();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    // Commits in a session of its own, so the row is stored before any screen starts to load. The
    // expected profit of a sale is total minus cost, which may be negative.
    void sale(const std::string& id, DateTime when, double total, double cost)
    {
        auto session = database->SessionLocal();
        persistence::VentaDB venta;
        venta.id = id;
        venta.fecha = when;
        venta.totalVenta = total;
        venta.totalCosto = cost;
        venta.nombreCliente = "Ana";
        session.add(venta);
        session.commit();
    }

    /// `count` sales of 10.00 (cost 4.00) spread over 2024, in one commit.
    void year_of_sales(int count)
    {
        auto session = database->SessionLocal();
        for (int i = 0; i < count; ++i) {
            persistence::VentaDB venta;
            venta.id = "year-" + std::to_string(i);
            // The day never passes 28, so the date exists in every month, February included. For i
            // = 40 the month is 1 + 4 = 5 and the day 1 + 12 = 13, which gives 13 May.
            venta.fecha = make_datetime(2024, 1 + i % 12, 1 + i % 28, 10);
            venta.totalVenta = 10.0;
            venta.totalCosto = 4.0;
            session.add(venta);
        }
        session.commit();
    }

    // Stores a repair that has been received but has no delivery date. `abono` may exceed
    // `precio`; the finance test relies on that.
    void repair(const std::string& id, DateTime received, double precio, double abono)
    {
        auto session = database->SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.estado = "Recibido";
        equipo.marca = "Samsung";
        equipo.modelo = "A10";
        equipo.recibimiento = received;
        equipo.precio = precio;
        equipo.abono = abono;
        session.add(equipo);
        session.commit();
    }

    // Searches the whole tree under the screen and gives null when no widget has both that name
    // and that type. `screen` must be set and alive, as it is dereferenced unchecked.
    template <class T = QWidget> T* child(const char* name)
    {
        return screen->findChild<T*>(QString::fromLatin1(name));
    }
    // The name belongs to the field widget, not to the line edit inside it. Visibility is
    // therefore checked through child(), and typing goes through here.
    QLineEdit* edit(const char* name)
    {
        return text_field_edit(child(name));
    }
    // A label that does not exist reads as an empty string, so a polling check can start before
    // the label is there. It also means that an empty result does not prove the label exists.
    QString text(const char* name)
    {
        auto* label = child<QLabel>(name);
        return label == nullptr ? QString() : label->text();
    }

    // Does not own the widget but turns null when something else deletes it, such as a parent
    // after page.add(), which keeps the destructor from deleting it twice.
    QPointer<QWidget> screen;
};

// ---- cash summary ----------------------------------------------------------------------------------

TEST_F(FinanceScreens, CashSummaryOpensOnTodayAndCalculatesTheChosenDay)
{
    // The two sales give an income of 100 + 10 = 110, a profit of 60 - 12.50 = 47.50 and a margin
    // of 47.5 / 110 = 43.2%. The second one sells below cost on purpose.
    sale("11111111-a", make_datetime(2025, 3, 5, 17, 45), 100.0, 40.0);
    sale("22222222-b", make_datetime(2025, 3, 5, 18, 0), 10.0, 22.5);
    screen = CuadresView(page, UserData {});
    const std::string today = format_time(local_now(), "%d/%m/%Y");
    // Nothing has been clicked yet: the screen starts its first calculation itself, for the
    // current day.
    TRY_EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · " + today);
    EXPECT_EQ(text("cuadre_comparison"), QStringLiteral("Sin base anterior para comparar"));
    EXPECT_EQ(child<QComboBox>("period_type")->currentData().toString(), QStringLiteral("DAY"));
    EXPECT_TRUE(child("custom_controls")->isHidden());

    // The blanks around the date are deliberate; the field must accept them.
    edit("anchor")->setText(QStringLiteral(" 2025-03-05 "));
    child<QPushButton>("calculate_button")->click();
    TRY_EXPECT_EQ(text("cuadre_title"), QStringLiteral("Cuadre · 05/03/2025"));
    EXPECT_EQ(text("income_value"), QStringLiteral("$110.00"));
    EXPECT_EQ(text("profit_value"), QStringLiteral("$47.50"));
    EXPECT_EQ(text("margin_value"), QStringLiteral("43.2%"));
    // The day before has no sales, and a rise from zero is shown as +100.0%. When both periods are
    // empty, as on opening, the text says there is no base instead.
    EXPECT_EQ(text("cuadre_comparison"), QStringLiteral("+100.0% frente al período anterior"));
    EXPECT_TRUE(child<QLabel>("cuadre_comparison")->styleSheet().contains(css(page.palette().success)));
    const auto nets = screen->findChildren<QLabel*>(QStringLiteral("movement_net"));
    ASSERT_EQ(nets.size(), 2);
    // The 18:00 sale is the second card: 10.00 - 22.50 = -12.50, with the minus sign after the
    // currency symbol.
    EXPECT_EQ(nets[1]->text(), QStringLiteral("Neto $-12.50"));
    // A style sheet colour reaches the palette only when the widget is polished, which normally
    // happens on showing. This screen is never shown, so polishing is forced before the colour is
    // read.
    nets[1]->ensurePolished();
    EXPECT_EQ(nets[1]->palette().color(QPalette::WindowText), velto::to_qcolor(page.palette().danger));

    // The day after has no movements and falls against the 5th.
    edit("anchor")->setText(QStringLiteral("2025-03-06"));
    child<QPushButton>("calculate_button")->click();
    TRY_EXPECT_EQ(text("cuadre_comparison"), QStringLiteral("-100.0% frente al período anterior"));
    EXPECT_NE(child("no_movements"), nullptr);
}

TEST_F(FinanceScreens, CashSummaryCalculatesOnAWorkerAndShowsOnlyTheNewestPeriod)
{
    // A busy year, so that its summary takes longer than the single day asked for after it.
    year_of_sales(1500);
    sale("11111111-a", make_datetime(2025, 3, 5, 17, 45), 100.0, 40.0);
    screen = CuadresView(page, UserData {});
    // The opening calculation must be finished first; otherwise its late result could change the
    // title and be mistaken for the year's.
    TRY_ASSERT_TRUE(!text("cuadre_title").isEmpty());
    const QString opening = text("cuadre_title");

    // Every worker is taken: a calculation can only wait, so whatever happens now happens on the UI thread.
    std::promise<void> gate;
    // Each blocking task holds its own copy of the shared future, so one set_value() frees them
    // all. Were the test to leave early, destroying the promise would also make the future ready,
    // and the pool could still drain.
    const std::shared_future<void> open_gate = gate.get_future().share();
    for (int i = 0; i < worker_pool().maxThreadCount(); ++i) {
        worker_pool().start([open_gate] { open_gate.wait(); });
    }
    auto* period = child<QComboBox>("period_type");
    edit("anchor")->setText(QStringLiteral("2024-06-01"));
    period->setCurrentIndex(period->findData(QStringLiteral("YEAR")));
    child<QPushButton>("calculate_button")->click();
    // Gives any result already posted its chance to show, so an unchanged title means that the sum
    // has not been done.
    QCoreApplication::processEvents();
    EXPECT_EQ(text("cuadre_title"), opening) << "the click returned before the year was summed";

    period->setCurrentIndex(period->findData(QStringLiteral("DAY")));
    edit("anchor")->setText(QStringLiteral("2025-03-05"));
    child<QPushButton>("calculate_button")->click();
    gate.set_value();
    // The year finishes last; the day, asked for last, is what stays.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    // Had the year won, the title would read 2024 and the income would be 1500 × 10 = 15,000.00.
    EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · 05/03/2025");
    EXPECT_EQ(text("income_value").toStdString(), "$100.00");
}

// A year's movement cards are made a page at a time, the next ones as the screen scrolls near them, so the
// window keeps answering; every movement of the period can be reached, with no limit on their number; a newer
// calculation stops the older cards from being added.
TEST_F(FinanceScreens, CashSummaryMakesALongListAsItComesIntoView)
{
    year_of_sales(450);
    sale("11111111-a", make_datetime(2025, 3, 5, 17, 45), 100.0, 40.0);
    screen = CuadresView(page, UserData {});
    // Cards are made according to what is near the view, so the screen needs a window with a real
    // size and a visible layout.
    page.add(screen);
    page.window()->resize(1280, 860);
    page.window()->show();
    TRY_ASSERT_TRUE(!text("cuadre_title").isEmpty());
    // Counts the card widgets that exist at this moment, not the movements of the period.
    const auto cards = [this] { return screen->findChildren<QWidget*>(QStringLiteral("movement_card")).size(); };
    auto* period = child<QComboBox>("period_type");
    // Drains the pool and then turns the event loop just once, so that a count taken right
    // afterwards covers only the cards made while the result was applied.
    const auto calculate = [&](const char* anchor, const char* kind) {
        edit("anchor")->setText(QString::fromLatin1(anchor));
        period->setCurrentIndex(period->findData(QString::fromLatin1(kind)));
        child<QPushButton>("calculate_button")->click();
        worker_pool().waitForDone();
        QCoreApplication::processEvents(); // one turn: the result is applied
    };

    calculate("2024-06-01", "YEAR");
    EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · 2024");
    EXPECT_GT(cards(), 0);
    EXPECT_LT(cards(), 200) << "every card was made in the turn that applied the result";
    // Without scrolling, further turns of the event loop must not go on filling the list; this
    // gives them the chance to do so before counting.
    for (int turn = 0; turn < 30; ++turn) {
        QCoreApplication::processEvents();
    }
    const auto in_view = cards();
    EXPECT_LT(in_view, 200) << "cards made far below the view";
    // A scroll area keeps its content inside a viewport widget, so the direct parent of the list
    // is not the area itself and the parents are climbed until one is.
    auto* scroll = screen->findChild<QWidget*>(QStringLiteral("movement_list"))->parentWidget();
    while (scroll != nullptr && qobject_cast<QScrollArea*>(scroll) == nullptr) {
        scroll = scroll->parentWidget();
    }
    ASSERT_NE(scroll, nullptr);
    auto* bar = static_cast<QScrollArea*>(scroll)->verticalScrollBar();
    // New cards make the list longer and move its maximum, so the bar is sent to the end again on
    // every turn. The step limit ends the loop if no more cards come.
    for (int step = 0; step < 2000 && cards() < 450; ++step) {
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
    }
    EXPECT_GT(cards(), in_view);
    EXPECT_EQ(cards(), 450) << "every sale of 2024 has its card";

    // The day is asked for while most of the year's 450 cards are still to be made. A single card
    // at the end means that the old cards were removed and no more were added.
    calculate("2024-06-01", "YEAR");
    calculate("2025-03-05", "DAY");
    for (int turn = 0; turn < 30; ++turn) {
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · 05/03/2025");
    EXPECT_EQ(cards(), 1);
}

TEST_F(FinanceScreens, CashSummaryRefusesBadDatesAndHandlesCustomRanges)
{
    screen = CuadresView(page, UserData {});
    const std::string today = format_time(local_now(), "%d/%m/%Y");
    TRY_EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · " + today);

    // Empty text, a month 13 and a plain word must all be refused with the same message.
    for (const char* bad : { "", "2025-13-01", "mañana" }) {
        edit("anchor")->setText(QString::fromUtf8(bad));
        child<QPushButton>("calculate_button")->click();
        EXPECT_EQ(page.snack_text(), QStringLiteral("Fecha de referencia debe usar el formato AAAA-MM-DD.")) << bad;
        // Without closing it, the next round could pass on the message left by this one.
        page.close_snack();
    }
    // A refused date leaves the last valid calculation on screen.
    EXPECT_EQ(text("cuadre_title").toStdString(), "Cuadre · " + today);

    edit("custom_start")->setText(QStringLiteral("2025-03-01"));
    edit("custom_end")->setText(QStringLiteral("2025-03-15"));
    auto* kind = child<QComboBox>("period_type");
    // No click follows: choosing the custom period must calculate by itself, which is why both
    // dates are filled in beforehand.
    kind->setCurrentIndex(kind->findData(QStringLiteral("CUSTOM")));
    EXPECT_FALSE(child("custom_controls")->isHidden());
    EXPECT_TRUE(child("anchor")->isHidden());
    TRY_EXPECT_EQ(text("cuadre_title"), QStringLiteral("Cuadre · 01/03/2025 – 15/03/2025"));

    // Both ends are wrong, yet only the start is named, because it is reported first.
    edit("custom_start")->setText(QStringLiteral("nunca"));
    edit("custom_end")->setText(QStringLiteral("tampoco"));
    child<QPushButton>("calculate_button")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("Desde debe usar el formato AAAA-MM-DD."));
    edit("custom_start")->setText(QStringLiteral("2025-03-02"));
    edit("custom_end")->setText(QStringLiteral("2025-03-01"));
    child<QPushButton>("calculate_button")->click();
    // This error is polled for, unlike the format errors above, which must be on screen as soon as
    // the click returns.
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("El fin del período debe ser posterior al inicio."));

    kind->setCurrentIndex(kind->findData(QStringLiteral("WEEK")));
    EXPECT_TRUE(child("custom_controls")->isHidden());
    EXPECT_FALSE(child("anchor")->isHidden());
}

TEST_F(FinanceScreens, CashSummaryExportsRevealOrCopyTheFileAndShareCopiesThePdfPath)
{
    sale("11111111-a", make_datetime(2025, 3, 5, 17, 45), 100.0, 40.0);
    std::vector<std::filesystem::path> opened;
    set_file_opener([&opened](const std::filesystem::path& path) {
        opened.push_back(path);
        return false; // no desktop application: the path goes to the clipboard
    });
    screen = CuadresView(page, UserData {});
    edit("anchor")->setText(QStringLiteral("2025-03-05"));
    child<QPushButton>("calculate_button")->click();
    TRY_EXPECT_EQ(text("cuadre_title"), QStringLiteral("Cuadre · 05/03/2025"));

    child<QPushButton>("export_csv_button")->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("CSV creado: cuadre-day-20250305.csv"));
    // Resolves links in the temporary directory so that the paths compare equal. The weak form
    // accepts a missing file, so a failed export shows up in the exists() check rather than as an
    // exception.
    const auto csv = std::filesystem::weakly_canonical(data.path() / "Exports" / "cuadres" / "cuadre-day-20250305.csv");
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0], csv);
    EXPECT_EQ(page.clipboard().toStdString(), csv.string());
    EXPECT_TRUE(std::filesystem::exists(csv));

    set_file_opener([](const std::filesystem::path&) { return true; });
    // A marker text: when the opener reports success, the clipboard must be left as it was.
    page.set_clipboard(QStringLiteral("antes"));
    child<QPushButton>("export_pdf_button")->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("PDF creado: cuadre-day-20250305.pdf"));
    EXPECT_EQ(page.clipboard(), QStringLiteral("antes"));

    // The opener still reports success here, but sharing copies the path all the same.
    child<QPushButton>("share_button")->click();
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("Ruta del informe copiada; ya puedes adjuntarlo donde prefieras."));
    EXPECT_EQ(page.clipboard().toStdString(), (csv.parent_path() / "cuadre-day-20250305.pdf").string());
}

TEST_F(FinanceScreens, CashSummaryWithoutDatabaseShowsTheErrorAndWritesNothing)
{
    page.qor_database = nullptr;
    screen = CuadresView(page, UserData {});
    // Checked without waiting: a missing database is reported while the screen is being built, and
    // the amounts show a dash rather than zero.
    EXPECT_EQ(page.snack_text(), QStringLiteral("La base de datos no está disponible"));
    EXPECT_EQ(text("income_value"), QStringLiteral("\u2014"));
    page.close_snack();
    child<QPushButton>("export_csv_button")->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("La base de datos no está disponible"));
    EXPECT_FALSE(std::filesystem::exists(data.path() / "Exports" / "cuadres" / "cuadre-day-20250305.csv"));
}

TEST_F(FinanceScreens, CashSummaryFollowsTheBusinessProfileAndCurrency)
{
    sale("11111111-a", make_datetime(2025, 3, 5, 10), 1234.0, 0.0);
    {
        auto session = database->SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = "delivered";
        equipo.estado = "Entregado";
        equipo.precio = 500.0;
        // Only the delivery date is set, so that is the date which places this repair in the
        // chosen day.
        equipo.fechaEntrega = make_datetime(2025, 3, 5, 12);
        session.add(equipo);
        session.commit();
    }
    const auto badge = [this](const QString& wanted) {
        for (auto* label : screen->findChildren<QLabel*>()) {
            if (label->text() == wanted) {
                return true;
            }
        }
        return false;
    };
    page.client_storage().set("cfg_currency_symbol", json::Value("R$"));
    page_preferences(page).update({ { "business_type", json::Value("general_commerce") } });
    screen = CuadresView(page, UserData {});
    EXPECT_TRUE(badge(QStringLiteral("Comercio · LOCAL")));
    edit("anchor")->setText(QStringLiteral("2025-03-05"));
    child<QPushButton>("calculate_button")->click();
    TRY_EXPECT_EQ(text("income_value"), QStringLiteral("R$1,234.00")); // the repair is not counted
    // The pointer does not own the screen, so assigning the next one over it would leave this one
    // alive.
    delete screen.data();

    page_preferences(page).update({ { "business_type", json::Value("hybrid") } });
    screen = CuadresView(page, UserData {});
    EXPECT_TRUE(badge(QStringLiteral("Taller y comercio · LOCAL")));
    edit("anchor")->setText(QStringLiteral("2025-03-05"));
    child<QPushButton>("calculate_button")->click();
    // The same day now includes the delivered repair: 1,234 + 500 = 1,734.
    TRY_EXPECT_EQ(text("income_value"), QStringLiteral("R$1,734.00"));
}

// ---- finance ---------------------------------------------------------------------------------------

TEST_F(FinanceScreens, FinanceLoadsOnAWorkerAndRecomputesEachPeriod)
{
    const DateTime today = midnight(local_now());
    sale("3f2a9c1e-x", today + std::chrono::hours(1), 800.0, 600.0);
    repair("e1", today + std::chrono::hours(2), 100.0, 150.0);
    repair("e2", make_datetime(2001, 1, 1), 500.0, 0.0); // another year
    screen = FinanzasView(page, UserData {});
    // These are the values from before the load, without decimals, so they cannot be confused with
    // a loaded "$0.00". Seeing them shows that the constructor returned without waiting for the
    // load.
    EXPECT_EQ(text("txt_ventas"), QStringLiteral("$0"));
    EXPECT_EQ(text("txt_margen"), QStringLiteral("0%"));
    auto* table = child<QTableView>("data_table");
    EXPECT_EQ(table->model()->rowCount(), 0);

    // Income is the sale plus what was paid for the repair, 800 + 150 = 950; with a cost of 600
    // the profit is 350, and 350 / 950 = 36.8%. The repair was paid 50 above its price, which
    // leaves $0.00 outstanding and not a negative amount.
    TRY_EXPECT_EQ(text("txt_ventas"), QStringLiteral("$950.00"));
    EXPECT_EQ(text("txt_inversion"), QStringLiteral("$600.00"));
    EXPECT_EQ(text("txt_ganancia"), QStringLiteral("$350.00"));
    EXPECT_EQ(text("txt_previsto"), QStringLiteral("$0.00"));
    EXPECT_EQ(text("txt_margen"), QStringLiteral("36.8% margen"));
    EXPECT_EQ(child<QLabel>("txt_margen")->property("margin_colour").toString().toStdString(), page.palette().success);
    ASSERT_EQ(table->model()->rowCount(), 2);
    // The label uses the first five characters of the sale's id. The profit column shows whole
    // units: 800 - 600 = $200.
    EXPECT_EQ(table->model()->index(0, 1).data().toString(), QStringLiteral("Venta #3f2a9"));
    EXPECT_EQ(table->model()->index(0, 5).data().toString(), QStringLiteral("$200"));
    EXPECT_EQ(table->model()->index(1, 2).data().toString(), QStringLiteral("SERVICIO"));
    auto* bars = child<QChartView>("bar_chart")->chart()->series().value(0);
    ASSERT_NE(bars, nullptr);
    // Both movements fall on the same day and share one bar, hence 950 and not 800. The cast
    // relies on the chart's first series being the bars.
    EXPECT_EQ(static_cast<QBarSeries*>(bars)->barSets().value(0)->at(0), 950.0);
    auto* pie = static_cast<QPieSeries*>(child<QChartView>("pie_chart")->chart()->series().value(0));
    ASSERT_EQ(pie->count(), 3);
    // Cost, profit and the receivable, which is nothing here: its section stays, titled 0%.
    const QStringList titles = { QStringLiteral("63%"), QStringLiteral("37%"), QStringLiteral("0%") };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pie->slices().value(i)->label(), titles[i]);
        EXPECT_TRUE(pie->slices().value(i)->isLabelVisible()) << titles[i].toStdString();
    }

    QPushButton* year = nullptr;
    // All the period buttons share one object name, so the wanted one is told apart by its
    // "period" property.
    for (auto* button : screen->findChildren<QPushButton*>(QStringLiteral("period_button"))) {
        if (button->property("period").toString() == QStringLiteral("Año")) {
            year = button;
        }
    }
    ASSERT_NE(year, nullptr);
    EXPECT_TRUE(year->styleSheet().contains(QStringLiteral("transparent")));
    year->click();
    // The highlight moves within the click itself, without waiting for the new load.
    EXPECT_TRUE(year->styleSheet().contains(css(page.palette().accent)));
    TRY_EXPECT_EQ(table->model()->rowCount(), 2);
    EXPECT_EQ(text("txt_ventas"), QStringLiteral("$950.00"));
}

TEST_F(FinanceScreens, AFinanceLoadThatFailsWritesItsReasonToTheConsoleAndLeavesTheScreenAsItIs)
{
    ui::testing::ScopedLogCapture log("ui.failure");
    std::ostringstream console;
    // The console buffer is a local, so std::cout must get its old one back before the test ends.
    // Use no ASSERT until then: its early return would leave std::cout writing to a destroyed
    // buffer.
    std::streambuf* was = std::cout.rdbuf(console.rdbuf());
    page.qor_database = nullptr;
    screen = FinanzasView(page, UserData {});
    TRY_EXPECT_EQ(console.str(), std::string("La base de datos no está disponible\n"));
    // Lets the workers finish before the buffer is swapped back, so that none is writing to
    // std::cout at that moment.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    std::cout.rdbuf(was);
    EXPECT_EQ(text("txt_ventas"), QStringLiteral("$0"));
    EXPECT_TRUE(page.snack_text().isEmpty());
    EXPECT_TRUE(log.capture->messages().empty());
}

TEST_F(FinanceScreens, AFinanceLoadThatFailsAfterItsScreenWentStillWritesItsReason)
{
    std::ostringstream console;
    std::streambuf* was = std::cout.rdbuf(console.rdbuf());
    page.qor_database = nullptr;
    QPointer<QWidget> gone = FinanzasView(page, UserData {});
    // The screen goes before its result has been delivered, so writing the reason must not depend
    // on the widget.
    delete gone.data();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    std::cout.rdbuf(was);
    // Compared only after std::cout is restored, so that a failure message reaches the real
    // console.
    EXPECT_EQ(console.str(), std::string("La base de datos no está disponible\n"));
}

TEST_F(FinanceScreens, FinanceWithoutDataShowsThePlaceholderRowAndSurvivesItsScreenGoing)
{
    screen = FinanzasView(page, UserData {});
    auto* table = child<QTableView>("data_table");
    // A finished load without movements gives one row with a message, whereas zero rows means that
    // nothing has been loaded yet.
    TRY_EXPECT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(table->model()->index(0, 0).data().toString(), QStringLiteral("No hay movimientos en este período"));
    // With no income there is nothing to divide by; the margin must still read 0.0%, in the colour
    // used for bad results.
    EXPECT_EQ(text("txt_margen"), QStringLiteral("0.0% margen"));
    EXPECT_EQ(child<QLabel>("txt_margen")->property("margin_colour").toString().toStdString(), page.palette().danger);

    // A screen closed while its load runs is never touched by it.
    sale("late", local_now(), 5.0, 1.0);
    QPointer<QWidget> second = FinanzasView(page, UserData {});
    delete second.data();
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(second.isNull());
}

TEST_F(FinanceScreens, AYearOfMovementsIsThinnedOnTheLineButKeepsItsEnd)
{
    {
        auto session = database->SessionLocal();
        const std::string day = format_stored(midnight(local_now()) + std::chrono::hours(9));
        for (int i = 0; i < 2000; ++i) {
            // Plain SQL skips the model class, so the deletion flag and the revision are written
            // explicitly, and the date is passed in its stored text form.
            session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) "
                            "VALUES (?, ?, 3.0, 1.0, 0, 1)",
                { "bulk-" + std::to_string(i), day });
        }
        session.commit();
    }
    screen = FinanzasView(page, UserData {});
    auto* table = child<QTableView>("data_table");
    TRY_ASSERT_EQ(table->model()->rowCount(), 2000);
    // The chart may hold other series as well, so the profit line is picked by its object name
    // before the cast.
    QLineSeries* line = nullptr;
    for (auto* series : child<QChartView>("line_chart")->chart()->series()) {
        if (series->objectName() == QStringLiteral("finance_line")) {
            line = static_cast<QLineSeries*>(series);
        }
    }
    ASSERT_NE(line, nullptr);
    EXPECT_LE(line->count(), 601);
    EXPECT_GE(line->count(), 500);
    // Points are numbered from 0, so the last of 2000 is 1999, and each sale adds 3 - 1 = 2, which
    // makes 4000. Dropping this point when thinning would end the line below the real total.
    EXPECT_EQ(line->points().back(), QPointF(1999.0, 4000.0));
}

// The chart labels that the charts' own drawing shows, in the order drawn.
QStringList drawn_texts(QChartView* view)
{
    QStringList texts;
    for (QGraphicsItem* item : view->scene()->items(Qt::AscendingOrder)) {
        // Graphics items are not QObjects in general, so the type is found with dynamic_cast.
        // Hidden labels are left out, as they are not drawn.
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item); text != nullptr && text->isVisible()) {
            texts << text->toPlainText();
        }
    }
    return texts;
}

// Seen on a shop with a sale every day of the month, at the usual window size: every day keeps its bar
// label whole, and the accumulated profit is read against the days of its movements, not their count.
TEST_F(FinanceScreens, AMonthOfDailyBarsKeepsEveryLabelAndTheLineIsDated)
{
    const auto [first, last] = business::calculate_period_dates("Mes", midnight(local_now()));
    int days = 0;
    // `last` is included, and `days` ends as the number of days in the month, so a month of 31
    // days gives 31 × 20 = 620 rows.
    for (DateTime day = first; day <= last; day += std::chrono::days(1), ++days) {
        for (int i = 0; i < 20; ++i) {
            sale("s" + std::to_string(days) + "-" + std::to_string(i), day + std::chrono::hours(10), 50.0, 20.0);
        }
    }
    screen = FinanzasView(page, UserData {});
    // Labels are fitted to the space they have, so the screen is sized and shown before the load
    // is applied.
    screen->resize(1280, 860);
    screen->show();
    auto* table = child<QTableView>("data_table");
    TRY_ASSERT_EQ(table->model()->rowCount(), days * 20);
    QCoreApplication::processEvents();

    const QStringList bars = drawn_texts(child<QChartView>("bar_chart"));
    for (DateTime day = first; day <= last; day += std::chrono::days(1)) {
        // Bars are labelled with the day and a slash, such as "05/".
        const QString label = QString::fromStdString(format_time(day, "%d/"));
        EXPECT_TRUE(bars.contains(label)) << label.toStdString() << " in " << bars.join(u' ').toStdString();
    }
    // A shortened label carries the ellipsis in its own text, as one character or as three dots,
    // so both are looked for.
    for (const QString& text : bars) {
        EXPECT_FALSE(text.contains(QChar(0x2026)) || text.contains(QStringLiteral("..."))) << text.toStdString();
    }

    const QStringList line = drawn_texts(child<QChartView>("line_chart"));
    QStringList dates;
    for (const QString& text : line) {
        // Keeps only labels of the form 05/03, which leaves out the numbers of the value axis.
        if (QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d$")).match(text).hasMatch()) {
            dates << text;
        }
    }
    ASSERT_GE(dates.size(), 3) << line.join(u' ').toStdString();
    EXPECT_TRUE(dates.contains(QString::fromStdString(format_time(first, "%d/%m"))));
}

// Seen on the first load of a month whose profit climbs to 6000: the value axis of the accumulated profit
// was left with the label room of its empty range, and every one of its labels read "…".
TEST_F(FinanceScreens, TheLineValueAxisReadsWholeOnTheFirstLoad)
{
    const auto [first, last] = business::calculate_period_dates("Mes", midnight(local_now()));
    // Each sale earns 1400 - 500 = 900, so the line ends at 5,400 and the axis has to reach beyond
    // it.
    for (int i = 0; i < 6; ++i) {
        sale("m" + std::to_string(i), first + std::chrono::hours(10 + i), 1400.0, 500.0);
    }
    screen = FinanzasView(page, UserData {});
    screen->resize(1280, 860);
    screen->show();
    TRY_ASSERT_EQ(child<QTableView>("data_table")->model()->rowCount(), 6);
    QCoreApplication::processEvents();

    const QStringList line = drawn_texts(child<QChartView>("line_chart"));
    QStringList values;
    for (const QString& text : line) {
        EXPECT_FALSE(text.contains(QChar(0x2026)) || text.contains(QStringLiteral("..."))) << text.toStdString();
        if (QRegularExpression(QStringLiteral("^\\d+$")).match(text).hasMatch()) {
            values << text;
        }
    }
    // Besides asking for a usable axis, this stops the test before last() is called on an empty
    // list.
    ASSERT_GE(values.size(), 3) << line.join(u' ').toStdString();
    EXPECT_TRUE(values.contains(QStringLiteral("0"))) << values.join(u' ').toStdString();
    // Takes the last number drawn as the top of the axis, so it depends on the order in which the
    // labels are drawn.
    EXPECT_GE(values.last().toInt(), 6000) << values.join(u' ').toStdString();
}

TEST_F(FinanceScreens, StoredFlagsReadAsScreensExpect)
{
    struct Case
    {
        json::Value value;
        bool expected;
    };
    // Text is read without regard to case, outer blanks or the accent in "Sí". Other text, such as
    // "2" or "y", counts as false, and so does a null value.
    const Case cases[] = {
        { json::Value(true), true },
        { json::Value(false), false },
        { json::Value(std::string(" Sí ")), true },
        { json::Value(std::string("SI")), true },
        { json::Value(std::string("on")), true },
        { json::Value(std::string("2")), false },
        { json::Value(std::string("y")), false },
        { json::Value(1), true },
        { json::Value(0), false },
        { json::Value(), false },
    };
    for (const Case& c : cases) {
        page.client_storage().set("velto_reduce_motion", c.value);
        EXPECT_EQ(storage_bool(page, "velto_reduce_motion"), c.expected) << json::canonical(c.value);
    }
    // A key that is absent must read the same as one that holds null: false.
    page.client_storage().remove("velto_reduce_motion");
    EXPECT_FALSE(storage_bool(page, "velto_reduce_motion"));
}

TEST_F(FinanceScreens, MovementsModelPassesTheModelTester)
{
    FinanceMovementsModel model(page.palette(), "$");
    // Checks the model again whenever it signals a change, and aborts the run on a broken rule. It
    // is declared after the model so that it is destroyed first.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0); // nothing shown before the first load
    model.set_rows({});
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("No hay movimientos en este período"));
    EXPECT_EQ(model.index(0, 3).data().toString(), QString());
    // The amounts are chosen to show rounding to whole units: 0.4 becomes $0 and -1249.6 becomes
    // $-1,250.
    business::FinanceRow loss;
    loss.day = make_datetime(2025, 3, 5);
    loss.label = "Venta #abcde";
    loss.cost = 1250.0;
    loss.income = 0.4;
    loss.profit = -1249.6;
    model.set_rows({ loss });
    EXPECT_EQ(model.index(0, 0).data().toString(), QStringLiteral("05/03"));
    EXPECT_EQ(model.index(0, 3).data().toString(), QStringLiteral("$1,250"));
    EXPECT_EQ(model.index(0, 4).data().toString(), QStringLiteral("$0"));
    EXPECT_EQ(model.index(0, 5).data().toString(), QStringLiteral("$-1,250"));
    // A loss in this table is drawn in the accent colour, not in the danger colour that the cash
    // summary uses.
    EXPECT_EQ(model.index(0, 5).data(Qt::ForegroundRole).value<QColor>(), velto::to_qcolor(page.palette().accent));
    EXPECT_EQ(model.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Costo"));
}

TEST_F(FinanceScreens, DashboardOpensBothScreensOnTheirRoutes)
{
    DashboardWidget* dashboard = DashboardView(page, UserData {});
    page.add(dashboard);
    dashboard->change_view(10);
    // Held weakly so that the test can see the dashboard delete this screen once another route is
    // opened.
    QPointer<QWidget> finance = dashboard->findChild<QWidget*>(QStringLiteral("finanzas_view"));
    EXPECT_FALSE(finance.isNull());
    dashboard->change_view(12);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("cuadres_view")), nullptr);
    // Polled for, because the old screen may be deleted only on a later turn of the event loop.
    TRY_EXPECT_TRUE(finance.isNull());
    EXPECT_EQ(route_screens().count(10), 1U);
    EXPECT_EQ(route_screens().count(12), 1U);
}

} // namespace
} // namespace qor::ui
