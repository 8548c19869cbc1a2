#include "big_shop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/persistence/database.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"
#include "shop_context.hpp"

namespace qor::big_shop {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view DB_FILE = "qor_local.db";
/// The database is built under this name and takes its own only when complete.
constexpr std::string_view PARTIAL_FILE = "qor_local.db.partial";
/// The shop's business hours: a day's activity falls in [09:00, 20:00).
constexpr auto OPENING = 9h;
constexpr auto BUSINESS_DAY = 11h;
/// The stream of the device ids (apart from the families' streams).
constexpr std::uint64_t DEVICE_STREAM = 0xDE71CE;

int scaled_count(int count, double factor)
{
    const double scaled = std::round(static_cast<double>(count) * factor);
    return static_cast<int>(std::clamp(scaled, 1.0, static_cast<double>(std::numeric_limits<int>::max())));
}

/// Version-4 UUID text of 128 bits.
std::string uuid_text(std::uint64_t high, std::uint64_t low)
{
    high = (high & ~0xF000ULL) | 0x4000ULL;
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    constexpr std::string_view HEX = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out += '-';
        }
        const std::uint64_t word = i < 16 ? high : low;
        out += HEX[(word >> (60 - 4 * (i % 16))) & 0xF];
    }
    return out;
}

DateTime parse_day(const std::string& text)
{
    const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-'
        && std::all_of(text.begin(), text.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    if (shaped) {
        try {
            return make_datetime(
                std::stoi(text.substr(0, 4)), std::stoi(text.substr(5, 2)), std::stoi(text.substr(8, 2)));
        } catch (const ValueError&) {
        }
    }
    throw ValueError("El último día debe ser una fecha AAAA-MM-DD: " + text);
}

ShopSize checked(const ShopSize& size)
{
    const std::array<int, 11> counts = { size.customers,
        size.products,
        size.phones,
        size.repairs,
        size.sales,
        size.sale_lines,
        size.ledger_movements,
        size.resellers,
        size.inspections,
        size.invoices,
        size.cash_summaries };
    if (std::any_of(counts.begin(), counts.end(), [](int count) { return count < 0; })) {
        throw ValueError("Las cantidades de la tienda no pueden ser negativas");
    }
    if (size.years < 1 || size.years > 100) {
        throw ValueError("La tienda debe abarcar de 1 a 100 años");
    }
    if (size.customers == 0 && (size.repairs > 0 || size.ledger_movements > 0)) {
        throw ValueError("Las reparaciones y la cuenta de clientes necesitan al menos un cliente");
    }
    if (size.products == 0 && size.sales > 0) {
        throw ValueError("Las ventas necesitan al menos un producto");
    }
    return size;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

/// The computer's id the folder already has, else a new one of the run.
std::string desktop_id(const fs::path& file, std::uint64_t seed)
{
    std::error_code error;
    if (fs::is_regular_file(file, error)) {
        if (auto id = uuid::normalize(text::strip(read_file(file, 4096)))) {
            return *id;
        }
    }
    detail::Random random(seed, DEVICE_STREAM, 0);
    return uuid_text(random.next(), random.next());
}

} // namespace

ShopSize ShopSize::scaled(double factor) const
{
    if (!std::isfinite(factor) || factor <= 0.0) {
        throw ValueError("El factor de escala debe ser un número mayor que cero");
    }
    ShopSize out = *this;
    for (int* count : { &out.customers,
             &out.products,
             &out.phones,
             &out.repairs,
             &out.sales,
             &out.sale_lines,
             &out.ledger_movements,
             &out.resellers,
             &out.inspections,
             &out.invoices,
             &out.cash_summaries }) {
        *count = scaled_count(*count, factor);
    }
    return out;
}

std::string record_id(Family family, std::int64_t i)
{
    const auto tag = static_cast<std::uint64_t>(family) + 1;
    const std::uint64_t high = detail::splitmix64(tag * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(i));
    const std::uint64_t low = detail::splitmix64(high ^ (tag << 56) ^ 0x5851F42D4C957F2DULL);
    return uuid_text(high, low);
}

std::string customer_id(int i)
{
    return record_id(Family::Customer, i);
}

std::string product_id(int i)
{
    return record_id(Family::Product, i);
}

std::string phone_id(int i)
{
    return record_id(Family::Phone, i);
}

std::string repair_id(int i)
{
    return record_id(Family::Repair, i);
}

std::string sale_id(int i)
{
    return record_id(Family::Sale, i);
}

namespace detail {

double in_steps(double amount, double step) noexcept
{
    return std::floor(amount / step) * step;
}

int ShopContext::day_of(DateTime moment) const noexcept
{
    return static_cast<int>(std::chrono::floor<std::chrono::days>(moment - first_day).count());
}

DateTime ShopContext::day_start(int day) const noexcept
{
    return first_day + std::chrono::days(day);
}

DateTime ShopContext::moment_at(double position) const noexcept
{
    const double scaled = std::clamp(position, 0.0, 1.0) * static_cast<double>(days);
    const int day = std::min(days - 1, static_cast<int>(scaled));
    const double within = std::clamp(scaled - day, 0.0, 1.0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(BUSINESS_DAY).count();
    const auto offset = std::min<std::int64_t>(span - 1, std::llround(within * static_cast<double>(span)));
    return fit_to_end(day_start(day) + OPENING + std::chrono::microseconds(offset));
}

DateTime ShopContext::spread(std::int64_t i, std::int64_t n, Stream stream) const noexcept
{
    Random random(seed,
        static_cast<std::uint64_t>(Stream::Times) << 8 | static_cast<std::uint64_t>(stream),
        static_cast<std::uint64_t>(i));
    const double share = (static_cast<double>(i) + random.unit()) / static_cast<double>(n);
    // Activity rises from 0.6 to 1.4 of its mean across the span, as a shop grows: the inverse of that
    // distribution function keeps the moments in order.
    constexpr double LOW = 0.6;
    constexpr double RISE = 0.8;
    double position = (-LOW + std::sqrt(LOW * LOW + 2.0 * RISE * share * (LOW + RISE / 2.0))) / RISE;
    // The first and the last fall on the first and the last day.
    if (i == 0) {
        position = std::min(position, 0.5 / static_cast<double>(days));
    }
    if (i == n - 1) {
        position = std::max(position, static_cast<double>(days - 1) / static_cast<double>(days));
    }
    return moment_at(position);
}

DayFigures* ShopContext::closed_day(DateTime moment) noexcept
{
    const int index = day_of(moment) - first_closed_day;
    if (index < 0 || index >= static_cast<int>(closed.size())) {
        return nullptr;
    }
    return &closed[static_cast<std::size_t>(index)];
}

std::string ShopContext::cash_summary_of(DateTime moment) const
{
    return record_id(Family::CashSummary, day_of(moment) - first_closed_day);
}

DateTime ShopContext::closure_time(DateTime moment) const noexcept
{
    return fit_to_end(day_start(day_of(moment)) + 21h);
}

DateTime ShopContext::business_moment(int day, Random& random) const noexcept
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(BUSINESS_DAY).count();
    return fit_to_end(day_start(day) + OPENING + std::chrono::seconds(random.between(0, seconds - 1))
        + std::chrono::microseconds(random.between(0, 999'999)));
}

DateTime ShopContext::clamp_to_end(DateTime moment) const noexcept
{
    return std::min(fit_to_end(moment), std::min(day_start(days) - 1s, end - 1us));
}

DateTime ShopContext::fit_to_end(DateTime moment) const noexcept
{
    const DateTime last_start = day_start(days - 1);
    const auto whole_day = std::chrono::duration_cast<std::chrono::microseconds>(24h);
    const auto before_end = std::chrono::duration_cast<std::chrono::microseconds>(end - last_start);
    // Past the last day stays past it: callers compare such moments with `end` and leave them out.
    if (moment < last_start || moment >= day_start(days) || before_end >= whole_day) {
        return moment;
    }
    const auto into = std::chrono::duration_cast<std::chrono::microseconds>(moment - last_start);
    // Scaled in floating point: 24 h in microseconds times itself would overflow.
    const double share = static_cast<double>(into.count()) / static_cast<double>(whole_day.count());
    const auto moved = std::chrono::microseconds(std::llround(share * static_cast<double>(before_end.count())));
    return std::min(last_start + moved, end - 1us);
}

std::optional<std::string> ShopContext::desktop_origin() const
{
    return desktop_device_id.empty() ? std::nullopt : std::optional<std::string>(desktop_device_id);
}

std::optional<std::string> ShopContext::phone_origin() const
{
    return phone_device_id.empty() ? std::nullopt : std::optional<std::string>(phone_device_id);
}

std::string ShopContext::protect_lock(const std::string& clear)
{
    auto known = protected_locks.find(clear);
    if (known == protected_locks.end()) {
        known = protected_locks.emplace(clear, platform::protect_text(*protector, clear)).first;
    }
    return known->second;
}

} // namespace detail

ShopFacts generate_shop(const fs::path& data_dir, const ShopOptions& options)
{
    const ShopSize size = checked(options.size);
    const DateTime run_at = options.run_at.value_or(utc_now());
    const DateTime last_day = options.last_day.empty() ? midnight(run_at) : parse_day(options.last_day);
    const DateTime first_day = add_months(last_day, -12 * size.years) + 24h;
    const bool current = options.format == FileFormat::Current;

    fs::create_directories(data_dir);
    const fs::path folder = fs::weakly_canonical(fs::absolute(data_dir));
    const fs::path target = folder / DB_FILE;
    if (fs::exists(target)) {
        throw ValueError("La carpeta ya tiene una base de datos: " + target.string());
    }
    const fs::path partial = folder / PARTIAL_FILE;
    const auto remove_partial = [&partial] {
        for (const char* suffix : { "", "-wal", "-shm", "-journal" }) {
            remove_quietly(partial.string() + suffix);
        }
    };
    remove_partial();

    ShopFacts facts;
    facts.format = options.format;
    facts.first_day = format_time(first_day, "%Y-%m-%d");
    facts.last_day = format_time(last_day, "%Y-%m-%d");
    std::vector<fs::path> written;
    try {
        std::shared_ptr<const platform::SecretProtector> protector = options.protector;
        const fs::path device_file = folder / "LocalLink" / "windows_device_id.txt";
        if (current) {
            if (!protector && size.repairs > 0) {
                // The key the program started on this folder uses.
                protector = std::make_shared<platform::WindowsDpapiProtector>(
                    std::make_shared<platform::KeyFileDataProtection>(folder / "keys" / "user-master.key"));
            }
            facts.desktop_device_id = desktop_id(device_file, options.seed);
            detail::Random random(options.seed, DEVICE_STREAM, 1);
            facts.phone_device_id = uuid_text(random.next(), random.next());
            // The program's own initialisation makes the schema.
            persistence::Database database(partial.string());
            std::ostringstream log;
            (void)database.init_db(log);
        }
        {
            persistence::Connection connection(partial.string());
            if (!current) {
                connection.exec(detail::older_layout());
            }
            // The file is built under its own name and renamed only when complete: a crash part way leaves
            // nothing to recover, so it is written without a journal and synced once at the end.
            connection.exec("PRAGMA journal_mode = OFF");
            connection.exec("PRAGMA cache_size = -524288");
            connection.exec("BEGIN IMMEDIATE");
            // The program's indexes are made again, from their own statements, once the rows are in: one
            // sorted build each instead of an insertion per row.
            const auto indexes = connection.rows(
                "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid");
            for (const auto& index : indexes) {
                connection.exec("DROP INDEX \"" + persistence::value_text(index[0]) + "\"");
            }
            detail::ShopContext shop { .connection = connection,
                .format = options.format,
                .size = size,
                .seed = options.seed,
                .data_dir = folder,
                .first_day = first_day,
                .days = static_cast<int>(std::chrono::floor<std::chrono::days>(last_day - first_day).count()) + 1,
                .end = options.last_day.empty() ? run_at : last_day + 24h,
                .desktop_device_id = facts.desktop_device_id,
                .phone_device_id = facts.phone_device_id,
                .protector = protector.get(),
                .facts = facts,
                .written_files = written };
            if (current) {
                const int closed = std::min(size.cash_summaries, shop.days - 1);
                shop.first_closed_day = shop.days - 1 - closed;
                shop.closed.resize(static_cast<std::size_t>(closed));
            }
            detail::write_users(shop);
            detail::write_customers(shop);
            detail::plan_products(shop);
            detail::write_phones(shop);
            detail::write_repairs(shop);
            if (current) {
                detail::write_ledger(shop);
                detail::open_cash_summaries(shop);
            }
            detail::write_sales(shop);
            detail::write_products(shop);
            detail::write_resellers(shop);
            if (current) {
                detail::write_inspections(shop);
            }
            detail::write_invoices(shop);
            if (current) {
                detail::close_cash_summaries(shop);
            }
            for (const auto& index : indexes) {
                connection.exec(persistence::value_text(index[1]));
            }
            connection.exec("COMMIT");
            // Handed over in the journal mode every connection of the program sets.
            connection.exec("PRAGMA journal_mode = WAL");
        }
        if (current && !fs::exists(device_file)) {
            fs::create_directories(device_file.parent_path());
            atomic_write(device_file, facts.desktop_device_id);
            written.push_back(device_file);
        }
        fs::rename(partial, target);
    } catch (...) {
        remove_partial();
        for (const auto& file : written) {
            remove_quietly(file);
        }
        throw;
    }
    facts.database = target;
    return facts;
}

} // namespace qor::big_shop
