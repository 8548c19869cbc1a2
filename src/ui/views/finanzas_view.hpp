#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include <string>
#include <vector>

#include "core/business/finanzas.hpp"
#include "ui/screen.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui {

/// The finance screen (route 10): figures, income against cost, distribution, accumulated profit and
/// the movements of the current day, week, month or year. Every live sale and repair is read once on a
/// worker from `page.qor_database`; a period button recomputes from memory (also on a worker). A load
/// error is written to standard output and leaves the screen as it is. UI thread.
[[nodiscard]] QWidget* FinanzasView(Page& page, const UserData& user_data);

/// The finance movements of a period as table rows: Fecha, Concepto, Tipo, Costo, Ingreso, Ganancia,
/// whole amounts after the currency symbol, colours from the palette. With no movements after a load it
/// shows one placeholder row.
class FinanceMovementsModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    FinanceMovementsModel(velto::VeltoPalette palette, std::string currency, QObject* parent = nullptr);

    /// Replaces every row at once.
    void set_rows(std::vector<business::FinanceRow> rows);
    [[nodiscard]] bool showing_placeholder() const noexcept
    {
        return m_loaded && m_rows.empty();
    }

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    velto::VeltoPalette m_palette;
    std::string m_currency;
    std::vector<business::FinanceRow> m_rows;
    QStringList m_headings;
    QString m_placeholder;
    QString m_product;
    QString m_service;
    bool m_loaded = false;
};

} // namespace qor::ui
