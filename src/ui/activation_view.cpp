#include "ui/activation_view.hpp"

#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/local_qr.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/errors.hpp"
#include "ui/busy_ring.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using local_link::AccessOffer;
using local_link::CompanionAccess;
using local_link::PairingConfirmation;
using preferences::TextValues;

logging::Logger& screen_logger()
{
    return logging::get_logger(ACTIVATION_LOGGER);
}

QColor colour(const char* hex)
{
    return QColor(QString::fromLatin1(hex));
}

/// A text colour of the screen as drawn: the status colours (success, warning, ...) are moved towards the
/// ink until they read at 4.5:1 on the white cards and the page behind them.
QString text_ink(const char* color)
{
    for (int step = 0; step < 100; ++step) {
        const std::string candidate = velto::mix(color, ACCESS_INK, step / 100.0);
        if (velto::contrast_ratio(candidate, ACCESS_WHITE) >= 4.5
            && velto::contrast_ratio(candidate, ACCESS_BG) >= 4.5) {
            return QString::fromStdString(candidate);
        }
    }
    return QString::fromLatin1(ACCESS_INK);
}

QLabel* styled_label(const QString& text, const char* color, int size, bool bold = false, bool centred = false)
{
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(text_ink(color))
                             .arg(size)
                             .arg(bold ? 700 : 400));
    if (centred) {
        label->setAlignment(Qt::AlignCenter);
    }
    return label;
}

void restyle_label(QLabel* label, const char* color, int size, bool bold = false)
{
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(text_ink(color))
                             .arg(size)
                             .arg(bold ? 700 : 400));
}

QFrame* _icon_box(std::string_view icon, const char* color = ACCESS_BLUE, int icon_size = 20, int box_size = 42)
{
    auto* box = new QFrame;
    box->setFixedSize(box_size, box_size);
    box->setStyleSheet(QStringLiteral(".QFrame { background: %1; border: 1px solid #BCD0EE; border-radius: 12px; }")
                           .arg(QString::fromLatin1(ACCESS_SOFT_BLUE)));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(velto::make_icon_label(icon, colour(color), icon_size, box), 0, Qt::AlignCenter);
    return box;
}

QFrame* _card(QLayout* content, int padding = 16)
{
    auto* card = new QFrame;
    card->setStyleSheet(QStringLiteral(".QFrame { background: %1; border: 1px solid %2; border-radius: 16px; }")
                            .arg(QString::fromLatin1(ACCESS_WHITE), QString::fromLatin1(ACCESS_BORDER)));
    content->setContentsMargins(padding, padding, padding, padding);
    card->setLayout(content);
    return card;
}

void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

std::atomic<qulonglong> g_next_token { 0 };

