#include "ui/link_service.hpp"

#include <QCoreApplication>

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/local_link/access.hpp"
#include "core/local_link/ui_crossing.hpp"
#include "core/support/errors.hpp"

namespace qor::ui {

using namespace qor::local_link;

/// What the UI thread keeps: the handlers and subscribers the screens installed, and the last status.
struct LinkService::UiSide
{
    PairingHandler pairing_handler;
    MobileSettingsHandler mobile_settings_handler;
    std::vector<std::pair<std::uint64_t, StatusListener>> status_listeners;
    std::vector<std::pair<std::uint64_t, DataChangeListener>> data_listeners;
    std::uint64_t next_id = 0;
    std::string status = LINK_STOPPED;
    std::optional<std::string> error;
};

namespace {

/// Runs `work` on the UI thread with the UI side, when it still exists.
void on_ui(const std::weak_ptr<LinkService::UiSide>& weak, std::function<void(LinkService::UiSide&)> work)
{
    post_to_ui(QCoreApplication::instance(), [weak, work = std::move(work)] {
        if (auto ui = weak.lock()) {
            work(*ui);
        }
    });
}

} // namespace

LinkService::LinkService(LinkServiceOptions options)
    : m_ui(std::make_shared<UiSide>())
    , m_unlocked(std::make_shared<std::atomic<bool>>(false))
    , m_device_store(options.controller.device_store)
    , m_loop(std::make_unique<LinkLoop>())
    , m_confirmation_limit(options.confirmation_limit)
{
    if (!m_device_store) {
        throw ValueError("El servicio Local Link necesita el registro de dispositivos vinculados");
    }
    options.controller.session_observer = [unlocked = m_unlocked](bool value) { *unlocked = value; };
    m_controller = std::make_unique<LocalLinkController>(m_loop->executor(), std::move(options.controller));
    std::weak_ptr<UiSide> weak = m_ui;
    const auto limit = m_confirmation_limit;
    m_controller->set_pairing_handler(
        [weak, limit](const LinkHello& hello, const std::string& code) -> asio::awaitable<bool> {
            auto confirmation = std::make_shared<PairingConfirmation>(code, hello.device_name, hello.platform);
            post_to_ui(QCoreApplication::instance(), [weak, confirmation] {
                auto ui = weak.lock();
                if (!ui || !ui->pairing_handler) {
                    confirmation->answer(false); // nobody to ask: refused
                    return;
                }
                const PairingHandler handler = ui->pairing_handler;
                try {
                    handler(confirmation);
                } catch (...) {
                    confirmation->answer(false);
                }
            });
            co_return co_await await_confirmation(confirmation, limit);
        });
    m_controller->set_mobile_settings_handler(
        [weak](const MobileSettingsProfile&, const MobileSettingsApplyResult& result) -> asio::awaitable<void> {
            MobileProfileUpdate update = to_profile_update(result);
            on_ui(weak, [update = std::move(update)](UiSide& ui) {
                if (ui.mobile_settings_handler) {
                    const MobileSettingsHandler handler = ui.mobile_settings_handler;
                    handler(update);
                }
            });
            co_return;
        });
    // Events reach the screens by posting: a busy screen never holds up a phone.
    (void)m_controller->subscribe([weak](const std::string& status, const std::optional<std::string>& error) {
        on_ui(weak, [status, error](UiSide& ui) {
            ui.status = status;
            ui.error = error;
            const auto snapshot = ui.status_listeners;
            for (const auto& entry : snapshot) {
                try {
                    entry.second(status, error);
                } catch (const std::exception&) {
                    // A subscriber never breaks the others.
                }
            }
        });
    });
    (void)m_controller->subscribe_data_changes([weak](const std::set<std::string>& kinds) -> asio::awaitable<void> {
        on_ui(weak, [kinds](UiSide& ui) {
            const auto snapshot = ui.data_listeners;
            for (const auto& entry : snapshot) {
                try {
                    entry.second(kinds);
                } catch (const std::exception&) {
                    // A subscriber never breaks the others.
                }
            }
        });
        co_return;
    });
    m_loop->start();
}

LinkService::~LinkService()
{
    try {
        m_loop->run(m_controller->stop());
    } catch (...) {
        // The program is ending: a failed stop only leaves sockets the process closes anyway.
    }
    m_loop->call([this] { m_controller.reset(); });
    m_loop->stop();
}

bool LinkService::has_unrevoked_device()
{
    for (const LinkedDeviceSummary& device : m_device_store->list_devices()) {
        if (!device.revoked_at) {
            return true;
        }
    }
    return false;
}

void LinkService::ensure_started()
{
    m_loop->detach(m_controller->ensure_started());
}

std::optional<std::string> LinkService::linked_device_name()
{
    const CompanionAccess access = evaluate_companion_access(*m_device_store);
    return access.authorized ? access.device_name : std::nullopt;
}

LinkControl::Unsubscribe LinkService::subscribe_status(StatusListener listener)
{
    const std::uint64_t id = m_ui->next_id++;
    m_ui->status_listeners.emplace_back(id, std::move(listener));
    return [weak = std::weak_ptr<UiSide>(m_ui), id] {
        if (auto ui = weak.lock()) {
            std::erase_if(ui->status_listeners, [id](const auto& entry) { return entry.first == id; });
        }
    };
}

LinkControl::Unsubscribe LinkService::subscribe_data_changes(DataChangeListener listener)
{
    const std::uint64_t id = m_ui->next_id++;
    m_ui->data_listeners.emplace_back(id, std::move(listener));
    return [weak = std::weak_ptr<UiSide>(m_ui), id] {
        if (auto ui = weak.lock()) {
            std::erase_if(ui->data_listeners, [id](const auto& entry) { return entry.first == id; });
        }
    };
}

std::string LinkService::link_status() const
{
    return m_ui->status;
}

std::optional<std::string> LinkService::link_error() const
{
    return m_ui->error;
}

std::vector<LinkedDeviceSummary> LinkService::list_devices()
{
    return m_device_store->list_devices();
}

std::optional<json::Value> LinkService::sync_status(const std::string& mobile_device_id)
{
    // The registry and the engine are fixed at construction and serialise themselves.
    return m_controller->sync_status(mobile_device_id);
}

void LinkService::revoke(const std::string& mobile_device_id)
{
    // On the loop: the revocation closes the phone's connections there, and the error comes back here.
    m_loop->call([this, mobile_device_id] { m_controller->revoke(mobile_device_id); });
}

bool LinkService::session_unlocked() const
{
    return m_unlocked->load();
}

void LinkService::lock_session()
{
    m_unlocked->store(false);
    m_loop->post([this] { m_controller->lock_session(); });
}

void LinkService::create_pairing_offer(const std::string& device_name, OfferCallback done)
{
    std::weak_ptr<UiSide> weak = m_ui;
    asio::co_spawn(
        m_loop->executor(),
        [this, device_name, weak, done = std::move(done)]() mutable -> asio::awaitable<void> {
            std::optional<AccessOffer> offer;
            std::exception_ptr error;
            try {
                const PairingOfferView view = co_await m_controller->create_pairing_offer(device_name);
                offer = AccessOffer { view.qr_payload, view.expires_at };
            } catch (...) {
                error = std::current_exception();
            }
            on_ui(weak, [done = std::move(done), offer, error](UiSide&) { done(offer, error); });
        },
        asio::detached);
}

void LinkService::create_unlock_offer(const std::string& device_name, OfferCallback done)
{
    std::weak_ptr<UiSide> weak = m_ui;
    asio::co_spawn(
        m_loop->executor(),
        [this, device_name, weak, done = std::move(done)]() mutable -> asio::awaitable<void> {
            std::optional<AccessOffer> offer;
            std::exception_ptr error;
            try {
                const UnlockOffer unlock = co_await m_controller->create_unlock_offer(180, device_name);
                offer = AccessOffer { unlock.qr_payload(), unlock.expires_at };
            } catch (...) {
                error = std::current_exception();
            }
            on_ui(weak, [done = std::move(done), offer, error](UiSide&) { done(offer, error); });
        },
        asio::detached);
}

void LinkService::set_pairing_handler(PairingHandler handler)
{
    m_ui->pairing_handler = std::move(handler);
}

void LinkService::set_mobile_settings_handler(MobileSettingsHandler handler)
{
    m_ui->mobile_settings_handler = std::move(handler);
}

} // namespace qor::ui
