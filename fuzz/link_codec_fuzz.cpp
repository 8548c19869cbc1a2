// Feeds arbitrary bytes to the link's JSON object reader and base64url decoder, and checks that whatever
// is accepted survives a canonical round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const qor::json::Value value = qor::local_link::decode_json_object(input, 1 << 20);
        try {
            const std::string canonical = qor::local_link::canonical_json_bytes(value);
            const qor::json::Value again = qor::local_link::decode_json_object(canonical, canonical.size() + 1);
            if (qor::local_link::canonical_json_bytes(again) != canonical) {
                __builtin_trap();
            }
        } catch (const qor::ValueError&) {
            // NaN, infinities and lone surrogates are readable but not writable.
        }
    } catch (const qor::ValueError&) {
    }
    // What is read in the walk that checks canonical text is what the full reader reads.
    if (const std::optional<qor::json::Value> read = qor::json::read_canonical(input, 1)) {
        try {
            if (qor::json::canonical(*read) != input || qor::json::canonical(qor::json::parse(input)) != input) {
                __builtin_trap();
            }
        } catch (const std::exception&) {
            __builtin_trap();
        }
    }
    try {
        const qor::Bytes bytes = qor::local_link::base64url_decode(input);
        if (qor::local_link::base64url_decode(qor::local_link::base64url_encode(bytes)) != bytes && !bytes.empty()) {
            __builtin_trap();
        }
    } catch (const qor::ValueError&) {
    }
    return 0;
}
