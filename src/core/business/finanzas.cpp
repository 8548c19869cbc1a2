/*
 * Turns the live sales and repairs into what the finance screen shows for one period: totals,
 * bars, a running line, shares and table rows. A load first fills a FinanceData, with the whole
 * tables or only the rows of a period; `compute_finance_period` then works on it without the
 * database. It picks the movements whose day lies in the period as pointers into that data, and
 * every part of the view is built from those same lists. Both the narrowed load and the
 * computation take their bounds from `calculate_period_dates`, so they agree when given the same
 * period and day.
 */
#include "core/business/finanzas.hpp"

#include <algorithm>
#include <map>

#include "core/business/sale.hpp"
#include "core/persistence/period_rows.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

using persistence::Value;
using std::chrono::days;

/// Position of each month's abbreviation in alphabetical order (Apr, Aug, Dec, Feb, Jan, ...).
constexpr int MONTH_TEXT_RANK[12] = { 4, 3, 7, 0, 8, 6, 5, 1, 11, 10, 9, 2 };

/// A number that sorts like the group's text key: "dd/mm" for days, the month abbreviation otherwise.
int group_order(DateTime day, bool by_day)
{
    // The order is that of the label text, not of the calendar: 31/01 gives 3101 and 01/02 gives
    // 102, so the first of February sorts ahead of the end of January. March, at index 2, ranks 7.
    const DateTimeFields f = fields(day);
    return by_day ? f.day * 100 + f.month : MONTH_TEXT_RANK[f.month - 1];
}

std::string group_key(DateTime day, bool by_day)
{
    return by_day ? format_time(day, "%d/%m") : std::string(month_abbreviation(fields(day).month));
}

} // namespace

std::string_view month_abbreviation(int month)
{
    static constexpr std::array<std::string_view, 12> NAMES {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"
    };
    // A month outside 1 to 12 gives an empty view instead of reading past the table. The views
    // point to literals, so they stay valid.
    return month >= 1 && month <= 12 ? NAMES[static_cast<std::size_t>(month - 1)] : std::string_view {};
}

// Accepts whatever type the cell was stored with. A null or a text that is no number counts as 0,
// so one odd cell does not stop the load.
double finance_number(const Value& value)
{
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*whole);
    }
    if (const auto* textual = std::get_if<std::string>(&value)) {
        return text::parse_double(*textual).value_or(0.0);
    }
    return 0.0;
}

std::optional<DateTime> finance_date_of(const Value& value)
{
    // The time of day is dropped, as periods and groups work on whole days; a value that is no
    // date stays empty instead of becoming some default day.
    const auto moment = persistence::stored_time_of(value);
    return moment ? std::optional<DateTime>(midnight(*moment)) : std::nullopt;
}

