#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/business/list_page.hpp"
#include "core/persistence/session.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"

/// The stock screen's rules apart from the screen: reading stored prices and quantities that older files
/// keep as text, the low-stock rule the dashboard shares, one load of every live product, telephone and
/// sale, the figures, the search, the saving of new items and the soft deletion.
namespace qor::business {

/// A product whose minimum is missing, empty or zero is judged against this minimum.
inline constexpr double DEFAULT_PRODUCT_MIN_STOCK = 5.0;
/// Telephones have no minimum of their own.
inline constexpr double PHONE_STOCK_THRESHOLD = 1.0;

/// A stored value read as a number: null, empty text, zero and false are 0; numbers as they are; a text
/// through the loose decimal reader. Anything unreadable and anything not finite counts as 0, so that one
/// bad legacy row never poisons a sum.
[[nodiscard]] double legacy_number(const persistence::Value& value);

/// The threshold of a product: its stored minimum, or 5 when that is null, zero or empty; a text that is
/// no number gives 0.
[[nodiscard]] double product_threshold(const persistence::Value& min_stock);

/// The one low-stock rule of the application: at or below the threshold is low.
[[nodiscard]] inline bool at_or_below_threshold(double quantity, double threshold) noexcept
{
    return quantity <= threshold;
}

/// Live products and telephones at or below their threshold, read with one query per table. The
/// dashboard's figure and the stock screen's "Stock bajo" count by this rule.
[[nodiscard]] std::int64_t count_low_stock(persistence::Session& session);

/// "%d/%m/%Y" of a stored sale date: a stored date-time, an ISO date or date-time text ("Z" and offsets
/// allowed, the date taken as written). "Sin fecha" for nothing or anything unreadable.
[[nodiscard]] std::string date_label(const persistence::Value& value);

/// Shares in percent of the stock value held in products and in telephones, negatives and unreadable
/// values counted as 0, unrounded; (0, 0) when nothing has value.
[[nodiscard]] std::pair<double, double> inventory_distribution(double products_value, double phones_value);

/// A live product as the screen shows it. Prices and quantities are already read by `legacy_number`.
struct StockProduct
{
    std::string id;
    std::string nombre;
    std::string codigoBarras;
    std::string category;
    double precioCompra = 0;
    double precioVenta = 0;
    /// The wholesale price (stored in `descuento`).
    double precioRevendedor = 0;
    double cantidad = 0;
    double threshold = DEFAULT_PRODUCT_MIN_STOCK;
    std::string image_path; // localImagePath, else imagenPrincipalURL

    [[nodiscard]] bool low_stock() const noexcept
    {
        return at_or_below_threshold(cantidad, threshold);
    }
};

struct StockPhone
{
    std::string id;
    std::string marca;
    std::string modelo;
    std::string imei1;
    std::string imei2;
    std::string condicion;
    double precioCompra = 0;
    double precioVenta = 0;
    double precioRevendedor = 0;
    /// As stored: "" when null.
    std::string cantidad_text;
    double cantidad = 0;
    std::string image_path;
};

struct StockSale
{
    std::string id;
    std::string fecha_label;
    double totalVenta = 0;
    std::string metodoPago;
    std::string nombreCliente;
};

/// One load of the screen: products and telephones in the database's order, sales newest first.
struct StockData
{
    std::vector<StockProduct> products;
    std::vector<StockPhone> phones;
    std::vector<StockSale> sales;
};

/// Reads every live product, telephone and sale in one read transaction (three queries). Throws
/// DatabaseError.
[[nodiscard]] StockData load_stock(persistence::Session& session);

struct StockFigures
{
    double total_inv = 0;
    double total_venta_potencial = 0;
    std::int64_t count_prods = 0;
    std::int64_t count_tels = 0;
    std::int64_t count_low = 0;
    double val_prods = 0;
    double val_tels = 0;

    [[nodiscard]] double potential_profit() const noexcept
    {
        return total_venta_potencial - total_inv;
    }
};

[[nodiscard]] StockFigures stock_figures(const StockData& data);

/// The same figures by SQL aggregates over every live product and telephone, without holding any row.
/// Throws DatabaseError.
[[nodiscard]] StockFigures stock_totals(persistence::Session& session);

/// One page of a stock list and where the next one starts (empty when it holds the list's last row).
template <class Row> struct StockPage
{
    std::vector<Row> rows;
    std::optional<PageCursor> more;
};

/// Up to `limit` live records after `after` (from the first when empty) that `search` matches by the rule
/// of `filter_products` / `filter_phones` / `filter_sales`, tested by SQL over every row, in the order of
/// `load_stock`: products and telephones as stored, sales newest first. Throws DatabaseError.
[[nodiscard]] StockPage<StockProduct> load_product_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit);
[[nodiscard]] StockPage<StockPhone> load_phone_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit);
[[nodiscard]] StockPage<StockSale> load_sale_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit);

