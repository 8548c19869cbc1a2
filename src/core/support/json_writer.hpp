#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/support/json_value.hpp"

namespace qor::json {

/// The canonical text: members by key code point, no white space, minimal string escapes (lower-case
/// \u00xx), integers in decimal, doubles in shortest round-trip form ("2.0", "1e+16", "1e-05").
/// Throws ValueError for a NaN or infinite double and for text that is not valid UTF-8 (a lone surrogate).
[[nodiscard]] std::string canonical(const Value& value);
/// `canonical` appended to `out` (a buffer kept between messages keeps its capacity). On an error `out`
/// holds part of the text.
void canonical_append(std::string& out, const Value& value);
/// The canonical text of one string value appended to `out`, without making a Value of it.
void canonical_append_text(std::string& out, std::string_view text);
/// A value inside another whose canonical text is already written.
struct WrittenPart
{
    const Value* value = nullptr;
    std::string_view text;
};
/// `canonical_append` of `value`, where each of `written` (values inside `value`, in the order the
/// writer meets them, each with its own canonical text) is copied instead of written again.
void canonical_append_with(std::string& out, const Value& value, const std::vector<WrittenPart>& written);

/// Human-readable text with two-space indentation and members in key order (files people may open).
/// Same number and string rules as `canonical`.
[[nodiscard]] std::string pretty(const Value& value, int indent = 2);

} // namespace qor::json
