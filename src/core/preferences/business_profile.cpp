#include "core/preferences/business_profile.hpp"

#include <algorithm>

#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::preferences {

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

} // namespace qor::preferences
