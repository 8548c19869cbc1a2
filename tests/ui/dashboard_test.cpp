/*
 * Drives the dashboard widget inside a Page, through change_view() and the object names of its
 * children, and checks texts, routes, rebuilds, background figures and settings. Tests put options
 * and page hooks in place before show(), because the dashboard takes them up while it is built. A
 * later visual preference change replaces the whole DashboardWidget, so tests fetch the new one
 * with shown_dashboard() and compare the old pointer only as an address. Figures load on the
 * worker pool and come back through the event loop, hence the TRY_ macros; the fixture's
 * destructor drains that work while the page still exists.
 */
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/fits_window.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

// Prefers the "full_text" property over the visible text, because a label may show a shortened
// form of it. A missing label gives "<missing name>" instead of a null access, so the failed
// comparison names the widget that was not found.
QString label_text(QWidget* root, const QString& name)
{
    auto* label = root->findChild<QLabel*>(name);
    if (label == nullptr) {
        return QStringLiteral("<missing %1>").arg(name);
    }
    const QVariant full = label->property("full_text");
    return full.isValid() ? full.toString() : label->text();
}

// A link whose answers the test sets through public fields before or between views. Its
// subscriptions send nothing and hand back an unsubscribe function that does nothing, so callers
// can still invoke it.
class FakeLink final : public LinkControl
{
public:
    bool unrevoked = false;
    // Atomic, since a start may run on a worker while the test thread polls the count.
    std::atomic<int> starts { 0 };
    // Empty makes linked_device_name() throw rather than return nullopt, which lets a test
    // exercise the error path.
    std::optional<std::string> device;
    /// What a start does: nothing ("" leaves the status as it is), or fails with this reason.
    std::string start_failure;
    // Returned by link_status() as it stands. ensure_started() does not change it, so a test can
    // combine a start that throws nothing with a status that is not running.
    std::string status = "running";
    bool has_unrevoked_device() override
    {
        return unrevoked;
    }
    void ensure_started() override
    {
        // Counted before the possible throw, so a failed start is an attempt too and tests can
        // expect exactly one.
        ++starts;
        if (!start_failure.empty()) {
            throw OSError(start_failure);
        }
    }
    std::optional<std::string> linked_device_name() override
    {
        if (!device) {
            throw RuntimeError("almacén dañado");
        }
        return device;
    }
    Unsubscribe subscribe_status(StatusListener) override
    {
        return [] {};
    }
    Unsubscribe subscribe_data_changes(DataChangeListener) override
    {
        return [] {};
    }
    std::string link_status() const override
    {
        return status;
    }
    std::optional<std::string> link_error() const override
    {
        return std::nullopt;
    }
    std::vector<local_link::LinkedDeviceSummary> list_devices() override
    {
        return {};
    }
    std::optional<json::Value> sync_status(const std::string&) override
    {
        return std::nullopt;
    }
    void revoke(const std::string&) override
    {
    }
};

/// Figures that wait for the test to release them.
class GatedFigures final : public DashboardFigureSource
{
public:
    // The shared future is taken from m_release, so that member must be declared, and therefore
    // built, before m_gate.
    GatedFigures()
        : m_gate(m_release.get_future().share())
    {
    }
    // Blocks its caller until release(), then returns fixed figures. The values differ from one
    // another so that a test can tell which one a label shows: 4 repairs ready, 7 products low,
    // 1250 sold today.
    DashboardFigures load() override
    {
        m_gate.wait();
        DashboardFigures figures;
        figures.sales_by_day = { 1, 2, 3, 4, 5, 6, 1250 };
        figures.day_labels = last_seven_day_labels();
        figures.sales_today = 1250;
        figures.repairs_ready = 4;
        figures.low_stock_products = 7;
        // Raised after the gate, so a count of 1 proves that the load was released and its figures
        // are filled in.
        ++loads;
        return figures;
    }
    // Call it once per object: a second set_value() on the same promise throws std::future_error.
    // A test whose dashboard loads through this source has to call it, or the fixture's
    // waitForDone() would wait on the blocked worker for good.
    void release()
    {
        m_release.set_value();
    }
    std::atomic<int> loads { 0 };

private:
    std::promise<void> m_release;
    // A shared future can be waited on again, so a load after the release passes straight through.
    std::shared_future<void> m_gate;
};

// Gives each test a page with its own storage file in a temporary directory, so preferences saved
// by one test do not reach the next.
class DashboardTest : public ::testing::Test
{
protected:
    DashboardTest()
        : page(data.path() / "client_storage.json")
    {
        page.window()->resize(1280, 860);
        install_localization(page);
    }
    // The order matters. Workers finish first, then the results they posted are delivered while
    // page and applied are still alive, since members are destroyed after this body. The
    // translation source goes last, because the delivered work may still translate texts; it is
    // set by a free function and would otherwise outlive the page.
    ~DashboardTest() override
    {
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
        set_translation_source(nullptr, nullptr);
    }

    DashboardWidget* show(DashboardOptions options = {})
    {
        // Counts applied figures unless the test brings its own callback. The lambda holds this
        // fixture, one more reason why the destructor has to drain pending results.
        if (!options.on_figures_applied) {
            options.on_figures_applied = [this](const DashboardFigures&) { ++applied; };
        }
        auto* dashboard = DashboardView(page, UserData {}, std::move(options));
        page.add(dashboard);
        return dashboard;
    }

    // Finds the dashboard now in place, or null if there is none. A rebuild puts a new widget on
    // the page, so a pointer from show() may be outdated after a language, theme or logo change.
    DashboardWidget* shown_dashboard()
    {
        for (QWidget* control : page.controls()) {
            // isHidden() looks at the widget's own state and not at its ancestors, so the search
            // also works in tests that do not show the window.
            if (auto* dashboard = qobject_cast<DashboardWidget*>(control);
                dashboard != nullptr && !control->isHidden()) {
                return dashboard;
            }
        }
        return nullptr;
    }

    testing::TempDataDir data;
    Page page;
    // Number of times figures reached the home page; it stays 0 when a load fails or its home page
    // is gone.
    int applied = 0;
};

// -------------------------------------------------------------------------------------------------------
// Texts in each language

