/*
 * Builds the screen that links phones to this PC: a status line, a card that shows a pairing QR
 * and a list of linked devices. The handlers share one state object, which watches its widgets
 * through guarded pointers; the controller's callbacks and the button presses hold that object
 * weakly, so an answer that comes after the screen has gone changes nothing in it. The device list
 * is read on a worker, which returns finished texts from which the rows are rebuilt. A press on
 * the offer button asks the controller for an offer, whose payload is saved as a PNG and shown
 * from that file. The wording of rows and status lines comes from plain functions that touch no
 * widget.
 */
#include "ui/views/local_link_view.hpp"

#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "core/app/config.hpp"
#include "core/local_qr.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "ui/i18n.hpp"
#include "ui/link_access.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using velto::VeltoPalette;

// Used when the store has no name or an empty one.
constexpr const char* DEFAULT_OFFER_NAME = "QOR Rarorive Windows";
// Fixed rather than taken from the palette, so the offer button's text looks the same in every
// theme.
constexpr const char* BUTTON_INK = "#05131A";

// A size of 0 or less becomes 13; bold means weight 700 and plain text 400.
void style_text(QLabel* label, const std::string& color, int size = 0, bool bold = false)
{
    // Without a size the text keeps the screen's own.
    velto::set_text_look(label, color, size > 0 ? size : 13, bold ? 700 : 400);
}

// Returns a reference into `palette`, which therefore has to outlive the result. A name other than
// the two tested gives the muted text colour.
const std::string& role(const VeltoPalette& palette, const std::string& name)
{
    if (name == "warning") {
        return palette.warning;
    }
    if (name == "success") {
        return palette.success;
    }
    return palette.text_muted;
}

// A missing value and one that is not an integer both count as 0, so an unexpected sync reply
// reads as nothing to report instead of failing the row.
std::int64_t count_of(const json::Value* value)
{
    if (value == nullptr) {
        return 0;
    }
    if (value->is_int()) {
        return value->as_int();
    }
    return 0;
}

/// Shared by the screen's handlers for as long as the screen lives.
struct LinkScreen : std::enable_shared_from_this<LinkScreen>
{
    // This pointer and the widget pointers below turn null when Qt destroys their object, which is
    // why the methods test them before use.
    QPointer<Page> page;
    /// Read when an offer is made: a store-settings push while the screen is open renames the offer.
    std::shared_ptr<const UserData> user;
    // A copy of its own, so references into it stay valid for as long as this object does.
    VeltoPalette palette;
    std::shared_ptr<LinkControl> controller;
    QPointer<QLabel> status_text;
    QPointer<QWidget> qr_holder;
    QPointer<QVBoxLayout> devices_column;
    QPointer<QWidget> devices_host;
    LoadSequence device_loads;
    // Both are empty until the screen subscribes, so cleanup tests them before calling.
    LinkControl::Unsubscribe unsubscribe_status;
    LinkControl::Unsubscribe unsubscribe_data;

    // A message for a page that is already gone is dropped.
    void notify(const QString& message, const std::string& color)
    {
        if (!page.isNull()) {
            page->show_snack(message, color);
            page->update();
        }
    }

    /// Reads the registry and each active phone's sync state on a worker (they open database sessions),
    /// then rebuilds the rows here; only the newest read is shown.
    void refresh_devices()
    {
        // Without the page or the list there is nowhere to show a result, so no read is started.
        if (devices_column.isNull() || devices_host.isNull() || page.isNull()) {
            return;
        }
        using Rows = std::vector<std::pair<local_link::LinkedDeviceSummary, DeviceRowTexts>>;
        // The worker holds the controller and the result handler a weak reference. A read can thus
        // finish after the screen has closed without keeping the state alive or touching it.
        std::weak_ptr<LinkScreen> weak = weak_from_this();
        run_worker(
            *page,
            devices_host.data(),
            device_loads,
            device_loads.begin(),
            [link = controller]() {
                Rows rows;
                for (const local_link::LinkedDeviceSummary& device : link->list_devices()) {
                    // A revoked phone is not asked for its sync state; device_row_texts takes the
                    // missing value as no conflicts and no groups.
                    const std::optional<json::Value> sync =
                        device.revoked_at ? std::nullopt : link->sync_status(device.mobile_device_id);
                    // The texts are made here on the worker, which leaves only the building of
                    // widgets to show_rows.
                    rows.emplace_back(device, device_row_texts(device, sync));
                }
                return rows;
            },
            [weak](const Rows& rows) {
                if (auto self = weak.lock()) {
                    self->show_rows(rows);
                }
            });
    }

