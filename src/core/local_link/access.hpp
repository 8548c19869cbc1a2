#pragma once

#include <exception>
#include <optional>
#include <string>

#include "core/local_link/access_contracts.hpp"

/// Whether a linked phone opens this desktop: the one question start-up, the access screen, its
/// monitor and the settings screen ask of the linked-phone registry.
namespace qor::local_link {

inline constexpr const char* ACCESS_AUTHORIZED = "authorized";
inline constexpr const char* ACCESS_NOT_LINKED = "not_linked";
inline constexpr const char* ACCESS_INVALID_LINK = "invalid_link";

/// Whether a linked phone may open the dashboard.
struct CompanionAccess
{
    bool authorized = false;
    std::string reason; // "authorized", "not_linked" or "invalid_link"
    std::optional<std::string> device_name;
};

/// Looks at the unrevoked phones in registry order: none gives "not_linked"; the first whose stored link
/// loads gives "authorized" with its name; none loading gives "invalid_link". A phone whose link fails to
/// load never raises here; an error of `list_devices` propagates.
[[nodiscard]] CompanionAccess evaluate_companion_access(const LinkedDeviceRegistry& store);

/// True when a stored link can never work again: lookup failures, invalid values and missing files
/// (with their subclasses). Secret-protection, database and other failures are temporary.
[[nodiscard]] bool is_permanent_link_error(const std::exception_ptr& error);

} // namespace qor::local_link
