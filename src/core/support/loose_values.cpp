#include "core/support/loose_values.hpp"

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

} // namespace qor::loose