struct LanguageCase
{
    const char* language;
    const char* quick_access;
    const char* reception;
    const char* settings;
    const char* not_found;
    const char* language_section;
    const char* lock_tooltip;
};

class DashboardLanguages : public DashboardTest, public ::testing::WithParamInterface<LanguageCase>
{
};

// The language is set before show(), so the texts must be right from the first build, without a
// rebuild. Home, the settings module (route 5) and a route without a screen (15) are checked in
// turn on the same dashboard.
TEST_P(DashboardLanguages, HomeModulesAndSettingsAreTranslatedWhenBuilt)
{
    const LanguageCase& row = GetParam();
    page_preferences(page).update({ { "language", row.language } });
    DashboardWidget* dashboard = show();
    EXPECT_EQ(label_text(dashboard, QStringLiteral("quick_access_title")), QString::fromUtf8(row.quick_access));
    auto* reception = dashboard->findChild<QWidget*>(QStringLiteral("quick_card_1"));
    ASSERT_NE(reception, nullptr);
    EXPECT_EQ(label_text(reception, QStringLiteral("nav_title")), QString::fromUtf8(row.reception));
    EXPECT_EQ(dashboard->findChild<QToolButton*>(QStringLiteral("lock_button"))->toolTip(),
        QString::fromUtf8(row.lock_tooltip));

    dashboard->change_view(5);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("module_title")), QString::fromUtf8(row.settings));
    auto* settings = dashboard->findChild<QWidget*>(QStringLiteral("settings_view"));
    ASSERT_NE(settings, nullptr);
    bool section_found = false;
    // The section heading has no object name here, so it is looked for by its text among the
    // labels of the settings view.
    for (auto* label : settings->findChildren<QLabel*>()) {
        section_found = section_found || label->text() == QString::fromUtf8(row.language_section);
    }
    EXPECT_TRUE(section_found);
    auto* languages = settings->findChild<QComboBox*>(QStringLiteral("settings_language"));
    ASSERT_NE(languages, nullptr);
    // The item data holds the language code, while the visible text is the language's own name.
    EXPECT_EQ(languages->currentData().toString(), QString::fromUtf8(row.language));

    dashboard->change_view(15);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("view_not_found_text")), QString::fromUtf8(row.not_found));
}

INSTANTIATE_TEST_SUITE_P(Languages,
    DashboardLanguages,
    ::testing::Values(
        LanguageCase { "es", "Acceso rápido", "Recepción", "Ajustes", "Vista no encontrada", "Idioma", "Bloquear" },
        LanguageCase { "en", "Quick access", "Reception", "Settings", "View not found", "Language", "Lock" },
        LanguageCase { "fr", "Accès rapide", "Réception", "Paramètres", "Vue introuvable", "Langue", "Verrouiller" },
        LanguageCase {
            "pt-BR", "Acesso rápido", "Recepção", "Configurações", "Tela não encontrada", "Idioma", "Bloquear" }),
    [](const auto& row) {
        std::string name = row.param.language;
        // GoogleTest does not accept a hyphen in a parameter name, so "pt-BR" becomes "ptBR".
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

class DashboardAtMinimumSize : public DashboardTest, public ::testing::WithParamInterface<const char*>
{
};

// Repeats the layout check on home, in the module picker and on routes 1 to 14, in each language,
// because translated texts differ in length. An empty list from sideways_problems() means that
// nothing was found; the stream text tells which screen failed.
TEST_P(DashboardAtMinimumSize, NothingScrollsSidewaysWithALongStoreName)
{
    // Names and addresses come from the phone and may be long.
    page_preferences(page).update({ { "language", GetParam() },
        { "store_name", "Servicio Técnico Integral de Reparaciones y Accesorios Móviles Hermanos Rodríguez" },
        { "store_address",
            "Avenida Abraham Lincoln esquina José Amado Soler, Plaza Comercial Las Américas, local 214" },
        { "currency_code", "DOP" },
        { "currency_symbol", "RD$" } });
    // The screens that work on the database get one, so that every route shows its real screen.
    qor::testing::ScopedEnv data_dir("QOR_RARORIVE_DATA_DIR", data.path().string());
    page.qor_database = std::make_shared<persistence::Database>(
        (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream init_log;
    page.qor_database->init_db(init_log);
    // Both the size and the minimum are 800 by 600, set before the window is shown so that the
    // first layout already has the narrow width.
    page.set_window_size(800, 600, 800, 600);
    page.window()->show();
    DashboardWidget* dashboard = show();
    const std::vector<const char*> header = { "lock_button", "assistant_button" };
    // The home page is checked with the picker button and store name added to the header's
    // buttons, the module routes with the back button instead.
    auto home = header;
    home.push_back("open_module_picker");
    home.push_back("dashboard_store_name");
    EXPECT_EQ(sideways_problems(page.window(), 800, home), std::vector<std::string> {}) << "home";
    const QString name = label_text(dashboard, QStringLiteral("dashboard_store_name"));
    auto* name_label = dashboard->findChild<QLabel*>(QStringLiteral("dashboard_store_name"));
    // U+2026 is the ellipsis. The visible name must be cut short at this width instead of widening
    // the page.
    EXPECT_TRUE(name_label->text().endsWith(QChar(0x2026))) << name_label->text().toStdString();

    dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))->click();
    EXPECT_EQ(sideways_problems(page.window(), 800), std::vector<std::string> {}) << "module picker";
    // Takes the picker down so that the routes are measured without it.
    page.clear_overlay();

    for (int route = 1; route <= 14; ++route) {
        dashboard->change_view(route);
        auto in_view = header;
        in_view.push_back("back_button");
        EXPECT_EQ(sideways_problems(page.window(), 800, in_view), std::vector<std::string> {}) << "route " << route;
    }
    page.window()->hide();
}

INSTANTIATE_TEST_SUITE_P(
    Languages, DashboardAtMinimumSize, ::testing::Values("es", "en", "fr", "pt-BR"), [](const auto& row) {
        std::string name = row.param;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// -------------------------------------------------------------------------------------------------------
// Routes and cleanup

TEST_F(DashboardTest, RouteChangeRunsTheCleanupFirstAndBuildsEveryVisitAnew)
{
    std::vector<std::string> events;
    int built = 0;
    DashboardOptions options;
    // The numbered builds and cleanups show both how often a screen is made and in which order the
    // hooks run. The cleanup is installed by the factory itself, so it belongs to the screen just
    // built.
    options.factories[14] = [&events, &built](Page& target, const UserData&) {
        const int number = ++built;
        events.push_back("build " + std::to_string(number));
        target._qor_active_view_cleanup = [&events, number] { events.push_back("cleanup " + std::to_string(number)); };
        auto* screen = new QWidget;
        screen->setObjectName(QStringLiteral("phones_%1").arg(number));
        return screen;
    };
    // This factory installs no cleanup, which is what lets the test see that the hook of the
    // screen before it has been cleared.
    options.factories[7] = [](Page&, const UserData&) {
        auto* screen = new QWidget;
        screen->setObjectName(QStringLiteral("warranties_stand_in"));
        return screen;
    };
    DashboardWidget* dashboard = show(std::move(options));
    EXPECT_EQ(page._qor_dashboard_active_route, 0);
    dashboard->change_view(14);
    // Opening the route already shown is not skipped: the old screen is cleaned up and a second
    // one is built, giving "build 1", "cleanup 1", "build 2".
    dashboard->change_view(14);
    EXPECT_EQ(events, (std::vector<std::string> { "build 1", "cleanup 1", "build 2" }));
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("phones_2")), nullptr);
    dashboard->change_view(7);
    EXPECT_EQ(events.back(), "cleanup 2");
    // The hook is emptied once it has run; otherwise the next route change would clean up a screen
    // that is already gone.
    EXPECT_FALSE(page._qor_active_view_cleanup);
    EXPECT_EQ(page._qor_dashboard_active_route, 7);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("warranties_stand_in")), nullptr);
}

