#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"

/// Protection at rest of the phones' pairing secrets and of the customer's device lock.
namespace qor::platform {

class DataProtection;

/// The per-user data protection could not protect or open a secret, or is not available. Callers treat
/// it as "the link cannot be stored / is unusable"; it is never a not-found or invalid-value error.
class SecretProtectionError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

/// The protected form itself is malformed (cut or overwritten), which no key could open.
class MalformedSecretError : public SecretProtectionError
{
public:
    using SecretProtectionError::SecretProtectionError;
};

inline constexpr std::string_view PROTECT_FAILURE_PREFIX = "Windows no pudo proteger el vínculo: ";
inline constexpr std::string_view UNPROTECT_FAILURE_PREFIX = "Windows no pudo abrir el vínculo: ";

/// The SecretProtectionError standing for another failure of a protection call: `prefix`, the failure's
/// kind, ": " and its text (the text also kept as the cause).
[[nodiscard]] SecretProtectionError wrap_protection_failure(std::string_view prefix, const std::exception& failure);

/// Turns a secret into an opaque protected form and back. Implementations keep no mutable state and may
/// be called from any thread.
class SecretProtector
{
public:
    virtual ~SecretProtector() = default;
    /// Throws ValueError "No se puede proteger un secreto vacío" for empty input.
    [[nodiscard]] virtual Bytes protect(const Bytes& plaintext) const = 0;
    [[nodiscard]] virtual Bytes unprotect(const Bytes& protected_form) const = 0;
};

/// The application's protector: the current user's data protection (on Linux our key-file layer) with
/// this program's fixed entropy. The protected form is the platform's, unchanged.
class WindowsDpapiProtector final : public SecretProtector
{
public:
    /// Stored inside each protected form on Windows; kept for the record.
    static constexpr std::string_view DESCRIPTION = "QOR Rarorive Local Link";
    /// Entropy of both calls: exactly these 23 bytes. Must never change once secrets are stored.
    static constexpr std::string_view ENTROPY = "QORLINK1/SECRET-AT-REST";

    /// Binds the current user's data protection. Throws SecretProtectionError when it is missing.
    WindowsDpapiProtector();
    /// Uses the given data protection (tests, other users' stores).
    explicit WindowsDpapiProtector(std::shared_ptr<DataProtection> protection);

    /// ValueError for an empty input; SecretProtectionError "Windows no pudo proteger el vínculo: ..."
    /// for any failure of the store, "Windows devolvió un vínculo protegido inválido" for an empty result.
    [[nodiscard]] Bytes protect(const Bytes& plaintext) const override;
    /// ValueError "El secreto protegido está vacío" for an empty input; SecretProtectionError
    /// "Windows no pudo abrir el vínculo: ..." for a damaged form, another user's or another key's.
    [[nodiscard]] Bytes unprotect(const Bytes& protected_form) const override;

private:
    std::shared_ptr<DataProtection> m_protection;
};

/// Exclusive-or with a fixed key: for tests only, never constructed by the application.
class MemorySecretProtector final : public SecretProtector
{
public:
    static constexpr std::string_view TEST_KEY = "QORLINK1/MEMORY-TEST-KEY";

    /// Throws ValueError for an empty key.
    explicit MemorySecretProtector(Bytes key = to_bytes(TEST_KEY));
    [[nodiscard]] Bytes protect(const Bytes& plaintext) const override;
    /// The same exclusive-or; an empty input fails like `protect`.
    [[nodiscard]] Bytes unprotect(const Bytes& protected_form) const override;

private:
    Bytes m_key;
};

/// A new WindowsDpapiProtector on every call. Throws SecretProtectionError as its construction does.
[[nodiscard]] std::unique_ptr<SecretProtector> default_secret_protector();

/// Prefix of a text field stored protected at rest (the device lock): the rest is the protected form in
/// hexadecimal. Text without it is an unprotected value written by an earlier version.
inline constexpr std::string_view PROTECTED_TEXT_PREFIX = "qor-protected:v1:";

/// The stored form of a clear text: empty text stays empty (there is nothing to protect).
[[nodiscard]] std::string protect_text(const SecretProtector& protector, std::string_view clear);
/// The clear text of a stored value; a value without the prefix is returned unchanged. Throws
/// SecretProtectionError when a protected value cannot be opened.
[[nodiscard]] std::string unprotect_text(const SecretProtector& protector, std::string_view stored);

} // namespace qor::platform
