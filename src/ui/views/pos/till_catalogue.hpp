#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/business/sale.hpp"
#include "core/persistence/database.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/views/pos/till_parts_internal.hpp"
#include "ui/worker.hpp"

class QComboBox;

namespace qor::ui::till {

/// The till's catalogue: the search field and the pricing choices over the product grid, the products of
/// the newest load, the searches and scans over them and each product's local code. A chosen or scanned
/// product goes to `pick`, the pricing choices to `mode` and `discount` (the percent, and as it reads).
/// UI thread.
class TillCatalogue
{
public:
    using Pick = std::function<void(const persistence::ProductoDB& product)>;
    using Mode = std::function<void(const std::string& mode)>;
    using Discount = std::function<void(double percent, const std::string& percent_text)>;

    TillCatalogue(const TillBasics& basics, std::filesystem::path data_dir, Pick pick, Mode mode, Discount discount);
    TillCatalogue(const TillCatalogue&) = delete;
    TillCatalogue& operator=(const TillCatalogue&) = delete;

    /// Connects the fields and the grid; their handlers live as long as `receiver`.
    void connect_events(QObject* receiver);
    /// Reads the catalogue on a worker, its first page shown before the rest.
    void load();
    /// Takes what a sale left in stock, without reading the stock again, and shows the whole catalogue.
    void take_sale(const std::vector<business::StockLeft>& left);
    /// Makes every running load and search stale (the screen is going).
    void invalidate();

    [[nodiscard]] const Field& search() const;
    [[nodiscard]] QComboBox* price_mode() const;
    [[nodiscard]] const Field& discount() const;
    [[nodiscard]] ProductGrid* grid() const;

private:
    void apply_stock_left(const std::vector<business::StockLeft>& left);
    void show_products(CatalogItems items, std::vector<std::size_t> shown);
    [[nodiscard]] QWidget* empty_catalog_card() const;
    void show_whole_catalog();
    void filter_products();
    void handle_barcode_scan();
    void take_discount();
    void open_qr_dialog(const persistence::ProductoDB& product);

    TillBasics m_basics;
    std::filesystem::path m_data_dir;
    Pick m_pick;
    Mode m_mode;
    Discount m_discount_changed;

    Field m_search;
    QComboBox* m_price_mode = nullptr;
    Field m_discount;
    ProductGrid* m_grid = nullptr;
    CatalogModel* m_model = nullptr;

    /// The catalogue of the load (its first page until the whole is read); searches run on workers over
    /// this same copy.
    CatalogItems m_catalog;
    bool m_complete = false;
    /// What the till's sales left in stock while the catalogue was still being read.
    std::vector<business::StockLeft> m_sold_during_load;
    LoadSequence m_loads;
    LoadSequence m_searches;
};

} // namespace qor::ui::till
