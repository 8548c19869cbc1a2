#include "core/preferences/regions.hpp"

#include <cmath>

#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::preferences {

namespace {

const Region& default_region()
{
    return REGIONS.front();
}

bool is_ascii_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

} // namespace

const Region& find_region(std::string_view code)
{
    const auto wanted = text::upper(text::strip(code));
    for (const auto& region : REGIONS) {
        if (region.code == wanted) {
            return region;
        }
    }
    return default_region();
}

std::string shown_currency_symbol(std::string_view stored)
{
    return stored.empty() || stored == "false" ? std::string("$") : std::string(stored);
}

std::string format_money(double amount, std::string_view symbol, std::string_view code)
{
    if (!std::isfinite(amount)) {
        throw ValueError("cannot format a non-finite amount: " + text::repr_double(amount));
    }
    std::string out = amount < 0 ? "-" : "";
    out += symbol;
    out += text::format_grouped(std::fabs(amount));
    out += ' ';
    out += code;
    return text::strip(out);
}

std::string format_money(const json::Value& value, std::string_view symbol, std::string_view code)
{
    if (!value.truthy()) {
        return format_money(0.0, symbol, code);
    }
    if (value.is_array() || value.is_object()) {
        throw ValueError("cannot read an amount from " + std::string(value.type_name()));
    }
    const auto amount = loose::to_float(value);
    if (!amount) {
        throw ValueError("could not convert string to float: '" + loose::text_form(value) + "'");
    }
    return format_money(*amount, symbol, code);
}

std::string normalize_phone(std::string_view phone, std::string_view region_code)
{
    const auto trimmed = text::strip(phone);
    std::string digits;
    for (const char c : trimmed) {
        if (is_ascii_digit(c)) {
            digits += c;
        }
    }
    if (digits.empty()) {
        return {};
    }
    if (trimmed.front() == '+') {
        return "+" + digits;
    }
    // "00" is the international call prefix: what follows already starts with a calling code.
    if (const auto first_significant = digits.find_first_not_of('0');
        digits.starts_with("00") && first_significant != std::string::npos) {
        return "+" + digits.substr(first_significant);
    }
    const auto& region = find_region(region_code);
    if (text::starts_with(digits, region.calling_code)) {
        return "+" + digits;
    }
    if ((region.code == "US" || region.code == "CA" || region.code == "DO") && digits.size() == 10) {
        return "+1" + digits;
    }
    const auto first_significant = digits.find_first_not_of('0');
    const auto rest = first_significant == std::string::npos ? std::string() : digits.substr(first_significant);
    return "+" + std::string(region.calling_code) + rest;
}

std::string normalize_phone(const json::Value& phone, std::string_view region_code)
{
    return normalize_phone(loose::text_or_empty(phone), region_code);
}

} // namespace qor::preferences
