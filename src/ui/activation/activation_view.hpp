#pragma once

#include <functional>
#include <memory>

#include "core/local_link/access_contracts.hpp"
#include "ui/activation/access_basics.hpp"

class QWidget;

/// The access screen: the public presentation of the product on the left, and on the right the QR code
/// that the linked phone scans to unlock this computer (or to pair with it), with its status line,
/// countdown and a button that makes a new code.
namespace qor::ui {

class Page;

/// Builds the access screen and returns its root (objectName "activation_view"); the caller clears the
/// page and adds it. Registers the screen's pairing prompt with the controller, stores a new
/// activation token on the page and schedules the offer task and the unlock monitor. `on_authorized`
/// is called once, on the UI thread, when the controller reports the session unlocked. Throws
/// RuntimeError "QOR Local Link no está disponible" when the page holds no controller.
[[nodiscard]] QWidget* ActivationView(Page& page,
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
    std::function<void()> on_authorized,
    const AccessScreenContext& context);

} // namespace qor::ui
