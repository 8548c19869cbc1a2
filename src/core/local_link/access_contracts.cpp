#include "core/local_link/access_contracts.hpp"

#include <utility>

#include "core/local_link/crypto.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

constexpr const char* MSG_NOT_LINKED = "El dispositivo no está vinculado";

} // namespace

StoredLink& StoredLink::operator=(const StoredLink& other)
{
    if (this != &other) {
        cleanse(pairing_secret);
        mobile_device_id = other.mobile_device_id;
        device_name = other.device_name;
        platform = other.platform;
        signing_public_key = other.signing_public_key;
        pairing_secret = other.pairing_secret;
        linked_at = other.linked_at;
        last_seen_at = other.last_seen_at;
    }
    return *this;
}

StoredLink& StoredLink::operator=(StoredLink&& other) noexcept
{
    if (this != &other) {
        cleanse(pairing_secret);
        mobile_device_id = std::move(other.mobile_device_id);
        device_name = std::move(other.device_name);
        platform = std::move(other.platform);
        signing_public_key = std::move(other.signing_public_key);
        pairing_secret = std::move(other.pairing_secret);
        linked_at = other.linked_at;
        last_seen_at = other.last_seen_at;
    }
    return *this;
}

StoredLink::~StoredLink()
{
    cleanse(pairing_secret);
}

struct RevocationSignal::Hub
{
    std::mutex mutex;
    std::uint64_t next = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<RevocationListener>>> listeners;
};

RevocationSignal::RevocationSignal()
    : m_hub(std::make_shared<Hub>())
{
}

Unsubscribe RevocationSignal::subscribe(RevocationListener listener)
{
    std::uint64_t id = 0;
    {
        std::lock_guard lock(m_hub->mutex);
        id = m_hub->next++;
        m_hub->listeners.emplace_back(id, std::make_shared<RevocationListener>(std::move(listener)));
    }
    return [weak = std::weak_ptr<Hub>(m_hub), id] {
        if (const std::shared_ptr<Hub> hub = weak.lock()) {
            std::lock_guard lock(hub->mutex);
            std::erase_if(hub->listeners, [id](const auto& entry) { return entry.first == id; });
        }
    };
}

void RevocationSignal::emit(const std::string& mobile_device_id) const
{
    std::vector<std::shared_ptr<RevocationListener>> listeners;
    {
        std::lock_guard lock(m_hub->mutex);
        for (const auto& entry : m_hub->listeners) {
            listeners.push_back(entry.second);
        }
    }
    for (const auto& listener : listeners) {
        try {
            (*listener)(mobile_device_id);
        } catch (...) {
            // One listener's failure must not keep the others from closing that phone's connections.
        }
    }
}

std::string EmptyDeviceRegistry::get_or_create_windows_device_id()
{
    if (m_device_id.empty()) {
        m_device_id = uuid::uuid4();
    }
    return m_device_id;
}

StoredLink EmptyDeviceRegistry::save_link(const LinkHello&, const std::string&, const Bytes&)
{
    throw RuntimeError("No hay un registro de dispositivos disponible");
}

StoredLink EmptyDeviceRegistry::get_active_link(const std::string&) const
{
    throw LookupError(MSG_NOT_LINKED);
}

void EmptyDeviceRegistry::mark_seen(const std::string&)
{
    throw LookupError(MSG_NOT_LINKED);
}

PairingConfirmation::PairingConfirmation(std::string code, std::string device_name, std::string platform)
    : m_code(std::move(code))
    , m_device_name(std::move(device_name))
    , m_platform(std::move(platform))
{
}

bool PairingConfirmation::answer(bool accepted)
{
    return settle(accepted ? State::Accepted : State::Refused);
}

bool PairingConfirmation::cancel()
{
    return settle(State::Cancelled);
}

PairingConfirmation::State PairingConfirmation::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

void PairingConfirmation::on_settled(Listener listener)
{
    State now = State::Pending;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Pending) {
            m_listeners.push_back(std::move(listener));
            return;
        }
        now = m_state;
    }
    listener(now);
}

bool PairingConfirmation::settle(State state)
{
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending) {
            return false;
        }
        m_state = state;
        listeners.swap(m_listeners);
    }
    for (Listener& listener : listeners) {
        try {
            listener(state);
        } catch (...) {
            // One listener's failure must not keep the others from learning the answer.
        }
    }
    return true;
}

} // namespace qor::local_link
