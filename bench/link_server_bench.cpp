// Handshakes and small encrypted round trips per second through the link server on loopback, each next to
// its anchor measured in the same run: a bare TCP exchange of the same shape on the same two threads
// (connect, one plain frame each way, close; and one framed echo per round trip). The sides alternate
// in short slices so that each sees the same load of the machine.
// Run: build/bench/link_server_bench [seconds per measurement, default 2]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "core/app/logging_config.hpp"
#include "core/local_link/framing.hpp"
#include "core/local_link/link_loop.hpp"
#include "core/local_link/reconnect.hpp"
#include "core/local_link/server.hpp"
#include "core/local_link/unlock.hpp"
#include "core/support/uuid.hpp"
#include "phone.hpp"

namespace {

using namespace qor;
using namespace qor::local_link;
using Seconds = std::chrono::duration<double>;

/// Linked phones in memory: the benchmark measures the server, not the database.
class MemoryRegistry final : public LinkedDeviceRegistry
{
public:
    std::string get_or_create_windows_device_id() override
    {
        return m_windows;
    }
    StoredLink save_link(const LinkHello&, const std::string&, const Bytes&) override
    {
        throw RuntimeError("not used");
    }
    StoredLink get_active_link(const std::string& mobile_device_id) const override
    {
        std::lock_guard lock(m_mutex);
        return m_links.at(mobile_device_id);
    }
    void mark_seen(const std::string&) override
    {
    }
    void revoke(const std::string&) override
    {
    }
    std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return {};
    }
    Unsubscribe subscribe_revocations(RevocationListener) override
    {
        return [] {};
    }
    void link(const phone::PhoneState& state)
    {
        std::lock_guard lock(m_mutex);
        StoredLink stored;
        stored.mobile_device_id = state.mobile_device_id;
        stored.pairing_secret = state.pairing_secret;
        m_links[state.mobile_device_id] = stored;
    }
    const std::string m_windows = uuid::uuid4();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, StoredLink> m_links;
};

using Step = std::function<asio::awaitable<void>()>;

/// Runs `step` on the client loop repeatedly for `duration`; returns the steps completed and the time taken.
std::pair<std::size_t, double> run_for(asio::io_context& client, Seconds duration, const Step& step)
{
    std::size_t done = 0;
    const auto started = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
            while (std::chrono::steady_clock::now() - started < duration) {
                co_await step();
                ++done;
            }
        },
        asio::use_future);
    client.restart();
    client.run();
    future.get();
    return { done, Seconds(std::chrono::steady_clock::now() - started).count() };
}

/// Steps per second of each of `steps`, measured in turn in short slices (ABAB...) that add up to
/// `duration` each, so that every side sees the same load of the machine.
std::vector<double> alternating_rates(asio::io_context& client, Seconds duration, const std::vector<Step>& steps)
{
    constexpr int SLICES = 8;
    std::vector<std::pair<std::size_t, double>> totals(steps.size());
    for (int slice = 0; slice < SLICES; ++slice) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto [done, seconds] = run_for(client, duration / SLICES, steps[i]);
            totals[i].first += done;
            totals[i].second += seconds;
        }
    }
    std::vector<double> rates;
    for (const auto& [done, seconds] : totals) {
        rates.push_back(static_cast<double>(done) / seconds);
    }
    return rates;
}

/// The anchor's server: answers each plain frame with one plain frame of the given reply.
asio::awaitable<void> bare_session(asio::ip::tcp::socket socket, json::Value reply)
{
    TcpStream stream(std::move(socket));
    try {
        for (;;) {
            (void)co_await read_plain_json(stream);
            co_await write_plain_json(stream, reply);
        }
    } catch (const std::exception&) {
    }
}

asio::awaitable<void> bare_server(asio::ip::tcp::acceptor& acceptor, json::Value reply)
{
    for (;;) {
        asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(acceptor.get_executor(), bare_session(std::move(socket), reply), asio::detached);
    }
}

void report(const char* what, double measured, double anchor, double goal)
{
    const double ratio = measured / anchor;
    std::printf("%-34s %10.0f /s   anchor %10.0f /s   ratio %.2f   goal >= %.2f   %s\n",
        what,
        measured,
        anchor,
        ratio,
        goal,
        ratio >= goal ? "ok" : "BELOW GOAL");
}

} // namespace

