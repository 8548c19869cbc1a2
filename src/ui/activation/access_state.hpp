#pragma once

#include <QPointer>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_link/access.hpp"
#include "core/local_link/access_contracts.hpp"
#include "core/preferences/locales.hpp"
#include "ui/activation/access_basics.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

/// The access screen's state and the work it does: offers, their codes, the unlock monitor, the pairing
/// prompt and the change of language. UI thread.
namespace qor::ui::access {

using local_link::AccessOffer;
using local_link::PairingConfirmation;
using preferences::TextValues;

/// Everything one built screen shares between its builder, its handlers and its two tasks.
struct ScreenState : std::enable_shared_from_this<ScreenState>
{
    QPointer<Page> page;
    std::shared_ptr<preferences::PreferenceStore> preferences;
    std::string language = "es";
    /// The page owns the controller; the controller keeps this screen's pairing prompt, which keeps this
    /// state: a weak reference here closes no cycle.
    std::weak_ptr<LocalLinkControllerApi> controller;
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store;
    std::function<void()> on_authorized;
    AccessScreenContext context;
    bool completed = false;
    qulonglong activation_token = 0;
    std::int64_t expires_at = 0;
    std::string status_key = "activation.preparing";
    TextValues status_values;

    QPointer<QWidget> root;
    QPointer<QLabel> status;
    QPointer<QLabel> expiry;
    QPointer<QFrame> qr_holder;
    QPointer<QPushButton> access_button;
    QPointer<QComboBox> language_dropdown;
    QPointer<QLabel> language_label;
    /// Controls relabelled on a language change, with their keys.
    std::vector<std::pair<QPointer<QLabel>, std::string>> keyed_labels;
    std::vector<std::pair<QPointer<QFrame>, std::string>> badges;

    [[nodiscard]] QString translated(std::string_view key, const TextValues& values = {}) const;

    [[nodiscard]] std::shared_ptr<LocalLinkControllerApi> link() const;

    [[nodiscard]] bool is_newest() const;

    void update_page() const;

    void set_status(std::string key, const char* color = ACCESS_MUTED, TextValues values = {});

    void set_qr_content(QWidget* content);

    void show_progress();

    void set_button_enabled(bool enabled);

    int discard_unusable_links();

    void show_error(const std::exception_ptr& error);

    void fail_attempt(const std::exception_ptr& error);

    void show_offer(const AccessOffer& offer, const std::string& instruction_key);

    /// One attempt to obtain and show a code; every failure ends in the error card.
    void create_access_offer();

    void regenerate();

    void monitor_tick();

    [[nodiscard]] const AccessScreenTimings& context_timings() const;

    QPointer<QTimer> monitor;

    void start_monitor();

    void stop_monitor();

    void language_changed();

    void set_badge_text(QFrame* badge, const std::string& key);

    QFrame* badge(const std::string& key, std::string_view icon, const char* color, const char* name);

    QLabel* keyed_label(
        const std::string& key, const char* name, const char* color, int size, bool bold = false, bool centred = false);

    QFrame* feature(std::string_view icon, const std::string& title_key, const std::string& subtitle_key);

    void pairing_prompt(const std::shared_ptr<PairingConfirmation>& confirmation);
};

} // namespace qor::ui::access
