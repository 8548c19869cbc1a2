#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

/// Which TCP peers may talk to the link server at all: only peers on this computer or its local network.
namespace qor::local_link {

/// True for loopback (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), the private LAN blocks
/// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) and IPv6 unique-local addresses (fc00::/7). An
/// IPv4-mapped IPv6 address counts as its IPv4 address. Everything else is refused, also the special
/// blocks that are not on any LAN (documentation, benchmarking, reserved, "this network", broadcast).
[[nodiscard]] bool is_local_address(const asio::ip::address& address) noexcept;

/// The host text of a peer (an IPv6 zone suffix after "%" is dropped); false for text that is not an
/// IPv4 dotted-decimal or IPv6 address.
[[nodiscard]] bool is_local_peer(std::string_view host) noexcept;
/// The peer as the socket reports it; none (the socket could not tell) is not local.
[[nodiscard]] bool is_local_peer(const std::optional<asio::ip::tcp::endpoint>& peer) noexcept;

} // namespace qor::local_link
