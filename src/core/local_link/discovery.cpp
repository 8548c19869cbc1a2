/*
 * Gathers the IPv4 addresses at which other devices on the local network may reach this computer,
 * picks a preferred one, and announces the service over mDNS. Addresses from the resolver and from
 * route probes pass through one filter that admits only a fixed list of blocks. A discovery record
 * turns the device name, id and port into the names and TXT entries of the announcement, which the
 * advertiser converts and hands to a responder made by its factory. The advertiser holds at most
 * one responder; starting again first withdraws what the earlier one announced.
 */
#include "core/local_link/discovery.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/support/text.hpp"

namespace qor::local_link {

namespace {

const std::array<ProbeTarget, 2> ROUTE_PROBE_TARGETS = { ProbeTarget { "8.8.8.8", 80 }, ProbeTarget { "1.1.1.1", 80 } };
const std::array<ProbeTarget, 3> CHOICE_PROBE_TARGETS = {
    ProbeTarget { "8.8.8.8", 80 }, ProbeTarget { "1.1.1.1", 80 }, ProbeTarget { "192.0.2.1", 80 }
};
// Counted in whole characters, before the byte limit of the label is applied.
constexpr std::size_t NAME_CHARACTERS = 40;
constexpr std::size_t LABEL_BYTES = 63;

/// Four dotted octets of 1-3 digits, no leading zero, each at most 255.
std::optional<std::array<int, 4>> parse_dotted(std::string_view text)
{
    std::array<int, 4> octets {};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The index test comes before the write below, so a fifth part, as in "1.2.3.4.5", is
        // refused instead of running past the array. Leading zeros are refused because some
        // parsers read "010" as octal 8.
        if (index >= 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
            return std::nullopt;
        }
        int value = 0;
        for (const char c : part) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return std::nullopt;
        }
        octets[index++] = value;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // Too few parts end the loop normally: "10.1" arrives here with index 2.
    if (index != 4) {
        return std::nullopt;
    }
    return octets;
}

bool in_block(std::uint32_t address, std::uint32_t network, int prefix)
{
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
    return (address & mask) == (network & mask);
}

constexpr std::uint32_t ipv4(int a, int b, int c, int d)
{
    // The first octet goes into the top byte, as the masks expect. Each octet is made unsigned
    // before the shift, since 192 << 24 does not fit a signed 32-bit int.
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// A failed look-up gives an empty list, not an error. With no socket type in the hints, the same
// address may come back several times; the caller's set drops the repeats.
std::vector<std::string> resolve_host(const std::string& name)
{
    std::vector<std::string> found;
    addrinfo hints {};
    hints.ai_family = AF_INET;
    addrinfo* results = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) == 0) {
        for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_addr == nullptr || entry->ai_addr->sa_family != AF_INET) {
                continue;
            }
            std::array<char, INET_ADDRSTRLEN> text {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()) != nullptr) {
                found.emplace_back(text.data());
            }
        }
        ::freeaddrinfo(results);
    }
    return found;
}

} // namespace

