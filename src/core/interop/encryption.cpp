#include "core/interop/encryption.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/support/atomic_file.hpp"
#include "core/support/random.hpp"
#include "core/support/text.hpp"

namespace qor::interop {

namespace {

constexpr std::string_view MSG_TOO_LARGE = "La copia excede el tamano permitido";
constexpr std::string_view MSG_BAD_HEADER = "La cabecera de la copia cifrada no es valida";
constexpr std::string_view MSG_BAD_PARAMETERS = "La version o los parametros de la copia cifrada no son compatibles";
constexpr std::string_view MSG_INCOMPLETE = "La copia cifrada esta incompleta";
constexpr std::string_view MSG_BAD_LENGTH = "La longitud de la copia cifrada no es valida";
constexpr std::string_view MSG_AUTHENTICATION = "No se pudo autenticar la copia cifrada";
constexpr std::string_view MSG_BAD_UTF8 = "La contrasena debe usar UTF-8 valido";
constexpr std::string_view MSG_EMPTY_PASSPHRASE = "La frase de recuperacion no puede estar vacia";
constexpr std::string_view MSG_SALT_NONCE = "Salt o nonce con longitud no compatible";
constexpr std::string_view MSG_PROVIDER =
    "Falta la biblioteca criptografica con AES-256-GCM; instale OpenSSL 3 para usar copias cifradas";
constexpr std::string_view MSG_SOURCE_MISSING = "No se encontro el archivo que se desea cifrar";
constexpr std::string_view MSG_ENVELOPE_MISSING = "No se encontro la copia cifrada";
constexpr std::string_view MSG_SOURCE_CHANGED = "La longitud del origen cambio durante el cifrado";
constexpr std::string_view MSG_TRAILING = "La copia cifrada tiene datos adicionales";

constexpr std::size_t CHUNK_BYTES = 65536;
constexpr std::size_t KEY_LENGTH = 32;

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept
    {
        EVP_CIPHER_CTX_free(ctx);
    }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct CipherFree
{
    void operator()(EVP_CIPHER* cipher) const noexcept
    {
        EVP_CIPHER_free(cipher);
    }
};

/// The key wiped when it goes out of scope.
struct Key
{
    std::array<std::uint8_t, KEY_LENGTH> bytes {};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key()
    {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

std::string openssl_reason()
{
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "openssl";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

const std::uint8_t* u8(std::string_view data)
{
    return reinterpret_cast<const std::uint8_t*>(data.data());
}

std::uint8_t* u8(std::string& data)
{
    return reinterpret_cast<std::uint8_t*>(data.data());
}

void put_be(std::string& out, std::uint64_t value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::uint64_t get_be(std::string_view data, std::size_t offset, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(data[offset + static_cast<std::size_t>(i)]);
    }
    return value;
}

/// The AES-256-GCM implementation, or the provider error when this build lacks it.
std::unique_ptr<EVP_CIPHER, CipherFree> fetch_cipher()
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) {
        throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
    }
    return std::unique_ptr<EVP_CIPHER, CipherFree>(cipher);
}

/// Incremental AES-256-GCM with a detached tag; the one-shot form is the same object fed once.
class GcmCipher
{
public:
    enum class Mode
    {
        Encrypt,
        Decrypt
    };

