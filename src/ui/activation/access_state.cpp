/*
 * Obtains access codes, shows them as QR images and waits for a phone to unlock the session. An
 * attempt runs through create_access_offer, which evaluates the stored links, asks the controller
 * for an unlock or a pairing offer and ends in show_offer or the error card. Beside it a timer
 * polls the controller, updates the countdown and, once unlocked, schedules on_authorized.
 * Callbacks can outlive the widgets, so widgets are held by QPointer and tested before use, and a
 * token on the page tells whether this screen is still the newest. The state must be owned by a
 * shared_ptr, since its callbacks capture shared_from_this.
 */
#include "ui/activation/access_state.hpp"

#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "core/local_link/controller.hpp"
#include "core/local_qr.hpp"
#include "core/support/errors.hpp"
#include "ui/activation/access_parts.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui::access {

using local_link::CompanionAccess;

namespace {

/// What the error card says: the cause the screen knows, and the network only when it is the cause.
struct ErrorTexts
{
    // The status and hint are translation keys, not texts; the caller translates them. The three
    // pointers refer to string literals, so the struct can be returned by value.
    const char* status;
    const char* hint;
    const char* icon;
};

ErrorTexts error_texts(const std::exception_ptr& error)
{
    // Rethrowing is the way to learn the type held by an exception_ptr. A null pointer throws
    // nothing and falls through to the general retry texts, as an unrecognised type does.
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const local_link::NoLanAddressError&) {
        return { "activation.error_status", "activation.error_hint", "WIFI_OFF_ROUNDED" };
    } catch (const StoredLinksUnavailableError&) {
        return { "activation.link_error_status", "activation.link_error_hint", "KEY_OFF_ROUNDED" };
    } catch (...) {
        // Any other cause: neither the network nor the link is blamed.
    }
    return { "activation.retry_status", "activation.retry_hint", "ERROR_OUTLINE_ROUNDED" };
}

/// True when no phone is linked and the latest revocation was the program's own, of a damaged secret:
/// the pairing code then repairs that link.
bool last_link_was_broken(const std::vector<local_link::LinkedDeviceSummary>& devices)
{
    // A single device that is not revoked settles the answer as false. Otherwise the newest
    // revocation decides: with a damaged secret at time 200 and another reason at 100 the result
    // is true, with the times swapped it is false. An empty list gives false.
    const local_link::LinkedDeviceSummary* latest = nullptr;
    for (const local_link::LinkedDeviceSummary& device : devices) {
        if (!device.revoked_at.has_value()) {
            return false;
        }
        if (latest == nullptr || *device.revoked_at > *latest->revoked_at) {
            latest = &device;
        }
    }
    return latest != nullptr && latest->revoked_reason == local_link::REVOKED_DAMAGED_SECRET;
}

} // namespace

QString ScreenState::translated(std::string_view key, const TextValues& values) const
{
    return QString::fromStdString(preferences::tr(key, language, values));
}

std::shared_ptr<LocalLinkControllerApi> ScreenState::link() const
{
    // The returned pointer keeps the controller alive for the duration of the caller's use. When
    // the controller is gone this throws, so callers need a surrounding catch, as
    // create_access_offer and the timer handler around monitor_tick have.
    auto held = controller.lock();
    if (!held) {
        throw RuntimeError("QOR Local Link no está disponible");
    }
    return held;
}

bool ScreenState::is_newest() const
{
    // A newer screen puts its own token in the property, after which this comparison fails for
    // good and pending callbacks of this state give up.
    return !page.isNull() && page->property(ACTIVATION_TOKEN_PROPERTY).toULongLong() == activation_token;
}

void ScreenState::update_page() const
{
    if (!page.isNull()) {
        page->update();
    }
}

void ScreenState::set_status(std::string key, const char* color, TextValues values)
{
    // Key and values are stored even when the label is gone or not built yet, because
    // language_changed renders the status again from them.
    status_key = std::move(key);
    status_values = std::move(values);
    if (!status.isNull()) {
        status->setText(translated(status_key, status_values));
        restyle_label(status, color, 11);
        status->setProperty("status_key", QString::fromStdString(status_key));
        status->setProperty("status_color", QString::fromLatin1(color));
    }
}

void ScreenState::set_qr_content(QWidget* content)
{
    // Takes ownership of the content in both cases: without a holder it is deleted here, otherwise
    // the holder's layout adopts it. The layout is cleared first, so ring, code and error card
    // replace one another instead of piling up.
    if (qr_holder.isNull()) {
        delete content;
        return;
    }
    velto::clear_layout(qr_holder->layout());
    qr_holder->layout()->addWidget(content);
    qr_holder->layout()->setAlignment(content, Qt::AlignCenter);
}

