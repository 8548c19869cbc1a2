#include <filesystem>
#include <fstream>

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

} // namespace
} // namespace qor::local_link::testing
