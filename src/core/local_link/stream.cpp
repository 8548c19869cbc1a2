/*
 * Provides two byte streams with the same read, write and drain contract, one over a TCP socket
 * and one over a pair of in-memory inboxes. On TCP, write only queues and drain does the sending;
 * in memory, write puts the bytes straight into the peer's inbox. A read suspends its coroutine
 * until the requested count is there, and throws with the partial bytes if the other side ends
 * first. Coroutines wake each other by cancelling timers and recheck their condition in a loop.
 * Nothing here is locked, so a stream's callers must share one executor.
 */
#include "core/local_link/stream.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace qor::local_link {

namespace {

/// Waits until `timer` is cancelled (used as a one-shot wake-up signal on a single-threaded loop).
asio::awaitable<void> wait_signal(asio::steady_timer& timer)
{
    std::error_code ignored;
    // With the latest possible expiry, only a cancel ends the wait. Setting the expiry also
    // cancels waits already pending on this timer, so a wake-up proves nothing and callers must
    // recheck.
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

} // namespace

// The base is initialised before the members, so the message reads partial.size() before partial
// is moved away.
IncompleteReadError::IncompleteReadError(Bytes partial, std::size_t expected)
    : EndOfStreamError(
        std::to_string(partial.size()) + " bytes read on a total of " + std::to_string(expected) + " expected bytes")
    , m_partial(std::move(partial))
    , m_expected(expected)
{
}

// ---------------------------------------------------------------------------------------------------------------

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : m_socket(std::move(socket))
    , m_write_done(m_socket.get_executor())
{
    std::error_code ignored;
    // Lets read_some report would_block instead of stalling the loop's thread.
    m_socket.non_blocking(true, ignored);
}

// Reads what is there first and suspends only when the socket is empty. For a count of 8 arriving
// as 3 and then 5 bytes, filled goes 0, 3, 8 with one wait between.
asio::awaitable<Bytes> TcpStream::read_exactly(std::size_t count)
{
    Bytes data(count);
    std::size_t filled = 0;
    // Bytes leave the socket only in this synchronous read, never in a completion still queued on the
    // loop, so what the peer sent is always either in the socket or counted in m_received.
    while (filled < count) {
        std::error_code error;
        const std::size_t got = m_socket.read_some(asio::buffer(data.data() + filled, count - filled), error);
        filled += got;
        m_received += got;
        if (!error) {
            continue;
        }
        if (error == asio::error::would_block || error == asio::error::try_again) {
            // The wait reuses error, so a failed wait falls through to the checks below.
            co_await m_socket.async_wait(
                asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
            if (!error) {
                continue;
            }
        }
        if (error == asio::error::eof) {
            // Trims the unfilled tail, so an end after 3 of 8 bytes carries exactly 3.
            data.resize(filled);
            throw IncompleteReadError(std::move(data), count);
        }
        throw ConnectionError("Conexión Local Link interrumpida", error.value(), error.message());
    }
    co_return data;
}

bool TcpStream::peer_has_sent() const noexcept
{
    // Bytes already read no longer show in the socket, hence the separate count.
    if (m_received > 0) {
        return true;
    }
    std::error_code error;
    return m_socket.available(error) > 0 && !error;
}

void TcpStream::write(std::span<const std::uint8_t> data)
{
    m_pending.insert(m_pending.end(), data.begin(), data.end());
}

// Only one async_write may run on the socket at a time, or the chunks of two sends could mix. The
// loop also picks up bytes queued during a send.
asio::awaitable<void> TcpStream::drain()
{
    while (!m_pending.empty() || m_writing) {
        if (m_writing) {
            // Another task is writing; its completion wakes us and we look again.
            co_await wait_signal(m_write_done);
            continue;
        }
        m_writing = true;
        Bytes out;
        // The send needs a buffer that stays put while suspended; write may grow and reallocate
        // m_pending meanwhile.
        out.swap(m_pending);
        std::error_code error;
        co_await asio::async_write(m_socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, error));
        // Cleared and signalled before the throw, otherwise a failed send would leave other drains
        // waiting.
        m_writing = false;
        m_write_done.cancel();
        if (error) {
            throw ConnectionError("Conexión Local Link interrumpida", error.value(), error.message());
        }
    }
}

void TcpStream::close() noexcept
{
    std::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

// ---------------------------------------------------------------------------------------------------------------

struct MemoryStream::Shared
{
    explicit Shared(const asio::any_io_executor& executor)
        : arrived { asio::steady_timer(executor), asio::steady_timer(executor) }
    {
    }
    std::array<Bytes, 2> inbox; // inbox[i]: bytes waiting for side i
    std::array<std::size_t, 2> consumed {}; // read offset into inbox[i]
    std::array<bool, 2> output_closed {}; // side i closed its output
    std::array<bool, 2> broken {}; // side i's connection is lost
    std::array<asio::steady_timer, 2> arrived;
};

// The side must be 0 or 1: it indexes the shared arrays, and the peer is 1 - side.
MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side)
    : m_shared(std::move(shared))
    , m_side(side)
{
}

asio::awaitable<Bytes> MemoryStream::read_exactly(std::size_t count)
{
    Shared& shared = *m_shared;
    const auto side = static_cast<std::size_t>(m_side);
    const std::size_t peer = 1 - side;
    while (shared.inbox[side].size() - shared.consumed[side] < count && !shared.output_closed[peer]) {
        co_await wait_signal(shared.arrived[side]);
    }
    Bytes& inbox = shared.inbox[side];
    const std::size_t available = inbox.size() - shared.consumed[side];
    const std::size_t taken = std::min(available, count);
    const auto begin = inbox.begin() + static_cast<std::ptrdiff_t>(shared.consumed[side]);
    Bytes data(begin, begin + static_cast<std::ptrdiff_t>(taken));
    shared.consumed[side] += taken;
    // Reads advance an offset instead of erasing from the front. After reading 4 of 10 bytes the
    // offset is 4; reading the other 6 empties the inbox and resets it.
    if (shared.consumed[side] == inbox.size()) {
        inbox.clear();
        shared.consumed[side] = 0;
    }
    if (taken < count) {
        throw IncompleteReadError(std::move(data), count);
    }
    co_return data;
}

void MemoryStream::write(std::span<const std::uint8_t> data)
{
    const std::size_t peer = 1 - static_cast<std::size_t>(m_side);
    m_shared->inbox[peer].insert(m_shared->inbox[peer].end(), data.begin(), data.end());
    if (m_keep_written) {
        m_written.insert(m_written.end(), data.begin(), data.end());
    }
    m_shared->arrived[peer].cancel();
}

asio::awaitable<void> MemoryStream::drain()
{
    // Counted before the check, so failed drains count too.
    ++m_drains;
    if (m_shared->broken[static_cast<std::size_t>(m_side)]) {
        throw ConnectionError("Conexión Local Link interrumpida", 0, "connection reset (in-memory)");
    }
    co_return;
}

void MemoryStream::close()
{
    const auto side = static_cast<std::size_t>(m_side);
    m_shared->output_closed[side] = true;
    m_shared->arrived[1 - side].cancel();
}

void MemoryStream::break_connection()
{
    m_shared->broken[static_cast<std::size_t>(m_side)] = true;
}

MemoryPipe::MemoryPipe(const asio::any_io_executor& executor)
    : MemoryPipe(std::make_shared<MemoryStream::Shared>(executor))
{
}

MemoryPipe::MemoryPipe(const std::shared_ptr<MemoryStream::Shared>& shared)
    : a(shared, 0)
    , b(shared, 1)
{
}

} // namespace qor::local_link
