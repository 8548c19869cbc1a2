#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/local_link/device_store.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/persistence/database.hpp"
#include "phone.hpp"
#include "testing/temp_dir.hpp"
#include "ui/access_gate.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/link_service.hpp"
#include "ui/page.hpp"
#include "ui/wait.hpp"

namespace qor::ui {
namespace {

using namespace std::chrono_literals;

constexpr int SETTINGS_ROUTE = 5;
constexpr int LINKED_PHONES_ROUTE = 14;
constexpr auto MONITOR_PERIOD = 200ms;

/// Runs one phone exchange over loopback on an event loop of its own, while this thread keeps the UI
/// turning (the PC answers on it).
template <typename T> T as_phone(std::function<asio::awaitable<T>()> exchange)
{
    asio::io_context io;
    auto result = asio::co_spawn(io, exchange(), asio::use_future);
    std::thread loop([&io] { io.run(); });
    (void)QTest::qWaitFor([&result] { return result.wait_for(0s) == std::future_status::ready; }, 20000);
    const bool done = result.wait_for(0s) == std::future_status::ready;
    if (!done) {
        io.stop();
    }
    loop.join();
    if (!done) {
        throw std::runtime_error("the phone's exchange did not end");
    }
    return result.get();
}

/// The whole unlocked session over real parts: the database and registry in a temporary data directory,
/// the link server on loopback, the reference phone over TCP, the real dashboard and its screens.
class RevokedPhoneTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        page = std::make_unique<Page>(data.path() / "client_storage.json");
        page->window()->resize(1280, 860);
        page->window()->show();
        (void)page_preferences(*page);
        database = persistence::Database::open_default();
        std::ostringstream ignored;
        database->init_db(ignored);
        page->qor_database = database;
        registry = std::make_shared<local_link::LinkedDeviceStore>(database->SessionLocal);

        LinkServiceOptions options;
        options.controller.device_store = registry;
        options.controller.mobile_settings_applier =
            std::make_shared<local_link::MobileSettingsApplier>(page->_qor_preference_store, database->SessionLocal);
        options.controller.address_sources.host_name = [] { return std::string("caja"); };
        options.controller.address_sources.resolve = [](const std::string&) {
            return std::vector<std::string> { "192.168.1.20" };
        };
        options.controller.address_sources.probe = [](const local_link::ProbeTarget&) -> std::optional<std::string> {
            return std::nullopt;
        };
        options.controller.advertiser_factory = [] {
            return std::make_unique<local_link::BonjourAdvertiser>([]() -> std::unique_ptr<platform::MdnsResponder> {
                throw platform::MdnsUnavailableError("Daemon not running");
            });
        };
        options.controller.server_options.host = "127.0.0.1";
        service = std::make_shared<LinkService>(std::move(options));
        page->qor_local_link_controller = service;

        AccessGateSetup setup;
        setup.local_user = std::make_shared<UserData>();
        setup.device_store = registry;
        setup.preferences = page->_qor_preference_store;
        setup.make_dashboard = [](Page& shown_page, const UserData& user) -> QWidget* {
            return DashboardView(shown_page, user);
        };
        setup.monitor_period = MONITOR_PERIOD;
        setup.screen_timings.start_delay = 1ms;
        setup.screen_timings.monitor_period = 5ms;
        setup.screen_timings.confirm_pause = 1ms;
        gate = std::make_shared<AccessGate>(*page, setup);
        std::weak_ptr<AccessGate> weak = gate;
        service->set_mobile_settings_handler([weak](const local_link::MobileProfileUpdate& update) {
            if (auto alive = weak.lock()) {
                alive->apply_mobile_profile(update);
            }
        });
        page->qor_lock_dashboard = [weak] {
            if (auto alive = weak.lock()) {
                alive->show_activation();
            }
        };
    }

    void TearDown() override
    {
        gate.reset();
        page.reset();
        service.reset();
        QCoreApplication::processEvents();
    }