/// Indexes of the records whose fields, joined by single blanks and case-folded, contain `search`
/// stripped and case-folded (an empty term matches all). Products: barcode, name, category; telephones:
/// brand, model, both IMEIs, condition; sales: id, customer, payment method.
[[nodiscard]] std::vector<std::size_t> filter_products(const std::vector<StockProduct>& items, std::string_view search);
[[nodiscard]] std::vector<std::size_t> filter_phones(const std::vector<StockPhone>& items, std::string_view search);
[[nodiscard]] std::vector<std::size_t> filter_sales(const std::vector<StockSale>& items, std::string_view search);

/// The symbol and the amount rounded to whole units (halves to even), "," groups: "$1,234", "$-1,234".
[[nodiscard]] std::string whole_money(double amount, std::string_view currency);
/// The same with two decimals: "$1,234.50".
[[nodiscard]] std::string cents_money(double amount, std::string_view currency);
/// At most six significant digits: "5", "2.5", "1e+06".
[[nodiscard]] std::string stock_number(double value);
/// A share rounded to whole percent, halves to even: "86".
[[nodiscard]] std::string whole_percent(double value);

/// The fields of the new-product dialog as typed.
struct ProductInput
{
    std::string nombre;
    std::string codigoBarras;
    std::string category;
    std::string precioCompra;
    std::string precioVenta;
    std::string precioRevendedor;
    std::string cantidad;
    std::string min_stock;
};

/// The fields of the new-telephone dialog as typed.
struct PhoneInput
{
    std::string marca;
    std::string modelo;
    std::string color;
    std::string capacidad;
    std::string condicion;
    std::string imei1;
    std::string imei2;
    std::string precioCompra;
    std::string precioVenta;
    std::string precioRevendedor;
    std::string cantidad;
};

/// A typed price: a decimal number (sign, point and exponent allowed, blanks around it); blank is
/// `blank`. Throws ValueError "<label>: número no válido" for anything else, non-finite values included.
[[nodiscard]] double parse_stock_price(std::string_view text, std::string_view label, double blank = 0.0);
/// A typed quantity: an optionally signed run of digits; blank is `blank`. Throws ValueError
/// "<label>: número entero no válido".
[[nodiscard]] std::int64_t parse_stock_count(std::string_view text, std::string_view label, std::int64_t blank);

/// A barcode another product already holds: "El código de barras «<code>» ya lo usa el producto «<name>».
/// Escriba otro código o deje el campo vacío.", or for a deleted product "El código de barras «<code>»
/// pertenece a un producto eliminado. Escriba otro código o deje el campo vacío."
class BarcodeTakenError : public ValueError
{
public:
    using ValueError::ValueError;
};

/// Stores one new product and returns its id. The name must not be empty (ValueError otherwise); a blank
/// barcode is stored as NULL so any number of products may have none; the wholesale price goes to
/// `descuento`. `user_id` 0 is stored as 1. Throws ValueError for a field that cannot be read (before any
/// write) and BarcodeTakenError when another product, deleted or not, holds the barcode (also when one is
/// stored between the check and the write).
std::string save_product(persistence::SessionFactory& sessions,
    const ProductInput& input,
    std::int64_t user_id,
    const std::string& image_path,
    DateTime created_at);

/// The same for a telephone; the brand must not be empty; a blank stock is 1.
std::string save_phone(persistence::SessionFactory& sessions,
    const PhoneInput& input,
    std::int64_t user_id,
    const std::string& image_path,
    DateTime created_at);

enum class StockKind
{
    Product,
    Phone,
    Sale,
};

/// Sets the deletion flag of the record, whatever its current flag (the update hook raises its revision
/// and stamps its dates). A missing record changes nothing. A sale's lines and the stock stay as they are.
void soft_delete_stock(persistence::SessionFactory& sessions, StockKind kind, const std::string& id);

} // namespace qor::business
