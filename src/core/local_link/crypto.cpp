/*
 * Turns an X25519 agreement or an existing pairing secret into one AES-256-GCM key per direction,
 * then carries JSON values in numbered, authenticated frames under those keys. Each derivation
 * hashes a label, the session id and the nonces into an HKDF salt and puts the device ids into the
 * info, so both ends must feed identical bytes in identical order. The channel gives its transmit
 * and receive keys to separate cipher contexts and builds each frame's nonce from a direction
 * prefix and a counter, so frames have to be opened in the order they were sealed. OpenSSL
 * failures surface as RuntimeError, with the library's queued reasons as detail.
 */
#include "core/local_link/crypto.hpp"

#include <atomic>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"

namespace qor::local_link {

namespace {

// X25519 keys, AES-256 keys and the pairing secret all have this length, and HKDF output is cut at
// multiples of it.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 16;
// Filled by a channel as 4 prefix bytes followed by the 8 counter bytes.
constexpr std::size_t GCM_NONCE_BYTES = 12;

/// OpenSSL's queued reason for the log, emptied afterwards.
std::string openssl_reason(std::string_view operation)
{
    std::string reason(operation);
    unsigned long code = 0;
    // ERR_get_error removes the oldest entry of the calling thread's queue, so the loop both
    // collects the whole chain, joined with ": ", and leaves nothing behind to be blamed on a
    // later failure.
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        reason += ": ";
        reason += buffer;
    }
    return reason;
}

[[noreturn]] void throw_openssl(std::string_view operation)
{
    throw RuntimeError("Falló la criptografía de Local Link", openssl_reason(operation));
}

// Only 1 counts as success: OpenSSL calls report failure as 0 and some as a negative number, so a
// plain truth test would let the negative ones pass.
void check(int result, std::string_view operation)
{
    if (result != 1) {
        throw_openssl(operation);
    }
}

/// Ids enter derivations as ASCII; anything else is the text encoder's refusal.
void append_ascii(Bytes& out, std::string_view text)
{
    for (const char c : text) {
        // The cast matters where char is signed: byte 0xC3 would otherwise be negative and pass as
        // smaller than 0x7F. On refusal, out keeps the characters already appended, so a caller
        // has to discard it.
        if (static_cast<unsigned char>(c) > 0x7F) {
            throw ValueError("El texto no se puede codificar como ASCII", std::string(text));
        }
        out.push_back(static_cast<std::uint8_t>(c));
    }
}

void append(Bytes& out, ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const noexcept
    {
        EVP_PKEY_CTX_free(ctx);
    }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct CryptoStatus
{
    bool available = false;
    std::string reason;
};

// Fetches the four algorithms from OpenSSL's providers just to learn whether they exist. A single
// missing one makes the whole link unavailable, and the queued errors become the reason.
CryptoStatus probe_crypto()
{
    CryptoStatus status;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KEYMGMT* keymgmt = EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr);
    status.available = cipher != nullptr && md != nullptr && kdf != nullptr && keymgmt != nullptr;
    if (!status.available) {
        status.reason = openssl_reason("fetching AES-256-GCM, SHA256, HKDF and X25519");
    }
    // The free functions accept null, so a probe where only some fetches succeeded needs no
    // separate path.
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
    EVP_KDF_free(kdf);
    EVP_KEYMGMT_free(keymgmt);
    return status;
}

/// The reconnect and unlock tail: HKDF-SHA256 of the pairing secret with salt = SHA-256(salt_input) and
/// info = prefix + windows id + "/" + mobile id; 64 bytes split into the two directional keys.
DirectionalKeys derive_from_secret(ByteView pairing_secret,
    const Bytes& salt_input,
    std::string_view info_prefix,
    std::string_view windows_device_id,
    std::string_view mobile_device_id)
{
    // For ids "pc" and "ph" the info is the prefix followed by "pc/ph". The windows id comes first
    // whichever side computes it; swapping the two gives different keys.
    Bytes info(info_prefix.begin(), info_prefix.end());
    append_ascii(info, windows_device_id);
    info.push_back('/');
    append_ascii(info, mobile_device_id);
    Bytes okm = hkdf_sha256(pairing_secret, sha256(salt_input), info, 2 * KEY_BYTES);
    // Bytes 0 to 31 become the client-to-server key and bytes 32 to 63 the server-to-client key,
    // the same order derive_directional_keys uses.
    DirectionalKeys keys { SecretBytes(okm.begin(), okm.begin() + KEY_BYTES),
        SecretBytes(okm.begin() + KEY_BYTES, okm.begin() + 2 * KEY_BYTES) };
    // Both keys have been copied out by now; the plain buffer is wiped before its memory goes back
    // to the allocator.
    cleanse(okm);
    return keys;
}

} // namespace

