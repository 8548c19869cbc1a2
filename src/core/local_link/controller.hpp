#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "core/local_link/access_contracts.hpp"
#include "core/local_link/discovery.hpp"
#include "core/local_link/mobile_settings.hpp"
#include "core/local_link/models.hpp"
#include "core/local_link/server.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"

/// The local link service: starts and stops the link server with its mDNS announcement, makes the
/// pairing and unlock offers, keeps the desktop session's unlock state, and passes the phones' messages
/// on (store settings to the applier, everything else to the sync engine). Runs on the link loop.
namespace qor::local_link {

inline constexpr std::string_view CONTROLLER_LOGGER_SUFFIX = ".local_link.controller";
inline constexpr std::int64_t LINK_SCHEMA_VERSION = 4;
inline constexpr const char* MSG_NO_LAN_ADDRESS =
    "No se encontró una IPv4 LAN utilizable. Conecta esta PC a la misma red Wi-Fi o LAN del teléfono.";
/// No address of this computer that a phone on the local network could reach: no code can be offered.
class NoLanAddressError final : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

inline constexpr const char* MSG_LINK_A_PHONE_FIRST = "Primero vincula tu iPhone o Android con esta PC";
inline constexpr const char* SYNC_NOT_READY = "SYNC_NOT_READY";

inline constexpr const char* LINK_STOPPED = "stopped";
inline constexpr const char* LINK_STARTING = "starting";
inline constexpr const char* LINK_RUNNING = "running";
inline constexpr const char* LINK_ERROR = "error";

/// A pairing offer as the screens draw it.
struct PairingOfferView
{
    std::string qr_payload;
    std::int64_t expires_at = 0;
    std::string host;
    std::int64_t port = 0;
    bool operator==(const PairingOfferView&) const = default;
};

struct SyncReply;

/// The record sync engine as the controller uses it: a reply to a phone's message (none: nothing is
/// sent) with the record types its push applied (sync_engine.hpp), and a phone's sync status. Called on the
/// link loop, a long message (`SyncEngine::runs_long`) on the controller's sync worker.
class LinkSyncEngine
{
public:
    virtual ~LinkSyncEngine() = default;
    virtual SyncReply handle_message(const StoredLink& stored, const json::Value& message) = 0;
    [[nodiscard]] virtual std::optional<json::Value> status(const StoredLink& stored) = 0;
};

using PairingUiHandler = std::function<asio::awaitable<bool>(const LinkHello& hello, const std::string& code)>;
using StateHandler = std::function<void(const std::string& status, const std::optional<std::string>& error)>;
using UnlockHandler = std::function<asio::awaitable<void>(const StoredLink& stored, const std::string& method)>;
using MobileSettingsUiHandler =
    std::function<asio::awaitable<void>(const MobileSettingsProfile& profile, const MobileSettingsApplyResult& result)>;
using DataChangeHandler = std::function<asio::awaitable<void>(const std::set<std::string>& record_types)>;

/// What the controller is made of; everything has a default but the registry maker and the applier.
struct LocalLinkControllerOptions
{
    /// The shared registry; when none, `device_store_factory` makes one at the first start.
    std::shared_ptr<LinkedDeviceRegistry> device_store;
    std::function<std::shared_ptr<LinkedDeviceRegistry>()> device_store_factory;
    /// The engine, or the maker called once by the constructor when no engine is given. No engine at
    /// all: phones' sync messages get SYNC_NOT_READY.
    std::shared_ptr<LinkSyncEngine> sync_engine;
    std::function<std::shared_ptr<LinkSyncEngine>()> sync_engine_factory;
    std::shared_ptr<MobileSettingsApplier> mobile_settings_applier;
    /// Makes the advertiser of each start (the Avahi one by default).
    std::function<std::unique_ptr<BonjourAdvertiser>()> advertiser_factory;
    /// This computer's addresses and the route probe of the address choice.
    AddressSources address_sources;
    /// The computer's host name (device name of the announcement and of unlock offers).
    std::function<std::string()> host_name;
    LocalLinkServerOptions server_options;
    /// Told (on the loop) every time the session is unlocked or locked, so other threads can read it.
    std::function<void(bool unlocked)> session_observer;
};

/// The one link controller of the program. Build it anywhere; call every member on the link loop (the
/// UI reaches it through its adapter). Stop it (`stop`) on the loop before destroying it.
class LocalLinkController
{
public:
    LocalLinkController(asio::any_io_executor executor, LocalLinkControllerOptions options);
    LocalLinkController(const LocalLinkController&) = delete;
    LocalLinkController& operator=(const LocalLinkController&) = delete;
    ~LocalLinkController();

    void set_pairing_handler(PairingUiHandler handler);
    void set_unlock_handler(UnlockHandler handler);
    void set_mobile_settings_handler(MobileSettingsUiHandler handler);

