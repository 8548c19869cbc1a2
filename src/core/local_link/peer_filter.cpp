/*
 * Decides whether a peer is on this computer or its local network by matching its address against
 * fixed blocks. Both `is_local_peer` overloads end in `is_local_address`, which picks the IPv4 or
 * IPv6 test, and a peer that is absent or cannot be parsed counts as not local.
 */
#include "core/local_link/peer_filter.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

namespace qor::local_link {

namespace {

bool in_block(std::uint32_t address, std::uint32_t network, int prefix) noexcept
{
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t { 0 } << (32 - prefix);
    return (address & mask) == network;
}

bool is_local_v4(const asio::ip::address_v4& address) noexcept
{
    const std::uint32_t value = address.to_uint();
    // clang-format off
    return in_block(value, 0x7F000000, 8)       // 127.0.0.0/8 loopback
        || in_block(value, 0xA9FE0000, 16)      // 169.254.0.0/16 link-local
        || in_block(value, 0x0A000000, 8)       // 10.0.0.0/8
        || in_block(value, 0xAC100000, 12)      // 172.16.0.0/12
        || in_block(value, 0xC0A80000, 16);     // 192.168.0.0/16
    // clang-format on
}

bool is_local_v6(const asio::ip::address_v6& address) noexcept
{
    // Mapped addresses start with zero bytes, so the prefix tests below would miss
    // ::ffff:192.168.1.5.
    if (address.is_v4_mapped()) {
        return is_local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
    }
    const std::array<unsigned char, 16> bytes = address.to_bytes();
    return address.is_loopback() // ::1
        || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) // fe80::/10 link-local
        || (bytes[0] & 0xFE) == 0xFC; // fc00::/7 unique local
}

} // namespace

bool is_local_address(const asio::ip::address& address) noexcept
{
    if (address.is_unspecified() || address.is_multicast()) {
        return false;
    }
    return address.is_v4() ? is_local_v4(address.to_v4()) : is_local_v6(address.to_v6());
}

bool is_local_peer(std::string_view host) noexcept
{
    // Copying the text may throw, which would end the program in a noexcept function.
    try {
        const std::string text(host.substr(0, host.find('%')));
        if (text.empty()) {
            return false;
        }
        std::error_code error;
        const asio::ip::address address = asio::ip::make_address(text, error);
        return !error && is_local_address(address);
    } catch (...) {
        return false;
    }
}

bool is_local_peer(const std::optional<asio::ip::tcp::endpoint>& peer) noexcept
{
    return peer.has_value() && is_local_address(peer->address());
}

} // namespace qor::local_link
