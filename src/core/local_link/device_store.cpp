#include "core/local_link/device_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/random.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

using persistence::col;
using persistence::LinkedDeviceDB;

constexpr const char* MSG_NOT_LINKED = "El dispositivo no está vinculado";
constexpr const char* MSG_INCOMPLETE = "El vínculo está incompleto";
constexpr const char* MSG_EMPTY_PROTECTED = "El secreto protegido está vacío";
constexpr const char* MSG_DAMAGED_SECRET = "Secreto de vínculo dañado";
constexpr const char* MSG_BAD_SECRET = "Secreto de vínculo Local Link inválido";
constexpr const char* MSG_NOT_VERIFIED = "DPAPI no pudo verificar el secreto de vínculo";
constexpr std::size_t PAIRING_SECRET_BYTES = 32;
constexpr std::size_t SIGNING_KEY_BYTES = 65;
constexpr std::string_view SECRET_EXTENSION = ".dpapi";
// Beside a revoked phone's (deleted) secret: why the program revoked it.
constexpr std::string_view REASON_EXTENSION = ".revoked";
constexpr std::size_t MAX_REASON_FILE_BYTES = 256;
// What the check value beside the secrets holds, sealed; never a secret of its own.
constexpr std::string_view CHECK_VALUE = "QORLINK1/KEY-CHECK";
constexpr std::size_t MAX_CHECK_FILE_BYTES = 4096;
// A device-id file larger than this holds no UUID; it is replaced like any other bad content.
constexpr std::size_t MAX_DEVICE_ID_FILE_BYTES = 4096;

logging::Logger& store_logger()
{
    return logging::get_logger(DEVICE_STORE_LOGGER);
}

void ensure_folder(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw_os_error(error.value(), folder.string());
    }
}

/// The canonical UUID of a device-id file's content, or nullopt when it holds none.
std::optional<std::string> device_id_from(const std::string& content)
{
    for (const char c : content) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            return std::nullopt;
        }
    }
    return uuid::normalize(text::strip(content));
}

/// Publishes `content` at `target` only when nothing is there yet: a complete temporary file is hard-linked
/// to the name, so no reader ever sees the file half-written. False when another creator came first.
bool create_exclusively(const std::filesystem::path& target, std::string_view content)
{
    const std::filesystem::path temporary =
        target.parent_path() / ("." + target.filename().string() + "." + hex_encode(random_bytes(6)) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw_os_error(errno, temporary.string());
    }
    const auto drop_temporary = [&temporary] { ::unlink(temporary.c_str()); };
    const ssize_t written = ::write(fd, content.data(), content.size());
    const int write_errno = errno;
    const bool synced = written == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(content.size())) {
        drop_temporary();
        throw_os_error(written < 0 ? write_errno : EIO, temporary.string());
    }
    if (!synced) {
        drop_temporary();
        throw_os_error(sync_errno, temporary.string());
    }
    if (::link(temporary.c_str(), target.c_str()) == 0) {
        drop_temporary();
        return true;
    }
    const int link_errno = errno;
    drop_temporary();
    if (link_errno == EEXIST) {
        return false;
    }
    if (link_errno != EPERM && link_errno != ENOTSUP && link_errno != EXDEV) {
        throw_os_error(link_errno, target.string());
    }
    // A file system without hard links: exclusive creation of the name itself.
    const int direct = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (direct < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_os_error(errno, target.string());
    }
    const ssize_t direct_written = ::write(direct, content.data(), content.size());
    const bool direct_ok = direct_written == static_cast<ssize_t>(content.size()) && ::fsync(direct) == 0;
    const int direct_errno = errno;
    ::close(direct);
    if (!direct_ok) {
        ::unlink(target.c_str());
        throw_os_error(direct_errno == 0 ? EIO : direct_errno, target.string());
    }
    return true;
}

/// Canonical UUID text of an id given by a caller; ValueError "<field> no es un UUID válido" otherwise.
std::string canonical_id(const std::string& text, std::string_view field)
{
    return _uuid(json::Value(text), field);
}

std::optional<DateTime> first_of(const std::optional<DateTime>& a, const std::optional<DateTime>& b)
{
    return a ? a : b;
}

/// Whether the protection seals and opens a fresh value right now: the key store answers and its key works.
bool key_round_trips(const platform::SecretProtector& protector)
{
    try {
        const Bytes probe = random_bytes(PAIRING_SECRET_BYTES);
        Bytes opened = protector.unprotect(protector.protect(probe));
        const bool same = opened == probe;
        cleanse(opened);
        return same;
    } catch (const std::exception&) {
        return false;
    }
}

