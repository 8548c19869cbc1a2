/*
 * Answers what a table cell shows for a given Qt role, for the product, telephone and sale tables.
 * Each cell function turns the table row into a position in the list through the matching shown_
 * vector, picks the record from `lists`, and switches on the column. A role that a column does not
 * handle gets an empty QVariant, which means no data for that role. The functions change nothing;
 * they rely on the shown_ positions belonging to the lists now held, which the filtering in
 * show_list sets up.
 */
#include <QFont>
#include <QVariant>

#include <string>

#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/inventario/inventario_state.hpp"

namespace qor::ui::inventario {

using business::StockPhone;
using business::StockProduct;
using business::StockSale;

namespace {

// Only the weight is set; the rest is Qt's default application font.
QFont bold_font()
{
    QFont font;
    font.setBold(true);
    return font;
}

} // namespace

// The text stands in the first column alone, so it is not repeated across the table; the other
// columns get empty answers for every role.
QVariant InventarioState::placeholder(const QString& text, int column, int role, const velto::VeltoPalette& palette)
{
    if (column != 0) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return text;
    }
    if (role == Qt::ForegroundRole) {
        return velto::to_qcolor(palette.text_muted);
    }
    return {};
}

// Shared by the product and telephone tables so that a price looks the same in both: cost muted,
// sale price in the success colour and bold, reseller price in the info colour. The reseller case
// is the fallback of the nested choice, so another kind of price added to the enum would take its
// colour.
QVariant InventarioState::price_cell(double amount, Price price, int role) const
{
    if (role == Qt::DisplayRole) {
        return qs(business::whole_money(amount, currency));
    }
    if (role == Qt::ForegroundRole) {
        return velto::to_qcolor(
            price == Price::Cost ? palette.text_muted : (price == Price::Sale ? palette.success : palette.info));
    }
    if (role == Qt::FontRole && price == Price::Sale) {
        return bold_font();
    }
    return {};
}

// Used by products and telephones. Sales have no QR code, so sale_cell builds its own list with
// the deletion alone.
QVariant InventarioState::row_actions() const
{
    return action_list({ { "QR_CODE_2_ROUNDED", velto::to_qcolor(palette.info), qr_tip },
        { "DELETE_ROUNDED", velto::to_qcolor(palette.danger), delete_tip } });
}