// A cleanup that throws must not keep the user on the old screen: the hook is still cleared, the
// floating button is removed and route 8 becomes active.
TEST_F(DashboardTest, FailingCleanupIsIgnoredAndTheFloatingButtonGoes)
{
    DashboardOptions options;
    options.factories[8] = [](Page&, const UserData&) -> QWidget* { return new QWidget; };
    DashboardWidget* dashboard = show(std::move(options));
    page._qor_active_view_cleanup = [] { throw RuntimeError("ya cerrado"); };
    QPointer<QWidget> fab = new QWidget;
    page.set_floating_action_button(fab);
    dashboard->change_view(8);
    EXPECT_FALSE(page._qor_active_view_cleanup);
    EXPECT_EQ(page.floating_action_button(), nullptr);
    EXPECT_EQ(page._qor_dashboard_active_route, 8);
}

// An exception from a factory reaches the caller of change_view(), and the screen that was shown
// stays in place.
TEST_F(DashboardTest, FailingFactoryLeavesTheShownScreen)
{
    DashboardOptions options;
    options.factories[4] = [](Page&, const UserData&) -> QWidget* { throw ValueError("Caja no disponible"); };
    options.factories[3] = [](Page&, const UserData&) {
        auto* screen = new QWidget;
        screen->setObjectName(QStringLiteral("stock_screen"));
        return screen;
    };
    DashboardWidget* dashboard = show(std::move(options));
    dashboard->change_view(3);
    EXPECT_THROW(dashboard->change_view(4), ValueError);
    // The route number has already moved to 4 although the stock screen is still the one shown, so
    // after a failure the number alone does not tell what is on screen.
    EXPECT_EQ(page._qor_dashboard_active_route, 4);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("stock_screen")), nullptr);
    // The failed route's frame goes with it: one route frame, the shown one's, not hidden.
    const auto frames = dashboard->findChildren<QWidget*>(QStringLiteral("module_view"));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_FALSE(frames.front()->isHidden());
}

// The dialog is opened on the page and not inside a module's screen, so replacing that screen
// leaves it open.
TEST_F(DashboardTest, OpenDialogStaysAcrossRouteChanges)
{
    DashboardWidget* dashboard = show();
    auto* dialog = new PageDialog(QStringLiteral("Aviso"), nullptr, page.palette());
    page.open_dialog(dialog);
    dashboard->change_view(9);
    EXPECT_TRUE(dialog->is_open());
}

// -------------------------------------------------------------------------------------------------------
// Rebuild after visual preference changes

TEST_F(DashboardTest, VisualChangeOnAModuleWaitsForTheReturnHome)
{
    DashboardOptions options;
    options.factories[3] = [](Page&, const UserData&) { return new QWidget; };
    DashboardWidget* dashboard = show(std::move(options));
    dashboard->change_view(3);
    // The printer name does not alter the look, so it must not ask for a rebuild.
    page_preferences(page).update({ { "printer_name", "Caja 1" } });
    EXPECT_FALSE(page._qor_dashboard_refresh_pending);
    page_preferences(page).update({ { "theme_mode", "light" } });
    EXPECT_TRUE(page._qor_dashboard_refresh_pending);
    EXPECT_EQ(shown_dashboard(), dashboard);

    int cleanups = 0;
    // Set after the module was opened, so it counts exactly the cleanups of the way home. Going
    // home and rebuilding happen in one step, yet the hook may run once only.
    page._qor_active_view_cleanup = [&cleanups] { ++cleanups; };
    dashboard->change_view(0);
    EXPECT_EQ(cleanups, 1);
    DashboardWidget* rebuilt = shown_dashboard();
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, dashboard);
    EXPECT_FALSE(page._qor_dashboard_refresh_pending);
    // The page background has to follow the new theme too, not just the widgets in the rebuilt
    // dashboard.
    EXPECT_EQ(page.bgcolor(), velto::palette_for("light").canvas);
    EXPECT_EQ(page._qor_dashboard_active_route, 0);
}

