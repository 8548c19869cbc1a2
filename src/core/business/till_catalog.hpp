#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"

/// The till's catalogue: the products it can sell and the search over them, kept apart from the screen
/// so that a shop's whole stock is read and searched away from the UI thread.
namespace qor::business {

/// A product the till offers, with its name already lower-cased for the search.
struct CatalogProduct
{
    persistence::ProductoDB product;
    std::string name_key;
};

/// Every live product with stock above zero, in the database's order. Throws the database's errors.
[[nodiscard]] std::vector<CatalogProduct> load_till_catalog(persistence::Session& session);
/// The same through a session of its own, closed before it returns: how a worker loads the till. Throws the
/// database's errors.
[[nodiscard]] std::vector<CatalogProduct> load_till_catalog(const persistence::SessionFactory& sessions);

/// Positions of the products whose lower-cased name contains the lower-cased `typed`, or whose barcode
/// contains it as it is lower-cased (an upper-case barcode is found by scanning, not by this search).
/// Accents count: "camara" does not find "Cámara". An empty `typed` keeps every product. Any thread.
[[nodiscard]] std::vector<std::size_t> match_catalog(const std::vector<CatalogProduct>& items, std::string_view typed);

/// Position of the first product whose barcode is exactly `scanned` with white space trimmed around it;
/// nullopt when none is. Any thread.
[[nodiscard]] std::optional<std::size_t> find_scanned(
    const std::vector<CatalogProduct>& items, std::string_view scanned);

} // namespace qor::business