/// Keeps a value alive as long as the QObject it is attached to.
template <typename T> class Keeper final : public QObject
{
public:
    Keeper(QObject* parent, std::shared_ptr<T> value)
        : QObject(parent)
        , m_value(std::move(value))
    {
    }

private:
    std::shared_ptr<T> m_value;
};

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

    [[nodiscard]] QString translated(std::string_view key, const TextValues& values = {}) const
    {
        return QString::fromStdString(preferences::tr(key, language, values));
    }

    [[nodiscard]] std::shared_ptr<LocalLinkControllerApi> link() const
    {
        auto held = controller.lock();
        if (!held) {
            throw RuntimeError("QOR Local Link no está disponible");
        }
        return held;
    }

    [[nodiscard]] bool is_newest() const
    {
        return !page.isNull() && page->property(ACTIVATION_TOKEN_PROPERTY).toULongLong() == activation_token;
    }

    void update_page() const
    {
        if (!page.isNull()) {
            page->update();
        }
    }

    void set_status(std::string key, const char* color = ACCESS_MUTED, TextValues values = {})
    {
        status_key = std::move(key);
        status_values = std::move(values);
        if (!status.isNull()) {
            status->setText(translated(status_key, status_values));
            restyle_label(status, color, 11);
            status->setProperty("status_key", QString::fromStdString(status_key));
            status->setProperty("status_color", QString::fromLatin1(color));
        }
    }

    void set_qr_content(QWidget* content)
    {
        if (qr_holder.isNull()) {
            delete content;
            return;
        }
        clear_layout(qr_holder->layout());
        qr_holder->layout()->addWidget(content);
        qr_holder->layout()->setAlignment(content, Qt::AlignCenter);
    }

    void show_progress()
    {
        auto* ring = new BusyRing(34, colour(ACCESS_BLUE));
        ring->setObjectName(QStringLiteral("qr_progress"));
        set_qr_content(ring);
    }

    void set_button_enabled(bool enabled)
    {
        if (!access_button.isNull()) {
            access_button->setEnabled(enabled);
        }
    }

    int discard_unusable_links()
    {
        int discarded = 0;
        for (const local_link::LinkedDeviceSummary& device : device_store->list_devices()) {
            if (device.revoked_at.has_value()) {
                continue;
            }
            try {
                (void)device_store->get_active_link(device.mobile_device_id);
            } catch (const std::exception&) {
                if (local_link::is_permanent_link_error(std::current_exception())) {
                    device_store->revoke(device.mobile_device_id);
                    ++discarded;
                }
            }
        }
        return discarded;
    }

    void show_error(const std::exception_ptr& error)
    {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                screen_logger().error("Activation offer failed: %s", failure.what());
            } catch (...) {
                screen_logger().error("Activation offer failed: %s", "unknown error");
            }
        }
        set_status("activation.error_status", ACCESS_DANGER);
        set_button_enabled(true);
        auto* card = new QWidget;
        card->setObjectName(QStringLiteral("error_card"));
        auto* column = new QVBoxLayout(card);
        column->setSpacing(8);
        column->addStretch(1);
        column->addWidget(
            velto::make_icon_label("WIFI_OFF_ROUNDED", colour(ACCESS_DANGER), 34, card), 0, Qt::AlignCenter);
        QLabel* title = styled_label(translated("activation.error_title"), ACCESS_INK, 13, true, true);
        title->setObjectName(QStringLiteral("error_title"));
        column->addWidget(title);
        QLabel* hint = styled_label(translated("activation.error_hint"), ACCESS_MUTED, 10, false, true);
        hint->setObjectName(QStringLiteral("error_hint"));
        column->addWidget(hint);
        column->addStretch(1);
        set_qr_content(card);
        update_page();
    }

    void fail_attempt(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            screen_logger().exception("Activation QR generation failed");
        }
        show_error(error);
    }

    void show_offer(const AccessOffer& offer, const std::string& instruction_key)
    {
        const std::string base64 = local_qr::make_access_qr_base64(offer.qr_payload);
        expires_at = offer.expires_at;
        QImage image;
        if (!image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG")) {
            throw RuntimeError("No se pudo mostrar la imagen del QR");
        }
        constexpr int side = QR_DISPLAY_SIZE - 20;
        auto* frame = new QFrame;
        frame->setObjectName(QStringLiteral("qr_frame"));
        frame->setStyleSheet(
            QStringLiteral(".QFrame { background: %1; border-radius: 12px; }").arg(QString::fromLatin1(ACCESS_WHITE)));
        auto* frame_layout = new QVBoxLayout(frame);
        frame_layout->setContentsMargins(10, 10, 10, 10);
        auto* picture = new QLabel(frame);
        picture->setObjectName(QStringLiteral("qr_image"));
        picture->setFixedSize(side, side);
        picture->setAlignment(Qt::AlignCenter);
        picture->setPixmap(QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation)));
        picture->setProperty("qr_payload", QString::fromStdString(offer.qr_payload));
        frame_layout->addWidget(picture);
        set_qr_content(frame);
        set_status(instruction_key, ACCESS_INK);
        set_button_enabled(true);
        update_page();
    }

    /// One attempt to obtain and show a code; every failure ends in the error card.
    void create_access_offer()
    {
        set_button_enabled(false);
        set_status("activation.creating", ACCESS_MUTED);
        show_progress();
        update_page();
        try {
            CompanionAccess access = local_link::evaluate_companion_access(*device_store);
            const bool repaired_invalid_link = access.reason == local_link::ACCESS_INVALID_LINK;
            if (repaired_invalid_link) {
                // The registry may have revoked a broken link itself while it was being looked at.
                const int discarded = discard_unusable_links();
                access = local_link::evaluate_companion_access(*device_store);
                if (discarded == 0 && access.reason == local_link::ACCESS_INVALID_LINK) {
                    throw RuntimeError(LOCAL_LINK_TEMPORARILY_UNAVAILABLE);
                }
            }
            if (!is_newest()) {
                // A newer access screen owns the controller's offers now: asking for one here would
                // replace the newer screen's code with one that nobody shows.
                return;
            }
            const bool unlock = access.reason == local_link::ACCESS_AUTHORIZED;
            std::string instruction_key = unlock ? "activation.instruction_open"
                : repaired_invalid_link          ? "activation.instruction_repair"
                                                 : "activation.instruction_pair";
            auto done = [self = shared_from_this(), instruction_key](
                            std::optional<AccessOffer> offer, std::exception_ptr error) {
                if (!self->is_newest()) {
                    return; // the screen was replaced while the offer was being made: its code is not shown
                }
                if (error || !offer) {
                    self->fail_attempt(error ? error : std::make_exception_ptr(RuntimeError("Oferta vacía")));
                    return;
                }
                try {
                    self->show_offer(*offer, instruction_key);
                } catch (...) {
                    self->fail_attempt(std::current_exception());
                }
            };
            if (unlock) {
                link()->create_unlock_offer(ACCESS_DEVICE_NAME, std::move(done));
            } else {
                link()->create_pairing_offer(ACCESS_DEVICE_NAME, std::move(done));
            }
        } catch (...) {
            fail_attempt(std::current_exception());
        }
    }

    void regenerate()
    {
        if (access_button.isNull() || !access_button->isEnabled()) {
            return;
        }
        access_button->setEnabled(false);
        update_page();
        if (!page.isNull()) {
            page->run_task([self = shared_from_this()] { self->create_access_offer(); });
        }
    }

    void monitor_tick()
    {
        if (link()->session_unlocked()) {
            completed = true;
            set_status("activation.confirmed", ACCESS_SUCCESS);
            update_page();
            stop_monitor();
            QObject* receiver = page.isNull() ? static_cast<QObject*>(QCoreApplication::instance()) : page.data();
            QTimer::singleShot(context_timings().confirm_pause, receiver, [self = shared_from_this()] {
                try {
                    self->on_authorized();
                } catch (...) {
                    screen_logger().exception("Access authorisation failed");
                }
            });
            return;
        }
        if (expires_at != 0 && !expiry.isNull()) {
            const std::int64_t remaining = std::max<std::int64_t>(0, expires_at - context.now_unix());
            const char* color = remaining > 0 ? ACCESS_MUTED : ACCESS_WARNING;
            expiry->setText(remaining > 0
                    ? translated("activation.expiry", { { "time", format_countdown(remaining).toStdString() } })
                    : translated("activation.expired"));
            // A style sheet is re-applied only when the colour changes, not at every tick.
            if (expiry->property("expiry_color").toString() != QString::fromLatin1(color)) {
                restyle_label(expiry, color, 10);
                expiry->setProperty("expiry_color", QString::fromLatin1(color));
            }
            expiry->update();
        }
        if (completed || !is_newest()) {
            stop_monitor();
        }
    }

    [[nodiscard]] const AccessScreenTimings& context_timings() const
    {
        return context.timings;
    }

    QPointer<QTimer> monitor;

    void start_monitor()
    {
        if (completed || !is_newest() || root.isNull()) {
            return;
        }
        auto* timer = new QTimer(root);
        timer->setObjectName(QStringLiteral("activation_monitor"));
        timer->setInterval(context.timings.monitor_period);
        QObject::connect(timer, &QTimer::timeout, timer, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                try {
                    self->monitor_tick();
                } catch (...) {
                    screen_logger().exception("Unlock monitor failed");
                }
            }
        });
        monitor = timer;
        timer->start();
    }

    void stop_monitor()
    {
        if (!monitor.isNull()) {
            monitor->stop();
            monitor->deleteLater();
        }
    }

    void language_changed()
    {
        if (language_dropdown.isNull()) {
            return;
        }
        std::string code = language_dropdown->currentData().toString().toStdString();
        language = code.empty() ? std::string("es") : code;
        // A preference file that cannot be written still leaves the chosen language in effect for this
        // session: the screen relabels, then the error reaches the boundary and the user.
        std::exception_ptr not_saved;
        try {
            preferences->update({ { "language", json::Value(language) } });
        } catch (...) {
            not_saved = std::current_exception();
        }
        if (!access_button.isNull()) {
            access_button->setText(translated("activation.regenerate"));
        }
        for (auto& [label, key] : keyed_labels) {
            if (!label.isNull()) {
                label->setText(translated(key));
            }
        }
        if (!language_label.isNull()) {
            language_label->setText(translated("activation.language"));
        }
        for (auto& [badge, key] : badges) {
            set_badge_text(badge, key);
        }
        if (!status.isNull()) {
            status->setText(translated(status_key, status_values));
        }
        update_page();
        if (not_saved) {
            std::rethrow_exception(not_saved);
        }
    }

    void set_badge_text(QFrame* badge, const std::string& key)
    {
        if (badge == nullptr) {
            return;
        }
        // The text is the last control of the badge's row; anything else keeps its text.
        if (auto* text = badge->findChild<QLabel*>(QStringLiteral("badge_text"))) {
            text->setText(translated(key));
        }
    }

    QFrame* badge(const std::string& key, std::string_view icon, const char* color, const char* name)
    {
        QFrame* frame = velto::rounded_frame(colour("#F8FAFD"), colour(ACCESS_BORDER), 18);
        frame->setObjectName(QString::fromLatin1(name));
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(6);
        row->addWidget(velto::make_icon_label(icon, colour(color), 15, frame));
        QLabel* text = styled_label(translated(key), ACCESS_INK, 10, true);
        text->setWordWrap(false);
        text->setObjectName(QStringLiteral("badge_text"));
        row->addWidget(text);
        frame->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        badges.emplace_back(frame, key);
        return frame;
    }

    QLabel* keyed_label(
        const std::string& key, const char* name, const char* color, int size, bool bold = false, bool centred = false)
    {
        QLabel* label = styled_label(translated(key), color, size, bold, centred);
        label->setObjectName(QString::fromLatin1(name));
        keyed_labels.emplace_back(label, key);
        return label;
    }

    QFrame* feature(std::string_view icon, const std::string& title_key, const std::string& subtitle_key)
    {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(_icon_box(icon, ACCESS_BLUE, 19, 40));
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        QLabel* title = styled_label(translated(title_key), ACCESS_INK, 12, true);
        title->setObjectName(QString::fromStdString(title_key));
        column->addWidget(title);
        QLabel* subtitle = styled_label(translated(subtitle_key), ACCESS_MUTED, 9);
        subtitle->setObjectName(QString::fromStdString(subtitle_key));
        subtitle->setMaximumHeight(subtitle->fontMetrics().lineSpacing() * 2 + 4);
        column->addWidget(subtitle);
        row->addLayout(column, 1);
        return _card(row, 10);
    }

    void pairing_prompt(const std::shared_ptr<PairingConfirmation>& confirmation);
};

