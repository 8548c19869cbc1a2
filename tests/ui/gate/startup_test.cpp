#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/page.hpp"
#include "ui/startup.hpp"

namespace qor::ui {
namespace {

using testing::FakeController;
using testing::FakeRegistry;
using testing::ScopedLogCapture;

/// Start-up work that records where it ran and fails where the test says.
class FakeServices final : public StartupServices
{
public:
    std::string failing_step;
    std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
    std::shared_ptr<FakeRegistry> registry = std::make_shared<FakeRegistry>();
    std::atomic<bool> worked_on_ui_thread { false };
    std::atomic<bool> init_started { false };
    std::shared_future<void> init_release;
    /// When set, the controller reports 2000 records seeded and waits for it.
    std::shared_future<void> seed_release;

    void init_db() override
    {
        step("init_db");
        init_started = true;
        if (init_release.valid()) {
            init_release.wait();
        }
    }
    [[nodiscard]] UserData get_or_create_local_user() override
    {
        step("local_user");
        UserData user;
        user.username = "admin";
        return user;
    }
    [[nodiscard]] std::shared_ptr<local_link::LinkedDeviceRegistry> make_device_store() override
    {
        step("device_store");
        return registry;
    }
    [[nodiscard]] std::shared_ptr<LocalLinkControllerApi> make_controller(
        std::shared_ptr<local_link::LinkedDeviceRegistry>,
        std::shared_ptr<preferences::PreferenceStore>,
        std::function<void(std::int64_t)> seed_progress) override
    {
        step("controller");
        if (seed_release.valid()) {
            seed_progress(2000);
            seed_release.wait();
        }
        return controller;
    }
    [[nodiscard]] QWidget* make_dashboard(Page&, const UserData&) override
    {
        return new QLabel(QStringLiteral("dashboard"));
    }

private:
    void step(const std::string& name)
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            worked_on_ui_thread = true;
        }
        if (name == failing_step) {
            throw DatabaseError("unable to open database file");
        }
    }
};

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        page = std::make_unique<Page>(data.path() / "client_storage.json");
        page->window()->show();
        options.first_status_pause = std::chrono::milliseconds(1);
        options.gate_monitor_period = std::chrono::milliseconds(10);
        options.screen_timings.start_delay = std::chrono::milliseconds(1);
        options.screen_timings.monitor_period = std::chrono::milliseconds(5);
    }
    void TearDown() override
    {
        page.reset();
        QCoreApplication::processEvents();
    }

    [[nodiscard]] QString shown() const
    {
        const auto controls = page->controls();
        return controls.empty() ? QString() : controls.front()->objectName();
    }

    /// Starts and waits for the outcome; nullopt when it never came.
    std::optional<bool> run(StartupSequence& sequence)
    {
        std::optional<bool> outcome;
        sequence.start([&outcome](bool ok) { outcome = ok; });
        (void)QTest::qWaitFor([&outcome] { return outcome.has_value(); }, 5000);
        return outcome;
    }

    qor::testing::TempDataDir data;
    std::unique_ptr<Page> page;
    StartupOptions options;
};

