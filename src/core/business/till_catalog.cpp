/*
 * Reads the products that can be sold in one forward pass into a plain vector, then answers
 * searches, scans and stock changes by walking that vector from the start. Results are positions
 * in the vector, not copies, so they hold only for that same vector in that same order. The load
 * must come first, because it fills the lower-cased name that the search compares with. Nothing
 * here locks, so calls that change stock and calls that read it need ordering by the caller.
 */
#include "core/business/till_catalog.hpp"

#include "core/persistence/schema.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

// Fixed SQL: nothing from outside reaches it. The same rows, in the same order, as the record query
// `is_deleted = 0 AND cantidad > 0` gives.
constexpr const char* CATALOG_SQL = "SELECT id, nombre, codigoBarras, precioVenta, precioCompra, descuento, cantidad "
                                    "FROM productos WHERE is_deleted = 0 AND cantidad > 0";
/// How often a search asks whether it is still wanted.
constexpr std::size_t STOP_CHECK_EVERY = 4096;

/// A column as the record's field would hold it.
template <class Field> Field field_of(const persistence::Statement& stmt, int index)
{
    Field field;
    persistence::detail::decode(stmt.column(index), field);
    return field;
}

// Text cells are copied straight from the column view; a cell of another type, such as NULL or a
// number, goes through the general decode.
std::optional<std::string> text_field(const persistence::Statement& stmt, int index)
{
    if (stmt.column_type_is_text(index)) {
        return std::string(stmt.column_view(index));
    }
    return field_of<std::optional<std::string>>(stmt, index);
}

} // namespace

persistence::ProductoDB CatalogProduct::record() const
{
    persistence::ProductoDB product;
    product.id = id;
    // The load stores a missing name as empty text, so empty is turned back into unset here. The
    // barcode needs no such step: it stays optional all the way.
    if (!nombre.empty()) {
        product.nombre = nombre;
    }
    product.codigoBarras = codigoBarras;
    product.precioVenta = precioVenta;
    product.precioCompra = precioCompra;
    product.descuento = descuento;
    product.cantidad = cantidad;
    return product;
}

std::vector<CatalogProduct> load_till_catalog(
    persistence::Session& session, const std::function<void(std::vector<CatalogProduct>)>& first_page)
{
    persistence::Connection& connection = session.connection();
    // Declared before the statement, so the statement is destroyed first and the transaction ends
    // after it.
    persistence::ReadTransaction transaction(connection);
    persistence::Statement stmt(connection.handle(), CATALOG_SQL);
    std::vector<CatalogProduct> items;
    // Starts true when there is no callback, so one flag switches off both hand-over points below.
    bool handed = !first_page;
    while (stmt.step()) {
        CatalogProduct& item = items.emplace_back();
        item.id = text_field(stmt, 0).value_or("");
        item.nombre = text_field(stmt, 1).value_or("");
        item.codigoBarras = text_field(stmt, 2);
        item.precioVenta = field_of<std::optional<double>>(stmt, 3);
        item.precioCompra = field_of<std::optional<double>>(stmt, 4);
        item.descuento = field_of<std::optional<double>>(stmt, 5);
        item.cantidad = field_of<std::optional<std::int64_t>>(stmt, 6).value_or(0);
        item.name_key = text::lower(item.nombre);
        if (!handed && items.size() == CATALOG_FIRST_PAGE) {
            handed = true;
            first_page(items);
        }
    }
    // Reached with fewer rows than a page: 10 products are handed over as 10, and an empty stock
    // as an empty vector, so a callback still hears that the load found nothing.
    if (!handed) {
        first_page(items);
    }
    return items;
}

std::vector<CatalogProduct> load_till_catalog(
    const persistence::SessionFactory& sessions, const std::function<void(std::vector<CatalogProduct>)>& first_page)
{
    auto session = sessions();
    return load_till_catalog(session, first_page);
}

std::vector<std::size_t> match_catalog(
    const std::vector<CatalogProduct>& items, std::string_view typed, const std::function<bool()>& stopped)
{
    const std::string term = text::lower(typed);
    std::vector<std::size_t> kept;
    // Only an empty search has a known result size; any other grows as it matches.
    kept.reserve(term.empty() ? items.size() : 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Also true at position 0, so a search superseded before it began returns at once with
        // nothing.
        if (stopped && i % STOP_CHECK_EVERY == 0 && stopped()) {
            return kept;
        }
        const CatalogProduct& item = items[i];
        if (term.empty() || item.name_key.find(term) != std::string::npos
            || (item.codigoBarras && item.codigoBarras->find(term) != std::string::npos)) {
            kept.push_back(i);
        }
    }
    return kept;
}

std::optional<std::size_t> find_scanned(const std::vector<CatalogProduct>& items, std::string_view scanned)
{
    const std::string code = text::strip(scanned);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The comparison keeps case, and with duplicate codes the lowest position wins.
        if (items[i].codigoBarras && *items[i].codigoBarras == code) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<std::size_t> still_in_stock(const std::vector<CatalogProduct>& items, std::vector<std::size_t> positions)
{
    // The range test comes first because it guards the index; positions past the end are dropped
    // too.
    std::erase_if(positions, [&items](std::size_t at) { return at >= items.size() || items[at].cantidad <= 0; });
    return positions;
}

bool set_catalog_stock(std::vector<CatalogProduct>& items, std::string_view product_id, std::int64_t cantidad)
{
    for (CatalogProduct& item : items) {
        if (item.id == product_id) {
            // A product set to 0 stays in the vector, so positions held elsewhere still point at
            // the same products; still_in_stock is what drops it.
            item.cantidad = cantidad;
            return true;
        }
    }
    return false;
}

} // namespace qor::business
