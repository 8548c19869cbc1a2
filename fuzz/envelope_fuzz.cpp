// The passphrase envelope's readers on arbitrary bytes: header and length checks, the bounded and exact
// stream reads, and the plain-or-sealed dispatch of load_backup. Key derivation (600000 rounds) is left
// out on purpose: it would make every well-formed input take a third of a second.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "core/interop/encryption.hpp"
#include "core/interop/portable_backup.hpp"

using namespace qor::interop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const BackupEncryptionMetadata metadata = inspect_envelope(bytes);
        if (metadata.ciphertext_length + ENVELOPE_OVERHEAD != size) {
            __builtin_trap();
        }
    } catch (const InvalidBackupEnvelopeError&) {
    }
    if (size >= HEADER_LENGTH) {
        try {
            (void)envelope_detail::parse_header(bytes.substr(0, HEADER_LENGTH));
        } catch (const InvalidBackupEnvelopeError&) {
        }
    }
    std::istringstream stream { std::string(bytes) };
    try {
        (void)envelope_detail::read_exact(stream, HEADER_LENGTH);
        (void)envelope_detail::read_bounded(stream, 64);
    } catch (const BackupEncryptionError&) {
    }
    try {
        (void)load_backup(bytes);
    } catch (const InvalidPortableBackupError&) {
    }
    return 0;
}
