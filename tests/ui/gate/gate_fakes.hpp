/*
 * Supplies in-memory fakes for the link controller and the phone registry, a log recorder, and a
 * fixture that places the controller on a real page in a temporary directory. The controller keeps
 * the callback of every offer request until a test answers or fails it by index, and then delivers
 * the result from the event loop. The registry runs a test's own function when a link is loaded,
 * so each phone can fail in its own way. Their state is mostly public: tests set it to steer a
 * screen and read it to see what the screen did.
 */
#pragma once

#include <QCoreApplication>
#include <QTimer>
#include <QTimerEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app/logging_config.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"
#include "testing/temp_dir.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"
#include "ui/wait.hpp"

namespace qor::ui::testing {

/// A controller whose offers wait until the test answers them.
class FakeController final : public LocalLinkControllerApi
{
public:
    // Kept in the order of the calls and not removed once answered, so an index keeps naming the
    // same request for the whole test.
    struct Request
    {
        std::string kind; // "unlock" or "pairing"
        std::string device_name;
        OfferCallback done;
    };

    // Set by a test to play the phone's unlock; no listener is told, so a screen learns of it only
    // by asking.
    bool unlocked = false;
    /// How often a screen or a monitor asked whether the session is unlocked: each pass of a monitor asks.
    mutable int unlock_checks = 0;
    int lock_calls = 0;
    int ensure_started_calls = 0;
    std::vector<Request> requests;
    PairingHandler pairing_handler;
    MobileSettingsHandler mobile_settings_handler;

    [[nodiscard]] bool has_unrevoked_device() override
    {
        // A fixed answer, like the device name below: neither looks at `devices`.
        return false;
    }
    [[nodiscard]] std::optional<std::string> linked_device_name() override
    {
        return std::nullopt;
    }
    void ensure_started() override
    {
        ++ensure_started_calls;
        // Changes the status silently; only publish() calls the subscribers.
        status = "running";
    }
    [[nodiscard]] bool session_unlocked() const override
    {
        ++unlock_checks;
        return unlocked;
    }
    void lock_session() override
    {
        // Undoes an unlock as well as counting, so a later session_unlocked() gives false.
        unlocked = false;
        ++lock_calls;
    }
    void create_pairing_offer(const std::string& device_name, OfferCallback done) override
    {
        requests.push_back({ "pairing", device_name, std::move(done) });
    }
    void create_unlock_offer(const std::string& device_name, OfferCallback done) override
    {
        requests.push_back({ "unlock", device_name, std::move(done) });
    }
    void set_pairing_handler(PairingHandler handler) override
    {
        // There is one slot: a later screen's handler replaces the earlier one, and tests call
        // whatever is stored here.
        pairing_handler = std::move(handler);
    }
    void set_mobile_settings_handler(MobileSettingsHandler handler) override
    {
        mobile_settings_handler = std::move(handler);
    }

    // What the phones screen reads and hears.
    std::string status = "stopped";
    std::optional<std::string> status_error;
    std::vector<local_link::LinkedDeviceSummary> devices;
    std::map<std::string, json::Value> sync;
    std::vector<std::string> revoked;
    std::vector<StatusListener> status_listeners; // an unsubscribed slot is emptied
    std::vector<DataChangeListener> data_listeners;

    [[nodiscard]] Unsubscribe subscribe_status(StatusListener listener) override
    {
        status_listeners.push_back(std::move(listener));
        const std::size_t index = status_listeners.size() - 1;
        // The slot is emptied, not erased, because the other subscriptions remember their index:
        // removing slot 0 would turn slot 1 into 0. The returned function points at this
        // controller and must not be called after it is gone.
        return [this, index] { status_listeners[index] = nullptr; };
    }
    [[nodiscard]] Unsubscribe subscribe_data_changes(DataChangeListener listener) override
    {
        data_listeners.push_back(std::move(listener));
        const std::size_t index = data_listeners.size() - 1;
        return [this, index] { data_listeners[index] = nullptr; };
    }
    [[nodiscard]] std::string link_status() const override
    {
        return status;
    }
    [[nodiscard]] std::optional<std::string> link_error() const override
    {
        return status_error;
    }
    [[nodiscard]] std::vector<local_link::LinkedDeviceSummary> list_devices() override
    {
        return devices;
    }
    [[nodiscard]] std::optional<json::Value> sync_status(const std::string& mobile_device_id) override
    {
        const auto found = sync.find(mobile_device_id);
        // An unknown phone has no sync status, which differs from one whose stored value is a JSON
        // null.
        return found == sync.end() ? std::nullopt : std::optional<json::Value>(found->second);
    }
    void revoke(const std::string& mobile_device_id) override
    {
        // Recorded even when no device has this id, so a test sees every call.
        revoked.push_back(mobile_device_id);
        for (auto& device : devices) {
            if (device.mobile_device_id == mobile_device_id) {
                // The device stays in the list, now marked. Only the presence of a date matters
                // here, not its value.
                device.revoked_at = DateTime {};
            }
        }
        // Repeats the current status so that subscribers refresh, and clears an earlier error
        // detail.
        publish(status, std::nullopt);
    }
    /// Tells the live status subscribers, as the link does.
    void publish(const std::string& next, const std::optional<std::string>& detail)
    {
        // Stored before anyone is called, so a listener that asks for the status gets the new one.
        status = next;
        status_error = detail;
        // Walks a copy, because a listener may subscribe or unsubscribe while it runs and change
        // the original. One that is unsubscribed during the pass may therefore still be called
        // once.
        for (const auto& listener : std::vector<StatusListener>(status_listeners)) {
            if (listener) {
                listener(next, detail);
            }
        }
    }
    void publish_data_changes(const std::set<std::string>& kinds)
    {
        // Iterates over a copy for the same reason as the status listeners.
        for (const auto& listener : std::vector<DataChangeListener>(data_listeners)) {
            if (listener) {
                listener(kinds);
            }
        }
    }

