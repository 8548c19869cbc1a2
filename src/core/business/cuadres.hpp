#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"

/// The period cash summary ("cuadre"): report periods, the calculation over live sales and delivered
/// repairs, and its CSV and PDF exports. All date-times are naive local wall-clock times; stored ones are
/// read and placed in a period by the shared rule of `core/persistence/period_rows`.
namespace qor::business {

// ---- report periods --------------------------------------------------------------------------------

/// The period type codes, in the order the screens list them.
inline constexpr std::array<std::string_view, 5> PERIOD_TYPES { "DAY", "WEEK", "MONTH", "YEAR", "CUSTOM" };

/// A half-open period of local time with its display label (Spanish). A value: compare and copy freely.
struct PeriodSpec
{
    std::string period_type;
    DateTime start;
    DateTime end_exclusive;
    std::string label;

    friend bool operator==(const PeriodSpec&, const PeriodSpec&) = default;

    [[nodiscard]] std::chrono::microseconds duration() const noexcept
    {
        return end_exclusive - start;
    }
    /// The period just before: a fresh day, week, month or year, or for "CUSTOM" one of the same length
    /// ending at this start, labelled "Anterior a " + this label. Never throws.
    [[nodiscard]] PeriodSpec previous() const;
};

/// Resolves a period type (any letter case, not trimmed) and the day it must hold (today's local date
/// from `clock` when absent) into a period starting and ending at midnight. "CUSTOM" ignores the anchor
/// and takes both custom bounds (`custom_end_exclusive` is the first day after the range). Throws
/// ValueError with "Tipo de período no válido.", "El período personalizado necesita inicio y fin
/// exclusivo." or "El fin del período debe ser posterior al inicio.".
[[nodiscard]] PeriodSpec resolve_period(std::string_view period_type,
    std::optional<DateTime> anchor = std::nullopt,
    std::optional<DateTime> custom_start = std::nullopt,
    std::optional<DateTime> custom_end_exclusive = std::nullopt,
    const Clock& clock = SystemClock::instance());

// ---- calculation -----------------------------------------------------------------------------------

/// Normalised repair states ("entregado", "delivered" / finished and waiting for the customer).
inline constexpr std::array<std::string_view, 2> DELIVERED_STATES { "delivered", "entregado" };
inline constexpr std::array<std::string_view, 4> PENDING_STATES { "listo", "repaired", "reparado", "ready" };

/// A repair state trimmed and case-folded ("  ENTREGADO " -> "entregado").
[[nodiscard]] std::string normalize_repair_state(std::string_view estado);

/// One sale ("SALE") or delivered repair ("REPAIR") as the cash summary sees it: `income` is what it
/// charged (`charged_amount` of its stored total or price) and `cost` its stored cost to the cent, so the
/// summary's totals are the sums of its rows.
struct CuadreMovement
{
    std::string source_type;
    std::string source_id;
    DateTime occurred_at;
    std::string description;
    double income = 0.0;
    double cost = 0.0;

    friend bool operator==(const CuadreMovement&, const CuadreMovement&) = default;

    [[nodiscard]] double profit() const noexcept
    {
        return income - cost;
    }
};

/// The result of one calculation; money figures rounded to 2 decimals (half even on the exact value).
struct CuadreReport
{
    PeriodSpec period;
    double sales_income = 0.0;
    double sales_cost = 0.0;
    double repair_income = 0.0;
    double total_income = 0.0;
    double total_cost = 0.0;
    double net_profit = 0.0;
    double profit_margin = 0.0;
    double pending_income = 0.0;
    std::int64_t sales_count = 0;
    std::int64_t repair_count = 0;
    std::int64_t transaction_count = 0;
    std::vector<CuadreMovement> movements;
    std::vector<std::string> chart_labels;
    std::vector<double> chart_values;
    std::string currency_code = "USD";
    std::string currency_symbol = "$";

    friend bool operator==(const CuadreReport&, const CuadreReport&) = default;

