#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/bytes.hpp"
#include "core/support/json.hpp"
#include "core/support/secret_bytes.hpp"

struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

/// Key agreement, key derivation, authentication codes and the encrypted JSON channel of the local link.
/// The only link module that talks to OpenSSL; its headers stay in crypto.cpp.
namespace qor::local_link {

using ByteView = std::span<const std::uint8_t>;

// Fixed ASCII labels: both ends of the link (this program, the phone, tools/phone) use exactly these bytes.
inline constexpr std::string_view PAIRING_SALT_LABEL = "QORLINK1/PAIR/SALT";
inline constexpr std::string_view PAIRING_INFO_PREFIX = "QORLINK1/PAIR/KEY/";
inline constexpr std::string_view RECONNECT_SALT_LABEL = "QORLINK1/RECONNECT/KEY-SALT/";
inline constexpr std::string_view RECONNECT_INFO_PREFIX = "QORLINK1/RECONNECT/KEY-INFO/";
inline constexpr std::string_view UNLOCK_SALT_LABEL = "QORLINK1/UNLOCK/KEY-SALT/";
inline constexpr std::string_view UNLOCK_INFO_PREFIX = "QORLINK1/UNLOCK/KEY-INFO/";
inline constexpr std::string_view CONFIRMATION_LABEL = "QORLINK1/PAIRING/CONFIRMATION/";
inline constexpr std::string_view AUTHENTICATION_PREFIX = "QORLINK1/AUTHENTICATOR/";
inline constexpr std::string_view AAD_PREFIX = "QORLNK1";

static_assert(PAIRING_SALT_LABEL.size() == 18 && PAIRING_INFO_PREFIX.size() == 18);
static_assert(RECONNECT_SALT_LABEL.size() == 28 && RECONNECT_INFO_PREFIX.size() == 28);
static_assert(UNLOCK_SALT_LABEL.size() == 25 && UNLOCK_INFO_PREFIX.size() == 25);
static_assert(CONFIRMATION_LABEL.size() == 30 && AUTHENTICATION_PREFIX.size() == 23 && AAD_PREFIX.size() == 7);

/// Largest encrypted frame (counter and tag included) and largest decrypted JSON, in bytes.
inline constexpr std::size_t MAX_ENCRYPTED_FRAME_BYTES = 8388608;
inline constexpr std::string_view CLIENT_TO_SERVER_PREFIX = "C2S1";
inline constexpr std::string_view SERVER_TO_CLIENT_PREFIX = "S2C1";
inline constexpr std::size_t FRAME_COUNTER_BYTES = 8;
inline constexpr std::size_t GCM_TAG_BYTES = 16;
inline constexpr std::size_t MIN_ENCRYPTED_FRAME_BYTES = FRAME_COUNTER_BYTES + GCM_TAG_BYTES;

/// Throws RuntimeError when OpenSSL cannot provide X25519, HKDF, SHA-256 or AES-256-GCM (the library's
/// reason is the cause). Checked once per process, cached afterwards. Any thread.
void require_crypto();

struct PkeyFree
{
    void operator()(evp_pkey_st* key) const noexcept;
};
struct CipherCtxFree
{
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};

/// An X25519 private key held by OpenSSL. Move-only.
class X25519PrivateKey
{
public:
    /// A key from its 32 raw bytes (known-answer tests, stored identities). Throws ValueError for another
    /// length.
    [[nodiscard]] static X25519PrivateKey from_raw(ByteView raw);
    [[nodiscard]] evp_pkey_st* get() const noexcept
    {
        return m_key.get();
    }
    explicit X25519PrivateKey(std::unique_ptr<evp_pkey_st, PkeyFree> key)
        : m_key(std::move(key))
    {
    }

private:
    std::unique_ptr<evp_pkey_st, PkeyFree> m_key;
};

/// A fresh key from OpenSSL's secure random source.
[[nodiscard]] X25519PrivateKey generate_x25519_private_key();
/// The 32-byte raw public key (RFC 7748 encoding).
[[nodiscard]] Bytes raw_public_key(const X25519PrivateKey& private_key);
/// The raw X25519 shared secret with a 32-byte peer key. Throws RuntimeError with OpenSSL's reason when
/// the agreement fails (a small-order peer key gives an all-zero secret, which OpenSSL refuses).
[[nodiscard]] Bytes x25519_shared_secret(const X25519PrivateKey& private_key, ByteView peer_public_key);

/// A fresh ECDSA P-256 public key in uncompressed SEC 1 form (0x04, X, Y: 65 bytes), the shape of a
/// phone's signing key; phone peers use it for their hello. The private half is discarded.
[[nodiscard]] Bytes generate_p256_public_key();

// Primitives, exposed for the link's own modules, the known-answer tests and the benchmark.
[[nodiscard]] Bytes sha256(ByteView data);
[[nodiscard]] Bytes hmac_sha256(ByteView key, ByteView data);

struct MdCtxFree
{
    void operator()(evp_md_ctx_st* ctx) const noexcept;
};
/// SHA-256 of data given in pieces (files hashed block by block). Not thread-safe.
class Sha256Hasher
{
public:
    Sha256Hasher();
    void update(ByteView data);
    /// The digest; the hasher cannot be used afterwards.
    [[nodiscard]] Bytes finish();

private:
    std::unique_ptr<evp_md_ctx_st, MdCtxFree> m_ctx;
};
/// HKDF (RFC 5869) with SHA-256: extract with `salt`, expand with `info` to `length` bytes.
[[nodiscard]] Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length);
/// Constant-time comparison (CRYPTO_memcmp); different lengths compare unequal.
[[nodiscard]] bool constant_time_equal(ByteView left, ByteView right) noexcept;
/// Overwrites the bytes with zeros in a way the compiler keeps (OPENSSL_cleanse).
void cleanse(Bytes& bytes) noexcept;