    [[nodiscard]] bool session_unlocked() const noexcept
    {
        return m_session_unlocked;
    }
    [[nodiscard]] const std::optional<std::string>& unlocked_by_device_id() const noexcept
    {
        return m_unlocked_by_device_id;
    }
    [[nodiscard]] const std::optional<MobileSettingsProfile>& last_mobile_settings_profile() const noexcept
    {
        return m_last_mobile_settings_profile;
    }
    [[nodiscard]] const std::string& status() const noexcept
    {
        return m_status;
    }
    [[nodiscard]] const std::optional<std::string>& error() const noexcept
    {
        return m_error;
    }
    [[nodiscard]] const std::shared_ptr<LinkedDeviceRegistry>& device_store() const noexcept
    {
        return m_device_store;
    }
    /// The running server, or nullptr.
    [[nodiscard]] LocalLinkServer* server() const noexcept
    {
        return m_server.get();
    }
    [[nodiscard]] BonjourAdvertiser* advertiser() const noexcept
    {
        return m_advertiser.get();
    }

    /// Registers a status subscriber (not called with the current status); the result removes it.
    [[nodiscard]] Unsubscribe subscribe(StateHandler handler);
    [[nodiscard]] Unsubscribe subscribe_data_changes(DataChangeHandler handler);

    /// Starts the link unless it runs; start and stop never overlap. A start failure is published as
    /// "error" and rethrown.
    asio::awaitable<void> ensure_started();
    /// Withdraws the announcement, closes the server, locks the session and publishes "stopped".
    asio::awaitable<void> stop();

    asio::awaitable<PairingOfferView> create_pairing_offer(std::string device_name);
    asio::awaitable<UnlockOffer> create_unlock_offer(std::int64_t ttl_seconds = 180, std::string device_name = {});
    void invalidate_unlock_offer() noexcept;
    void lock_session() noexcept;
    [[nodiscard]] std::vector<LinkedDeviceSummary> list_devices() const;
    /// The engine's status of an active link; none for an unknown, revoked or unreadable link.
    [[nodiscard]] std::optional<json::Value> sync_status(const std::string& mobile_device_id) const;
    /// Revokes the phone, closes its live connections (the registry tells the server), locks the session
    /// when that phone unlocked it, and publishes the current status again.
    void revoke(const std::string& mobile_device_id);

    // The server's callbacks and the publishing, exposed for the tests.
    void _publish(const std::string& status, const std::optional<std::string>& error = std::nullopt);
    asio::awaitable<void> _publish_data_changes(const std::set<std::string>& record_types);
    asio::awaitable<bool> _confirm_pairing(const LinkHello& hello, const std::string& code);
    asio::awaitable<void> _session_did_unlock(const StoredLink& stored, const std::string& method);
    asio::awaitable<json::Value> _apply_mobile_settings(const StoredLink& stored, const json::Value& message);
    asio::awaitable<std::optional<json::Value>> _handle_message(const StoredLink& stored, const json::Value& message);

private:
    struct StartLock;
    asio::awaitable<void> ensure_started_locked();
    asio::awaitable<void> cleanup_failed_start_locked(std::shared_ptr<void> advertiser_task);
    asio::awaitable<void> stop_locked(bool publish_status);
    asio::awaitable<void> stop_advertiser_safely(BonjourAdvertiser* advertiser, const char* stage);
    asio::awaitable<void> run_blocking(std::shared_ptr<const std::function<void()>> work);
    [[nodiscard]] std::string computer_name() const;
    [[nodiscard]] std::pair<std::string, std::vector<std::string>> offer_address() const;
    void session_changed() const;

    asio::any_io_executor m_executor;
    LocalLinkControllerOptions m_options;
    std::shared_ptr<LinkedDeviceRegistry> m_device_store;
    std::unique_ptr<LocalLinkServer> m_server;
    std::shared_ptr<BonjourAdvertiser> m_advertiser;
    PairingUiHandler m_pairing_handler;
    UnlockHandler m_unlock_handler;
    MobileSettingsUiHandler m_mobile_settings_handler;
    struct Subscribers;
    std::shared_ptr<Subscribers> m_subscribers;
    std::unique_ptr<StartLock> m_start_lock;
    std::shared_ptr<LinkSyncEngine> m_sync_engine;
    std::shared_ptr<MobileSettingsApplier> m_mobile_settings_applier;
    std::string m_status = LINK_STOPPED;
    std::optional<std::string> m_error;
    bool m_session_unlocked = false;
    std::optional<std::string> m_unlocked_by_device_id;
    std::optional<MobileSettingsProfile> m_last_mobile_settings_profile;
    Unsubscribe m_revocations;
    /// One worker thread for the blocking mDNS calls: registration and withdrawal never overlap.
    std::unique_ptr<asio::thread_pool> m_worker;
    /// One worker thread for the phones' long sync requests (bootstrap archives), off the link loop.
    std::unique_ptr<asio::thread_pool> m_sync_worker;
};

/// "('a', 'b')", "('a',)" or "()": a sequence of texts as the log lines show it.
[[nodiscard]] std::string repr_texts(const std::vector<std::string>& items);
/// "ClassName('message')".
[[nodiscard]] std::string repr_error(const std::exception_ptr& error);

class SyncEngine;
/// The record sync engine behind the controller's seam.
[[nodiscard]] std::shared_ptr<LinkSyncEngine> link_sync_engine(std::shared_ptr<SyncEngine> engine);

} // namespace qor::local_link