    [[nodiscard]] QString shown() const
    {
        const auto controls = page->controls();
        return controls.empty() ? QString() : controls.front()->objectName();
    }
    [[nodiscard]] DashboardWidget* dashboard() const
    {
        const auto controls = page->controls();
        return controls.empty() ? nullptr : qobject_cast<DashboardWidget*>(controls.front());
    }
    template <typename T> T* find(const char* name) const
    {
        const auto controls = page->controls();
        return controls.empty() ? nullptr : controls.front()->findChild<T*>(QString::fromLatin1(name));
    }

    /// Pairs the phone from the access screen's code, the code accepted in the PC's dialog, and waits for
    /// the dashboard that the completed pairing opens.
    void pair_to_dashboard()
    {
        gate->show_activation();
        QLabel* image = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                image = find<QLabel>("qr_image");
                return image != nullptr;
            },
            10000));
        const auto offer =
            local_link::PairingOffer::from_qr_payload(image->property("qr_payload").toString().toStdString());
        // The person compares the codes, then accepts on the PC as soon as its dialog shows.
        QTimer accepting;
        QObject::connect(&accepting, &QTimer::timeout, page.get(), [this] {
            for (QWidget* control : page->overlay()) {
                if (auto* accept = control->findChild<QAbstractButton*>(QStringLiteral("pairing_accept"));
                    accept != nullptr && control->isVisible()) {
                    accept->click();
                }
            }
        });
        accepting.start(20);
        phone::PairOptions options;
        as_phone<int>([&]() -> asio::awaitable<int> {
            local_link::TcpStream stream =
                co_await phone::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(offer.port));
            (void)co_await phone::pair(stream, stream, offer, state, options);
            stream.close();
            co_return 0;
        });
        ASSERT_TRUE(state.paired());
        TRY_ASSERT_EQ(shown(), QStringLiteral("dashboard_root"));
    }

    /// Sends one message as the linked phone on a reconnected session and returns the PC's answer.
    json::Value send_as_phone(const json::Value& request)
    {
        return as_phone<json::Value>([&]() -> asio::awaitable<json::Value> {
            local_link::TcpStream stream =
                co_await phone::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(state.port));
            local_link::SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state);
            co_await local_link::write_encrypted_json(stream, channel, request);
            json::Value reply = co_await local_link::read_encrypted_json(stream, channel);
            stream.close();
            co_return reply;
        });
    }

    [[nodiscard]] json::Value settings_push(const std::string& store_name, std::int64_t accent) const
    {
        json::Object wire;
        wire["type"] = json::Value("mobileSettingsPush");
        wire["schemaVersion"] = json::Value(1);
        wire["revision"] = json::Value(1);
        wire["sourceDeviceId"] = json::Value(state.mobile_device_id);
        wire["storeName"] = json::Value(store_name);
        wire["storePhone"] = json::Value("809-555-0101");
        wire["storeAddress"] = json::Value("Calle 8, Santiago");
        wire["terms"] = json::Value("Garantía de 30 días");
        wire["countryIso"] = json::Value("do");
        wire["callingCode"] = json::Value("1");
        wire["currencyCode"] = json::Value("dop");
        wire["currencySymbol"] = json::Value("RD$");
        wire["fractionDigits"] = json::Value(2);
        wire["accentColor"] = json::Value(accent);
        return json::Value(std::move(wire));
    }

    qor::testing::TempDataDir data;
    std::unique_ptr<Page> page;
    std::shared_ptr<persistence::Database> database;
    std::shared_ptr<local_link::LinkedDeviceStore> registry;
    std::shared_ptr<LinkService> service;
    std::shared_ptr<AccessGate> gate;
    phone::PhoneState state = phone::new_phone_state("Pixel de caja");
};

struct LookChange
{
    const char* name;
    std::function<void(RevokedPhoneTest&)> change;
};