void PkeyFree::operator()(evp_pkey_st* key) const noexcept
{
    EVP_PKEY_free(key);
}

void CipherCtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept
{
    EVP_CIPHER_CTX_free(ctx);
}

void require_crypto()
{
    // The probe runs once, at the first call from whichever thread, and its answer holds for the
    // rest of the process. Later calls cost only a test of the flag.
    static const CryptoStatus status = probe_crypto();
    if (!status.available) {
        throw RuntimeError("Local Link necesita su dependencia criptográfica (OpenSSL 3 con X25519, HKDF y "
                           "AES-256-GCM)",
            status.reason);
    }
}

X25519PrivateKey X25519PrivateKey::from_raw(ByteView raw)
{
    require_crypto();
    // A wrong length is reported as bad input (ValueError) here, before OpenSSL could turn it into
    // a general crypto failure.
    if (raw.size() != KEY_BYTES) {
        throw ValueError("Material criptográfico Local Link inválido");
    }
    std::unique_ptr<evp_pkey_st, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size()));
    if (!key) {
        throw_openssl("EVP_PKEY_new_raw_private_key");
    }
    return X25519PrivateKey(std::move(key));
}

X25519PrivateKey generate_x25519_private_key()
{
    require_crypto();
    std::unique_ptr<evp_pkey_st, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) {
        throw_openssl("EVP_PKEY_Q_keygen X25519");
    }
    return X25519PrivateKey(std::move(key));
}

Bytes raw_public_key(const X25519PrivateKey& private_key)
{
    require_crypto();
    Bytes out(KEY_BYTES);
    // Passed in as the room available and changed by OpenSSL to the number of bytes written, which
    // then sizes the result.
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_public_key(private_key.get(), out.data(), &length), "EVP_PKEY_get_raw_public_key");
    out.resize(length);
    return out;
}

// Computes the raw Diffie-Hellman result, which is not a key yet: derive_link_key_material runs it
// through HKDF and wipes it. A peer key of the wrong length is refused by OpenSSL as a
// RuntimeError, so callers wanting a ValueError check the size first.
Bytes x25519_shared_secret(const X25519PrivateKey& private_key, ByteView peer_public_key)
{
    require_crypto();
    std::unique_ptr<evp_pkey_st, PkeyFree> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
    if (!peer) {
        throw_openssl("EVP_PKEY_new_raw_public_key");
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr));
    if (!ctx) {
        throw_openssl("EVP_PKEY_CTX_new");
    }
    check(EVP_PKEY_derive_init(ctx.get()), "EVP_PKEY_derive_init");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "EVP_PKEY_derive_set_peer");
    Bytes secret(KEY_BYTES);
    std::size_t length = secret.size();
    // This is also where a peer key of low order is refused: OpenSSL fails the agreement when the
    // result is all zeros.
    check(EVP_PKEY_derive(ctx.get(), secret.data(), &length), "X25519 key agreement");
    secret.resize(length);
    return secret;
}