/// The file name a stored reference points at: its last path component only, never a folder part.
std::optional<std::string> last_component(std::string_view reference)
{
    const std::string name = std::filesystem::path(std::string(reference)).filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    return name;
}

} // namespace

std::filesystem::path windows_device_id_path()
{
    return config::get_user_data_path({ "LocalLink", "windows_device_id.txt" });
}

std::filesystem::path default_secrets_directory()
{
    return config::get_user_data_path({ "LocalLink", "secrets" });
}

DateTime _utc_now_naive(const Clock& clock)
{
    return clock.utc_now();
}

LinkedDeviceStore::LinkedDeviceStore(persistence::SessionFactory sessions,
    std::shared_ptr<const platform::SecretProtector> protector,
    std::filesystem::path secrets_directory,
    const Clock& clock)
    : m_sessions(std::move(sessions))
    , m_protector(std::move(protector))
    , m_secrets_directory(std::move(secrets_directory))
    , m_clock(&clock)
{
    if (!m_protector) {
        // Shares the database's protector; the engine stays alive as long as this registry.
        m_protector =
            std::shared_ptr<const platform::SecretProtector>(m_sessions.engine_ptr(), &m_sessions.engine().protector());
    }
    if (m_secrets_directory.empty()) {
        m_secrets_directory = default_secrets_directory();
    }
    ensure_folder(m_secrets_directory);
}

std::string LinkedDeviceStore::get_or_create_windows_device_id()
{
    const std::filesystem::path path = windows_device_id_path();
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string content;
        bool absent = false;
        try {
            content = read_file(path, MAX_DEVICE_ID_FILE_BYTES);
        } catch (const FileNotFoundError&) {
            absent = true;
        } catch (const ValueError&) {
            content.clear(); // too large: holds no UUID
        }
        if (!absent) {
            if (std::optional<std::string> id = device_id_from(content)) {
                return *id;
            }
            // A readable file without a UUID is replaced; an unreadable one has already raised above.
            const std::string fresh = uuid::uuid4();
            atomic_write(path, fresh);
            return fresh;
        }
        const std::string fresh = uuid::uuid4();
        if (create_exclusively(path, fresh)) {
            return fresh;
        }
        // Another creator was first: read what it wrote.
    }
    throw OSError("No se pudo leer el identificador de este equipo: " + path.string());
}

StoredLink LinkedDeviceStore::save_link(
    const LinkHello& hello, const std::string& windows_device_id, const Bytes& pairing_secret)
{
    hello.validate();
    (void)canonical_id(windows_device_id, "windowsDeviceId");
    if (pairing_secret.size() != PAIRING_SECRET_BYTES) {
        throw ValueError(MSG_BAD_SECRET);
    }
    const std::string mobile_device_id = canonical_id(hello.mobile_device_id, "mobileDeviceId");
    const std::string file_name = mobile_device_id + std::string(SECRET_EXTENSION);
    const std::filesystem::path path = m_secrets_directory / file_name;

    std::optional<Bytes> previous;
    try {
        previous = to_bytes(read_file(path));
    } catch (const FileNotFoundError&) {
        // A first pairing: nothing to restore on failure.
    } catch (const NotRegularFileError& e) {
        store_logger().warning("Local Link secret skipped | mobile_device_id=%s | %s", mobile_device_id, e.what());
    }

    try {
        Bytes sealed;
        try {
            sealed = m_protector->protect(pairing_secret);
        } catch (const platform::SecretProtectionError&) {
            throw;
        } catch (const std::exception& e) {
            throw platform::wrap_protection_failure(platform::PROTECT_FAILURE_PREFIX, e);
        }
        ensure_folder(m_secrets_directory);
        atomic_write(path, to_string(sealed), AtomicWriteOptions { .private_mode = true });
        Bytes reopened = open_secret(to_bytes(read_file(path)));
        const bool same = reopened.size() == PAIRING_SECRET_BYTES && constant_time_equal(reopened, pairing_secret);
        cleanse(reopened);
        if (!same) {
            throw ValueError(MSG_NOT_VERIFIED);
        }
        ensure_check_value();
    } catch (const std::exception&) {
        store_logger().exception("Local Link secret persistence failed | mobile_device_id=%s", mobile_device_id);
        restore_secret(path, previous);
        throw;
    }

    const DateTime now = _utc_now_naive(*m_clock);
    persistence::Session session = m_sessions();
    try {
        std::shared_ptr<LinkedDeviceDB> row =
            session.query<LinkedDeviceDB>().where(col("deviceId") == mobile_device_id).first();
        if (!row) {
            LinkedDeviceDB fresh;
            fresh.id = uuid::uuid4();
            fresh.deviceId = mobile_device_id;
            fresh.linkedAt = now;
            fresh.createdAt = now;
            row = session.add(std::move(fresh));
        } else if (!row->linkedAt) {
            row->linkedAt = now;
        }
        row->name = hello.device_name;
        row->platform = hello.platform;
        row->signingPublicKey = base64url_encode(hello.signing_public_key);
        row->lastSeenAt = now;
        row->revokedAt = std::nullopt;
        row->pairingSecretRef = file_name;
        row->updatedAt = now;
        session.commit();
        // Paired again: an earlier revocation's reason no longer applies.
        (void)::unlink(reason_path(mobile_device_id).c_str());

        StoredLink link;
        link.mobile_device_id = mobile_device_id;
        link.device_name = hello.device_name;
        link.platform = hello.platform;
        link.signing_public_key = hello.signing_public_key;
        link.pairing_secret = pairing_secret;
        link.linked_at = row->linkedAt.value_or(now);
        link.last_seen_at = now;
        store_logger().info("Local Link persisted | mobile_device_id=%s", mobile_device_id);
        return link;
    } catch (const std::exception&) {
        store_logger().exception("Local Link database persistence failed | mobile_device_id=%s", mobile_device_id);
        try {
            session.rollback();
        } catch (...) {
            // The session's close rolls back whatever the failed rollback left.
        }
        restore_secret(path, previous);
        throw;
    }
}

