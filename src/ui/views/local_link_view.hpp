#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "core/local_link/access_contracts.hpp"
#include "core/support/json.hpp"
#include "ui/screen.hpp"

/// The linked-phones screen (dashboard route 14): the link's status, a pairing QR on request, the list
/// of linked phones with their sync state and a revoke button each, and the pairing code prompt.
namespace qor::ui {

class Page;
class LinkControl;

/// The page's controller; made with the page's `make_local_link_controller` (a link without phones when
/// the page has no maker) and stored when the page holds none. The maker's error propagates.
[[nodiscard]] std::shared_ptr<LinkControl> _controller_for(Page& page);

/// Draws the pairing QR (M, 10 px modules, 4 quiet modules, 1-bit PNG) over "LocalLink/pairing_qr.png"
/// in the data directory and returns its path.
[[nodiscard]] std::string _save_qr(const std::string& payload);

/// What one phone's row shows.
struct DeviceRowTexts
{
    bool active = false;
    std::string icon; // "phone_android" or "phone_iphone"
    std::string last_seen; // "Última conexión: ..." in local time
    std::string sync_caption;
    bool caption_warns = false;
    std::string badge;
    std::string badge_role; // "warning", "success" or "text_muted"
};
[[nodiscard]] DeviceRowTexts device_row_texts(
    const local_link::LinkedDeviceSummary& device, const std::optional<json::Value>& sync_status);

/// The status line of a link status: its text and whether it is the danger colour.
[[nodiscard]] std::pair<std::string, bool> link_status_line(
    const std::string& status, const std::optional<std::string>& error);
/// "Datos sincronizados desde el móvil · N grupo(s) actualizado(s)".
[[nodiscard]] std::string data_change_line(std::size_t count);

/// Builds the screen. Installs its code prompt as the controller's pairing handler, subscribes to
/// status and data changes (the page's `_qor_active_view_cleanup` removes both), lists the phones.
[[nodiscard]] QWidget* LocalLinkView(Page& page, const UserData& user_data);

} // namespace qor::ui
