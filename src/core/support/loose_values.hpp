#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/json.hpp"

/// How the preference, profile and link rules read a value that may come from anywhere (the settings file, a
/// screen, the phone): its text form and its number, with the phone runtime's conversions.
namespace qor::loose {

/// The value's text form: a text as it is, null as "", true/false as "True"/"False", integers in
/// decimal, doubles in their shortest repr form ("2.0"), lists and objects in the runtime's repr form
/// ("['a', 1]", "{'k': None}").
[[nodiscard]] std::string text_form(const json::Value& value);

/// The text form of a true value; "" for null, false, 0, 0.0, "" and empty containers.
[[nodiscard]] std::string text_or_empty(const json::Value& value);

/// The value read as a floating-point number: numbers as they are, booleans as 1.0/0.0, texts through
/// the strict decimal reader (surrounding white space allowed, "inf" and "nan" accepted). nullopt for
/// null, containers and unreadable texts.
[[nodiscard]] std::optional<double> to_float(const json::Value& value);

/// What the whole-number reading does with a value beyond 64 bits: refuse it, or read it as the int64
/// limit of its sign, so that a range rule applied afterwards still refuses it with its own message.
enum class Beyond64Bits
{
    Refuse,
    Saturate,
};

/// The one whole-number reading of a value from outside (a backup, the phone) where a whole number
/// belongs: a JSON integer as it is, true and false as 1 and 0, a number without a fractional part (2.0)
/// as that number, a text holding a decimal integer with an optional sign and white space around it
/// ("+5", " 12 ") as that integer. A number with a fractional part is never cut to a whole one: it
/// throws ValueError "<field> debe ser un número entero, no 2.5". nullopt for every other value (null,
/// lists, objects, other texts, NaN, infinities, and values beyond 64 bits unless saturated), which the
/// caller refuses or replaces by its own rule.
[[nodiscard]] std::optional<std::int64_t> read_whole_number(
    const json::Value& value, std::string_view field, Beyond64Bits beyond = Beyond64Bits::Refuse);

} // namespace qor::loose