void ScreenState::pairing_prompt(const std::shared_ptr<PairingConfirmation>& confirmation)
{
    if (page.isNull()) {
        confirmation->answer(false);
        return;
    }
    velto::VeltoPalette palette = page->palette();
    palette.surface_high = ACCESS_WHITE;
    palette.text = ACCESS_INK;
    palette.accent = ACCESS_BLUE;
    palette.divider = ACCESS_BORDER;

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
    column->addWidget(_icon_box("PHONELINK_LOCK_ROUNDED"), 0, Qt::AlignHCenter);
    QLabel* description = styled_label(translated("activation.pairing_description"), ACCESS_MUTED, 13, false, true);
    description->setObjectName(QStringLiteral("pairing_description"));
    column->addWidget(description);
    QLabel* code = styled_label(QString::fromStdString(confirmation->code()), ACCESS_BLUE, 40, true, true);
    code->setObjectName(QStringLiteral("pairing_code"));
    column->addWidget(code);
    auto* encrypted = new QHBoxLayout;
    encrypted->setSpacing(6);
    encrypted->addStretch(1);
    encrypted->addWidget(velto::make_icon_label("LOCK_ROUNDED", colour(ACCESS_SUCCESS), 16, content));
    QLabel* encrypted_text = styled_label(translated("activation.encrypted"), ACCESS_SUCCESS, 11, true);
    encrypted_text->setWordWrap(false);
    encrypted_text->setObjectName(QStringLiteral("pairing_encrypted"));
    encrypted->addWidget(encrypted_text);
    encrypted->addStretch(1);
    column->addLayout(encrypted);

    auto* dialog = new PageDialog(translated("activation.pairing_title"), content, palette);
    dialog->setProperty("pairing_dialog", true);
    QPointer<PageDialog> dialog_alive(dialog);
    QPointer<Page> page_alive(page);
    auto finish = [page_alive, dialog_alive, confirmation](bool accepted) {
        if (!page_alive.isNull() && !dialog_alive.isNull()) {
            page_alive->close_dialog(dialog_alive);
        }
        confirmation->answer(accepted); // only the first answer counts
        if (!page_alive.isNull()) {
            page_alive->update();
        }
    };
    dialog->add_action(translated("activation.cancel"), [finish] { finish(false); })
        ->setObjectName(QStringLiteral("pairing_cancel"));
    auto* accept = dialog->add_action(
        translated("activation.codes_match"), [finish] { finish(true); }, true);
    accept->setObjectName(QStringLiteral("pairing_accept"));
    if (auto* accept_button = qobject_cast<QPushButton*>(accept)) {
        accept_button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", colour(ACCESS_WHITE), 18));
    }
    page->open_dialog(dialog);
    page->update();

    // When the link server stops waiting, nobody reads an answer any more: close the dialog.
    confirmation->on_settled([page_alive, dialog_alive](PairingConfirmation::State state) {
        if (state != PairingConfirmation::State::Cancelled) {
            return;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [page_alive, dialog_alive] {
                if (!page_alive.isNull() && !dialog_alive.isNull()) {
                    page_alive->close_dialog(dialog_alive);
                    page_alive->update();
                }
            },
            Qt::QueuedConnection);
    });
}

} // namespace

