/*
 * Turns loosely typed JSON values into text, a double or a 64-bit integer by branching on the kind
 * the value holds. The readers keep no state and report an unreadable value as nullopt. The
 * exception is a fractional double in the whole-number reader, which throws with the field's name
 * and the value's text form.
 */
#include "core/support/loose_values.hpp"

#include <cmath>
#include <limits>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::loose {

std::string text_form(const json::Value& value)
{
    return json::loose_text(value);
}

std::string text_or_empty(const json::Value& value)
{
    return value.truthy() ? text_form(value) : std::string();
}

std::optional<double> to_float(const json::Value& value)
{
    if (value.is_bool()) {
        return value.as_bool() ? 1.0 : 0.0;
    }
    if (value.is_number()) {
        return value.as_double();
    }
    if (value.is_string()) {
        return text::parse_double(value.as_string(), true);
    }
    return std::nullopt;
}

std::optional<std::int64_t> read_whole_number(const json::Value& value, std::string_view field, Beyond64Bits beyond)
{
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    const bool saturate = beyond == Beyond64Bits::Saturate;
    switch (value.kind()) {
    case json::Value::Kind::Integer:
        return value.as_int();
    case json::Value::Kind::BigInt:
        if (!saturate) {
            return std::nullopt;
        }
        // The sign alone picks the limit, so the digits are never converted.
        return value.as_big_integer().digits.starts_with('-') ? MIN : MAX;
    case json::Value::Kind::Bool:
        return value.as_bool() ? 1 : 0;
    case json::Value::Kind::Float: {
        const double number = value.as_double();
        // Must precede the two tests below: NaN differs from itself and would throw as fractional,
        // and an infinity would be saturated.
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        if (std::trunc(number) != number) {
            throw ValueError(std::string(field) + " debe ser un número entero, no " + text_form(value));
        }
        // 2^63 is the first double beyond the range.
        if (number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
            // The lower limit, -2^63, is itself a double and passes as valid; 1e19 gives nullopt,
            // or MAX when saturating.
            return saturate ? std::optional<std::int64_t>(number < 0 ? MIN : MAX) : std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    case json::Value::Kind::String:
        return saturate ? text::parse_int_clamped(value.as_string()) : text::parse_int(value.as_string());
    case json::Value::Kind::Null:
    case json::Value::Kind::List:
    case json::Value::Kind::Dict:
        break;
    }
    return std::nullopt;
}

} // namespace qor::loose