struct Revocation
{
    const char* name;
    std::function<void(RevokedPhoneTest&)> revoke;
};

using Case = std::tuple<LookChange, Revocation>;

class RevokedPhoneAfterALookChange : public RevokedPhoneTest, public ::testing::WithParamInterface<Case>
{
};

/// Waits until the dashboard shown at the call is replaced by a rebuilt one.
void expect_rebuilt(RevokedPhoneTest& test, const QPointer<DashboardWidget>& before)
{
    (void)QTest::qWaitFor([&] { return before.isNull() && test.dashboard() != nullptr; }, 5000);
    ASSERT_TRUE(before.isNull()) << "the look change rebuilds the dashboard";
    ASSERT_NE(test.dashboard(), nullptr);
}

TEST_P(RevokedPhoneAfterALookChange, LocksTheSessionWithinTheMonitorsPeriod)
{
    const auto& [look, revocation] = GetParam();
    pair_to_dashboard();
    if (HasFatalFailure()) {
        return;
    }
    look.change(*this);
    if (HasFatalFailure()) {
        return;
    }
    revocation.revoke(*this);
    if (HasFatalFailure()) {
        return;
    }
    // A few periods at most: the monitor's next pass finds the phone revoked.
    EXPECT_TRUE(QTest::qWaitFor([this] { return shown() == QStringLiteral("activation_view"); },
        static_cast<int>((4 * MONITOR_PERIOD).count())))
        << "shown: " << shown().toStdString();
    EXPECT_FALSE(service->session_unlocked());
    const auto devices = registry->list_devices();
    ASSERT_EQ(devices.size(), 1U);
    EXPECT_TRUE(devices[0].revoked_at.has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways,
    RevokedPhoneAfterALookChange,
    ::testing::Combine(
        ::testing::Values(LookChange { "PhonePushesAnotherStore",
                              [](RevokedPhoneTest& test) {
                                  const QPointer<DashboardWidget> before = test.dashboard();
                                  const json::Value reply =
                                      test.send_as_phone(test.settings_push("Celulares Norte", 0xFF2E7D32));
                                  EXPECT_EQ(json::get_string(reply, "type"), "mobileSettingsApplied")
                                      << json::pretty(reply);
                                  expect_rebuilt(test, before);
                              } },
            LookChange { "ThemeChangedInSettings",
                [](RevokedPhoneTest& test) {
                    test.dashboard()->change_view(SETTINGS_ROUTE);
                    auto* theme = test.find<QComboBox>("settings_theme");
                    ASSERT_NE(theme, nullptr);
                    const QPointer<DashboardWidget> before = test.dashboard();
                    const QString now = theme->currentData().toString();
                    theme->setCurrentIndex(theme->findData(
                        now == QStringLiteral("dark") ? QStringLiteral("light") : QStringLiteral("dark")));
                    expect_rebuilt(test, before);
                } }),
        ::testing::Values(Revocation { "FromThePhone",
                              [](RevokedPhoneTest& test) {
                                  json::Object fields;
                                  fields["type"] = json::Value("revokeLink");
                                  fields["windowsDeviceId"] = json::Value(test.state.windows_device_id);
                                  const json::Value reply = test.send_as_phone(json::Value(std::move(fields)));
                                  EXPECT_EQ(json::get_string(reply, "type"), "revoked") << json::pretty(reply);
                              } },
            Revocation { "FromTheLinkedPhonesScreen",
                [](RevokedPhoneTest& test) {
                    test.dashboard()->change_view(LINKED_PHONES_ROUTE);
                    QAbstractButton* revoke = nullptr;
                    ASSERT_TRUE(QTest::qWaitFor(
                        [&] {
                            revoke = test.find<QAbstractButton>("device_revoke");
                            return revoke != nullptr && revoke->isEnabled();
                        },
                        5000));
                    revoke->click();
                } })),
    [](const ::testing::TestParamInfo<Case>& row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

} // namespace
} // namespace qor::ui
