/*
 * Drives an AccessGate over a fake registry and a fake controller, and checks which screen the
 * page shows as access is granted, kept, withdrawn or refused. The fixture gives the gate
 * millisecond timings, so a test changes a fake and then waits for the shown screen to follow.
 * show_activation locks the controller and puts up the access screen, an accepted unlock leads to
 * the dashboard, and a lock or a failed check leads back. access_generation tells a replaced
 * screen from one that merely stayed, and lock_calls tells how often the session was locked. Some
 * tests swap in a gate that builds the real DashboardView.
 */
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"
#include "ui/access_gate.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/gate/gate_fakes.hpp"
#include "ui/page.hpp"

namespace qor::ui {
namespace {

using testing::FakeController;
using testing::FakeRegistry;

// The base SetUp runs first because the gate is built on its page and registry. Teardown goes the
// other way: the gate is released while the page still exists.
class AccessGateTest : public testing::GatePageTest
{
protected:
    void SetUp() override
    {
        GatePageTest::SetUp();

        AccessGateSetup setup;
        // The starting user has an old name and a phone, while stored_user below has a new name,
        // an address and no phone. A dashboard given the wrong record therefore shows it in each
        // of these fields.
        setup.local_user = std::make_shared<UserData>();
        setup.local_user->store_name = "Tienda vieja";
        setup.local_user->store_phone = "809-000-0000";
        setup.device_store = registry;
        setup.preferences = page->_qor_preference_store;
        // Reads the member when called, so a test can still change stored_user after SetUp.
        setup.reload_local_user = [this] {
            ++user_reloads;
            return stored_user;
        };
        // Throws before it records the user or raises the count, so a failed build leaves
        // dashboard_user and dashboards_built as they were.
        setup.make_dashboard = [this](Page&, const UserData& user) -> QWidget* {
            if (dashboard_failure) {
                throw RuntimeError(dashboard_failure);
            }
            dashboard_user = user;
            auto* dashboard = new QLabel(QStringLiteral("dashboard"));
            // shown() is compared with this object name, so the plain label passes for a
            // dashboard.
            dashboard->setObjectName(QStringLiteral("dashboard_view"));
            ++dashboards_built;
            return dashboard;
        };
        setup.monitor_period = std::chrono::milliseconds(10);
        setup.screen_timings.start_delay = std::chrono::milliseconds(1);
        setup.screen_timings.monitor_period = std::chrono::milliseconds(5);
        setup.screen_timings.confirm_pause = std::chrono::milliseconds(1);
        gate = std::make_shared<AccessGate>(*page, setup);
        // The lambda looks up the gate member at each call. A test that puts another gate there is
        // locked through the new one without setting the hook again.
        page->qor_lock_dashboard = [this] { gate->show_activation(); };
        stored_user.store_name = "Tienda nueva";
        stored_user.store_address = "Calle 1";
    }

    void TearDown() override
    {
        gate.reset();
        GatePageTest::TearDown();
    }

    /// Shows the access screen and lets the phone unlock it.
    void unlock_to_dashboard()
    {
        gate->show_activation();
        // The flag is raised after show_activation because showing the access screen locks the
        // controller and would clear it again.
        controller->unlocked = true;
        TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_view"));
    }

    /// Every access monitor of the page, its window included.
    [[nodiscard]] std::vector<QTimer*> monitors() const
    {
        std::vector<QTimer*> found;
        for (QTimer* timer : page->findChildren<QTimer*>(QStringLiteral("access_monitor"))) {
            found.push_back(timer);
        }
        // findChildren searches the whole tree below an object, so a timer that both searches
        // reach is listed twice. A count of 1 therefore means one timer, reached by one search.
        for (QTimer* timer : page->window()->findChildren<QTimer*>(QStringLiteral("access_monitor"))) {
            found.push_back(timer);
        }
        return found;
    }
    // Counts active timers only. A stopped monitor can still be in the list, which lets a test
    // fire it by hand after the lock.
    [[nodiscard]] int running_monitors() const
    {
        int running = 0;
        for (const QTimer* timer : monitors()) {
            running += timer->isActive() ? 1 : 0;
        }
        return running;
    }