    // Replaces the whole list instead of comparing it with the old one, so rows keep no state of
    // their own between two reads.
    void show_rows(const std::vector<std::pair<local_link::LinkedDeviceSummary, DeviceRowTexts>>& rows)
    {
        if (devices_column.isNull()) {
            return;
        }
        // takeAt only detaches an item, so both the item and its widget have to be freed. The
        // widget goes through deleteLater, which waits for the event loop and so cannot destroy a
        // row in the middle of one of its own events.
        while (QLayoutItem* item = devices_column->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->deleteLater();
            }
            delete item;
        }
        for (const auto& [device, texts] : rows) {
            devices_column->addWidget(device_card(device, texts));
        }
        // The notice sits in the same column as the cards, so the next rebuild clears it like any
        // row.
        if (rows.empty()) {
            QLabel* empty = velto::make_text(QStringLiteral("Todavía no hay dispositivos vinculados."));
            empty->setObjectName(QStringLiteral("devices_empty"));
            style_text(empty, palette.text_muted);
            devices_column->addWidget(empty);
        }
        if (!page.isNull()) {
            page->update();
        }
    }

    // Returns the card without a place in the screen; the caller's layout takes it over when it is
    // added.
    QWidget* device_card(const local_link::LinkedDeviceSummary& device, const DeviceRowTexts& texts)
    {
        auto* row_host = new QWidget;
        auto* row = new QHBoxLayout(row_host);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(velto::velto_icon(
                           texts.icon, texts.active ? palette.success : palette.text_muted, palette, 22, 46, row_host),
            0,
            Qt::AlignVCenter);
        auto* texts_column = new QVBoxLayout;
        texts_column->setSpacing(3);
        QLabel* name = velto::make_text(qs(device.device_name), row_host);
        name->setObjectName(QStringLiteral("device_name"));
        style_text(name, palette.text, 0, true);
        QLabel* seen = velto::make_text(qs(texts.last_seen), row_host);
        seen->setObjectName(QStringLiteral("device_last_seen"));
        style_text(seen, palette.text_muted, 11);
        QLabel* caption = velto::make_text(qs(texts.sync_caption), row_host);
        caption->setObjectName(QStringLiteral("device_sync"));
        // The property names the same case as the colour chosen on the next line, so the two
        // conditions have to stay in step.
        caption->setProperty("role", texts.caption_warns ? QStringLiteral("warning") : QStringLiteral("success"));
        style_text(caption, texts.caption_warns ? palette.warning : palette.success, 11);
        texts_column->addWidget(name);
        texts_column->addWidget(seen);
        texts_column->addWidget(caption);
        row->addLayout(texts_column, 1);
        // The badge's role comes as a name and is turned into a colour of the current palette
        // here, because the texts were made without one.
        QFrame* badge = velto::velto_badge(qs(texts.badge), palette, role(palette, texts.badge_role), {}, row_host);
        badge->setObjectName(QStringLiteral("device_badge"));
        badge->setProperty("badge_text", qs(texts.badge));
        row->addWidget(badge, 0, Qt::AlignVCenter);
        // A revoked phone's button is disabled and drawn muted, as disabled controls look.
        QToolButton* revoke_button = velto::make_icon_button("link_off",
            velto::to_qcolor(texts.active ? palette.danger : palette.text_muted),
            QStringLiteral("Revocar vínculo"),
            row_host,
            20);
        revoke_button->setObjectName(QStringLiteral("device_revoke"));
        revoke_button->setEnabled(texts.active);
        std::weak_ptr<LinkScreen> weak = weak_from_this();
        // Copied because `device` belongs to the worker's result, which is gone by the time the
        // button is pressed.
        const std::string id = device.mobile_device_id;
        // With the button as context the connection ends when its row is rebuilt.
        QObject::connect(revoke_button, &QToolButton::clicked, revoke_button, [weak, id] {
            if (auto self = weak.lock()) {
                self->revoke(id);
            }
        });
        row->addWidget(revoke_button, 0, Qt::AlignVCenter);
        velto::CardOptions options;
        options.padding = 14;
        auto* card = velto::velto_card(row_host, palette, options);
        card->setObjectName(QStringLiteral("device_card"));
        card->setProperty("mobile_device_id", qs(device.mobile_device_id));
        return card;
    }

    // The controller is asked first; the reload and the message follow only if that raised no
    // error.
    void revoke(const std::string& device_id)
    {
        // The list and the page stay as they were; the owner learns why.
        if (page.isNull() || !try_told(*page, { .where = "revoke phone", .color = palette.danger }, [this, &device_id] {
                controller->revoke(device_id);
            })) {
            return;
        }
        // The row is read again from the registry rather than edited in place, so its badge,
        // caption and button change together.
        refresh_devices();
        if (!page.isNull()) {
            page->update();
        }
        notify(QStringLiteral("Vínculo revocado en esta PC."), palette.warning);
    }

    /// The code prompt; it outlives the screen (a pairing after the owner left still asks here).
    static void pairing_prompt(QPointer<Page> page,
        const VeltoPalette& palette,
        const std::weak_ptr<LinkScreen>& weak,
        const std::shared_ptr<local_link::PairingConfirmation>& confirmation)
    {
        // A prompt that cannot be shown counts as a refusal, so the confirmation still gets its
        // answer.
        if (page.isNull()) {
            confirmation->answer(false);
            return;
        }
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setSpacing(10);
        // Shows for example "Pixel · ANDROID" for a device named "Pixel" on the platform
        // "android".
        QLabel* phone =
            velto::make_text(qs(confirmation->device_name() + " · " + text_upper(confirmation->platform())), content);
        phone->setObjectName(QStringLiteral("pairing_phone"));
        style_text(phone, palette.text_muted);
        phone->setAlignment(Qt::AlignHCenter);
        QLabel* code = velto::make_text(qs(confirmation->code()), content);
        code->setObjectName(QStringLiteral("pairing_code"));
        style_text(code, palette.accent, 38, true);
        code->setAlignment(Qt::AlignHCenter);
        QLabel* hint = velto::make_text(QStringLiteral("Este mismo código debe aparecer en el teléfono."), content);
        style_text(hint, palette.text_muted);
        hint->setAlignment(Qt::AlignHCenter);
        column->addWidget(phone);
        column->addWidget(code);
        column->addWidget(hint);
        // Changes a copy, so only this dialog gets the plain surface colour where others use the
        // raised one.
        VeltoPalette dialog_palette = palette;
        dialog_palette.surface_high = palette.surface;
        auto* dialog = new PageDialog(QStringLiteral("Confirma el dispositivo"), content, dialog_palette);
        dialog->setProperty("pairing_dialog", true);
        // The buttons may be pressed after the page or the dialog has gone, so the handler below
        // keeps guarded pointers instead of plain ones.
        QPointer<PageDialog> dialog_alive(dialog);
        QPointer<Page> page_alive(page);
        // Serves both buttons. It closes the dialog first and then answers, and it answers even if
        // the dialog can no longer be closed.
        auto finish = [page_alive, dialog_alive, confirmation, weak](bool accepted) {
            if (!page_alive.isNull() && !dialog_alive.isNull()) {
                page_alive->close_dialog(dialog_alive);
            }
            // False when the pairing was already settled without this press; the list is then not
            // read again, since this press linked no phone.
            const bool settled = confirmation->answer(accepted);
            if (settled && accepted) {
                if (auto self = weak.lock()) {
                    self->refresh_devices();
                }
            }
            if (!page_alive.isNull()) {
                page_alive->update();
            }
        };
        dialog->add_action(QStringLiteral("Cancelar"), [finish] { finish(false); })
            ->setObjectName(QStringLiteral("pairing_cancel"));
        QWidget* accept = dialog->add_action(
            QStringLiteral("Los códigos coinciden"), [finish] { finish(true); }, true);
        accept->setObjectName(QStringLiteral("pairing_accept"));
        // Left open when the link gives up; a later press only closes it (its own pairing is settled).
        page->open_dialog(dialog);
        page->update();
    }

    // Changes only the letters a to z, whatever the locale. The bytes of accented characters in
    // UTF-8 lie outside that range and pass through whole: "ios" becomes "IOS".
    static std::string text_upper(const std::string& text)
    {
        std::string out = text;
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return out;
    }

    // Runs for the controller's status pushes and once directly when the screen opens, so both
    // give the same wording and colour.
    void state_changed(const std::string& status, const std::optional<std::string>& error)
    {
        if (status_text.isNull()) {
            return;
        }
        const auto [line, danger] = link_status_line(status, error);
        status_text->setText(qs(line));
        style_text(status_text, danger ? palette.danger : palette.text_muted);
        status_text->setProperty("role", danger ? QStringLiteral("danger") : QStringLiteral("text_muted"));
        if (!page.isNull()) {
            page->update();
        }
    }

    // The rows are read again because a sync can change a phone's last connection and its counts.
    // The message then takes over the status line and stays there until the next status push or
    // data change writes it.
    void data_changed(const std::set<std::string>& record_types)
    {
        refresh_devices();
        if (status_text.isNull()) {
            return;
        }
        // Counts the kinds of record that changed, not the records: a push with two kinds says "2
        // grupos actualizados" however many records it carried.
        status_text->setText(qs(data_change_line(record_types.size())));
        style_text(status_text, palette.success);
        status_text->setProperty("role", QStringLiteral("success"));
        if (!page.isNull()) {
            page->update();
        }
    }

    // `trigger` is the pressed button, already marked busy by the click handler. It is guarded
    // because the offer may arrive after the button was destroyed.
    void start_and_offer(const QPointer<QWidget>& trigger)
    {
        // Only this interface can make offers. For any other kind of control the cast gives null,
        // and the press ends in a message.
        auto link = std::dynamic_pointer_cast<LocalLinkControllerApi>(controller);
        // Ends the busy state set by the press. Until it has run, the click handler ignores
        // further presses.
        const auto release = [trigger] {
            if (!trigger.isNull()) {
                set_action_busy(trigger.data(), false);
            }
        };
        if (!link) {
            release();
            notify(QStringLiteral("No se pudo crear el vínculo: Local Link no está disponible"), palette.danger);
            return;
        }
        const std::string name =
            user->store_name && !user->store_name->empty() ? *user->store_name : std::string(DEFAULT_OFFER_NAME);
        std::weak_ptr<LinkScreen> weak = weak_from_this();
        link->create_pairing_offer(
            name, [weak, release](std::optional<local_link::AccessOffer> offer, std::exception_ptr error) {
                // Comes before the test of the screen, because the button's state does not depend
                // on whether the screen's state is still there.
                release();
                auto self = weak.lock();
                if (!self || self->page.isNull()) {
                    return;
                }
                const FailureHook failed { .where = "create link",
                    .prefix = QStringLiteral("No se pudo crear el vínculo: "),
                    .color = self->palette.danger };
                (void)try_told(*self->page, failed, [&] {
                    // The error is thrown again inside try_told, so a refused offer and a failure
                    // while showing one, such as a QR that cannot be written, reach the owner
                    // through the same prefixed message.
                    if (error) {
                        std::rethrow_exception(error);
                    }
                    // `offer` is read without a test: a callback without an error has to bring an
                    // offer.
                    self->show_offer(*offer);
                });
            });
    }

    void show_offer(const local_link::AccessOffer& offer)
    {
        // Saved before any widget is touched. If writing fails, the exception leaves here and the
        // area keeps what it showed before.
        const std::string path = _save_qr(offer.qr_payload);
        const DateTime expiry = from_unix_seconds(offer.expires_at);
        // The offset is looked up for the moment of expiry itself, not for now. With an offset of
        // one hour, 14:30:00 UTC is shown as 15:30:00.
        const std::string expires = format_time(expiry + local_utc_offset(expiry), "%H:%M:%S");
        if (qr_holder.isNull()) {
            return;
        }
        auto* column_host = new QWidget;
        auto* column = new QVBoxLayout(column_host);
        column->setSpacing(8);
        auto* frame = new QFrame(column_host);
        frame->setObjectName(QStringLiteral("pairing_qr_frame"));
        frame->setFixedSize(220, 220);
        // The code is read by a camera: dark modules on white in either theme.
        velto::set_panel_look(frame, "#FFFFFF", {}, velto::VeltoRadii::LARGE);
        auto* frame_layout = new QVBoxLayout(frame);
        frame_layout->setContentsMargins(10, 10, 10, 10);
        auto* image = new QLabel(frame);
        image->setObjectName(QStringLiteral("pairing_qr_image"));
        image->setProperty("qr_payload", qs(offer.qr_payload));
        // The 200 is what the 220 frame leaves inside its margins of 10 on each side.
        image->setPixmap(pixmap_from_file(path).scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        image->setAlignment(Qt::AlignCenter);
        frame_layout->addWidget(image);
        column->addWidget(frame, 0, Qt::AlignHCenter);
        QLabel* caption =
            velto::make_text(QStringLiteral("Escanéalo desde QOR Rarorive · vence ") + qs(expires), column_host);
        caption->setObjectName(QStringLiteral("pairing_qr_caption"));
        style_text(caption, palette.text_muted, 11);
        caption->setAlignment(Qt::AlignHCenter);
        column->addWidget(caption);
        QLayout* holder_layout = qr_holder->layout();
        // Clears the placeholder or the previous code. Only now is the new content complete, so
        // the area is never left half built.
        while (QLayoutItem* item = holder_layout->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                widget->deleteLater();
            }
            delete item;
        }
        holder_layout->addWidget(column_host);
        // Has to follow addWidget: the layout can only align a widget it already holds.
        holder_layout->setAlignment(column_host, Qt::AlignCenter);
        if (!page.isNull()) {
            page->update();
        }
    }

    // Ends the two subscriptions. The pairing handler is deliberately not touched, since the code
    // prompt goes on working without this screen.
    void cleanup()
    {
        if (unsubscribe_status) {
            unsubscribe_status();
        }
        if (unsubscribe_data) {
            unsubscribe_data();
        }
    }
};