// Returns the stripped text itself. The parser accepts just one spelling of each address, so equal
// addresses are equal strings, which the set and the search in `_preferred_lan_ipv4` rely on.
std::optional<std::string> usable_lan_ipv4(std::string_view value)
{
    const std::string text = text::strip(value);
    const auto octets = parse_dotted(text);
    if (!octets) {
        return std::nullopt;
    }
    const std::uint32_t address = ipv4((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
    static constexpr std::array<std::pair<std::uint32_t, int>, 10> BLOCKS = { {
        { ipv4(0, 0, 0, 0), 8 },
        { ipv4(10, 0, 0, 0), 8 },
        { ipv4(172, 16, 0, 0), 12 },
        { ipv4(192, 0, 0, 0), 24 },
        { ipv4(192, 0, 2, 0), 24 },
        { ipv4(192, 168, 0, 0), 16 },
        { ipv4(198, 18, 0, 0), 15 },
        { ipv4(198, 51, 100, 0), 24 },
        { ipv4(203, 0, 113, 0), 24 },
        { ipv4(240, 0, 0, 0), 4 },
    } };
    const bool listed = std::any_of(
        BLOCKS.begin(), BLOCKS.end(), [&](const auto& block) { return in_block(address, block.first, block.second); });
    // Three single addresses are taken out again although a listed block contains them.
    if (!listed || address == ipv4(0, 0, 0, 0) || address == ipv4(192, 0, 0, 9) || address == ipv4(192, 0, 0, 10)) {
        return std::nullopt;
    }
    return text;
}

void _add_private_ipv4(std::set<std::string>& addresses, std::string_view value)
{
    if (auto usable = usable_lan_ipv4(value)) {
        addresses.insert(std::move(*usable));
    }
}

std::string host_name()
{
    std::array<char, 256> buffer {};
    // One byte is held back from the call, so the zeroed buffer stays terminated even when a long
    // name is cut.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        throw OSError(std::strerror(errno));
    }
    return buffer.data();
}

// Connecting a datagram socket sends no packet: the system merely chooses a route and binds the
// matching local address, which getsockname then reads. A failure at any step gives no address.
std::optional<std::string> route_probe(const ProbeTarget& target)
{
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return std::nullopt;
    }
    std::optional<std::string> local;
    timeval timeout { 0, 250000 };
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(target.second);
    sockaddr_in own {};
    socklen_t own_size = sizeof(own);
    std::array<char, INET_ADDRSTRLEN> text {};
    // The chain stops at its first failing step, and the socket is closed afterwards either way.
    if (::setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0
        && ::inet_pton(AF_INET, target.first.c_str(), &remote.sin_addr) == 1
        && ::connect(probe, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &own_size) == 0
        && ::inet_ntop(AF_INET, &own.sin_addr, text.data(), text.size()) != nullptr) {
        local = std::string(text.data());
    }
    ::close(probe);
    return local;
}

std::vector<std::string> local_ipv4_candidates(const AddressSources& sources)
{
    std::set<std::string> addresses;
    // An empty function in `sources` selects the real system call, here and for the two sources
    // below. A host name that cannot be read ends the whole search with OSError.
    const std::string name = sources.host_name ? sources.host_name() : host_name();
    // The resolver and the classic look-up both end in the system resolver here: one pass covers both.
    for (const std::string& address : sources.resolve ? sources.resolve(name) : resolve_host(name)) {
        _add_private_ipv4(addresses, address);
    }
    for (const ProbeTarget& target : ROUTE_PROBE_TARGETS) {
        if (auto local = sources.probe ? sources.probe(target) : route_probe(target)) {
            _add_private_ipv4(addresses, *local);
        }
    }
    return { addresses.begin(), addresses.end() };
}

std::optional<std::string> _preferred_lan_ipv4(const std::vector<std::string>& candidates,
    const std::function<std::optional<std::string>(const ProbeTarget&)>& probe)
{
    std::vector<std::string> usable;
    for (const std::string& candidate : candidates) {
        if (auto address = usable_lan_ipv4(candidate)) {
            usable.push_back(std::move(*address));
        }
    }
    if (usable.empty()) {
        return std::nullopt;
    }
    for (const ProbeTarget& target : CHOICE_PROBE_TARGETS) {
        const std::optional<std::string> local = probe ? probe(target) : route_probe(target);
        // A probed address that is not among the usable candidates is passed over and the next
        // target tried.
        if (local && std::find(usable.begin(), usable.end(), *local) != usable.end()) {
            return *local;
        }
    }
    for (const std::string_view prefix : { std::string_view("192.168."), std::string_view("10.") }) {
        for (const std::string& address : usable) {
            if (address.starts_with(prefix)) {
                return address;
            }
        }
    }
    return usable.front();
}

// ---------------------------------------------------------------------------------------------------------------

std::string DiscoveryRecord::instance_label() const
{
    // Worked on as UTF-32 so that replacing and cutting act on whole code points. "Office PC (2)"
    // becomes "Office-PC--2-", is trimmed to "Office-PC--2", and with an id starting "1a2b3c4d"
    // ends as "Office-PC--2-1a2b3c4d".
    const std::u32string name = text::to_utf32(text::strip(device_name));
    std::u32string cleaned;
    for (const char32_t c : name) {
        cleaned += text::is_alnum(c) || c == U'-' || c == U'_' ? c : U'-';
    }
    const std::size_t first = cleaned.find_first_not_of(U'-');
    cleaned = first == std::u32string::npos ? std::u32string() : cleaned.substr(first);
    const std::size_t last = cleaned.find_last_not_of(U'-');
    cleaned = last == std::u32string::npos ? std::u32string() : cleaned.substr(0, last + 1);
    cleaned = cleaned.substr(0, NAME_CHARACTERS);
    const std::string suffix = "-" + windows_device_id.substr(0, 8);
    // A DNS label holds 63 bytes: wide characters shorten the name, never split a character.
    std::string kept;
    for (const char32_t c : cleaned) {
        std::string next = kept;
        text::append_utf8(next, c);
        // An eight-character id part makes the suffix 9 bytes and leaves 54 for the name: 40 ASCII
        // characters fit, but only 18 of three bytes each.
        if (next.size() + suffix.size() > LABEL_BYTES) {
            break;
        }
        kept = std::move(next);
    }
    // Happens when the name is empty or holds nothing but replaced characters and hyphens.
    if (kept.empty()) {
        kept = "QOR-Rarorive";
    }
    return kept + suffix;
}

