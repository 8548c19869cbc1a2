/*
 * Runs the link service end to end against a real database, device registry and loopback server,
 * with a reference phone as the peer. The fixture builds the service with fixed address sources
 * and no working mDNS. Each test asks for an offer, parses its QR payload and runs the phone's
 * coroutine on a second thread, while the test thread keeps polling so the service's callbacks can
 * run there. One test accepts the pairing and later revokes the device; the other sets no pairing
 * handler and expects a rejection.
 */
#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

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
#include "core/local_link/mobile_settings.hpp"
#include "core/persistence/database.hpp"
#include "core/preferences/client_storage.hpp"
#include "core/preferences/store.hpp"
#include "phone.hpp"
#include "testing/temp_dir.hpp"
#include "ui/link_service.hpp"
#include "ui/wait.hpp"

namespace qor::ui {
namespace {

/// The reference phone pairing over loopback, on an event loop of its own.
asio::awaitable<void> pair_phone(std::string host,
    std::uint16_t port,
    local_link::PairingOffer offer,
    phone::PhoneState& state,
    phone::PairOptions options)
{
    // host, port and offer are copied into the coroutine frame, but state is a reference, so the
    // caller must keep it alive until the future is ready.
    local_link::TcpStream stream = co_await phone::connect_tcp(host, port);
    // An exception thrown while awaiting leaves the coroutine and is stored in the use_future
    // result, so callers see a refused pairing only when they call get().
    const phone::PairResult result = co_await phone::pair(stream, stream, offer, state, options);
    (void)result;
    stream.close();
}

/// The link service over a real database and registry, answering on the UI thread.
class LinkServiceTest : public ::testing::Test
{
protected:
    LinkServiceTest()
        : storage(data.path() / "client_storage.json")
        , preferences(std::make_shared<preferences::PagePreferenceStore>(data.path() / "settings.json", storage))
    {
        database = persistence::Database::open_default();
        // init_db writes its output to a stream; the tests have no use for it.
        std::ostringstream ignored;
        database->init_db(ignored);
        registry = std::make_shared<local_link::LinkedDeviceStore>(database->SessionLocal);
        LinkServiceOptions options;
        options.controller.device_store = registry;
        options.controller.mobile_settings_applier =
            std::make_shared<local_link::MobileSettingsApplier>(preferences, database->SessionLocal);
        // Fixed host name, one fixed address and a probe that finds nothing keep the offer
        // independent of the network of the machine running the tests.
        options.controller.address_sources.host_name = [] { return std::string("caja"); };
        options.controller.address_sources.resolve = [](const std::string&) {
            return std::vector<std::string> { "192.168.1.20" };
        };
        options.controller.address_sources.probe = [](const local_link::ProbeTarget&) -> std::optional<std::string> {
            return std::nullopt;
        };
        // The advertiser itself is created, but its responder factory throws. The first test still
        // expects the status "running", so missing discovery must not stop the server.
        options.controller.advertiser_factory = [] {
            return std::make_unique<local_link::BonjourAdvertiser>([]() -> std::unique_ptr<platform::MdnsResponder> {
                throw platform::MdnsUnavailableError("Daemon not running");
            });
        };
        options.controller.server_options.host = "127.0.0.1";
        service = std::make_unique<LinkService>(std::move(options));
    }