    GcmCipher(Mode mode, const Key& key, std::string_view nonce)
        : m_mode(mode)
        , m_ctx(EVP_CIPHER_CTX_new())
    {
        const auto cipher = fetch_cipher();
        if (!m_ctx) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
        const int ok = mode == Mode::Encrypt
            ? EVP_EncryptInit_ex2(m_ctx.get(), cipher.get(), nullptr, nullptr, nullptr)
            : EVP_DecryptInit_ex2(m_ctx.get(), cipher.get(), nullptr, nullptr, nullptr);
        if (ok != 1
            || EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
        const int keyed = mode == Mode::Encrypt
            ? EVP_EncryptInit_ex2(m_ctx.get(), nullptr, key.bytes.data(), u8(nonce), nullptr)
            : EVP_DecryptInit_ex2(m_ctx.get(), nullptr, key.bytes.data(), u8(nonce), nullptr);
        if (keyed != 1) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
    }

    void additional_data(std::string_view aad)
    {
        int length = 0;
        const int ok = m_mode == Mode::Encrypt
            ? EVP_EncryptUpdate(m_ctx.get(), nullptr, &length, u8(aad), static_cast<int>(aad.size()))
            : EVP_DecryptUpdate(m_ctx.get(), nullptr, &length, u8(aad), static_cast<int>(aad.size()));
        if (ok != 1) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
    }

    /// Output as long as the input; appended to `out`.
    void update(std::string_view data, std::string& out)
    {
        if (data.empty()) {
            return;
        }
        const std::size_t start = out.size();
        out.resize(start + data.size());
        int length = 0;
        const int ok = m_mode == Mode::Encrypt
            ? EVP_EncryptUpdate(m_ctx.get(), u8(out) + start, &length, u8(data), static_cast<int>(data.size()))
            : EVP_DecryptUpdate(m_ctx.get(), u8(out) + start, &length, u8(data), static_cast<int>(data.size()));
        if (ok != 1 || static_cast<std::size_t>(length) != data.size()) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
    }

    /// Encryptor: finishes and returns the 16-byte tag.
    std::string finish_encrypt()
    {
        unsigned char tail[16];
        int length = 0;
        std::string tag(AUTHENTICATION_TAG_LENGTH, '\0');
        if (EVP_EncryptFinal_ex(m_ctx.get(), tail, &length) != 1
            || EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), u8(tag)) != 1) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
        return tag;
    }

    /// Decryptor: verifies `tag`; BackupAuthenticationError on mismatch.
    void finish_decrypt(std::string tag)
    {
        if (EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), u8(tag)) != 1) {
            throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
        }
        unsigned char tail[16];
        int length = 0;
        if (EVP_DecryptFinal_ex(m_ctx.get(), tail, &length) != 1) {
            ERR_clear_error();
            throw BackupAuthenticationError("GCM tag mismatch");
        }
    }

private:
    Mode m_mode;
    CipherCtx m_ctx;
};

std::string random_string(std::size_t count)
{
    const Bytes bytes = random_bytes(count);
    return std::string(bytes.begin(), bytes.end());
}

std::uintmax_t regular_file_size(const std::filesystem::path& path, bool& exists)
{
    std::error_code error;
    exists = std::filesystem::is_regular_file(path, error);
    if (!exists) {
        return 0;
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        throw_os_error(error.value(), path.string());
    }
    return size;
}

void create_parent_folders(const std::filesystem::path& destination)
{
    const auto parent = destination.parent_path();
    if (parent.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
        throw_os_error(error.value(), parent.string());
    }
}

/// Reads up to `count` bytes; fewer only at the end of the stream. Throws OSError on a read failure.
/// Reads up to `count` bytes, repeating short reads; fewer only when the stream has nothing more.
/// Throws OSError on a read failure.
std::size_t read_some(std::istream& in, char* out, std::size_t count, const std::filesystem::path& path)
{
    std::size_t total = 0;
    while (total < count) {
        in.read(out + total, static_cast<std::streamsize>(count - total));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) {
            throw_os_error(errno == 0 ? EIO : errno, path.string());
        }
        if (got == 0) {
            break;
        }
        total += got;
        in.clear();
    }
    return total;
}

void check_written(const std::ostream& out, const std::filesystem::path& path)
{
    if (!out) {
        throw_os_error(errno == 0 ? EIO : errno, path.string());
    }
}

} // namespace

BackupAuthenticationError::BackupAuthenticationError(std::string cause)
    : BackupEncryptionError(std::string(MSG_AUTHENTICATION), std::move(cause))
{
}

