#pragma once

#include <filesystem>
#include <memory>

#include "core/support/bytes.hpp"
#include "core/support/errors.hpp"
#include "core/support/secret_bytes.hpp"

/// Our own layer over the operating system's per-user data protection (what DPAPI gives on Windows).
namespace qor::platform {

/// Any failure of the per-user key store: unreadable or damaged key file, refused protected form.
class DataProtectionError : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

/// A protected form that is no form at all (cut, overwritten): no key could open it.
class MalformedProtectedDataError : public DataProtectionError
{
public:
    using DataProtectionError::DataProtectionError;
};

/// Protects bytes for the current user. `entropy` binds a protected form to one use: the same entropy
/// is needed to open it. Throws DataProtectionError on every failure.
class DataProtection
{
public:
    virtual ~DataProtection() = default;
    [[nodiscard]] virtual Bytes protect(const Bytes& data, const Bytes& entropy) const = 0;
    [[nodiscard]] virtual Bytes unprotect(const Bytes& data, const Bytes& entropy) const = 0;
};

/// Linux layer: a per-user 32-byte master key in a key file of mode 0600 (made on first use), and
/// AES-256-GCM with the entropy as additional authenticated data. Protected form: "QDP1", a 12-byte
/// nonce, the ciphertext and the 16-byte tag.
class KeyFileDataProtection final : public DataProtection
{
public:
    /// Loads the key, creating the file (and its folder, 0700) when missing. A key file that is not
    /// exactly 32 bytes, or that others may read, is refused. Throws DataProtectionError.
    explicit KeyFileDataProtection(std::filesystem::path key_file);
    ~KeyFileDataProtection() override;
    KeyFileDataProtection(const KeyFileDataProtection&) = delete;
    KeyFileDataProtection& operator=(const KeyFileDataProtection&) = delete;

    [[nodiscard]] Bytes protect(const Bytes& data, const Bytes& entropy) const override;
    [[nodiscard]] Bytes unprotect(const Bytes& data, const Bytes& entropy) const override;

private:
    SecretBytes m_key;
};

/// The key file of the current user: "keys/user-master.key" in the data directory.
[[nodiscard]] std::filesystem::path default_key_file();

/// The platform's data protection for the current user. Throws DataProtectionError when unavailable.
[[nodiscard]] std::shared_ptr<DataProtection> default_data_protection();

} // namespace qor::platform