// On the home page nothing is waiting to be finished, so the change takes effect inside update()
// and the test can look for the new dashboard on the next line.
TEST_F(DashboardTest, VisualChangeOnHomeRebuildsAtOnceKeepingTheAssistant)
{
    DashboardWidget* dashboard = show();
    QPointer<QWidget> assistant = page.qor_assistant_view;
    ASSERT_FALSE(assistant.isNull());
    EXPECT_EQ(page.overlay().size(), 1U);
    page_preferences(page).update({ { "language", "en" } });
    DashboardWidget* rebuilt = shown_dashboard();
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, dashboard);
    // The same assistant object must survive the rebuild, and the overlay must still hold one
    // entry: a second panel would show up here as a size of 2.
    EXPECT_EQ(page.qor_assistant_view.data(), assistant.data());
    EXPECT_EQ(page.overlay().size(), 1U);
    EXPECT_EQ(label_text(rebuilt, QStringLiteral("quick_access_title")), QStringLiteral("Quick access"));
}

// The panel starts hidden, and the same header button shows it and hides it again.
TEST_F(DashboardTest, AssistantButtonTogglesThePanel)
{
    DashboardWidget* dashboard = show();
    page.window()->show();
    QWidget* panel = page.qor_assistant_view.data();
    EXPECT_TRUE(panel->isHidden());
    dashboard->findChild<QToolButton*>(QStringLiteral("assistant_button"))->click();
    EXPECT_FALSE(panel->isHidden());
    dashboard->findChild<QToolButton*>(QStringLiteral("assistant_button"))->click();
    EXPECT_TRUE(panel->isHidden());
    page.window()->hide();
}

// Pressed from a module route on purpose: the lock button is in the header there as well as on the
// home page.
TEST_F(DashboardTest, LockButtonCallsThePageLock)
{
    int locks = 0;
    page.qor_lock_dashboard = [&locks] { ++locks; };
    DashboardOptions options;
    options.factories[2] = [](Page&, const UserData&) { return new QWidget; };
    DashboardWidget* dashboard = show(std::move(options));
    dashboard->change_view(2);
    dashboard->findChild<QToolButton*>(QStringLiteral("lock_button"))->click();
    EXPECT_EQ(locks, 1);
}

// Qt does not support exceptions leaving a slot, so an error from the page's lock hook has to be
// caught in the click handler and shown as a message.
TEST_F(DashboardTest, ButtonErrorsReachTheSnackBarAndTheDashboardStays)
{
    page.qor_lock_dashboard = [] { throw RuntimeError("QOR Local Link no está disponible"); };
    DashboardWidget* dashboard = show();
    dashboard->findChild<QToolButton*>(QStringLiteral("lock_button"))->click();
    EXPECT_EQ(page.snack_text(), QStringLiteral("QOR Local Link no está disponible"));
    EXPECT_EQ(shown_dashboard(), dashboard);
}

// -------------------------------------------------------------------------------------------------------
// Figures on a worker

TEST_F(DashboardTest, FiguresFillTheHomePage)
{
    auto figures = std::make_shared<GatedFigures>();
    DashboardOptions options;
    options.figures = figures;
    DashboardWidget* dashboard = show(options);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("figure_sales_today")), QStringLiteral("—"));
    figures->release();
    TRY_EXPECT_EQ(applied, 1);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("figure_sales_today")), QStringLiteral("$1,250.00"));
    EXPECT_EQ(label_text(dashboard, QStringLiteral("figure_low_stock")), QStringLiteral("7"));
    EXPECT_EQ(label_text(dashboard, QStringLiteral("sales_week_total")), QStringLiteral("$1,271.00"))
        << "the week's total runs from the first day through today";
    EXPECT_EQ(label_text(dashboard, QStringLiteral("priority_value")), QStringLiteral("4"));
    EXPECT_EQ(label_text(dashboard, QStringLiteral("mini_chart_label_6")),
        QString::fromStdString(last_seven_day_labels().back()));
}

// Leaves the home page while the load is still held at the gate and releases it afterwards. The
// late result must then neither be applied nor raise a message.
TEST_F(DashboardTest, LoadFinishingAfterItsHomePageWasReplacedTouchesNothing)
{
    auto figures = std::make_shared<GatedFigures>();
    DashboardOptions options;
    options.figures = figures;
    options.factories[3] = [](Page&, const UserData&) { return new QWidget; };
    DashboardWidget* dashboard = show(options);
    dashboard->change_view(3);
    figures->release();
    TRY_EXPECT_EQ(figures->loads.load(), 1);
    // The worker posts its result before it finishes; delivering what is posted runs that result.
    worker_pool().waitForDone();
    QCoreApplication::sendPostedEvents();
    // Zero here has a meaning only because the result has been delivered by now; checked earlier,
    // it would pass simply for being too soon.
    EXPECT_EQ(applied, 0);
    EXPECT_TRUE(page.snack_text().isEmpty());
}

// load() throws on a worker, so the error has to be carried to the interface thread, where its
// text appears unchanged in the snack bar.
TEST_F(DashboardTest, FigureErrorReachesTheSnackBar)
{
    class Broken final : public DashboardFigureSource
    {
    public:
        DashboardFigures load() override
        {
            throw OSError("No se pudo abrir la base de datos");
        }
    };
    DashboardOptions options;
    options.figures = std::make_shared<Broken>();
    show(options);
    TRY_EXPECT_EQ(page.snack_text(), QStringLiteral("No se pudo abrir la base de datos"));
}

// -------------------------------------------------------------------------------------------------------
// Business profile, picker, link

TEST_F(DashboardTest, CommerceHidesTechnicalModulesFromQuickAccessAndPicker)
{
    page_preferences(page).update({ { "business_type", "general_commerce" } });
    DashboardWidget* dashboard = show();
    EXPECT_EQ(dashboard->findChild<QWidget*>(QStringLiteral("quick_card_1")), nullptr);
    EXPECT_EQ(dashboard->findChild<QWidget*>(QStringLiteral("quick_card_2")), nullptr);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("quick_card_3")), nullptr);
    EXPECT_EQ(visible_routes(page_preferences(page).snapshot(), { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 }),
        (std::vector<int> { 3, 4, 5, 8, 9, 10, 11, 12, 14 }));

    dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))->click();
    PageDialog* picker = nullptr;
    // The overlay also holds the assistant panel, so the picker is found by its object name and
    // not by its position.
    for (QWidget* control : page.overlay()) {
        if (control->objectName() == QStringLiteral("module_picker")) {
            picker = qobject_cast<PageDialog*>(control);
        }
    }
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->is_open());
    EXPECT_EQ(picker->findChild<QWidget*>(QStringLiteral("picker_card_13")), nullptr);
    auto* finance = picker->findChild<velto::VeltoCard*>(QStringLiteral("picker_card_10"));
    ASSERT_NE(finance, nullptr);
    // Choosing a card does two things, both checked below: it closes the picker and opens the
    // card's route.
    finance->click();
    EXPECT_FALSE(picker->is_open());
    EXPECT_EQ(page._qor_dashboard_active_route, 10);
}