// Makes a fresh P-256 pair and returns only the encoded public point; the private half is freed
// when the function returns, so nothing can be agreed with it afterwards.
Bytes generate_p256_public_key()
{
    require_crypto();
    std::unique_ptr<evp_pkey_st, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        throw_openssl("EVP_PKEY_Q_keygen P-256");
    }
    // An uncompressed point takes 1 format byte plus two 32-byte coordinates, 65 in all.
    Bytes out(65);
    std::size_t length = 0;
    check(
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length),
        "P-256 public key");
    out.resize(length);
    return out;
}

Bytes sha256(ByteView data)
{
    // Fetched once: looking the algorithm up again at every digest cost a third of hashing a log entry.
    static EVP_MD* const SHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // One context per thread, set up again for each digest: a capture hashes every record it logs, and a
    // context made and freed each time cost about as much as hashing a short record.
    thread_local const std::unique_ptr<evp_md_ctx_st, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context) {
        throw_openssl("EVP_MD_CTX_new");
    }
    // Sized for the largest digest OpenSSL knows, then cut to the 32 bytes SHA-256 reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // Initialising resets the thread's context, so state left by an earlier digest that failed
    // halfway cannot enter this one. If the fetch gave nothing, the built-in EVP_sha256() is used
    // instead.
    check(
        EVP_DigestInit_ex(context.get(), SHA256 != nullptr ? SHA256 : EVP_sha256(), nullptr), "EVP_DigestInit SHA256");
    check(EVP_DigestUpdate(context.get(), data.data(), data.size()), "EVP_DigestUpdate SHA256");
    check(EVP_DigestFinal_ex(context.get(), out.data(), &length), "EVP_DigestFinal SHA256");
    out.resize(length);
    return out;
}

void MdCtxFree::operator()(evp_md_ctx_st* ctx) const noexcept
{
    EVP_MD_CTX_free(ctx);
}

// The digest is set up here once, so update can be called right away and any number of times.
// Feeding "ab" then "c" gives the same digest as "abc".
Sha256Hasher::Sha256Hasher()
    : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw_openssl("EVP_DigestInit SHA256");
    }
}

void Sha256Hasher::update(ByteView data)
{
    check(EVP_DigestUpdate(m_ctx.get(), data.data(), data.size()), "EVP_DigestUpdate SHA256");
}

// Closes the digest. No method sets the context up again, so the object takes no further data
// after this call.
Bytes Sha256Hasher::finish()
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(m_ctx.get(), out.data(), &length), "EVP_DigestFinal SHA256");
    out.resize(length);
    return out;
}

Bytes hmac_sha256(ByteView key, ByteView data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC() takes an int key length; link keys are 32 bytes, so the cast never truncates.
    if (key.size() > static_cast<std::size_t>(INT_MAX)
        || HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &length)
            == nullptr) {
        throw_openssl("HMAC SHA256");
    }
    out.resize(length);
    return out;
}

// Runs both HKDF steps, extract and expand, in the final derive call; the settings before it only
// fill the context. Expand can give at most 255 blocks of 32 bytes, 8160 in all, and a larger
// length fails there. The link uses 64 and 96.
Bytes hkdf_sha256(ByteView input_key_material, ByteView salt, ByteView info, std::size_t length)
{
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    if (!ctx) {
        throw_openssl("EVP_PKEY_CTX_new_id HKDF");
    }
    check(EVP_PKEY_derive_init(ctx.get()), "HKDF init");
    check(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), "HKDF md");
    // An absent salt is HashLen zero bytes, which HMAC treats like an empty key (RFC 5869 2.2).
    if (!salt.empty()) {
        check(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())), "HKDF salt");
    }
    check(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), input_key_material.data(), static_cast<int>(input_key_material.size())),
        "HKDF key");
    // Leaving the info out is the same as giving an empty one, so the call is skipped when there
    // are no bytes to point to.
    if (!info.empty()) {
        check(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())), "HKDF info");
    }
    Bytes out(length);
    std::size_t out_length = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &out_length), "HKDF derive");
    out.resize(out_length);
    return out;
}

