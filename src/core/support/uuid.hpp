#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::uuid {

/// Name-space identifiers of RFC 4122, in their text form.
inline constexpr std::string_view NAMESPACE_DNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view NAMESPACE_URL = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view NAMESPACE_OID = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view NAMESPACE_X500 = "6ba7b814-9dad-11d1-80b4-00c04fd430c8";

/// A new random version-4 UUID, lower-case hyphenated text.
[[nodiscard]] std::string uuid4();
/// A new time-ordered version-7 UUID: Unix milliseconds, then a counter and random bits. Ids made by this
/// process only ever increase, in the same millisecond too, so rows keyed by them are appended to an index's
/// right edge instead of landing anywhere in it.
[[nodiscard]] std::string uuid7();
/// Name-based UUIDs: version 3 (MD5) and version 5 (SHA-1). `name_space` is UUID text; throws ValueError
/// when it is not one.
[[nodiscard]] std::string uuid3(std::string_view name_space, std::string_view name);
[[nodiscard]] std::string uuid5(std::string_view name_space, std::string_view name);

/// Reads UUID text the way the phone's runtime does (hyphens optional, braces and "urn:uuid:" allowed,
/// any case) and returns the canonical lower-case hyphenated form; nullopt when it is not a UUID.
[[nodiscard]] std::optional<std::string> normalize(std::string_view text);
/// True when `text` is already the canonical form `normalize` returns (checked without allocating).
[[nodiscard]] bool is_formatted(std::string_view text) noexcept;
/// True for canonical or accepted UUID text.
[[nodiscard]] bool is_uuid(std::string_view text);
/// The version number of UUID text (the 13th hex digit); nullopt when it is not a UUID.
[[nodiscard]] std::optional<int> version(std::string_view text);

} // namespace qor::uuid
