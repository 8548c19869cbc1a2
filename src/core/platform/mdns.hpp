#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/support/errors.hpp"

/// Our layer over the system's mDNS/DNS-SD responder (the Avahi daemon, reached through its client
/// library): announce one service with its own host name, IPv4 addresses and TXT strings, and withdraw it.
namespace qor::platform {

/// One DNS-SD service as it is announced.
struct MdnsService
{
    /// The instance label, at most 63 bytes of UTF-8.
    std::string instance_name;
    /// "_name._tcp", without the domain.
    std::string service_type;
    /// The host the SRV record points to, "name.local" (its A records are published with the service).
    std::string host_name;
    std::uint16_t port = 0;
    std::vector<std::array<std::uint8_t, 4>> addresses;
    /// TXT strings "key=value", in this order.
    std::vector<std::pair<std::string, std::string>> txt;
};

/// The responder daemon cannot be reached (not installed, not running, no system bus).
class MdnsUnavailableError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

/// One connection to the responder, announcing at most one service. Calls block; one caller at a time.
class MdnsResponder
{
public:
    virtual ~MdnsResponder() = default;
    /// Announces `service`, replacing an earlier one. When another host uses the instance name the
    /// responder picks another one by itself ("Name #2"). Throws RuntimeError when the daemon refuses.
    virtual void register_service(const MdnsService& service) = 0;
    /// Withdraws the announced service; nothing when none.
    virtual void unregister_service() = 0;
    /// Ends the connection and the responder's own thread. Later calls do nothing.
    virtual void close() = 0;
    /// The instance name in use: the registered one, or the one chosen after a name conflict.
    [[nodiscard]] virtual std::string instance_name() const = 0;
};

using MdnsResponderFactory = std::function<std::unique_ptr<MdnsResponder>()>;

/// Connects to the Avahi daemon over the system bus. Throws MdnsUnavailableError when it cannot.
[[nodiscard]] std::unique_ptr<MdnsResponder> open_avahi_responder();

} // namespace qor::platform
