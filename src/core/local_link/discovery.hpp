#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/mdns.hpp"
#include "core/support/errors.hpp"

/// How phones find this computer on the local network: which of its IPv4 addresses count as LAN
/// addresses, and the mDNS announcement of the link service.
namespace qor::local_link {

inline constexpr const char* SERVICE_TYPE = "_qor-link._tcp.local.";
inline constexpr const char* MSG_NO_ADDRESS_TO_ANNOUNCE = "No hay una dirección local válida para anunciar";
inline constexpr const char* MSG_DISCOVERY_UNAVAILABLE =
    "Falta el servicio mDNS (Avahi) necesario para anunciar QOR Local Link en la red local";
/// Device name used when the computer has none.
inline constexpr const char* DEFAULT_DEVICE_NAME = "QOR Rarorive Windows";

/// The trimmed dotted-decimal text when `value` is an IPv4 address a phone on the LAN can reach (the
/// private, benchmarking, documentation and reserved blocks), nullopt for anything else.
[[nodiscard]] std::optional<std::string> usable_lan_ipv4(std::string_view value);
/// Adds `value` to `addresses` when it is a usable LAN address; anything else is ignored.
void _add_private_ipv4(std::set<std::string>& addresses, std::string_view value);

/// The computer's host name; OSError when the system cannot tell.
[[nodiscard]] std::string host_name();

/// Where a route probe looks: target address and port.
using ProbeTarget = std::pair<std::string, std::uint16_t>;
/// The local address the system would use to reach `target` (a UDP connect sends nothing); nullopt
/// when there is no route or any step fails.
[[nodiscard]] std::optional<std::string> route_probe(const ProbeTarget& target);

/// The sources of this computer's addresses; tests replace them.
struct AddressSources
{
    std::function<std::string()> host_name = &local_link::host_name;
    /// Addresses the resolver gives for the host name (errors give none).
    std::function<std::vector<std::string>(const std::string&)> resolve;
    std::function<std::optional<std::string>(const ProbeTarget&)> probe = &route_probe;
};

/// Every usable LAN address of this computer, without duplicates, sorted as text. Only a failure to
/// read the host name propagates.
[[nodiscard]] std::vector<std::string> local_ipv4_candidates(const AddressSources& sources = {});

/// The address a QR offer carries: the candidate the default route uses, else the first "192.168." one,
/// else the first "10." one, else the first usable one; nullopt when none is usable.
[[nodiscard]] std::optional<std::string> _preferred_lan_ipv4(const std::vector<std::string>& candidates,
    const std::function<std::optional<std::string>(const ProbeTarget&)>& probe = &route_probe);

/// What the link announces by mDNS.
struct DiscoveryRecord
{
    std::string windows_device_id;
    std::string device_name;
    std::int64_t port = 0;
    std::int64_t schema_version = 0;
    std::vector<std::string> addresses;

    /// "<name>-<first 8 of the id>._qor-link._tcp.local.": the name with every character other than a
    /// letter, digit, "-" or "_" made "-", outer "-" dropped, 40 characters kept (and fewer when the
    /// label would exceed 63 bytes), "QOR-Rarorive" when nothing is left.
    [[nodiscard]] std::string service_name() const;
    /// The instance label: `service_name` without the service type.
    [[nodiscard]] std::string instance_label() const;
    /// TXT properties in announcement order: deviceId, protocol, schema, product.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> properties() const;
    /// "qor-<first 8 of the id>.local."
    [[nodiscard]] std::string host_name() const;
};

/// The responder's library or daemon cannot be reached.
class DiscoveryUnavailableError : public RuntimeError
{
public:
    explicit DiscoveryUnavailableError(std::exception_ptr cause = nullptr)
        : RuntimeError(MSG_DISCOVERY_UNAVAILABLE)
        , m_cause(std::move(cause))
    {
    }
    /// Why no responder could be reached.
    [[nodiscard]] const std::exception_ptr& cause() const noexcept
    {
        return m_cause;
    }

private:
    std::exception_ptr m_cause;
};

/// Announces one DiscoveryRecord. Both operations block: keep them off the link loop. One caller at a time.
class BonjourAdvertiser
{
public:
    explicit BonjourAdvertiser(platform::MdnsResponderFactory responder_factory = &platform::open_avahi_responder);
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;
    ~BonjourAdvertiser();

    /// Withdraws an earlier announcement, then announces `record`. ValueError MSG_NO_ADDRESS_TO_ANNOUNCE
    /// for a port outside 1..65535 or no address, OSError for an address that is no IPv4 address,
    /// DiscoveryUnavailableError when no responder can be reached, the responder's error otherwise.
    void start(const DiscoveryRecord& record);
    /// Withdraws the announcement and closes the responder; nothing when not started.
    void stop();
    [[nodiscard]] bool registered() const noexcept
    {
        return m_responder != nullptr;
    }
    /// The responder's instance name (it may differ after a name conflict); empty when not started.
    [[nodiscard]] std::string instance_name() const;

private:
    platform::MdnsResponderFactory m_factory;
    std::unique_ptr<platform::MdnsResponder> m_responder;
    std::optional<platform::MdnsService> m_info;
};

} // namespace qor::local_link
