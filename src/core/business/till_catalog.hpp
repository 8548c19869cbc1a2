#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"

/// The till's catalogue: the products it can sell and the search over them, kept apart from the screen
/// so that a shop's whole stock is read and searched away from the UI thread.
namespace qor::business {

/// A product the till offers: only the fields its cards, its search, its cart and its sale read, read
/// straight from the row, with its name already lower-cased for the search.
struct CatalogProduct
{
    std::string id;
    /// Empty when the product has none.
    std::string nombre;
    /// nullopt for a product without a code, which no scan finds; the empty text is a code like any other.
    std::optional<std::string> codigoBarras;
    std::optional<double> precioVenta;
    std::optional<double> precioCompra;
    /// The wholesale price (see `base_price`).
    std::optional<double> descuento;
    /// Units in stock: as loaded, then as the till's own sales left them.
    std::int64_t cantidad = 0;
    /// `nombre` lower-cased.
    std::string name_key;

    /// The product as a record with these fields, as the cart and the sale take it.
    [[nodiscard]] persistence::ProductoDB record() const;
};

/// How many products a load hands over before the rest: enough to fill the grid's first screens.
inline constexpr std::size_t CATALOG_FIRST_PAGE = 64;

/// Every live product with stock above zero, in the database's order, read straight into the compact rows.
/// `first_page`, when given, gets a copy of the first CATALOG_FIRST_PAGE of them (or of all, when fewer)
/// as soon as they are read, while the rest is still being read. Throws the database's errors.
[[nodiscard]] std::vector<CatalogProduct> load_till_catalog(
    persistence::Session& session, const std::function<void(std::vector<CatalogProduct>)>& first_page = {});
/// The same through a session of its own, closed before it returns: how a worker loads the till. Throws the
/// database's errors.
[[nodiscard]] std::vector<CatalogProduct> load_till_catalog(const persistence::SessionFactory& sessions,
    const std::function<void(std::vector<CatalogProduct>)>& first_page = {});

/// Positions of the products whose lower-cased name contains the lower-cased `typed`, or whose barcode
/// contains it as it is lower-cased (an upper-case barcode is found by scanning, not by this search).
/// Accents count: "camara" does not find "Cámara". An empty `typed` keeps every product. Reads only the
/// names and codes. `stopped`, when given, is asked now and then: once it answers true the search ends
/// early with what it has (a newer search superseded it). Any thread.
[[nodiscard]] std::vector<std::size_t> match_catalog(
    const std::vector<CatalogProduct>& items, std::string_view typed, const std::function<bool()>& stopped = {});

/// Position of the first product whose barcode is exactly `scanned` with white space trimmed around it;
/// nullopt when none is. Any thread.
[[nodiscard]] std::optional<std::size_t> find_scanned(
    const std::vector<CatalogProduct>& items, std::string_view scanned);

/// `positions` without the products that no longer have stock (sold out by the till since the load).
[[nodiscard]] std::vector<std::size_t> still_in_stock(
    const std::vector<CatalogProduct>& items, std::vector<std::size_t> positions);

/// Sets the stock of the product `product_id` to `cantidad` where the catalogue holds it; false when it
/// does not.
bool set_catalog_stock(std::vector<CatalogProduct>& items, std::string_view product_id, std::int64_t cantidad);

} // namespace qor::business
