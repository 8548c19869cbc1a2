/*
 * Checks the wire framing of the link: a four-byte big-endian length, then either a plain JSON
 * body or an encrypted frame. Coroutines run on the fixture's io_context through run_on, and bytes
 * travel through an in-memory pipe, written at end a and read at end b. Failures are compared as
 * text, so the exact error messages are part of what these tests hold fixed.
 */
#include "core/local_link/framing.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "link_testing.hpp"

namespace qor::local_link {
namespace {

using testing::hex;
using testing::run_on;

class LinkFraming : public ::testing::Test
{
protected:
    /// Feeds raw bytes to the reading end and closes the writer (the peer hangs up after them).
    void feed(const Bytes& bytes)
    {
        // Closing after the write turns a read for more bytes into an end-of-stream error instead
        // of an endless wait.
        pipe.a.write(bytes);
        pipe.a.close();
    }

    // Runs the task and returns its failure as text, or an empty string on success; a result value
    // is discarded. Handlers are tried in order, so the short-read case comes before the general
    // one to report its byte counts.
    template <typename T> std::string failure_of(asio::awaitable<T> task)
    {
        try {
            run_on(io, std::move(task));
        } catch (const IncompleteReadError& error) {
            return "EOF after " + std::to_string(error.partial().size()) + " of " + std::to_string(error.expected());
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // Must stay declared before the pipe, whose initializer takes this context's executor; members
    // are built in declaration order.
    asio::io_context io;
    MemoryPipe pipe { io.get_executor() };
};

// The body "{}" is two bytes, so the stream is 00000002 followed by 7b7d.
TEST_F(LinkFraming, WritesTheEmptyObjectAsSixBytesAndOneDrain)
{
    run_on(io, write_plain_json(pipe.a, json::Value::object()));
    EXPECT_EQ(pipe.a.written(), hex("000000027b7d"));
    EXPECT_EQ(pipe.a.drain_count(), 1U);
    json::Value read;
    // The lambda captures by reference and is a temporary, so its coroutine has to finish within
    // this statement.
    run_on(io, [&]() -> asio::awaitable<void> { read = co_await read_plain_json(pipe.b); }());
    EXPECT_EQ(read, json::Value::object());
}

// One byte stream with two expected outcomes, because the plain and the encrypted reader accept
// different length ranges.
struct LengthRow
{
    const char* name;
    Bytes bytes;
    std::string plain; // outcome of read_plain_json
    std::string encrypted; // outcome of read_frame
};

// 0x00010001 is 65537: too long for a greeting but valid for a frame, so the frame reader goes on
// to the body and meets the end. 0x17 is 23, the reverse case: too short for a frame, fine for a
// greeting. The last two rows cover a cut header and a cut body, where 2 of 0x1c = 28 bytes
// arrive.
TEST_F(LinkFraming, DeclaredLengthsAreCheckedBeforeTheBody)
{
    // Each stream holds only the 4 length bytes: a body read would end in EOF, so a length message proves the
    // body was never awaited.
    const std::vector<LengthRow> rows {
        { "Zero", hex("00000000"), "Longitud de saludo Local Link inválida", "Longitud de trama Local Link inválida" },
        { "One", hex("00000001"), "Longitud de saludo Local Link inválida", "Longitud de trama Local Link inválida" },
        { "Plain65537", hex("00010001"), "Longitud de saludo Local Link inválida", "EOF after 0 of 65537" },
        { "Frame23", hex("00000017"), "EOF after 0 of 23", "Longitud de trama Local Link inválida" },
        { "FrameMaxPlusOne",
            hex("00800001"),
            "Longitud de saludo Local Link inválida",
            "Longitud de trama Local Link inválida" },
        { "AllOnes",
            hex("ffffffff"),
            "Longitud de saludo Local Link inválida",
            "Longitud de trama Local Link inválida" },
        { "ShortHeader", hex("000000"), "EOF after 3 of 4", "EOF after 3 of 4" },
        { "PartialBody", hex("0000001c0102"), "EOF after 2 of 28", "EOF after 2 of 28" },
    };
    for (const LengthRow& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // Each reader gets its own pipe, because reading consumes the bytes and the writer is
            // closed.
            MemoryPipe plain_pipe(io.get_executor());
            plain_pipe.a.write(row.bytes);
            plain_pipe.a.close();
            EXPECT_EQ(failure_of(read_plain_json(plain_pipe.b)), row.plain);
        }
        {
            MemoryPipe frame_pipe(io.get_executor());
            frame_pipe.a.write(row.bytes);
            frame_pipe.a.close();
            EXPECT_EQ(failure_of(read_frame(frame_pipe.b)), row.encrypted);
        }
    }
}

TEST_F(LinkFraming, PlainBodiesPassThroughTheDecoder)
{
    // The body is "[1]", valid JSON but not an object.
    feed(hex("000000035b315d"));
    EXPECT_EQ(failure_of(read_plain_json(pipe.b)), "El mensaje Local Link debe ser un objeto JSON");
    // feed() closed the fixture's writer, so the second case needs a fresh pipe. Its body holds
    // 0xff, a byte that never occurs in UTF-8.
    MemoryPipe other(io.get_executor());
    other.a.write(hex("00000002ff7d"));
    other.a.close();
    EXPECT_EQ(failure_of(read_plain_json(other.b)), "El mensaje Local Link no contiene JSON válido");
}

TEST_F(LinkFraming, LargestBodiesAreAccepted)
{
    json::Value big = json::Value::object();
    // The empty wrapper {"a":""} takes 8 bytes, so this many letters make the encoded body exactly
    // MAX_HANDSHAKE_BYTES.
    big["a"] = std::string(MAX_HANDSHAKE_BYTES - std::string(R"({"a":""})").size(), 'x');
    run_on(io, write_plain_json(pipe.a, big));
    json::Value read;
    run_on(io, [&]() -> asio::awaitable<void> { read = co_await read_plain_json(pipe.b); }());
    EXPECT_EQ(read, big);

    // Both limits are inclusive: a frame of either size must pass the writer and the reader.
    for (const std::size_t size : { MIN_ENCRYPTED_FRAME_BYTES, MAX_ENCRYPTED_FRAME_BYTES }) {
        Bytes frame(size, 0x5a);
        run_on(io, write_frame(pipe.a, frame));
        Bytes body;
        run_on(io, [&]() -> asio::awaitable<void> { body = co_await read_frame(pipe.b); }());
        EXPECT_EQ(body, frame);
    }
}

TEST_F(LinkFraming, WritersRefuseBeforeAnyByteIsQueued)
{
    EXPECT_EQ(failure_of(write_frame(pipe.a, Bytes(23, 0))), "Longitud de trama Local Link inválida");
    EXPECT_EQ(failure_of(write_frame(pipe.a, Bytes(MAX_ENCRYPTED_FRAME_BYTES + 1, 0))),
        "Longitud de trama Local Link inválida");
    json::Value big = json::Value::object();
    // One letter more than the largest accepted body.
    big["a"] = std::string(MAX_HANDSHAKE_BYTES - std::string(R"({"a":""})").size() + 1, 'x');
    EXPECT_EQ(failure_of(write_plain_json(pipe.a, big)), "Longitud de saludo Local Link inválida");
    // JSON has no NaN, so encoding must fail; only the presence of an error is checked, not its
    // wording.
    json::Value not_a_number = json::Value::object();
    not_a_number["x"] = std::nan("");
    EXPECT_NE(failure_of(write_plain_json(pipe.a, not_a_number)), "");
    // All four refused writes used this pipe, so one check at the end covers them all.
    EXPECT_TRUE(pipe.a.written().empty());
    EXPECT_EQ(pipe.a.drain_count(), 0U);
}

TEST_F(LinkFraming, EncryptedJsonRoundTripAndRefusedSendWritesNothing)
{
    const Bytes c2s(32, 1);
    const Bytes s2c(32, 2);
    // Both ends take the keys in the same order; each factory assigns the sending and receiving
    // roles for its side.
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(c2s, s2c, "s");
    SecureJsonChannel phone = SecureJsonChannel::for_mobile_client(c2s, s2c, "s");
    json::Value message = json::Value::object();
    message["type"] = "connected";
    run_on(io, write_encrypted_json(pipe.a, pc, message));
    json::Value read;
    run_on(io, [&]() -> asio::awaitable<void> { read = co_await read_encrypted_json(pipe.b, phone); }());
    EXPECT_EQ(read, message);

    const std::size_t before = pipe.a.written().size();
    // Starts the send counter at 2^64 - 1, the largest 64-bit value, where sending is refused.
    SecureJsonChannel exhausted(s2c, c2s, "s", as_bytes("S2C1"), as_bytes("C2S1"), ~std::uint64_t { 0 });
    EXPECT_EQ(failure_of(write_encrypted_json(pipe.a, exhausted, message)), "Se agotó el contador de envío Local Link");
    // Compared with the earlier size because the pipe already carries the first message.
    EXPECT_EQ(pipe.a.written().size(), before);
}

TEST_F(LinkFraming, LostConnectionWhileDrainingKeepsTheCounterAdvanced)
{
    SecureJsonChannel pc = SecureJsonChannel::for_windows_server(Bytes(32, 1), Bytes(32, 2), "s");
    pipe.a.break_connection();
    EXPECT_EQ(failure_of(write_encrypted_json(pipe.a, pc, json::Value::object())), "Conexión Local Link interrumpida");
    // The counter stays at 1 although the write failed; rolling it back would let a later message
    // take a count already used.
    EXPECT_EQ(pc.tx_counter(), 1U);
}

TEST_F(LinkFraming, FramesOfConcurrentWritersNeverInterleave)
{
    json::Value first = json::Value::object();
    first["who"] = std::string(1000, 'a');
    json::Value second = json::Value::object();
    second["who"] = std::string(1000, 'b');
    // All three writers are queued before the context runs, so they compete for the same pipe.
    // asio::detached discards their outcome, so a failed write would show only in the reads below.
    asio::co_spawn(io, write_plain_json(pipe.a, first), asio::detached);
    asio::co_spawn(io, write_plain_json(pipe.a, second), asio::detached);
    asio::co_spawn(io, write_plain_json(pipe.a, first), asio::detached);
    io.run();
    // A context that has run out of work stays stopped until restart(), and run_on needs it again.
    io.restart();
    std::vector<json::Value> read;
    run_on(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            read.push_back(co_await read_plain_json(pipe.b));
        }
    }());
    // Whole frames arrive in the order the writers were spawned; mixed bytes would break a length
    // or blend the letters.
    EXPECT_EQ(read, (std::vector<json::Value> { first, second, first }));
}

} // namespace
} // namespace qor::local_link