    /// Answers request `index` with an offer, later on the event loop as the real controller does.
    void answer(std::size_t index, local_link::AccessOffer offer)
    {
        // Throws out_of_range when the request has not been made yet, so tests wait for it first.
        // The callback is copied out because new requests may move the list's elements before the
        // timer fires.
        OfferCallback done = requests.at(index).done;
        QTimer::singleShot(0, QCoreApplication::instance(), [done, offer] { done(offer, nullptr); });
    }
    void fail(std::size_t index, std::exception_ptr error)
    {
        // A failure arrives through the same callback, with no offer and the exception in its
        // place.
        OfferCallback done = requests.at(index).done;
        QTimer::singleShot(0, QCoreApplication::instance(), [done, error] { done(std::nullopt, error); });
    }
};

/// Fires a running timer now, as the end of its interval would; a stopped timer does nothing, as it would.
inline void fire(QTimer& timer)
{
    if (timer.isActive()) {
        // Qt's timer acts only on an event carrying its own id. The event is delivered within this
        // call, so the timeout handlers connected directly have run when it returns.
        QTimerEvent event(timer.timerId());
        QCoreApplication::sendEvent(&timer, &event);
    }
}

/// A registry of phones whose links load or fail as the test says; revoking marks the row and tells
/// the listeners.
class FakeRegistry final : public local_link::LinkedDeviceRegistry
{
public:
    std::vector<local_link::LinkedDeviceSummary> rows;
    // Keyed by phone id and called when that link is loaded. The function is expected to throw; if
    // it returns, the link loads as usual.
    std::map<std::string, std::function<void()>> failures;
    std::vector<std::string> revoked;
    // When set, runs before the list is returned, so throwing from it makes the listing itself
    // fail.
    std::function<void()> list_failure;