int main(int argc, char** argv)
{
    const Seconds duration(argc > 1 ? std::atof(argv[1]) : 2.0);
    // Every benchmark connection ends with the phone leaving: keep those lines out of the output.
    logging::Logger& server_log = logging::get_logger(std::string(logging::LOGGER_NAME) + ".local_link.server");
    server_log.add_handler(std::make_shared<logging::NullHandler>());
    server_log.set_propagate(false);
    LinkLoop loop;
    loop.start();
    MemoryRegistry registry;
    phone::PhoneState phone_state = phone::new_phone_state("Bench");
    phone_state.windows_device_id = registry.m_windows;
    phone_state.pairing_secret = Bytes(32, 0x42);
    registry.link(phone_state);

    LocalLinkServerOptions options;
    options.host = "127.0.0.1";
    auto server = loop.call([&] {
        return std::make_unique<LocalLinkServer>(
            loop.executor(),
            registry,
            PairingConfirmationHandler(),
            [](const StoredLink&, const json::Value&) -> asio::awaitable<std::optional<json::Value>> {
                co_return std::nullopt;
            },
            [](const StoredLink&, const std::string&) -> asio::awaitable<void> { co_return; },
            StoreSettingsHandler(),
            options);
    });
    const std::uint16_t port = loop.run(server->start()).port;

    // The anchor server on the same loop, answering like the server's first reply.
    asio::ip::tcp::acceptor bare(loop.context(), asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t bare_port = bare.local_endpoint().port();
    const ReconnectAck sample_ack = ReconnectAck::create(Bytes(32, 1), uuid::uuid4());
    loop.detach(bare_server(bare, sample_ack.to_wire()));

    asio::io_context client;
    json::Object ping_object;
    ping_object["type"] = "ping";
    const json::Value ping(std::move(ping_object));
    const json::Value hello_shape =
        ReconnectHello::create(phone_state.pairing_secret, registry.m_windows, phone_state.mobile_device_id).to_wire();

    const std::vector<double> handshakes = alternating_rates(client,
        duration,
        {
            [&]() -> asio::awaitable<void> {
                TcpStream stream = co_await phone::connect_tcp("127.0.0.1", bare_port);
                co_await write_plain_json(stream, hello_shape);
                (void)co_await read_plain_json(stream);
                stream.close();
            },
            [&]() -> asio::awaitable<void> {
                TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
                (void)co_await phone::reconnect(stream, stream, phone_state);
                stream.close();
            },
            [&]() -> asio::awaitable<void> {
                const UnlockOffer offer =
                    loop.call([&] { return server->create_unlock_offer("127.0.0.1", "Bench", 180); });
                TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
                (void)co_await phone::unlock(stream, stream, offer, phone_state, phone::UnlockOptions());
                stream.close();
            },
        });
    const double bare_exchanges = handshakes[0];
    const double reconnects = handshakes[1];
    const double unlocks = handshakes[2];

    // Round trips on one open connection each.
    std::unique_ptr<TcpStream> bare_stream;
    std::unique_ptr<TcpStream> stream;
    std::unique_ptr<SecureJsonChannel> channel;
    auto opened = asio::co_spawn(
        client,
        [&]() -> asio::awaitable<void> {
            bare_stream = std::make_unique<TcpStream>(co_await phone::connect_tcp("127.0.0.1", bare_port));
            stream = std::make_unique<TcpStream>(co_await phone::connect_tcp("127.0.0.1", port));
            channel = std::make_unique<SecureJsonChannel>(co_await phone::reconnect(*stream, *stream, phone_state));
        },
        asio::use_future);
    client.restart();
    client.run();
    opened.get();
    const std::vector<double> trips = alternating_rates(client,
        duration,
        {
            [&]() -> asio::awaitable<void> {
                co_await write_plain_json(*bare_stream, ping);
                (void)co_await read_plain_json(*bare_stream);
            },
            [&]() -> asio::awaitable<void> {
                co_await write_encrypted_json(*stream, *channel, ping);
                (void)co_await read_encrypted_json(*stream, *channel);
            },
        });
    const double bare_round_trips = trips[0];
    const double round_trips = trips[1];
    bare_stream->close();
    stream->close();

    std::printf("Link server on loopback (%.1f s per measurement; pairing excluded: it waits for a person)\n",
        duration.count());
    report("reconnect handshakes", reconnects, bare_exchanges, 0.25);
    report("unlock handshakes (offer included)", unlocks, bare_exchanges, 0.20);
    report("encrypted ping round trips", round_trips, bare_round_trips, 0.50);

    loop.run(server->stop());
    loop.call([&] {
        std::error_code ignored;
        bare.close(ignored);
        server.reset();
        return 0;
    });
    loop.stop();
    return 0;
}
