#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/bytes.hpp"
#include "core/support/json.hpp"

/// The link's one byte-exact JSON form and its text form for bytes.
namespace qor::local_link {

/// Canonical UTF-8 bytes of a JSON value (members by key code point, no white space, shortest
/// round-trip doubles). Throws ValueError for NaN, infinities and invalid text.
[[nodiscard]] std::string canonical_json_bytes(const json::Value& value);

/// Reads a payload of at most `max_bytes` bytes holding one JSON object. Throws ValueError with
/// "El mensaje Local Link tiene un tamaño inválido", "El mensaje Local Link no contiene JSON válido"
/// (parse error kept as cause) or "El mensaje Local Link debe ser un objeto JSON".
[[nodiscard]] json::Value decode_json_object(std::string_view payload, std::size_t max_bytes);
/// As above; parts of the value may keep `payload` alive (the texts of what is read only when looked into).
[[nodiscard]] json::Value decode_json_object(std::shared_ptr<const std::string> payload, std::size_t max_bytes);

/// URL-safe base64 without padding.
[[nodiscard]] std::string base64url_encode(const Bytes& value);
[[nodiscard]] std::string base64url_encode(std::string_view value);

/// Lenient base64url (and standard base64) reading with pads added. Throws ValueError with
/// "El valor base64url está vacío", "El valor base64url no es válido" or
/// "El valor base64url tiene una longitud inesperada".
[[nodiscard]] Bytes base64url_decode(std::string_view value, std::optional<std::size_t> expected_length = std::nullopt);

} // namespace qor::local_link
