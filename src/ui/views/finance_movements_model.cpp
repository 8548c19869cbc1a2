/*
 * Supplies the finance screen's movements table with its cells. The constructor fixes the headings
 * and their looks; after that, set_rows replaces the whole content by giving reset_rows a row
 * count and a MovementCells that answers each cell by row, column and role. An empty list still
 * counts as one row, which carries the placeholder text.
 */
#include "ui/views/finanzas_view.hpp"

#include <QFont>

#include <memory>
#include <utility>

#include "core/business/cuadres.hpp"
#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui {

namespace {

// Must equal the number of headings; the switches below also address the columns by these
// positions, 0 to 5.
constexpr int COLUMN_COUNT = 6;

QStringList movement_headings()
{
    QStringList headings;
    for (const char* heading : { "Fecha", "Concepto", "Tipo", "Costo", "Ingreso", "Ganancia" }) {
        headings << source_text(QString::fromUtf8(heading));
    }
    return headings;
}

/// The cells of the movements a reset shows; with none, of the placeholder row.
struct MovementCells
{
    std::shared_ptr<const std::vector<business::FinanceRow>> rows;
    velto::VeltoPalette palette;
    std::string currency;
    QString placeholder;
    QString product;
    QString service;

    // The order of the checks matters: an empty list is shown as one row, so row 0 has no movement
    // behind it and must be answered before rows->at, which would throw.
    QVariant operator()(int row, int column, int role) const
    {
        if (role == StandardCellRole) {
            return true;
        }
        if (rows->empty()) {
            if (role == Qt::DisplayRole) {
                return column == 0 ? placeholder : QString();
            }
            return role == Qt::ForegroundRole ? QVariant(velto::to_qcolor(palette.text_muted)) : QVariant();
        }
        const business::FinanceRow& movement = rows->at(static_cast<std::size_t>(row));
        switch (role) {
        case Qt::DisplayRole:
            return text(movement, column);
        case Qt::ForegroundRole:
            return foreground(movement, column);
        case Qt::FontRole:
            return font(column);
        case Qt::TextAlignmentRole:
            // Columns 3 to 5 hold money, so their figures line up on the right.
            return column >= 3 ? QVariant(Qt::AlignRight | Qt::AlignVCenter)
                               : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return {};
        }
    }

    [[nodiscard]] QVariant text(const business::FinanceRow& movement, int column) const
    {
        switch (column) {
        case 0:
            return qs(format_time(movement.day, "%d/%m"));
        case 1:
            return qs(movement.label);
        case 2:
            return movement.is_sale ? product : service;
        case 3:
            return qs(business::money_text(movement.cost, currency, 0));
        case 4:
            return qs(business::money_text(movement.income, currency, 0));
        default:
            return qs(business::money_text(movement.profit, currency, 0));
        }
    }

    // Columns 3, 4 and 5 take the same colours the constructor gives their headings; change both
    // together. Column 1 falls to the default.
    [[nodiscard]] QVariant foreground(const business::FinanceRow& movement, int column) const
    {
        switch (column) {
        case 0:
            return velto::to_qcolor(palette.text_muted);
        case 2:
            return velto::to_qcolor(movement.is_sale ? palette.info : palette.warning);
        case 3:
            return velto::to_qcolor(palette.danger);
        case 4:
            return velto::to_qcolor(palette.success);
        case 5:
            return velto::to_qcolor(palette.accent);
        default:
            return velto::to_qcolor(palette.text);
        }
    }

    // An empty QVariant leaves the view's own font in place.
    [[nodiscard]] static QVariant font(int column)
    {
        if (column != 2 && column != 5) {
            return {};
        }
        QFont bold;
        bold.setBold(true);
        if (column == 2) {
            bold.setPixelSize(10);
        }
        return bold;
    }
};

} // namespace

FinanceMovementsModel::FinanceMovementsModel(velto::VeltoPalette palette, std::string currency, QObject* parent)
    : RecordTableModel(movement_headings(), parent)
    , m_palette(std::move(palette))
    , m_currency(std::move(currency))
    , m_placeholder(source_text(QStringLiteral("No hay movimientos en este período")))
    , m_product(source_text(QStringLiteral("PRODUCTO")))
    , m_service(source_text(QStringLiteral("SERVICIO")))
{
    // The loop reads m_palette because the palette parameter has already been moved from.
    QFont bold;
    bold.setBold(true);
    for (int section = 0; section < COLUMN_COUNT; ++section) {
        set_header_role(section, Qt::FontRole, bold);
        const std::string& colour = section == 3 ? m_palette.danger
            : section == 4                       ? m_palette.success
            : section == 5                       ? m_palette.accent
                                                 : m_palette.text;
        set_header_role(section, Qt::ForegroundRole, velto::to_qcolor(colour));
    }
    set_selectable(true);
}

void FinanceMovementsModel::set_rows(std::vector<business::FinanceRow> rows)
{
    m_loaded = true;
    m_empty = rows.empty();
    // The placeholder needs a row of its own, hence 1 for an empty list. The size has to be taken
    // here, before the rows are moved away below.
    const int count = m_empty ? 1 : static_cast<int>(rows.size());
    reset_rows(count,
        MovementCells { std::make_shared<const std::vector<business::FinanceRow>>(std::move(rows)),
            m_palette,
            m_currency,
            m_placeholder,
            m_product,
            m_service });
}

} // namespace qor::ui
