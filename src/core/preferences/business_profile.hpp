#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/json.hpp"

/// The stored forms of the business profile's two preferences, "business_type" and
/// "business_disabled_modules": the values they may hold and how any value is read as one of them.
namespace qor::preferences {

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

} // namespace qor::preferences