inline ByteView as_bytes(std::string_view text) noexcept
{
    return { reinterpret_cast<const std::uint8_t*>(text.data()), text.size() };
}

/// One AES-256-GCM context with its key set once; every seal/open sets only the new 12-byte nonce.
/// Not thread-safe; one object per direction.
class Aes256Gcm
{
public:
    enum class Mode
    {
        Seal,
        Open
    };
    /// Throws ValueError "Las claves Local Link deben ser AES-256" for a key of another length.
    Aes256Gcm(ByteView key, Mode mode);
    Aes256Gcm(const Aes256Gcm&) = delete;
    Aes256Gcm& operator=(const Aes256Gcm&) = delete;
    Aes256Gcm(Aes256Gcm&&) noexcept = default;
    Aes256Gcm& operator=(Aes256Gcm&&) noexcept = default;
    ~Aes256Gcm();

    /// Writes ciphertext then the 16-byte tag to `out` (which must hold plaintext.size() + 16 bytes).
    void seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out);
    /// Opens ciphertext followed by its tag into `out` (ciphertext_and_tag.size() - 16 bytes). Returns false
    /// when the tag does not verify (the output is then wiped); throws RuntimeError for other failures.
    [[nodiscard]] bool open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag, std::uint8_t* out);

private:
    std::unique_ptr<evp_cipher_ctx_st, CipherCtxFree> m_ctx;
    Mode m_mode;
};

/// Result of the pairing key agreement. Immutable; every field is 32 bytes when made by
/// derive_link_key_material, held in memory kept out of core dumps and wiped when freed.
struct LinkKeyMaterial
{
    SecretBytes client_to_server_key;
    SecretBytes server_to_client_key;
    SecretBytes pairing_secret;

    /// Six decimal digits from HMAC-SHA256(pairing_secret, CONFIRMATION_LABEL), computed on each call.
    [[nodiscard]] std::string confirmation_code() const;
    bool operator==(const LinkKeyMaterial&) const = default;
};

/// (client-to-server key, server-to-client key).
using DirectionalKeys = std::pair<SecretBytes, SecretBytes>;

/// X25519 + HKDF-SHA256 (96 bytes) of a pairing. Throws ValueError "Material criptográfico Local Link
/// inválido" for a peer key other than 32 bytes or a nonce other than 16 bytes; ValueError for non-ASCII
/// ids; the agreement's own RuntimeError for a refused peer key.
[[nodiscard]] LinkKeyMaterial derive_link_key_material(const X25519PrivateKey& private_key,
    ByteView peer_public_key,
    std::string_view session_id,
    ByteView offer_nonce,
    ByteView client_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id);
/// The first two fields of derive_link_key_material for the same arguments.
[[nodiscard]] DirectionalKeys derive_directional_keys(const X25519PrivateKey& private_key,
    ByteView peer_public_key,
    std::string_view session_id,
    ByteView offer_nonce,
    ByteView client_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id);
/// Throws ValueError "Material de reconexión Local Link inválido" for wrong lengths.
[[nodiscard]] DirectionalKeys derive_reconnect_keys(ByteView pairing_secret,
    std::string_view session_id,
    ByteView client_nonce,
    ByteView server_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id);
/// Throws ValueError "Material de desbloqueo Local Link inválido" for wrong lengths.
[[nodiscard]] DirectionalKeys derive_unlock_keys(ByteView pairing_secret,
    std::string_view session_id,
    ByteView challenge_nonce,
    ByteView client_nonce,
    ByteView server_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id);