    // Declaration order matters: storage and preferences are built from data.path(), and
    // destruction in reverse order ends the service first and the directory last.
    qor::testing::TempDataDir data;
    preferences::JsonFileClientStorage storage;
    std::shared_ptr<preferences::PagePreferenceStore> preferences;
    std::shared_ptr<persistence::Database> database;
    std::shared_ptr<local_link::LinkedDeviceStore> registry;
    std::unique_ptr<LinkService> service;
};

TEST_F(LinkServiceTest, StatusesReachTheUiThreadAndAPairedPhoneUnlocksUntilRevoked)
{
    QThread* const ui = QThread::currentThread();
    std::vector<std::string> statuses;
    // Stays true once a callback has run on another thread, so a single check at the end covers
    // them all.
    bool off_ui = false;
    LinkControl::Unsubscribe unsubscribe =
        service->subscribe_status([&](const std::string& status, const std::optional<std::string>&) {
            off_ui = off_ui || QThread::currentThread() != ui;
            statuses.push_back(status);
        });
    std::vector<std::string> codes;
    // Accepts at once, standing in for the person at the code dialog, and records the code with
    // the phone's name.
    service->set_pairing_handler([&](std::shared_ptr<local_link::PairingConfirmation> confirmation) {
        off_ui = off_ui || QThread::currentThread() != ui;
        codes.push_back(confirmation->code() + " " + confirmation->device_name());
        confirmation->answer(true);
    });

    std::optional<local_link::AccessOffer> offer;
    service->create_pairing_offer("Caja", [&](std::optional<local_link::AccessOffer> made, std::exception_ptr error) {
        off_ui = off_ui || QThread::currentThread() != ui;
        EXPECT_FALSE(error);
        offer = made;
    });
    TRY_ASSERT_TRUE(offer.has_value());
    TRY_EXPECT_EQ(statuses, (std::vector<std::string> { "starting", "running" }));
    EXPECT_EQ(service->link_status(), "running");
    // A running server alone does not unlock the session; only a paired phone does.
    EXPECT_FALSE(service->session_unlocked());

    phone::PhoneState state = phone::new_phone_state("Pixel 8");
    const local_link::PairingOffer parsed = local_link::PairingOffer::from_qr_payload(offer->qr_payload);
    asio::io_context io;
    auto paired = asio::co_spawn(io,
        pair_phone("127.0.0.1", static_cast<std::uint16_t>(parsed.port), parsed, state, phone::PairOptions {}),
        asio::use_future);
    // run() returns when the coroutine has finished, so the later join needs no stop().
    std::thread phone_thread([&io] { io.run(); });
    // The code dialog is answered on this thread while the phone waits.
    TRY_EXPECT_TRUE(paired.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    phone_thread.join();
    // Rethrows whatever ended the phone's coroutine, failing the test if the pairing broke.
    paired.get();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(codes[0].ends_with(" Pixel 8"));
    // The server may tell of the unlock just after the phone has its last answer.
    TRY_EXPECT_TRUE(service->session_unlocked());
    EXPECT_TRUE(service->has_unrevoked_device());
    EXPECT_EQ(service->linked_device_name(), std::optional<std::string>("Pixel 8"));
    ASSERT_EQ(service->list_devices().size(), 1u);

    // Drops the earlier statuses so that the comparison below sees only what revoking publishes.
    statuses.clear();
    service->revoke(state.mobile_device_id);
    EXPECT_FALSE(service->session_unlocked());
    EXPECT_FALSE(service->has_unrevoked_device());
    TRY_EXPECT_EQ(statuses, (std::vector<std::string> { "running" }));
    EXPECT_FALSE(off_ui) << "every callback runs on the UI thread";
    unsubscribe();
}

TEST_F(LinkServiceTest, WithoutAPairingPromptThePairingIsRefused)
{
    std::optional<local_link::AccessOffer> offer;
    // No set_pairing_handler call comes before this, which is the condition under test; the offer
    // itself must still be made.
    service->create_pairing_offer(
        "Caja", [&](std::optional<local_link::AccessOffer> made, std::exception_ptr) { offer = made; });
    TRY_ASSERT_TRUE(offer.has_value());
    phone::PhoneState state = phone::new_phone_state("Pixel 8");
    const local_link::PairingOffer parsed = local_link::PairingOffer::from_qr_payload(offer->qr_payload);
    asio::io_context io;
    auto paired = asio::co_spawn(io,
        pair_phone("127.0.0.1", static_cast<std::uint16_t>(parsed.port), parsed, state, phone::PairOptions {}),
        asio::use_future);
    std::thread phone_thread([&io] { io.run(); });
    TRY_EXPECT_TRUE(paired.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    phone_thread.join();
    // The phone learns of the refusal as an exception, and no device may be left registered.
    EXPECT_THROW(paired.get(), phone::PeerRejection);
    EXPECT_FALSE(service->session_unlocked());
    EXPECT_FALSE(service->has_unrevoked_device());
}

} // namespace
} // namespace qor::ui