// The time taken does not show where the contents first differ, which a plain comparison would
// reveal to someone guessing a MAC byte by byte. Only a difference in length returns early.
bool constant_time_equal(ByteView left, ByteView right) noexcept
{
    if (left.size() != right.size()) {
        return false;
    }
    return left.empty() || CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// Overwrites the contents but keeps the size. OPENSSL_cleanse is used because a compiler may drop
// an ordinary memset on memory that is about to be freed.
void cleanse(Bytes& bytes) noexcept
{
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

// Binds one key and one direction to the context for its whole life; seal and open refuse an
// object made for the other mode. The nonce length needs no setting, as OpenSSL's GCM expects 12
// bytes by default.
Aes256Gcm::Aes256Gcm(ByteView key, Mode mode)
    : m_mode(mode)
{
    if (key.size() != KEY_BYTES) {
        throw ValueError("Las claves Local Link deben ser AES-256");
    }
    m_ctx.reset(EVP_CIPHER_CTX_new());
    if (!m_ctx) {
        throw_openssl("EVP_CIPHER_CTX_new");
    }
    // The key schedule is made once here; each frame only sets its nonce.
    if (mode == Mode::Seal) {
        check(EVP_EncryptInit_ex(m_ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr), "GCM seal init");
    } else {
        check(EVP_DecryptInit_ex(m_ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr), "GCM open init");
    }
}

Aes256Gcm::~Aes256Gcm() = default;

// Writes the ciphertext and then the tag, so out needs room for plaintext.size() + GCM_TAG_BYTES.
// The caller must never repeat a nonce under the same key, since GCM then loses both secrecy and
// authenticity; encrypt_json ensures this with its counter.
void Aes256Gcm::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* out)
{
    if (m_mode != Mode::Seal || nonce.size() != GCM_NONCE_BYTES || plaintext.size() > static_cast<std::size_t>(INT_MAX)
        || aad.size() > static_cast<std::size_t>(INT_MAX)) {
        throw RuntimeError("Falló la criptografía de Local Link", "GCM seal: bad arguments");
    }
    EVP_CIPHER_CTX* ctx = m_ctx.get();
    int length = 0;
    // Null cipher and key arguments keep what the constructor set; only the nonce changes, and the
    // previous message's state is reset.
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "GCM seal nonce");
    if (!aad.empty()) {
        // A null output pointer marks these bytes as authenticated but not encrypted. They have to
        // go in before the text.
        check(EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())), "GCM seal aad");
    }
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(ctx, out, &length, plaintext.data(), static_cast<int>(plaintext.size())),
            "GCM seal update");
    }
    // GCM has no padding, so this writes no bytes and only completes the tag, which the next call
    // stores right behind the ciphertext.
    check(EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &length), "GCM seal final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_BYTES), out + plaintext.size()),
        "GCM get tag");
}

