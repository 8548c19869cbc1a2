#include "ui/views/finanzas_view.hpp"

#include <utility>

#include "core/business/cuadres.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"

namespace qor::ui {

FinanceMovementsModel::FinanceMovementsModel(velto::VeltoPalette palette, std::string currency, QObject* parent)
    : QAbstractTableModel(parent)
    , m_palette(std::move(palette))
    , m_currency(std::move(currency))
{
    for (const char* heading : { "Fecha", "Concepto", "Tipo", "Costo", "Ingreso", "Ganancia" }) {
        m_headings << source_text(QString::fromUtf8(heading));
    }
    m_placeholder = source_text(QStringLiteral("No hay movimientos en este período"));
    m_product = source_text(QStringLiteral("PRODUCTO"));
    m_service = source_text(QStringLiteral("SERVICIO"));
}

void FinanceMovementsModel::set_rows(std::vector<business::FinanceRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_loaded = true;
    endResetModel();
}

int FinanceMovementsModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) {
        return 0;
    }
    return showing_placeholder() ? 1 : static_cast<int>(m_rows.size());
}

int FinanceMovementsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 6;
}

QVariant FinanceMovementsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    const int column = index.column();
    if (showing_placeholder()) {
        if (role == Qt::DisplayRole) {
            return column == 0 ? m_placeholder : QString();
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(m_palette.text_muted);
        }
        return {};
    }
    const auto& row = m_rows.at(static_cast<std::size_t>(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        switch (column) {
        case 0:
            return qs(format_time(row.day, "%d/%m"));
        case 1:
            return qs(row.label);
        case 2:
            return row.is_sale ? m_product : m_service;
        case 3:
            return qs(business::money_text(row.cost, m_currency, 0));
        case 4:
            return qs(business::money_text(row.income, m_currency, 0));
        default:
            return qs(business::money_text(row.profit, m_currency, 0));
        }
    case Qt::ForegroundRole: {
        const std::string* colour = nullptr;
        switch (column) {
        case 0:
            colour = &m_palette.text_muted;
            break;
        case 2:
            colour = row.is_sale ? &m_palette.info : &m_palette.warning;
            break;
        case 3:
            colour = &m_palette.danger;
            break;
        case 4:
            colour = &m_palette.success;
            break;
        case 5:
            colour = &m_palette.accent;
            break;
        default:
            colour = &m_palette.text;
        }
        return velto::to_qcolor(*colour);
    }
    case Qt::FontRole:
        if (column == 2 || column == 5) {
            QFont font;
            font.setBold(true);
            if (column == 2) {
                font.setPixelSize(10);
            }
            return font;
        }
        return {};
    case Qt::TextAlignmentRole:
        return column >= 3 ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant FinanceMovementsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= 6) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return m_headings[section];
    case Qt::FontRole: {
        QFont font;
        font.setBold(true);
        return font;
    }
    case Qt::ForegroundRole:
        switch (section) {
        case 3:
            return velto::to_qcolor(m_palette.danger);
        case 4:
            return velto::to_qcolor(m_palette.success);
        case 5:
            return velto::to_qcolor(m_palette.accent);
        default:
            return velto::to_qcolor(m_palette.text);
        }
    default:
        return {};
    }
}

} // namespace qor::ui
