#include "core/hardware/values.hpp"

#include <cmath>

#include "core/preferences/loose_values.hpp"
#include "core/support/errors.hpp"

namespace qor::hardware {

double to_number(const json::Value& value, std::string_view refusal)
{
    const std::optional<double> number = preferences::to_float(value);
    if (!number) {
        throw ValueError("No se pudo convertir a número: " + preferences::text_form(value));
    }
    if (!std::isfinite(*number)) {
        throw ValueError(std::string(refusal), "not finite: " + preferences::text_form(value));
    }
    return *number;
}

double to_bounded_number(const json::Value& value, double limit, std::string_view refusal)
{
    const double number = to_number(value, refusal);
    if (std::fabs(number) > limit) {
        throw ValueError(std::string(refusal), "out of range: " + preferences::text_form(value));
    }
    return number;
}

} // namespace qor::hardware
