#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"

/// The byte streams that the link's frames travel on: an exact reader and a queued writer, on the link's
/// one event loop.
namespace qor::local_link {

/// The stream ended before an exact read was complete. Carries what did arrive and what was expected.
class IncompleteReadError : public EndOfStreamError
{
public:
    IncompleteReadError(Bytes partial, std::size_t expected);
    [[nodiscard]] const Bytes& partial() const noexcept
    {
        return m_partial;
    }
    [[nodiscard]] std::size_t expected() const noexcept
    {
        return m_expected;
    }

private:
    Bytes m_partial;
    std::size_t m_expected;
};

/// Reading side of a connection. One task reads a stream at a time.
class StreamReader
{
public:
    virtual ~StreamReader() = default;
    /// Waits for exactly `count` bytes. Throws IncompleteReadError when the stream ends first, and
    /// ConnectionError when the connection fails.
    virtual asio::awaitable<Bytes> read_exactly(std::size_t count) = 0;
};

/// Writing side of a connection. `write` queues at once without waiting, so bytes queued by one task
/// between two waits are never interleaved with another task's.
class StreamWriter
{
public:
    virtual ~StreamWriter() = default;
    virtual void write(std::span<const std::uint8_t> data) = 0;
    /// Waits until everything queued so far has been handed to the connection. Throws ConnectionError
    /// when the connection is lost.
    virtual asio::awaitable<void> drain() = 0;
};

/// A TCP connection as both reader and writer. Use from the socket's executor only.
class TcpStream final : public StreamReader, public StreamWriter
{
public:
    explicit TcpStream(asio::ip::tcp::socket socket);
    asio::awaitable<Bytes> read_exactly(std::size_t count) override;
    void write(std::span<const std::uint8_t> data) override;
    asio::awaitable<void> drain() override;
    [[nodiscard]] asio::ip::tcp::socket& socket() noexcept
    {
        return m_socket;
    }
    /// Shuts both directions down and closes the socket; errors are ignored.
    void close() noexcept;
    /// True once the peer has sent anything, whether read yet or still waiting in the socket.
    [[nodiscard]] bool peer_has_sent() const noexcept;

private:
    asio::ip::tcp::socket m_socket;
    std::size_t m_received = 0;
    Bytes m_pending;
    bool m_writing = false;
    asio::steady_timer m_write_done;
};

/// One end of an in-memory connection (tests, benchmarks). Bytes written here are read at the other end.
class MemoryStream final : public StreamReader, public StreamWriter
{
public:
    struct Shared;
    MemoryStream(std::shared_ptr<Shared> shared, int side);
    asio::awaitable<Bytes> read_exactly(std::size_t count) override;
    void write(std::span<const std::uint8_t> data) override;
    asio::awaitable<void> drain() override;
    /// Ends this end's output: the peer's reads fail with IncompleteReadError once the data is consumed.
    void close();
    /// Makes every later drain of this end fail with ConnectionError (a lost connection).
    void break_connection();
    /// Whether `written()` keeps a copy of every byte (on by default; off for long runs).
    void keep_written(bool keep) noexcept
    {
        m_keep_written = keep;
    }
    /// Number of drains and bytes written so far through this end.
    [[nodiscard]] std::size_t drain_count() const noexcept
    {
        return m_drains;
    }
    [[nodiscard]] const Bytes& written() const noexcept
    {
        return m_written;
    }

private:
    std::shared_ptr<Shared> m_shared;
    int m_side;
    std::size_t m_drains = 0;
    Bytes m_written;
    bool m_keep_written = true;
};

/// Two connected in-memory streams on one executor.
struct MemoryPipe
{
    explicit MemoryPipe(const asio::any_io_executor& executor);
    MemoryStream a;
    MemoryStream b;

private:
    explicit MemoryPipe(const std::shared_ptr<MemoryStream::Shared>& shared);
};

} // namespace qor::local_link
