#include "core/platform/data_protection.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/app/config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/random.hpp"

namespace qor::platform {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::string_view MAGIC = "QDP1";

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept
    {
        EVP_CIPHER_CTX_free(ctx);
    }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void fail(const std::string& message)
{
    throw DataProtectionError(message);
}

[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path)
{
    const int error = errno;
    fail(what + " '" + path.string() + "': " + std::strerror(error));
}

SecretBytes read_key(const std::filesystem::path& path)
{
    std::optional<ReadableFile> opened;
    try {
        opened.emplace(open_regular_file(path, ReadOptions { .follow_links = false }));
    } catch (const NotRegularFileError&) {
        fail("La clave del usuario no es privada: " + path.string());
    } catch (const OSError& e) {
        errno = e.error_number();
        fail_errno("No se pudo abrir la clave del usuario", path);
    }
    const int fd = opened->fd();
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        fail_errno("No se pudo leer la clave del usuario", path);
    }
    if ((info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
        fail("La clave del usuario no es privada: " + path.string());
    }
    SecretBytes key(KEY_BYTES + 1);
    std::size_t total = 0;
    while (total < key.size()) {
        const ssize_t n = ::read(fd, key.data() + total, key.size() - total);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail_errno("No se pudo leer la clave del usuario", path);
        }
        if (n == 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    if (total != KEY_BYTES) {
        OPENSSL_cleanse(key.data(), key.size());
        fail("La clave del usuario está dañada: " + path.string());
    }
    key.resize(KEY_BYTES);
    return key;
}

// Makes a folder entry durable: without it a power cut can leave the folder without the key while the
// database commits that used the key survive.
void sync_folder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail_errno("No se pudo abrir la carpeta de claves", folder);
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) {
        errno = error;
        fail_errno("No se pudo asegurar la carpeta de claves", folder);
    }
}

// Writes a new key under a temporary name and links it into place, so that two processes racing to
// create the key both end up with the one that won (link fails when the target exists).
void create_key(const std::filesystem::path& path)
{
    Bytes key = random_bytes(KEY_BYTES);
    const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        fail_errno("No se pudo crear la clave del usuario", temp);
    }
    const ssize_t written = ::write(fd, key.data(), key.size());
    OPENSSL_cleanse(key.data(), key.size());
    const bool ok = written == static_cast<ssize_t>(KEY_BYTES) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        fail_errno("No se pudo escribir la clave del usuario", temp);
    }
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ::unlink(temp.c_str());
        fail_errno("No se pudo guardar la clave del usuario", path);
    }
    ::unlink(temp.c_str());
    sync_folder(path.parent_path());
}

} // namespace

KeyFileDataProtection::KeyFileDataProtection(std::filesystem::path key_file)
{
    std::error_code ec;
    const auto folder = key_file.parent_path();
    if (!folder.empty()) {
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                fail("No se pudo crear la carpeta de claves '" + folder.string() + "': " + ec.message());
            }
            sync_folder(folder.parent_path()); // the new folder's own entry
        }
        // The folder only ever holds the user's key: nobody else needs to list it.
        ::chmod(folder.c_str(), 0700);
    }
    struct stat info
    {
    };
    if (::lstat(key_file.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            fail_errno("No se pudo leer la clave del usuario", key_file);
        }
        create_key(key_file);
    }
    m_key = read_key(key_file);
}

KeyFileDataProtection::~KeyFileDataProtection() = default; // the key's buffer wipes itself

Bytes KeyFileDataProtection::protect(const Bytes& data, const Bytes& entropy) const
{
    Bytes out(MAGIC.size() + NONCE_BYTES + data.size() + TAG_BYTES);
    std::memcpy(out.data(), MAGIC.data(), MAGIC.size());
    std::uint8_t* nonce = out.data() + MAGIC.size();
    random_fill(nonce, NONCE_BYTES);
    std::uint8_t* body = nonce + NONCE_BYTES;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, m_key.data(), nonce) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) != 1
        || EVP_EncryptUpdate(ctx.get(), body, &len, data.data(), static_cast<int>(data.size())) != 1) {
        fail("El cifrado de datos del usuario falló");
    }
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), body + data.size()) != 1) {
        fail("El cifrado de datos del usuario falló");
    }
    return out;
}

Bytes KeyFileDataProtection::unprotect(const Bytes& data, const Bytes& entropy) const
{
    if (data.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES
        || std::memcmp(data.data(), MAGIC.data(), MAGIC.size()) != 0) {
        throw MalformedProtectedDataError("Los datos protegidos no tienen un formato válido");
    }
    const std::uint8_t* nonce = data.data() + MAGIC.size();
    const std::uint8_t* body = nonce + NONCE_BYTES;
    const std::size_t body_size = data.size() - MAGIC.size() - NONCE_BYTES - TAG_BYTES;
    Bytes tag(body + body_size, body + body_size + TAG_BYTES);
    Bytes out(body_size);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_BYTES), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, m_key.data(), nonce) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) != 1
        || EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(body_size)) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), tag.data()) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        fail("El descifrado de datos del usuario falló");
    }
    const int total = len;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
        // Tag mismatch: another key, other entropy, or damaged bytes. The plaintext is discarded.
        OPENSSL_cleanse(out.data(), out.size());
        fail("Los datos protegidos no se pueden abrir con la clave de este usuario");
    }
    return out;
}

std::filesystem::path default_key_file()
{
    return config::get_user_data_path({ "keys", "user-master.key" });
}

std::shared_ptr<DataProtection> default_data_protection()
{
    std::filesystem::path path;
    try {
        path = default_key_file();
    } catch (const std::exception& e) {
        throw DataProtectionError(std::string("No se encontró el almacén de claves del usuario: ") + e.what());
    }
    return std::make_shared<KeyFileDataProtection>(path);
}

} // namespace qor::platform
