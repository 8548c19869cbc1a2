#include "core/business/profile.hpp"

#include <algorithm>

#include "core/preferences/business_profile.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

std::string trimmed_lower(const std::string& text)
{
    return text::lower(text::strip(text));
}

using preferences::GENERAL_COMMERCE;
using preferences::HYBRID;
using preferences::is_technical_module;
using preferences::normalize_business_type;
using preferences::normalize_disabled_modules;
using preferences::TECHNICAL_WORKSHOP;

} // namespace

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