QString format_countdown(std::int64_t remaining_seconds)
{
    const std::int64_t seconds = std::max<std::int64_t>(0, remaining_seconds);
    return QStringLiteral("%1:%2")
        .arg(static_cast<qlonglong>(seconds / 60), 2, 10, QLatin1Char('0'))
        .arg(static_cast<qlonglong>(seconds % 60), 2, 10, QLatin1Char('0'));
}

bool _is_permanent_link_error(const std::exception_ptr& error)
{
    return local_link::is_permanent_link_error(error);
}

namespace {

/// The contact bar: who to ask, the links to the site, the chat and the mail, and the language.
QHBoxLayout* contact_bar(const std::shared_ptr<ScreenState>& state, Page& page)
{
    std::weak_ptr<ScreenState> weak = state;
    auto* contact_row = new QHBoxLayout;
    contact_row->setSpacing(8);
    contact_row->addWidget(_icon_box("SUPPORT_AGENT_ROUNDED"));
    auto* contact_texts = new QVBoxLayout;
    contact_texts->setSpacing(1);
    contact_texts->addWidget(state->keyed_label("activation.contact_title", "contact_title", ACCESS_INK, 13, true));
    contact_texts->addWidget(
        state->keyed_label("activation.contact_description", "contact_description", ACCESS_MUTED, 9));
    contact_row->addLayout(contact_texts, 1);
    struct LinkButton
    {
        const char* icon;
        const char* color;
        const char* tooltip_key;
        const char* url;
        const char* name;
    };
    for (const LinkButton& link :
        { LinkButton { "PUBLIC_ROUNDED", ACCESS_BLUE, "activation.site", OFFICIAL_SITE, "site_button" },
            LinkButton { "CHAT_ROUNDED", ACCESS_SUCCESS, "activation.whatsapp", SUPPORT_WHATSAPP, "chat_button" },
            LinkButton { "MAIL_ROUNDED", ACCESS_BLUE, "activation.email", SUPPORT_EMAIL, "mail_button" } }) {
        QToolButton* button = make_icon_button(link.icon, colour(link.color), state->translated(link.tooltip_key));
        button->setObjectName(QString::fromLatin1(link.name));
        const std::string url = link.url;
        QObject::connect(button, &QToolButton::clicked, button, guarded(page, [weak, url] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            bool opened = false;
            try {
                opened = self->context.open_url(url);
            } catch (...) {
                opened = false;
            }
            if (!opened) {
                screen_logger().error("Could not open URL: %s", url);
            }
        }));
        contact_row->addWidget(button);
    }
    auto* language_column = new QVBoxLayout;
    language_column->setSpacing(2);
    state->language_label = styled_label(state->translated("activation.language"), ACCESS_MUTED, 9);
    state->language_label->setObjectName(QStringLiteral("language_label"));
    language_column->addWidget(state->language_label);
    state->language_dropdown = make_dropdown({ { QStringLiteral("es"), QStringLiteral("Español") },
        { QStringLiteral("en"), QStringLiteral("English") },
        { QStringLiteral("fr"), QStringLiteral("Français") },
        { QStringLiteral("pt-BR"), QStringLiteral("Português (Brasil)") } });
    state->language_dropdown->setObjectName(QStringLiteral("language_dropdown"));
    state->language_dropdown->setFixedWidth(180);
    const int language_index = state->language_dropdown->findData(QString::fromStdString(state->language));
    state->language_dropdown->setCurrentIndex(language_index >= 0 ? language_index : 0);
    language_column->addWidget(state->language_dropdown);
    contact_row->addLayout(language_column);
    return contact_row;
}