    void add(std::string id, std::string name, std::function<void()> failure = {})
    {
        local_link::LinkedDeviceSummary row;
        // Copied, not moved, because the id is needed again below as the key of the failure.
        row.mobile_device_id = id;
        row.device_name = std::move(name);
        row.platform = "android";
        rows.push_back(std::move(row));
        if (failure) {
            failures[id] = std::move(failure);
        }
    }
    [[nodiscard]] std::string get_or_create_windows_device_id() override
    {
        return "5b0c2a3e-8f41-4d3a-9a57-1c2d3e4f5a6b";
    }
    [[nodiscard]] local_link::StoredLink save_link(
        const local_link::LinkHello&, const std::string&, const Bytes&) override
    {
        // Throws rather than returning an invented link, so a screen that saves one unexpectedly
        // is noticed.
        throw RuntimeError("not used by these tests");
    }
    [[nodiscard]] std::vector<local_link::LinkedDeviceSummary> list_devices() const override
    {
        if (list_failure) {
            list_failure();
        }
        return rows;
    }
    [[nodiscard]] local_link::StoredLink get_active_link(const std::string& id) const override
    {
        const local_link::LinkedDeviceSummary* found = nullptr;
        for (const auto& row : rows) {
            if (row.mobile_device_id == id) {
                found = &row;
            }
        }
        // Tested before the failure function, so a phone that was revoked reports that it is not
        // linked and no longer the error of its secret.
        if (found == nullptr || found->revoked_at.has_value()) {
            throw LookupError("El dispositivo no está vinculado");
        }
        // Looked up on every load, so a test can add or remove a failure between two attempts.
        if (auto failure = failures.find(id); failure != failures.end()) {
            failure->second();
        }
        local_link::StoredLink link;
        link.mobile_device_id = found->mobile_device_id;
        link.device_name = found->device_name;
        link.platform = found->platform;
        link.pairing_secret = Bytes(32, 0x5A);
        link.linked_at = found->linked_at;
        return link;
    }
    void mark_seen(const std::string&) override
    {
    }
    void revoke(const std::string& id) override
    {
        bool known = false;
        for (auto& row : rows) {
            if (row.mobile_device_id == id) {
                // The row is marked before the listeners are told, so one that reads the registry
                // again already finds the phone revoked.
                row.revoked_at = make_datetime(2026, 12, 17, 10);
                known = true;
            }
        }
        // Every call is recorded, but only an id that matches a row reaches the listeners.
        revoked.push_back(id);
        if (known) {
            m_revocations.emit(id);
        }
    }
    [[nodiscard]] local_link::Unsubscribe subscribe_revocations(local_link::RevocationListener listener) override
    {
        return m_revocations.subscribe(std::move(listener));
    }

private:
    local_link::RevocationSignal m_revocations;
};

/// Collects the records that reach one logger while the object lives.
class LogCapture final : public logging::Handler
{
public:
    // Only looks the logger up; attaching is left to ScopedLogCapture, because the logger needs a
    // shared pointer to its handler.
    explicit LogCapture(std::string_view logger_name)
        : m_logger(logging::get_logger(logger_name))
    {
    }
    void handle(const logging::LogRecord& record) override
    {
        // Records may come from a thread other than the one that reads them.
        std::lock_guard lock(m_mutex);
        m_messages.push_back(record.message);
    }
    [[nodiscard]] std::vector<std::string> messages() const
    {
        std::lock_guard lock(m_mutex);
        // A copy, so callers can walk the messages without holding the lock.
        return m_messages;
    }
    [[nodiscard]] bool contains(std::string_view text) const
    {
        for (const std::string& message : messages()) {
            // The whole message has to match; a part of it is not enough.
            if (message == text) {
                return true;
            }
        }
        return false;
    }
    logging::Logger& logger() noexcept
    {
        return m_logger;
    }

private:
    logging::Logger& m_logger;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

/// Attaches a capture to a logger for the life of the object.
class ScopedLogCapture
{
public:
    // The level is read while the members are initialised, before the body lowers it; `capture` is
    // declared first and so already exists by then.
    explicit ScopedLogCapture(std::string_view logger_name)
        : capture(std::make_shared<LogCapture>(logger_name))
        , m_level(capture->logger().effective_level())
    {
        capture->logger().add_handler(capture);
        // Lets records of low severity through, which the logger's usual level might drop.
        capture->logger().set_level(logging::Level::Debug);
    }
    ~ScopedLogCapture()
    {
        // Other handlers of the logger stay; the capture alone goes.
        auto& logger = capture->logger();
        // Takes a copy first, since the handlers are removed all at once and then added back in
        // their old order.
        auto handlers = logger.handlers();
        logger.clear_handlers();
        for (auto& handler : handlers) {
            if (handler != capture) {
                logger.add_handler(handler);
            }
        }
        logger.set_level(m_level);
    }
    std::shared_ptr<LogCapture> capture;

private:
    logging::Level m_level;
};

/// A shown window in a temporary data directory, holding a fake controller, with a fake registry.
class GatePageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The page keeps its storage in the temporary directory, so tests neither see nor change
        // real settings.
        page = std::make_unique<Page>(data.path() / "client_storage.json");
        controller = std::make_shared<FakeController>();
        // Has to be in place before a screen is built: the activation screen refuses to build
        // without a controller.
        page->qor_local_link_controller = controller;
        registry = std::make_shared<FakeRegistry>();
        page->window()->resize(1200, 800);
        // Shown for real, so that layouts are computed and tests can measure and grab the widgets.
        page->window()->show();
        (void)page_preferences(*page);
    }

    void TearDown() override
    {
        // The page goes first, while controller and registry are still alive. Events left in the
        // queue then run here rather than during the next test.
        page.reset();
        QCoreApplication::processEvents();
    }

    /// Object name of the screen the page shows, empty when none.
    [[nodiscard]] QString shown() const
    {
        const auto controls = page->controls();
        return controls.empty() ? QString() : controls.front()->objectName();
    }

    // Declared first and so destroyed last: the directory outlasts the page that stores its files
    // there.
    qor::testing::TempDataDir data;
    std::unique_ptr<Page> page;
    std::shared_ptr<FakeController> controller;
    std::shared_ptr<FakeRegistry> registry;
};

} // namespace qor::ui::testing