// Fills the code's area until the first offer replaces it. It has no parent; the layout that
// receives it takes it over.
QWidget* placeholder(const VeltoPalette& palette)
{
    auto* host = new QWidget;
    host->setObjectName(QStringLiteral("pairing_placeholder"));
    auto* column = new QVBoxLayout(host);
    column->setSpacing(12);
    column->addStretch(1);
    column->addWidget(velto::velto_icon("devices", palette.accent, palette, 36, 72, host), 0, Qt::AlignHCenter);
    QLabel* title = velto::make_text(QStringLiteral("Vincula tu iPhone o Android"), host);
    style_text(title, palette.text, 18, true);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* hint = velto::make_text(QStringLiteral("Ambos dispositivos deben estar en la misma red local."), host);
    style_text(hint, palette.text_muted);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addStretch(1);
    return host;
}

} // namespace

// The link is kept on the page, so opening the screen again uses the same one instead of starting
// another.
std::shared_ptr<LinkControl> _controller_for(Page& page)
{
    if (!page.qor_local_link_controller) {
        // A page that start-up did not prepare (tools, tests) gets a link without phones: the screen
        // shows it stopped and an offer explains why it cannot be made.
        page.qor_local_link_controller = page.make_local_link_controller
            ? page.make_local_link_controller()
            : std::make_shared<UnavailableLinkController>();
    }
    return page.qor_local_link_controller;
}

