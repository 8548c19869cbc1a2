#include "core/local_link/codec.hpp"

#include <array>

#include "core/support/errors.hpp"

namespace qor::local_link {

namespace {

constexpr std::size_t MAX_JSON_DEPTH = 512;
// A message, its lists and their items are read at once; what those items hold (an operation's
// payload) is checked with them but read only when something looks inside.
constexpr std::size_t EAGER_LEVELS = 3;

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table {};
    for (auto& entry : table) {
        entry = 0xFF;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = i;
    }
    table[static_cast<unsigned char>('+')] = 62;
    table[static_cast<unsigned char>('/')] = 63;
    return table;
}

constexpr auto DECODE_TABLE = make_decode_table();

} // namespace

std::string canonical_json_bytes(const json::Value& value)
{
    return json::canonical(value);
}

namespace {

/// `read` is the value of a canonical payload, or nullopt for anything else, which the full reader reads.
json::Value decoded_object(std::string_view payload, std::optional<json::Value> read)
{
    if (!read) {
        try {
            json::ParseOptions options;
            options.max_depth = MAX_JSON_DEPTH;
            read = json::parse(payload, options);
        } catch (const json::ParseError& error) {
            throw ValueError("El mensaje Local Link no contiene JSON válido", error.what());
        }
    }
    if (!read->is_object()) {
        throw ValueError("El mensaje Local Link debe ser un objeto JSON");
    }
    return std::move(*read);
}

} // namespace

// Both ends write canonical JSON, so that is read in one walk without a node per value; anything else
// goes through the full reader, which tells why it is refused.
json::Value decode_json_object(std::string_view payload, std::size_t max_bytes)
{
    if (payload.empty() || payload.size() > max_bytes) {
        throw ValueError("El mensaje Local Link tiene un tamaño inválido");
    }
    return decoded_object(payload, json::read_canonical(payload, EAGER_LEVELS));
}

json::Value decode_json_object(std::shared_ptr<const std::string> payload, std::size_t max_bytes)
{
    if (payload->empty() || payload->size() > max_bytes) {
        throw ValueError("El mensaje Local Link tiene un tamaño inválido");
    }
    return decoded_object(*payload, json::read_canonical(payload, EAGER_LEVELS));
}

std::string base64url_encode(std::string_view value)
{
    const auto* data = reinterpret_cast<const unsigned char*>(value.data());
    std::string out;
    out.reserve((value.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= value.size(); i += 3) {
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(ALPHABET[(group >> 18) & 0x3F]);
        out.push_back(ALPHABET[(group >> 12) & 0x3F]);
        out.push_back(ALPHABET[(group >> 6) & 0x3F]);
        out.push_back(ALPHABET[group & 0x3F]);
    }
    const std::size_t rest = value.size() - i;
    if (rest == 1) {
        const std::uint32_t group = data[i] << 16;
        out.push_back(ALPHABET[(group >> 18) & 0x3F]);
        out.push_back(ALPHABET[(group >> 12) & 0x3F]);
    } else if (rest == 2) {
        const std::uint32_t group = (data[i] << 16) | (data[i + 1] << 8);
        out.push_back(ALPHABET[(group >> 18) & 0x3F]);
        out.push_back(ALPHABET[(group >> 12) & 0x3F]);
        out.push_back(ALPHABET[(group >> 6) & 0x3F]);
    }
    return out;
}

std::string base64url_encode(const Bytes& value)
{
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

Bytes base64url_decode(std::string_view value, std::optional<std::size_t> expected_length)
{
    if (value.empty()) {
        throw ValueError("El valor base64url está vacío");
    }
    for (const char c : value) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw ValueError("El valor base64url no es válido", "string argument should contain only ASCII characters");
        }
    }
    // Pads are counted over the whole text before anything is skipped, as the phone's decoder does.
    std::string padded(value);
    padded.append((4 - value.size() % 4) % 4, '=');

    Bytes out;
    out.reserve(padded.size() / 4 * 3);
    int quad_pos = 0;
    int pads = 0;
    std::uint32_t left = 0;
    bool closed = false;
    for (const char raw : padded) {
        if (raw == '=') {
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                closed = true; // a complete pad group ends the data; anything after it is ignored
                break;
            }
            continue;
        }
        const std::uint8_t bits = DECODE_TABLE[static_cast<unsigned char>(raw)];
        if (bits >= 64) {
            continue;
        }
        pads = 0;
        switch (quad_pos) {
        case 0:
            left = bits;
            quad_pos = 1;
            break;
        case 1:
            out.push_back(static_cast<std::uint8_t>((left << 2) | (bits >> 4)));
            left = bits & 0x0F;
            quad_pos = 2;
            break;
        case 2:
            out.push_back(static_cast<std::uint8_t>((left << 4) | (bits >> 2)));
            left = bits & 0x03;
            quad_pos = 3;
            break;
        default:
            out.push_back(static_cast<std::uint8_t>((left << 6) | bits));
            left = 0;
            quad_pos = 0;
            break;
        }
    }
    if (!closed && quad_pos != 0) {
        throw ValueError("El valor base64url no es válido",
            quad_pos == 1 ? "number of data characters cannot be 1 more than a multiple of 4" : "Incorrect padding");
    }
    if (expected_length && out.size() != *expected_length) {
        throw ValueError("El valor base64url tiene una longitud inesperada");
    }
    return out;
}

} // namespace qor::local_link