// "Todos los módulos" is opened many times a day: each closing must give its dialog back, or the session
// keeps every opening's fourteen cards for good.
TEST_F(DashboardTest, ModulePickerOpenedAgainAndAgainKeepsNoClosedDialog)
{
    DashboardWidget* dashboard = show();
    // deleteLater() only posts a DeferredDelete event, and outside a running event loop nothing
    // deletes the object. Sending those events first makes the count show dialogs that are really
    // kept, not ones still waiting to be deleted.
    const auto live_dialogs = [this] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return page.window()->findChildren<PageDialog*>().size();
    };
    const qsizetype before = live_dialogs();
    for (int opening = 0; opening < 120; ++opening) {
        dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))->click();
        auto* picker = page.window()->findChild<PageDialog*>(QStringLiteral("module_picker"));
        ASSERT_NE(picker, nullptr);
        // Even openings close with the button, odd ones by choosing a module, so both ways of
        // closing are repeated sixty times.
        if (opening % 2 == 0) {
            QPushButton* close = nullptr;
            for (auto* button : picker->findChildren<QPushButton*>()) {
                // The button is found by its Spanish text, which holds because this test leaves
                // the language at its default.
                if (button->text() == QStringLiteral("Cerrar")) {
                    close = button;
                }
            }
            ASSERT_NE(close, nullptr);
            close->click();
        } else {
            // Choosing a module closes the picker too; back home for the next opening.
            picker->findChild<velto::VeltoCard*>(QStringLiteral("picker_card_10"))->click();
            dashboard->change_view(0);
            // Fetched again after the return home, since coming back to route 0 is a point where
            // the dashboard can be replaced.
            dashboard = shown_dashboard();
            ASSERT_NE(dashboard, nullptr);
        }
        // Checked after each opening against the count from before the first, so the test stops at
        // the first dialog that stays behind.
        ASSERT_LE(live_dialogs(), before) << "after opening " << opening;
    }
    EXPECT_TRUE(page.overlay().size() <= 1U) << "only the assistant panel stays in the overlay";
}

// Preferences for one kind of business, with the number, title and target route its priority card
// must show.
struct PriorityCase
{
    // GoogleTest finds this function when it describes a parameter; without it, the failure output
    // would hold the raw bytes of the struct.
    friend void PrintTo(const PriorityCase& row, std::ostream* out)
    {
        *out << row.name;
    }
    const char* name;
    preferences::PreferenceValues preferences;
    const char* value;
    const char* title;
    int route;
};

class DashboardPriority : public DashboardTest, public ::testing::WithParamInterface<PriorityCase>
{
};

// With 4 repairs ready and 7 products low in the fixed figures, the number tells which rule was
// chosen: 4 goes with route 2, 7 with route 3.
TEST_P(DashboardPriority, CardPointsAtTheMostUrgentWorkOfTheBusiness)
{
    const PriorityCase& row = GetParam();
    page_preferences(page).update(row.preferences);
    auto figures = std::make_shared<GatedFigures>();
    // Released before the dashboard exists, so the load passes the gate at once; this test has no
    // interest in the state before the figures arrive.
    figures->release();
    DashboardOptions options;
    options.figures = figures;
    DashboardWidget* dashboard = show(options);
    TRY_ASSERT_EQ(applied, 1);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("priority_value")), QString::fromUtf8(row.value));
    EXPECT_EQ(label_text(dashboard, QStringLiteral("priority_title")), QString::fromUtf8(row.title));
    dashboard->findChild<QPushButton*>(QStringLiteral("priority_open"))->click();
    EXPECT_EQ(page._qor_dashboard_active_route, row.route);
}

// Ready repairs come first wherever the repairs module is in use. Commerce has none, and the last
// case switches the module off in an otherwise default profile; both then point at low stock.
INSTANTIATE_TEST_SUITE_P(BusinessTypes,
    DashboardPriority,
    ::testing::Values(PriorityCase { "Hybrid", {}, "4", "Equipos listos para entregar", 2 },
        PriorityCase {
            "Workshop", { { "business_type", "technical_workshop" } }, "4", "Equipos listos para entregar", 2 },
        PriorityCase { "Commerce", { { "business_type", "general_commerce" } }, "7", "Productos con stock bajo", 3 },
        PriorityCase { "RepairsDisabled",
            { { "business_disabled_modules", json::Array { "repairs" } } },
            "7",
            "Productos con stock bajo",
            3 }),
    [](const auto& row) { return std::string(row.param.name); });

// Hiding is per module: switching off repairs removes card 2 and leaves reception, card 1, in
// place.
TEST_F(DashboardTest, DisabledModuleHidesItsCardOnly)
{
    page_preferences(page).update({ { "business_disabled_modules", json::Array { "repairs" } } });
    DashboardOptions options;
    options.factories[2] = [](Page&, const UserData&) { return new QWidget; };
    DashboardWidget* dashboard = show(std::move(options));
    EXPECT_EQ(dashboard->findChild<QWidget*>(QStringLiteral("quick_card_2")), nullptr);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("quick_card_1")), nullptr);
    dashboard->change_view(2); // a hidden route still opens when asked
    EXPECT_EQ(page._qor_dashboard_active_route, 2);
}

// The controller is made and kept on the page in either case; only starting it depends on a linked
// phone that has not been revoked.
TEST_F(DashboardTest, LinkStartsOnlyWithAnUnrevokedPhone)
{
    auto link = std::make_shared<FakeLink>();
    page.make_local_link_controller = [link] { return link; };
    show();
    EXPECT_EQ(page.qor_local_link_controller, link);
    // Gives a queued start the chance to run, so that the zero below is not just a matter of
    // timing.
    QCoreApplication::processEvents();
    EXPECT_EQ(link->starts.load(), 0);

    link->unrevoked = true;
    // The condition is looked at when a dashboard is built, so the page is cleared and a new
    // dashboard is shown after the phone appears.
    page.clear();
    show();
    TRY_EXPECT_EQ(link->starts.load(), 1);
}

