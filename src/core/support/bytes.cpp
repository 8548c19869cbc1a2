#include "core/support/bytes.hpp"

#include "core/support/errors.hpp"

namespace qor {

std::string hex_encode(const std::uint8_t* data, std::size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0x0F]);
    }
    return out;
}

Bytes hex_decode(std::string_view text)
{
    if (text.size() % 2 != 0) {
        throw ValueError("non-hexadecimal number found in fromhex() arg");
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            throw ValueError("non-hexadecimal number found in fromhex() arg");
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

} // namespace qor
