#pragma once

#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/local_link/access.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/preferences/store.hpp"
#include "ui/activation/activation_view.hpp"
#include "ui/link_access.hpp"
#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// What the gate works with, made by start-up. `reload_local_user` reads the local user record again;
/// `make_dashboard` builds the dashboard's root for the user; `evaluate` is the access evaluation.
struct AccessGateSetup
{
    std::shared_ptr<UserData> local_user;
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store;
    std::shared_ptr<preferences::PreferenceStore> preferences;
    std::function<UserData()> reload_local_user;
    std::function<QWidget*(Page& page, const UserData& user)> make_dashboard;
    std::function<local_link::CompanionAccess(const local_link::LinkedDeviceRegistry&)> evaluate =
        local_link::evaluate_companion_access;
    /// Pause of the dashboard's access monitor.
    std::chrono::milliseconds monitor_period { 5000 };
    /// Passed to every access screen.
    AccessScreenTimings screen_timings;
    std::function<std::int64_t()> now_unix;
};

/// Decides which screen fills the window: the access screen while the session is locked, the dashboard
/// while a linked phone has unlocked it and still may. A counter of screen generations makes callbacks
/// and monitors of replaced screens do nothing. UI thread only; the page must outlive the gate's use.
class AccessGate final : public std::enable_shared_from_this<AccessGate>
{
public:
    AccessGate(Page& page, AccessGateSetup setup);
    ~AccessGate();
    AccessGate(const AccessGate&) = delete;
    AccessGate& operator=(const AccessGate&) = delete;

    /// Locks the session, clears what the dashboard left on the page and shows a new access screen.
    /// Errors of the controller or of building the screen reach the caller.
    void show_activation();

    /// Shows the dashboard when the session is unlocked and access is authorised, else a new access
    /// screen. With `expected_generation`, does nothing unless it is still the current generation.
    void show_dashboard(std::optional<std::uint64_t> expected_generation = std::nullopt);

    /// Runs the open module screen's cleanup (its error ignored) and removes the overlays, the
    /// assistant panel, the floating button, the preference callback and the snack bar.
    void clear_private_overlays();

    /// The controller's store-settings handler: copies the store identity onto the local user and tells
    /// the page's preference callback (when installed) which preferences the push changed.
    void apply_mobile_profile(const local_link::MobileProfileUpdate& update);

    [[nodiscard]] std::uint64_t access_generation() const noexcept
    {
        return m_access_generation;
    }
    [[nodiscard]] const UserData& local_user() const noexcept
    {
        return *m_setup.local_user;
    }

private:
    [[nodiscard]] std::shared_ptr<LocalLinkControllerApi> controller() const;
    [[nodiscard]] bool access_allowed(LocalLinkControllerApi& controller) const;
    void on_authorized(std::uint64_t generation);
    void start_monitor(std::uint64_t generation);
    void stop_monitor();
    void monitor_pass();

    Page& m_page;
    AccessGateSetup m_setup;
    std::uint64_t m_access_generation = 0;
    /// The one access monitor of the unlocked session (a child of the page, named "access_monitor"), and
    /// the generation of the dashboard it watches. Rebuilding or replacing the dashboard keeps it; every
    /// lock stops it.
    QPointer<QTimer> m_monitor;
    std::uint64_t m_monitor_generation = 0;
};

/// The application logger's record of a failure inside the gate's event handlers.
void log_gate_failure(const char* what);

} // namespace qor::ui
