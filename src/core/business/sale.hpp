#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// The shop counter's sale: pricing a cart in retail or wholesale mode with one discount for the whole
/// cart, the change owed, and storing a sale with its lines and the lowered stocks in one transaction
/// that never oversells.
namespace qor::business {

inline constexpr std::string_view PRICING_RETAIL = "retail";
inline constexpr std::string_view PRICING_WHOLESALE = "wholesale";
inline constexpr std::string_view DEFAULT_PAYMENT_METHOD = "Efectivo";
inline constexpr std::string_view WALK_IN_CUSTOMER = "Público General";
/// Prefix of the shortfall error, followed by the product's name.
inline constexpr std::string_view MSG_STOCK_SHORT = "Stock insuficiente: ";
inline constexpr std::string_view MSG_EMPTY_CART = "Carrito vacío";
/// Amounts beyond this are refused as typing mistakes or hostile input.
inline constexpr double MAX_AMOUNT = 1e15;

/// A money text or number read back to a number: the currency symbol (or "$" when it is empty), every
/// "$" and every "," removed, then white space; the empty text is 0. Anything that is not a finite
/// decimal number within MAX_AMOUNT ("nan", "inf", "12.5.3", letters) is 0 as well.
[[nodiscard]] double numeric_amount(std::string_view text, std::string_view symbol = "$");
[[nodiscard]] double numeric_amount(const std::optional<double>& value);

/// A typed amount (paid, discount) read strictly: white space around it allowed, then only a finite
/// decimal number within MAX_AMOUNT in size. nullopt for anything else, "nan" and "inf" included.
[[nodiscard]] std::optional<double> parse_typed_amount(std::string_view text);

/// The discount field read: its value in percent and, when it was out of range, the text the field
/// takes instead ("0" or "100"). Text that is not a number counts as 0 and is left as typed.
struct DiscountInput
{
    double percent = 0.0;
    std::optional<std::string> replacement_text;
};
[[nodiscard]] DiscountInput read_discount(std::string_view text);

/// The price of a unit before the discount: in wholesale mode the product's wholesale price
/// (`descuento`) when it is above zero, else its retail price `precioVenta`; missing prices count 0.
[[nodiscard]] double base_price(const persistence::ProductoDB& product, std::string_view mode);

/// One priced cart line.
struct PricedLine
{
    double base_price = 0.0;
    /// Base price less the discount, not rounded.
    double unit_price = 0.0;
    double line_total = 0.0;
    double unit_cost = 0.0;
    /// The unit price is strictly below the unit cost.
    bool below_cost = false;
};
[[nodiscard]] PricedLine price_line(
    const persistence::ProductoDB& product, std::int64_t quantity, std::string_view mode, double discount_percent);

/// One line of the cart: the product as the catalogue loaded it and how many units.
struct CartLine
{
    persistence::ProductoDB product;
    std::int64_t quantity = 1;
};

/// The cart of one till: at most one line per product id, in the order products were first added.
class Cart
{
public:
    /// One more unit; refused (false, nothing changes) when that would pass the product's `cantidad`
    /// as the given record holds it.
    bool add(const persistence::ProductoDB& product);
    /// Removes the line of that product whole; false when there is none.
    bool remove(std::string_view product_id);
    void clear() noexcept
    {
        m_lines.clear();
    }
    [[nodiscard]] const std::vector<CartLine>& lines() const noexcept
    {
        return m_lines;
    }
    [[nodiscard]] bool empty() const noexcept
    {
        return m_lines.empty();
    }
    /// Units of the product already in the cart.
    [[nodiscard]] std::int64_t quantity_of(std::string_view product_id) const;

private:
    std::vector<CartLine> m_lines;
};

/// The cart priced as a whole.
struct CartTotals
{
    std::vector<PricedLine> lines;
    /// Sum of the line totals, not rounded (the discount is already inside every unit price).
    double total = 0.0;
    bool has_loss_warning = false;
};
[[nodiscard]] CartTotals price_cart(const std::vector<CartLine>& lines, std::string_view mode, double discount_percent);

/// What a stored amount charged: a sale's `totalVenta` (the unrounded sum of its line amounts) or a
/// repair's price taken to the cent exactly as its ticket prints it (half even on the exact binary
/// value: 10.16575 -> 10.17, 0.125 -> 0.12). Every figure that adds sales adds these, so that it agrees
/// with the tickets and the drawer; stored records keep their unrounded values. Any thread.
[[nodiscard]] double charged_amount(double stored_total);

/// What the change line says: nothing to say (nothing paid), money still owed, the change to give, or
/// nothing new because the paid text is no number (the line keeps what it said). `amount` is never
/// negative.
struct Change
{
    enum class Kind
    {
        None,
        Missing,
        Give,
        Unreadable,
    };
    Kind kind = Kind::None;
    double amount = 0.0;
};
/// The total is taken as `charged_amount`, as the cashier reads it; the paid text strictly
/// (parse_typed_amount): an empty or blank text is nothing paid, "1,000" or "abc" is Unreadable.
[[nodiscard]] Change compute_change(double total, std::string_view paid_text);

/// The customer text of a walk-in sale: the name (WALK_IN_CUSTOMER when empty), then " (" phone ")"
/// when a phone is given. Neither is trimmed.
[[nodiscard]] std::string sale_customer_text(const std::string& name, const std::string& phone);

/// What the till hands over to be sold.
struct SaleRequest
{
    std::vector<CartLine> lines;
    std::string pricing_mode = std::string(PRICING_RETAIL);
    double discount_percent = 0.0;
    std::string payment_method;
    std::string client_name;
    std::string client_phone;
    /// The signed-in user whose store identity goes on the ticket.
    std::optional<std::int64_t> user_id;
};

/// A sold product's stock as the sale left it.
struct StockLeft
{
    std::string product_id;
    std::int64_t cantidad = 0;
};

/// A stored sale, as the ticket and the till need it.
struct SaleRecord
{
    persistence::VentaDB sale;
    std::vector<persistence::VentaItemDB> items;
    /// One per line, in cart order: what the commit left in stock.
    std::vector<StockLeft> stock_left;
    /// "name", "address", "phone" and "terms" of the store.
    json::Object store_info;
};

/// Stores sales. Holds only its session factory and clock; every call uses its own session, so one
/// instance serves any thread.
class SaleService
{
public:
    explicit SaleService(persistence::SessionFactory sessions, const Clock& clock = SystemClock::instance());
    SaleService(const SaleService&) = delete;
    SaleService& operator=(const SaleService&) = delete;