// The logo label exists only while its file does. The first half uses a real image in the
// temporary directory, the second a path where there is no file.
TEST_F(DashboardTest, HeroShowsTheStoreNameAndAnExistingLogo)
{
    const auto logo = data.path() / "logo.png";
    QPixmap square(32, 32);
    square.fill(Qt::red);
    ASSERT_TRUE(square.save(QString::fromStdString(logo.string())));
    page_preferences(page).update({ { "store_name", "Taller Central" }, { "brand_logo_path", logo.string() } });
    DashboardWidget* dashboard = show();
    EXPECT_EQ(label_text(dashboard, QStringLiteral("dashboard_store_name")), QStringLiteral("Taller Central"));
    EXPECT_NE(dashboard->findChild<QLabel*>(QStringLiteral("dashboard_logo")), nullptr);

    // A changed logo path counts as a visual change, so on the home page it rebuilds at once and
    // the new dashboard has to be fetched.
    page_preferences(page).update({ { "brand_logo_path", (data.path() / "missing.png").string() } });
    DashboardWidget* rebuilt = shown_dashboard();
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->findChild<QLabel*>(QStringLiteral("dashboard_logo")), nullptr);
}

// Compares the rectangles of the drawn nodes with the rectangle of the tagline's text at three
// window widths, since both the layout and the circuit's geometry depend on the size.
TEST_F(DashboardTest, CircuitNodesStayOffTheTagline)
{
    page.window()->show();
    for (const int width : { 800, 1280, 1920 }) {
        page.clear();
        page.set_window_size(width, 700, 800, 600);
        DashboardWidget* dashboard = show();
        (void)sideways_problems(page.window(), width); // lets the layout settle
        auto* circuit = dashboard->findChild<QWidget*>(QStringLiteral("velto_circuit_background"));
        ASSERT_NE(circuit, nullptr);
        // Computed from the widget's size after layout, so the rectangles match what that size
        // draws. Their coordinates start at the circuit's own corner.
        const velto::CircuitGeometry geometry = velto::circuit_geometry(circuit->width(), circuit->height());
        for (const char* name : { "dashboard_tagline" }) {
            auto* label = dashboard->findChild<QLabel*>(QString::fromLatin1(name));
            ASSERT_NE(label, nullptr);
            // A label can be wider than its text, and the empty remainder may lie over a node.
            // Taking the smaller of the two widths limits the check to the part with letters: a
            // 600 pixel label with a 250 pixel text is checked over 250.
            const int text_width = std::min(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
            // The circuit lies under the hero's content, a sibling: both are placed in window coordinates.
            const QRect text(label->mapTo(page.window(), QPoint(0, 0)), QSize(text_width, label->height()));
            const QPoint origin = circuit->mapTo(page.window(), QPoint(0, 0));
            for (const QRect& drawn : geometry.nodes) {
                const QRect node = drawn.translated(origin);
                EXPECT_FALSE(node.intersects(text))
                    << name << " at width " << width << " meets the node at " << node.x() << "," << node.y();
            }
        }
    }
    page.window()->hide();
}

// The link is optional for the dashboard: an exception from the factory leaves the page without a
// controller, and the home page is built all the same.
TEST_F(DashboardTest, ControllerThatCannotBeMadeStillShowsTheDashboard)
{
    page.make_local_link_controller = []() -> std::shared_ptr<LinkControl> { throw OSError("sin permisos"); };
    DashboardWidget* dashboard = show();
    EXPECT_FALSE(page.qor_local_link_controller);
    EXPECT_NE(dashboard->findChild<QWidget*>(QStringLiteral("dashboard_hero")), nullptr);
}

// -------------------------------------------------------------------------------------------------------
// Settings

struct LookChangeCase
{
    const char* name;
    const char* dropdown;
    const char* value;
    const char* module_title;
    const char* lock_tooltip;
    // Owned as a string because it is taken from a palette at run time and not from a literal.
    std::string canvas;
};

class SettingsLookChange : public DashboardTest, public ::testing::WithParamInterface<LookChangeCase>
{
};

// Settings is the module where a visual change does not wait for the return home. The dashboard is
// rebuilt on route 5, with nothing left pending, so that the user sees the choice take effect,
// header and page background included.
TEST_P(SettingsLookChange, RebuildsTheWholeScreenHeaderIncluded)
{
    const LookChangeCase& row = GetParam();
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    auto* choice = dashboard->findChild<QComboBox*>(QString::fromLatin1(row.dropdown));
    ASSERT_NE(choice, nullptr);
    // The entry is found by its data and not by its position, so the order of the list may change
    // without touching the test.
    choice->setCurrentIndex(choice->findData(QString::fromLatin1(row.value)));
    // The drop-down that reports the change belongs to the dashboard being replaced, so the test
    // allows the swap to come later and waits for it. From here on dashboard and choice may be
    // gone.
    TRY_ASSERT_TRUE(shown_dashboard() != dashboard && shown_dashboard() != nullptr);
    DashboardWidget* rebuilt = shown_dashboard();
    EXPECT_EQ(page._qor_dashboard_active_route, 5);
    EXPECT_FALSE(page._qor_dashboard_refresh_pending);
    EXPECT_EQ(label_text(rebuilt, QStringLiteral("module_title")), QString::fromUtf8(row.module_title));
    EXPECT_EQ(rebuilt->findChild<QToolButton*>(QStringLiteral("lock_button"))->toolTip(),
        QString::fromUtf8(row.lock_tooltip));
    EXPECT_EQ(page.bgcolor(), row.canvas);
    // The rebuilt drop-down must have the new value selected, which shows that it was read back
    // from the preferences.
    auto* again = rebuilt->findChild<QComboBox*>(QString::fromLatin1(row.dropdown));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->currentData().toString(), QString::fromLatin1(row.value));
}

