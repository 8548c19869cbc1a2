#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "core/support/errors.hpp"

/// The passphrase envelope: a byte string sealed with AES-256-GCM under a key derived from a passphrase
/// with PBKDF2-HMAC-SHA256, behind a 20-byte header that is authenticated as additional data. The format
/// is shared with the phone application. Nothing here keeps state; every function may run on any thread.
namespace qor::interop {

inline constexpr std::string_view MAGIC = "QORB";
inline constexpr int CURRENT_VERSION = 1;
inline constexpr int KDF_PBKDF2_HMAC_SHA256 = 1;
inline constexpr int CIPHER_AES_256_GCM = 1;
inline constexpr int FLAGS_NONE = 0;
inline constexpr std::uint32_t PBKDF2_HMAC_SHA256_ITERATIONS = 600000;
inline constexpr std::size_t SALT_LENGTH = 16;
inline constexpr std::size_t NONCE_LENGTH = 12;
inline constexpr std::size_t AUTHENTICATION_TAG_LENGTH = 16;
inline constexpr std::size_t HEADER_LENGTH = 20;
/// Largest plaintext, and so largest ciphertext without its tag.
inline constexpr std::size_t MAX_CIPHERTEXT_BYTES = 524288000;
/// Header, salt, nonce and tag around the ciphertext.
inline constexpr std::size_t ENVELOPE_OVERHEAD = HEADER_LENGTH + SALT_LENGTH + NONCE_LENGTH + AUTHENTICATION_TAG_LENGTH;

/// Base of the envelope's errors; raised itself for passphrase, size, salt/nonce and provider failures.
class BackupEncryptionError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// The data are not a well-formed envelope of this version.
class InvalidBackupEnvelopeError : public BackupEncryptionError
{
public:
    using BackupEncryptionError::BackupEncryptionError;
};

/// A wrong passphrase or altered data; both look the same on purpose.
class BackupAuthenticationError : public BackupEncryptionError
{
public:
    explicit BackupAuthenticationError(std::string cause = {});
};

/// What an envelope's header says.
struct BackupEncryptionMetadata
{
    int version = CURRENT_VERSION;
    std::string kdf = "PBKDF2-HMAC-SHA256";
    std::string cipher = "AES-256-GCM";
    std::uint32_t iterations = PBKDF2_HMAC_SHA256_ITERATIONS;
    std::size_t salt_length = SALT_LENGTH;
    std::size_t nonce_length = NONCE_LENGTH;
    std::size_t authentication_tag_length = AUTHENTICATION_TAG_LENGTH;
    std::size_t ciphertext_length = 0;

    bool operator==(const BackupEncryptionMetadata&) const = default;
};

/// Seals `plaintext` under `passphrase` (UTF-8; text and byte passphrases are the same bytes here) with a
/// fresh random salt and nonce. Throws BackupEncryptionError for an oversize plaintext, a passphrase that
/// is empty or not UTF-8. Runs one 600000-iteration key derivation.
[[nodiscard]] std::string encrypt_bytes(std::string_view plaintext, std::string_view passphrase);

/// Opens an envelope. Format and length errors (InvalidBackupEnvelopeError) come before the passphrase
/// is looked at; a wrong passphrase or any altered byte gives BackupAuthenticationError.
[[nodiscard]] std::string decrypt_bytes(std::string_view envelope, std::string_view passphrase);

/// Checks form and length of an envelope without the passphrase and describes it; nothing is decrypted.
[[nodiscard]] BackupEncryptionMetadata inspect_envelope(std::string_view envelope);

/// Seals the file `source` into the envelope file `destination` in 64 KiB chunks; the destination
/// (created 0600, folders made as needed) is replaced atomically only after every step succeeded.
void encrypt_file(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::string_view passphrase);

/// Opens the envelope file `source` into `destination`, streaming; plaintext reaches the destination's
/// path only after the tag verified.
void decrypt_file(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::string_view passphrase);

namespace envelope_detail {

/// The passphrase rules: strict UTF-8, not empty, NFC; the bytes that enter PBKDF2.
[[nodiscard]] std::string passphrase_bytes(std::string_view passphrase);
/// PBKDF2-HMAC-SHA256 with the fixed iteration count; 32 bytes.
[[nodiscard]] std::array<std::uint8_t, 32> derive_key(std::string_view passphrase, std::string_view salt);
/// The 20-byte header for a plaintext of that length; BackupEncryptionError beyond the limit.
[[nodiscard]] std::string header(std::size_t plaintext_length);
/// The header checks; InvalidBackupEnvelopeError.
[[nodiscard]] BackupEncryptionMetadata parse_header(std::string_view header);
/// The envelope for a given salt and nonce: the same inputs always give the same bytes.
[[nodiscard]] std::string encrypt_with_parameters(
    std::string_view plaintext, std::string_view passphrase, std::string_view salt, std::string_view nonce);
/// Reads until the stream ends, refusing more than `limit` bytes ("La copia excede el tamano permitido").
[[nodiscard]] std::string read_bounded(std::istream& source, std::size_t limit);
/// Reads exactly `length` bytes, repeating short reads; "La copia cifrada esta incompleta" at an early end.
[[nodiscard]] std::string read_exact(std::istream& source, std::size_t length);

} // namespace envelope_detail

} // namespace qor::interop
