#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

/// The finance screen's computing core: every live sale and repair read once, then the figures, chart
/// data and movement rows of the day, week, month or year holding today, computed from memory. The
/// finance screen counts a sale on the day of its `fecha` (total as income, cost as investment) and a
/// repair on the day of its reception (its deposit `abono` as income, the unpaid rest as receivable).
namespace qor::business {

/// The period names the finance screen's buttons carry as data (Spanish, never translated).
inline constexpr std::array<std::string_view, 4> FINANCE_PERIODS { "Día", "Semana", "Mes", "Año" };

/// A stored value read as an amount: null, empty text and unreadable text give 0.0; text is read as a
/// decimal number with optional sign, point and exponent, blanks around it ignored.
[[nodiscard]] double finance_number(const persistence::Value& value);
/// The local calendar date (at 00:00:00) of a stored date-time, read by `read_stored_time`; nullopt for
/// anything it cannot read.
[[nodiscard]] std::optional<DateTime> finance_date_of(const persistence::Value& value);

/// A live sale as the finance screen keeps it.
struct FinanceSale
{
    std::string id;
    std::optional<DateTime> day; // nullopt: the stored date is unreadable; the sale counts in no period
    double total = 0.0; // what it charged (`charged_amount` of its stored total)
    double cost = 0.0;
};

/// A live repair as the finance screen keeps it.
struct FinanceRepair
{
    std::optional<DateTime> day; // of the reception
    std::string marca;
    std::string modelo;
    double precio = 0.0;
    double abono = 0.0;
};

/// Every live sale and repair, in the order the database returned them.
struct FinanceData
{
    std::vector<FinanceSale> ventas;
    std::vector<FinanceRepair> reparaciones;
};

/// Reads every sale and repair whose deleted flag is false (a flag without value is not loaded), in one
/// session closed before returning. Throws DatabaseError. Any thread.
[[nodiscard]] FinanceData load_finance_data(const persistence::SessionFactory& sessions);

/// What `load_finance_data` reads of the sales and repairs whose stored date can fall in the named period
/// holding `today` (narrowed by `period_condition`, so the dates' indexes serve it), in the same order:
/// `compute_finance_period` of that period over it is the view it gives over all. Throws DatabaseError.
/// Any thread.
[[nodiscard]] FinanceData load_finance_period(
    const persistence::SessionFactory& sessions, std::string_view period_name, DateTime today);

/// First and last day (both included, at midnight) of the named period holding `today`: "Día" today,
/// "Semana" Monday to Sunday, "Mes" the calendar month, "Año" the calendar year; any other name today.
[[nodiscard]] std::pair<DateTime, DateTime> calculate_period_dates(std::string_view period_name, DateTime today);

/// The four figures and the margin of a period.
struct FinanceFigures
{
    double inversion = 0.0;
    double ingreso_ventas = 0.0;
    double ingreso_taller = 0.0;
    double total_ventas = 0.0;
    double ganancia = 0.0;
    double deuda_taller = 0.0;
    double margen = 0.0; // percent; 0 when there is no income
};

/// One group of the income-against-cost chart.
struct FinanceBarGroup
{
    std::string key; // "%d/%m" for "Semana" and "Mes", the English month abbreviation otherwise
    double ingreso = 0.0;
    double gasto = 0.0;
};

/// One row of the movements table.
struct FinanceRow
{
    DateTime day;
    bool is_sale = true;
    std::string label; // "Venta #" + five characters of the id, or brand and model
    double cost = 0.0;
    double income = 0.0;
    double profit = 0.0;
};

/// Everything the screen shows for one period.
struct FinancePeriodView
{
    std::string period;
    FinanceFigures figures;
    /// Groups sorted by key as text (not by date), and the value axis top (1.2 x the largest sum, or 100).
    std::vector<FinanceBarGroup> bars;
    double bar_top = 100.0;
    /// Accumulated profit after each movement, the day's sales before its repairs.
    std::vector<double> accumulated;
    /// Each day with movements and the position in `accumulated` of its first one, oldest first: the dates
    /// the line's positions stand for.
    std::vector<std::pair<std::size_t, DateTime>> day_marks;
    /// Investment, net profit and receivable, negatives as 0; nullopt when they add up to 0.
    std::optional<std::array<double, 3>> distribution;
    /// The period's sales and repairs, latest day first (ties: sales, then repairs, in list order).
    std::vector<FinanceRow> rows;
};

/// The view of `period` (one of `FINANCE_PERIODS`; another name counts as "Día") over `data`, with
/// `today` from the local clock. Pure; any thread.
[[nodiscard]] FinancePeriodView compute_finance_period(
    const FinanceData& data, std::string_view period, DateTime today);

/// English three-letter abbreviation of a month 1..12 ("Jan" .. "Dec").
[[nodiscard]] std::string_view month_abbreviation(int month);

} // namespace qor::business
