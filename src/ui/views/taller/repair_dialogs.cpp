/*
 * Carries out what the user does with one repair on the workshop board: inspect it, show its QR
 * code, message its customer, edit it or delete it. Saving and deleting run on workers that return
 * an optional error text, where no value means success. On success the dialog closes, the board
 * reloads and a message follows; on failure the dialog stays open for another try. The dialogs
 * outlive the calls that open them, so their callbacks hold copies of the row and QPointers to the
 * dialog.
 */
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/local_qr.hpp"
#include "core/support/chat_link.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/labelled_field.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/surfaces.hpp"
#include "ui/views/inspection_viewer.hpp"
#include "ui/views/taller/taller_state.hpp"

namespace qor::ui::taller {

using velto::DropdownOption;
using velto::make_dropdown;
using velto::styled_text;

// ---------------------------------------------------------------------------------------------------------
// Inspection viewer

void TallerState::open_vistrel(const RepairRow& equipo)
{
    // The viewer is created without a parent; adding it to the column below hands it to `content`,
    // which then owns it.
    QWidget* viewer = make_inspection_viewer(*page, user, equipo.id);
    auto* content = new QWidget;
    content->setFixedSize(fitted(*page, { 1050, 700 }));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(viewer, 1);
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.info),
        0,
        Qt::AlignRight);
    auto* dialog = new PageDialog({}, content, palette);
    dialog->setObjectName(QStringLiteral("vistrel_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cerrar"), [this, alive] {
        // The viewer's cleanup unsubscribes it; its failure must not keep the dialog open.
        page->run_active_view_cleanup();
        // Emptied so the page cannot run this cleanup again after the viewer is gone. The cleanup
        // runs before the dialog closes, while the viewer still exists.
        page->_qor_active_view_cleanup = nullptr;
        velto::close_screen_dialog(*page, alive);
    });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Record QR

void TallerState::open_qr_dialog(const RepairRow& equipo)
{
    velto::LocalIdDialog request;
    try {
        // Built before anything else is filled in, because an id that cannot be encoded must stop
        // here, before it reaches the file name. The exception is reported and no dialog opens.
        request.code = local_qr::build_local_record_uri("equipment", equipo.id);
    } catch (...) {
        page->report_exception(std::current_exception(), "local identifier");
        return;
    }
    request.folder = qrs_dir;
    request.record_id = equipo.id;
    // The id is a UUID once the code is built, so it is safe as a file name.
    request.file_name = "qr_taller_" + equipo.id + ".png";
    request.title = QStringLiteral("Identificador local del equipo");
    request.note = QStringLiteral("Este QR no requiere Internet ni abre una página web.");
    request.note_color = "grey";
    request.copy_text = QStringLiteral("Copiar código");
    request.copied_message = QStringLiteral("Código local copiado");
    request.copied_color = "green";
    // The request is moved from here, so its fields must not be read after this call.
    velto::open_local_id_dialog(*page, root.data(), worker_pool(), palette, std::move(request));
}

// ---------------------------------------------------------------------------------------------------------
// Status message

void TallerState::send_whatsapp(const RepairRow& equipo)
{
    // Without a phone number there is nobody to address, so this stops before a message or link is
    // built.
    if (equipo.telefonoCliente.empty()) {
        velto::show_message(*page, source_text(QStringLiteral("Este cliente no tiene teléfono")), "red");
        return;
    }
    // Uses the template held in memory, not the stored one, so an edit made in the template dialog
    // applies to the very next message.
    const std::string message = business::whatsapp_status_message(whatsapp_template, equipo, currency);
    // The number is converted for the link alone; the row keeps it as it was typed.
    const std::string link = chat_link::build_chat_link(business::whatsapp_phone(equipo.telefonoCliente), message);
    (void)open_url(link); // the user sends from the browser; whether it opened is not tracked
}