/// The public hero: the brand, the heading, what the program promises and the product's name.
QVBoxLayout* hero_panel(const std::shared_ptr<ScreenState>& state)
{
    auto* hero = new QVBoxLayout;
    hero->setSpacing(14);
    auto* brand_row = new QHBoxLayout;
    brand_row->setSpacing(16);
    const QString logo_path = QString::fromStdString(config::get_resource_path({ "assets", "logo.png" }));
    QImage logo;
    if (QFileInfo(logo_path).isFile() && logo.load(logo_path)) {
        auto* mark = new QFrame;
        mark->setObjectName(QStringLiteral("brand_logo"));
        mark->setFixedSize(72, 72);
        mark->setStyleSheet(QStringLiteral(".QFrame { background: %1; border: 1px solid %2; border-radius: 18px; }")
                                .arg(QString::fromLatin1(ACCESS_WHITE), QString::fromLatin1(ACCESS_BORDER)));
        auto* mark_layout = new QVBoxLayout(mark);
        mark_layout->setContentsMargins(5, 5, 5, 5);
        auto* picture = new QLabel(mark);
        picture->setAlignment(Qt::AlignCenter);
        picture->setPixmap(QPixmap::fromImage(logo.scaled(62, 62, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        mark_layout->addWidget(picture);
        brand_row->addWidget(mark);
    } else {
        QFrame* mark = _icon_box("BOLT_ROUNDED", ACCESS_BLUE, 34, 72);
        mark->setObjectName(QStringLiteral("brand_bolt"));
        brand_row->addWidget(mark);
    }
    auto* hero_heading = new QVBoxLayout;
    hero_heading->setSpacing(8);
    hero_heading->addWidget(
        state->badge("activation.hero_badge", "BOLT_ROUNDED", ACCESS_BLUE, "hero_badge"), 0, Qt::AlignLeft);
    hero_heading->addWidget(state->keyed_label("activation.hero_title", "hero_title", ACCESS_INK, 27, true));
    brand_row->addLayout(hero_heading, 1);
    hero->addLayout(brand_row);
    hero->addWidget(state->keyed_label("activation.hero_description", "hero_description", ACCESS_MUTED, 12));
    auto* badge_row = new QHBoxLayout;
    badge_row->setSpacing(8);
    badge_row->addWidget(
        state->badge("activation.local_only", "WIFI_TETHERING_ROUNDED", ACCESS_SUCCESS, "local_badge"));
    badge_row->addWidget(
        state->badge("activation.encrypted_data", "ENHANCED_ENCRYPTION_ROUNDED", ACCESS_BLUE, "encrypted_badge"));
    badge_row->addStretch(1);
    hero->addLayout(badge_row);
    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromLatin1(ACCESS_BORDER)));
    hero->addWidget(divider);
    QLabel* product = make_text(QStringLiteral("QOR Velto Profesional"));
    product->setObjectName(QStringLiteral("hero_product"));
    restyle_label(product, ACCESS_BLUE, 13, true);
    hero->addWidget(product);
    QLabel* tagline = make_text(QStringLiteral("Gestión clara, segura y local para tu negocio."));
    tagline->setObjectName(QStringLiteral("hero_tagline"));
    tagline->setWordWrap(true);
    restyle_label(tagline, ACCESS_MUTED, 11);
    hero->addWidget(tagline);
    return hero;
}

/// The four things the program does, two by two.
QGridLayout* feature_grid(const std::shared_ptr<ScreenState>& state)
{
    auto* features = new QGridLayout;
    features->setSpacing(10);
    features->addWidget(
        state->feature("HANDYMAN_ROUNDED", "activation.feature.workshop_title", "activation.feature.workshop_subtitle"),
        0,
        0);
    features->addWidget(
        state->feature(
            "INVENTORY_2_ROUNDED", "activation.feature.inventory_title", "activation.feature.inventory_subtitle"),
        0,
        1);
    features->addWidget(
        state->feature(
            "ACCOUNT_BALANCE_ROUNDED", "activation.feature.balances_title", "activation.feature.balances_subtitle"),
        1,
        0);
    features->addWidget(
        state->feature(
            "CENTER_FOCUS_STRONG_ROUNDED", "activation.feature.vistrel_title", "activation.feature.vistrel_subtitle"),
        1,
        1);
    return features;
}

/// The private card's column: the code to scan, its status and expiry, and the access button.
QVBoxLayout* qr_panel(const std::shared_ptr<ScreenState>& state)
{
    auto* qr_column = new QVBoxLayout;
    qr_column->setSpacing(10);
    qr_column->addWidget(_icon_box("QR_CODE_SCANNER_ROUNDED", ACCESS_BLUE, 23, 48), 0, Qt::AlignHCenter);
    qr_column->addWidget(state->keyed_label("activation.qr_title", "qr_title", ACCESS_INK, 18, true, true));
    qr_column->addWidget(
        state->keyed_label("activation.qr_description", "qr_description", ACCESS_MUTED, 10, false, true));
    qr_column->addSpacing(2);
    qr_column->addWidget(state->qr_holder, 0, Qt::AlignHCenter);
    qr_column->addWidget(state->status);
    qr_column->addWidget(state->expiry);
    // Centred at the width of the code above it, not stretched across a wide card.
    state->access_button->setMinimumWidth(QR_DISPLAY_SIZE);
    state->access_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    qr_column->addWidget(state->access_button, 0, Qt::AlignHCenter);
    return qr_column;
}

} // namespace

