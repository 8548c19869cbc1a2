// What the family writers of the generated shop share: the open file, the calendar of the shop, the facts
// being counted, and what one family leaves for the next (customers' arrival, products' prices, repairs'
// history, each closed day's figures).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "big_shop.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/time.hpp"
#include "shop_random.hpp"

namespace qor::big_shop::detail {

/// Streams of randomness, one per family (the values of record i of a family come from Random(seed,
/// stream, i)).
enum class Stream : std::uint64_t
{
    Customer = 1,
    Product,
    Phone,
    Repair,
    Ledger,
    Sale,
    SaleLine,
    Reseller,
    Inspection,
    Times,
};

/// A customer as the repairs and the sales name them.
struct Person
{
    std::string nombre;
    std::string telefono;
};

/// A product as the sale lines price it, and what its sales did to it.
struct ProductFacts
{
    persistence::ProductoDB record; // id, name and prices
    DateTime arrival {};
    std::int64_t lines_sold = 0;
    std::optional<DateTime> last_sold;
};

/// A repair as the ledger, the inspections, the invoices and the cash summaries need it.
struct RepairFacts
{
    int customer = 0;
    std::string nombreCliente;
    std::string marca;
    std::string modelo;
    std::string falla;
    std::string estado;
    double precio = 0.0;
    double abono = 0.0;
    DateTime recibimiento {};
    /// When the price was changed after intake (a repair given up keeps only the review fee).
    std::optional<DateTime> price_changed_at;
    /// When it became ready for pick-up ("Reparado"), and when it was delivered ("Entregado").
    std::optional<DateTime> ready;
    std::optional<DateTime> fechaEntrega;
    bool deleted = false;
};

/// The figures of one closed day, summed in time order as the cash summary sums them.
struct DayFigures
{
    double sales_income = 0.0;
    double sales_cost = 0.0;
    double repair_income = 0.0;
    std::int64_t sales = 0;
    std::int64_t repairs = 0;
    double pending_income = 0.0;
};

struct ShopContext
{
    persistence::Connection& connection;
    FileFormat format = FileFormat::Current;
    ShopSize size;
    std::uint64_t seed = 1;
    /// Absolute data folder.
    std::filesystem::path data_dir;
    /// Midnight of the first day with activity, and the number of days from it to the last, both counted.
    DateTime first_day {};
    int days = 1;
    /// The end of the shop's activity, exclusive: midnight after the last day, or the moment of the run when
    /// the last day is today, so that nothing is dated after the run.
    DateTime end {};
    std::string desktop_device_id;
    std::string phone_device_id;
    const platform::SecretProtector* protector = nullptr;
    ShopFacts& facts;
    /// Every file written beside the database, removed again when the run fails.
    std::vector<std::filesystem::path>& written_files;

    std::vector<DateTime> customer_arrivals {}; // ascending
    std::vector<ProductFacts> products {};
    std::vector<RepairFacts> repairs {}; // in reception order
    /// The closed days: day indexes [first_closed_day, first_closed_day + closed.size()).
    int first_closed_day = 0;
    std::vector<DayFigures> closed {};
    std::int64_t cash_summary_movements = 0;

    [[nodiscard]] Random random(Stream stream, std::int64_t index) const noexcept
    {
        return Random(seed, static_cast<std::uint64_t>(stream), static_cast<std::uint64_t>(index));
    }
    /// Day index (0 = first day) of a moment of the shop.
    [[nodiscard]] int day_of(DateTime moment) const noexcept;
    [[nodiscard]] DateTime day_start(int day) const noexcept;
    /// The business-hours moment (09:00 to 20:00) at a fraction of the whole span, 0 to 1 excluded.
    [[nodiscard]] DateTime moment_at(double position) const noexcept;
    /// The i-th of n moments spread over the span in ascending order, denser towards the end as a shop
    /// grows; the first falls on the first day and the last on the last day.
    [[nodiscard]] DateTime spread(std::int64_t i, std::int64_t n, Stream stream) const noexcept;
    /// The closed day a moment falls in, or nullptr.
    [[nodiscard]] DayFigures* closed_day(DateTime moment) noexcept;
    [[nodiscard]] std::string cash_summary_of(DateTime moment) const;
    /// When the phone closed the cash of a day: 21:00 of that day.
    [[nodiscard]] DateTime closure_time(DateTime moment) const noexcept;
    /// A moment of business hours (09:00 to 20:00) of a day.
    [[nodiscard]] DateTime business_moment(int day, Random& random) const noexcept;
    /// The moment itself, or the last second of the last day when it would fall after it (when the last day
    /// is today: just before `end`).
    [[nodiscard]] DateTime clamp_to_end(DateTime moment) const noexcept;
    /// A moment of the last day moved, in proportion, into the part of it before `end`; any earlier moment
    /// as it is. Order is kept, so a day's movements stay in the order they were made.
    [[nodiscard]] DateTime fit_to_end(DateTime moment) const noexcept;
    /// The origin of a record made on this computer or on the phone (none in the older format).
    [[nodiscard]] std::optional<std::string> desktop_origin() const;
    [[nodiscard]] std::optional<std::string> phone_origin() const;
    /// The stored form of a device lock in the current format (cached: a lock text is protected once).
    [[nodiscard]] std::string protect_lock(const std::string& clear);

    std::unordered_map<std::string, std::string> protected_locks {};
};

[[nodiscard]] Person customer_person(const ShopContext& shop, int index);
/// The same from the customer's own generator, which goes on to the customer's other values.
[[nodiscard]] Person customer_person(Random& random, int index);
/// Index of a customer already known at `moment`: a new one half the time, else any earlier one.
[[nodiscard]] int customer_at(const ShopContext& shop, DateTime moment, Random& random);

/// The families, in the order they are written: each row after the rows it refers to, the products' rows after
/// the sales that changed them.
void plan_products(ShopContext& shop);
void write_users(ShopContext& shop);
void write_customers(ShopContext& shop);
void write_products(ShopContext& shop);
void write_phones(ShopContext& shop);
void write_repairs(ShopContext& shop);
void write_ledger(ShopContext& shop);
/// The closed days' summaries, before the sales they count; their figures once the sales are written.
void open_cash_summaries(ShopContext& shop);
void write_sales(ShopContext& shop);
void write_resellers(ShopContext& shop);
void write_inspections(ShopContext& shop);
void write_invoices(ShopContext& shop);
void close_cash_summaries(ShopContext& shop);

/// The older program's layout of the shop tables (no rows).
[[nodiscard]] std::string_view older_layout();

/// Money as a shop price: the amount down to a multiple of `step` (0.25, 0.5, 5, ...).
[[nodiscard]] double in_steps(double amount, double step) noexcept;

} // namespace qor::big_shop::detail