// Each row changes one setting and leaves the other at its default: the language row still expects
// the dark background, the theme row still expects Spanish texts.
INSTANTIATE_TEST_SUITE_P(Choices,
    SettingsLookChange,
    ::testing::Values(
        LookChangeCase {
            "Language", "settings_language", "fr", "Paramètres", "Verrouiller", velto::palette_for("dark").canvas },
        LookChangeCase {
            "Theme", "settings_theme", "light", "Ajustes", "Bloquear", velto::palette_for("light").canvas }),
    [](const auto& row) { return std::string(row.param.name); });

// The choice is written to two places, the preferences and the page's own storage under
// "cfg_language", and both must hold the same code.
TEST_F(DashboardTest, SettingsLanguageIsStoredAndMirrored)
{
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    auto* languages = dashboard->findChild<QComboBox*>(QStringLiteral("settings_language"));
    languages->setCurrentIndex(languages->findData(QStringLiteral("pt-BR")));
    EXPECT_EQ(page_preferences(page).get("language"), json::Value("pt-BR"));
    EXPECT_EQ(page.storage_text("cfg_language"), "pt-BR");
}

// Covers three things with one link: a linked phone's name, an error during the lookup shown as no
// phone, and a start button that ignores repeated presses.
TEST_F(DashboardTest, SettingsShowsTheLinkedPhoneAndCountsErrorsAsNoAccess)
{
    auto link = std::make_shared<FakeLink>();
    link->device = "Pixel de Ana";
    page.qor_local_link_controller = link;
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    TRY_EXPECT_EQ(label_text(dashboard, QStringLiteral("settings_link_status")),
        QStringLiteral("Teléfono vinculado: Pixel de Ana"));
    // Changed only after the first answer has appeared, so the lookup that read the name is done.
    // From now on the fake throws instead of giving a name.
    link->device.reset();
    dashboard->change_view(5);
    TRY_EXPECT_EQ(
        label_text(dashboard, QStringLiteral("settings_link_status")), QStringLiteral("Sin teléfono vinculado"));
    // A second press before the first start runs asks for nothing more.
    auto* start = dashboard->findChild<QPushButton*>(QStringLiteral("settings_start_link"));
    start->click();
    EXPECT_FALSE(start->isEnabled());
    // click() on a disabled button does nothing in Qt; that is what keeps the count at 1.
    start->click();
    TRY_EXPECT_EQ(link->starts.load(), 1);
    // Runs whatever is still queued, so that a second start, had one been asked for, would be
    // counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(link->starts.load(), 1);
    EXPECT_TRUE(start->isEnabled());
}

// An empty failure means that the start throws nothing; status_after is what the link reports once
// the start has returned.
struct LinkStartCase
{
    const char* name;
    const char* failure;
    const char* status_after;
    const char* message;
};

class SettingsLinkStart : public DashboardTest, public ::testing::WithParamInterface<LinkStartCase>
{
};

// The message must come from what happened and not from the press itself, so it depends on both
// the exception and the status read afterwards.
TEST_P(SettingsLinkStart, TheMessageFollowsTheRealOutcome)
{
    const LinkStartCase& row = GetParam();
    auto link = std::make_shared<FakeLink>();
    link->device = "Pixel de Ana";
    link->start_failure = row.failure;
    link->status = row.status_after;
    page.qor_local_link_controller = link;
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    dashboard->findChild<QPushButton*>(QStringLiteral("settings_start_link"))->click();
    TRY_EXPECT_EQ(page.snack_text(), QString::fromUtf8(row.message));
    EXPECT_EQ(link->starts.load(), 1);
}

// The last row is the subtle one: the start throws nothing, yet the status is "stopped", so
// success must not be announced. In the second row the reason from the exception follows the fixed
// opening words.
INSTANTIATE_TEST_SUITE_P(Outcomes,
    SettingsLinkStart,
    ::testing::Values(LinkStartCase { "Started", "", "running", "Local Link iniciado" },
        LinkStartCase { "StartFailed",
            "No se pudo abrir el puerto 8765",
            "error",
            "No se pudo iniciar Local Link: No se pudo abrir el puerto 8765" },
        LinkStartCase { "NothingRuns", "", "stopped", "Local Link no se inició" }),
    [](const auto& row) { return std::string(row.param.name); });

// With UnavailableLinkController in place the button can still be pressed and answers with a
// reason. Both the opening words and the reason must be in English, not just the first.
TEST_F(DashboardTest, SettingsWithoutTheLinkServiceSaysItIsUnavailable)
{
    page.qor_local_link_controller = std::make_shared<UnavailableLinkController>();
    page_preferences(page).update({ { "language", "en" } });
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    dashboard->findChild<QPushButton*>(QStringLiteral("settings_start_link"))->click();
    TRY_EXPECT_EQ(page.snack_text(),
        QStringLiteral("Local Link could not start: QOR Local Link is not available in this version"));
}

// A business type and the modules switched off in addition, with the exact list of names that
// settings must show for them.
struct HiddenModulesCase
{
    const char* name;
    const char* business_type;
    std::vector<std::string> disabled;
    const char* language;
    const char* shown;
};

class SettingsHiddenModules : public DashboardTest, public ::testing::WithParamInterface<HiddenModulesCase>
{
};

TEST_P(SettingsHiddenModules, NamesEveryHiddenModuleInTheLanguage)
{
    const HiddenModulesCase& row = GetParam();
    // The preference takes a JSON array, so the names are converted one by one; an empty list
    // stays an empty array.
    json::Array disabled;
    for (const auto& module : row.disabled) {
        disabled.emplace_back(module);
    }
    page_preferences(page).update({ { "business_type", row.business_type },
        { "business_disabled_modules", std::move(disabled) },
        { "language", row.language } });
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    EXPECT_EQ(label_text(dashboard, QStringLiteral("settings_business_7")), QString::fromUtf8(row.shown));
}