namespace envelope_detail {

std::string passphrase_bytes(std::string_view passphrase)
{
    if (!text::is_valid_utf8(passphrase)) {
        throw BackupEncryptionError(std::string(MSG_BAD_UTF8), "invalid UTF-8 in passphrase");
    }
    if (passphrase.empty()) {
        throw BackupEncryptionError(std::string(MSG_EMPTY_PASSPHRASE));
    }
    return text::nfc(passphrase);
}

std::array<std::uint8_t, 32> derive_key(std::string_view passphrase, std::string_view salt)
{
    std::string password = passphrase_bytes(passphrase);
    std::array<std::uint8_t, 32> key {};
    const int ok = PKCS5_PBKDF2_HMAC(password.data(),
        static_cast<int>(password.size()),
        u8(salt),
        static_cast<int>(salt.size()),
        static_cast<int>(PBKDF2_HMAC_SHA256_ITERATIONS),
        EVP_sha256(),
        static_cast<int>(key.size()),
        key.data());
    OPENSSL_cleanse(password.data(), password.size());
    if (ok != 1) {
        throw BackupEncryptionError(std::string(MSG_PROVIDER), openssl_reason());
    }
    return key;
}

std::string header(std::size_t plaintext_length)
{
    if (plaintext_length > MAX_CIPHERTEXT_BYTES) {
        throw BackupEncryptionError(std::string(MSG_TOO_LARGE));
    }
    std::string out(MAGIC);
    put_be(out, CURRENT_VERSION, 1);
    put_be(out, KDF_PBKDF2_HMAC_SHA256, 1);
    put_be(out, CIPHER_AES_256_GCM, 1);
    put_be(out, FLAGS_NONE, 1);
    put_be(out, PBKDF2_HMAC_SHA256_ITERATIONS, 4);
    put_be(out, SALT_LENGTH, 2);
    put_be(out, NONCE_LENGTH, 1);
    put_be(out, AUTHENTICATION_TAG_LENGTH, 1);
    put_be(out, plaintext_length, 4);
    return out;
}

BackupEncryptionMetadata parse_header(std::string_view data)
{
    if (data.size() != HEADER_LENGTH) {
        throw InvalidBackupEnvelopeError(std::string(MSG_BAD_HEADER));
    }
    const auto version = get_be(data, 4, 1);
    const auto kdf = get_be(data, 5, 1);
    const auto cipher = get_be(data, 6, 1);
    const auto flags = get_be(data, 7, 1);
    const auto iterations = get_be(data, 8, 4);
    const auto salt_len = get_be(data, 12, 2);
    const auto nonce_len = get_be(data, 14, 1);
    const auto tag_len = get_be(data, 15, 1);
    const auto size = get_be(data, 16, 4);
    if (data.substr(0, 4) != MAGIC || version != CURRENT_VERSION || kdf != KDF_PBKDF2_HMAC_SHA256
        || cipher != CIPHER_AES_256_GCM || flags != FLAGS_NONE || iterations != PBKDF2_HMAC_SHA256_ITERATIONS
        || salt_len != SALT_LENGTH || nonce_len != NONCE_LENGTH || tag_len != AUTHENTICATION_TAG_LENGTH
        || size > MAX_CIPHERTEXT_BYTES) {
        throw InvalidBackupEnvelopeError(std::string(MSG_BAD_PARAMETERS));
    }
    BackupEncryptionMetadata metadata;
    metadata.version = static_cast<int>(version);
    metadata.iterations = static_cast<std::uint32_t>(iterations);
    metadata.salt_length = salt_len;
    metadata.nonce_length = nonce_len;
    metadata.authentication_tag_length = tag_len;
    metadata.ciphertext_length = size;
    return metadata;
}

std::string encrypt_with_parameters(
    std::string_view plaintext, std::string_view passphrase, std::string_view salt, std::string_view nonce)
{
    if (salt.size() != SALT_LENGTH || nonce.size() != NONCE_LENGTH) {
        throw BackupEncryptionError(std::string(MSG_SALT_NONCE));
    }
    const std::string head = header(plaintext.size());
    fetch_cipher();
    Key key;
    key.bytes = derive_key(passphrase, salt);
    GcmCipher cipher(GcmCipher::Mode::Encrypt, key, nonce);
    cipher.additional_data(head);
    std::string out;
    out.reserve(ENVELOPE_OVERHEAD + plaintext.size());
    out.append(head);
    out.append(salt);
    out.append(nonce);
    cipher.update(plaintext, out);
    out.append(cipher.finish_encrypt());
    return out;
}

std::string read_bounded(std::istream& source, std::size_t limit)
{
    // Read until the stream has nothing more or the limit is passed: a stream that hands out its bytes
    // in pieces must never be cut short silently.
    std::string out;
    std::vector<char> buffer(CHUNK_BYTES);
    while (true) {
        const std::size_t want = std::min(buffer.size(), limit + 1 - std::min(limit + 1, out.size()));
        const std::size_t got = read_some(source, buffer.data(), std::max<std::size_t>(want, 1), "stream");
        out.append(buffer.data(), got);
        if (out.size() > limit) {
            throw BackupEncryptionError(std::string(MSG_TOO_LARGE));
        }
        if (got == 0) {
            break;
        }
    }
    return out;
}

std::string read_exact(std::istream& source, std::size_t length)
{
    std::string out(length, '\0');
    const std::size_t got = read_some(source, out.data(), length, "stream");
    if (got != length) {
        throw InvalidBackupEnvelopeError(std::string(MSG_INCOMPLETE));
    }
    return out;
}

} // namespace envelope_detail