void ScreenState::show_progress()
{
    auto* ring = new velto::BusyRing(34, colour(ACCESS_BLUE));
    ring->setObjectName(QStringLiteral("qr_progress"));
    set_qr_content(ring);
}

void ScreenState::set_button_enabled(bool enabled)
{
    if (!access_button.isNull()) {
        access_button->setEnabled(enabled);
    }
}

int ScreenState::discard_unusable_links()
{
    // Counts just the links revoked by this loop. Reading a link is the test: a success or a
    // failure that may pass leaves it alone, and a permanent failure revokes it, so a temporary
    // fault of the data protection does not cost the user a pairing.
    int discarded = 0;
    for (const local_link::LinkedDeviceSummary& device : device_store->list_devices()) {
        if (device.revoked_at.has_value()) {
            continue;
        }
        try {
            (void)device_store->get_active_link(device.mobile_device_id);
        } catch (const std::exception&) {
            // The error is classified inside the handler because current_exception returns the
            // caught error only while it is being handled.
            if (local_link::is_permanent_link_error(std::current_exception())) {
                device_store->revoke(device.mobile_device_id);
                ++discarded;
            }
        }
    }
    return discarded;
}

void ScreenState::show_error(const std::exception_ptr& error)
{
    // The two handlers exist only to get a message for the log; an exception that does not derive
    // from std::exception has no what() to report.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& failure) {
            screen_logger().error("Activation offer failed: %s", failure.what());
        } catch (...) {
            screen_logger().error("Activation offer failed: %s", "unknown error");
        }
    }
    const ErrorTexts texts = error_texts(error);
    set_status(texts.status, ACCESS_DANGER);
    // create_access_offer disabled the button for the attempt; without this the user could not ask
    // for another code after a failure.
    set_button_enabled(true);
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("error_card"));
    auto* column = new QVBoxLayout(card);
    column->setSpacing(8);
    column->addStretch(1);
    column->addWidget(velto::make_icon_label(texts.icon, colour(ACCESS_DANGER), 34, card), 0, Qt::AlignCenter);
    QLabel* title = styled_label(translated("activation.error_title"), ACCESS_INK, 13, true, true);
    title->setObjectName(QStringLiteral("error_title"));
    column->addWidget(title);
    QLabel* hint = styled_label(translated(texts.hint), ACCESS_MUTED, 10, false, true);
    hint->setObjectName(QStringLiteral("error_hint"));
    column->addWidget(hint);
    column->addStretch(1);
    set_qr_content(card);
    update_page();
}

void ScreenState::fail_attempt(const std::exception_ptr& error)
{
    try {
        // Thrown again so that the logger is called while the error is being handled. The error
        // must not be null, since rethrowing a null exception_ptr is undefined; the offer callback
        // therefore puts an error of its own in place of a missing one.
        std::rethrow_exception(error);
    } catch (...) {
        screen_logger().exception("Activation QR generation failed");
    }
    show_error(error);
}

void ScreenState::show_offer(const AccessOffer& offer, const std::string& instruction_key)
{
    const std::string base64 = local_qr::make_access_qr_base64(offer.qr_payload);
    // Unix seconds, the unit of context.now_unix. The running monitor reads this field at each
    // tick, so a new code restarts the countdown without touching the timer.
    expires_at = offer.expires_at;
    QImage image;
    if (!image.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG")) {
        // The offer callback catches this and shows the error card, so an undecodable image does
        // not leave the progress ring turning.
        throw RuntimeError("No se pudo mostrar la imagen del QR");
    }
    // 218 - 20 = 198 pixels, which leaves room for the frame's margin of 10 on each side.
    constexpr int side = QR_DISPLAY_SIZE - 20;
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("qr_frame"));
    velto::set_box_look(frame, { .fill = ACCESS_WHITE, .radius = 12 });
    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(10, 10, 10, 10);
    auto* picture = new QLabel(frame);
    picture->setObjectName(QStringLiteral("qr_image"));
    picture->setFixedSize(side, side);
    picture->setAlignment(Qt::AlignCenter);
    // The fast transformation does not smooth, so the edges between dark and light modules stay
    // sharp for the phone's camera.
    picture->setPixmap(QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation)));
    picture->setProperty("qr_payload", QString::fromStdString(offer.qr_payload));
    frame_layout->addWidget(picture);
    set_qr_content(frame);
    set_status(instruction_key, ACCESS_INK);
    set_button_enabled(true);
    update_page();
}

