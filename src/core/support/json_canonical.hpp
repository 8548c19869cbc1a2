#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/json_value.hpp"

namespace qor::json {

/// True when `text` is exactly the canonical text of the value it holds (`canonical(parse(text))`
/// gives it back unchanged): strict UTF-8, no white space, members in increasing key order, minimal
/// escapes, numbers in their canonical form, nesting within the reader's default depth. Keys holding an
/// escape are not judged (false), nor are numbers the reader could refuse.
[[nodiscard]] bool is_canonical(std::string_view text);
/// The value of a canonical text (`is_canonical`), as `parse` reads it, read in the same walk that checks
/// it; arrays and objects nested deeper than `eager_levels` containers are kept as their text
/// (`Value::from_canonical`, sharing one copy of the whole text, which lives as long as any of them) and
/// read only when something looks inside. nullopt when the text is not
/// canonical (`parse` then tells why, if it is not JSON at all).
[[nodiscard]] std::optional<Value> read_canonical(std::string_view text, std::size_t eager_levels);
/// As above, with the kept texts pointing into `text` itself (no copy), which lives as long as any of them.
[[nodiscard]] std::optional<Value> read_canonical(std::shared_ptr<const std::string> text, std::size_t eager_levels);
/// `read_canonical` with every container built, noting in `parts` (cleared first by the caller) the text
/// of each container at the levels whose bits `part_levels` holds (bit 1: the outermost, as `1 << level`),
/// in the order they open; `parts` points into `text`, and is left empty when nullopt is returned.
[[nodiscard]] std::optional<Value> read_canonical_parts(
    std::string_view text, std::uint64_t part_levels, std::vector<std::string_view>& parts);
/// The members of a canonical object text, in order: each key as written (keys hold no escape) and the
/// text of its value. nullopt when `is_canonical` does not hold or the text is not an object.
[[nodiscard]] std::optional<std::vector<std::pair<std::string_view, std::string_view>>> canonical_members(
    std::string_view text);

} // namespace qor::json
