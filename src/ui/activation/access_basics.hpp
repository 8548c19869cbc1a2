#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/local_link/access.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"

/// What the access screen and its parts share: its colours and addresses, its failures, its settings and
/// its small rules.
namespace qor::ui {

class Page;

inline constexpr const char* ACCESS_BG = "#F5F7FA";
inline constexpr const char* ACCESS_WHITE = "#FFFFFF";
inline constexpr const char* ACCESS_INK = "#172536";
inline constexpr const char* ACCESS_BLUE = "#2863B8";
inline constexpr const char* ACCESS_BORDER = "#DDE5EE";
inline constexpr const char* ACCESS_MUTED = "#667789";
inline constexpr const char* ACCESS_SUCCESS = "#159C72";
inline constexpr const char* ACCESS_WARNING = "#C18416";
inline constexpr const char* ACCESS_DANGER = "#C94747";
inline constexpr const char* ACCESS_SOFT_BLUE = "#EDF3FC";
inline constexpr int QR_DISPLAY_SIZE = 218;

// The maker's public addresses are settings of the build; these are the development defaults.
inline constexpr const char* OFFICIAL_SITE = "https://qor-rarorive.example/";
inline constexpr const char* SUPPORT_WHATSAPP = "https://wa.me/10000000000";
inline constexpr const char* SUPPORT_EMAIL = "mailto:soporte@qor-rarorive.example";

/// Name of this computer carried in both kinds of offer.
inline constexpr const char* ACCESS_DEVICE_NAME = "QOR Rarorive Windows";
/// Message of the failure raised when stored links were unusable but none could be discarded.
inline constexpr const char* LOCAL_LINK_TEMPORARILY_UNAVAILABLE = "LOCAL_LINK_TEMPORARILY_UNAVAILABLE";
/// That failure: linked phones exist, but the data protection opens none of their secrets for now.
class StoredLinksUnavailableError final : public RuntimeError
{
public:
    StoredLinksUnavailableError()
        : RuntimeError(LOCAL_LINK_TEMPORARILY_UNAVAILABLE)
    {
    }
};
/// The page property holding the identity of the newest access screen.
inline constexpr const char* ACTIVATION_TOKEN_PROPERTY = "_qor_activation_token";
/// The screen's own logger (no output is attached to it by the program).
inline constexpr std::string_view ACTIVATION_LOGGER = "ui.activation_view";

/// The screen's pauses; tests shorten them.
struct AccessScreenTimings
{
    std::chrono::milliseconds start_delay { 120 };
    std::chrono::milliseconds monitor_period { 350 };
    std::chrono::milliseconds confirm_pause { 250 };
};

/// What the screen takes beyond the page. `preferences` is the page's preference store (required);
/// `now_unix` gives the current Unix time in seconds; `open_url` opens an address in the browser.
struct AccessScreenContext
{
    std::shared_ptr<preferences::PreferenceStore> preferences;
    AccessScreenTimings timings;
    std::function<std::int64_t()> now_unix;
    std::function<bool(const std::string& url)> open_url;
};

/// "MM:SS" of a number of seconds, each part with at least two digits (negative counts as 0).
[[nodiscard]] QString format_countdown(std::int64_t remaining_seconds);

/// True when an error means that a stored link can never work again (see `is_permanent_link_error`).
[[nodiscard]] bool _is_permanent_link_error(const std::exception_ptr& error);

} // namespace qor::ui