std::string _save_qr(const std::string& payload)
{
    const QImage grey = local_qr::make_qr_image(payload, 10, 4);
    // Thresholding makes each pixel plainly black or white. Other dithering could scatter dots
    // along the edges of the modules.
    const QImage mono = grey.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    const std::string path = config::get_user_data_path({ "LocalLink", "pairing_qr.png" });
    // Drawn straight over the previous code: only the latest offer matters.
    if (!mono.save(qs(path), "PNG")) {
        // When the offer button led here, this text is shown after the prefix set in
        // start_and_offer.
        throw OSError("No se pudo guardar el QR de vinculación: " + path);
    }
    return path;
}

// Works from its arguments alone and touches no widget, which lets the worker call it. Three cases
// compete for the caption: a damaged secret wins over conflicts, and conflicts win over the normal
// text.
DeviceRowTexts device_row_texts(
    const local_link::LinkedDeviceSummary& device, const std::optional<json::Value>& sync_status)
{
    DeviceRowTexts texts;
    texts.active = !device.revoked_at.has_value();
    // Any platform other than exactly "android" gets the iPhone icon.
    texts.icon = device.platform == "android" ? "phone_android" : "phone_iphone";
    if (device.last_seen_at) {
        // The registry keeps UTC; the owner reads the clock on the wall.
        const DateTime local = *device.last_seen_at + local_utc_offset(*device.last_seen_at);
        texts.last_seen = "Última conexión: " + format_time(local, "%d/%m/%Y %H:%M");
    } else {
        texts.last_seen = "Última conexión: Aún sin sincronizar";
    }
    // Both stay 0 for a revoked phone and for a sync state that is missing or not an object.
    std::int64_t conflicts = 0;
    std::int64_t groups = 0;
    if (texts.active && sync_status && sync_status->is_object()) {
        conflicts = count_of(sync_status->find("pendingConflicts"));
        const json::Value* states = sync_status->find("states");
        // The groups are the entries of the "states" array; only their number matters here, not
        // their content.
        groups = states != nullptr && states->is_array() ? static_cast<std::int64_t>(states->as_array().size()) : 0;
    }
    // With 3 conflicts the caption is "3 conflictos requieren revisión" and the badge "3
    // CONFLICTOS", both in the warning colour. The badge then replaces "VINCULADO".
    if (conflicts != 0) {
        texts.sync_caption =
            std::to_string(conflicts) + " conflicto" + (conflicts == 1 ? "" : "s") + " requieren revisión";
        texts.caption_warns = true;
        texts.badge = std::to_string(conflicts) + " CONFLICTOS";
        texts.badge_role = "warning";
    } else {
        // With 4 groups this gives "Sincronización incremental activa · 4 grupos".
        texts.sync_caption = groups != 0 ? "Sincronización incremental activa · " + std::to_string(groups) + " grupos"
                                         : "Listo para la primera sincronización";
        texts.badge = texts.active ? "VINCULADO" : "REVOCADO";
        texts.badge_role = texts.active ? "success" : "text_muted";
    }
    // Runs last so that it replaces the caption chosen above. A revoked phone has no conflicts
    // counted, so its badge stays a muted "REVOCADO" while the caption warns.
    if (!texts.active && device.revoked_reason == local_link::REVOKED_DAMAGED_SECRET) {
        texts.sync_caption = "Secreto de vínculo dañado · vuelve a vincular el móvil";
        texts.caption_warns = true;
    }
    return texts;
}

