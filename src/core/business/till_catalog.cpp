#include "core/business/till_catalog.hpp"

#include "core/support/text.hpp"

namespace qor::business {

std::vector<CatalogProduct> load_till_catalog(persistence::Session& session)
{
    auto rows = session.query<persistence::ProductoDB>()
                    .where(persistence::col("is_deleted") == false && persistence::col("cantidad") > 0)
                    .all();
    std::vector<CatalogProduct> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        CatalogProduct& item = items.emplace_back();
        item.product = *row;
        item.name_key = text::lower(row->nombre.value_or(""));
    }
    return items;
}

std::vector<CatalogProduct> load_till_catalog(const persistence::SessionFactory& sessions)
{
    auto session = sessions();
    return load_till_catalog(session);
}

std::vector<std::size_t> match_catalog(const std::vector<CatalogProduct>& items, std::string_view typed)
{
    const std::string term = text::lower(typed);
    std::vector<std::size_t> kept;
    kept.reserve(term.empty() ? items.size() : 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CatalogProduct& item = items[i];
        if (term.empty() || item.name_key.find(term) != std::string::npos
            || (item.product.codigoBarras && item.product.codigoBarras->find(term) != std::string::npos)) {
            kept.push_back(i);
        }
    }
    return kept;
}

std::optional<std::size_t> find_scanned(const std::vector<CatalogProduct>& items, std::string_view scanned)
{
    const std::string code = text::strip(scanned);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].product.codigoBarras && *items[i].product.codigoBarras == code) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace qor::business
