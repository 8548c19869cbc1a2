#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/support/json.hpp"

/// Regions, money text and phone numbers in international form.
namespace qor::preferences {

/// One region: currency (ISO 4217 code and the symbol shown), international calling code (digits, no
/// "+") and locale tag.
struct Region
{
    std::string_view code;
    std::string_view currency_code;
    std::string_view currency_symbol;
    std::string_view calling_code;
    std::string_view locale;
};

inline constexpr std::string_view DEFAULT_REGION_CODE = "DO";

// clang-format off
inline constexpr std::array<Region, 11> REGIONS {{
    {"DO", "DOP", "$", "1", "es-DO"},
    {"US", "USD", "$", "1", "en-US"},
    {"MX", "MXN", "$", "52", "es-MX"},
    {"CO", "COP", "$", "57", "es-CO"},
    {"AR", "ARS", "$", "54", "es-AR"},
    {"CL", "CLP", "$", "56", "es-CL"},
    {"PE", "PEN", "S/", "51", "es-PE"},
    {"BR", "BRL", "R$", "55", "pt-BR"},
    {"ES", "EUR", "€", "34", "es-ES"},
    {"FR", "EUR", "€", "33", "fr-FR"},
    {"CA", "CAD", "$", "1", "en-CA"},
}};
// clang-format on

/// The region of a code (trimmed, upper-cased); an unlisted or empty code gives the default region.
[[nodiscard]] const Region& find_region(std::string_view code);

/// The currency symbol a screen or answer shows for the stored setting: "$" when it is empty or false.
[[nodiscard]] std::string shown_currency_symbol(std::string_view stored);

/// Sign, symbol, the absolute amount with "," thousands and two decimals (ties to even on the binary
/// value), a blank and the code, with outer blanks removed: format_money(-1250, "$", "DOP") is
/// "-$1,250.00 DOP"; an empty code leaves no trailing blank. A null, false, empty or zero value counts as
/// 0; a negative amount that rounds to zero keeps its "-". Throws ValueError for a text that is no number
/// and for a non-finite amount or a list or object.
[[nodiscard]] std::string format_money(double amount, std::string_view symbol = "$", std::string_view code = "USD");
[[nodiscard]] std::string format_money(
    const json::Value& value, std::string_view symbol = "$", std::string_view code = "USD");

/// The phone in international form ("+" and ASCII digits) or "" when it holds no digit: a number written
/// with "+" keeps its digits, and so does one written with the "00" international prefix (without the
/// prefix); one that begins with the region's calling code gets "+"; a 10-digit number
/// of US, CA or DO gets "+1"; any other gets "+", the calling code and the digits without leading zeros.
/// An unlisted region code counts as DO. Never throws.
[[nodiscard]] std::string normalize_phone(std::string_view phone, std::string_view region_code = DEFAULT_REGION_CODE);
[[nodiscard]] std::string normalize_phone(const json::Value& phone, std::string_view region_code = DEFAULT_REGION_CODE);
[[nodiscard]] inline std::string normalize_phone(
    const std::string& phone, std::string_view region_code = DEFAULT_REGION_CODE)
{
    return normalize_phone(std::string_view(phone), region_code);
}
[[nodiscard]] inline std::string normalize_phone(const char* phone, std::string_view region_code = DEFAULT_REGION_CODE)
{
    return normalize_phone(std::string_view(phone), region_code);
}

} // namespace qor::preferences
