#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/bytes.hpp"
#include "core/support/time.hpp"

/// What the access screen and the access gate need of the linked-device registry, of the access
/// evaluation and of a pairing's code comparison, as small types the registry and the controller adapt to.
namespace qor::local_link {

struct LinkHello;

/// One QR code offered to the phone: the text to encode and its expiry in Unix seconds.
struct AccessOffer
{
    std::string qr_payload;
    std::int64_t expires_at = 0;
};

/// A linked phone as the link uses it: who it is and the clear pairing secret that keys its handshakes.
/// A value; the pairing secret is overwritten when the value is destroyed or assigned over.
struct StoredLink
{
    std::string mobile_device_id;
    std::string device_name;
    std::string platform; // "android" or "ios"
    Bytes signing_public_key; // 65 bytes, uncompressed P-256 point
    Bytes pairing_secret; // 32 bytes
    DateTime linked_at {}; // naive UTC: the first pairing
    std::optional<DateTime> last_seen_at; // naive UTC: the latest pairing or connection

    StoredLink() = default;
    StoredLink(const StoredLink&) = default;
    StoredLink(StoredLink&&) noexcept = default;
    StoredLink& operator=(const StoredLink& other);
    StoredLink& operator=(StoredLink&& other) noexcept;
    ~StoredLink();
};

/// One row of the linked-phone registry, without any secret. Times are naive UTC.
struct LinkedDeviceSummary
{
    std::string mobile_device_id;
    std::string device_name;
    std::string platform;
    DateTime linked_at {};
    std::optional<DateTime> last_seen_at;
    /// Absent while the phone is linked; the latest revocation time once revoked.
    std::optional<DateTime> revoked_at;
    /// Why the program itself revoked the link (`REVOKED_DAMAGED_SECRET`); absent for the user's revocations.
    std::optional<std::string> revoked_reason;
};

/// Revocation reason of a link whose protected pairing secret file was found cut or corrupted.
inline constexpr std::string_view REVOKED_DAMAGED_SECRET = "damaged_secret";

/// Called with the canonical id of a phone that was just revoked.
using RevocationListener = std::function<void(const std::string& mobile_device_id)>;
/// Ends a subscription. Safe to call more than once and after the registry is gone.
using Unsubscribe = std::function<void()>;

/// The listeners of revocations. Thread-safe: listeners run on the revoking thread, outside the lock,
/// in subscription order; a listener's exception is swallowed so the others still hear of it.
class RevocationSignal
{
public:
    RevocationSignal();
    RevocationSignal(const RevocationSignal&) = delete;
    RevocationSignal& operator=(const RevocationSignal&) = delete;

    [[nodiscard]] Unsubscribe subscribe(RevocationListener listener);
    void emit(const std::string& mobile_device_id) const;

private:
    struct Hub;
    std::shared_ptr<Hub> m_hub;
};

/// The registry of linked phones: this computer's own device id, one row per phone ever paired, and each
/// linked phone's protected pairing secret. Every operation is synchronous and reads afresh.
class LinkedDeviceRegistry
{
public:
    virtual ~LinkedDeviceRegistry() = default;

