#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

/// Arbitrary bytes (keys, nonces, frames, file contents).
using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] inline Bytes to_bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

[[nodiscard]] inline std::string to_string(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

/// Lower-case hexadecimal text of the bytes.
[[nodiscard]] std::string hex_encode(const std::uint8_t* data, std::size_t size);
template <typename Allocator> [[nodiscard]] std::string hex_encode(const std::vector<std::uint8_t, Allocator>& bytes)
{
    return hex_encode(bytes.data(), bytes.size());
}
[[nodiscard]] inline std::string hex_encode(std::string_view bytes)
{
    return hex_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

/// The value of one hexadecimal digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Bytes of hexadecimal text (either case); throws ValueError on an odd length or a non-hex character.
[[nodiscard]] Bytes hex_decode(std::string_view text);

} // namespace qor