TEST_F(StartupTest, ReachesTheAccessScreenWithTheDatabaseWorkOffTheUiThread)
{
    for (const char* key : OBSOLETE_CLIENT_STORAGE_KEYS) {
        page->client_storage().set(key, json::Value("viejo"));
    }
    page->client_storage().set("cfg_currency_code", json::Value("DOP"));
    auto services = std::make_shared<FakeServices>();
    ScopedLogCapture log(logging::LOGGER_NAME);
    auto* sequence = new StartupSequence(*page, services, options);

    EXPECT_EQ(run(*sequence), std::optional<bool>(true));
    EXPECT_EQ(shown(), QStringLiteral("activation_view"));
    EXPECT_FALSE(services->worked_on_ui_thread);
    EXPECT_EQ(page->qor_local_link_controller, services->controller);
    EXPECT_TRUE(services->controller->mobile_settings_handler);
    EXPECT_TRUE(services->controller->pairing_handler);
    EXPECT_EQ(services->controller->lock_calls, 1);
    ASSERT_TRUE(page->qor_lock_dashboard);
    EXPECT_EQ(page->window()->windowTitle(), QStringLiteral("QOR Rarorive - Windows"));
    EXPECT_EQ(page->window()->minimumSize(), QSize(800, 600));
    // The window opens wholly on the screen's free area, smaller than its usual 1200x800 here.
    const QRect available = page->window()->screen()->availableGeometry();
    EXPECT_TRUE(available.size().expandedTo(page->window()->size()) == available.size())
        << page->window()->width() << "x" << page->window()->height() << " on " << available.width() << "x"
        << available.height();
    // The window carries the program's icon, with the small taskbar size among its sizes.
    EXPECT_FALSE(page->window()->windowIcon().isNull());
    EXPECT_TRUE(page->window()->windowIcon().availableSizes().contains(QSize(16, 16)));
    for (const char* key : OBSOLETE_CLIENT_STORAGE_KEYS) {
        EXPECT_FALSE(page->client_storage().get(key).has_value()) << key;
    }
    EXPECT_TRUE(page->client_storage().get("cfg_currency_code").has_value());
    EXPECT_TRUE(log.capture->contains("QOR Rarorive 26.4.11 startup"));
    EXPECT_TRUE(log.capture->contains("Application UI loaded"));

    // A store-settings push reaches the gate's copy of the local user.
    local_link::MobileProfileUpdate update;
    update.store_name = "Celulares Ana";
    services->controller->mobile_settings_handler(update);
    EXPECT_EQ(sequence->gate()->local_user().store_name, "Celulares Ana");
}

TEST_F(StartupTest, ShowsTheStatusWhileTheDatabaseIsPreparedInTheStoredLanguage)
{
    page_preferences(*page).set("language", json::Value("en"));
    auto services = std::make_shared<FakeServices>();
    std::promise<void> release;
    services->init_release = release.get_future().share();
    auto* sequence = new StartupSequence(*page, services, options);
    std::optional<bool> outcome;
    sequence->start([&outcome](bool ok) { outcome = ok; });
    auto* status = page->window()->findChild<QLabel*>(QStringLiteral("startup_status"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Starting system..."));

    TRY_ASSERT_TRUE(services->init_started.load());
    // The event loop keeps running while the database work waits.
    TRY_EXPECT_EQ(status->text(), QStringLiteral("Conectando base de datos..."));
    EXPECT_FALSE(outcome.has_value());
    release.set_value();
    TRY_ASSERT_EQ(outcome, std::optional<bool>(true));
    EXPECT_EQ(page->window()->windowTitle(), QStringLiteral("QOR Rarorive - Windows"));
}

TEST_F(StartupTest, ShowsHowManyRecordsAreSeededWhileTheLinkObjectsAreBuilt)
{
    auto services = std::make_shared<FakeServices>();
    std::promise<void> release;
    services->seed_release = release.get_future().share();
    auto* sequence = new StartupSequence(*page, services, options);
    std::optional<bool> outcome;
    sequence->start([&outcome](bool ok) { outcome = ok; });
    auto* status = page->window()->findChild<QLabel*>(QStringLiteral("startup_status"));
    ASSERT_NE(status, nullptr);
    TRY_EXPECT_EQ(status->text(), QStringLiteral("Preparando la sincronización: 2000 registros..."));
    EXPECT_FALSE(outcome.has_value());
    release.set_value();
    TRY_ASSERT_EQ(outcome, std::optional<bool>(true));
}

class StartupFailure : public StartupTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(StartupFailure, EndsOnTheFatalScreen)
{
    auto services = std::make_shared<FakeServices>();
    services->failing_step = GetParam();
    ScopedLogCapture log(logging::LOGGER_NAME);
    auto* sequence = new StartupSequence(*page, services, options);

    EXPECT_EQ(run(*sequence), std::optional<bool>(false));
    EXPECT_EQ(shown(), QStringLiteral("fatal_screen"));
    EXPECT_EQ(page->bgcolor(), FATAL_BACKGROUND);
    EXPECT_EQ(
        page->window()->findChild<QLabel*>(QStringLiteral("fatal_title"))->text(), QStringLiteral("Error crítico"));
    EXPECT_EQ(page->window()->findChild<QWidget*>(QStringLiteral("activation_view")), nullptr);
    EXPECT_TRUE(log.capture->contains("Fatal startup failure"));
    EXPECT_FALSE(log.capture->contains("Application UI loaded"));
    EXPECT_EQ(services->controller->lock_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps,
    StartupFailure,
    ::testing::Values("init_db", "local_user", "device_store", "controller"),
    [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

} // namespace
} // namespace qor::ui