    /// Change of total income against `previous` in percent; nullopt when both are 0, 100.0 when only
    /// the previous one is 0 (not rounded; divided by the previous total as it is, sign included).
    [[nodiscard]] std::optional<double> comparison_percent(const CuadreReport& previous) const;
};

/// Options of a calculation.
struct CuadreOptions
{
    std::string currency_code = "USD";
    std::string currency_symbol = "$";
    /// False when the business profile hides repairs: no repair is read, nothing is pending.
    bool include_repairs = true;
};

/// Refused: the official closing of the cash belongs to the main phone.
class MobileOwnedClosureError : public PermissionError
{
public:
    using PermissionError::PermissionError;
};

inline constexpr std::string_view MOBILE_OWNED_CLOSURE_MESSAGE =
    "El cierre oficial se confirma desde el dispositivo móvil principal.";

/// Whole days of a span, a started day counting (see `ceil_days`).
[[nodiscard]] std::int64_t math_ceil_days(std::chrono::microseconds duration) noexcept;

/// Up to seven chart buckets of equal length over the period, labelled "%d/%m" by their start, each
/// holding the income of the movements that fall in it (rounded to 2 decimals).
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<double>> chart_buckets(
    const PeriodSpec& period, const std::vector<CuadreMovement>& movements);

/// Computes cash summaries from the sales and repairs tables (read only) and exports them. Each
/// calculation opens and closes its own session; the service holds nothing mutable. Any thread.
class CuadreService
{
public:
    /// `export_root` empty means the data directory's "Exports/cuadres". Creates that folder; throws
    /// OSError when it cannot.
    explicit CuadreService(persistence::SessionFactory session_factory, std::filesystem::path export_root = {});
    CuadreService(const CuadreService&) = delete;
    CuadreService& operator=(const CuadreService&) = delete;

    [[nodiscard]] const std::filesystem::path& export_root() const noexcept
    {
        return m_export_root;
    }

    /// The summary of one period. Throws DatabaseError (the session is closed either way).
    [[nodiscard]] CuadreReport calculate(const PeriodSpec& period, const CuadreOptions& options = {}) const;
    /// The summary of the period and of the one before it (current, previous).
    [[nodiscard]] std::pair<CuadreReport, CuadreReport> calculate_with_comparison(
        const PeriodSpec& period, const CuadreOptions& options = {}) const;
    /// Always refuses with MobileOwnedClosureError; stores nothing.
    [[noreturn]] std::string save_snapshot(const CuadreReport& report, std::string_view notes = {}) const;

    /// Writes the CSV (UTF-8 with BOM, CR LF rows) or the one-page PDF of a report, atomically, to `path`
    /// or, when empty, to `default_path`; returns the absolute target. Throws OSError.
    std::filesystem::path export_csv(const CuadreReport& report, const std::filesystem::path& path = {}) const;
    std::filesystem::path export_pdf(const CuadreReport& report, const std::filesystem::path& path = {}) const;
    /// export_root / "cuadre-<type in lower case>-<start as YYYYMMDD><suffix>". Creates nothing.
    [[nodiscard]] std::filesystem::path default_path(const CuadreReport& report, std::string_view suffix) const;

private:
    persistence::SessionFactory m_sessions;
    std::filesystem::path m_export_root;
};

// ---- export contents (streams, for tests and other writers) -----------------------------------------

/// The CSV rows of a report, written to `out` with the byte-order mark first.
void write_cuadre_csv(std::ostream& out, const CuadreReport& report);
/// The text lines of the PDF page: the headline figures and at most 22 movements.
[[nodiscard]] std::vector<std::string> cuadre_pdf_lines(const CuadreReport& report);

/// `symbol` directly followed by the amount with "," thousands and `decimals` decimals, the minus sign
/// after the symbol: money_text(-1234.5, "$") == "$-1,234.50". Independent of region and language.
[[nodiscard]] std::string money_text(double amount, std::string_view symbol, int decimals = 2);

} // namespace qor::business
