#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/local_link/controller.hpp"
#include "core/local_link/link_loop.hpp"
#include "ui/link_access.hpp"

/// The local link service as the screens use it: the controller on the link loop, reached from the UI
/// thread, with every answer and event delivered back on the UI thread.
namespace qor::ui {

struct LinkServiceOptions
{
    /// Everything the controller is made of (the registry must be set).
    local_link::LocalLinkControllerOptions controller;
    /// How long a pairing code waits for the user at most (the server gives up at 90 s).
    std::chrono::steady_clock::duration confirmation_limit = std::chrono::seconds(95);
};

/// Owns the link loop and the controller. Build it on any thread; use it on the UI thread. Destroying it
/// stops the link and the loop.
class LinkService final : public LocalLinkControllerApi
{
public:
    explicit LinkService(LinkServiceOptions options);
    ~LinkService() override;
    LinkService(const LinkService&) = delete;
    LinkService& operator=(const LinkService&) = delete;

    // LinkControl
    [[nodiscard]] bool has_unrevoked_device() override;
    void ensure_started() override;
    [[nodiscard]] std::optional<std::string> linked_device_name() override;
    [[nodiscard]] Unsubscribe subscribe_status(StatusListener listener) override;
    [[nodiscard]] Unsubscribe subscribe_data_changes(DataChangeListener listener) override;
    [[nodiscard]] std::string link_status() const override;
    [[nodiscard]] std::optional<std::string> link_error() const override;
    [[nodiscard]] std::vector<local_link::LinkedDeviceSummary> list_devices() override;
    [[nodiscard]] std::optional<json::Value> sync_status(const std::string& mobile_device_id) override;
    void revoke(const std::string& mobile_device_id) override;

    // LocalLinkControllerApi
    [[nodiscard]] bool session_unlocked() const override;
    void lock_session() override;
    void create_pairing_offer(const std::string& device_name, OfferCallback done) override;
    void create_unlock_offer(const std::string& device_name, OfferCallback done) override;
    void set_pairing_handler(PairingHandler handler) override;
    void set_mobile_settings_handler(MobileSettingsHandler handler) override;

    /// The loop and the controller, for tests.
    [[nodiscard]] local_link::LinkLoop& loop() noexcept
    {
        return *m_loop;
    }
    [[nodiscard]] local_link::LocalLinkController& controller() noexcept
    {
        return *m_controller;
    }

    /// What the UI thread keeps (handlers, subscribers, the last status).
    struct UiSide;

private:
    std::shared_ptr<UiSide> m_ui;
    std::shared_ptr<std::atomic<bool>> m_unlocked;
    std::shared_ptr<local_link::LinkedDeviceRegistry> m_device_store;
    std::unique_ptr<local_link::LinkLoop> m_loop;
    std::unique_ptr<local_link::LocalLinkController> m_controller;
    std::chrono::steady_clock::duration m_confirmation_limit;
};

} // namespace qor::ui
