#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

/// What the access screen and the access gate need of the linked-device registry, of the access
/// evaluation and of a pairing's code comparison, as small types the registry and the controller adapt to.
namespace qor::local_link {

/// One QR code offered to the phone: the text to encode and its expiry in Unix seconds.
struct AccessOffer
{
    std::string qr_payload;
    std::int64_t expires_at = 0;
};

/// One row of the linked-phone registry.
struct LinkedDeviceSummary
{
    std::string mobile_device_id;
    std::string device_name;
    /// Empty while the phone is linked; the revocation time once revoked.
    std::optional<std::string> revoked_at;
};

/// The registry of linked phones as the access screen uses it.
class LinkedDeviceRegistry
{
public:
    virtual ~LinkedDeviceRegistry() = default;
    /// Every row, revoked ones included, newest link first. Database errors propagate.
    [[nodiscard]] virtual std::vector<LinkedDeviceSummary> list_devices() const = 0;
    /// Loads the stored link of a linked, unrevoked phone and returns when it is usable. Throws the
    /// registry's errors: LookupError (not linked, incomplete), ValueError (malformed id or stored data),
    /// FileNotFoundError (secret file missing), a secret-protection RuntimeError, database errors.
    virtual void get_active_link(const std::string& mobile_device_id) const = 0;
    /// Marks the phone revoked and deletes its secret; an unknown phone changes nothing.
    virtual void revoke(const std::string& mobile_device_id) = 0;
};

/// A registry with no phone: what start-up uses while no registry implementation is built in.
class EmptyDeviceRegistry final : public LinkedDeviceRegistry
{
public:
    [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const override
    {
        return {};
    }
    void get_active_link(const std::string& mobile_device_id) const override;
    void revoke(const std::string&) override
    {
    }
};

inline constexpr const char* ACCESS_AUTHORIZED = "authorized";
inline constexpr const char* ACCESS_NOT_LINKED = "not_linked";
inline constexpr const char* ACCESS_INVALID_LINK = "invalid_link";

/// Whether a linked phone may open the dashboard.
struct CompanionAccess
{
    bool authorized = false;
    std::string reason; // "authorized", "not_linked" or "invalid_link"
    std::optional<std::string> device_name;
};

/// Looks at the unrevoked phones in registry order: none gives "not_linked"; the first whose stored link
/// loads gives "authorized" with its name; none loading gives "invalid_link". A phone whose link fails to
/// load never raises here; an error of `list_devices` propagates.
[[nodiscard]] CompanionAccess evaluate_companion_access(const LinkedDeviceRegistry& store);

/// True when a stored link can never work again: lookup failures, invalid values and missing files
/// (with their subclasses). Secret-protection, database and other failures are temporary.
[[nodiscard]] bool is_permanent_link_error(const std::exception_ptr& error);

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

    explicit PairingConfirmation(std::string code);
    PairingConfirmation(const PairingConfirmation&) = delete;
    PairingConfirmation& operator=(const PairingConfirmation&) = delete;

    /// The code exactly as derived: six decimal digits, leading zeros kept.
    [[nodiscard]] const std::string& code() const noexcept
    {
        return m_code;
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
