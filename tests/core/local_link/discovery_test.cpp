/*
 * Pins down how a usable LAN address is chosen, how a discovery record becomes DNS-SD names and
 * TXT data, and how the advertiser drives an mDNS responder. The address tests pass in lambdas for
 * the host name, resolution and probing, so each row controls what the machine appears to have.
 * The advertiser tests pass in a factory whose responder writes to a log shared with the test. The
 * log has to outlive the responder, because most assertions run after the advertiser has closed
 * it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/local_link/discovery.hpp"
#include "core/platform/mdns.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::local_link {
namespace {

// Labels and host names carry just the first eight characters, "1a2b3c4d"; the full value appears
// only in the deviceId TXT entry.
const std::string ID = "1a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d";

// Accepted text comes back trimmed, and refused text gives nullopt rather than an exception.
TEST(LanAddress, OnlyPrivateAndReservedIpv4BlocksCount)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        { "192.168.1.10", "192.168.1.10" },
        { "  10.0.0.5\n", "10.0.0.5" }, // trimmed
        { "172.16.5.4", "172.16.5.4" },
        { "172.31.255.255", "172.31.255.255" },
        { "172.32.0.1", std::nullopt },
        { "198.18.0.1", "198.18.0.1" },
        { "198.51.100.7", "198.51.100.7" },
        { "203.0.113.9", "203.0.113.9" },
        { "192.0.2.2", "192.0.2.2" },
        { "192.0.0.8", "192.0.0.8" },
        { "240.0.0.1", "240.0.0.1" },
        { "255.255.255.255", "255.255.255.255" },
        { "0.1.2.3", "0.1.2.3" },
        { "0.0.0.0", std::nullopt }, // unspecified
        { "192.0.0.9", std::nullopt },
        { "192.0.0.10", std::nullopt },
        { "127.0.0.1", std::nullopt }, // loopback
        { "169.254.3.4", std::nullopt }, // link-local
        { "100.64.0.1", std::nullopt }, // shared address space
        { "224.0.0.251", std::nullopt }, // multicast
        { "8.8.8.8", std::nullopt }, // public
        { "192.168.001.020", std::nullopt }, // leading zeros
        { "192.168.1", std::nullopt },
        { "192.168.1.1.1", std::nullopt },
        { "192.168.1.256", std::nullopt },
        { "192.168.1.-1", std::nullopt },
        { "192.168..1", std::nullopt },
        { "fe80::1", std::nullopt },
        { "::ffff:192.168.1.2", std::nullopt },
        { "", std::nullopt },
        { "casa", std::nullopt },
    };
    for (const auto& [text, expected] : cases) {
        // The streamed text identifies the failing row, since every row fails on this same line.
        EXPECT_EQ(usable_lan_ipv4(text), expected) << text;
    }
}

TEST(LanAddress, CandidatesMergeEverySourceSortedAsTextWithoutDuplicates)
{
    // The callables are replaced one at a time below, so the host name lambda set here still
    // serves the second phase.
    AddressSources sources;
    sources.host_name = [] { return std::string("taller"); };
    // Loopback and IPv6 results are mixed in to show that resolver output goes through the same
    // filter.
    sources.resolve = [](const std::string& name) {
        EXPECT_EQ(name, "taller");
        return std::vector<std::string> { "192.168.1.9", "127.0.1.1", "192.168.1.10", "fe80::1" };
    };
    std::vector<ProbeTarget> probed;
    sources.probe = [&probed](const ProbeTarget& target) -> std::optional<std::string> {
        probed.push_back(target);
        return target.first == "8.8.8.8" ? std::optional<std::string>("192.168.1.9") : std::nullopt;
    };
    EXPECT_EQ(local_ipv4_candidates(sources), (std::vector<std::string> { "192.168.1.10", "192.168.1.9" }));
    // The second target is probed although the first one already answered.
    EXPECT_EQ(probed, (std::vector<ProbeTarget> { { "8.8.8.8", 80 }, { "1.1.1.1", 80 } }));

    // With only loopback and link-local results and no route, the outcome is an empty list, not an
    // error.
    sources.resolve = [](const std::string&) { return std::vector<std::string> { "127.0.0.1", "169.254.1.1" }; };
    sources.probe = [](const ProbeTarget&) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(local_ipv4_candidates(sources).empty());

    // A failing host name lookup reaches the caller as OSError instead of passing for "no
    // candidates".
    sources.host_name = []() -> std::string { throw OSError("sin nombre"); };
    EXPECT_THROW((void)local_ipv4_candidates(sources), OSError);
}

TEST(LanAddress, TheChoiceFollowsTheRouteThenThePrefixes)
{
    struct Case
    {
        std::vector<std::string> candidates;
        // A target missing from the map makes the probe return nullopt, as if there were no route
        // to it.
        std::map<std::string, std::string> routes; // probe target -> local address
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        { { "192.168.0.20", "10.1.1.1" }, { { "8.8.8.8", "10.1.1.1" } }, "10.1.1.1" },
        { { "192.168.0.20", "172.16.5.4" }, { { "1.1.1.1", "172.16.5.4" } }, "172.16.5.4" },
        { { "192.168.0.20", "172.16.5.4" }, { { "192.0.2.1", "172.16.5.4" } }, "172.16.5.4" },
        // A routed address that is no candidate decides nothing.
        { { "10.0.0.7", "192.168.0.20" }, { { "8.8.8.8", "81.2.3.4" } }, "192.168.0.20" },
        { { "10.0.0.7", "192.168.0.20" }, {}, "192.168.0.20" },
        { { "172.20.1.5", "10.1.1.1" }, {}, "10.1.1.1" },
        { { "172.20.1.5" }, {}, "172.20.1.5" },
        { { " 172.20.1.5 " }, {}, "172.20.1.5" },
        { { "192.168.001.020", "127.0.0.1", "169.254.1.1" }, {}, std::nullopt },
        { {}, {}, std::nullopt },
    };
    for (const Case& test : cases) {
        std::vector<std::string> probed;
        const auto probe = [&](const ProbeTarget& target) -> std::optional<std::string> {
            probed.push_back(target.first);
            const auto found = test.routes.find(target.first);
            return found == test.routes.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(_preferred_lan_ipv4(test.candidates, probe), test.expected) << test.candidates.size();
        // With no routes every probe fails, so all three targets must have been tried in this
        // order before the prefixes decide. Rows without an expected address skip this check.
        if (test.expected && test.routes.empty()) {
            EXPECT_EQ(probed, (std::vector<std::string> { "8.8.8.8", "1.1.1.1", "192.0.2.1" }));
        }
    }
}

TEST(DiscoveryRecordTest, InstanceNamesAreCleanedCutAndSuffixed)
{
    // Trimming and replacement come before the cut. In "Mi PC (oficina)" the space and the "("
    // each become a hyphen, giving "PC--oficina", and the hyphen left by ")" is dropped. The cut
    // at 40 characters is not followed by another trim: 39 letters plus " b" keep the hyphen made
    // from the space, hence the double hyphen before the suffix. A name with nothing left after
    // cleaning gets the fallback.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "Taller Núñez", "Taller-Núñez-1a2b3c4d" },
        { "  Mi PC (oficina) ", "Mi-PC--oficina-1a2b3c4d" },
        { "", "QOR-Rarorive-1a2b3c4d" },
        { " (()) ", "QOR-Rarorive-1a2b3c4d" },
        { "_caja_", "_caja_-1a2b3c4d" },
        { std::string(60, 'a'), std::string(40, 'a') + "-1a2b3c4d" },
        { std::string(39, 'a') + " b", std::string(39, 'a') + "--1a2b3c4d" },
        // Two-byte letters: 27 of them fill 54 bytes, the most a 63-byte label leaves for the name.
        { text::replace_all(std::string(40, 'x'), "x", "ñ"),
            text::replace_all(std::string(27, 'x'), "x", "ñ") + "-1a2b3c4d" },
        // A three-byte character that would cross the limit is left out whole.
        { text::replace_all(std::string(26, 'x'), "x", "ñ") + "字",
            text::replace_all(std::string(26, 'x'), "x", "ñ") + "-1a2b3c4d" },
    };
    for (const auto& [name, label] : cases) {
        const DiscoveryRecord record { ID, name, 5000, 4, { "192.168.1.2" } };
        EXPECT_EQ(record.instance_label(), label) << name;
        // 63 bytes is the DNS limit for one label, so size() must be counted in bytes, not
        // characters.
        EXPECT_LE(record.instance_label().size(), 63u) << name;
        EXPECT_EQ(record.service_name(), label + "._qor-link._tcp.local.");
    }
    // Three-byte characters fill the space exactly: 18 × 3 = 54 bytes, plus the 9-byte suffix,
    // makes 63.
    const std::string wide = text::replace_all(std::string(40, 'x'), "x", "字");
    const DiscoveryRecord record { ID, wide, 5000, 4, { "192.168.1.2" } };
    EXPECT_EQ(record.instance_label(), text::replace_all(std::string(18, 'x'), "x", "字") + "-1a2b3c4d");
}

TEST(DiscoveryRecordTest, TxtPropertiesAndHostName)
{
    const DiscoveryRecord record { ID, "Caja", 5000, 4, { "192.168.1.2" } };
    // Comparing vectors fixes the order of the entries too, and numbers such as the schema travel
    // as text.
    EXPECT_EQ(record.properties(),
        (std::vector<std::pair<std::string, std::string>> {
            { "deviceId", ID }, { "protocol", "1" }, { "schema", "4" }, { "product", "qor-rarorive" } }));
    // The host name depends on the id alone, so renaming the device does not change it.
    EXPECT_EQ(record.host_name(), "qor-1a2b3c4d.local.");
}

/// A responder that records what it is asked.
struct ResponderLog
{
    std::vector<std::string> calls;
    // Holds a copy of the last registration and is not cleared by a withdrawal, so tests can
    // inspect it afterwards.
    std::optional<platform::MdnsService> service;
    // Makes unregister_service throw after it has logged the call.
    bool fail_unregister = false;
};

// Keeps its state in the shared log, so destroying the responder loses nothing the test needs.
class RecordingResponder final : public platform::MdnsResponder
{
public:
    explicit RecordingResponder(std::shared_ptr<ResponderLog> log)
        : m_log(std::move(log))
    {
    }
    void register_service(const platform::MdnsService& service) override
    {
        m_log->calls.push_back("register " + service.instance_name);
        m_log->service = service;
    }
    void unregister_service() override
    {
        // Logged before the throw, so a failed withdrawal still shows up in the sequence.
        m_log->calls.push_back("unregister");
        if (m_log->fail_unregister) {
            throw RuntimeError("daemon gone");
        }
    }
    void close() override
    {
        m_log->calls.push_back("close");
    }
    [[nodiscard]] std::string instance_name() const override
    {
        return m_log->service ? m_log->service->instance_name : std::string();
    }

private:
    std::shared_ptr<ResponderLog> m_log;
};

TEST(BonjourAdvertiserTest, AnnouncesTheRecordAndWithdrawsItOnce)
{
    auto log = std::make_shared<ResponderLog>();
    BonjourAdvertiser advertiser([log] { return std::make_unique<RecordingResponder>(log); });
    advertiser.stop(); // nothing to withdraw yet
    EXPECT_TRUE(log->calls.empty());

    advertiser.start({ ID, "Caja", 5123, 4, { "192.168.1.2", "10.0.0.3" } });
    ASSERT_TRUE(log->service);
    EXPECT_EQ(log->service->service_type, "_qor-link._tcp");
    // The responder receives names without the trailing dot, and the service type without "local",
    // unlike the record's own host_name() and service_name().
    EXPECT_EQ(log->service->host_name, "qor-1a2b3c4d.local");
    EXPECT_EQ(log->service->port, 5123);
    // Addresses arrive parsed into four octets, in the order the record lists them.
    EXPECT_EQ(
        log->service->addresses, (std::vector<std::array<std::uint8_t, 4>> { { 192, 168, 1, 2 }, { 10, 0, 0, 3 } }));
    EXPECT_EQ(log->service->txt.front().first, "deviceId");
    EXPECT_EQ(advertiser.instance_name(), "Caja-1a2b3c4d");

    advertiser.stop();
    // The second stop must add no calls; the log below holds one unregister and one close.
    advertiser.stop();
    EXPECT_EQ(log->calls, (std::vector<std::string> { "register Caja-1a2b3c4d", "unregister", "close" }));
    EXPECT_FALSE(advertiser.registered());
}

TEST(BonjourAdvertiserTest, RefusesRecordsWithoutPortOrAddressAfterWithdrawingTheOldOne)
{
    auto log = std::make_shared<ResponderLog>();
    BonjourAdvertiser advertiser([log] { return std::make_unique<RecordingResponder>(log); });
    advertiser.start({ ID, "Caja", 5123, 4, { "192.168.1.2" } });
    // Ports 0 and 65536 lie just outside the valid range 1 to 65535, and the last record has no
    // address. All three go to the same advertiser: the first withdraws the good record, and the
    // other two find nothing left to withdraw, so the log shows a single unregister and close.
    for (const DiscoveryRecord& bad : { DiscoveryRecord { ID, "Caja", 0, 4, { "192.168.1.2" } },
             DiscoveryRecord { ID, "Caja", 65536, 4, { "192.168.1.2" } },
             DiscoveryRecord { ID, "Caja", 5123, 4, {} } }) {
        try {
            advertiser.start(bad);
            ADD_FAILURE() << "accepted port " << bad.port;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "No hay una dirección local válida para anunciar");
        }
    }
    EXPECT_EQ(log->calls, (std::vector<std::string> { "register Caja-1a2b3c4d", "unregister", "close" }));
    // The address list is not empty here, but 300 does not fit an octet, so the failure is an
    // OSError instead of the ValueError above.
    EXPECT_THROW(advertiser.start({ ID, "Caja", 5123, 4, { "192.168.1.300" } }), OSError);
}

TEST(BonjourAdvertiserTest, AMissingDaemonIsDiscoveryUnavailableWithItsCause)
{
    // The factory itself throws, so no responder ever exists for this advertiser.
    BonjourAdvertiser advertiser([]() -> std::unique_ptr<platform::MdnsResponder> {
        throw platform::MdnsUnavailableError("Daemon not running");
    });
    try {
        advertiser.start({ ID, "Caja", 5123, 4, { "192.168.1.2" } });
        FAIL() << "started without a daemon";
    } catch (const DiscoveryUnavailableError& error) {
        EXPECT_STREQ(error.what(), MSG_DISCOVERY_UNAVAILABLE);
        // The original exception travels as an exception_ptr; rethrowing it is how its type can be
        // checked.
        EXPECT_THROW(std::rethrow_exception(error.cause()), platform::MdnsUnavailableError);
    }
    EXPECT_FALSE(advertiser.registered());
    // Stopping after a failed start must be harmless; an exception here would fail the test.
    advertiser.stop();
}

TEST(BonjourAdvertiserTest, AFailedWithdrawalStillClosesTheResponder)
{
    auto log = std::make_shared<ResponderLog>();
    log->fail_unregister = true;
    BonjourAdvertiser advertiser([log] { return std::make_unique<RecordingResponder>(log); });
    advertiser.start({ ID, "Caja", 5123, 4, { "192.168.1.2" } });
    // The error reaches the caller, yet close has still been called and the advertiser no longer
    // counts as registered.
    EXPECT_THROW(advertiser.stop(), RuntimeError);
    EXPECT_EQ(log->calls.back(), "close");
    EXPECT_FALSE(advertiser.registered());
}

} // namespace
} // namespace qor::local_link
