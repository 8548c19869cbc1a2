#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/local_link/access_contracts.hpp"
#include "core/preferences/store.hpp"
#include "ui/access_gate.hpp"
#include "ui/link_access.hpp"

class QLabel;

namespace qor::ui {

class Page;

/// The start-up work that touches the database and builds the link objects. Every member but
/// `make_dashboard` runs on a worker thread, one after the other, never two at once.
class StartupServices
{
public:
    virtual ~StartupServices() = default;
    /// Brings the database schema up to date. Throws on failure.
    virtual void init_db() = 0;
    /// The local user record (made when missing). Throws on failure. Also called on the UI thread by
    /// the gate each time the dashboard opens.
    [[nodiscard]] virtual UserData get_or_create_local_user() = 0;
    /// The registry of linked phones.
    [[nodiscard]] virtual std::shared_ptr<local_link::LinkedDeviceRegistry> make_device_store() = 0;
    /// The application's link controller (its construction seeds the sync engine's log). `seed_progress` is
    /// told the running count of records seeded after each committed step, on this worker thread.
    [[nodiscard]] virtual std::shared_ptr<LocalLinkControllerApi> make_controller(
        std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
        std::shared_ptr<preferences::PreferenceStore> preferences,
        std::function<void(std::int64_t seeded)> seed_progress) = 0;
    /// The dashboard's root for the user. UI thread.
    [[nodiscard]] virtual QWidget* make_dashboard(Page& page, const UserData& user) = 0;
};

/// Client-storage keys of earlier versions, removed at every start in this order.
inline constexpr std::array<const char*, 5> OBSOLETE_CLIENT_STORAGE_KEYS {
    "qor_user",
    "qor_pass",
    "notify_sync_enabled",
    "notify_sync_interval",
    "notify_last_check",
};

inline constexpr const char* STARTUP_BACKGROUND = "#1a1c21";
inline constexpr const char* FATAL_BACKGROUND = "#300000";

/// Timings of the start-up; tests shorten them.
struct StartupOptions
{
    std::chrono::milliseconds first_status_pause { 300 };
    std::chrono::milliseconds gate_monitor_period { 5000 };
    AccessScreenTimings screen_timings;
    std::function<std::int64_t()> now_unix;
    /// Where the window's client storage lives. Finding it makes the data directory, so it is the
    /// first guarded step: a folder that cannot be made ends on the fatal screen. Empty: the page's own.
    std::function<std::filesystem::path()> client_storage_file;
};

/// The page's preference store bound to the page's client storage (made once per page).
[[nodiscard]] std::shared_ptr<preferences::PreferenceStore> startup_preferences(Page& page);

/// From an empty window to the first access screen: window set-up, the start-up screen while the
/// database work runs on a worker thread, then the access gate. Any failure after the window exists
/// turns it into the fatal-error screen. UI thread.
class StartupSequence final : public QObject
{
public:
    StartupSequence(Page& page, std::shared_ptr<StartupServices> services, StartupOptions options = {});

    /// Runs the first steps now and the rest from the event loop; `finished` is called once, with
    /// true when the access screen is shown and false when the fatal screen is.
    void start(std::function<void(bool ok)> finished = {});

    [[nodiscard]] std::shared_ptr<AccessGate> gate() const noexcept
    {
        return m_gate;
    }

private:
    template <typename Work, typename Done> void run_off_ui(Work work, Done done);
    void set_status(const QString& text);
    void apply_icons();
    void load_database();
    void load_local_user();
    void build_link_objects();
    void open_gate(std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
        std::shared_ptr<LocalLinkControllerApi> controller);
    void fail(const std::exception_ptr& error);
    void finish(bool ok);

    Page& m_page;
    std::shared_ptr<StartupServices> m_services;
    StartupOptions m_options;
    std::shared_ptr<preferences::PreferenceStore> m_preferences;
    std::shared_ptr<UserData> m_local_user;
    std::shared_ptr<AccessGate> m_gate;
    QPointer<QLabel> m_status;
    std::function<void(bool)> m_finished;
    bool m_done = false;
};

} // namespace qor::ui