namespace {

/// `finance_date_of` of a cell as every figure reads stored times: only a text is a date (a blob, which
/// the period's narrowing never selects, counts in no period).
std::optional<DateTime> date_at(const persistence::Statement& row, int column)
{
    const auto moment = persistence::stored_time_of(row, column);
    return moment ? std::optional<DateTime>(midnight(*moment)) : std::nullopt;
}

/// The rows of `select`, narrowed by `period` when given (then in file order, as the whole table reads).
persistence::Statement& live_rows(
    persistence::Connection& connection, const std::string& select, const persistence::PeriodCondition* period)
{
    // The statement comes from the connection's cache and is handed out by reference, so it must
    // not outlive the connection.
    if (period == nullptr) {
        return connection.cached(select);
    }
    // The condition is appended straight after "WHERE is_deleted = 0", so its text has to continue
    // that clause. The explicit order keeps list order, and with it the order within a day, the
    // same as in a full load.
    auto& rows = connection.cached(select + period->where + " ORDER BY rowid");
    try {
        rows.bind_all(period->params);
    } catch (...) {
        // The statement stays in the cache after a failure, so it is reset before the exception
        // goes on, leaving no half-bound run for its next use.
        rows.reset();
        throw;
    }
    return rows;
}

void read_sales(persistence::Connection& connection, FinanceData& data, const persistence::PeriodCondition* period)
{
    persistence::each_row(
        live_rows(connection, "SELECT id, fecha, totalVenta, totalCosto FROM ventas WHERE is_deleted = 0", period),
        [&data](const persistence::Statement& row) {
            // Fields are filled by position and must follow the SELECT's columns. The total passes
            // through `charged_amount`, while the cost is taken as stored.
            data.ventas.push_back(FinanceSale { persistence::value_text(row.column(0)),
                date_at(row, 1),
                charged_amount(finance_number(row.column(2))),
                finance_number(row.column(3)) });
        });
}

void read_repairs(persistence::Connection& connection, FinanceData& data, const persistence::PeriodCondition* period)
{
    persistence::each_row(
        live_rows(
            connection, "SELECT recibimiento, marca, modelo, precio, abono FROM equipos WHERE is_deleted = 0", period),
        [&data](const persistence::Statement& row) {
            // A repair is dated by its reception, so its whole `abono` counts on that day. Fields
            // again follow the SELECT's column order.
            data.reparaciones.push_back(FinanceRepair { date_at(row, 0),
                persistence::value_text(row.column(1)),
                persistence::value_text(row.column(2)),
                finance_number(row.column(3)),
                finance_number(row.column(4)) });
        });
}

} // namespace

// Rows without a readable date are loaded too; `compute_finance_period` leaves them out of every
// period.
FinanceData load_finance_data(const persistence::SessionFactory& sessions)
{
    FinanceData data;
    auto session = sessions();
    read_sales(session.connection(), data, nullptr);
    read_repairs(session.connection(), data, nullptr);
    session.close();
    return data;
}

FinanceData load_finance_period(
    const persistence::SessionFactory& sessions, std::string_view period_name, DateTime today)
{
    FinanceData data;
    const auto [first, last] = calculate_period_dates(period_name, midnight(today));
    // `last` is the final day included, while the condition takes an exclusive end, hence the
    // extra day: a period ending on 31 March is read up to 1 April.
    const DateTime end = last + days(1);
    const persistence::PeriodCondition sold = persistence::period_condition("fecha", first, end);
    const persistence::PeriodCondition received = persistence::period_condition("recibimiento", first, end);
    auto session = sessions();
    // When the condition rules out every row the query is skipped, and the empty list simply
    // counts as no movements.
    if (!sold.none) {
        read_sales(session.connection(), data, &sold);
    }
    if (!received.none) {
        read_repairs(session.connection(), data, &received);
    }
    session.close();
    return data;
}

std::pair<DateTime, DateTime> calculate_period_dates(std::string_view period_name, DateTime today)
{
    // The day's window is also the fallback: any name other than the three below gives today
    // alone.
    CalendarWindow window = day_window(today);
    if (period_name == "Semana") {
        window = week_window(today);
    } else if (period_name == "Mes") {
        window = month_window(today);
    } else if (period_name == "Año") {
        window = year_window(today);
    }
    // Callers get both days inclusive. A window from 1 March to an exclusive 1 April comes back as
    // 1 March and 31 March.
    return { window.start, window.end_exclusive - days(1) };
}