void TallerState::open_template_dialog()
{
    const std::string stored = page->storage_text(business::TEMPLATE_STORAGE_KEY);
    auto* hint =
        styled_text(QStringLiteral("Usa estas variables: {cliente}, {equipo}, {estado}, {precio}"), "grey", 12, false);
    hint->setWordWrap(true);
    auto* label = styled_text(QStringLiteral("Plantilla de Mensaje"), palette.text_muted, 12, false);
    // The stored template wins over the one in memory; an empty stored text counts as none.
    auto* field = new QPlainTextEdit(qs(stored.empty() ? whatsapp_template : stored));
    field->setObjectName(QStringLiteral("template_text"));
    field->setFixedHeight(150);
    auto* dialog =
        new PageDialog(QStringLiteral("Configurar Mensaje WhatsApp"), column_box(500, { hint, label, field }), palette);
    dialog->setObjectName(QStringLiteral("template_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // The field belongs to the dialog, so the save action watches it through a QPointer and does
    // nothing once it is gone.
    QPointer<QPlainTextEdit> text(field);
    dialog->add_action(
        QStringLiteral("Guardar"),
        [this, alive, text] {
            if (text.isNull()) {
                return;
            }
            // Memory is updated before storage. If the write throws, the new template is already
            // in use, the dialog stays open and no confirmation is shown.
            whatsapp_template = ss(text->toPlainText());
            page->client_storage().set(business::TEMPLATE_STORAGE_KEY, json::Value(whatsapp_template));
            velto::close_screen_dialog(*page, alive);
            velto::show_message(*page, source_text(QStringLiteral("Plantilla guardada!")), "green");
        },
        true);
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// ---------------------------------------------------------------------------------------------------------
// Edit and deletion

void TallerState::open_edit_dialog(const RepairRow& equipo)
{
    // Builds the choices from the known statuses, then makes sure the row's own status is among
    // them so that it can be preselected.
    std::vector<DropdownOption> statuses;
    for (const auto status : business::REPAIR_STATUSES) {
        statuses.push_back({ qs(std::string(status)), {} });
    }
    if (std::ranges::find(business::REPAIR_STATUSES, equipo.estado) == business::REPAIR_STATUSES.end()) {
        statuses.push_back({ qs(equipo.estado), {} }); // an unknown stored status is kept unless changed
    }
    // Statuses are stored in Spanish: the options show them translated, their values stay as stored.
    for (auto& option : statuses) {
        option.text = option.value;
    }
    auto* t_estado = make_dropdown(statuses);
    t_estado->setObjectName(QStringLiteral("edit_estado"));
    // Looked up by stored value, because the visible text may be translated. A status outside the
    // known list was appended above, so it is found as the last option, and saving without
    // touching the dropdown writes it back unchanged.
    t_estado->setCurrentIndex(t_estado->findData(qs(equipo.estado)));
    auto* estado_label = styled_text(QStringLiteral("Estado Actual"), palette.text_muted, 12, false);
    QFrame* divider = velto::divider_line(palette);

    const velto::LabelledField cliente = velto::labelled_field(QStringLiteral("Cliente"), qs(equipo.nombreCliente));
    const velto::LabelledField telefono = velto::labelled_field(QStringLiteral("Teléfono"), qs(equipo.telefonoCliente));
    const velto::LabelledField falla = velto::labelled_field(QStringLiteral("Falla Reportada"), qs(equipo.falla));
    const velto::LabelledField precio =
        velto::labelled_field(source_text(QStringLiteral("Precio (")) + qs(currency) + QStringLiteral(")"),
            qs(business::price_field_text(equipo.precio)),
            qs(currency));
    QLineEdit* t_cliente = cliente.edit;
    QLineEdit* t_telefono = telefono.edit;
    QLineEdit* t_falla = falla.edit;
    QLineEdit* t_precio = precio.edit;
    // The hint only suggests a keyboard layout on touch devices and does not restrict typing. The
    // price travels on as raw text, so this dialog does not check that it is a number.
    t_precio->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    t_cliente->setObjectName(QStringLiteral("edit_cliente"));
    t_telefono->setObjectName(QStringLiteral("edit_telefono"));
    t_falla->setObjectName(QStringLiteral("edit_falla"));
    t_precio->setObjectName(QStringLiteral("edit_precio"));
    auto* notas_label = styled_text(QStringLiteral("Notas Técnicas"), palette.text_muted, 12, false);
    auto* t_notas = new QPlainTextEdit(qs(equipo.notasTecnicas));
    t_notas->setObjectName(QStringLiteral("edit_notas"));
    t_notas->setFixedHeight(90);
    auto* lock_note = styled_text(
        QStringLiteral("Bloqueo del equipo no disponible; se conserva el guardado."), palette.warning, 12, true);
    lock_note->setObjectName(QStringLiteral("edit_lock_unavailable"));
    lock_note->setWordWrap(true);
    // Hidden until the lock check started below reports back, so the note does not flash up for
    // repairs whose lock is available.
    lock_note->hide();

    auto* names = new QWidget;
    auto* names_row = new QHBoxLayout(names);
    names_row->setContentsMargins(0, 0, 0, 0);
    names_row->addWidget(cliente.field);
    names_row->addWidget(telefono.field);
    auto* content = column_box(
        500, { estado_label, t_estado, lock_note, divider, names, falla.field, precio.field, notas_label, t_notas });
    auto* dialog = new PageDialog(source_text(QStringLiteral("Editar: ")) + qs(equipo.modelo), content, palette);
    dialog->setObjectName(QStringLiteral("edit_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(*page, alive); });
    // The field pointers are raw because the fields live inside the dialog; they may be read only
    // after `alive` has been tested. The captured `equipo` is the row as it was when the dialog
    // opened.
    QWidget* save = dialog->add_action(
        QStringLiteral("Guardar Cambios"),
        [this, alive, equipo, t_estado, t_cliente, t_telefono, t_falla, t_precio, t_notas](QWidget* button) {
            if (alive.isNull()) {
                return;
            }
            // Filled by position, and the six values after the row are all strings, so two swapped
            // lines would compile and save text under the wrong field. Keep the order of
            // RepairEdit's members.
            business::RepairEdit edit { equipo,
                ss(t_estado->currentData().toString()),
                ss(t_cliente->text()),
                ss(t_telefono->text()),
                ss(t_falla->text()),
                ss(t_precio->text()),
                ss(t_notas->toPlainText()) };
            save_edit(button, alive, edit);
        },
        true);
    save->setObjectName(QStringLiteral("edit_save"));
    // Runs beside the dialog instead of delaying it: the user can already type while the lock is
    // checked. The label is watched because the dialog may be closed before the answer arrives.
    run_task(
        [database = database, id = equipo.id] { return business::repair_lock_unavailable(database->SessionLocal, id); },
        [lock = QPointer<QLabel>(lock_note)](bool unavailable) {
            if (!lock.isNull()) {
                lock->setVisible(unavailable);
            }
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

// The worker takes its own copy of `edit`, along with the database and ledger handles, so closing
// the dialog during the save does not disturb it.
void TallerState::save_edit(QWidget* button, const QPointer<PageDialog>& alive, const business::RepairEdit& edit)
{
    run_action(
        *page,
        root.data(),
        button,
        [database = database, ledger = ledger_service, edit]() -> std::optional<std::string> {
            // Failures are turned into text on the worker and returned as the result, so the
            // completion handles both outcomes in one place. Anything not derived from
            // std::exception still leaves the lambda.
            try {
                business::save_repair_edit(database->SessionLocal, *ledger, edit);
                return std::nullopt;
            } catch (const std::exception& e) {
                return owner_failure("save repair edit", e);
            }
        },
        [this, alive](const std::optional<std::string>& error) {
            if (error) {
                // The dialog stays open with what was typed, so it can be corrected and saved again.
                std::cout << *error << std::endl;
                velto::show_message(*page, source_text(qs(*error)), palette.danger);
                return;
            }
            // The dialog is closed first, then the board is reloaded, because its cards still show
            // the values from before the edit.
            velto::close_screen_dialog(*page, alive);
            run_load_data();
            velto::show_message(*page, source_text(QStringLiteral("Datos actualizados")), "green");
        });
}

// Asks for confirmation first; nothing is deleted until the confirm button runs the callback. That
// button is also the trigger of the run.
void TallerState::delete_equipo(const RepairRow& equipo)
{
    velto::DeleteConfirmation texts;
    texts.title = QStringLiteral("¿Eliminar Equipo?");
    texts.message = QStringLiteral("Esta acción moverá el equipo a la papelera.");
    texts.cancel_text = QStringLiteral("No");
    texts.confirm_text = QStringLiteral("Sí, Eliminar");
    texts.confirm_color = "red";
    texts.width = 380;
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [this, equipo](QWidget* button, const QPointer<PageDialog>& alive) {
            run_action(
                *page,
                root.data(),
                button,
                [database = database, equipo]() -> std::optional<std::string> {
                    try {
                        // A soft delete: as the confirmation text says, the repair goes to the
                        // trash. The worker receives the whole row as it stood when the dialog was
                        // created.
                        business::soft_delete_repair(database->SessionLocal, equipo);
                        return std::nullopt;
                    } catch (const std::exception& e) {
                        return owner_failure("delete repair", e);
                    }
                },
                [this, alive, id = equipo.id](const std::optional<std::string>& error) {
                    // On failure the row stays on the board and the confirmation stays open, so
                    // the user can try again or cancel.
                    if (error) {
                        velto::show_message(*page, source_text(qs(*error)), palette.danger);
                        return;
                    }
                    velto::close_screen_dialog(*page, alive);
                    drop_row(id); // gone from the board at once; the reload confirms it
                    run_load_data();
                    velto::show_message(*page, source_text(QStringLiteral("Equipo eliminado")), "red");
                });
        });
    // delete_confirmation only builds the dialog; this call shows it over the board.
    velto::open_screen_dialog(*page, root.data(), dialog);
}

} // namespace qor::ui::taller