    /// This computer's device id (canonical UUID text), made once and kept. Throws OSError when it cannot
    /// be written.
    [[nodiscard]] virtual std::string get_or_create_windows_device_id() = 0;
    /// Stores (or re-stores) the link of a phone whose pairing the user confirmed, and returns it. Throws
    /// ValueError for a bad hello, device id or secret ("Secreto de vínculo Local Link inválido"), "DPAPI
    /// no pudo verificar el secreto de vínculo", platform::SecretProtectionError, OSError or a database error; on
    /// failure the phone's secret file and row are as they were before.
    [[nodiscard]] virtual StoredLink save_link(
        const LinkHello& hello, const std::string& windows_device_id, const Bytes& pairing_secret) = 0;
    /// The stored link of a linked, unrevoked phone. Throws ValueError for a malformed id, LookupError "El
    /// dispositivo no está vinculado" (unknown or revoked) or "El vínculo está incompleto", ValueError for
    /// a damaged signing key, an empty protected file ("El secreto protegido está vacío") or a secret of
    /// another length ("Secreto de vínculo dañado"), FileNotFoundError for a missing secret file,
    /// platform::SecretProtectionError when the protection cannot open it (never one of the three kinds above), and
    /// database errors. A secret file that is cut or corrupted (not the present key's fault) is a broken
    /// link: registries that can tell log it, revoke the phone with `REVOKED_DAMAGED_SECRET` and throw
    /// ValueError.
    [[nodiscard]] virtual StoredLink get_active_link(const std::string& mobile_device_id) const = 0;
    /// Records a contact with a linked phone. Throws ValueError (malformed id), LookupError "El dispositivo
    /// no está vinculado", database errors.
    virtual void mark_seen(const std::string& mobile_device_id) = 0;
    /// Marks the phone revoked, deletes its secret and then tells the revocation listeners; an unknown
    /// phone changes nothing and tells no one. Throws ValueError (malformed id), database errors, OSError
    /// when the secret file cannot be deleted (the row stays revoked and the listeners are still told).
    virtual void revoke(const std::string& mobile_device_id) = 0;
    /// Every row, revoked ones included, newest link first. Database errors propagate.
    [[nodiscard]] virtual std::vector<LinkedDeviceSummary> list_devices() const = 0;
    /// Hears of every revocation made through this registry object (the link server closes that phone's
    /// connections at once).
    [[nodiscard]] virtual Unsubscribe subscribe_revocations(RevocationListener listener) = 0;
};

/// A registry with no phone: linking is refused. For tests and tools that need no phones.
class EmptyDeviceRegistry final : public LinkedDeviceRegistry
{
public:
    [[nodiscard]] std::string get_or_create_windows_device_id() override;
    [[nodiscard]] StoredLink save_link(const LinkHello&, const std::string&, const Bytes&) override;
    [[nodiscard]] StoredLink get_active_link(const std::string& mobile_device_id) const override;
    void mark_seen(const std::string& mobile_device_id) override;
    void revoke(const std::string&) override
    {
    }
    [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return {};
    }
    [[nodiscard]] Unsubscribe subscribe_revocations(RevocationListener listener) override
    {
        return m_revocations.subscribe(std::move(listener));
    }

private:
    RevocationSignal m_revocations;
    std::string m_device_id;
};

/// The user's comparison of a pairing's six-digit code, shared by the link server (which waits for the
/// answer and may stop waiting) and the dialog (which gives the answer). The first of `answer` and
/// `cancel` settles it; later calls change nothing. Thread-safe; listeners run on the settling thread,
/// outside the lock.
class PairingConfirmation
{
public:
    enum class State
    {
        Pending,
        Accepted,
        Refused,
        Cancelled
    };
    using Listener = std::function<void(State)>;

    /// `device_name` and `platform` name the phone as its hello did (empty when unknown).
    explicit PairingConfirmation(std::string code, std::string device_name = {}, std::string platform = {});
    PairingConfirmation(const PairingConfirmation&) = delete;
    PairingConfirmation& operator=(const PairingConfirmation&) = delete;

    /// The code exactly as derived: six decimal digits, leading zeros kept.
    [[nodiscard]] const std::string& code() const noexcept
    {
        return m_code;
    }
    [[nodiscard]] const std::string& device_name() const noexcept
    {
        return m_device_name;
    }
    [[nodiscard]] const std::string& platform() const noexcept
    {
        return m_platform;
    }
    /// The user's answer; true when this call settled the confirmation.
    bool answer(bool accepted);
    /// The server stopped waiting (time-out, closed connection); true when this call settled it.
    bool cancel();
    [[nodiscard]] State state() const;
    /// Calls `listener` once with the settled state: now when already settled, else when it settles.
    void on_settled(Listener listener);

private:
    bool settle(State state);

    std::string m_code;
    std::string m_device_name;
    std::string m_platform;
    mutable std::mutex m_mutex;
    State m_state = State::Pending;
    std::vector<Listener> m_listeners;
};

} // namespace qor::local_link

namespace qor::local_link {

/// A store-settings push from the phone as the access gate sees it: the validated store identity and
/// the preference keys that the apply changed (already written, without telling the page).
struct MobileProfileUpdate
{
    std::string result_type; // "mobileSettingsApplied" or "mobileSettingsDuplicate"
    std::optional<std::string> store_name;
    std::optional<std::string> store_address;
    std::optional<std::string> store_phone;
    std::vector<std::string> changed_preferences;
};

} // namespace qor::local_link