// Returns false only when the tag does not match; wrong arguments and OpenSSL failures throw. The
// output needs room for the input size less the tag.
bool Aes256Gcm::open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag, std::uint8_t* out)
{
    if (m_mode != Mode::Open || nonce.size() != GCM_NONCE_BYTES || ciphertext_and_tag.size() < GCM_TAG_BYTES
        || ciphertext_and_tag.size() > static_cast<std::size_t>(INT_MAX)
        || aad.size() > static_cast<std::size_t>(INT_MAX)) {
        throw RuntimeError("Falló la criptografía de Local Link", "GCM open: bad arguments");
    }
    // Cannot wrap around, because inputs shorter than the tag were refused above. An input of
    // exactly the tag's size is a valid empty text.
    const std::size_t text_size = ciphertext_and_tag.size() - GCM_TAG_BYTES;
    EVP_CIPHER_CTX* ctx = m_ctx.get();
    int length = 0;
    check(EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "GCM open nonce");
    if (!aad.empty()) {
        check(EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())), "GCM open aad");
    }
    if (text_size > 0) {
        // The text written here is not authenticated yet and must not be used until the final step
        // below has accepted the tag.
        check(EVP_DecryptUpdate(ctx, out, &length, ciphertext_and_tag.data(), static_cast<int>(text_size)),
            "GCM open update");
    }
    // The tag is copied because OpenSSL's control call takes a mutable pointer.
    std::array<std::uint8_t, GCM_TAG_BYTES> tag {};
    std::memcpy(tag.data(), ciphertext_and_tag.data() + text_size, GCM_TAG_BYTES);
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_BYTES), tag.data()), "GCM set tag");
    if (EVP_DecryptFinal_ex(ctx, out + text_size, &length) != 1) {
        // A mismatch is an expected result, not a library failure; clearing the queue keeps its
        // entries out of the next error's reason.
        ERR_clear_error();
        if (text_size > 0) {
            // Text that failed authentication is wiped, so a caller that ignores the result finds
            // zeros instead of forged content.
            OPENSSL_cleanse(out, text_size);
        }
        return false;
    }
    return true;
}

// Reduces an HMAC of the pairing secret to six digits. Both phones and computers holding the same
// secret get the same code, so comparing it shows that the agreement matched.
std::string LinkKeyMaterial::confirmation_code() const
{
    const Bytes digest = hmac_sha256(pairing_secret, as_bytes(CONFIRMATION_LABEL));
    // Reads the first four digest bytes as a big-endian number. Bytes 00 0F 42 4A give 1000010,
    // the remainder is 10, and four zeros are put in front to make "000010".
    const std::uint32_t number = (static_cast<std::uint32_t>(digest[0]) << 24)
        | (static_cast<std::uint32_t>(digest[1]) << 16) | (static_cast<std::uint32_t>(digest[2]) << 8)
        | static_cast<std::uint32_t>(digest[3]);
    std::string code = std::to_string(number % 1000000U);
    code.insert(code.begin(), 6 - code.size(), '0');
    return code;
}

// The pairing derivation: the agreement's result is the key input, the salt covers label, session
// id, offer nonce and client nonce, and the info names the session and both devices. A difference
// in any of these on one side gives unrelated keys.
LinkKeyMaterial derive_link_key_material(const X25519PrivateKey& private_key,
    ByteView peer_public_key,
    std::string_view session_id,
    ByteView offer_nonce,
    ByteView client_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id)
{
    require_crypto();
    // The fixed nonce lengths also keep the salt input unambiguous, since the two nonces are
    // joined without a separator.
    if (peer_public_key.size() != KEY_BYTES || offer_nonce.size() != NONCE_BYTES
        || client_nonce.size() != NONCE_BYTES) {
        throw ValueError("Material criptográfico Local Link inválido");
    }
    Bytes shared = x25519_shared_secret(private_key, peer_public_key);

    Bytes salt_input(PAIRING_SALT_LABEL.begin(), PAIRING_SALT_LABEL.end());
    append_ascii(salt_input, session_id);
    append(salt_input, offer_nonce);
    append(salt_input, client_nonce);

    Bytes info(PAIRING_INFO_PREFIX.begin(), PAIRING_INFO_PREFIX.end());
    append_ascii(info, session_id);
    info.push_back('/');
    append_ascii(info, windows_device_id);
    info.push_back('/');
    append_ascii(info, mobile_device_id);

    // 96 bytes are cut at 32 and 64 into three independent secrets, so knowing one tells nothing
    // about the others.
    Bytes okm = hkdf_sha256(shared, sha256(salt_input), info, 3 * KEY_BYTES);
    cleanse(shared);
    LinkKeyMaterial material { SecretBytes(okm.begin(), okm.begin() + KEY_BYTES),
        SecretBytes(okm.begin() + KEY_BYTES, okm.begin() + 2 * KEY_BYTES),
        SecretBytes(okm.begin() + 2 * KEY_BYTES, okm.end()) };
    cleanse(okm);
    return material;
}

