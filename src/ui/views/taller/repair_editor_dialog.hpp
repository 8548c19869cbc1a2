#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

#include "core/business/ledger.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/database.hpp"
#include "ui/page.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/worker.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qor::ui::taller {

/// The edit dialog of one repair ("edit_dialog"): its status, the customer's copy of name and phone, the
/// fault, the price and the technician's notes. "Guardar Cambios" stores the edit on a worker (the move to
/// "Entregado" stamps the delivery date, the charge is booked again); a refused save is said and the dialog
/// keeps what was typed. Whether the repair's lock can be opened is read on a worker when it opens. It
/// lives as long as its dialog. UI thread.
class RepairEditorDialog final : public QObject
{
public:
    /// `screen`: the root of the screen it opens over, which it goes with; `lock_reads`: the sequence of the
    /// screen's reads for an open dialog; `saved` runs once a save is stored and the dialog closed.
    RepairEditorDialog(Page& page,
        QWidget* screen,
        const velto::VeltoPalette& palette,
        const std::string& currency,
        std::shared_ptr<persistence::Database> database,
        std::shared_ptr<business::ClientLedgerService> ledger,
        LoadSequence lock_reads,
        business::RepairRow equipo,
        std::function<void()> saved);

    [[nodiscard]] PageDialog* dialog() const noexcept
    {
        return m_dialog;
    }
    /// Shows the dialog and reads whether the repair's lock is unavailable.
    void open();

private:
    [[nodiscard]] business::RepairEdit typed() const;
    void save(QWidget* button);

    Page& m_page;
    QPointer<QWidget> m_screen;
    velto::VeltoPalette m_palette;
    std::shared_ptr<persistence::Database> m_database;
    std::shared_ptr<business::ClientLedgerService> m_ledger;
    LoadSequence m_lock_reads;
    business::RepairRow m_equipo;
    std::function<void()> m_saved;

    PageDialog* m_dialog = nullptr;
    QComboBox* m_estado = nullptr;
    QLineEdit* m_cliente = nullptr;
    QLineEdit* m_telefono = nullptr;
    QLineEdit* m_falla = nullptr;
    QLineEdit* m_precio = nullptr;
    QPlainTextEdit* m_notas = nullptr;
    QLabel* m_lock_note = nullptr;
};

} // namespace qor::ui::taller
