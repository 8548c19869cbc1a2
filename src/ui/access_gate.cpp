#include "ui/access_gate.hpp"

#include <QTimer>
#include <QWidget>

#include <utility>

#include "core/app/logging_config.hpp"
#include "core/support/errors.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"

namespace qor::ui {

void log_gate_failure(const char* what)
{
    logging::get_logger(logging::LOGGER_NAME).exception("%s", what);
}

AccessGate::AccessGate(Page& page, AccessGateSetup setup)
    : m_page(page)
    , m_setup(std::move(setup))
{
    if (!m_setup.local_user) {
        m_setup.local_user = std::make_shared<UserData>();
    }
    // The screens read the store identity from this record, so a push reaches them.
    m_page.qor_local_user = m_setup.local_user;
}

AccessGate::~AccessGate()
{
    delete m_monitor.data();
}

std::shared_ptr<LocalLinkControllerApi> AccessGate::controller() const
{
    auto link = page_link_controller(m_page);
    if (!link) {
        throw RuntimeError("QOR Local Link no está disponible");
    }
    return link;
}

bool AccessGate::access_allowed(LocalLinkControllerApi& link) const
{
    // The registry is asked only once the session is unlocked.
    return link.session_unlocked() && m_setup.evaluate(*m_setup.device_store).authorized;
}

void AccessGate::show_activation()
{
    stop_monitor();
    ++m_access_generation;
    m_page._qor_dashboard_active_route = 0;
    m_page._qor_dashboard_refresh_pending = false;
    controller()->lock_session();
    clear_private_overlays();
    m_page.clear();
    const std::uint64_t generation = m_access_generation;
    AccessScreenContext context;
    context.preferences = m_setup.preferences;
    context.timings = m_setup.screen_timings;
    context.now_unix = m_setup.now_unix;
    std::weak_ptr<AccessGate> weak = weak_from_this();
    m_page.add(ActivationView(
        m_page,
        m_setup.device_store,
        [weak, generation] {
            if (auto gate = weak.lock()) {
                gate->on_authorized(generation);
            }
        },
        context));
    m_page.update();
}

void AccessGate::on_authorized(std::uint64_t generation)
{
    try {
        show_dashboard(generation);
    } catch (...) {
        // Opening the dashboard failed after the unlock: a fresh, locked access screen instead of a
        // screen left on "Acceso confirmado".
        log_gate_failure("Dashboard could not be opened");
        try {
            show_activation();
        } catch (...) {
            log_gate_failure("Access screen could not be shown");
        }
    }
}

void AccessGate::show_dashboard(std::optional<std::uint64_t> expected_generation)
{
    if (expected_generation.has_value() && *expected_generation != m_access_generation) {
        return; // the caller belongs to a replaced screen
    }
    auto link = controller();
    if (!access_allowed(*link)) {
        show_activation();
        return;
    }
    const UserData fresh = m_setup.reload_local_user ? m_setup.reload_local_user() : *m_setup.local_user;
    m_setup.local_user->store_name = fresh.store_name;
    m_setup.local_user->store_address = fresh.store_address;
    m_setup.local_user->store_phone = fresh.store_phone;

    const std::uint64_t generation = ++m_access_generation;
    m_page.clear();
    QWidget* dashboard = m_setup.make_dashboard(m_page, *m_setup.local_user);
    m_page.add(dashboard);
    // Watched from the moment it shows: nothing below may leave it open without its check.
    start_monitor(generation);
    m_page.update();

    bool any_linked = false;
    for (const auto& device : m_setup.device_store->list_devices()) {
        if (!device.revoked_at.has_value()) {
            any_linked = true;
            break;
        }
    }
    if (any_linked) {
        m_page.run_task([link] { link->ensure_started(); });
    }
}

void AccessGate::start_monitor(std::uint64_t generation)
{
    // The check belongs to the unlocked session, not to one dashboard widget: a change of look rebuilds
    // the dashboard, and a revoked phone must lock the desktop all the same.
    if (m_monitor.isNull()) {
        auto* timer = new QTimer(&m_page);
        timer->setObjectName(QStringLiteral("access_monitor"));
        std::weak_ptr<AccessGate> weak = weak_from_this();
        QObject::connect(timer, &QTimer::timeout, timer, [weak] {
            if (auto gate = weak.lock()) {
                gate->monitor_pass();
            }
        });
        m_monitor = timer;
    }
    m_monitor_generation = generation;
    m_monitor->setInterval(m_setup.monitor_period);
    m_monitor->start();
}

void AccessGate::stop_monitor()
{
    if (!m_monitor.isNull()) {
        m_monitor->stop();
    }
}

void AccessGate::monitor_pass()
{
    const std::uint64_t generation = m_monitor_generation;
    if (generation != m_access_generation) {
        stop_monitor(); // its dashboard was replaced by an access screen
        return;
    }
    try {
        if (access_allowed(*controller())) {
            return;
        }
    } catch (...) {
        // Never fail open: a pass that cannot decide locks the desktop again.
        log_gate_failure("Access monitor failed");
    }
    if (generation != m_access_generation) {
        return;
    }
    try {
        show_activation();
    } catch (...) {
        log_gate_failure("Access screen could not be shown");
    }
}

void AccessGate::clear_private_overlays()
{
    m_page.run_active_view_cleanup();
    m_page._qor_active_view_cleanup = nullptr;
    m_page.clear_overlay();
    m_page.qor_assistant_view = nullptr;
    m_page.set_floating_action_button(nullptr);
    m_page.on_qor_preferences_changed = nullptr;
    m_page.close_snack();
}

void AccessGate::apply_mobile_profile(const local_link::MobileProfileUpdate& update)
{
    m_setup.local_user->store_name = update.store_name;
    m_setup.local_user->store_address = update.store_address;
    m_setup.local_user->store_phone = update.store_phone;
    if (update.changed_preferences.empty() || !m_page.on_qor_preferences_changed) {
        return;
    }
    const json::Object snapshot = m_setup.preferences->snapshot();
    preferences::PreferenceValues changed;
    for (const std::string& key : update.changed_preferences) {
        if (auto found = snapshot.find(key); found != snapshot.end()) {
            changed.emplace_back(key, found->second);
        }
    }
    auto callback = m_page.on_qor_preferences_changed;
    callback(changed, snapshot);
}

} // namespace qor::ui