// Runs the full pairing derivation and hands on only the two traffic keys; the pairing secret goes
// away with the local material.
DirectionalKeys derive_directional_keys(const X25519PrivateKey& private_key,
    ByteView peer_public_key,
    std::string_view session_id,
    ByteView offer_nonce,
    ByteView client_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id)
{
    LinkKeyMaterial material = derive_link_key_material(
        private_key, peer_public_key, session_id, offer_nonce, client_nonce, windows_device_id, mobile_device_id);
    return { std::move(material.client_to_server_key), std::move(material.server_to_client_key) };
}

// Needs no new key agreement: the lasting pairing secret is the key input, and the two nonces in
// the salt give each connection its own pair of keys. The client nonce comes before the server
// nonce.
DirectionalKeys derive_reconnect_keys(ByteView pairing_secret,
    std::string_view session_id,
    ByteView client_nonce,
    ByteView server_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id)
{
    require_crypto();
    if (pairing_secret.size() != KEY_BYTES || client_nonce.size() != NONCE_BYTES
        || server_nonce.size() != NONCE_BYTES) {
        throw ValueError("Material de reconexión Local Link inválido");
    }
    Bytes salt_input(RECONNECT_SALT_LABEL.begin(), RECONNECT_SALT_LABEL.end());
    append_ascii(salt_input, session_id);
    append(salt_input, client_nonce);
    append(salt_input, server_nonce);
    return derive_from_secret(pairing_secret, salt_input, RECONNECT_INFO_PREFIX, windows_device_id, mobile_device_id);
}

// Works like the reconnect derivation, with its own label and info prefix and the challenge nonce
// placed before the other two. That ties the keys to one particular challenge.
DirectionalKeys derive_unlock_keys(ByteView pairing_secret,
    std::string_view session_id,
    ByteView challenge_nonce,
    ByteView client_nonce,
    ByteView server_nonce,
    std::string_view windows_device_id,
    std::string_view mobile_device_id)
{
    require_crypto();
    if (pairing_secret.size() != KEY_BYTES || challenge_nonce.size() != NONCE_BYTES
        || client_nonce.size() != NONCE_BYTES || server_nonce.size() != NONCE_BYTES) {
        throw ValueError("Material de desbloqueo Local Link inválido");
    }
    Bytes salt_input(UNLOCK_SALT_LABEL.begin(), UNLOCK_SALT_LABEL.end());
    append_ascii(salt_input, session_id);
    append(salt_input, challenge_nonce);
    append(salt_input, client_nonce);
    append(salt_input, server_nonce);
    return derive_from_secret(pairing_secret, salt_input, UNLOCK_INFO_PREFIX, windows_device_id, mobile_device_id);
}

// Computes the HMAC over a fixed prefix and the value's canonical JSON. Sender and receiver must
// serialize the value to the same bytes, or a genuine message fails.
Bytes authentication_mac(ByteView pairing_secret, const json::Value& value)
{
    if (pairing_secret.size() != KEY_BYTES) {
        throw ValueError("Secreto de vínculo Local Link inválido");
    }
    Bytes message(AUTHENTICATION_PREFIX.begin(), AUTHENTICATION_PREFIX.end());
    const std::string body = canonical_json_bytes(value);
    message.insert(message.end(), body.begin(), body.end());
    return hmac_sha256(pairing_secret, message);
}

// Recomputes the MAC and throws on a mismatch; returning normally is the only sign of success. A
// received MAC of the wrong length fails the same way.
void verify_authentication_mac(ByteView pairing_secret, const json::Value& value, ByteView received)
{
    const Bytes expected = authentication_mac(pairing_secret, value);
    if (!constant_time_equal(expected, received)) {
        throw ValueError("No se pudo autenticar el dispositivo vinculado");
    }
}

