#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <exception>

#include "core/hardware/printer_manager.hpp"
#include "core/support/time.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/data_text.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/views/recepcion/intake_state.hpp"
#include "ui/views/recepcion/recepcion_view.hpp"

namespace qor::ui::intake_parts {

namespace {

/// What the form holds when the save starts: everything the worker needs, read on the UI thread.
struct IntakeDraft
{
    business::IntakeForm form;
    std::vector<std::string> photos;
};

/// Stores the intake, on a worker. Throws what the storing raised; a later failure is a warning, since
/// the repair is stored by then.
SavedIntake run_save(const IntakeDraft& draft,
    const std::shared_ptr<persistence::Database>& database,
    const std::shared_ptr<business::EquipmentGalleryService>& gallery,
    const std::shared_ptr<business::ClientLedgerService>& ledger,
    const std::shared_ptr<preferences::ClientStorage>& storage,
    const Clock& clock)
{
    SavedIntake outcome;
    outcome.lock_text = draft.form.lock_text;
    const business::IntakeReceipt receipt = business::receive_repair(database->SessionLocal, draft.form, clock);

    // From here the repair is stored: a later failure is reported as what it is and the rest goes on.
    for (const auto& path : draft.photos) {
        try {
            (void)gallery->add(receipt.repair.id, path);
        } catch (const std::exception& failure) {
            outcome.warnings.push_back(ss(source_text(QStringLiteral("Equipo guardado; una foto no se agregó: ")))
                + owner_failure("add photo", failure));
        }
    }
    try {
        ledger->record_repair(receipt.repair.id);
    } catch (const std::exception& failure) {
        outcome.warnings.push_back(
            ss(source_text(QStringLiteral("Equipo guardado; el saldo del cliente no se actualizó: ")))
            + owner_failure("record repair in ledger", failure));
    }
    const std::string printer = storage ? text_form(storage->get("selected_printer").value_or(nullptr)) : std::string();
    if (!printer.empty()) {
        try {
            (void)hardware::PrinterManager().print_reception_ticket(receipt.repair, receipt.store_info, printer);
        } catch (const std::exception& failure) {
            outcome.warnings.push_back(ss(source_text(QStringLiteral("Equipo guardado; el ticket no se imprimió: ")))
                + owner_failure("print ticket", failure));
        }
    }
    return outcome;
}

} // namespace

void IntakeState::clear_fields()
{
    for (QLineEdit* field : { txt_cliente, txt_telefono, txt_marca, txt_modelo, txt_serial }) {
        field->clear();
    }
    txt_falla->clear();
    txt_notas->clear();
    txt_precio->setText(QStringLiteral("0"));
    txt_abono->setText(QStringLiteral("0"));
    txt_garantia->setText(QStringLiteral("30"));
    pending_photo_paths.clear();
    render_pending_gallery();
    selected_pattern.clear();
    txt_password_input->clear();
    if (QAbstractButton* pattern = radio_security->button(0)) {
        pattern->setChecked(true);
    }
    change_security_mode(MODE_PATTERN);
}

void IntakeState::save_equipment()
{
    if (txt_cliente->text().isEmpty() || txt_marca->text().isEmpty() || txt_falla->toPlainText().isEmpty()) {
        velto::show_message(*page, QStringLiteral("⚠️ Faltan datos obligatorios"), "red");
        return;
    }
    perform_save();
}

void IntakeState::perform_save()
{
    IntakeDraft draft;
    business::IntakeForm& form = draft.form;
    form.cliente = ss(txt_cliente->text());
    form.telefono = ss(txt_telefono->text());
    form.marca = ss(txt_marca->text());
    form.modelo = ss(txt_modelo->text());
    form.serial = ss(txt_serial->text());
    form.condicion = ss(dd_condicion->currentData().toString());
    form.falla = ss(txt_falla->toPlainText());
    form.notas = ss(txt_notas->toPlainText());
    form.precio = ss(txt_precio->text());
    form.abono = ss(txt_abono->text());
    form.garantia = ss(txt_garantia->text());
    form.lock_text = compose_lock_text(current_security_mode, selected_pattern, ss(txt_password_input->text()));
    form.user_id = user.id.value_or(1);
    draft.photos = pending_photo_paths;

    run_action(
        *page,
        root.data(),
        btn_save,
        [draft,
            database = database,
            gallery = gallery_service,
            ledger = ledger_service,
            storage = page->shared_client_storage(),
            clock = clock] { return run_save(draft, database, gallery, ledger, storage, *clock); },
        [this](const SavedIntake& saved) { apply_save(saved); },
        { .where = "save repair",
            .prefix = QStringLiteral("No se pudo guardar el equipo: "),
            .color = palette.danger });
}

void IntakeState::apply_save(const SavedIntake& outcome)
{
    if (!outcome.warnings.empty()) {
        // One message for the whole save: a second snack bar would hide the first warning.
        QStringList lines;
        for (const auto& warning : outcome.warnings) {
            lines << qs(warning);
        }
        velto::show_message(*page, lines.join(QLatin1Char('\n')), palette.warning);
    }
    clear_fields();
    show_result_dialog(outcome.lock_text, outcome.warnings);
}

void IntakeState::show_result_dialog(const std::string& lock_text, const std::vector<std::string>& warnings)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* security = velto::make_text(QStringLiteral("Seguridad: "), content);
    security->setText(security->text() + qs(lock_text));
    security->setObjectName(QStringLiteral("result_lock_text"));
    column->addWidget(security);
    column->addWidget(
        velto::velto_badge(QStringLiteral("PENDIENTE DE INSPECCIÓN"), palette, palette.warning), 0, Qt::AlignLeft);
    auto* note = velto::styled_text(
        QStringLiteral(
            "Completa Vistrel desde el teléfono principal. La inspección aparecerá aquí cuando se sincronice."),
        palette.text_muted,
        12,
        false,
        content);
    note->setWordWrap(true);
    column->addWidget(note);
    // Every warning of this save stays in view together: one snack bar would keep only the last.
    for (const auto& warning : warnings) {
        // Already in the interface's language.
        auto* line = velto::data_text(qs(warning), palette.warning, 12, 700, content);
        line->setObjectName(QStringLiteral("result_warning"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    auto* dialog = new PageDialog(QStringLiteral("Equipo recibido"), content, palette);
    dialog->setObjectName(QStringLiteral("intake_result_dialog"));
    QPointer<PageDialog> alive(dialog);
    QWidget* ok = dialog->add_action(
        QStringLiteral("Entendido"), [this, alive] { velto::close_screen_dialog(*page, alive); }, true);
    if (auto* button = qobject_cast<QPushButton*>(ok)) {
        button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", Qt::white, 18));
        button->setObjectName(QStringLiteral("intake_result_ok"));
    }
    velto::open_screen_dialog(*page, root.data(), dialog);
}

} // namespace qor::ui::intake_parts