std::string DiscoveryRecord::service_name() const
{
    return instance_label() + "." + SERVICE_TYPE;
}

std::vector<std::pair<std::string, std::string>> DiscoveryRecord::properties() const
{
    return {
        { "deviceId", windows_device_id },
        { "protocol", "1" },
        { "schema", std::to_string(schema_version) },
        { "product", "qor-rarorive" },
    };
}

std::string DiscoveryRecord::host_name() const
{
    return "qor-" + windows_device_id.substr(0, 8) + ".local.";
}

// ---------------------------------------------------------------------------------------------------------------

BonjourAdvertiser::BonjourAdvertiser(platform::MdnsResponderFactory responder_factory)
    : m_factory(std::move(responder_factory))
{
}

BonjourAdvertiser::~BonjourAdvertiser()
{
    // An exception leaving a destructor would end the program, and `stop` may rethrow a failed
    // withdrawal.
    try {
        stop();
    } catch (...) {
        // A responder that cannot withdraw now is closed all the same.
    }
}

void BonjourAdvertiser::start(const DiscoveryRecord& record)
{
    // The old announcement goes before the new record is checked, so a refused record leaves
    // nothing announced.
    if (m_responder) {
        stop();
    }
    if (record.port < 1 || record.port > 65535 || record.addresses.empty()) {
        throw ValueError(MSG_NO_ADDRESS_TO_ANNOUNCE);
    }
    platform::MdnsService info;
    for (const std::string& address : record.addresses) {
        in_addr parsed {};
        if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            throw OSError("illegal IP address string passed to inet_aton");
        }
        std::array<std::uint8_t, 4> octets {};
        std::memcpy(octets.data(), &parsed.s_addr, 4);
        info.addresses.push_back(octets);
    }
    std::string type = SERVICE_TYPE;
    // Cuts the length of ".local." without looking, so SERVICE_TYPE must end in it.
    type = type.substr(0, type.size() - std::string_view(".local.").size());
    info.service_type = type;
    info.instance_name = record.instance_label();
    std::string host = record.host_name();
    // Drops the closing dot: "qor-1a2b3c4d.local." is passed on as "qor-1a2b3c4d.local".
    info.host_name = host.substr(0, host.size() - 1);
    // The range check above ensures that the port fits 16 bits.
    info.port = static_cast<std::uint16_t>(record.port);
    info.txt = record.properties();
    m_info = info;
    std::unique_ptr<platform::MdnsResponder> responder;
    try {
        responder = m_factory();
    } catch (const platform::MdnsUnavailableError&) {
        // Carries the original exception along as the cause; other exceptions from the factory
        // pass through unchanged.
        throw DiscoveryUnavailableError(std::current_exception());
    }
    // Stored before registering, so that a responder whose registration throws can still be closed
    // by `stop`.
    m_responder = std::move(responder);
    m_responder->register_service(*m_info);
}

void BonjourAdvertiser::stop()
{
    if (!m_responder) {
        return;
    }
    // A failed withdrawal is kept until the responder is closed and the state cleared, then
    // rethrown; the caller learns of it, yet a later `start` begins afresh.
    std::exception_ptr failure;
    if (m_info) {
        try {
            m_responder->unregister_service();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    m_responder->close();
    m_responder.reset();
    m_info.reset();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::string BonjourAdvertiser::instance_name() const
{
    // Asks the responder for the name, not the record; empty while no responder is held.
    return m_responder ? m_responder->instance_name() : std::string();
}

} // namespace qor::local_link