QVariant InventarioState::product_cell(int row, int column, int role) const
{
    // Must come before the range check: with nothing shown every row is out of range, and the
    // placeholder would never be returned.
    if (shown_products.empty()) {
        return placeholder(empty_products, column, role, palette);
    }
    // An index outside the shown rows gets an empty answer instead of a read past the end of the
    // vector.
    if (row < 0 || static_cast<std::size_t>(row) >= shown_products.size()) {
        return {};
    }
    // The table row counts the filtered rows, not the list. With shown_products holding 0, 3 and
    // 7, table row 1 is the product at 3, and the photo flag is read at 3 too because `photo` runs
    // parallel to `rows`.
    const std::size_t index = shown_products[static_cast<std::size_t>(row)];
    const StockProduct& p = lists->products.rows[index];
    const bool low = p.low_stock();
    switch (column) {
    case P_FOTO:
        // A row with a photo answers the image path and nothing else. Without one the column
        // offers an icon through the actions role, with an empty tooltip, in the photo's place.
        if (lists->products.photo[index]) {
            return role == ImagePathRole ? QVariant(qs(p.image_path)) : QVariant();
        }
        if (role == ActionsRole) {
            return action_list({ { "INVENTORY_2_ROUNDED", velto::to_qcolor(palette.accent), {} } });
        }
        break;
    case P_CODIGO:
        if (role == Qt::DisplayRole) {
            return p.codigoBarras.empty() ? QStringLiteral("--") : qs(p.codigoBarras);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case P_PRODUCTO:
        if (role == Qt::DisplayRole) {
            return p.nombre.empty() ? no_name : qs(p.nombre);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text);
        }
        break;
    case P_CATEGORIA:
        if (role == Qt::DisplayRole) {
            return p.category.empty() ? general : qs(p.category);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case P_STOCK:
        if (role == Qt::DisplayRole) {
            return qs(business::stock_number(p.cantidad));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(low ? palette.danger : palette.text);
        }
        // The warning sign joins the number only when stock is low, together with the danger
        // colour above; `low` is worked out once so the two cannot disagree.
        if (role == ActionsRole && low) {
            return action_list({ { "WARNING_ROUNDED", velto::to_qcolor(palette.danger), {} } });
        }
        break;
    case P_COSTO:
        return price_cell(p.precioCompra, Price::Cost, role);
    case P_VENTA:
        return price_cell(p.precioVenta, Price::Sale, role);
    case P_REVENDEDOR:
        return price_cell(p.precioRevendedor, Price::Reseller, role);
    case P_ACCIONES:
        return role == ActionsRole ? row_actions() : QVariant();
    default:
        break;
    }
    return {};
}

// Follows product_cell step by step, with the telephone's own columns and fallback texts.
QVariant InventarioState::phone_cell(int row, int column, int role) const
{
    if (shown_phones.empty()) {
        return placeholder(empty_phones, column, role, palette);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= shown_phones.size()) {
        return {};
    }
    // One position serves both the record and its photo flag, as for products.
    const std::size_t index = shown_phones[static_cast<std::size_t>(row)];
    const StockPhone& p = lists->phones.rows[index];
    switch (column) {
    case T_FOTO:
        if (lists->phones.photo[index]) {
            return role == ImagePathRole ? QVariant(qs(p.image_path)) : QVariant();
        }
        if (role == ActionsRole) {
            return action_list({ { "SMARTPHONE_ROUNDED", velto::to_qcolor(palette.info), {} } });
        }
        break;
    case T_EQUIPO:
        if (role == Qt::DisplayRole) {
            return p.marca.empty() ? device : qs(p.marca);
        }
        if (role == Qt::FontRole) {
            return bold_font();
        }
        // Brand and model share one cell: the brand is the display text in bold, the model the
        // secondary text. Each has its own fallback when empty.
        if (role == SecondaryTextRole) {
            return p.modelo.empty() ? no_model : qs(p.modelo);
        }
        break;
    case T_IMEI:
        if (role == Qt::DisplayRole) {
            return p.imei1.empty() ? QStringLiteral("--") : qs(p.imei1);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    // The condition goes out through the badge roles, so the display role gets no answer in this
    // column.
    case T_ESTADO:
        if (role == BadgeTextRole) {
            return p.condicion.empty() ? no_state : qs(p.condicion);
        }
        if (role == BadgeColorRole) {
            return velto::to_qcolor(palette.info);
        }
        break;
    case T_COSTO:
        return price_cell(p.precioCompra, Price::Cost, role);
    case T_VENTA:
        return price_cell(p.precioVenta, Price::Sale, role);
    case T_REVENDEDOR:
        return price_cell(p.precioRevendedor, Price::Reseller, role);
    case T_STOCK:
        if (role == Qt::DisplayRole) {
            // The quantity is kept as text and shown as stored, without number formatting: "12"
            // stays "12", and an empty text becomes "0". Unlike products, telephones get no
            // low-stock colour here.
            return p.cantidad_text.empty() || p.cantidad_text == "0" ? QStringLiteral("0") : qs(p.cantidad_text);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text);
        }
        break;
    case T_ACCIONES:
        return role == ActionsRole ? row_actions() : QVariant();
    default:
        break;
    }
    return {};
}

QVariant InventarioState::sale_cell(int row, int column, int role) const
{
    if (shown_sales.empty()) {
        return placeholder(empty_sales, column, role, palette);
    }
    if (row < 0 || static_cast<std::size_t>(row) >= shown_sales.size()) {
        return {};
    }
    // Sales have no photo flags, so the position is used once and not kept.
    const StockSale& s = lists->sales.rows[shown_sales[static_cast<std::size_t>(row)]];
    switch (column) {
    case S_FECHA:
        if (role == Qt::DisplayRole) {
            return source_text(s.fecha_label);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case S_ID:
        if (role == Qt::DisplayRole) {
            // Eight characters are enough to recognise a sale in a narrow column: "3f2a91c4-77de"
            // shows as "3f2a91c4". A shorter id shows whole, and the tooltip below carries the
            // full one.
            return qs(s.id).left(8);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.accent);
        }
        if (role == Qt::ToolTipRole) {
            return qs(s.id);
        }
        break;
    case S_TOTAL:
        if (role == Qt::DisplayRole) {
            // Totals go through cents_money, whereas the price columns use whole_money.
            return qs(business::cents_money(s.totalVenta, currency));
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.success);
        }
        if (role == Qt::FontRole) {
            return bold_font();
        }
        break;
    case S_PAGO:
        if (role == Qt::DisplayRole) {
            return s.metodoPago.empty() ? no_method : qs(s.metodoPago);
        }
        if (role == Qt::ForegroundRole) {
            return velto::to_qcolor(palette.text_muted);
        }
        break;
    case S_ACCIONES:
        if (role == ActionsRole) {
            return action_list({ { "DELETE_ROUNDED", velto::to_qcolor(palette.danger), delete_tip } });
        }
        break;
    default:
        break;
    }
    return {};
}

} // namespace qor::ui::inventario