void ScreenState::create_access_offer()
{
    // Disabled for the whole attempt, which also makes regenerate refuse a second one until
    // show_offer or show_error enables the button again.
    set_button_enabled(false);
    set_status("activation.creating", ACCESS_MUTED);
    show_progress();
    update_page();
    try {
        CompanionAccess access = local_link::evaluate_companion_access(*device_store);
        bool repaired_invalid_link = access.reason == local_link::ACCESS_INVALID_LINK;
        if (repaired_invalid_link) {
            // The registry may have revoked a broken link itself while it was being looked at.
            const int discarded = discard_unusable_links();
            // Evaluated again because the links may have changed since the first look. The attempt
            // fails only if nothing was discarded here and the result is still an invalid link;
            // after a discard it goes on, with an unlock offer if the second result is authorised
            // and a pairing offer otherwise.
            access = local_link::evaluate_companion_access(*device_store);
            if (discarded == 0 && access.reason == local_link::ACCESS_INVALID_LINK) {
                throw StoredLinksUnavailableError();
            }
        }
        if (!is_newest()) {
            // A newer access screen owns the controller's offers now: asking for one here would
            // replace the newer screen's code with one that nobody shows.
            return;
        }
        const bool unlock = access.reason == local_link::ACCESS_AUTHORIZED;
        // The registry revokes a link whose secret it finds damaged as soon as it looks at it (the
        // screen's first evaluation may have done so): that pairing repairs the link too.
        if (!unlock && !repaired_invalid_link) {
            repaired_invalid_link = last_link_was_broken(device_store->list_devices());
        }
        // Unlocking takes precedence over repair: if a broken link was discarded but access is now
        // authorised, the user is told to open, not to pair again.
        std::string instruction_key = unlock ? "activation.instruction_open"
            : repaired_invalid_link          ? "activation.instruction_repair"
                                             : "activation.instruction_pair";
        // The callback holds a strong reference, so the state survives until the controller
        // answers, even if the screen's widgets are destroyed meanwhile.
        auto done = [self = shared_from_this(), instruction_key](
                        std::optional<AccessOffer> offer, std::exception_ptr error) {
            if (!self->is_newest()) {
                return; // the screen was replaced while the offer was being made: its code is not shown
            }
            if (error || !offer) {
                // An answer with neither offer nor error counts as a failure and gets an error of
                // its own, because fail_attempt needs one to rethrow.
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
        // Catches what is thrown before or while the offer is requested, including a missing
        // controller from link(). Later failures arrive through the callback's error argument.
        fail_attempt(std::current_exception());
    }
}

void ScreenState::regenerate()
{
    // The disabled button doubles as the busy flag: a call during a running attempt is dropped.
    if (access_button.isNull() || !access_button->isEnabled()) {
        return;
    }
    // Disabled before the task is handed to the page, so a second click cannot queue another
    // attempt before create_access_offer starts.
    access_button->setEnabled(false);
    update_page();
    if (!page.isNull()) {
        page->run_task([self = shared_from_this()] { self->create_access_offer(); });
    }
}

void ScreenState::monitor_tick()
{
    if (link()->session_unlocked()) {
        // Set before the pause so that start_monitor refuses to begin polling again while the
        // authorisation is pending.
        completed = true;
        set_status("activation.confirmed", ACCESS_SUCCESS);
        update_page();
        stop_monitor();
        // The receiver bounds the life of the delayed call: if the page is destroyed during the
        // pause, Qt drops it. Without a page the application object takes that part.
        QObject* receiver = page.isNull() ? static_cast<QObject*>(QCoreApplication::instance()) : page.data();
        QTimer::singleShot(context_timings().confirm_pause, receiver, [self = shared_from_this()] {
            // This runs later from the event loop, outside the try block of the timer handler, so
            // it has to catch its own errors.
            try {
                self->on_authorized();
            } catch (...) {
                screen_logger().exception("Access authorisation failed");
            }
        });
        return;
    }
    // Zero means that no code has been shown yet, and the expiry label is left as it is.
    if (expires_at != 0 && !expiry.isNull()) {
        // With expires_at 1000 and the clock at 905, 95 seconds remain and the label shows
        // "01:35". From 1000 on the value stays at 0 and the expired text appears in the warning
        // colour; the tick does not request a new code.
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
    // Lets the monitor of a replaced screen end itself at its next tick.
    if (completed || !is_newest()) {
        stop_monitor();
    }
}

const AccessScreenTimings& ScreenState::context_timings() const
{
    return context.timings;
}

void ScreenState::start_monitor()
{
    if (completed || !is_newest() || root.isNull()) {
        return;
    }
    // As a child of root the timer is destroyed with the screen. Call this once per screen, since
    // stop_monitor reaches only the timer stored in monitor.
    auto* timer = new QTimer(root);
    timer->setObjectName(QStringLiteral("activation_monitor"));
    timer->setInterval(context.timings.monitor_period);
    // The weak reference keeps the timer from prolonging the state's life. Exceptions are caught
    // here because they must not travel through Qt's event dispatch.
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

void ScreenState::stop_monitor()
{
    if (!monitor.isNull()) {
        monitor->stop();
        // Deletion is deferred because monitor_tick calls this from within the timer's own timeout
        // signal.
        monitor->deleteLater();
    }
}

void ScreenState::language_changed()
{
    if (language_dropdown.isNull()) {
        return;
    }
    std::string code = language_dropdown->currentData().toString().toStdString();
    // Assigned before the save and the relabelling, as translated() reads this field. An entry
    // without data selects Spanish.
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
        // Only the text changes, the colour stays. The countdown label is not handled here: while
        // a code is counted down, the next monitor tick writes it in the new language.
        status->setText(translated(status_key, status_values));
    }
    update_page();
    if (not_saved) {
        std::rethrow_exception(not_saved);
    }
}

void ScreenState::set_badge_text(QFrame* badge, const std::string& key)
{
    // A badge destroyed since it was registered arrives as null, because its QPointer has been
    // cleared.
    if (badge == nullptr) {
        return;
    }
    // The text is the last control of the badge's row; anything else keeps its text.
    if (auto* text = badge->findChild<QLabel*>(QStringLiteral("badge_text"))) {
        text->setText(translated(key));
    }
}

QFrame* ScreenState::badge(const std::string& key, std::string_view icon, const char* color, const char* name)
{
    QFrame* frame = velto::rounded_frame(colour("#F8FAFD"), colour(ACCESS_BORDER), 18);
    frame->setObjectName(QString::fromLatin1(name));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(6);
    row->addWidget(velto::make_icon_label(icon, colour(color), 15, frame));
    QLabel* text = styled_label(translated(key), ACCESS_INK, 10, true);
    // styled_label turns wrapping on; a badge stays on one line, and the Maximum policy below
    // keeps the frame from growing wider than its content.
    text->setWordWrap(false);
    text->setObjectName(QStringLiteral("badge_text"));
    row->addWidget(text);
    frame->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Registered with its key so that language_changed can translate it again.
    badges.emplace_back(frame, key);
    return frame;
}

QLabel* ScreenState::keyed_label(
    const std::string& key, const char* name, const char* color, int size, bool bold, bool centred)
{
    QLabel* label = styled_label(translated(key), color, size, bold, centred);
    label->setObjectName(QString::fromLatin1(name));
    // The list holds a QPointer, so the label may be destroyed at any time without being removed
    // from it.
    keyed_labels.emplace_back(label, key);
    return label;
}

QFrame* ScreenState::feature(std::string_view icon, const std::string& title_key, const std::string& subtitle_key)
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
    // Limits the subtitle to two lines and 4 pixels of slack: a line spacing of 12 gives 28
    // pixels. Longer translations are cut off instead of stretching the card.
    subtitle->setMaximumHeight(subtitle->fontMetrics().lineSpacing() * 2 + 4);
    column->addWidget(subtitle);
    row->addLayout(column, 1);
    return _card(row, 10);
}

void ScreenState::pairing_prompt(const std::shared_ptr<PairingConfirmation>& confirmation)
{
    // With no page nobody can compare the codes, so the pairing is refused at once instead of
    // waiting for an answer.
    if (page.isNull()) {
        confirmation->answer(false);
        return;
    }
    // A local copy: the light colours of the access screen apply to this dialog alone and the
    // page's own palette is unchanged.
    velto::VeltoPalette palette = page->palette();
    palette.surface_high = ACCESS_WHITE;
    palette.text = ACCESS_INK;
    palette.accent = ACCESS_BLUE;
    palette.divider = ACCESS_BORDER;

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(14);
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
    dialog->set_title_icon(_icon_box("PHONELINK_LOCK_ROUNDED"));
    dialog->setProperty("pairing_dialog", true);
    // The buttons' handlers may run after the page or the dialog is gone, so they hold guarded
    // pointers and not raw ones.
    QPointer<PageDialog> dialog_alive(dialog);
    QPointer<Page> page_alive(page);
    // Shared by both buttons, which differ only in the answer they pass. The answer is given even
    // when page or dialog no longer exists, so the pairing does not stay undecided.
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
    // The icon is an extra: if the action is not a QPushButton, it works without one.
    if (auto* accept_button = qobject_cast<QPushButton*>(accept)) {
        accept_button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", colour(ACCESS_WHITE), 18));
    }
    // A cancellation by the link leaves the dialog open: the user closes it with either button, which
    // then only closes it, since each dialog answers its own pairing and a settled one takes no answer.
    page->open_dialog(dialog);
    page->update();
}

} // namespace qor::ui::access