StoredLink LinkedDeviceStore::get_active_link(const std::string& mobile_device_id) const
{
    const std::string id = canonical_id(mobile_device_id, "mobileDeviceId");
    persistence::Session session = m_sessions();
    const std::shared_ptr<LinkedDeviceDB> row = session.query<LinkedDeviceDB>().where(col("deviceId") == id).first();
    if (!row || row->revokedAt) {
        throw LookupError(MSG_NOT_LINKED);
    }
    const std::optional<std::string> file_name =
        row->pairingSecretRef ? last_component(*row->pairingSecretRef) : std::nullopt;
    if (!row->pairingSecretRef || row->pairingSecretRef->empty()) {
        throw LookupError(MSG_INCOMPLETE);
    }
    Bytes signing_key = base64url_decode(row->signingPublicKey.value_or(""), SIGNING_KEY_BYTES);
    if (!file_name) {
        throw FileNotFoundError("No existe el secreto protegido del vínculo", ENOENT);
    }
    const std::filesystem::path file = m_secrets_directory / *file_name;
    Bytes sealed;
    try {
        sealed = to_bytes(read_file(file));
    } catch (const NotRegularFileError& e) {
        // Never written by the program (a pipe, a folder): no key will ever read a secret from it.
        break_link(id, std::string("the protected secret is no regular file: ") + e.what(), MSG_DAMAGED_SECRET);
    }
    if (sealed.empty()) {
        break_link(id, "the protected secret file is empty", MSG_EMPTY_PROTECTED);
    }
    Bytes secret = open_stored_secret(id, file, sealed);
    ensure_check_value();
    StoredLink link;
    link.mobile_device_id = row->deviceId.value_or(id);
    link.device_name = row->name.value_or("");
    link.platform = row->platform.value_or("");
    link.signing_public_key = std::move(signing_key);
    link.pairing_secret = std::move(secret);
    link.linked_at = first_of(row->linkedAt, row->createdAt).value_or(DateTime {});
    link.last_seen_at = row->lastSeenAt;
    return link;
}

void LinkedDeviceStore::mark_seen(const std::string& mobile_device_id)
{
    const std::string id = canonical_id(mobile_device_id, "mobileDeviceId");
    persistence::Session session = m_sessions();
    const std::shared_ptr<LinkedDeviceDB> row = session.query<LinkedDeviceDB>().where(col("deviceId") == id).first();
    if (!row || row->revokedAt) {
        throw LookupError(MSG_NOT_LINKED);
    }
    const DateTime now = _utc_now_naive(*m_clock);
    row->lastSeenAt = now;
    row->updatedAt = now;
    session.commit();
}

void LinkedDeviceStore::revoke(const std::string& mobile_device_id)
{
    revoke_row(canonical_id(mobile_device_id, "mobileDeviceId"), std::nullopt);
}

std::filesystem::path LinkedDeviceStore::reason_path(const std::string& mobile_device_id) const
{
    return m_secrets_directory / (mobile_device_id + std::string(REASON_EXTENSION));
}

