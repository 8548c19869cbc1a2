#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "core/local_link/crypto.hpp"
#include "core/local_link/stream.hpp"
#include "core/support/bytes.hpp"
#include "core/support/json.hpp"

/// Length-prefixed frames of the link: a 4-byte big-endian length, then the body. Plain frames carry
/// canonical JSON; encrypted frames carry one SecureJsonChannel frame. Coroutines of the link's event loop.
namespace qor::local_link {

/// Largest body of a plain handshake frame.
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 65536;
inline constexpr std::size_t MIN_HANDSHAKE_BYTES = 2;

/// Reads one plain frame and decodes its object. Throws ValueError "Longitud de saludo Local Link
/// inválida" (the body is then left unread), the decoder's ValueErrors, or IncompleteReadError.
asio::awaitable<json::Value> read_plain_json(StreamReader& reader);
/// Writes the canonical JSON of `value` as one plain frame and drains. Nothing is written when the
/// encoding fails or its length is outside 2..65536 ("Longitud de saludo Local Link inválida").
asio::awaitable<void> write_plain_json(StreamWriter& writer, const json::Value& value);
/// Reads one encrypted frame body, undecrypted. Throws ValueError "Longitud de trama Local Link inválida"
/// before reading a body outside 24..8388608 bytes.
asio::awaitable<Bytes> read_frame(StreamReader& reader);
/// Writes one encrypted frame body; nothing is written for a size outside 24..8388608.
asio::awaitable<void> write_frame(StreamWriter& writer, ByteView frame);
/// read_frame, then channel.decrypt_json.
asio::awaitable<json::Value> read_encrypted_json(StreamReader& reader, SecureJsonChannel& channel);
/// channel.encrypt_json, then write_frame. A refusal of the channel writes nothing.
asio::awaitable<void> write_encrypted_json(StreamWriter& writer, SecureJsonChannel& channel, const json::Value& value);

/// The 4-byte big-endian length prefix.
[[nodiscard]] std::array<std::uint8_t, 4> length_prefix(std::uint32_t length) noexcept;

} // namespace qor::local_link
