/*
 * Moves whole length-prefixed messages between a stream and memory. Reading takes the 4-byte
 * length first, checks it against the limits of the frame kind and only then asks for the body;
 * writing makes the same check before a byte is queued. The encrypted functions add a
 * SecureJsonChannel pass on top of the raw frame functions.
 */
#include "core/local_link/framing.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"

namespace qor::local_link {

namespace {

asio::awaitable<std::uint32_t> read_length(StreamReader& reader)
{
    const Bytes header = co_await reader.read_exactly(4);
    // Each byte is widened to 32 unsigned bits before the shift, so a top byte of 0x80 or more
    // does not land in the sign bit of an int. The bytes 00 00 01 02 give 256 + 2 = 258.
    co_return (static_cast<std::uint32_t>(header[0]) << 24) | (static_cast<std::uint32_t>(header[1]) << 16)
        | (static_cast<std::uint32_t>(header[2]) << 8) | static_cast<std::uint32_t>(header[3]);
}

/// Length and body are queued back to back with no wait in between, so frames of different tasks on one
/// writer never interleave; only the drain yields.
void queue_frame(StreamWriter& writer, ByteView body)
{
    const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
    writer.write(prefix);
    writer.write(body);
}

} // namespace

std::array<std::uint8_t, 4> length_prefix(std::uint32_t length) noexcept
{
    // Each cast keeps the low 8 bits: 65536 (0x00010000) becomes 00 01 00 00.
    return { static_cast<std::uint8_t>(length >> 24),
        static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length) };
}

asio::awaitable<json::Value> read_plain_json(StreamReader& reader)
{
    const std::uint32_t length = co_await read_length(reader);
    // Checked before the body is requested, so a bad prefix cannot make the reader wait for up to
    // 4 GiB. After the throw the stream stands inside a frame, and the next four bytes are not a
    // length.
    if (length < MIN_HANDSHAKE_BYTES || length > MAX_HANDSHAKE_BYTES) {
        throw ValueError("Longitud de saludo Local Link inválida");
    }
    const Bytes body = co_await reader.read_exactly(length);
    co_return decode_json_object(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), MAX_HANDSHAKE_BYTES);
}

asio::awaitable<void> write_plain_json(StreamWriter& writer, const json::Value& value)
{
    const std::string body = canonical_json_bytes(value);
    if (body.size() < MIN_HANDSHAKE_BYTES || body.size() > MAX_HANDSHAKE_BYTES) {
        throw ValueError("Longitud de saludo Local Link inválida");
    }
    queue_frame(writer, as_bytes(body));
    co_await writer.drain();
}

asio::awaitable<Bytes> read_frame(StreamReader& reader)
{
    const std::uint32_t length = co_await read_length(reader);
    if (length < MIN_ENCRYPTED_FRAME_BYTES || length > MAX_ENCRYPTED_FRAME_BYTES) {
        throw ValueError("Longitud de trama Local Link inválida");
    }
    co_return co_await reader.read_exactly(length);
}

asio::awaitable<void> write_frame(StreamWriter& writer, ByteView frame)
{
    if (frame.size() < MIN_ENCRYPTED_FRAME_BYTES || frame.size() > MAX_ENCRYPTED_FRAME_BYTES) {
        throw ValueError("Longitud de trama Local Link inválida");
    }
    queue_frame(writer, frame);
    co_await writer.drain();
}

asio::awaitable<json::Value> read_encrypted_json(StreamReader& reader, SecureJsonChannel& channel)
{
    const Bytes frame = co_await read_frame(reader);
    co_return channel.decrypt_json(frame);
}

asio::awaitable<void> write_encrypted_json(StreamWriter& writer, SecureJsonChannel& channel, const json::Value& value)
{
    // Held in this coroutine because write_frame takes only a view, which has to stay valid until
    // its drain ends.
    const Bytes frame = channel.encrypt_json(value);
    co_await write_frame(writer, frame);
}

} // namespace qor::local_link
