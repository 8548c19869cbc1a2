#include "core/local_link/peer_filter.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qor::local_link {
namespace {

struct PeerCase
{
    const char* name;
    const char* host;
    bool local;
};

class LocalPeer : public ::testing::TestWithParam<PeerCase>
{
};

TEST_P(LocalPeer, AcceptsOnlyThisComputerAndItsLocalNetwork)
{
    EXPECT_EQ(is_local_peer(std::string_view(GetParam().host)), GetParam().local) << GetParam().host;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Hosts, LocalPeer, ::testing::Values(
    PeerCase { "PrivateClassC", "192.168.1.20", true },
    PeerCase { "PrivateClassA", "10.0.0.5", true },
    PeerCase { "PrivateClassBEdge", "172.31.255.1", true },
    PeerCase { "Loopback", "127.0.0.1", true },
    PeerCase { "LoopbackBlock", "127.4.5.6", true },
    PeerCase { "LinkLocal", "169.254.3.4", true },
    PeerCase { "Ipv6Loopback", "::1", true },
    PeerCase { "Ipv6LinkLocalWithZone", "fe80::1%eth0", true },
    PeerCase { "Ipv6UniqueLocal", "fc00::5", true },
    PeerCase { "MappedPrivate", "::ffff:192.168.1.7", true },
    PeerCase { "MappedPublic", "::ffff:8.8.8.8", false },
    PeerCase { "Public", "8.8.8.8", false },
    PeerCase { "SharedAddressSpace", "100.64.0.1", false },
    PeerCase { "JustOutsideClassB", "172.32.0.1", false },
    PeerCase { "Ipv6Public", "2a00:1450::1", false },
    PeerCase { "Unspecified", "0.0.0.0", false },
    PeerCase { "Ipv6Unspecified", "::", false },
    PeerCase { "Multicast", "224.0.0.251", false },
    PeerCase { "Ipv6Multicast", "ff02::1", false },
    // Special blocks that are not on any LAN are refused although registries list them as private.
    PeerCase { "Documentation", "192.0.2.1", false },
    PeerCase { "Benchmarking", "198.18.0.1", false },
    PeerCase { "Reserved", "240.0.0.1", false },
    PeerCase { "ThisNetwork", "0.1.2.3", false },
    PeerCase { "Broadcast", "255.255.255.255", false },
    PeerCase { "ProtocolAssignments", "192.0.0.9", false },
    PeerCase { "Ipv6Documentation", "2001:db8::1", false },
    PeerCase { "SiteLocal", "fec0::1", false },
    PeerCase { "Nat64", "64:ff9b::808:808", false },
    PeerCase { "NotAnAddress", "printer.local", false },
    PeerCase { "ShortDotted", "10.1", false },
    PeerCase { "Empty", "", false },
    PeerCase { "OnlyZone", "%eth0", false }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(LocalPeerEndpoint, NoPeerIsNotLocal)
{
    EXPECT_FALSE(is_local_peer(std::optional<asio::ip::tcp::endpoint>()));
    EXPECT_TRUE(is_local_peer(std::optional(asio::ip::tcp::endpoint(asio::ip::make_address("192.168.0.9"), 51234))));
    EXPECT_FALSE(is_local_peer(std::optional(asio::ip::tcp::endpoint(asio::ip::make_address("8.8.4.4"), 51234))));
}

} // namespace
} // namespace qor::local_link
