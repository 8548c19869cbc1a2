/*
 * Seals secrets for storage and opens them again, folding the failures of the underlying data
 * protection into SecretProtectionError. Text fields enter through protect_text and
 * unprotect_text, which add or strip a marker and hexadecimal coding around whichever
 * SecretProtector they are given. The data-protection implementation passes the same entropy in
 * both directions, so a form sealed with one entropy value needs that value to open. Empty input
 * is refused with ValueError before the store is called, which keeps caller mistakes apart from
 * store failures.
 */
#include "core/platform/secret_protector.hpp"

#include <typeinfo>

#include <openssl/crypto.h>

#include "core/platform/data_protection.hpp"

namespace qor::platform {

namespace {

constexpr const char* MSG_EMPTY_PLAINTEXT = "No se puede proteger un secreto vacío";
constexpr const char* MSG_EMPTY_PROTECTED = "El secreto protegido está vacío";

// The first matching cast wins, so a type that derives from another one tested here must stay
// above it, or it would be reported under its base's name.
std::string kind_name(const std::exception& e)
{
    if (dynamic_cast<const platform::DataProtectionError*>(&e) != nullptr) {
        return "DataProtectionError";
    }
    if (dynamic_cast<const FileNotFoundError*>(&e) != nullptr) {
        return "FileNotFoundError";
    }
    if (dynamic_cast<const OSError*>(&e) != nullptr) {
        return "OSError";
    }
    if (dynamic_cast<const LookupError*>(&e) != nullptr) {
        return "LookupError";
    }
    if (dynamic_cast<const ValueError*>(&e) != nullptr) {
        return "ValueError";
    }
    if (dynamic_cast<const RuntimeError*>(&e) != nullptr) {
        return "RuntimeError";
    }
    return "Error";
}

} // namespace

// With UNPROTECT_FAILURE_PREFIX and a ValueError saying "x", the message becomes "Windows no pudo
// abrir el vínculo: ValueError: x", while the second argument keeps the bare "x".
SecretProtectionError wrap_protection_failure(std::string_view prefix, const std::exception& failure)
{
    return SecretProtectionError(std::string(prefix) + kind_name(failure) + ": " + failure.what(), failure.what());
}

WindowsDpapiProtector::WindowsDpapiProtector()
{
    try {
        m_protection = platform::default_data_protection();
    } catch (const std::exception& e) {
        throw SecretProtectionError(
            "Falta la protección de datos del usuario necesaria para proteger el vínculo", e.what());
    }
}

WindowsDpapiProtector::WindowsDpapiProtector(std::shared_ptr<platform::DataProtection> protection)
    : m_protection(std::move(protection))
{
    // Rejecting null here lets protect and unprotect dereference m_protection without checking it.
    if (!m_protection) {
        throw SecretProtectionError("Falta la protección de datos del usuario necesaria para proteger el vínculo");
    }
}

Bytes WindowsDpapiProtector::protect(const Bytes& plaintext) const
{
    if (plaintext.empty()) {
        throw ValueError(MSG_EMPTY_PLAINTEXT);
    }
    Bytes out;
    try {
        out = m_protection->protect(plaintext, to_bytes(ENTROPY));
    } catch (const SecretProtectionError&) {
        // Already in its final wording; the handler below would prefix it a second time.
        throw;
    } catch (const std::exception& e) {
        throw wrap_protection_failure(PROTECT_FAILURE_PREFIX, e);
    }
    // unprotect refuses empty input, so an empty form accepted here could never be opened again.
    if (out.empty()) {
        throw SecretProtectionError("Windows devolvió un vínculo protegido inválido");
    }
    return out;
}

Bytes WindowsDpapiProtector::unprotect(const Bytes& protected_form) const
{
    if (protected_form.empty()) {
        throw ValueError(MSG_EMPTY_PROTECTED);
    }
    Bytes out;
    try {
        out = m_protection->unprotect(protected_form, to_bytes(ENTROPY));
    } catch (const SecretProtectionError&) {
        throw;
    } catch (const MalformedProtectedDataError& e) {
        // Built first for its text, so a malformed form reads like other opening failures and
        // differs in type alone. This handler must precede the std::exception one to be reached.
        const SecretProtectionError wrapped = wrap_protection_failure(UNPROTECT_FAILURE_PREFIX, e);
        throw MalformedSecretError(wrapped.what(), e.what());
    } catch (const std::exception& e) {
        throw wrap_protection_failure(UNPROTECT_FAILURE_PREFIX, e);
    }
    // protect never seals an empty secret, so an empty result cannot be a genuine one.
    if (out.empty()) {
        throw SecretProtectionError("Windows devolvió un secreto descifrado inválido");
    }
    return out;
}

MemorySecretProtector::MemorySecretProtector(Bytes key)
    : m_key(std::move(key))
{
    if (m_key.empty()) {
        throw ValueError("La clave de prueba no puede estar vacía");
    }
}

Bytes MemorySecretProtector::protect(const Bytes& plaintext) const
{
    if (plaintext.empty()) {
        throw ValueError(MSG_EMPTY_PLAINTEXT);
    }
    Bytes out(plaintext.size());
    for (std::size_t i = 0; i < plaintext.size(); ++i) {
        // The key repeats over the input: with a 3-byte key, byte 4 is combined with key byte 4 %
        // 3 = 1.
        out[i] = static_cast<std::uint8_t>(plaintext[i] ^ m_key[i % m_key.size()]);
    }
    return out;
}

Bytes MemorySecretProtector::unprotect(const Bytes& protected_form) const
{
    // Exclusive-or with the same key undoes itself. Empty input therefore raises the plaintext
    // message, not MSG_EMPTY_PROTECTED.
    return protect(protected_form);
}

std::unique_ptr<SecretProtector> default_secret_protector()
{
    return std::make_unique<WindowsDpapiProtector>();
}

std::string protect_text(const SecretProtector& protector, std::string_view clear)
{
    if (clear.empty()) {
        return {};
    }
    Bytes plain = to_bytes(clear);
    const Bytes sealed = protector.protect(plain);
    // Wipes the temporary copy through OpenSSL, since a plain memset before destruction may be
    // optimised away.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::string(PROTECTED_TEXT_PREFIX) + hex_encode(sealed);
}

std::string unprotect_text(const SecretProtector& protector, std::string_view stored)
{
    // Taking substr from position 0 is valid even when the stored text is shorter than the prefix,
    // including empty text.
    if (stored.substr(0, PROTECTED_TEXT_PREFIX.size()) != PROTECTED_TEXT_PREFIX) {
        return std::string(stored);
    }
    Bytes sealed;
    try {
        sealed = hex_decode(stored.substr(PROTECTED_TEXT_PREFIX.size()));
    } catch (const std::exception& e) {
        throw SecretProtectionError("Windows no pudo abrir el vínculo: ValueError: " + std::string(e.what()));
    }
    // A bare prefix decodes to no bytes. Caught here, it surfaces as SecretProtectionError instead
    // of the ValueError a protector throws for empty input.
    if (sealed.empty()) {
        throw SecretProtectionError("Windows no pudo abrir el vínculo: ValueError: El secreto protegido está vacío");
    }
    Bytes plain = protector.unprotect(sealed);
    std::string clear = to_string(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return clear;
}

} // namespace qor::platform