void LinkedDeviceStore::revoke_row(const std::string& id, const std::optional<std::string>& reason) const
{
    std::optional<std::string> reference;
    {
        persistence::Session session = m_sessions();
        const std::shared_ptr<LinkedDeviceDB> row =
            session.query<LinkedDeviceDB>().where(col("deviceId") == id).first();
        if (!row) {
            return;
        }
        const DateTime now = _utc_now_naive(*m_clock);
        row->revokedAt = now;
        row->updatedAt = now;
        reference = row->pairingSecretRef;
        row->pairingSecretRef = std::nullopt;
        session.commit();
    }
    std::exception_ptr delete_failure;
    if (reference && !reference->empty()) {
        if (const std::optional<std::string> file_name = last_component(*reference)) {
            const std::filesystem::path path = m_secrets_directory / *file_name;
            // An empty folder in the secret's place goes too, or the phone could never be paired again.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT && !(errno == EISDIR && ::rmdir(path.c_str()) == 0)) {
                delete_failure = std::make_exception_ptr(os_error(errno, path.string()));
            }
        }
    }
    try {
        if (reason) {
            atomic_write(reason_path(id), *reason, AtomicWriteOptions { .private_mode = true });
        } else if (::unlink(reason_path(id).c_str()) != 0 && errno != ENOENT && !delete_failure) {
            delete_failure = std::make_exception_ptr(os_error(errno, reason_path(id).string()));
        }
    } catch (...) {
        // The reason is only shown to the user; the revocation itself stands.
        store_logger().exception("Local Link revocation reason not saved | mobile_device_id=%s", id);
    }
    // The row is revoked whatever happened to the file: live connections must close now.
    m_revocations.emit(id);
    if (delete_failure) {
        std::rethrow_exception(delete_failure);
    }
}

std::vector<LinkedDeviceSummary> LinkedDeviceStore::list_devices() const
{
    persistence::Session session = m_sessions();
    std::vector<LinkedDeviceSummary> out;
    for (const auto& row : session.query<LinkedDeviceDB>()
                               .order_by(persistence::desc(col("linkedAt")))
                               .order_by(persistence::desc(col("createdAt")))
                               .order_by(persistence::asc(col("deviceId")))
                               .all()) {
        LinkedDeviceSummary summary;
        summary.mobile_device_id = row->deviceId.value_or("");
        summary.device_name = row->name.value_or("");
        summary.platform = row->platform.value_or("");
        summary.linked_at = first_of(row->linkedAt, row->createdAt).value_or(DateTime {});
        summary.last_seen_at = row->lastSeenAt;
        summary.revoked_at = row->revokedAt;
        if (row->revokedAt && !summary.mobile_device_id.empty()) {
            try {
                const std::string reason = read_file(reason_path(summary.mobile_device_id), MAX_REASON_FILE_BYTES);
                if (reason == REVOKED_DAMAGED_SECRET) {
                    summary.revoked_reason = reason;
                }
            } catch (const NotRegularFileError& e) {
                store_logger().warning("Local Link revocation reason skipped | %s", e.what());
            } catch (const std::exception&) {
                // No reason recorded (a revocation by the user) or none readable: none shown.
            }
        }
        out.push_back(std::move(summary));
    }
    return out;
}

Unsubscribe LinkedDeviceStore::subscribe_revocations(RevocationListener listener)
{
    return m_revocations.subscribe(std::move(listener));
}

Bytes LinkedDeviceStore::open_secret(const Bytes& protected_form) const
{
    try {
        return m_protector->unprotect(protected_form);
    } catch (const platform::SecretProtectionError&) {
        throw;
    } catch (const std::exception& e) {
        // Whatever the protector raises is a protection failure: a passing key-store problem must never
        // look like a dead link, or the access screen would revoke every phone.
        throw platform::wrap_protection_failure(platform::UNPROTECT_FAILURE_PREFIX, e);
    }
}