// The flag beside the text tells the caller to use the danger colour; only "error" sets it.
std::pair<std::string, bool> link_status_line(const std::string& status, const std::optional<std::string>& error)
{
    if (status == "starting") {
        return { "Iniciando servicio local seguro…", false };
    }
    if (status == "running") {
        return { "Disponible en esta red local", false };
    }
    if (status == "stopped") {
        return { "Servicio local detenido", false };
    }
    if (status == "error") {
        // An absent message and an empty one both fall back to the general sentence, so the line
        // is never blank on an error.
        return { error && !error->empty() ? *error : "No se pudo iniciar Local Link", true };
    }
    // A status not known here is shown as it came rather than hidden.
    return { status, false };
}

// Noun and participle change together: 1 gives "1 grupo actualizado" and 3 gives "3 grupos
// actualizados". Zero takes the plural.
std::string data_change_line(std::size_t count)
{
    const bool one = count == 1;
    return "Datos sincronizados desde el móvil · " + std::to_string(count) + " grupo" + (one ? "" : "s")
        + " actualizado" + (one ? "" : "s");
}

namespace {

/// The card with the pairing code's area and the button that shows a code; returns the button.
QPushButton* add_pairing_card(LinkScreen& screen, velto::ResponsiveRow* cards)
{
    const VeltoPalette& palette = screen.palette;
    auto* pairing = new QWidget;
    auto* pairing_column = new QVBoxLayout(pairing);
    pairing_column->setSpacing(12);
    auto* holder = new QWidget(pairing);
    holder->setObjectName(QStringLiteral("qr_area"));
    // The fixed height keeps the card from jumping when the placeholder gives way to the QR frame
    // and its caption.
    holder->setFixedHeight(290);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    QWidget* empty = placeholder(palette);
    holder_layout->addWidget(empty);
    holder_layout->setAlignment(empty, Qt::AlignCenter);
    // show_offer later swaps the content through this pointer and uses the holder's layout without
    // a test, so the holder needs one from the start.
    screen.qr_holder = holder;
    pairing_column->addWidget(holder);
    QPushButton* offer_button = velto::make_button(
        QStringLiteral("Mostrar QR de vinculación"), velto::ButtonKind::Elevated, "qr_code_2", {}, pairing);
    offer_button->setObjectName(QStringLiteral("pairing_offer_button"));
    velto::set_filled_look(offer_button, { palette.accent, BUTTON_INK, 10, 18, 700, {} });
    pairing_column->addWidget(offer_button, 0, Qt::AlignHCenter);
    velto::CardOptions pairing_options;
    pairing_options.padding = 20;
    // These 5 columns and the device card's 7 fill one line of 12 from "lg" upwards; below that
    // each card takes the full width and they stack.
    pairing_options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 5 } };
    cards->add(velto::velto_card(pairing, palette, pairing_options), pairing_options.col);
    return offer_button;
}