std::array<std::uint8_t, 8> counter_bytes(std::uint64_t counter) noexcept
{
    std::array<std::uint8_t, 8> out {};
    // Fills from the last byte backwards, giving big-endian order: 258 becomes 00 00 00 00 00 00
    // 01 02.
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFFU);
        counter >>= 8;
    }
    return out;
}

SecureJsonChannel::SecureJsonChannel(ByteView tx_key,
    ByteView rx_key,
    std::string session_id,
    ByteView tx_prefix,
    ByteView rx_prefix,
    std::uint64_t tx_counter,
    std::uint64_t rx_counter)
    : m_session_id(std::move(session_id))
    , m_tx_counter(tx_counter)
    , m_rx_counter(rx_counter)
{
    require_crypto();
    if (tx_key.size() != KEY_BYTES || rx_key.size() != KEY_BYTES) {
        throw ValueError("Las claves Local Link deben ser AES-256");
    }
    // Four prefix bytes and eight counter bytes fill the 12-byte nonce exactly. The check also has
    // to come before the copies below, which write as many bytes as they are given.
    if (tx_prefix.size() != 4 || rx_prefix.size() != 4) {
        throw ValueError("El prefijo de nonce debe tener cuatro bytes");
    }
    std::copy(tx_prefix.begin(), tx_prefix.end(), m_tx_prefix.begin());
    std::copy(rx_prefix.begin(), rx_prefix.end(), m_rx_prefix.begin());
    m_tx = std::make_unique<Aes256Gcm>(tx_key, Aes256Gcm::Mode::Seal);
    m_rx = std::make_unique<Aes256Gcm>(rx_key, Aes256Gcm::Mode::Open);
}

SecureJsonChannel::SecureJsonChannel(SecureJsonChannel&&) noexcept = default;
SecureJsonChannel& SecureJsonChannel::operator=(SecureJsonChannel&&) noexcept = default;
SecureJsonChannel::~SecureJsonChannel() = default;

// The server sends with the server-to-client key and prefix and receives with the other pair.
// for_mobile_client is the mirror image, and the two must stay opposite or neither end can open
// the other's frames.
SecureJsonChannel SecureJsonChannel::for_windows_server(
    ByteView client_to_server_key, ByteView server_to_client_key, std::string session_id)
{
    return SecureJsonChannel(server_to_client_key,
        client_to_server_key,
        std::move(session_id),
        as_bytes(SERVER_TO_CLIENT_PREFIX),
        as_bytes(CLIENT_TO_SERVER_PREFIX));
}

SecureJsonChannel SecureJsonChannel::for_mobile_client(
    ByteView client_to_server_key, ByteView server_to_client_key, std::string session_id)
{
    return SecureJsonChannel(client_to_server_key,
        server_to_client_key,
        std::move(session_id),
        as_bytes(CLIENT_TO_SERVER_PREFIX),
        as_bytes(SERVER_TO_CLIENT_PREFIX));
}

// Builds prefix, session id, "|", direction and counter. These bytes are not sent as such; the
// receiver rebuilds them, so a frame moved to another session or direction fails its tag. A
// session id that is not ASCII throws here, at the first frame, not in the constructor.
Bytes SecureJsonChannel::_aad(ByteView direction, ByteView counter) const
{
    Bytes aad(AAD_PREFIX.begin(), AAD_PREFIX.end());
    append_ascii(aad, m_session_id);
    aad.push_back('|');
    append(aad, direction);
    append(aad, counter);
    return aad;
}

