#include "core/local_link/access.hpp"

#include "core/support/errors.hpp"

namespace qor::local_link {

CompanionAccess evaluate_companion_access(const LinkedDeviceRegistry& store)
{
    bool any_unrevoked = false;
    for (const LinkedDeviceSummary& device : store.list_devices()) {
        if (device.revoked_at.has_value()) {
            continue;
        }
        any_unrevoked = true;
        try {
            (void)store.get_active_link(device.mobile_device_id);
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

} // namespace qor::local_link