std::string encrypt_bytes(std::string_view plaintext, std::string_view passphrase)
{
    const std::string salt = random_string(SALT_LENGTH);
    const std::string nonce = random_string(NONCE_LENGTH);
    return envelope_detail::encrypt_with_parameters(plaintext, passphrase, salt, nonce);
}

BackupEncryptionMetadata inspect_envelope(std::string_view envelope)
{
    if (envelope.size() < HEADER_LENGTH) {
        throw InvalidBackupEnvelopeError(std::string(MSG_INCOMPLETE));
    }
    const auto metadata = envelope_detail::parse_header(envelope.substr(0, HEADER_LENGTH));
    const std::size_t expected = HEADER_LENGTH + metadata.salt_length + metadata.nonce_length
        + metadata.ciphertext_length + metadata.authentication_tag_length;
    if (envelope.size() != expected) {
        throw InvalidBackupEnvelopeError(std::string(MSG_BAD_LENGTH));
    }
    return metadata;
}

std::string decrypt_bytes(std::string_view envelope, std::string_view passphrase)
{
    const auto metadata = inspect_envelope(envelope);
    const std::size_t nonce_start = HEADER_LENGTH + metadata.salt_length;
    const std::size_t payload_start = nonce_start + metadata.nonce_length;
    const auto salt = envelope.substr(HEADER_LENGTH, metadata.salt_length);
    const auto nonce = envelope.substr(nonce_start, metadata.nonce_length);
    const auto ciphertext = envelope.substr(payload_start, metadata.ciphertext_length);
    const auto tag = envelope.substr(payload_start + metadata.ciphertext_length);

    fetch_cipher();
    Key key;
    key.bytes = envelope_detail::derive_key(passphrase, salt);
    GcmCipher cipher(GcmCipher::Mode::Decrypt, key, nonce);
    cipher.additional_data(envelope.substr(0, HEADER_LENGTH));
    std::string plaintext;
    plaintext.reserve(ciphertext.size());
    cipher.update(ciphertext, plaintext);
    try {
        cipher.finish_decrypt(std::string(tag));
    } catch (...) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw;
    }
    return plaintext;
}

void encrypt_file(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::string_view passphrase)
{
    bool exists = false;
    const std::uintmax_t plaintext_length = regular_file_size(source, exists);
    if (!exists) {
        throw BackupEncryptionError(std::string(MSG_SOURCE_MISSING));
    }
    if (plaintext_length > MAX_CIPHERTEXT_BYTES) {
        throw BackupEncryptionError(std::string(MSG_TOO_LARGE));
    }
    create_parent_folders(destination);
    AtomicFile temporary(destination, AtomicWriteOptions { .private_mode = true });
    std::ostream& out = temporary.stream();

    const std::string salt = random_string(SALT_LENGTH);
    const std::string nonce = random_string(NONCE_LENGTH);
    const std::string head = envelope_detail::header(static_cast<std::size_t>(plaintext_length));
    Key key;
    key.bytes = envelope_detail::derive_key(passphrase, salt);
    GcmCipher cipher(GcmCipher::Mode::Encrypt, key, nonce);
    cipher.additional_data(head);

    RegularFileStream in(source);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(salt.data(), static_cast<std::streamsize>(salt.size()));
    out.write(nonce.data(), static_cast<std::streamsize>(nonce.size()));
    check_written(out, destination);

    std::vector<char> chunk(CHUNK_BYTES);
    std::string encrypted;
    std::uintmax_t read_total = 0;
    while (true) {
        const std::size_t got = read_some(in, chunk.data(), chunk.size(), source);
        if (got == 0) {
            break;
        }
        read_total += got;
        // The header that carries the length is already written and authenticated.
        if (read_total > plaintext_length) {
            throw InvalidBackupEnvelopeError(std::string(MSG_SOURCE_CHANGED));
        }
        encrypted.clear();
        cipher.update(std::string_view(chunk.data(), got), encrypted);
        out.write(encrypted.data(), static_cast<std::streamsize>(encrypted.size()));
        check_written(out, destination);
    }
    if (read_total != plaintext_length) {
        throw InvalidBackupEnvelopeError(std::string(MSG_SOURCE_CHANGED));
    }
    const std::string tag = cipher.finish_encrypt();
    out.write(tag.data(), static_cast<std::streamsize>(tag.size()));
    check_written(out, destination);
    temporary.commit();
}

