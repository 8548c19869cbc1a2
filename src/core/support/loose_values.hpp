#pragma once

#include <optional>
#include <string>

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

} // namespace qor::loose