QWidget* ActivationView(Page& page,
    std::shared_ptr<local_link::LinkedDeviceRegistry> device_store,
    std::function<void()> on_authorized,
    const AccessScreenContext& context)
{
    if (!context.preferences) {
        throw RuntimeError("El almacén de preferencias no está disponible");
    }
    auto state = std::make_shared<ScreenState>();
    state->page = &page;
    state->preferences = context.preferences;
    state->context = context;
    if (!state->context.now_unix) {
        state->context.now_unix = [] { return static_cast<std::int64_t>(QDateTime::currentSecsSinceEpoch()); };
    }
    if (!state->context.open_url) {
        state->context.open_url = [](const std::string& url) { return open_url(url); };
    }
    const json::Value stored_language = state->preferences->get("language", json::Value("es"));
    state->language = stored_language.is_string() && !stored_language.as_string().empty() ? stored_language.as_string()
                                                                                          : std::string("es");

    page.set_theme_mode("light");
    page.set_bgcolor(ACCESS_BG);

    const std::shared_ptr<LocalLinkControllerApi> controller = page_link_controller(page);
    state->controller = controller;
    if (!controller) {
        throw RuntimeError("QOR Local Link no está disponible");
    }
    state->device_store = std::move(device_store);
    state->on_authorized = std::move(on_authorized);
    state->activation_token = ++g_next_token;
    page.setProperty(ACTIVATION_TOKEN_PROPERTY, QVariant::fromValue(state->activation_token));

    // The private area's controls.
    state->status = styled_label(state->translated("activation.preparing"), ACCESS_MUTED, 11, false, true);
    state->status->setObjectName(QStringLiteral("status"));
    state->status->setProperty("status_key", QStringLiteral("activation.preparing"));
    state->status->setProperty("status_color", QString::fromLatin1(ACCESS_MUTED));
    state->expiry = styled_label(QString(), ACCESS_MUTED, 10, false, true);
    state->expiry->setObjectName(QStringLiteral("expiry"));
    state->qr_holder = new QFrame;
    state->qr_holder->setObjectName(QStringLiteral("qr_holder"));
    state->qr_holder->setFixedSize(QR_DISPLAY_SIZE, QR_DISPLAY_SIZE);
    state->qr_holder->setStyleSheet(
        QStringLiteral("QFrame#qr_holder { background: %1; border: 1px solid %2; border-radius: 14px; }")
            .arg(QString::fromLatin1(ACCESS_WHITE), QString::fromLatin1(ACCESS_BORDER)));
    auto* holder_layout = new QVBoxLayout(state->qr_holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    holder_layout->setAlignment(Qt::AlignCenter);
    state->show_progress();
    state->access_button = new QPushButton(state->translated("activation.regenerate"));
    state->access_button->setObjectName(QStringLiteral("access_button"));
    state->access_button->setIcon(velto::make_icon("REFRESH_ROUNDED", colour(ACCESS_WHITE), 18));
    state->access_button->setFixedHeight(42);
    state->access_button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; padding: 0 18px; "
                       "font-weight: 600; } QPushButton:disabled { background: #9DB5DA; }")
            .arg(QString::fromLatin1(ACCESS_BLUE), QString::fromLatin1(ACCESS_WHITE)));
    state->access_button->setEnabled(false);

    // The pairing prompt stays registered after the screen is replaced, until another one is.
    std::weak_ptr<ScreenState> weak = state;
    controller->set_pairing_handler(
        [state](std::shared_ptr<PairingConfirmation> confirmation) { state->pairing_prompt(confirmation); });
    QObject::connect(state->access_button, &QPushButton::clicked, state->access_button, guarded(page, [weak] {
        if (auto self = weak.lock()) {
            self->regenerate();
        }
    }));

    // Layout.
    auto* root = new QFrame;
    root->setObjectName(QStringLiteral("activation_view"));
    root->setStyleSheet(
        QStringLiteral("QFrame#activation_view { background: %1; }").arg(QString::fromLatin1(ACCESS_BG)));
    state->root = root;
    new Keeper<ScreenState>(root, state);
    auto* root_column = new QVBoxLayout(root);
    root_column->setContentsMargins(14, 14, 14, 14);
    root_column->setSpacing(14);

    QHBoxLayout* contact_row = contact_bar(state, page);
    root_column->addWidget(_card(contact_row, 10));

    // Body: the public left panel and the private QR card.
    auto* body = new QHBoxLayout;
    body->setSpacing(14);
    body->setAlignment(Qt::AlignTop);
    auto* left = new QVBoxLayout;
    left->setSpacing(12);

    QVBoxLayout* hero = hero_panel(state);
    left->addWidget(_card(hero, 20));

    QGridLayout* features = feature_grid(state);
    left->addLayout(features);
    left->addStretch(1);
    body->addLayout(left, 7);

    QVBoxLayout* qr_column = qr_panel(state);
    auto* qr_card_box = new QVBoxLayout;
    qr_card_box->addWidget(_card(qr_column, 18));
    qr_card_box->addStretch(1);
    body->addLayout(qr_card_box, 5);
    root_column->addLayout(body, 1);

    QObject::connect(
        state->language_dropdown, &QComboBox::currentIndexChanged, state->language_dropdown, guarded(page, [weak](int) {
            if (auto self = weak.lock()) {
                self->language_changed();
            }
        }));

    // A link that is stored but cannot be used is announced before the first code is made.
    // A registry that cannot be read must not leave the window without its lock screen: the offer task
    // reads it again and shows the error card.
    try {
        if (local_link::evaluate_companion_access(*state->device_store).reason == local_link::ACCESS_INVALID_LINK) {
            state->set_status("activation.invalid_link", ACCESS_DANGER);
        }
    } catch (...) {
        screen_logger().exception("Access evaluation failed");
    }

    const auto delay = state->context.timings.start_delay;
    QTimer::singleShot(delay, root, guarded(page, [weak] {
        if (auto self = weak.lock(); self && self->is_newest()) {
            self->create_access_offer();
        }
    }));
    QTimer::singleShot(delay, root, guarded(page, [weak] {
        if (auto self = weak.lock(); self && self->is_newest()) {
            self->start_monitor();
        }
    }));
    return root;
}

} // namespace qor::ui
