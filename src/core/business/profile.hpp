#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json.hpp"

/// The business profile: which kind of business the shop is and which modules it hides.
namespace qor::business {

inline constexpr std::string_view TECHNICAL_WORKSHOP = "technical_workshop";
inline constexpr std::string_view GENERAL_COMMERCE = "general_commerce";
inline constexpr std::string_view HYBRID = "hybrid";

/// The business types, in their fixed order.
inline constexpr std::array<std::string_view, 3> BUSINESS_TYPES { TECHNICAL_WORKSHOP, GENERAL_COMMERCE, HYBRID };

/// The module keys that a commerce hides and that can be disabled, in ascending order.
inline constexpr std::array<std::string_view, 5> TECHNICAL_MODULES {
    "reception", "repairs", "status", "vistrel", "warranties"
};

[[nodiscard]] bool is_technical_module(std::string_view module) noexcept;

/// The value's text form (a false-like value gives ""), trimmed and lower-cased, when that is a business
/// type; "hybrid" otherwise. Never throws.
[[nodiscard]] std::string normalize_business_type(const json::Value& value);

/// For a list: the distinct text forms of its elements, trimmed and lower-cased, that are technical
/// modules, sorted ascending. Anything that is not a list gives an empty list. Never throws.
[[nodiscard]] std::vector<std::string> normalize_disabled_modules(const json::Value& value);

/// False when the profile hides the module: a commerce hides every technical module, and any type hides
/// the technical modules of `business_disabled_modules`. A null or empty preference mapping shows all.
[[nodiscard]] bool module_visible(const json::Value& preferences, std::string_view module);
[[nodiscard]] bool module_visible(const json::Object& preferences, std::string_view module);

/// "Taller técnico", "Comercio" or "Taller y comercio" (also for any unknown value).
[[nodiscard]] std::string profile_title(const json::Value& value);

/// True exactly when the value normalises to "general_commerce".
[[nodiscard]] bool is_commerce(const json::Value& value);

} // namespace qor::business