void decrypt_file(
    const std::filesystem::path& source, const std::filesystem::path& destination, std::string_view passphrase)
{
    bool exists = false;
    const std::uintmax_t total_length = regular_file_size(source, exists);
    if (!exists) {
        throw InvalidBackupEnvelopeError(std::string(MSG_ENVELOPE_MISSING));
    }
    constexpr std::uintmax_t maximum = ENVELOPE_OVERHEAD + MAX_CIPHERTEXT_BYTES;
    if (total_length < HEADER_LENGTH || total_length > maximum) {
        throw InvalidBackupEnvelopeError(std::string(MSG_BAD_LENGTH));
    }
    RegularFileStream in(source);
    const std::string head = envelope_detail::read_exact(in, HEADER_LENGTH);
    const auto metadata = envelope_detail::parse_header(head);
    const std::uintmax_t expected = HEADER_LENGTH + metadata.salt_length + metadata.nonce_length
        + metadata.ciphertext_length + metadata.authentication_tag_length;
    if (total_length != expected) {
        throw InvalidBackupEnvelopeError(std::string(MSG_BAD_LENGTH));
    }
    const std::string salt = envelope_detail::read_exact(in, metadata.salt_length);
    const std::string nonce = envelope_detail::read_exact(in, metadata.nonce_length);
    const auto payload_offset =
        static_cast<std::streamoff>(HEADER_LENGTH + metadata.salt_length + metadata.nonce_length);
    // The tag and the check for trailing bytes are reached by moving past the ciphertext, not reading it.
    in.seekg(payload_offset + static_cast<std::streamoff>(metadata.ciphertext_length));
    const std::string tag = envelope_detail::read_exact(in, metadata.authentication_tag_length);
    char extra = 0;
    in.read(&extra, 1);
    if (in.gcount() != 0) {
        throw InvalidBackupEnvelopeError(std::string(MSG_TRAILING));
    }
    in.clear();
    in.seekg(payload_offset);
    if (!in) {
        throw_os_error(EIO, source.string());
    }

    Key key;
    key.bytes = envelope_detail::derive_key(passphrase, salt);
    GcmCipher cipher(GcmCipher::Mode::Decrypt, key, nonce);
    cipher.additional_data(head);

    create_parent_folders(destination);
    AtomicFile temporary(destination, AtomicWriteOptions { .private_mode = true });
    std::ostream& out = temporary.stream();
    std::vector<char> chunk(CHUNK_BYTES);
    std::string plain;
    std::size_t remaining = metadata.ciphertext_length;
    while (remaining != 0) {
        const std::size_t got = read_some(in, chunk.data(), std::min(chunk.size(), remaining), source);
        if (got == 0) {
            throw InvalidBackupEnvelopeError(std::string(MSG_INCOMPLETE));
        }
        remaining -= got;
        plain.clear();
        cipher.update(std::string_view(chunk.data(), got), plain);
        out.write(plain.data(), static_cast<std::streamsize>(plain.size()));
        check_written(out, destination);
        in.clear();
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    // Until here the temporary file holds unauthenticated plaintext; a mismatch discards it.
    cipher.finish_decrypt(tag);
    temporary.commit();
}

} // namespace qor::interop