/// HMAC-SHA256(pairing_secret, AUTHENTICATION_PREFIX + canonical JSON of value). Throws ValueError
/// "Secreto de vínculo Local Link inválido" for a secret other than 32 bytes.
[[nodiscard]] Bytes authentication_mac(ByteView pairing_secret, const json::Value& value);
/// Throws ValueError "No se pudo autenticar el dispositivo vinculado" unless `received` is the code of
/// `value` (constant-time comparison).
void verify_authentication_mac(ByteView pairing_secret, const json::Value& value, ByteView received);

/// The encrypted JSON channel of one connection: AES-256-GCM per direction, 12-byte nonce = direction
/// prefix + big-endian counter, strict counter order. One sender and one receiver may use it side by side
/// on one thread; it has no lock.
class SecureJsonChannel
{
public:
    /// Throws ValueError "Las claves Local Link deben ser AES-256" or "El prefijo de nonce debe tener
    /// cuatro bytes"; RuntimeError when the cryptography is unavailable.
    SecureJsonChannel(ByteView tx_key,
        ByteView rx_key,
        std::string session_id,
        ByteView tx_prefix,
        ByteView rx_prefix,
        std::uint64_t tx_counter = 0,
        std::uint64_t rx_counter = 0);
    SecureJsonChannel(SecureJsonChannel&&) noexcept;
    SecureJsonChannel& operator=(SecureJsonChannel&&) noexcept;
    SecureJsonChannel(const SecureJsonChannel&) = delete;
    SecureJsonChannel& operator=(const SecureJsonChannel&) = delete;
    ~SecureJsonChannel();

    /// The PC's end: sends with the server-to-client key and "S2C1", receives with the client-to-server
    /// key and "C2S1".
    [[nodiscard]] static SecureJsonChannel for_windows_server(
        ByteView client_to_server_key, ByteView server_to_client_key, std::string session_id);
    /// The phone's end, the mirror of for_windows_server.
    [[nodiscard]] static SecureJsonChannel for_mobile_client(
        ByteView client_to_server_key, ByteView server_to_client_key, std::string session_id);

    /// Frame body: 8-byte counter, ciphertext, 16-byte tag. Throws OverflowError "Se agotó el contador de
    /// envío Local Link", ValueError "El mensaje cifrado excede el límite", or the encoder's error. The
    /// send counter advances only when a frame is returned.
    [[nodiscard]] Bytes encrypt_json(const json::Value& value);
    /// Throws ValueError "La trama cifrada tiene un tamaño inválido", "Trama repetida o fuera de orden",
    /// "No se pudo autenticar la trama Local Link", or the decoder's errors. The receive counter advances
    /// only when an object is returned.
    [[nodiscard]] json::Value decrypt_json(ByteView frame);

    /// Additional data of a frame: AAD_PREFIX, session id (ASCII), "|", direction prefix, 8-byte counter.
    [[nodiscard]] Bytes _aad(ByteView direction, ByteView counter) const;

    [[nodiscard]] const std::string& session_id() const noexcept
    {
        return m_session_id;
    }
    [[nodiscard]] std::uint64_t tx_counter() const noexcept
    {
        return m_tx_counter;
    }
    [[nodiscard]] std::uint64_t rx_counter() const noexcept
    {
        return m_rx_counter;
    }
    [[nodiscard]] const std::array<std::uint8_t, 4>& tx_prefix() const noexcept
    {
        return m_tx_prefix;
    }
    [[nodiscard]] const std::array<std::uint8_t, 4>& rx_prefix() const noexcept
    {
        return m_rx_prefix;
    }

    /// Data the channel's user keeps with it (the link server: the stored link of the phone it serves).
    [[nodiscard]] std::any& attachment() noexcept
    {
        return m_attachment;
    }
    [[nodiscard]] const std::any& attachment() const noexcept
    {
        return m_attachment;
    }

private:
    std::string m_session_id;
    std::array<std::uint8_t, 4> m_tx_prefix {};
    std::array<std::uint8_t, 4> m_rx_prefix {};
    std::uint64_t m_tx_counter = 0;
    std::uint64_t m_rx_counter = 0;
    std::unique_ptr<Aes256Gcm> m_tx;
    std::unique_ptr<Aes256Gcm> m_rx;
    // Plaintext of the last frame each way, kept so that the next frame of the size reuses the memory.
    std::string m_tx_plaintext;
    std::shared_ptr<std::string> m_rx_plaintext;
    std::any m_attachment;
};

/// Big-endian 8-byte form of a counter.
[[nodiscard]] std::array<std::uint8_t, 8> counter_bytes(std::uint64_t counter) noexcept;

} // namespace qor::local_link
