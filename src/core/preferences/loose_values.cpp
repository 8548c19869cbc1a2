#include "core/preferences/loose_values.hpp"

#include "core/support/text.hpp"

namespace qor::preferences {

namespace {

std::string repr(const json::Value& value);

std::string repr_string(const std::string& text)
{
    // The runtime prefers single quotes and switches to double quotes when the text holds a single quote
    // and no double quote.
    const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char c : text) {
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string repr(const json::Value& value)
{
    if (value.is_string()) {
        return repr_string(value.as_string());
    }
    return text_form(value);
}

} // namespace

std::string text_form(const json::Value& value)
{
    switch (value.kind()) {
    case json::Value::Kind::Null:
        return {};
    case json::Value::Kind::Bool:
        return value.as_bool() ? "True" : "False";
    case json::Value::Kind::Integer:
        return std::to_string(value.as_int());
    case json::Value::Kind::BigInt:
        return value.as_big_integer().digits;
    case json::Value::Kind::Float:
        return text::repr_double(value.as_double());
    case json::Value::Kind::String:
        return value.as_string();
    case json::Value::Kind::List: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value.as_array()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += item.is_null() ? "None" : repr(item);
        }
        return out + "]";
    }
    case json::Value::Kind::Dict: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.as_object()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            out += repr_string(key) + ": " + (item.is_null() ? "None" : repr(item));
        }
        return out + "}";
    }
    }
    return {};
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

} // namespace qor::preferences
