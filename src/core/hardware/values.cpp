#include "core/hardware/values.hpp"

#include <cmath>

#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"

namespace qor::hardware {

double to_number(const json::Value& value, std::string_view refusal)
{
    const std::optional<double> number = loose::to_float(value);
    if (!number) {
        throw ValueError("No se pudo convertir a número: " + loose::text_form(value));
    }
    if (!std::isfinite(*number)) {
        throw ValueError(std::string(refusal), "not finite: " + loose::text_form(value));
    }
    return *number;
}

double to_bounded_number(const json::Value& value, double limit, std::string_view refusal)
{
    const double number = to_number(value, refusal);
    if (std::fabs(number) > limit) {
        throw ValueError(std::string(refusal), "out of range: " + loose::text_form(value));
    }
    return number;
}

} // namespace qor::hardware
