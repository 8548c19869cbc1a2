#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_link/access_contracts.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

namespace qor::platform {
class SecretProtector;
}

namespace qor::local_link {

/// Name of the registry's logger.
inline constexpr std::string_view DEVICE_STORE_LOGGER = "qor_rarorive.local_link.device_store";

/// Beside the pairing secrets, a known value sealed by the same protection: when a secret fails to open
/// while this opens, the key is unchanged and the secret itself is damaged. Checked each time a secret has
/// just been sealed or opened, and sealed anew then when missing or damaged (so it is only ever sealed with
/// a key that works).
inline constexpr std::string_view KEY_CHECK_FILE_NAME = "key_check.sealed";

/// The file of this computer's device id and the default folder of the protected pairing secrets,
/// inside the data directory's "LocalLink" folder (made when missing).
[[nodiscard]] std::filesystem::path windows_device_id_path();
[[nodiscard]] std::filesystem::path default_secrets_directory();

/// The current UTC time with microseconds, without zone: every time the registry writes.
[[nodiscard]] DateTime _utc_now_naive(const Clock& clock = SystemClock::instance());

/// The linked-phone registry over the `linked_devices` table and the secrets folder (one
/// "<device id>.dpapi" file per linked phone, written atomically, mode 0600).
///
/// Holds no cache: every call opens its own session and reads the files afresh, so several registries
/// over one data directory agree. Revocation listeners hear only of revocations made through this
/// object; the program makes one registry at start-up and shares it. Calls block their thread.
class LinkedDeviceStore final : public LinkedDeviceRegistry
{
public:
    /// `protector` nullptr: the protector the database uses for its protected fields (the platform's
    /// per-user data protection), so the device lock and the pairing secrets share one key. An empty
    /// `secrets_directory` means "LocalLink/secrets" in the data directory. Creates the secrets folder.
    /// Throws platform::SecretProtectionError when the default protector cannot be made, OSError when the folder
    /// cannot be created.
    explicit LinkedDeviceStore(persistence::SessionFactory sessions,
        std::shared_ptr<const platform::SecretProtector> protector = nullptr,
        std::filesystem::path secrets_directory = {},
        const Clock& clock = SystemClock::instance());
    LinkedDeviceStore(const LinkedDeviceStore&) = delete;
    LinkedDeviceStore& operator=(const LinkedDeviceStore&) = delete;

    [[nodiscard]] const std::filesystem::path& secrets_directory() const noexcept
    {
        return m_secrets_directory;
    }

    /// Reads "LocalLink/windows_device_id.txt"; when it is absent, makes a random id and creates the file
    /// exclusively (when another process created it first, that one's id is returned). A file that holds
    /// no UUID is replaced; one that cannot be read is an error (OSError), never a reason for a new id.
    [[nodiscard]] std::string get_or_create_windows_device_id() override;
    [[nodiscard]] StoredLink save_link(
        const LinkHello& hello, const std::string& windows_device_id, const Bytes& pairing_secret) override;
    [[nodiscard]] StoredLink get_active_link(const std::string& mobile_device_id) const override;
    void mark_seen(const std::string& mobile_device_id) override;
    void revoke(const std::string& mobile_device_id) override;
    [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const override;
    [[nodiscard]] Unsubscribe subscribe_revocations(RevocationListener listener) override;

private:
    [[nodiscard]] std::filesystem::path secret_path(std::string_view reference) const;
    [[nodiscard]] Bytes open_secret(const Bytes& protected_form) const;
    /// The secret of `sealed`; a form that is cut or corrupted breaks the link (`break_link`).
    [[nodiscard]] Bytes open_stored_secret(
        const std::string& mobile_device_id, const std::filesystem::path& file, const Bytes& sealed) const;
    /// Whether the present key opens another phone's secret file (so it is no changed or missing key).
    [[nodiscard]] bool key_opens_another_secret(const std::filesystem::path& except) const;
    /// What the check value beside the secrets is to the present key.
    enum class CheckValue
    {
        Opens, ///< opens to the value sealed in it: the key is the one the secrets were sealed with
        Refused, ///< a sealed form the key does not open (another key, or a damaged form), or unreadable
        Absent,
        Unsealed, ///< no form the protection ever made (no regular file, oversized, malformed)
    };
    [[nodiscard]] CheckValue check_value() const;
    /// After a secret was sealed or opened (the key works): seals the check value when it is missing, and
    /// logs and seals it again when it does not open, so that a later damaged secret is still told apart
    /// from a changed key. A failure is logged, never thrown.
    void ensure_check_value() const;
    /// Logs the damage with its cause, revokes the phone with `REVOKED_DAMAGED_SECRET` and throws
    /// ValueError `message`.
    [[noreturn]] void break_link(
        const std::string& mobile_device_id, const std::string& cause, const char* message) const;
    /// Marks the row revoked, deletes its secret file, records `reason` (none: removes an earlier one) and
    /// tells the listeners. Nothing for an unknown phone.
    void revoke_row(const std::string& mobile_device_id, const std::optional<std::string>& reason) const;
    [[nodiscard]] std::filesystem::path reason_path(const std::string& mobile_device_id) const;
    void restore_secret(const std::filesystem::path& path, const std::optional<Bytes>& previous) const;

    persistence::SessionFactory m_sessions;
    std::shared_ptr<const platform::SecretProtector> m_protector;
    std::filesystem::path m_secrets_directory;
    const Clock* m_clock;
    RevocationSignal m_revocations;
};

} // namespace qor::local_link
