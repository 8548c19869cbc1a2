#pragma once

// Shared by the JSON reader, writer and canonical check; not for use outside them.

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor::json::detail {

/// Bytes a JSON string holds as they are: neither a quote, a backslash nor a control character.
constexpr std::array<bool, 256> make_plain_table(bool ascii_only)
{
    std::array<bool, 256> table {};
    for (std::size_t byte = 0x20; byte < 256; ++byte) {
        table[byte] = byte != '"' && byte != '\\' && (!ascii_only || byte < 0x80);
    }
    return table;
}

inline constexpr auto PLAIN = make_plain_table(false);
inline constexpr auto PLAIN_ASCII = make_plain_table(true);

/// End of the run of bytes from `pos` that a JSON string holds as they are (no quote, backslash or
/// control character; with `AsciiOnly`, no byte of a multi-byte sequence either).
template <bool AsciiOnly> std::size_t plain_run_end(std::string_view text, std::size_t pos) noexcept
{
    const char* data = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time while none of them is special.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (pos + 16 <= size) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        // Unsigned "byte <= 0x1F" is min(byte, 0x1F) == byte.
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                _mm_cmpeq_epi8(_mm_min_epu8(chunk, below_space), chunk));
        const int mask = _mm_movemask_epi8(special) | (AsciiOnly ? _mm_movemask_epi8(chunk) : 0);
        if (mask != 0) {
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        pos += 16;
    }
#endif
    const auto& plain = AsciiOnly ? PLAIN_ASCII : PLAIN;
    while (pos < size && plain[static_cast<unsigned char>(data[pos])]) {
        ++pos;
    }
    return pos;
}

} // namespace qor::json::detail
