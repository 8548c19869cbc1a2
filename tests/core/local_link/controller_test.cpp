/*
 * Drives LocalLinkController through start, stop, cancellation, offers, pairing and pushes, using
 * a real server on loopback with a scripted registry, engine and mDNS responder. The fixture fills
 * one options object and make() builds a controller from it, so options are changed before make(),
 * while addresses, the computer name and the mDNS script are read through callbacks and can change
 * between starts. The controller belongs to the LinkLoop thread: tests enter it with loop.run for
 * coroutines and loop.call for plain functions. What it does is judged by two shared records, the
 * published statuses and the captured log lines.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/controller.hpp"
#include "core/local_link/link_loop.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/local_link/timed.hpp"
#include "core/local_link/ui_crossing.hpp"
#include "core/preferences/client_storage.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"
#include "phone.hpp"
#include "server_fixture.hpp"
#include "store_fixture.hpp"

namespace qor::local_link {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The fixture hangs its log capture on this name, so the expected lines are found only while the
// controller logs under it.
const std::string CONTROLLER_LOGGER = "qor_rarorive.local_link.controller";

/// The in-memory registry of the server tests, with the rows the screens list.
class ListedRegistry final : public LinkedDeviceRegistry
{
public:
    // Holds the links, the windows id and the revocation listeners; this class adds only the list
    // of rows.
    testing::FakeRegistry links;
    std::vector<LinkedDeviceSummary> rows;

    std::string get_or_create_windows_device_id() override
    {
        return links.get_or_create_windows_device_id();
    }
    // The link is stored first, so a failure there leaves no row behind. New rows go to the front,
    // which lists the latest pairing first.
    StoredLink save_link(const LinkHello& hello, const std::string& windows, const Bytes& secret) override
    {
        StoredLink stored = links.save_link(hello, windows, secret);
        LinkedDeviceSummary row;
        row.mobile_device_id = hello.mobile_device_id;
        row.device_name = hello.device_name;
        row.platform = hello.platform;
        rows.insert(rows.begin(), row);
        return stored;
    }
    StoredLink get_active_link(const std::string& id) const override
    {
        return links.get_active_link(id);
    }
    void mark_seen(const std::string& id) override
    {
        links.mark_seen(id);
    }
    // The row is marked before the call is passed on, so a revocation listener run from
    // links.revoke already finds the phone revoked in list_devices.
    void revoke(const std::string& id) override
    {
        for (auto& row : rows) {
            if (row.mobile_device_id == id) {
                row.revoked_at = utc_now();
            }
        }
        links.revoke(id);
    }
    std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return rows;
    }
    Unsubscribe subscribe_revocations(RevocationListener listener) override
    {
        return links.subscribe_revocations(std::move(listener));
    }
    // Adds a listed phone with no stored link or secret behind it. That is enough for tests of
    // unlock offers, which look for a phone that is not revoked, but not for a real session.
    void add_row(const std::string& id, bool revoked)
    {
        LinkedDeviceSummary row;
        row.mobile_device_id = id;
        row.device_name = "Pixel";
        row.platform = "android";
        if (revoked) {
            row.revoked_at = utc_now();
        }
        rows.push_back(row);
    }
};

/// A sync engine that answers what the test sets and remembers what it got.
class ScriptedEngine final : public LinkSyncEngine
{
public:
    // This and applied are read when a message arrives, so a test can change them between two
    // messages.
    std::optional<json::Value> reply;
    std::set<std::string> applied;
    std::vector<json::Value> messages;
    SyncReply handle_message(const StoredLink&, const json::Value& message) override
    {
        messages.push_back(message);
        return SyncReply { reply, applied };
    }
    // Puts the phone's id in "of", so a test can see that the controller asked about the right
    // link. It gives a status for whatever link it gets, so a missing status must come from the
    // controller's side.
    std::optional<json::Value> status(const StoredLink& stored) override
    {
        json::Object result;
        result["type"] = json::Value("syncStatusResult");
        result["of"] = json::Value(stored.mobile_device_id);
        return json::Value(std::move(result));
    }
};

/// A responder that does what the test says.
struct MdnsScript
{
    // Read when a responder is created, so it makes the start of the advertisement fail before a
    // registration is attempted.
    bool unavailable = false;
    bool fail_unregister = false;
    std::vector<std::string> calls;
    /// When set, a registration tells `entered` and waits for `release`.
    std::optional<std::promise<void>> entered;
    // Must be set whenever entered is set, because register_service waits on it without a check.
    std::optional<std::shared_future<void>> release;
};

class ScriptedResponder final : public platform::MdnsResponder
{
public:
    // The script is shared with the test, so its calls can still be read after the controller has
    // destroyed the responder.
    explicit ScriptedResponder(std::shared_ptr<MdnsScript> script)
        : m_script(std::move(script))
    {
    }
    void register_service(const platform::MdnsService& service) override
    {
        // A promise can be fulfilled once only, so a test that registers again has to reset
        // entered first.
        if (m_script->entered) {
            m_script->entered->set_value();
            m_script->release->wait();
        }
        // Recorded after the wait, so a "register" entry means that the registration ran to its
        // end.
        m_script->calls.push_back("register " + service.instance_name);
    }
    void unregister_service() override
    {
        // Recorded before the throw, so a failed withdrawal still shows up as an attempt.
        m_script->calls.push_back("unregister");
        if (m_script->fail_unregister) {
            throw RuntimeError("daemon gone");
        }
    }
    void close() override
    {
        m_script->calls.push_back("close");
    }
    std::string instance_name() const override
    {
        return {};
    }

private:
    std::shared_ptr<MdnsScript> m_script;
};

/// Polls `condition` (at most 5 s) until it holds.
template <typename Condition> bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition runs on the calling thread, so one that reads controller state has to hop to
    // the loop itself. It is tested before the deadline, so a condition that already holds returns
    // at once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// The reference phone pairing over loopback.
asio::awaitable<void> pair_phone(
    std::string host, std::uint16_t port, PairingOffer offer, phone::PhoneState& state, phone::PairOptions options)
{
    // The offer and host are parameters by value and live in the coroutine frame, but state is a
    // reference that the test reads afterwards, so it must outlive the pairing. The one stream
    // serves as both reader and writer.
    TcpStream stream = co_await phone::connect_tcp(host, port);
    const phone::PairResult result = co_await phone::pair(stream, stream, offer, state, options);
    (void)result;
    stream.close();
}

// Owns the loop, the controller and the fakes. Tests call make() themselves, after they have
// adjusted the options.
class ControllerTest : public ::testing::Test
{
protected:
    ControllerTest()
        : storage(dir.data.path() / "client_storage.json")
        , preferences(std::make_shared<preferences::PagePreferenceStore>(dir.data.path() / "settings.json", storage))
    {
    }

    void SetUp() override
    {
        log = std::make_shared<LogCapture>();
        logging::get_logger(CONTROLLER_LOGGER).add_handler(log);
        // Debug, because a failing data subscriber is reported at that level and would otherwise
        // be missing from the capture.
        logging::get_logger(CONTROLLER_LOGGER).set_level(logging::Level::Debug);
        registry = std::make_shared<ListedRegistry>();
        options.device_store = registry;
        options.sync_engine = engine;
        options.mobile_settings_applier =
            std::make_shared<MobileSettingsApplier>(preferences, dir.database->SessionLocal);
        // Both lambdas hold the script by shared_ptr and not through the fixture. Throwing while
        // the responder is being made imitates a computer without an mDNS daemon.
        options.advertiser_factory = [script = mdns] {
            return std::make_unique<BonjourAdvertiser>([script]() -> std::unique_ptr<platform::MdnsResponder> {
                if (script->unavailable) {
                    throw platform::MdnsUnavailableError("Daemon not running");
                }
                return std::make_unique<ScriptedResponder>(script);
            });
        };
        options.address_sources.host_name = [] { return std::string("caja-1"); };
        // Looks at the member on each call, so a test can change the computer's network between
        // two starts of the same controller.
        options.address_sources.resolve = [this](const std::string&) { return addresses; };
        // The probe finds nothing, so the candidate addresses come from resolve alone and do not
        // depend on the machine that runs the tests.
        options.address_sources.probe = [](const ProbeTarget&) -> std::optional<std::string> { return std::nullopt; };
        options.host_name = [this] { return computer; };
        options.server_options.host = "127.0.0.1";
        options.server_options.timeouts = testing::fast_timeouts();
        loop.start();
    }

    void TearDown() override
    {
        // Some tests destroy their controller themselves, and then nothing is left to stop here.
        if (controller) {
            loop.run(controller->stop());
            // Destroyed on the loop thread, where its work runs, and before loop.stop(), since
            // after that the call could not be served.
            loop.call([this] { controller.reset(); });
        }
        loop.stop();
        // The logger is looked up by name and outlives the fixture, so its handler and level are
        // put back or they would carry over into the next test.
        logging::get_logger(CONTROLLER_LOGGER).clear_handlers();
        logging::get_logger(CONTROLLER_LOGGER).set_level(logging::Level::NotSet);
    }

    // Subscribes before a start is possible, so published begins with the first status. A test
    // that calls this twice first stops the old controller and resets it on the loop, because the
    // assignment here would destroy it on the test thread.
    LocalLinkController& make()
    {
        controller = std::make_unique<LocalLinkController>(loop.executor(), options);
        (void)loop.call([this] {
            return controller->subscribe([this](const std::string& status, const std::optional<std::string>& error) {
                // Joins status and error as "error:detail"; a status without an error stands
                // alone.
                published.push_back(status + (error ? ":" + *error : ""));
            });
        });
        return *controller;
    }
    void start()
    {
        // Blocks until the start has ended and rethrows its failure here, which lets tests write
        // EXPECT_THROW(start(), ...).
        loop.run(controller->ensure_started());
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& record : log->records()) {
            out.push_back(record.message);
        }
        return out;
    }
    std::uint16_t port()
    {
        // Valid only while the controller runs: server() is null before a start and after a stop.
        return loop.call([this] { return controller->server()->address().port; });
    }

    // The order of these members matters: storage and preferences take their paths from dir, and
    // preferences also uses storage, so each is built after what it needs and destroyed before it.
    testing::LinkDataDir dir;
    preferences::JsonFileClientStorage storage;
    std::shared_ptr<preferences::PagePreferenceStore> preferences;
    std::shared_ptr<ListedRegistry> registry;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<MdnsScript> mdns = std::make_shared<MdnsScript>();
    std::vector<std::string> addresses { "192.168.1.20" };
    std::string computer = "caja-1";
    LocalLinkControllerOptions options;
    LinkLoop loop;
    std::unique_ptr<LocalLinkController> controller;
    std::shared_ptr<LogCapture> log;
    std::vector<std::string> published; // on the loop, read after the loop's work is done
};

// ---- start and stop -------------------------------------------------------------------------------

TEST_F(ControllerTest, StartsAnnouncesAndStopsWithTheirStatusesAndLogLines)
{
    make();
    EXPECT_EQ(controller->status(), "stopped");
    start();
    start(); // already running: nothing more
    const std::uint16_t listening = port();
    EXPECT_EQ(published, (std::vector<std::string> { "starting", "running" }));
    // The service name is the computer's name plus the first eight characters of the windows id,
    // which tells apart two computers of the same name.
    const std::string service = "caja-1-" + registry->links.windows_device_id.substr(0, 8) + "._qor-link._tcp.local.";
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Local Link TCP server started | port=" + std::to_string(listening)
                + " | ipv4_candidates=('192.168.1.20',)",
            "Local Link Bonjour advertisement started | service=" + service + " | port=" + std::to_string(listening)
                + " | addresses=('192.168.1.20',)" }));
    EXPECT_NE(controller->advertiser(), nullptr);

    loop.run(controller->stop());
    EXPECT_EQ(published.back(), "stopped");
    EXPECT_EQ(controller->server(), nullptr);
    // Once the controller has stopped, closing the responder is the last thing asked of it.
    EXPECT_EQ(mdns->calls.back(), "close");
}

TEST_F(ControllerTest, RunsWithoutAnnouncementWhenThereIsNoAddressOrNoDaemon)
{
    // One loopback and one link-local address: neither can be reached from a phone on the LAN, so
    // both are dropped and no candidate remains. The server starts all the same.
    addresses = { "127.0.0.1", "169.254.9.9" };
    make();
    start();
    EXPECT_EQ(published, (std::vector<std::string> { "starting", "running" }));
    EXPECT_EQ(controller->advertiser(), nullptr);
    EXPECT_EQ(
        messages().at(0), "Local Link TCP server started | port=" + std::to_string(port()) + " | ipv4_candidates=()");
    EXPECT_EQ(messages().at(1),
        "Local Link started without Bonjour advertisement | stage=startup_discovery | code=NO_PRIVATE_IPV4");
    loop.run(controller->stop());

    // The same controller starts again with a new network. The addresses are given as 192 then 10
    // and logged as 10 then 192, so their order does not depend on the resolver.
    addresses = { "192.168.1.20", "10.0.0.4" };
    // With no computer name, the service falls back to the fixed name QOR-Rarorive-Windows.
    computer = "";
    mdns->unavailable = true;
    start();
    EXPECT_EQ(controller->status(), "running");
    EXPECT_EQ(controller->advertiser(), nullptr);
    const std::string service =
        "QOR-Rarorive-Windows-" + registry->links.windows_device_id.substr(0, 8) + "._qor-link._tcp.local.";
    EXPECT_EQ(messages().back(),
        "Local Link discovery unavailable | stage=startup_discovery | code=DISCOVERY_START_FAILED | "
        "error=DiscoveryUnavailableError | detail=DiscoveryUnavailableError('"
            + std::string(MSG_DISCOVERY_UNAVAILABLE) + "') | service=" + service + " | port=" + std::to_string(port())
            + " | addresses=('10.0.0.4', '192.168.1.20')");
    EXPECT_FALSE(log->records().back().exception.empty()) << "the warning carries the trace";
}

TEST_F(ControllerTest, AFailedStartPublishesItsDetailCleansUpAndTriesAgainNextTime)
{
    struct Case
    {
        std::string message;
        std::string detail;
        // Quoted as Python's repr does it: single quotes, or double quotes when the text itself
        // contains single ones, as the second case does.
        std::string logged; // the detail's quoted form
    };
    // A message is trimmed before it becomes the detail. One that is blank after trimming would
    // tell the user nothing, so the exception's type and raw text take its place.
    for (const Case& test : { Case { "  disco lleno \n", "disco lleno", "'disco lleno'" },
             Case { "   ", "RuntimeError('   ')", "\"RuntimeError('   ')\"" } }) {
        published.clear();
        // Without a ready store the controller has to call the factory, which puts the failure
        // inside the start.
        options.device_store = nullptr;
        options.device_store_factory = [message = test.message]() -> std::shared_ptr<LinkedDeviceRegistry> {
            throw RuntimeError(message);
        };
        make();
        EXPECT_THROW(start(), RuntimeError);
        EXPECT_EQ(published, (std::vector<std::string> { "starting", "error:" + test.detail }));
        EXPECT_EQ(controller->error(), test.detail);
        EXPECT_EQ(controller->server(), nullptr);
        EXPECT_EQ(messages().back(),
            "Local Link controller failure | stage=startup | code=START_FAILED | error=RuntimeError | detail="
                + test.logged);
        // The first attempt left two entries, "starting" and the error, so the retry's "starting"
        // is entry 2.
        EXPECT_THROW(start(), RuntimeError);
        EXPECT_EQ(published.at(2), "starting") << "a later start tries again";
        // The controller is stopped and destroyed on the loop here, so that the next round's
        // make() does not replace a live one from the test thread.
        loop.run(controller->stop());
        loop.call([this] { controller.reset(); });
    }
}

TEST_F(ControllerTest, AListenerThatCannotOpenEndsInErrorWithNothingLeft)
{
    // Another controller holds the port.
    auto holder = std::make_unique<LocalLinkController>(loop.executor(), options);
    loop.run(holder->ensure_started());
    // The port the holder was given is written into the options, so the second controller tries to
    // bind exactly that one.
    options.server_options.port = loop.call([&] { return holder->server()->address().port; });
    make();
    // The exception's type and text come from the operating system's refusal, so the test asks
    // only that there is an error and that it is not blank.
    EXPECT_ANY_THROW(start());
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published.front(), "starting");
    EXPECT_EQ(controller->status(), "error");
    EXPECT_FALSE(controller->error().value_or("").empty());
    EXPECT_EQ(controller->server(), nullptr);
    EXPECT_EQ(controller->advertiser(), nullptr);
    // TearDown knows nothing of this second controller, so it has to be stopped and destroyed on
    // the loop here.
    loop.run(holder->stop());
    loop.call([&] { holder.reset(); });
}

TEST_F(ControllerTest, AFailedWithdrawalIsLoggedAndTheStopGoesOn)
{
    mdns->fail_unregister = true;
    make();
    start();
    // Returns normally although unregister throws: the failure ends in the log and the status
    // still reaches "stopped".
    loop.run(controller->stop());
    EXPECT_EQ(published.back(), "stopped");
    EXPECT_EQ(messages().back(),
        "Local Link discovery cleanup failure | stage=shutdown | code=DISCOVERY_STOP_FAILED | error=RuntimeError | "
        "detail=RuntimeError('daemon gone')");
}

TEST_F(ControllerTest, ACancelledStartWaitsForTheRegistrationThenUndoesItAndEndsStopped)
{
    std::promise<void> release;
    mdns->entered.emplace();
    mdns->release = release.get_future().share();
    // Taken before the start, while no other thread is using the promise.
    std::future<void> entered = mdns->entered->get_future();
    make();
    asio::cancellation_signal cancel;
    std::future<void> starting = asio::co_spawn(
        loop.executor(), controller->ensure_started(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Waits until the registration is really under way, so the cancellation hits the start in the
    // middle and not before it.
    entered.wait();
    // The signal must be emitted on the loop, because asio's cancellation signals are not
    // thread-safe. That this call returns while the registration is blocked also shows that the
    // registration does not occupy the loop thread.
    loop.call([&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    // Released only after the cancellation, so a start that gave up without waiting would leave
    // the calls in a different order.
    release.set_value();
    try {
        starting.get();
        FAIL() << "the start was not cancelled";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // A cancelled start counts as stopped and not as an error, so no failure is shown for it.
    EXPECT_EQ(published, (std::vector<std::string> { "starting", "stopped" }));
    // Register, unregister and close, in that order.
    EXPECT_EQ(mdns->calls.size(), 3u);
    EXPECT_EQ(mdns->calls.at(1), "unregister") << "the registration finished before it was withdrawn";
    EXPECT_EQ(controller->server(), nullptr);
    EXPECT_EQ(controller->advertiser(), nullptr);
    for (const std::string& message : messages()) {
        EXPECT_EQ(message.find("CLEANUP_FAILED"), std::string::npos) << message;
    }
    // The promise has been used up; left in place, the next registration would throw when it tried
    // to fulfil it again.
    mdns->entered.reset();
    start();
    EXPECT_EQ(controller->status(), "running") << "the next start starts afresh";
}

TEST_F(ControllerTest, StopOnANeverStartedControllerLocksAndPublishesStopped)
{
    make();
    // Stopping without a start still publishes "stopped" and locks the session, but does not touch
    // the mDNS responder.
    loop.run(controller->stop());
    EXPECT_EQ(published, (std::vector<std::string> { "stopped" }));
    EXPECT_FALSE(controller->session_unlocked());
    EXPECT_TRUE(mdns->calls.empty());
}

// ---- subscribers ----------------------------------------------------------------------------------

TEST_F(ControllerTest, StatusSubscribersRunInOrderAndNeverBreakThePublication)
{
    make();
    std::vector<std::string> heard;
    loop.call([&] {
        StateHandler first = [&](const std::string& status, const std::optional<std::string>&) {
            heard.push_back("a " + status);
        };
        Unsubscribe a1 = controller->subscribe(first);
        // The same handler is subscribed twice on purpose: both subscriptions count and are
        // called, and each has its own way out.
        Unsubscribe a2 = controller->subscribe(first);
        Unsubscribe boom = controller->subscribe([&](const std::string&, const std::optional<std::string>&) {
            heard.push_back("boom");
            throw RuntimeError("pantalla cerrada");
        });
        Unsubscribe last;
        last = controller->subscribe([&](const std::string& status, const std::optional<std::string>& error) {
            heard.push_back("c " + status + (error ? *error : ""));
            last(); // unsubscribing during the pass keeps this pass whole
        });
        controller->_publish("running");
        EXPECT_EQ(heard, (std::vector<std::string> { "a running", "a running", "boom", "c running" }));
        heard.clear();
        // The second a1() must do nothing. If it removed the handler's other subscription instead,
        // a2 would lose its target.
        a1();
        a1();
        a2();
        controller->_publish("error", "x");
        EXPECT_EQ(heard, (std::vector<std::string> { "boom" }));
        EXPECT_EQ(controller->status(), "error");
        EXPECT_EQ(controller->error(), "x");
        // The handler writes to a local vector, and stopping the controller in TearDown publishes
        // once more, so it has to be removed before that vector is gone.
        boom();
    });
    EXPECT_TRUE(messages().empty()) << "state subscribers fail silently";
}

TEST_F(ControllerTest, APushTellsDataSubscribersTheAppliedKindsBeforeItsReply)
{
    make();
    const json::Value reply(json::Object { { "type", json::Value("syncPushResult") } });
    struct Case
    {
        std::set<std::string> applied;
        // One entry for each notification: two kinds applied by one push are expected as one set,
        // not as two calls, and an empty set as no call.
        std::vector<std::set<std::string>> told;
    };
    // Which kinds a push applied is the engine's to say (its own tests); subscribers hear them once, and
    // nothing when none.
    const std::vector<Case> cases = {
        { { "client" }, { { "client" } } },
        { { "client", "sale" }, { { "client", "sale" } } },
        { {}, {} },
    };
    for (const Case& test : cases) {
        std::vector<std::set<std::string>> told;
        engine->reply = reply;
        engine->applied = test.applied;
        const auto answer = loop.call([&] {
            Unsubscribe stop = controller->subscribe_data_changes(
                [&told](const std::set<std::string>& kinds) -> asio::awaitable<void> {
                    told.push_back(kinds);
                    co_return;
                });
            auto answered = std::make_shared<std::optional<json::Value>>();
            loop.detach([this, answered, stop]() -> asio::awaitable<void> {
                *answered = co_await controller->_handle_message(StoredLink {}, json::Value(json::Object {}));
                stop();
            }());
            return answered;
        });
        loop.call([] {});
        EXPECT_EQ(told, test.told) << test.applied.size();
        EXPECT_EQ(*answer, reply);
    }
}

// The program's engine behind the controller: a phone's push tells the screens what it applied, and a
// bootstrap archive is made off the link loop, so other phones are served meanwhile.
TEST_F(ControllerTest, TheShopsEnginePublishesWhatAPushAppliedAndMakesItsArchiveOffTheLoop)
{
    constexpr const char* PHONE_ID = "0f0e0d0c-0b0a-4908-8706-050403020100";
    // Starts as the id that belongs to no thread, which is how the test can tell later whether the
    // hook ran.
    std::thread::id archive_thread;
    SyncEngineOptions engine_options;
    // Runs just before the archive is made, on the thread that will make it.
    engine_options.before_bootstrap_archive = [&archive_thread] { archive_thread = std::this_thread::get_id(); };
    options.sync_engine = link_sync_engine(std::make_shared<SyncEngine>(dir.database->SessionLocal,
        std::make_shared<AttachmentStore>(dir.data.path() / "attachments"),
        "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
        engine_options));
    make();
    StoredLink phone;
    phone.mobile_device_id = PHONE_ID;
    // One client operation whose originDeviceId is the sending phone's own id, with a fresh
    // operation id for every run.
    const json::Value push = json::parse(std::string(R"({"type":"syncPush","operations":[{"operationId":")")
        + uuid::uuid4() + R"(","recordType":"client","recordId":"c1","kind":"UPSERT","revision":1,"originDeviceId":")"
        + PHONE_ID + R"(","occurredAt":"2024-05-01T10:00:00Z","payload":{"id":"c1","nombre":"Ana"}}]})");
    std::vector<std::set<std::string>> told;
    const Unsubscribe stop = loop.call([&] {
        return controller->subscribe_data_changes([&told](const std::set<std::string>& kinds) -> asio::awaitable<void> {
            told.push_back(kinds);
            co_return;
        });
    });
    const auto pushed = loop.run(controller->_handle_message(phone, push));
    ASSERT_TRUE(pushed);
    EXPECT_EQ(json::str(pushed->at("results").at(0).at("status")), "APPLIED");
    // Checked as soon as the reply is back, with no waiting, so the subscribers must have been
    // told before the handler returned.
    EXPECT_EQ(told, (std::vector<std::set<std::string>> { { "client" } }));

    const auto ready = loop.run(controller->_handle_message(phone, json::parse(R"({"type":"syncBootstrapRequest"})")));
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::get_string(*ready, "type"), "syncBootstrapReady");
    const std::thread::id loop_thread = loop.call([] { return std::this_thread::get_id(); });
    // Needed beside the next check: if the hook had not run, the empty id would also differ from
    // the loop's and the test would pass for nothing.
    EXPECT_NE(archive_thread, std::thread::id());
    EXPECT_NE(archive_thread, loop_thread);
    EXPECT_EQ(told.size(), 1U) << "a bootstrap applies nothing";
    // The subscriber refers to the local vector, so it is removed before that goes out of scope.
    loop.call([&stop] { stop(); });
}

TEST_F(ControllerTest, AFailingDataSubscriberIsLoggedAtDebugAndTheNextOneStillHears)
{
    make();
    // Shared with the subscribers, which stay subscribed until the controller is destroyed in
    // TearDown, after this function's locals are gone.
    auto heard = std::make_shared<std::vector<std::string>>();
    const std::string first = "first";
    const std::string second = "second ";
    loop.call([&] {
        (void)controller->subscribe_data_changes([heard, first](const std::set<std::string>&) -> asio::awaitable<void> {
            heard->push_back(first);
            throw RuntimeError(first);
            // Not reached, but it makes the lambda a coroutine, so the exception appears when the
            // controller awaits it and not from the call itself.
            co_return;
        });
        (void)controller->subscribe_data_changes(
            [heard, second](const std::set<std::string>& kinds) -> asio::awaitable<void> {
                heard->push_back(second + *kinds.begin());
                co_return;
            });
    });
    // An empty set must reach nobody: it would add entries to heard, and the second subscriber
    // reads the first kind without checking that there is one.
    loop.run(controller->_publish_data_changes({}));
    loop.run(controller->_publish_data_changes({ "repair" }));
    EXPECT_EQ(*heard, (std::vector<std::string> { "first", "second repair" }));
    ASSERT_EQ(log->records().size(), 1u);
    EXPECT_EQ(log->records()[0].level, logging::Level::Debug);
    EXPECT_EQ(log->records()[0].message, "Local Link data-change observer failed");
}

TEST_F(ControllerTest, WithoutAnEngineEveryMessageIsNotReady)
{
    // A missing engine is a valid setup: messages get an error reply with a code the phone can act
    // on, and the status is simply absent.
    options.sync_engine = nullptr;
    make();
    const auto reply = loop.run(controller->_handle_message(StoredLink {}, json::Value(json::Object {})));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::get_string(*reply, "type"), "error");
    EXPECT_EQ(json::get_string(*reply, "code"), "SYNC_NOT_READY");
    EXPECT_EQ(
        loop.call([this] { return controller->sync_status("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"); }), std::nullopt);
}

// ---- offers, session and devices -----------------------------------------------------------------

TEST_F(ControllerTest, OffersNeedALanAddressAndUnlockNeedsALinkedPhone)
{
    addresses = {};
    make();
    try {
        (void)loop.run(controller->create_pairing_offer("Caja"));
        FAIL() << "offered without an address";
    } catch (const NoLanAddressError& error) {
        // Its own kind: the access screen names the network only for this cause.
        EXPECT_STREQ(error.what(), MSG_NO_LAN_ADDRESS);
    }
    // The offer failed, yet the controller is running: asking for an offer starts the server
    // first, and the missing address does not undo that.
    EXPECT_EQ(controller->status(), "running");

    addresses = { "10.0.0.7", "192.168.0.20" };
    const PairingOfferView view = loop.run(controller->create_pairing_offer("Caja"));
    EXPECT_EQ(view.host, "192.168.0.20");
    EXPECT_EQ(view.port, port());
    EXPECT_TRUE(view.qr_payload.starts_with("QOR-LINK:1:"));
    EXPECT_EQ(PairingOffer::from_qr_payload(view.qr_payload).device_name, "Caja");
    EXPECT_EQ(messages().back(),
        "Local Link pairing offer ready | host=192.168.0.20 | port=" + std::to_string(port())
            + " | candidates=('10.0.0.7', '192.168.0.20')");

    // A revoked phone stays in the list but must not count as linked; unlocking works once a
    // second row that is not revoked is added.
    registry->add_row("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", true);
    try {
        (void)loop.run(controller->create_unlock_offer());
        FAIL() << "unlock offered with only revoked phones";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), MSG_LINK_A_PHONE_FIRST);
    }
    registry->add_row("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff", false);
    computer = "";
    UnlockOffer unlock = loop.run(controller->create_unlock_offer());
    EXPECT_EQ(unlock.device_name, "QOR Rarorive Windows");
    EXPECT_EQ(unlock.host, "192.168.0.20");
    EXPECT_EQ(messages().back(),
        "Local Link unlock offer ready | host=192.168.0.20 | port=" + std::to_string(port())
            + " | candidates=('10.0.0.7', '192.168.0.20')");
    // The default life is 180 seconds. The margin of 2 covers whole-second rounding and the time
    // between making the offer and reading the clock.
    EXPECT_NEAR(static_cast<double>(unlock.expires_at - unix_seconds(utc_now())), 180.0, 2.0);
    // A name of 100 characters is cut to 80 and not refused, while a life of 20 seconds, tried
    // next, is refused and not raised.
    unlock = loop.run(controller->create_unlock_offer(60, std::string(100, 'n')));
    EXPECT_EQ(unlock.device_name, std::string(80, 'n'));
    EXPECT_THROW((void)loop.run(controller->create_unlock_offer(20)), ValueError);
}

TEST_F(ControllerTest, APairedPhoneUnlocksTheSessionAndRevokingItLocksIt)
{
    make();
    std::vector<std::string> asked;
    loop.call([&] {
        const std::string gap = " ";
        // Stands in for the dialog: it accepts at once and notes the phone's name and the code it
        // was shown.
        controller->set_pairing_handler(
            [&asked, gap](const LinkHello& hello, const std::string& code) -> asio::awaitable<bool> {
                asked.push_back(hello.device_name + gap + code);
                co_return true;
            });
    });
    const PairingOfferView view = loop.run(controller->create_pairing_offer("Caja"));
    phone::PhoneState state = phone::new_phone_state("Pixel 8");
    // The phone runs on its own io_context in the test thread while the server works on the loop
    // thread, so both ends make progress at the same time.
    asio::io_context io;
    auto paired = asio::co_spawn(io,
        pair_phone("127.0.0.1",
            static_cast<std::uint16_t>(view.port),
            PairingOffer::from_qr_payload(view.qr_payload),
            state,
            phone::PairOptions {}),
        asio::use_future);
    io.run();
    // run() returns once the pairing has ended, well or badly; get() is what brings the phone's
    // exception into the test.
    paired.get();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with("Pixel 8 "));
    // The server may tell of the unlock just after the phone has its last answer.
    EXPECT_TRUE(eventually([this] { return loop.call([this] { return controller->session_unlocked(); }); }));
    EXPECT_EQ(loop.call([this] { return controller->unlocked_by_device_id(); }), state.mobile_device_id);
    const auto status = loop.call([&] { return controller->sync_status(state.mobile_device_id); });
    ASSERT_TRUE(status);
    EXPECT_EQ(json::get_string(*status, "of"), state.mobile_device_id);

    published.clear();
    // An error with a detail is published first to show what revoking does to it: the status is
    // published again as "error", now without the detail.
    loop.call([&] { controller->_publish("error", "detalle"); });
    loop.call([&] { controller->revoke(state.mobile_device_id); });
    EXPECT_EQ(published, (std::vector<std::string> { "error:detalle", "error" }));
    EXPECT_FALSE(loop.call([this] { return controller->session_unlocked(); }));
    EXPECT_FALSE(loop.call([this] { return controller->unlocked_by_device_id(); }));
    // The scripted engine would answer for whatever link it gets, so the empty result shows that a
    // revoked phone is turned away before the engine is asked.
    EXPECT_EQ(loop.call([&] { return controller->sync_status(state.mobile_device_id); }), std::nullopt);
}

TEST_F(ControllerTest, WithoutAPairingHandlerEveryPairingIsRefused)
{
    make();
    EXPECT_FALSE(loop.run(controller->_confirm_pairing(LinkHello {}, "123456")));
    loop.call([this] {
        controller->set_pairing_handler(
            [](const LinkHello&, const std::string&) -> asio::awaitable<bool> { co_return true; });
        // A null handler brings back the refusal, even after one that accepted everything.
        controller->set_pairing_handler(nullptr);
    });
    EXPECT_FALSE(loop.run(controller->_confirm_pairing(LinkHello {}, "123456")));
}

TEST_F(ControllerTest, LockingForgetsTheUnlockAndItsOffersWithoutPublishing)
{
    // An unlock offer needs at least one phone that is not revoked.
    registry->add_row("bbbbbbbb-cccc-4ddd-8eee-ffffffffffff", false);
    make();
    (void)loop.run(controller->create_unlock_offer());
    StoredLink stored;
    stored.mobile_device_id = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
    // Called directly, in place of a phone that scans the offer, because the test is about what
    // locking undoes.
    loop.run(controller->_session_did_unlock(stored, "qr"));
    EXPECT_TRUE(controller->session_unlocked());
    published.clear();
    (void)loop.run(controller->create_unlock_offer());
    loop.call([this] {
        // One, although two offers have been made: the first does not survive the unlock and the
        // second offer.
        EXPECT_EQ(controller->server()->pending_unlock_offers(), 1u);
        controller->lock_session();
        EXPECT_EQ(controller->server()->pending_unlock_offers(), 0u);
    });
    EXPECT_FALSE(controller->session_unlocked());
    EXPECT_FALSE(controller->unlocked_by_device_id());
    // Locking changes the session and not the link's status, so subscribers hear nothing.
    EXPECT_TRUE(published.empty());
}

TEST_F(ControllerTest, SettingsPushesRefreshTheDesktopUnlessStale)
{
    make();
    const std::string phone_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    // Pushes differ only in their revision, so the verdicts below depend on that number alone.
    const auto push = [&phone_id](std::int64_t revision) {
        json::Object wire;
        wire["type"] = json::Value("mobileSettingsPush");
        wire["schemaVersion"] = json::Value(1);
        wire["revision"] = json::Value(revision);
        wire["sourceDeviceId"] = json::Value(phone_id);
        wire["storeName"] = json::Value("Taller Central");
        wire["storePhone"] = json::Value("809-555-0101");
        wire["storeAddress"] = json::Value("Calle 8, Santiago");
        wire["terms"] = json::Value("Garantía de 30 días");
        wire["countryIso"] = json::Value("do");
        wire["callingCode"] = json::Value("1");
        wire["currencyCode"] = json::Value("dop");
        wire["currencySymbol"] = json::Value("RD$");
        wire["fractionDigits"] = json::Value(2);
        // 0xFF112233 is 4279312947, more than a signed 32-bit integer can hold, hence the 64-bit
        // cast.
        wire["accentColor"] = json::Value(static_cast<std::int64_t>(0xFF112233));
        return json::Value(std::move(wire));
    };
    auto told = std::make_shared<std::vector<std::string>>();
    loop.call([this, told] {
        controller->set_mobile_settings_handler(
            [told](const MobileSettingsProfile&, const MobileSettingsApplyResult& result) -> asio::awaitable<void> {
                // Noted before the throw, so told shows that the handler ran while the reply below
                // shows that its failure did no harm.
                told->push_back(result.result_type);
                throw RuntimeError(result.result_type); // the phone still gets its answer
                co_return;
            });
    });
    StoredLink stored;
    stored.mobile_device_id = phone_id;
    const auto reply_type = [&](std::int64_t revision) {
        const json::Value reply = loop.run(controller->_apply_mobile_settings(stored, push(revision)));
        // The answer carries the revision that was sent, even when that push is stale.
        EXPECT_EQ(json::get_int(reply, "revision"), revision);
        return json::get_string(reply, "type").value_or("");
    };
    // Revision 2 is applied, 2 again is a duplicate, and 1 is older than what is stored, so it is
    // stale. The handler hears of the first two only, and the remembered profile stays at 2.
    EXPECT_EQ(reply_type(2), "mobileSettingsApplied");
    EXPECT_EQ(reply_type(2), "mobileSettingsDuplicate");
    EXPECT_EQ(reply_type(1), "mobileSettingsStale");
    EXPECT_EQ(*told, (std::vector<std::string> { "mobileSettingsApplied", "mobileSettingsDuplicate" }));
    ASSERT_TRUE(controller->last_mobile_settings_profile());
    EXPECT_EQ(controller->last_mobile_settings_profile()->revision, 2);
    loop.call([this] { controller->lock_session(); });
    // The remembered profile belongs to the unlocked session and goes with it.
    EXPECT_FALSE(controller->last_mobile_settings_profile());
}

// ---- the pairing answer from the UI ----------------------------------------------------------------

TEST(ConfirmationCrossing, TheAnswerTheTimeOutAndTheServersCancellation)
{
    LinkLoop loop;
    loop.start();
    auto accepted = std::make_shared<PairingConfirmation>("123456");
    auto waiting = loop.spawn(await_confirmation(accepted, 5s));
    // Answered from the test thread while the wait runs on the loop, as a dialog on the UI thread
    // would do.
    accepted->answer(true);
    EXPECT_TRUE(waiting.get());

    auto ignored = std::make_shared<PairingConfirmation>("123456");
    // No answer within 20 ms counts as a refusal and not as an error.
    EXPECT_FALSE(loop.run(await_confirmation(ignored, 20ms)));
    EXPECT_EQ(ignored->state(), PairingConfirmation::State::Cancelled) << "the dialog closes";

    // The server gives up first: the wait ends and the dialog's confirmation is cancelled.
    auto abandoned = std::make_shared<PairingConfirmation>("123456");
    // The outer limit of 20 ms ends long before the inner 5 s, so the wait is cancelled from
    // outside: the caller gets a TimeoutError instead of false, and the confirmation still has to
    // end up cancelled.
    EXPECT_THROW(loop.run(with_timeout(await_confirmation(abandoned, 5s), 20ms)), TimeoutError);
    EXPECT_EQ(abandoned->state(), PairingConfirmation::State::Cancelled);
    loop.stop();
}

} // namespace
} // namespace qor::local_link
