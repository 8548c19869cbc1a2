#pragma once

// The JSON value, its strict reader, its writers (canonical and pretty) and the canonical-text checks,
// with the runtime's text forms of a value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json_canonical.hpp"
#include "core/support/json_reader.hpp"
#include "core/support/json_value.hpp"
#include "core/support/json_writer.hpp"

namespace qor::json {

/// The phone runtime's `str()` of a value: text as it is, null as "None", true/false as "True"/"False",
/// integers in decimal, doubles in repr form ("2.0"), lists and objects in repr form ("['a', None]").
[[nodiscard]] std::string str(const Value& value);
/// `str` of a value read loosely: null gives the empty text.
[[nodiscard]] std::string loose_text(const Value& value);
/// The runtime's `repr()`: like `str` but text is quoted ("'a'", "\"it's\"").
[[nodiscard]] std::string repr(const Value& value);

/// Convenience lookups on an object value; return nullopt when absent or of another kind.
[[nodiscard]] std::optional<std::string> get_string(const Value& object, std::string_view key);
[[nodiscard]] std::optional<std::int64_t> get_int(const Value& object, std::string_view key);
[[nodiscard]] std::optional<double> get_number(const Value& object, std::string_view key);
[[nodiscard]] std::optional<bool> get_bool(const Value& object, std::string_view key);

} // namespace qor::json