// The names are given in a fixed order and not as stored: "warranties, repairs" is shown as
// "Workshop, Warranties". The French row has no disabled modules, so its five names come from the
// business type alone.
INSTANTIATE_TEST_SUITE_P(Profiles,
    SettingsHiddenModules,
    ::testing::Values(HiddenModulesCase { "NoneHidden", "hybrid", {}, "es", "Ninguno" },
        HiddenModulesCase { "DisabledByThePhone", "hybrid", { "warranties", "repairs" }, "en", "Workshop, Warranties" },
        HiddenModulesCase { "HiddenByTheBusinessType",
            "general_commerce",
            {},
            "fr",
            "Réception, Atelier, Statuts, Garanties, Vistrel" }),
    [](const auto& row) { return std::string(row.param.name); });

// Looks at pixels, because a style sheet can make the arrow vanish while the widget and its
// properties stay correct.
TEST_F(DashboardTest, DropDownsShowAnArrow)
{
    page.window()->show();
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    (void)sideways_problems(page.window(), page.window()->width());
    for (const char* name : { "settings_language", "settings_theme" }) {
        auto* dropdown = dashboard->findChild<QComboBox*>(QString::fromLatin1(name));
        ASSERT_NE(dropdown, nullptr);
        const QImage shot = dropdown->grab().toImage();
        // Sampled near the left edge at half height, as the plain background with which the right
        // end is compared.
        const QColor fill = shot.pixelColor(5, shot.height() / 2);
        // Sum of the differences in red, green and blue, from 0 for equal colours to 765 for black
        // against white.
        auto distance = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        // Pixels well off the field's fill at the right end, where no text reaches: the arrow.
        int drawn = 0;
        // Covers a strip 30 pixels wide and leaves out the outer 4 pixels, so that the border is
        // not taken for the arrow.
        for (int x = shot.width() - 34; x < shot.width() - 4; ++x) {
            for (int y = 4; y < shot.height() - 4; ++y) {
                // The comparison adds 1 or 0. A pixel of (90, 90, 90) on a fill of (20, 20, 20)
                // has a distance of 210 and counts; faint edges at 150 or less do not.
                drawn += distance(shot.pixelColor(x, y), fill) > 150;
            }
        }
        EXPECT_GT(drawn, 10) << name;
    }
    page.window()->hide();
}

// The typed name must reach the preferences once the save button is pressed, and the user gets a
// confirmation.
TEST_F(DashboardTest, SettingsSavesTheAssistantOptions)
{
    DashboardWidget* dashboard = show();
    dashboard->change_view(5);
    auto* name = dashboard->findChild<QLineEdit*>(QStringLiteral("settings_assistant_name"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("Rari"));
    dashboard->findChild<QPushButton*>(QStringLiteral("settings_save_assistant"))->click();
    EXPECT_EQ(page_preferences(page).get("assistant_name"), json::Value("Rari"));
    EXPECT_EQ(page.snack_text(), QStringLiteral("Ajustes guardados"));
}

} // namespace
} // namespace qor::ui

#include "core/preferences/locales.hpp"

namespace qor::ui {
namespace {

// Builds the home page, the picker and routes 1 to 15 with a translation source that records what
// it is asked for, then looks up each recorded text in the tables of the three languages. A new
// text in these screens without a translation fails here and is named in the message.
TEST_F(DashboardTest, EveryTextTheScreensTranslateHasAllThreeTranslations)
{
    struct Seen
    {
        std::set<std::string> texts;
        std::mutex mutex;
    };
    // Shared with the translation source, which screens' late work may still call after this body ends.
    const auto recorded = std::make_shared<Seen>();
    // Record every Spanish text the controls pass through translation while they are built.
    set_translation_source([] { return std::string("en"); },
        [recorded](std::string_view text, std::string_view language) {
            // Translation can be asked for from a worker as well, so the set is changed only under
            // the lock.
            std::lock_guard lock(recorded->mutex);
            recorded->texts.emplace(text);
            // Passes the text on to the real lookup, so the screens are built as they would be
            // without the recording.
            return preferences::tr_source(text, language);
        });
    // The screens that work on the database get one, so that their texts are built and checked too.
    qor::testing::ScopedEnv data_dir("QOR_RARORIVE_DATA_DIR", data.path().string());
    page.qor_database = std::make_shared<persistence::Database>(
        (data.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream init_log;
    page.qor_database->init_db(init_log);
    // Comes after the recording source and the database are in place; texts translated before that
    // would be missing from the set.
    DashboardWidget* dashboard = show();
    dashboard->findChild<QPushButton*>(QStringLiteral("open_module_picker"))->click();
    for (int route = 1; route <= 15; ++route) {
        dashboard->change_view(route);
    }
    // Late results may translate further texts, so the workers are finished and their results
    // delivered before the set is read.
    worker_pool().waitForDone();
    QCoreApplication::processEvents();
    std::set<std::string> seen;
    {
        std::lock_guard lock(recorded->mutex);
        // Copied under the lock, so the long comparison below works on its own set and holds up
        // nobody.
        seen = recorded->texts;
    }

    // Names, brands and data: shown as they are in every language.
    const std::set<std::string> untranslated { "QOR VELTO PROFESSIONAL",
        "QOR Assistant",
        "QOR Bot",
        // Two of the assistant's chips keep their Spanish label in every language.
        "Comparar mes",
        "Quién debe",
        "Vistrel",
        "Español",
        "English",
        "Français",
        "Português (Brasil)",
        "Mi negocio" };
    const auto& tables = preferences::translation_tables();
    for (const std::string language : { "en", "fr", "pt-BR" }) {
        const auto sources = tables.sources(language);
        const std::set<std::string> known(sources.begin(), sources.end());
        for (const auto& text : seen) {
            // Dates such as "04/03" are built from the calendar and cannot be in a table: five
            // characters with a slash at index 2.
            const bool is_label = text.size() == 5 && text[2] == '/'; // a "dd/MM" chart label
            // The dash is the placeholder for a figure that has not arrived, the same in each
            // language.
            if (untranslated.count(text) == 0 && !is_label && text != "—") {
                EXPECT_TRUE(known.count(text) == 1) << language << " lacks \"" << text << "\"";
            }
        }
    }
    // Guards against an empty success: if the recording were not called, the loops above would
    // have nothing to check and would pass.
    EXPECT_GT(seen.size(), 60U);
}

} // namespace
} // namespace qor::ui
