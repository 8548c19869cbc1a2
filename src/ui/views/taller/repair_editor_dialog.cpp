/*
 * Builds the dialog that edits one repair and stores the result. The constructor lays out fields
 * filled from the given row and wires the two buttons, open() shows the dialog while a worker
 * checks the repair's lock, and save() gathers the typed values and writes them on a worker. The
 * editor object becomes a child of its dialog, so the caller creates it with new, calls open() and
 * does not delete it. Callbacks that can outlive the dialog hold QPointers or copies instead of
 * the editor itself.
 */
#include "ui/views/taller/repair_editor_dialog.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/labelled_field.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/surfaces.hpp"

namespace qor::ui::taller {

using velto::styled_text;

namespace {

QComboBox* status_dropdown(const std::string& stored)
{
    std::vector<velto::DropdownOption> statuses;
    for (const auto status : business::REPAIR_STATUSES) {
        statuses.push_back({ qs(std::string(status)), {} });
    }
    // Without this extra option findData would return -1 for such a status, nothing would be
    // selected, and typed() would hand on an empty status.
    if (std::ranges::find(business::REPAIR_STATUSES, stored) == business::REPAIR_STATUSES.end()) {
        statuses.push_back({ qs(stored), {} }); // an unknown stored status is kept unless changed
    }
    // Statuses are stored in Spanish: the options show them translated, their values stay as stored.
    for (auto& option : statuses) {
        option.text = option.value;
    }
    auto* estado = velto::make_dropdown(statuses);
    estado->setObjectName(QStringLiteral("edit_estado"));
    estado->setCurrentIndex(estado->findData(qs(stored)));
    return estado;
}

} // namespace

RepairEditorDialog::RepairEditorDialog(Page& page,
    QWidget* screen,
    const velto::VeltoPalette& palette,
    const std::string& currency,
    std::shared_ptr<persistence::Database> database,
    std::shared_ptr<business::ClientLedgerService> ledger,
    LoadSequence lock_reads,
    business::RepairRow equipo,
    std::function<void()> saved)
    : m_page(page)
    , m_screen(screen)
    , m_palette(palette)
    , m_database(std::move(database))
    , m_ledger(std::move(ledger))
    , m_lock_reads(std::move(lock_reads))
    , m_equipo(std::move(equipo))
    , m_saved(std::move(saved))
{
    // Read from m_equipo, since the equipo parameter has been moved from by now.
    m_estado = status_dropdown(m_equipo.estado);
    auto* estado_label = styled_text(QStringLiteral("Estado Actual"), palette.text_muted, 12, false);
    QFrame* divider = velto::divider_line(palette);

    const velto::LabelledField cliente = velto::labelled_field(QStringLiteral("Cliente"), qs(m_equipo.nombreCliente));
    const velto::LabelledField telefono =
        velto::labelled_field(QStringLiteral("Teléfono"), qs(m_equipo.telefonoCliente));
    const velto::LabelledField falla = velto::labelled_field(QStringLiteral("Falla Reportada"), qs(m_equipo.falla));
    const velto::LabelledField precio =
        velto::labelled_field(source_text(QStringLiteral("Precio (")) + qs(currency) + QStringLiteral(")"),
            qs(business::price_field_text(m_equipo.precio)),
            qs(currency));
    // Each LabelledField gives two widgets: field goes into the layout, edit is kept so that
    // typed() can read it.
    m_cliente = cliente.edit;
    m_telefono = telefono.edit;
    m_falla = falla.edit;
    m_precio = precio.edit;
    // This is only a hint for on-screen keyboards and rejects nothing, so the price reaches
    // save_repair_edit as free text.
    m_precio->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    m_cliente->setObjectName(QStringLiteral("edit_cliente"));
    m_telefono->setObjectName(QStringLiteral("edit_telefono"));
    m_falla->setObjectName(QStringLiteral("edit_falla"));
    m_precio->setObjectName(QStringLiteral("edit_precio"));
    auto* notas_label = styled_text(QStringLiteral("Notas Técnicas"), palette.text_muted, 12, false);
    m_notas = new QPlainTextEdit(qs(m_equipo.notasTecnicas));
    m_notas->setObjectName(QStringLiteral("edit_notas"));
    m_notas->setFixedHeight(90);
    m_lock_note = styled_text(
        QStringLiteral("Bloqueo del equipo no disponible; se conserva el guardado."), palette.warning, 12, true);
    m_lock_note->setObjectName(QStringLiteral("edit_lock_unavailable"));
    m_lock_note->setWordWrap(true);
    // The note stays hidden until the read started in open() answers that the lock is unavailable.
    m_lock_note->hide();

    auto* names = new QWidget;
    auto* names_row = new QHBoxLayout(names);
    names_row->setContentsMargins(0, 0, 0, 0);
    names_row->addWidget(cliente.field);
    names_row->addWidget(telefono.field);
    auto* content = velto::column_box(
        500, { estado_label, m_estado, m_lock_note, divider, names, falla.field, precio.field, notas_label, m_notas });
    m_dialog = new PageDialog(source_text(QStringLiteral("Editar: ")) + qs(m_equipo.modelo), content, palette);
    m_dialog->setObjectName(QStringLiteral("edit_dialog"));
    setParent(m_dialog); // goes with its dialog
    QPointer<PageDialog> alive(m_dialog);
    m_dialog->add_action(QStringLiteral("Cancelar"), [this, alive] { velto::close_screen_dialog(m_page, alive); });
    QWidget* save_button = m_dialog->add_action(
        QStringLiteral("Guardar Cambios"), [this](QWidget* button) { save(button); }, true);
    save_button->setObjectName(QStringLiteral("edit_save"));
}

void RepairEditorDialog::open()
{
    // The lock is read on a worker and the dialog opens without waiting for it. The work captures
    // the database and the id by value, so it does not need the editor; the answer reaches the
    // label through a QPointer, since the dialog may be closed first.
    run_worker(
        m_page,
        m_screen.data(),
        m_lock_reads,
        m_lock_reads.begin(),
        [database = m_database, id = m_equipo.id] {
            return business::repair_lock_unavailable(database->SessionLocal, id);
        },
        [lock = QPointer<QLabel>(m_lock_note)](bool unavailable) {
            if (!lock.isNull()) {
                lock->setVisible(unavailable);
            }
        });
    velto::open_screen_dialog(m_page, m_screen.data(), m_dialog);
}

business::RepairEdit RepairEditorDialog::typed() const
{
    // The values are matched to RepairEdit by position and those after the row are all strings, so
    // a swapped pair would still compile. The original row travels along with what was typed. The
    // status comes from the item's data because the visible text may be translated.
    return { m_equipo,
        ss(m_estado->currentData().toString()),
        ss(m_cliente->text()),
        ss(m_telefono->text()),
        ss(m_falla->text()),
        ss(m_precio->text()),
        ss(m_notas->toPlainText()) };
}

void RepairEditorDialog::save(QWidget* button)
{
    // typed() runs while the closure is being built, on the UI thread, so the worker never touches
    // a widget.
    run_action(
        m_page,
        m_screen.data(),
        button,
        [database = m_database, ledger = m_ledger, edit = typed()] {
            business::save_repair_edit(database->SessionLocal, *ledger, edit);
        },
        [page = &m_page, alive = QPointer<PageDialog>(m_dialog), saved = m_saved] {
            // Closing the dialog can destroy the editor with it, so this callback uses its own
            // copies of the page pointer, the dialog pointer and saved, never a member.
            velto::close_screen_dialog(*page, alive);
            if (saved) {
                saved();
            }
            velto::show_message(*page, source_text(QStringLiteral("Datos actualizados")), "green");
        },
        // The dialog stays open with what was typed, so it can be corrected and saved again.
        { .where = "save repair edit", .color = m_palette.danger, .console_stream = &std::cout });
}

} // namespace qor::ui::taller