Bytes SecureJsonChannel::encrypt_json(const json::Value& value)
{
    // The last value is refused so that the increment cannot wrap to 0 and use old nonces again
    // under the same key.
    if (m_tx_counter == std::numeric_limits<std::uint64_t>::max()) {
        throw OverflowError("Se agotó el contador de envío Local Link");
    }
    // The same eight bytes go into the nonce, the authenticated data and the front of the frame,
    // where the receiver reads them.
    const auto header = counter_bytes(m_tx_counter);
    std::array<std::uint8_t, GCM_NONCE_BYTES> nonce {};
    std::copy(m_tx_prefix.begin(), m_tx_prefix.end(), nonce.begin());
    std::copy(header.begin(), header.end(), nonce.begin() + 4);
    const Bytes aad = _aad(m_tx_prefix, header);
    // The buffer belongs to the channel and is reused to save an allocation per frame, so two
    // calls on one channel must not overlap.
    std::string& plaintext = m_tx_plaintext;
    plaintext.clear();
    json::canonical_append(plaintext, value);
    // Refused before sealing: the counter value is never spent on a frame that cannot be sent.
    if (plaintext.size() > MAX_ENCRYPTED_FRAME_BYTES - MIN_ENCRYPTED_FRAME_BYTES) {
        throw ValueError("El mensaje cifrado excede el límite");
    }
    Bytes frame(FRAME_COUNTER_BYTES + plaintext.size() + GCM_TAG_BYTES);
    std::copy(header.begin(), header.end(), frame.begin());
    m_tx->seal(nonce, aad, as_bytes(plaintext), frame.data() + FRAME_COUNTER_BYTES);
    // Advances only once the frame is sealed, so a call that throws leaves no gap, which the
    // receiver would refuse.
    ++m_tx_counter;
    return frame;
}

json::Value SecureJsonChannel::decrypt_json(ByteView frame)
{
    if (frame.size() < MIN_ENCRYPTED_FRAME_BYTES || frame.size() > MAX_ENCRYPTED_FRAME_BYTES) {
        throw ValueError("La trama cifrada tiene un tamaño inválido");
    }
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < FRAME_COUNTER_BYTES; ++i) {
        // Reverses counter_bytes: trailing bytes 01 02 give (1 << 8) | 2 = 258.
        counter = (counter << 8) | frame[i];
    }
    // Requires the exact next number: while 5 is expected, both a repeated 4 and an early 6 are
    // refused, before any decryption is done.
    if (counter != m_rx_counter) {
        throw ValueError("Trama repetida o fuera de orden");
    }
    const ByteView header = frame.first(FRAME_COUNTER_BYTES);
    std::array<std::uint8_t, GCM_NONCE_BYTES> nonce {};
    std::copy(m_rx_prefix.begin(), m_rx_prefix.end(), nonce.begin());
    std::copy(header.begin(), header.end(), nonce.begin() + 4);
    const Bytes aad = _aad(m_rx_prefix, header);
    const ByteView sealed = frame.subspan(FRAME_COUNTER_BYTES);
    const std::size_t size = sealed.size() - GCM_TAG_BYTES;
    // What is read only when looked into points into the plaintext, so the buffer is reused only when
    // nothing read from the last frame holds it any more (on whatever thread that let it go).
    if (m_rx_plaintext == nullptr || m_rx_plaintext.use_count() != 1) {
        m_rx_plaintext = std::make_shared<std::string>();
    } else {
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    m_rx_plaintext->resize(size);
    if (!m_rx->open(nonce, aad, sealed, reinterpret_cast<std::uint8_t*>(m_rx_plaintext->data()))) {
        throw ValueError("No se pudo autenticar la trama Local Link", "AES-256-GCM tag mismatch");
    }
    // The value shares ownership of the plaintext buffer, so it stays readable after the next
    // frame arrives.
    json::Value value =
        decode_json_object(std::shared_ptr<const std::string>(m_rx_plaintext), MAX_ENCRYPTED_FRAME_BYTES);
    // Reached only when the tag matched and the JSON was read; after a failure the same counter is
    // still expected.
    ++m_rx_counter;
    return value;
}

} // namespace qor::local_link
