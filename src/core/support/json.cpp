#include "core/support/json.hpp"

#include <string>

#include "core/support/text.hpp"

namespace qor::json {

namespace {

std::string repr_text(const std::string& text)
{
    // Single quotes unless the text holds a single quote and no double quote.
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

} // namespace

std::string str(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Null:
        return "None";
    case Value::Kind::Bool:
        return value.as_bool() ? "True" : "False";
    case Value::Kind::Integer:
        return std::to_string(value.as_int());
    case Value::Kind::BigInt:
        return value.as_big_integer().digits;
    case Value::Kind::Float:
        return text::repr_double(value.as_double());
    case Value::Kind::String:
        return value.as_string();
    case Value::Kind::List: {
        std::string out = "[";
        for (const Value& item : value.as_array()) {
            out += out.size() > 1 ? ", " : "";
            out += repr(item);
        }
        return out + "]";
    }
    case Value::Kind::Dict: {
        std::string out = "{";
        for (const auto& [key, item] : value.as_object()) {
            out += out.size() > 1 ? ", " : "";
            out += repr_text(key) + ": " + repr(item);
        }
        return out + "}";
    }
    }
    return {};
}

std::string loose_text(const Value& value)
{
    return value.is_null() ? std::string() : str(value);
}

std::string repr(const Value& value)
{
    return value.is_string() ? repr_text(value.as_string()) : str(value);
}

std::optional<std::string> get_string(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_string()) {
        return std::nullopt;
    }
    return member->as_string();
}

std::optional<std::int64_t> get_int(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_int()) {
        return std::nullopt;
    }
    return member->as_int();
}

std::optional<double> get_number(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_number()) {
        return std::nullopt;
    }
    return member->as_double();
}

std::optional<bool> get_bool(const Value& object, std::string_view key)
{
    const Value* member = object.find(key);
    if (member == nullptr || !member->is_bool()) {
        return std::nullopt;
    }
    return member->as_bool();
}

} // namespace qor::json