namespace {

using SalesInPeriod = std::vector<const FinanceSale*>;
using RepairsInPeriod = std::vector<const FinanceRepair*>;

// A sale of 100 that cost 60 and a repair priced 80 with 30 paid give an income of 130, a profit
// of 70, a debt of 50 and a margin of about 53.8 percent. The unpaid part of a repair is debt only
// and never enters income.
FinanceFigures sum_figures(const SalesInPeriod& ventas, const RepairsInPeriod& reparaciones)
{
    FinanceFigures f;
    for (const auto* venta : ventas) {
        f.inversion += venta->cost;
    }
    for (const auto* venta : ventas) {
        f.ingreso_ventas += venta->total;
    }
    for (const auto* reparacion : reparaciones) {
        f.ingreso_taller += reparacion->abono;
    }
    f.total_ventas = f.ingreso_ventas + f.ingreso_taller;
    f.ganancia = f.total_ventas - f.inversion;
    for (const auto* reparacion : reparaciones) {
        // Clamped for each repair, so one paid beyond its price adds 0 and does not hide what is
        // owed on another.
        f.deuda_taller += std::max(0.0, reparacion->precio - reparacion->abono);
    }
    // Without positive income the margin is 0, which also avoids dividing by zero.
    f.margen = f.total_ventas > 0 ? f.ganancia / f.total_ventas * 100.0 : 0.0;
    return f;
}

// Income against cost, grouped by day (week, month) or by month (day, year).
void fill_bars(FinancePeriodView& view, const SalesInPeriod& ventas, const RepairsInPeriod& reparaciones, bool by_day)
{
    // The map's key order becomes the order of the bars. Only days or months with a movement get a
    // group, so there are no empty bars.
    std::map<int, FinanceBarGroup> groups;
    const auto group_of = [&groups, by_day](DateTime day) -> FinanceBarGroup& {
        FinanceBarGroup& group = groups[group_order(day, by_day)];
        // An empty key marks a group the map has just created; its label is made once, by the
        // first movement that falls in it.
        if (group.key.empty()) {
            group.key = group_key(day, by_day);
        }
        return group;
    };
    for (const auto* venta : ventas) {
        // Reading `day` unchecked relies on the caller passing only dated movements, as the filter
        // in `compute_finance_period` does. The same holds for repairs and for `events_by_day`.
        auto& group = group_of(*venta->day);
        group.ingreso += venta->total;
        group.gasto += venta->cost;
    }
    for (const auto* reparacion : reparaciones) {
        group_of(*reparacion->day).ingreso += reparacion->abono;
    }
    double max_val = 0.0;
    for (auto& [order, group] : groups) {
        max_val = std::max({ max_val, group.ingreso, group.gasto });
        view.bars.push_back(group);
    }
    // Leaves a fifth of headroom: a highest bar of 500 gives a top of 600. With nothing above zero
    // the top is 100, so the scale never has zero height.
    view.bar_top = max_val > 0 ? max_val * 1.2 : 100.0;
}

// Exactly one pointer is set. Readers test `sale` and take anything else as a repair; both point
// into the FinanceData, which has to outlive the events.
struct Event
{
    const FinanceSale* sale;
    const FinanceRepair* repair;
};
using EventsByDay = std::vector<std::vector<Event>>;

// Movements by day, each day keeping its sales before its repairs in list order: a stable bucket sort over
// the period's days (at most 366), shared by the line (oldest first) and the table (latest first).
EventsByDay events_by_day(
    DateTime first, std::size_t day_count, const SalesInPeriod& ventas, const RepairsInPeriod& reparaciones)
{
    EventsByDay per_day(day_count);
    // With a first day of 1 March, a movement of 4 March goes to bucket 3. The day must lie within
    // the period: an earlier one would wrap to a huge index, and the access is not checked.
    const auto index_of = [first](DateTime day) { return static_cast<std::size_t>((day - first) / days(1)); };
    for (const auto* venta : ventas) {
        per_day[index_of(*venta->day)].push_back(Event { venta, nullptr });
    }
    for (const auto* reparacion : reparaciones) {
        per_day[index_of(*reparacion->day)].push_back(Event { nullptr, reparacion });
    }
    return per_day;
}

void fill_line(FinancePeriodView& view, const EventsByDay& per_day, DateTime first, std::size_t movements)
{
    double accumulated = 0.0;
    view.accumulated.reserve(movements);
    for (std::size_t day = 0; day < per_day.size(); ++day) {
        const auto& day_events = per_day[day];
        if (!day_events.empty()) {
            // Taken before the day's points are added, so it holds the index of the day's first
            // point. Two movements on the first day and one three days later give marks at 0 and
            // 2.
            view.day_marks.emplace_back(view.accumulated.size(), first + days(static_cast<int>(day)));
        }
        for (const Event& event : day_events) {
            // A sale moves the line by its profit and a repair by what was paid, so the last point
            // equals the period's `ganancia`, rounding aside.
            accumulated += event.sale ? event.sale->total - event.sale->cost : event.repair->abono;
            view.accumulated.push_back(accumulated);
        }
    }
}

void fill_rows(FinancePeriodView& view, const EventsByDay& per_day, DateTime first, std::size_t movements)
{
    view.rows.reserve(movements);
    // The test comes before the decrement, so the body sees the last index down to 0 and an
    // unsigned counter still ends properly. Only the days run backwards; within a day the sales
    // stay ahead of the repairs.
    for (std::size_t index = per_day.size(); index-- > 0;) {
        for (const Event& event : per_day[index]) {
            FinanceRow row;
            row.day = first + days(static_cast<int>(index));
            if (event.sale) {
                row.is_sale = true;
                // An id shorter than five characters is shown whole, as `substr` stops at the end.
                row.label = "Venta #" + std::string(std::string_view(event.sale->id).substr(0, 5));
                row.cost = event.sale->cost;
                row.income = event.sale->total;
                row.profit = event.sale->total - event.sale->cost;
            } else {
                row.is_sale = false;
                row.label = event.repair->marca + " " + event.repair->modelo;
                row.income = event.repair->abono;
                // Repairs have no cost of their own here, so profit equals income and the row's
                // cost keeps its initial value.
                row.profit = event.repair->abono;
            }
            view.rows.push_back(std::move(row));
        }
    }
}

} // namespace