    /// In one session and one commit: the sale (`fecha` local time, `totalVenta` the sum of the line
    /// amounts, `totalCosto` the sum of quantity times unit cost), one line per cart line (keeping its
    /// `productoId`) and every product's stock lowered. The write lock is taken before the first product
    /// is read again, so no other writer can sell the same units in between. Throws ValueError
    /// MSG_EMPTY_CART for an empty cart or a quantity below 1, ValueError MSG_STOCK_SHORT + name when a
    /// product is gone or its stock no longer covers the line, and the database's errors; nothing is
    /// stored then. The store identity is read after the commit; its failure only gives the defaults.
    [[nodiscard]] SaleRecord record_sale(const SaleRequest& request) const;

private:
    persistence::SessionFactory m_sessions;
    const Clock* m_clock;
};

/// Writes the sale's QR image ("QOR-SALE:" and its id) as `data_dir`/"qrs"/"qr_sale_<id>.png": 10 pixels
/// a module, a quiet zone of 2. Returns the path, or nullopt when it could not be written.
std::optional<std::filesystem::path> write_sale_qr(const std::filesystem::path& data_dir, const std::string& sale_id);

/// Hands the sale's ticket to the printing service for `printer` (the preference `printer_name` wins);
/// `payment_method` and `note` ride along in the store data. Returns the error's text when printing
/// failed, nullopt when the spooler took the job.
std::optional<std::string> print_sale_ticket(
    const SaleRecord& record, const std::string& printer, const std::string& payment_method, const std::string& note);

} // namespace qor::business
