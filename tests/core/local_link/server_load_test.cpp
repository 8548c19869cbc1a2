#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <thread>
#include <tuple>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "server_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using ServerLoad = ServerFixture;

std::size_t entries_in(const char* folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++count;
    }
    return count;
}

/// Resident memory of this process in bytes.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST_F(ServerLoad, TwoHundredSilentConnectionsDoNotExhaustTheServerOrKeepAPairedPhoneOut)
{
    constexpr std::size_t SILENT = 200;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    // One visit first, so that the resolver's own helper thread is already counted.
    loop.run([&]() -> asio::awaitable<void> {
        TcpStream stream = co_await connect();
        (void)co_await phone::reconnect(stream, stream, phone_state, phone_now());
    }());
    const std::size_t threads_before = entries_in("/proc/self/task");
    const std::size_t descriptors_before = entries_in("/proc/self/fd");
    const std::size_t memory_before = resident_bytes();

    loop.run([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        std::vector<asio::ip::tcp::socket> silent;
        for (std::size_t i = 0; i < SILENT; ++i) {
            asio::ip::tcp::socket socket(executor);
            auto [error] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(error) << error.message();
            silent.push_back(std::move(socket));
        }
        // Let the listener take them all in.
        asio::steady_timer settle(executor, 50ms);
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_LE(server->active_connections(), options.max_connections);
        EXPECT_LE(server->waiting_connections(), options.max_waiting);
        // Our 200 client ends plus at most the served and waiting server ends.
        EXPECT_LE(entries_in("/proc/self/fd"),
            descriptors_before + SILENT + options.max_connections + options.max_waiting + 8);

        // The linked phone tries again until it is let in, as a phone does.
        bool served = false;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        int attempts = 0;
        while (!served && std::chrono::steady_clock::now() < deadline) {
            ++attempts;
            bool turned_away = false;
            try {
                TcpStream stream = co_await connect();
                SecureJsonChannel channel = co_await phone::reconnect(stream, stream, phone_state, phone_now());
                served = co_await ask(stream, stream, channel, typed("ping")) == "{\"type\":\"pong\"}";
            } catch (const ConnectionError&) {
                turned_away = true;
            }
            if (turned_away) {
                asio::steady_timer pause(executor, 20ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        EXPECT_TRUE(served) << attempts << " attempts";
        for (auto& socket : silent) {
            std::error_code ignored;
            socket.close(ignored);
        }
    }());
    EXPECT_EQ(entries_in("/proc/self/task"), threads_before);
    EXPECT_LT(resident_bytes(), memory_before + 64U * 1024U * 1024U);
}

/// Silent connections held open from given loopback addresses.
struct Flood
{
    std::vector<asio::ip::tcp::socket> sockets;
    std::shared_ptr<std::size_t> closed = std::make_shared<std::size_t>(0);

    /// Opens `count` connections, one source address after the other in turn; each counts itself once the
    /// server closes it.
    asio::awaitable<void> open(std::uint16_t port, const std::vector<std::string>& sources, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            sockets.push_back(co_await connect_from(sources[i % sources.size()], port));
            auto byte = std::make_shared<std::uint8_t>();
            sockets.back().async_read_some(
                asio::buffer(byte.get(), 1), [counter = closed, byte](const std::error_code& error, std::size_t) {
                    if (error != asio::error::operation_aborted) {
                        ++*counter;
                    }
                });
        }
    }
    /// Waits (bounded) until the server has closed `expected` of them.
    asio::awaitable<void> wait_closed(std::size_t expected)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (*closed < expected && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    /// Closes and drops them (on the loop).
    void close()
    {
        for (auto& socket : sockets) {
            std::error_code ignored;
            socket.close(ignored);
        }
        sockets.clear();
    }
};

/// Time from the phone's connect to the answer of its first ping after reconnecting.
asio::awaitable<std::chrono::milliseconds> timed_reconnect(
    TcpStream stream, phone::PhoneState& state, ReferenceTime now)
{
    const auto started = std::chrono::steady_clock::now();
    SecureJsonChannel channel = co_await phone::reconnect(stream, stream, state, now);
    EXPECT_EQ(co_await ask(stream, stream, channel, typed("ping")), "{\"type\":\"pong\"}");
    stream.close();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

/// The counts of every summary line of `peer`, added up.
std::size_t not_served_total(const LogCapture& log, const std::string& peer)
{
    std::size_t total = 0;
    for (const std::string& line : not_served_lines(log, peer)) {
        total += std::stoul(line.substr(std::string("count=").size()));
    }
    return total;
}

class FloodFixture : public ServerFixture
{
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // The production limit: a silent peer is not closed by its own time-out during the test.
        options.timeouts.first_frame = 15s;
        options.timeouts.idle = 15s;
    }
};

using ServerFlood = FloodFixture;

TEST_F(ServerFlood, FortySilentSocketsFromOneAddressDoNotDelayAPairedPhone)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    const std::size_t limit = options.max_waiting_per_address;
    Flood flood;
    const std::vector<std::string> flooding_host(1, "127.0.0.2");
    std::chrono::milliseconds elsewhere {};
    std::chrono::milliseconds same_host {};
    loop.run([&]() -> asio::awaitable<void> {
        co_await flood.open(port, flooding_host, 40);
        // The host keeps only its share of the places: its oldest silent sockets gave way to its newer ones.
        co_await flood.wait_closed(40 - limit);
        EXPECT_EQ(*flood.closed, 40 - limit);
        EXPECT_EQ(server->waiting_connections(), limit);

        elsewhere = co_await timed_reconnect(co_await connect(), phone_state, phone_now());
        // A phone behind the flooding address itself takes the place of that address's oldest silent socket.
        same_host =
            co_await timed_reconnect(TcpStream(co_await connect_from("127.0.0.2", port)), phone_state, phone_now());
        co_await flood.wait_closed(40 - limit + 1);
        EXPECT_EQ(*flood.closed, 40 - limit + 1);
    }());
    std::cout << "reconnect beside 40 silent sockets of one host: " << elsewhere.count()
              << " ms; from that host: " << same_host.count() << " ms\n";
    RecordProperty("reconnect_ms", static_cast<int>(elsewhere.count()));
    RecordProperty("reconnect_same_host_ms", static_cast<int>(same_host.count()));
    EXPECT_LT(elsewhere.count(), 2000);
    EXPECT_LT(same_host.count(), 2000);

    // One line for the peer during the flood; the rest of the count when the server stops.
    EXPECT_EQ(not_served_lines(log(), "127.0.0.2"),
        (std::vector<std::string> { "count=1 | refused=0 | yielded=1 | timed_out=0 | closed=0" }));
    loop.run(server->stop());
    EXPECT_EQ(not_served_lines(log(), "127.0.0.2"),
        (std::vector<std::string> { "count=1 | refused=0 | yielded=1 | timed_out=0 | closed=0",
            "count=32 | refused=0 | yielded=32 | timed_out=0 | closed=0" }));
    EXPECT_TRUE(not_served_lines(log(), "127.0.0.1").empty());
    loop.call([&] { flood.close(); });
}

TEST_F(ServerFlood, TwoHundredSilentSocketsFromEightAddressesDoNotDelayAPairedPhone)
{
    start_server();
    phone::PhoneState phone_state = linked_phone();
    std::vector<std::string> sources;
    for (int host = 2; host <= 9; ++host) {
        sources.push_back("127.0.0." + std::to_string(host));
    }
    Flood flood;
    std::chrono::milliseconds taken {};
    loop.run([&]() -> asio::awaitable<void> {
        co_await flood.open(port, sources, 200);
        co_await flood.wait_closed(200 - options.max_waiting);
        EXPECT_EQ(*flood.closed, 200 - options.max_waiting);
        EXPECT_EQ(server->waiting_connections(), options.max_waiting);
        taken = co_await timed_reconnect(co_await connect(), phone_state, phone_now());
    }());
    std::cout << "reconnect beside 200 silent sockets of 8 hosts: " << taken.count() << " ms\n";
    RecordProperty("reconnect_ms", static_cast<int>(taken.count()));
    EXPECT_LT(taken.count(), 5000);

    loop.run(server->stop());
    std::size_t total = 0;
    for (const std::string& source : sources) {
        EXPECT_LE(not_served_lines(log(), source).size(), 2U) << source;
        total += not_served_total(log(), source);
    }
    EXPECT_EQ(total, 200 - options.max_waiting + 1); // the phone took one silent socket's place
    loop.call([&] { flood.close(); });
}

/// Silent sockets that come back at once: each one the server closes is opened again from the same
/// address. Runs on a loop of its own, as another machine would, until `stop` or its budget of opens is
/// spent.
class ChurningFlood
{
public:
    ChurningFlood(std::uint16_t port, std::vector<std::string> sources, std::size_t sockets, std::size_t budget)
        : m_port(port)
        , m_sources(std::move(sources))
        , m_budget(budget)
    {
        m_loop.start();
        m_slots.resize(sockets);
        for (std::size_t i = 0; i < sockets; ++i) {
            m_loop.detach(churn(i));
        }
    }
    ChurningFlood(const ChurningFlood&) = delete;
    ChurningFlood& operator=(const ChurningFlood&) = delete;
    ~ChurningFlood()
    {
        stop();
    }

    /// Stops opening, closes what is open and waits for every socket's task to end.
    void stop()
    {
        if (!m_loop.running()) {
            return;
        }
        m_loop.call([this] {
            m_stopping = true;
            for (auto& slot : m_slots) {
                if (slot) {
                    std::error_code ignored;
                    slot->close(ignored);
                }
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (m_loop.call([this] { return m_running; }) > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        m_loop.stop();
    }
    [[nodiscard]] std::size_t opens() const
    {
        return m_opens.load();
    }

private:
    asio::awaitable<void> churn(std::size_t index)
    {
        ++m_running;
        const auto executor = co_await asio::this_coro::executor;
        const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), m_port);
        const asio::ip::tcp::endpoint source(asio::ip::make_address_v4(m_sources[index % m_sources.size()]), 0);
        while (!m_stopping && m_opens.load() < m_budget) {
            auto& socket = m_slots[index];
            socket = std::make_unique<asio::ip::tcp::socket>(executor);
            std::error_code error;
            socket->open(asio::ip::tcp::v4(), error);
            if (!error) {
                socket->bind(source, error);
            }
            if (!error) {
                std::tie(error) =
                    co_await socket->async_connect(server, asio::experimental::as_tuple(asio::use_awaitable));
            }
            if (!error) {
                ++m_opens;
                // Says nothing; returns once the server has closed it.
                std::uint8_t byte = 0;
                (void)co_await socket->async_read_some(
                    asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
            } else {
                asio::steady_timer pause(executor, 1ms);
                co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            socket->close(error);
            socket.reset();
        }
        --m_running;
    }

    LinkLoop m_loop;
    std::uint16_t m_port;
    std::vector<std::string> m_sources;
    std::size_t m_budget;
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> m_slots;
    std::atomic<std::size_t> m_opens { 0 };
    std::size_t m_running = 0;
    bool m_stopping = false;
};

/// A phone on a slow network: the first frame it writes arrives in two pieces, the second `gap` later.
class SplitFirstWrite final : public StreamWriter
{
public:
    SplitFirstWrite(TcpStream& stream, std::chrono::milliseconds gap)
        : m_stream(stream)
        , m_gap(gap)
    {
    }
    void write(std::span<const std::uint8_t> data) override
    {
        m_pending.insert(m_pending.end(), data.begin(), data.end());
    }
    asio::awaitable<void> drain() override
    {
        if (!m_split_done && m_pending.size() > 8) {
            m_split_done = true;
            m_stream.write(std::span(m_pending).first(8));
            co_await m_stream.drain();
            asio::steady_timer pause(co_await asio::this_coro::executor, m_gap);
            co_await pause.async_wait(asio::use_awaitable);
            m_stream.write(std::span(m_pending).subspan(8));
        } else {
            m_stream.write(m_pending);
        }
        m_pending.clear();
        co_await m_stream.drain();
    }

private:
    TcpStream& m_stream;
    std::chrono::milliseconds m_gap;
    Bytes m_pending;
    bool m_split_done = false;
};

TEST_F(ServerFlood, APairedPhoneReconnectsEveryTimeThroughAChurningFloodOfSilentSockets)
{
    constexpr std::size_t SOCKETS = 400;
    constexpr std::size_t RECONNECTS = 12;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    std::vector<std::string> sources;
    for (int host = 1; host <= 200; ++host) {
        sources.push_back("127.0.1." + std::to_string(host));
    }
    ChurningFlood flood(port, sources, SOCKETS, 200'000);
    // The flood is under way, and has gone round its sockets, before the phone comes.
    const auto warm_up = std::chrono::steady_clock::now() + 10s;
    while (flood.opens() < 4 * SOCKETS && std::chrono::steady_clock::now() < warm_up) {
        std::this_thread::sleep_for(2ms);
    }
    const std::size_t opens_before = flood.opens();

    // The phone is another device: it runs on a loop of its own. Every other time its hello arrives in two
    // pieces, far enough apart that the whole waiting room turns over in between.
    LinkLoop phone_loop;
    phone_loop.start();
    std::vector<std::string> failures;
    for (std::size_t attempt = 0; attempt < RECONNECTS; ++attempt) {
        const bool split = attempt % 2 == 1;
        try {
            phone_loop.run([&]() -> asio::awaitable<void> {
                TcpStream stream = co_await phone::connect_tcp("127.0.0.1", port);
                SplitFirstWrite slow(stream, 400ms);
                StreamWriter& writer = split ? static_cast<StreamWriter&>(slow) : stream;
                SecureJsonChannel channel = co_await phone::reconnect(stream, writer, phone_state, phone_now());
                EXPECT_EQ(co_await ask(stream, writer, channel, typed("ping")), "{\"type\":\"pong\"}");
                stream.close();
            }());
        } catch (const std::exception& error) {
            failures.push_back(std::to_string(attempt) + (split ? " (split): " : ": ") + error.what());
        }
    }
    phone_loop.stop();
    const std::size_t opens_during = flood.opens() - opens_before;
    flood.stop();
    std::cout << "flood opens while the phone reconnected " << RECONNECTS << " times: " << opens_during << "\n";

    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    // The flood really churned beside the phone: its sockets were closed and came back many times over.
    EXPECT_GT(opens_during, SOCKETS);
}

/// Counts the writer's drains, so a test knows the phone's hello has left it.
class CountedWriter final : public StreamWriter
{
public:
    explicit CountedWriter(TcpStream& stream)
        : m_stream(stream)
    {
    }
    void write(std::span<const std::uint8_t> data) override
    {
        m_stream.write(data);
    }
    asio::awaitable<void> drain() override
    {
        co_await m_stream.drain();
        ++drains;
    }
    std::atomic<int> drains { 0 };

private:
    TcpStream& m_stream;
};

TEST_F(ServerFlood, AHelloWaitingUnreadOutranksSilentSocketsThatCameAfterIt)
{
    options.max_waiting = 2;
    start_server();
    phone::PhoneState phone_state = linked_phone();
    LinkLoop phone_loop;
    phone_loop.start();
    // The server's loop is held up while the phone's whole hello and then silent sockets arrive.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop.post([released] { released.wait(); });
    std::optional<TcpStream> stream;
    std::optional<CountedWriter> writer;
    phone_loop.call([&] {
        stream.emplace(asio::ip::tcp::socket(phone_loop.executor()));
        writer.emplace(*stream);
    });
    // Named, so that its captures outlive the spawned coroutine.
    const auto reconnect_and_ping = [&]() -> asio::awaitable<std::string> {
        *stream = TcpStream(co_await connect_from("127.0.0.1", port));
        SecureJsonChannel channel = co_await phone::reconnect(*stream, *writer, phone_state, phone_now());
        co_return co_await ask(*stream, *writer, channel, typed("ping"));
    };
    std::future<std::string> answer = phone_loop.spawn(reconnect_and_ping());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (writer->drains.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    std::vector<asio::ip::tcp::socket> silent;
    phone_loop.run([&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            silent.push_back(co_await connect_from("127.0.0.2", port));
        }
    }());
    release.set_value();
    std::string reply;
    try {
        reply = answer.get();
    } catch (const std::exception& error) {
        reply = error.what();
    }
    EXPECT_EQ(reply, "{\"type\":\"pong\"}");
    phone_loop.call([&] {
        silent.clear();
        stream.reset();
    });
    phone_loop.stop();
}

TEST_F(ServerFlood, AnAddressOverItsShareLosesItsOldestSilentSocketAndKeepsItsNewest)
{
    options.max_waiting_per_address = 4;
    start_server();
    const std::size_t limit = options.max_waiting_per_address;
    std::vector<asio::ip::tcp::socket> sockets;
    // Which of them the server closed, in the order they were opened.
    auto closed = std::make_shared<std::vector<bool>>(limit + 1, false);
    loop.run([&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i <= limit; ++i) {
            sockets.push_back(co_await connect_from("127.0.0.2", port));
            auto byte = std::make_shared<std::uint8_t>();
            sockets.back().async_read_some(
                asio::buffer(byte.get(), 1), [closed, i, byte](const std::error_code& error, std::size_t) {
                    if (error != asio::error::operation_aborted) {
                        (*closed)[i] = true;
                    }
                });
            // Each socket is taken in before the next one comes, so the server sees them in this order.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (i < limit && server->waiting_connections() < i + 1 && std::chrono::steady_clock::now() < deadline) {
                asio::steady_timer pause(executor, 2ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::count(closed->begin(), closed->end(), true) == 0 && std::chrono::steady_clock::now() < deadline) {
            asio::steady_timer pause(executor, 2ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Closes that came after the first would show now.
        asio::steady_timer settle(executor, 50ms);
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_EQ(server->waiting_connections(), limit);
    }());
    std::vector<bool> expected(limit + 1, false);
    expected.front() = true;
    EXPECT_EQ(*closed, expected);
    loop.call([&] {
        for (auto& socket : sockets) {
            std::error_code ignored;
            socket.close(ignored);
        }
        sockets.clear();
    });
}
} // namespace
} // namespace qor::local_link::testing