/// The card listing the linked phones.
void add_devices_card(LinkScreen& screen, velto::ResponsiveRow* cards)
{
    const VeltoPalette& palette = screen.palette;
    auto* devices = new QWidget;
    auto* devices_layout = new QVBoxLayout(devices);
    devices_layout->setSpacing(10);
    QLabel* devices_title = velto::make_text(QStringLiteral("Tus dispositivos"), devices);
    style_text(devices_title, palette.text, 18, true);
    devices_layout->addWidget(devices_title);
    auto* divider = new QFrame(devices);
    divider->setFixedHeight(1);
    velto::set_fill(divider, palette.divider);
    devices_layout->addWidget(divider);
    auto* scroll = new QScrollArea(devices);
    // Lets the list follow the width of the scroll area instead of keeping its own.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* list_host = new QWidget;
    list_host->setObjectName(QStringLiteral("devices_column"));
    auto* list_column = new QVBoxLayout(list_host);
    list_column->setContentsMargins(0, 0, 0, 0);
    list_column->setSpacing(10);
    // A second host around the list holds the stretch that pushes the rows to the top. Placed in
    // the list's own layout, the stretch would be removed with the rows at the first rebuild.
    auto* list_outer = new QWidget;
    auto* list_outer_layout = new QVBoxLayout(list_outer);
    list_outer_layout->setContentsMargins(0, 0, 0, 0);
    list_outer_layout->addWidget(list_host);
    list_outer_layout->addStretch(1);
    scroll->setWidget(list_outer);
    devices_layout->addWidget(scroll, 1);
    screen.devices_column = list_column;
    screen.devices_host = list_host;
    velto::CardOptions device_options;
    device_options.padding = 20;
    device_options.col = velto::ColumnSpans { { "xs", 12 }, { "lg", 7 } };
    cards->add(velto::velto_card(devices, palette, device_options), device_options.col);
}

} // namespace

