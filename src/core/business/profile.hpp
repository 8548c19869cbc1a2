#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/support/json.hpp"

/// The business profile: which kind of business the shop is and which modules it hides, read from the
/// stored forms of its preferences (`core/preferences/business_profile`).
namespace qor::business {

/// False when the profile hides the module: a commerce hides every technical module, and any type hides
/// the technical modules of `business_disabled_modules`. A null or empty preference mapping shows all.
[[nodiscard]] bool module_visible(const json::Value& preferences, std::string_view module);
[[nodiscard]] bool module_visible(const json::Object& preferences, std::string_view module);

/// "Taller técnico", "Comercio" or "Taller y comercio" (also for any unknown value).
[[nodiscard]] std::string profile_title(const json::Value& value);

/// True exactly when the value normalises to "general_commerce".
[[nodiscard]] bool is_commerce(const json::Value& value);

} // namespace qor::business
