#include "core/business/profile.hpp"

#include <algorithm>

#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

std::string trimmed_lower(const std::string& text)
{
    return text::lower(text::strip(text));
}

} // namespace

bool is_technical_module(std::string_view module) noexcept
{
    return std::find(TECHNICAL_MODULES.begin(), TECHNICAL_MODULES.end(), module) != TECHNICAL_MODULES.end();
}

std::string normalize_business_type(const json::Value& value)
{
    auto candidate = trimmed_lower(loose::text_or_empty(value));
    if (std::find(BUSINESS_TYPES.begin(), BUSINESS_TYPES.end(), candidate) != BUSINESS_TYPES.end()) {
        return candidate;
    }
    return std::string(HYBRID);
}

std::vector<std::string> normalize_disabled_modules(const json::Value& value)
{
    std::vector<std::string> modules;
    if (!value.is_array()) {
        return modules;
    }
    for (const auto& item : value.as_array()) {
        auto name = trimmed_lower(loose::text_form(item));
        if (is_technical_module(name)) {
            modules.push_back(std::move(name));
        }
    }
    std::sort(modules.begin(), modules.end());
    modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
    return modules;
}

bool module_visible(const json::Object& preferences, std::string_view module)
{
    const auto key = trimmed_lower(std::string(module));
    const auto type_entry = preferences.find("business_type");
    const auto type =
        normalize_business_type(type_entry == preferences.end() ? json::Value(HYBRID) : type_entry->second);
    if (type == GENERAL_COMMERCE && is_technical_module(key)) {
        return false;
    }
    if (const auto disabled = preferences.find("business_disabled_modules"); disabled != preferences.end()) {
        const auto modules = normalize_disabled_modules(disabled->second);
        if (std::find(modules.begin(), modules.end(), key) != modules.end()) {
            return false;
        }
    }
    return true;
}

bool module_visible(const json::Value& preferences, std::string_view module)
{
    if (!preferences.is_object()) {
        return module_visible(json::Object {}, module);
    }
    return module_visible(preferences.as_object(), module);
}

std::string profile_title(const json::Value& value)
{
    const auto type = normalize_business_type(value);
    if (type == TECHNICAL_WORKSHOP) {
        return "Taller técnico";
    }
    if (type == GENERAL_COMMERCE) {
        return "Comercio";
    }
    return "Taller y comercio";
}

bool is_commerce(const json::Value& value)
{
    return normalize_business_type(value) == GENERAL_COMMERCE;
}

} // namespace qor::business