// Builds the widgets first and wires the controller afterwards, because the status and data
// handlers write into widgets that the two card builders register in the shared state.
QWidget* LocalLinkView(Page& page, const UserData& user_data)
{
    const ScreenContext context = screen_context(page, user_data, NeedsDatabase::No);
    auto screen = std::make_shared<LinkScreen>();
    screen->page = context.page;
    screen->user = context.user;
    screen->palette = context.palette;
    screen->controller = _controller_for(page);
    const VeltoPalette& palette = screen->palette;

    QWidget* root = velto::screen_root(QStringLiteral("local_link_view"), palette);
    // Narrow windows stack the cards: the screen scrolls rather than squeezing the QR.
    QVBoxLayout* column = velto::scrolling_body(
        root, QStringLiteral("local_link_body"), QMargins(0, 0, 0, 0), QMargins(18, 18, 18, 18), true);
    QWidget* body = column->parentWidget();

    // This first text lasts only until state_changed at the end of this function writes the real
    // status.
    screen->status_text = velto::make_text(QStringLiteral("Preparando vínculo local…"), body);
    screen->status_text->setObjectName(QStringLiteral("link_status"));
    style_text(screen->status_text, palette.text_muted);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    QLabel* title = velto::make_text(QStringLiteral("Dispositivos vinculados"), body);
    style_text(title, palette.text, 24, true);
    titles->addWidget(title);
    titles->addWidget(screen->status_text);
    header->addLayout(titles, 1);
    header->addWidget(
        velto::velto_badge(QStringLiteral("SIN SERVIDOR"), palette, palette.success, "wifi_tethering", body),
        0,
        Qt::AlignTop);
    column->addLayout(header);

    auto* cards = new velto::ResponsiveRow(14, body);
    QPushButton* offer_button = add_pairing_card(*screen, cards);
    add_devices_card(*screen, cards);
    column->addWidget(cards, 1);

    // Wiring, in the fixed order: prompt, status, data changes, cleanup, then the first fill.
    std::weak_ptr<LinkScreen> weak = screen;
    if (auto link = std::dynamic_pointer_cast<LocalLinkControllerApi>(screen->controller)) {
        // Takes copies of the page pointer and the palette, since a pairing may arrive when the
        // screen's own state no longer exists.
        link->set_pairing_handler([page_alive = QPointer<Page>(&page), palette, weak](
                                      std::shared_ptr<local_link::PairingConfirmation> confirmation) {
            // The prompt stays installed after the screen is gone, until another screen installs its own.
            LinkScreen::pairing_prompt(page_alive, palette, weak, confirmation);
        });
    }
    // The callback has to be weak: the screen holds the controller, so a strong reference from the
    // controller back to the screen would keep both alive.
    screen->unsubscribe_status = screen->controller->subscribe_status(
        [weak](const std::string& status, const std::optional<std::string>& error) {
            if (auto self = weak.lock()) {
                self->state_changed(status, error);
            }
        });
    screen->unsubscribe_data = screen->controller->subscribe_data_changes([weak](const std::set<std::string>& kinds) {
        if (auto self = weak.lock()) {
            self->data_changed(kinds);
        }
    });
    // Holds the state strongly, so the unsubscribe functions are still there when the page runs
    // this hook, even if the root has already been destroyed.
    page._qor_active_view_cleanup = [screen] { screen->cleanup(); };
    QObject::connect(offer_button, &QPushButton::clicked, offer_button, [weak, offer_button] {
        if (auto self = weak.lock()) {
            if (!self->page.isNull() && !action_busy(offer_button)) {
                // Busy until the link answers: a second press would make a second code and void the first.
                set_action_busy(offer_button, true);
                // Only guarded or weak references go into the task, so the screen may close before
                // it runs.
                self->page->run_task([weak, button = QPointer<QWidget>(offer_button)] {
                    if (auto alive = weak.lock()) {
                        alive->start_and_offer(button);
                    }
                });
            }
        }
    });
    screen->refresh_devices();
    // Writes the present status directly, so the line is right even if the link never pushes a
    // change.
    screen->state_changed(screen->controller->link_status(), screen->controller->link_error());
    // The screen's state lives as long as its root.
    auto* keeper = new QObject(root);
    // The connection itself owns a reference and gives it up when the root takes its child down.
    // The lambda is mutable because reset changes the captured pointer.
    QObject::connect(keeper, &QObject::destroyed, [screen]() mutable { screen.reset(); });
    return root;
}

} // namespace qor::ui
