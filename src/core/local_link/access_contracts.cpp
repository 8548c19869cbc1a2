#include "core/local_link/access_contracts.hpp"

#include <utility>

#include "core/support/errors.hpp"

namespace qor::local_link {

void EmptyDeviceRegistry::get_active_link(const std::string&) const
{
    throw LookupError("El dispositivo no está vinculado");
}

CompanionAccess evaluate_companion_access(const LinkedDeviceRegistry& store)
{
    bool any_unrevoked = false;
    for (const LinkedDeviceSummary& device : store.list_devices()) {
        if (device.revoked_at.has_value() && !device.revoked_at->empty()) {
            continue;
        }
        any_unrevoked = true;
        try {
            store.get_active_link(device.mobile_device_id);
        } catch (const std::exception&) {
            continue; // an unusable link only counts against access, it is not an error here
        }
        return CompanionAccess { true, ACCESS_AUTHORIZED, device.device_name };
    }
    if (!any_unrevoked) {
        return CompanionAccess { false, ACCESS_NOT_LINKED, std::nullopt };
    }
    return CompanionAccess { false, ACCESS_INVALID_LINK, std::nullopt };
}

bool is_permanent_link_error(const std::exception_ptr& error)
{
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const LookupError&) {
        return true;
    } catch (const ValueError&) {
        return true;
    } catch (const FileNotFoundError&) {
        return true;
    } catch (...) {
        return false;
    }
}

PairingConfirmation::PairingConfirmation(std::string code)
    : m_code(std::move(code))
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