FinancePeriodView compute_finance_period(const FinanceData& data, std::string_view period, DateTime today)
{
    FinancePeriodView view;
    view.period = std::string(period);
    const auto [first, last] = calculate_period_dates(period, midnight(today));
    // The bounds are captured under new names because C++17 lambdas can't capture structured
    // bindings directly. An undated movement is in no period.
    const auto in_period = [first = first, last = last](const std::optional<DateTime>& day) {
        return day && within(first, last + days(1), *day);
    };
    SalesInPeriod ventas;
    RepairsInPeriod reparaciones;
    for (const auto& venta : data.ventas) {
        if (in_period(venta.day)) {
            // Points into `data`, which is const here, so the addresses hold for the whole
            // computation; the view receives copies and keeps no pointer.
            ventas.push_back(&venta);
        }
    }
    for (const auto& reparacion : data.reparaciones) {
        if (in_period(reparacion.day)) {
            reparaciones.push_back(&reparacion);
        }
    }

    view.figures = sum_figures(ventas, reparaciones);
    const FinanceFigures& f = view.figures;
    fill_bars(view, ventas, reparaciones, period == "Mes" || period == "Semana");

    // Both ends count, so a single day, where `first` equals `last`, gives 1 bucket and not 0.
    const auto day_count = static_cast<std::size_t>((last - first) / days(1)) + 1;
    const EventsByDay per_day = events_by_day(first, day_count, ventas, reparaciones);
    const std::size_t movements = ventas.size() + reparaciones.size();
    fill_line(view, per_day, first, movements);

    // Shares can't be negative: a cost of 100 against an income of 80 gives a cost share of 100
    // and a profit share of 0, not -20.
    const std::array<double, 3> parts {
        std::max(0.0, f.inversion), std::max(0.0, f.ganancia), std::max(0.0, f.deuda_taller)
    };
    // With all three at zero there is nothing to divide up, and `distribution` stays as the view
    // was created.
    if (parts[0] + parts[1] + parts[2] > 0.0) {
        view.distribution = parts;
    }

    fill_rows(view, per_day, first, movements);
    return view;
}

} // namespace qor::business
