#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/support/time.hpp"

namespace qor::platform {
class SecretProtector;
}

/// One deterministic shop of several years, written straight into a data folder the program opens with
/// `QOR_RARORIVE_DATA_DIR` (its database `qor_local.db` and the image files the records name), for tests,
/// benchmarks and trying the program by hand at a real shop's size.
///
/// Rows are written with prepared statements in one transaction, column by column from the record
/// descriptors, in the forms the program's own writers leave: the customers' search keys from
/// `persistence::normalize_client_name` / `normalize_client_phone`, the device locks protected as the data
/// layer protects them, the sale lines priced from their products, each repair's charge and deposit in the
/// customer ledger as `ClientLedgerService::record_repair` books them, the daily cash summaries as
/// `CuadreService::calculate` computes them. Every time is one naive clock: the shop's local time taken
/// as UTC, so the output does not depend on the computer's time zone.
///
/// The sync operation log is left empty, as a shop the program has not started yet has it: the program
/// seeds it at its first start. A caller that needs it seeded runs that seeding once over the file,
/// `local_link::SyncEngine(database.SessionLocal, attachments, desktop_device_id)` (its constructor logs
/// every record), or starts the program on the folder.
namespace qor::big_shop {

/// How many records of each family. The defaults are five years of a busy shop. A count may be 0: a
/// benchmark of one family at a million rows sets that count and leaves the others at 0 (repairs and
/// ledger movements need customers, sales need products).
struct ShopSize
{
    int customers = 20'000;
    int products = 5'000;
    int phones = 3'000; // a tenth with photos
    int repairs = 30'000;
    int sales = 100'000;
    int sale_lines = 250'000; // at least one per sale
    int ledger_movements = 60'000;
    int resellers = 300; // with payments
    int inspections = 5'000; // with markers and captures
    int invoices = 2'000;
    int cash_summaries = 1'800; // one a day, ending the day before the last day
    int years = 5;
    /// Every count times `factor`, rounded, at least one of each (tests that need the shape at a smaller
    /// size); `years` stays. Throws ValueError for a factor that is not a finite number above 0.
    [[nodiscard]] ShopSize scaled(double factor) const;
};

enum class FileFormat
{
    /// The schema of the program's own initialisation (`Database::init_db`) and every current column.
    Current,
    /// The eight shop tables (and the users) as an older version of the program wrote them: none of the
    /// columns the start-up migrations add and fill, the older link columns (`clienteId`, `venta_id`,
    /// `producto_id`), device locks in clear, schema version 0. The families those versions did not have
    /// (ledger, inspections, cash summaries) are not written. Opening it runs the migrations over every row.
    Older,
};

struct ShopOptions
{
    ShopSize size;
    FileFormat format = FileFormat::Current;
    /// "YYYY-MM-DD": the last day with activity. Empty: today (UTC), so the current period has data, and
    /// that day's activity ends at the moment of the run (`run_at`): nothing is dated after it.
    std::string last_day;
    /// The moment of the run, naive UTC; none: the clock's now. Read only when `last_day` is empty.
    std::optional<DateTime> run_at;
    std::uint64_t seed = 1;
    /// Protects the device locks of the current format, as the data layer does. nullptr: the data folder's
    /// own key (`keys/user-master.key`, made when missing), the one the program started on that folder
    /// uses; its protected forms differ from run to run (random nonces), so a test that compares two runs
    /// gives a protector of its own (`platform::MemorySecretProtector`).
    std::shared_ptr<const platform::SecretProtector> protector;
};

/// What was written: counts per family, the date range, and figures a test can check against screens.
/// Money is in the tables' own units (major units, the ledger in minor units); "live" rows are those not
/// marked deleted.
struct ShopFacts
{
    std::filesystem::path database;
    FileFormat format = FileFormat::Current;
    /// "YYYY-MM-DD" of the first and last day with activity.
    std::string first_day;
    std::string last_day;
    /// The computer's device id (`LocalLink/windows_device_id.txt`) and the phone's, as the records'
    /// origins; empty in the older format, whose rows carry no origin.
    std::string desktop_device_id;
    std::string phone_device_id;

    std::int64_t customers = 0;
    std::int64_t products = 0;
    std::int64_t phones = 0;
    std::int64_t phone_photos = 0;
    std::int64_t repairs = 0;
    std::int64_t sales = 0;
    std::int64_t sale_lines = 0;
    std::int64_t ledger_movements = 0;
    std::int64_t resellers = 0;
    std::int64_t inspections = 0;
    std::int64_t inspection_captures = 0;
    std::int64_t damage_markers = 0;
    std::int64_t invoices = 0;
    std::int64_t cash_summaries = 0;
    std::int64_t cash_summary_movements = 0;
    /// Files written beside the database: phone photos under `media/products/`, capture images under
    /// `LocalLink/attachments/`.
    std::int64_t image_files = 0;

    std::int64_t live_products = 0;
    /// Units in stock over the live products.
    std::int64_t product_units = 0;
    std::int64_t live_sales = 0;
    double sales_total = 0.0; // sum of `totalVenta` of the live sales
    double sales_cost = 0.0; // sum of `totalCosto` of the live sales
    std::int64_t last_day_sales = 0; // live sales on the last day
    double last_day_sales_total = 0.0;
    std::int64_t live_repairs = 0;
    /// Live repairs per stored `estado`.
    std::map<std::string, std::int64_t> repairs_by_status;
    /// Sum of every customer's balance over the live movements (charges less payments).
    std::int64_t ledger_balance_minor = 0;
    /// Sum of the resellers' `saldo_actual`.
    double reseller_receivable = 0.0;
};

/// Writes the shop into `data_dir` (created if missing; refuses a folder that already holds a database,
/// ValueError). Deterministic for the same options (see `ShopOptions::protector`). Throws ValueError for
/// a bad option and what the database and the file system throw; on failure no database and none of the
/// files it wrote are left.
ShopFacts generate_shop(const std::filesystem::path& data_dir, const ShopOptions& options);

/// The families whose records have ids of their own.
enum class Family
{
    Customer,
    Product,
    Phone,
    Repair,
    Sale,
    SaleLine,
    LedgerMovement,
    Reseller,
    Inspection,
    Capture,
    DamageMarker,
    Invoice,
    CashSummary,
    CashSummaryMovement,
    PhonePhoto,
};

/// The id of the i-th record (0-based) of a family as generate_shop writes it: version-4 UUID text that
/// depends only on the family and the index (not on the seed), scattered as random ids are. Customers,
/// phones, repairs, sales and their lines are numbered in the order of their dates (sale_id(0) is the
/// first sale, sale_id(sales - 1) one of the last day's).
[[nodiscard]] std::string record_id(Family family, std::int64_t i);
[[nodiscard]] std::string customer_id(int i);
[[nodiscard]] std::string product_id(int i);
[[nodiscard]] std::string phone_id(int i);
[[nodiscard]] std::string repair_id(int i);
[[nodiscard]] std::string sale_id(int i);

} // namespace qor::big_shop
