#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/local_link/access_contracts.hpp"
#include "ui/page.hpp"

/// The local link controller as the access gate and the access screen use it; the link service
/// (link_service.hpp) implements it.
namespace qor::ui {

/// Receives an offer or the error that prevented it; exactly one of the two is set.
using OfferCallback = std::function<void(std::optional<local_link::AccessOffer> offer, std::exception_ptr error)>;

/// Called with each pairing whose code the user must compare; the handler answers through the object.
using PairingHandler = std::function<void(std::shared_ptr<local_link::PairingConfirmation> confirmation)>;

/// Called after every store-settings push that was not stale.
using MobileSettingsHandler = std::function<void(const local_link::MobileProfileUpdate& update)>;

/// Every member is called on the UI thread, and every callback given here is called back on the UI
/// thread, never from inside the call that registered or requested it.
class LocalLinkControllerApi : public LinkControl
{
public:
    /// True once a linked phone unlocked this desktop session (unlock handshake or completed pairing).
    [[nodiscard]] virtual bool session_unlocked() const = 0;
    /// Locks the session, forgets the unlocking phone and drops any pending unlock offer.
    virtual void lock_session() = 0;
    /// Starts the link if needed and replaces every earlier pairing offer by a new one (180 s).
    virtual void create_pairing_offer(const std::string& device_name, OfferCallback done) = 0;
    /// Starts the link if needed and replaces every earlier unlock offer by a new one (180 s); fails
    /// without an unrevoked linked phone.
    virtual void create_unlock_offer(const std::string& device_name, OfferCallback done) = 0;
    /// Replaces the pairing handler; without one every pairing is refused.
    virtual void set_pairing_handler(PairingHandler handler) = 0;
    virtual void set_mobile_settings_handler(MobileSettingsHandler handler) = 0;
};

/// A controller without a link: the session stays locked and every offer fails (tools and tests).
class UnavailableLinkController final : public LocalLinkControllerApi
{
public:
    [[nodiscard]] bool has_unrevoked_device() override
    {
        return false;
    }
    [[nodiscard]] std::optional<std::string> linked_device_name() override
    {
        return std::nullopt;
    }
    /// Nothing can start: says so rather than pretending.
    void ensure_started() override;
    [[nodiscard]] bool session_unlocked() const override
    {
        return false;
    }
    void lock_session() override
    {
    }
    void create_pairing_offer(const std::string& device_name, OfferCallback done) override;
    void create_unlock_offer(const std::string& device_name, OfferCallback done) override;
    void set_pairing_handler(PairingHandler handler) override
    {
        m_pairing_handler = std::move(handler);
    }
    void set_mobile_settings_handler(MobileSettingsHandler handler) override
    {
        m_mobile_settings_handler = std::move(handler);
    }
    [[nodiscard]] Unsubscribe subscribe_status(StatusListener) override
    {
        return [] {};
    }
    [[nodiscard]] Unsubscribe subscribe_data_changes(DataChangeListener) override
    {
        return [] {};
    }
    [[nodiscard]] std::string link_status() const override
    {
        return "stopped";
    }
    [[nodiscard]] std::optional<std::string> link_error() const override
    {
        return std::nullopt;
    }
    [[nodiscard]] std::vector<local_link::LinkedDeviceSummary> list_devices() override
    {
        return {};
    }
    [[nodiscard]] std::optional<json::Value> sync_status(const std::string&) override
    {
        return std::nullopt;
    }
    void revoke(const std::string&) override
    {
    }

private:
    PairingHandler m_pairing_handler;
    MobileSettingsHandler m_mobile_settings_handler;
};

/// The application's controller from the page attribute, or nullptr when the page holds none (or one
/// that cannot make offers).
[[nodiscard]] std::shared_ptr<LocalLinkControllerApi> page_link_controller(const Page& page);

} // namespace qor::ui