    std::shared_ptr<AccessGate> gate;
    // The record that reload_local_user hands out, as opposed to the user the gate was set up
    // with.
    UserData stored_user;
    // Empty until the fixture's factory has built a dashboard.
    std::optional<UserData> dashboard_user;
    // Null lets the factory build; any other value becomes the message of the RuntimeError it
    // throws.
    const char* dashboard_failure = nullptr;
    int dashboards_built = 0;
    int user_reloads = 0;
};

// Each place is filled before the lock, so finding it empty afterwards is the lock's work and not
// its initial state.
TEST_F(AccessGateTest, LockClearsEverythingPrivateTheDashboardLeft)
{
    // The unlock needs a linked phone that is not revoked; without one the gate shows another
    // access screen.
    registry->add("p1", "Pixel");
    unlock_to_dashboard();
    int cleanups = 0;
    // Throws on purpose: the checks after it pass only if a failing cleanup does not stop the rest
    // of the clearing. The hook must also be gone afterwards, so that it cannot run a second time.
    page->_qor_active_view_cleanup = [&cleanups] {
        ++cleanups;
        throw RuntimeError("cleanup failed");
    };
    page->_qor_dashboard_active_route = 7;
    page->_qor_dashboard_refresh_pending = true;
    // The same label is both an overlay and the assistant view, so the lock has to empty the
    // overlay list and the separate pointer.
    auto* panel = new QLabel(QStringLiteral("assistant"));
    page->append_overlay(panel);
    page->qor_assistant_view = panel;
    page->set_floating_action_button(new QPushButton(QStringLiteral("+")));
    page->on_qor_preferences_changed = [](const preferences::PreferenceValues&, const json::Object&) {};
    page->show_snack(QStringLiteral("Guardado"));
    // Read after the unlock, which itself moved the generation on. From here the lock may add
    // exactly one to the generation and one to the lock count.
    const auto generation = gate->access_generation();
    const int locks = controller->lock_calls;

    page->qor_lock_dashboard();

    EXPECT_EQ(cleanups, 1);
    EXPECT_FALSE(page->_qor_active_view_cleanup);
    EXPECT_EQ(page->_qor_dashboard_active_route, 0);
    EXPECT_FALSE(page->_qor_dashboard_refresh_pending);
    EXPECT_EQ(controller->lock_calls, locks + 1);
    EXPECT_FALSE(controller->unlocked);
    EXPECT_TRUE(page->overlay().empty());
    EXPECT_TRUE(page->qor_assistant_view.isNull());
    EXPECT_EQ(page->floating_action_button(), nullptr);
    EXPECT_FALSE(page->on_qor_preferences_changed);
    EXPECT_TRUE(page->snack_text().isEmpty());
    EXPECT_EQ(gate->access_generation(), generation + 1);
    EXPECT_EQ(shown(), QStringLiteral("activation_view"));
}

TEST_F(AccessGateTest, UnlockOpensTheDashboardWithTheFreshStoreIdentity)
{
    registry->add("p1", "Pixel");
    gate->show_activation();
    // This number stands for the access screen now open. If it is 4, the dashboard takes 5, and a
    // later callback that still carries 4 is out of date.
    const auto access_generation = gate->access_generation();
    controller->unlocked = true;
    TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_view"));
    EXPECT_EQ(gate->access_generation(), access_generation + 1);
    ASSERT_TRUE(dashboard_user.has_value());
    EXPECT_EQ(dashboard_user->store_name, "Tienda nueva");
    EXPECT_EQ(dashboard_user->store_address, "Calle 1");
    EXPECT_EQ(dashboard_user->store_phone, std::nullopt) << "a field the fresh record lacks is copied as none";
    // Waits instead of checking at once, since the dashboard can be on show before this call has
    // been made.
    TRY_ASSERT_EQ(controller->ensure_started_calls, 1);

    // The same access screen's callback arriving again belongs to a replaced screen.
    gate->show_dashboard(access_generation);
    // Both values stay put: the outdated generation is turned away before a dashboard is built or
    // a new number is taken.
    EXPECT_EQ(dashboards_built, 1);
    EXPECT_EQ(gate->access_generation(), access_generation + 1);
}

// Calls show_dashboard directly with the current generation, so the refusal is due to the registry
// and not to an outdated callback.
TEST_F(AccessGateTest, UnlockWithoutAUsableLinkShowsANewAccessScreen)
{
    struct Row
    {
        const char* name;
        std::function<void(FakeRegistry&)> arrange;
    };
    for (const Row& row : { Row { "NoPhone", [](FakeRegistry&) {} }, Row { "RevokedPhone", [](FakeRegistry& r) {
                                                                              r.add("p1", "Pixel");
                                                                              r.revoke("p1");
                                                                          } } }) {
        SCOPED_TRACE(row.name);
        // Drops the rows of the previous pass, so that each case starts with no phones.
        registry->rows.clear();
        row.arrange(*registry);
        gate->show_activation();
        const auto generation = gate->access_generation();
        const int locks = controller->lock_calls;
        // With the session itself unlocked, the lack of a usable phone is the sole ground for
        // refusal.
        controller->unlocked = true;
        gate->show_dashboard(generation);
        EXPECT_EQ(dashboards_built, 0);
        // One step, from 4 to 5 for example: the phone is checked before the dashboard takes a
        // number, so only the new access screen counts. A dashboard that fails while being built
        // costs two steps.
        EXPECT_EQ(gate->access_generation(), generation + 1);
        EXPECT_EQ(controller->lock_calls, locks + 1);
        EXPECT_FALSE(controller->unlocked);
        EXPECT_EQ(controller->ensure_started_calls, 0);
    }
}

TEST_F(AccessGateTest, MonitorLocksBackWhenAccessEnds)
{
    struct Row
    {
        const char* name;
        std::function<void(FakeController&, FakeRegistry&)> end_access;
    };
    // Each row ends access in one way and leaves the rest intact. In the last two the controller
    // still says unlocked, so finding it locked at the end shows that the gate did it.
    for (const Row& row : { Row { "SessionLocked", [](FakeController&c, FakeRegistry&) { c.unlocked = false; } },
             Row { "PhoneRevoked", [](FakeController&, FakeRegistry&r) { r.revoke("p1"); } },
             Row { "RegistryFails", [](FakeController&, FakeRegistry&r) {
                      // A registry that cannot be read counts as lost access: the gate locks
                      // instead of keeping the dashboard on the last known answer.
                      r.list_failure = [] { throw DatabaseError("disk I/O error"); };
                  } } }) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the phone revoked by an earlier row has to go before p1
        // is linked afresh.
        registry->rows.clear();
        registry->list_failure = nullptr;
        registry->add("p1", "Pixel");
        unlock_to_dashboard();
        // Without waiting for more checks, the dashboard might seem to stay only because the
        // monitor had not run yet. With 6 checks so far, the wait ends at 8.
        const int checks = controller->unlock_checks;
        TRY_ASSERT_TRUE(controller->unlock_checks >= checks + 2); // two passes of the monitor
        EXPECT_EQ(shown(), QStringLiteral("dashboard_view")) << "access still granted: the dashboard stays";
        registry->list_failure = nullptr;
        row.end_access(*controller, *registry);
        TRY_ASSERT_EQ(shown(), QStringLiteral("activation_view"));
        EXPECT_FALSE(controller->unlocked);
        registry->list_failure = nullptr;
    }
}

TEST_F(AccessGateTest, LockStopsTheMonitor)
{
    registry->add("p1", "Pixel");
    unlock_to_dashboard();
    ASSERT_EQ(running_monitors(), 1);
    page->qor_lock_dashboard();
    // Taken after the lock, so that whatever the fired monitors do on top of it would show as a
    // difference.
    const auto generation = gate->access_generation();
    const int locks = controller->lock_calls;
    EXPECT_EQ(running_monitors(), 0) << "the access screen shown by the lock stays, with its offer";
    // Firing by hand imitates a timeout that arrives after the lock. It must neither lock again
    // nor replace the access screen, which would throw away the offer made there. With no monitors
    // left the loop does nothing, which is just as good.
    for (QTimer* monitor : monitors()) {
        testing::fire(*monitor);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(gate->access_generation(), generation);
    EXPECT_EQ(controller->lock_calls, locks);
    EXPECT_EQ(shown(), QStringLiteral("activation_view"));
}

// Uses the real DashboardView, because the fixture's label neither listens to preference changes
// nor rebuilds itself.
TEST_F(AccessGateTest, OneMonitorWatchesTheSessionHoweverTheDashboardIsRebuilt)
{
    registry->add("p1", "Pixel");
    AccessGateSetup setup;
    setup.local_user = std::make_shared<UserData>();
    setup.device_store = registry;
    setup.preferences = page->_qor_preference_store;
    setup.reload_local_user = [this] { return stored_user; };
    setup.make_dashboard = [](Page& shown_page, const UserData& user) -> QWidget* {
        DashboardOptions options;
        // The routes that the rows below open get a plain label, which keeps real modules out of
        // the test.
        for (const int route : { 3, 5 }) {
            options.factories[route] = [](Page&, const UserData&) -> QWidget* {
                return new QLabel(QStringLiteral("módulo"));
            };
        }
        return DashboardView(shown_page, user, std::move(options));
    };
    setup.monitor_period = std::chrono::milliseconds(10);
    setup.screen_timings.start_delay = std::chrono::milliseconds(1);
    setup.screen_timings.monitor_period = std::chrono::milliseconds(5);
    setup.screen_timings.confirm_pause = std::chrono::milliseconds(1);
    gate = std::make_shared<AccessGate>(*page, setup);
    gate->show_activation();
    controller->unlocked = true;
    TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_root"));
    ASSERT_EQ(running_monitors(), 1);

    // Reports a changed theme through the page's hook without writing it to the store, so the
    // snapshot still holds the stored values. The hook must be installed at that moment, which is
    // the case while a dashboard is shown.
    const auto visual_change = [this] {
        const json::Object snapshot = page->_qor_preference_store->snapshot();
        page->on_qor_preferences_changed({ { "theme_mode", json::Value("light") } }, snapshot);
    };
    // Looked up on each use because a rebuild replaces the widget; a pointer kept from before
    // would dangle.
    const auto dashboard = [this] { return qobject_cast<DashboardWidget*>(page->controls().front()); };
    struct Rebuild
    {
        const char* name;
        std::function<void()> run;
    };
    // The rows run one after another in the same session, so a monitor left behind by one rebuild
    // would add up and be seen in the next count.
    for (const Rebuild& row : { Rebuild { "LookChangedOnHome", visual_change },
             Rebuild { "LookChangedInSettings",
                 [&] {
                     dashboard()->change_view(5);
                     visual_change();
                 } },
             Rebuild { "HomeAfterALookChangeOnAModule",
                 [&] {
                     dashboard()->change_view(3);
                     visual_change();
                     dashboard()->change_view(0);
                 } },
             Rebuild { "DashboardShownAgain", [this] { gate->show_dashboard(); } } }) {
        SCOPED_TRACE(row.name);
        // QPointer turns null when its widget is destroyed. Waiting for that proves that the
        // rebuild took place and the old dashboard is gone before the monitors are counted.
        const QPointer<QWidget> before = page->controls().front();
        row.run();
        TRY_ASSERT_TRUE(before.isNull());
        ASSERT_EQ(shown(), QStringLiteral("dashboard_root"));
        EXPECT_EQ(running_monitors(), 1);
    }

    // The count alone does not show that the remaining monitor works, so a revoked phone must
    // still end the session after all the rebuilds.
    registry->revoke("p1");
    TRY_ASSERT_EQ(shown(), QStringLiteral("activation_view"));
    EXPECT_FALSE(controller->unlocked);
    EXPECT_EQ(running_monitors(), 0);
}

TEST_F(AccessGateTest, FailingDashboardFallsBackToAFreshAccessScreen)
{
    registry->add("p1", "Pixel");
    dashboard_failure = "No se pudo cargar el panel";
    gate->show_activation();
    const auto generation = gate->access_generation();
    controller->unlocked = true;
    // The dashboard attempt takes one generation and the fallback screen another: from 4, the
    // attempt is 5 and the wait ends at 6. The screen's name cannot be waited for, as it is
    // activation_view before and after.
    TRY_ASSERT_TRUE(gate->access_generation() > generation + 1);
    EXPECT_EQ(shown(), QStringLiteral("activation_view"));
    EXPECT_FALSE(controller->unlocked);
    const auto screens = page->controls();
    // Exactly one control: neither the failed dashboard nor the earlier access screen is left on
    // the page.
    ASSERT_EQ(screens.size(), 1U);
    auto* status = screens.front()->findChild<QLabel*>(QStringLiteral("status"));
    // The earlier screen saw the unlock succeed; a status other than confirmed shows that this one
    // starts over.
    EXPECT_NE(status->property("status_key").toString(), QStringLiteral("activation.confirmed"));
}

TEST_F(AccessGateTest, RealDashboardsLockButtonReturnsToTheAccessScreen)
{
    registry->add("p1", "Pixel");
    AccessGateSetup setup;
    setup.local_user = std::make_shared<UserData>();
    setup.device_store = registry;
    setup.preferences = page->_qor_preference_store;
    setup.reload_local_user = [this] { return stored_user; };
    setup.make_dashboard = [](Page& shown_page, const UserData& user) -> QWidget* {
        return DashboardView(shown_page, user);
    };
    setup.screen_timings.start_delay = std::chrono::milliseconds(1);
    setup.screen_timings.monitor_period = std::chrono::milliseconds(5);
    setup.screen_timings.confirm_pause = std::chrono::milliseconds(1);
    gate = std::make_shared<AccessGate>(*page, setup);

    gate->show_activation();
    controller->unlocked = true;
    TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_root"));
    EXPECT_TRUE(page->on_qor_preferences_changed) << "the dashboard listens to preference changes";
    auto* lock = page->controls().front()->findChild<QAbstractButton*>(QStringLiteral("lock_button"));
    ASSERT_NE(lock, nullptr);
    // Read just before the click, so the later comparison shows that one click locks once and not
    // twice.
    const int locks = controller->lock_calls;
    lock->click();
    TRY_ASSERT_EQ(shown(), QStringLiteral("activation_view"));
    EXPECT_EQ(controller->lock_calls, locks + 1);
    // The hook belongs to the dashboard that is now gone, so a later preference change must not
    // reach it.
    EXPECT_FALSE(page->on_qor_preferences_changed);
    EXPECT_TRUE(page->qor_assistant_view.isNull());
    EXPECT_TRUE(page->overlay().empty());
}

TEST_F(AccessGateTest, NewAccessScreenRemovesAnOpenPairingDialogWithoutAnsweringIt)
{
    gate->show_activation();
    // The test keeps its own share of the confirmation, so the state can still be read once the
    // dialog has been removed.
    auto confirmation = std::make_shared<local_link::PairingConfirmation>("550011");
    controller->pairing_handler(confirmation);
    ASSERT_EQ(page->overlay().size(), 1U);

    gate->show_activation();
    EXPECT_TRUE(page->overlay().empty());
    // Still pending means that removing the dialog counted neither as a yes nor as a no.
    EXPECT_EQ(confirmation->state(), local_link::PairingConfirmation::State::Pending);
    // The server's time limit ends the wait later; the removed dialog is not touched.
    confirmation->cancel();
    // Lets anything queued by the cancel run now, while the dialog no longer exists.
    QCoreApplication::processEvents();
    EXPECT_EQ(confirmation->state(), local_link::PairingConfirmation::State::Cancelled);
    EXPECT_EQ(shown(), QStringLiteral("activation_view"));
}

TEST_F(AccessGateTest, MobileProfileUpdatesTheUserAndTellsTheDashboard)
{
    // The update names changed keys but carries no values for them, so the value the callback
    // hears has to come from this store.
    page_preferences(*page).set("currency_symbol", json::Value("RD$"));
    struct Row
    {
        const char* name;
        bool callback_installed;
        std::vector<std::string> changed_keys;
        // An empty list differs from nullopt: the callback was called, but with no changes. An
        // unknown key gives the former, an update without changed keys the latter.
        std::optional<std::vector<std::string>> expected_keys; // nullopt: no call
    };
    for (const Row& row : { Row { "ChangedKeys",
                                true,
                                { "currency_symbol", "language" },
                                std::vector<std::string> { "currency_symbol", "language" } },
             Row { "NoChangedKeys", true, {}, std::nullopt },
             Row { "KeysMissingFromTheSnapshot", true, { "not_a_preference" }, std::vector<std::string> {} },
             Row { "NoCallbackAfterLock", false, { "currency_symbol" }, std::nullopt } }) {
        SCOPED_TRACE(row.name);
        std::optional<std::vector<std::string>> heard;
        std::optional<json::Value> heard_value;
        // Removes the previous row's callback, which refers to that row's local variables. The
        // last row installs none, so none outlives the loop.
        page->on_qor_preferences_changed = nullptr;
        if (row.callback_installed) {
            page->on_qor_preferences_changed = [&](const preferences::PreferenceValues& changed,
                                                   const json::Object& snapshot) {
                // Marks the call itself, so that a call with no changed keys still differs from no
                // call.
                heard.emplace();
                for (const auto& [key, value] : changed) {
                    heard->push_back(key);
                    if (key == "currency_symbol") {
                        heard_value = value;
                    }
                }
                EXPECT_TRUE(snapshot.contains("language"));
            };
        }
        local_link::MobileProfileUpdate update;
        update.result_type = "mobileSettingsApplied";
        update.store_name = std::string("Celulares ") + row.name;
        update.store_phone = "809-555-0101";
        update.changed_preferences = row.changed_keys;
        gate->apply_mobile_profile(update);
        EXPECT_EQ(gate->local_user().store_name, *update.store_name);
        // The fixture's stored record has an address, so none here shows that the update did not
        // load that record.
        EXPECT_EQ(gate->local_user().store_address, std::nullopt);
        EXPECT_EQ(gate->local_user().store_phone, "809-555-0101");
        // Vectors compare in order, so the keys must also arrive in the order listed.
        EXPECT_EQ(heard, row.expected_keys);
        if (heard.has_value() && !heard->empty()) {
            EXPECT_EQ(heard_value, json::Value("RD$"));
        }
    }
}

TEST_F(AccessGateTest, LinkedPhonesOffersCarryTheStoreNameOfTheLatestPush)
{
    struct Row
    {
        const char* name;
        bool screen_open_before_push;
    };
    for (const Row& row :
        { Row { "PushAtHomeRebuildsThenTheScreenOpens", false }, Row { "PushWhileTheScreenIsOpen", true } }) {
        SCOPED_TRACE(row.name);
        registry->add("p1", "Pixel");
        AccessGateSetup setup;
        setup.local_user = std::make_shared<UserData>();
        setup.device_store = registry;
        setup.preferences = page->_qor_preference_store;
        // The reloaded name differs from the pushed one, so an offer that still used the reloaded
        // record would be caught.
        setup.reload_local_user = [] {
            UserData stored;
            stored.store_name = "Celulares Norte";
            return stored;
        };
        setup.make_dashboard = [](Page& shown_page, const UserData& user) -> QWidget* {
            return DashboardView(shown_page, user);
        };
        setup.screen_timings.start_delay = std::chrono::milliseconds(1);
        setup.screen_timings.monitor_period = std::chrono::milliseconds(5);
        setup.screen_timings.confirm_pause = std::chrono::milliseconds(1);
        gate = std::make_shared<AccessGate>(*page, setup);
        gate->show_activation();
        controller->unlocked = true;
        TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_root"));
        controller->requests.clear(); // the access screen's unlock offers

        const auto dashboard = [this] { return qobject_cast<DashboardWidget*>(page->controls().front()); };
        if (row.screen_open_before_push) {
            // Route 14 is the screen with the pairing offer button.
            dashboard()->change_view(14);
        }
        // The store is written first because the gate passes on the values it finds there for the
        // changed keys.
        page_preferences(*page).set("store_name", json::Value("Tienda Sur"));
        local_link::MobileProfileUpdate update;
        update.result_type = "mobileSettingsApplied";
        update.store_name = "Tienda Sur";
        update.changed_preferences = { "store_name" };
        gate->apply_mobile_profile(update);
        QCoreApplication::processEvents();
        if (!row.screen_open_before_push) {
            auto* header = dashboard()->findChild<QLabel*>(QStringLiteral("dashboard_store_name"));
            ASSERT_NE(header, nullptr);
            EXPECT_EQ(header->text(), QStringLiteral("Tienda Sur"));
            dashboard()->change_view(14);
        }
        // Searched for after the push, since a rebuild may have replaced an earlier button.
        auto* offer = dashboard()->findChild<QPushButton*>(QStringLiteral("pairing_offer_button"));
        ASSERT_NE(offer, nullptr);
        offer->click();
        TRY_ASSERT_EQ(controller->requests.size(), 1U);
        EXPECT_EQ(controller->requests[0].kind, "pairing");
        EXPECT_EQ(controller->requests[0].device_name, "Tienda Sur");
        gate->show_activation();
        page_preferences(*page).set("store_name", json::Value(""));
    }
}

} // namespace
} // namespace qor::ui