Bytes LinkedDeviceStore::open_stored_secret(
    const std::string& mobile_device_id, const std::filesystem::path& file, const Bytes& sealed) const
{
    // A pairing secret always seals to the same size: a file of another size was cut or overwritten.
    const Bytes probe(PAIRING_SECRET_BYTES, 0);
    if (sealed.size() != m_protector->protect(probe).size()) {
        break_link(mobile_device_id,
            "the protected secret file has " + std::to_string(sealed.size()) + " bytes, not the sealed size",
            MSG_DAMAGED_SECRET);
    }
    Bytes secret;
    try {
        secret = open_secret(sealed);
    } catch (const platform::MalformedSecretError& e) {
        break_link(mobile_device_id, e.what(), MSG_DAMAGED_SECRET);
    } catch (const platform::SecretProtectionError& e) {
        // A refusal of a well-formed file is the key's fault (changed or missing key), which stays an error
        // of the protection, unless the file itself is shown damaged: the same key still opens the check
        // value or another phone's secret, or the check value is no sealed form at all (a changed key leaves
        // it a form that the new key refuses) while the key seals and opens a fresh value right now.
        const CheckValue check = check_value();
        const bool key_sound = check == CheckValue::Opens
            || (check == CheckValue::Unsealed && key_round_trips(*m_protector)) || key_opens_another_secret(file);
        if (!key_sound) {
            throw;
        }
        // The key store just answered; one more try keeps a passing refusal from revoking a sound secret.
        try {
            secret = open_secret(sealed);
        } catch (const platform::SecretProtectionError&) {
            break_link(mobile_device_id, e.what(), MSG_DAMAGED_SECRET);
        }
    }
    if (secret.size() != PAIRING_SECRET_BYTES) {
        cleanse(secret);
        break_link(mobile_device_id, "the opened secret has another length", MSG_DAMAGED_SECRET);
    }
    return secret;
}

bool LinkedDeviceStore::key_opens_another_secret(const std::filesystem::path& except) const
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_secrets_directory, error)) {
        if (entry.path() == except || entry.path().extension() != SECRET_EXTENSION) {
            continue;
        }
        try {
            Bytes other = m_protector->unprotect(to_bytes(read_file(entry.path())));
            const bool opened = other.size() == PAIRING_SECRET_BYTES;
            cleanse(other);
            if (opened) {
                return true;
            }
        } catch (const NotRegularFileError& e) {
            store_logger().warning("Local Link secret skipped | %s", e.what());
        } catch (const std::exception&) {
            // Not opened with this key either.
        }
    }
    return false;
}

LinkedDeviceStore::CheckValue LinkedDeviceStore::check_value() const
{
    const std::filesystem::path path = m_secrets_directory / KEY_CHECK_FILE_NAME;
    struct stat info
    {
    };
    if (::lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? CheckValue::Absent : CheckValue::Refused;
    }
    if (!S_ISREG(info.st_mode)) {
        return CheckValue::Unsealed;
    }
    Bytes sealed;
    try {
        sealed = to_bytes(read_file(path, MAX_CHECK_FILE_BYTES));
    } catch (const NotRegularFileError&) {
        return CheckValue::Unsealed;
    } catch (const ValueError&) {
        return CheckValue::Unsealed; // larger than any sealed check value
    } catch (const std::exception&) {
        return CheckValue::Refused;
    }
    try {
        Bytes opened = m_protector->unprotect(sealed);
        const bool same = opened == to_bytes(CHECK_VALUE);
        cleanse(opened);
        // Opened to something else: not the value this program seals.
        return same ? CheckValue::Opens : CheckValue::Unsealed;
    } catch (const platform::MalformedSecretError&) {
        return CheckValue::Unsealed;
    } catch (const std::exception&) {
        return CheckValue::Refused;
    }
}

void LinkedDeviceStore::ensure_check_value() const
{
    const CheckValue state = check_value();
    if (state == CheckValue::Opens) {
        return;
    }
    const std::filesystem::path path = m_secrets_directory / KEY_CHECK_FILE_NAME;
    try {
        if (state != CheckValue::Absent) {
            // The key has just opened a secret, so the check value itself is damaged: without a sound one a
            // later damaged secret could not be told from a changed key.
            store_logger().error("Local Link key check damaged | path=%s | sealing a new one", path.string());
            struct stat info
            {
            };
            if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
                // A pipe or a link in its place: removed rather than written through.
                (void)::unlink(path.c_str());
            }
        }
        atomic_write(
            path, to_string(m_protector->protect(to_bytes(CHECK_VALUE))), AtomicWriteOptions { .private_mode = true });
    } catch (const std::exception&) {
        store_logger().exception("Local Link key check not saved | path=%s", path.string());
    }
}

void LinkedDeviceStore::break_link(
    const std::string& mobile_device_id, const std::string& cause, const char* message) const
{
    store_logger().error("Local Link pairing secret damaged | mobile_device_id=%s | cause=%s", mobile_device_id, cause);
    try {
        revoke_row(mobile_device_id, std::string(REVOKED_DAMAGED_SECRET));
    } catch (...) {
        store_logger().exception("Local Link damaged link not revoked | mobile_device_id=%s", mobile_device_id);
    }
    throw ValueError(message);
}

void LinkedDeviceStore::restore_secret(const std::filesystem::path& path, const std::optional<Bytes>& previous) const
{
    if (previous) {
        atomic_write(path, to_string(*previous), AtomicWriteOptions { .private_mode = true });
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_os_error(errno, path.string());
    }
}

} // namespace qor::local_link
