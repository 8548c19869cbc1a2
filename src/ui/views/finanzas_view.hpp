#pragma once

#include <QWidget>

#include <string>
#include <vector>

#include "core/business/finanzas.hpp"
#include "ui/screen.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui {

/// The finance screen (route 10): figures, income against cost, distribution, accumulated profit and
/// the movements of the current day, week, month or year. Every live sale and repair is read once on a
/// worker from `page.qor_database`; a period button recomputes from memory (also on a worker). A load
/// error is written to standard output and leaves the screen as it is. UI thread.
[[nodiscard]] QWidget* FinanzasView(Page& page, const UserData& user_data);

/// The finance movements of a period as rows of the shared record table: Fecha, Concepto, Tipo, Costo,
/// Ingreso, Ganancia, whole amounts after the currency symbol, colours from the palette, drawn as plain
/// cells. With no movements after a load it shows one placeholder row.
class FinanceMovementsModel final : public RecordTableModel
{
    Q_OBJECT

public:
    FinanceMovementsModel(velto::VeltoPalette palette, std::string currency, QObject* parent = nullptr);

    /// Replaces every row at once.
    void set_rows(std::vector<business::FinanceRow> rows);
    [[nodiscard]] bool showing_placeholder() const noexcept
    {
        return m_loaded && m_empty;
    }

private:
    velto::VeltoPalette m_palette;
    std::string m_currency;
    QString m_placeholder;
    QString m_product;
    QString m_service;
    bool m_loaded = false;
    bool m_empty = true;
};

} // namespace qor::ui
