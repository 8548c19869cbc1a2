#include "core/business/cuadres.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/app/config.hpp"
#include "core/business/sale.hpp"
#include "core/persistence/period_rows.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/csv.hpp"
#include "core/support/pdf.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

using persistence::Value;
using std::chrono::days;
using std::chrono::microseconds;

constexpr std::string_view EN_DASH = " \xE2\x80\x93 ";
constexpr std::size_t PDF_MOVEMENT_LINES = 22;
constexpr std::size_t PDF_DESCRIPTION_CHARS = 48;

CalendarUnit unit_of(std::string_view period_type)
{
    if (period_type == "DAY") {
        return CalendarUnit::Day;
    }
    if (period_type == "WEEK") {
        return CalendarUnit::Week;
    }
    if (period_type == "MONTH") {
        return CalendarUnit::Month;
    }
    if (period_type == "YEAR") {
        return CalendarUnit::Year;
    }
    return CalendarUnit::Custom;
}

std::string period_label(CalendarUnit unit, const CalendarWindow& window)
{
    const DateTime last_day = window.end_exclusive - days(1);
    switch (unit) {
    case CalendarUnit::Day:
        return format_time(window.start, "%d/%m/%Y");
    case CalendarUnit::Week:
        return "Semana " + format_time(window.start, "%d/%m") + std::string(EN_DASH)
            + format_time(last_day, "%d/%m/%Y");
    case CalendarUnit::Month:
        return format_time(window.start, "%m/%Y");
    case CalendarUnit::Year:
        return std::to_string(fields(window.start).year);
    case CalendarUnit::Custom:
        break;
    }
    return format_time(window.start, "%d/%m/%Y") + std::string(EN_DASH) + format_time(last_day, "%d/%m/%Y");
}

/// The first `count` code points of a UTF-8 text (an invalid byte counts as one).
std::string first_chars(std::string_view value, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if ((byte & 0xC0) != 0x80) {
            if (seen == count) {
                return std::string(value.substr(0, i));
            }
            ++seen;
        }
    }
    return std::string(value);
}

double amount_of(const Value& value)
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

std::string text_of(const Value& value)
{
    return persistence::value_text(value);
}

double round2(double value)
{
    return text::round_half_even(value, 2);
}

template <class Row> void sort_by_time(std::vector<Row>& rows)
{
    std::stable_sort(
        rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.occurred_at < b.occurred_at; });
}

std::string plain(double value)
{
    return text::format_fixed(value, 2, false);
}

} // namespace

// ---- periods ---------------------------------------------------------------------------------------

PeriodSpec PeriodSpec::previous() const
{
    const CalendarUnit unit = unit_of(period_type);
    const CalendarWindow before = previous_window(unit, { start, end_exclusive });
    if (unit == CalendarUnit::Custom) {
        return PeriodSpec { "CUSTOM", before.start, before.end_exclusive, "Anterior a " + label };
    }
    return PeriodSpec { period_type, before.start, before.end_exclusive, period_label(unit, before) };
}

PeriodSpec resolve_period(std::string_view period_type,
    std::optional<DateTime> anchor,
    std::optional<DateTime> custom_start,
    std::optional<DateTime> custom_end_exclusive,
    const Clock& clock)
{
    const std::string type = text::upper(period_type);
    if (std::find(PERIOD_TYPES.begin(), PERIOD_TYPES.end(), type) == PERIOD_TYPES.end()) {
        throw ValueError("Tipo de período no válido.");
    }
    const CalendarUnit unit = unit_of(type);
    CalendarWindow window;
    if (unit == CalendarUnit::Custom) {
        if (!custom_start || !custom_end_exclusive) {
            throw ValueError("El período personalizado necesita inicio y fin exclusivo.");
        }
        window = custom_window(*custom_start, *custom_end_exclusive);
        if (window.end_exclusive <= window.start) {
            throw ValueError("El fin del período debe ser posterior al inicio.");
        }
    } else {
        const DateTime day = midnight(anchor.value_or(clock.local_now()));
        switch (unit) {
        case CalendarUnit::Day:
            window = day_window(day);
            break;
        case CalendarUnit::Week:
            window = week_window(day);
            break;
        case CalendarUnit::Month:
            window = month_window(day);
            break;
        default:
            window = year_window(day);
        }
    }
    return PeriodSpec { type, window.start, window.end_exclusive, period_label(unit, window) };
}

// ---- calculation -----------------------------------------------------------------------------------

std::string normalize_repair_state(std::string_view estado)
{
    const std::string trimmed = text::strip(estado);
    // Plain ASCII (every state the programs write) folds to its lower case; ICU only for the rest.
    if (text::is_ascii(trimmed) || !text::is_valid_utf8(trimmed)) {
        return text::ascii_lower(trimmed);
    }
    return text::casefold(trimmed);
}

std::optional<double> CuadreReport::comparison_percent(const CuadreReport& previous) const
{
    if (previous.total_income == 0.0) {
        if (total_income == 0.0) {
            return std::nullopt;
        }
        return 100.0;
    }
    return (total_income - previous.total_income) / previous.total_income * 100.0;
}

std::int64_t math_ceil_days(std::chrono::microseconds duration) noexcept
{
    return ceil_days(duration);
}

std::pair<std::vector<std::string>, std::vector<double>> chart_buckets(
    const PeriodSpec& period, const std::vector<CuadreMovement>& movements)
{
    const std::int64_t duration_days = std::max<std::int64_t>(1, math_ceil_days(period.duration()));
    const auto bucket_count = static_cast<std::size_t>(std::min<std::int64_t>(7, duration_days));
    const double period_seconds = static_cast<double>(period.duration().count()) / 1e6;
    const double bucket_seconds = period_seconds / static_cast<double>(bucket_count);
    std::vector<std::string> labels;
    for (std::size_t index = 0; index < bucket_count; ++index) {
        const double offset_us = std::nearbyint(bucket_seconds * static_cast<double>(index) * 1e6);
        labels.push_back(format_time(period.start + microseconds(static_cast<std::int64_t>(offset_us)), "%d/%m"));
    }
    std::vector<double> values(bucket_count, 0.0);
    for (const CuadreMovement& movement : movements) {
        std::size_t bucket = 0;
        if (bucket_seconds > 0.0) {
            const double elapsed = static_cast<double>((movement.occurred_at - period.start).count()) / 1e6;
            const double position = std::trunc(elapsed / bucket_seconds);
            bucket = position <= 0.0
                ? 0
                : static_cast<std::size_t>(std::min(position, static_cast<double>(bucket_count - 1)));
        }
        values[bucket] += movement.income;
    }
    for (double& value : values) {
        value = round2(value);
    }
    return { std::move(labels), std::move(values) };
}

CuadreService::CuadreService(persistence::SessionFactory session_factory, std::filesystem::path export_root)
    : m_sessions(std::move(session_factory))
{
    std::filesystem::path root = export_root.empty()
        ? std::filesystem::path(config::get_user_data_path({ "Exports", "cuadres" }))
        : std::move(export_root);
    m_export_root = std::filesystem::weakly_canonical(std::filesystem::absolute(root));
    std::error_code error;
    std::filesystem::create_directories(m_export_root, error);
    if (error) {
        throw OSError("No se pudo crear la carpeta de exportaciones: " + m_export_root.string(), error.value());
    }
}

namespace {

// The period's sales, each at the amount its ticket charged.
std::vector<CuadreMovement> read_sales(persistence::Connection& connection, const PeriodSpec& period)
{
    std::vector<CuadreMovement> sales;
    if (const auto bounds = persistence::period_condition("fecha", period.start, period.end_exclusive); !bounds.none) {
        auto& rows =
            connection.cached("SELECT id, fecha, totalVenta, totalCosto, nombreCliente FROM ventas WHERE is_deleted = 0"
                + bounds.where + " ORDER BY fecha");
        rows.bind_all(bounds.params);
        try {
            while (rows.step()) {
                const auto fecha = persistence::stored_time_of(rows, 1);
                if (!fecha || !within(period.start, period.end_exclusive, *fecha)) {
                    continue;
                }
                std::string id = text_of(rows.column(0));
                const std::string name = text_of(rows.column(4));
                std::string description = "Venta " + (name.empty() ? first_chars(id, 8) : name);
                // Each row counts to the cent it shows, so that the rows of every export add up to its
                // totals and a sale counts for what its ticket charged.
                sales.push_back(CuadreMovement { "SALE",
                    std::move(id),
                    *fecha,
                    std::move(description),
                    charged_amount(amount_of(rows.column(2))),
                    round2(amount_of(rows.column(3))) });
            }
        } catch (...) {
            rows.reset();
            throw;
        }
        rows.reset();
    }
    return sales;
}

// The repairs handed back to their customers within the period.
std::vector<CuadreMovement> read_delivered_repairs(persistence::Connection& connection, const PeriodSpec& period)
{
    std::vector<CuadreMovement> repairs;
    if (const auto bounds = persistence::period_condition("fechaEntrega", period.start, period.end_exclusive);
        !bounds.none) {
        auto& rows = connection.cached("SELECT id, fechaEntrega, estado, precio, nombreCliente, marca, modelo "
                                       "FROM equipos WHERE is_deleted = 0 AND fechaEntrega IS NOT NULL"
            + bounds.where + " ORDER BY fechaEntrega");
        rows.bind_all(bounds.params);
        try {
            while (rows.step()) {
                const auto delivered = persistence::stored_time_of(rows, 1);
                if (!delivered || !within(period.start, period.end_exclusive, *delivered)) {
                    continue;
                }
                const std::string estado = normalize_repair_state(text_of(rows.column(2)));
                if (std::find(DELIVERED_STATES.begin(), DELIVERED_STATES.end(), estado) == DELIVERED_STATES.end()) {
                    continue;
                }
                std::string description = text::strip("Reparación " + text_of(rows.column(4)) + " \xC2\xB7 "
                    + text_of(rows.column(5)) + " " + text_of(rows.column(6)));
                repairs.push_back(CuadreMovement { "REPAIR",
                    text_of(rows.column(0)),
                    *delivered,
                    std::move(description),
                    charged_amount(amount_of(rows.column(3))),
                    0.0 });
            }
        } catch (...) {
            rows.reset();
            throw;
        }
        rows.reset();
    }
    return repairs;
}

// What the repairs ready to collect still owe beyond their deposits, whatever their dates.
double pending_repair_income(persistence::Connection& connection)
{
    double pending = 0.0;
    auto& rows = connection.cached("SELECT estado, precio, abono FROM equipos WHERE is_deleted = 0");
    try {
        while (rows.step()) {
            const std::string estado = normalize_repair_state(text_of(rows.column(0)));
            if (std::find(PENDING_STATES.begin(), PENDING_STATES.end(), estado) != PENDING_STATES.end()) {
                pending += std::max(amount_of(rows.column(1)) - amount_of(rows.column(2)), 0.0);
            }
        }
    } catch (...) {
        rows.reset();
        throw;
    }
    rows.reset();
    return pending;
}

// The totals, margin and chart of the period's movements.
CuadreReport summarize(const PeriodSpec& period,
    const CuadreOptions& options,
    std::vector<CuadreMovement> sales,
    std::vector<CuadreMovement> repairs,
    double pending)
{
    sort_by_time(sales);
    sort_by_time(repairs);
    CuadreReport report;
    report.period = period;
    double sales_income = 0.0;
    double sales_cost = 0.0;
    double repair_income = 0.0;
    for (const auto& movement : sales) {
        sales_income += movement.income;
        sales_cost += movement.cost;
    }
    for (const auto& movement : repairs) {
        repair_income += movement.income;
    }
    const double total_income = sales_income + repair_income;
    const double net_profit = total_income - sales_cost;
    // Divided by the size of the income, so that a loss reads negative even when refunds made the
    // income itself negative.
    const double margin = total_income != 0.0 ? net_profit / std::fabs(total_income) * 100.0 : 0.0;

    report.sales_count = static_cast<std::int64_t>(sales.size());
    report.repair_count = static_cast<std::int64_t>(repairs.size());
    report.movements = std::move(sales);
    report.movements.insert(report.movements.end(), repairs.begin(), repairs.end());
    sort_by_time(report.movements);
    report.transaction_count = static_cast<std::int64_t>(report.movements.size());
    report.sales_income = round2(sales_income);
    report.sales_cost = round2(sales_cost);
    report.repair_income = round2(repair_income);
    report.total_income = round2(total_income);
    report.total_cost = round2(sales_cost);
    report.net_profit = round2(net_profit);
    report.profit_margin = round2(margin);
    report.pending_income = round2(pending);
    auto [labels, values] = chart_buckets(period, report.movements);
    report.chart_labels = std::move(labels);
    report.chart_values = std::move(values);
    report.currency_code = options.currency_code;
    report.currency_symbol = options.currency_symbol;
    return report;
}

} // namespace

CuadreReport CuadreService::calculate(const PeriodSpec& period, const CuadreOptions& options) const
{
    auto session = m_sessions();
    auto& connection = session.connection();
    std::vector<CuadreMovement> sales = read_sales(connection, period);
    std::vector<CuadreMovement> repairs;
    double pending = 0.0;
    if (options.include_repairs) {
        repairs = read_delivered_repairs(connection, period);
        pending = pending_repair_income(connection);
    }
    session.close();
    return summarize(period, options, std::move(sales), std::move(repairs), pending);
}

std::pair<CuadreReport, CuadreReport> CuadreService::calculate_with_comparison(
    const PeriodSpec& period, const CuadreOptions& options) const
{
    CuadreReport current = calculate(period, options);
    CuadreReport previous = calculate(period.previous(), options);
    return { std::move(current), std::move(previous) };
}

std::string CuadreService::save_snapshot(const CuadreReport&, std::string_view) const
{
    throw MobileOwnedClosureError(std::string(MOBILE_OWNED_CLOSURE_MESSAGE));
}

std::filesystem::path CuadreService::default_path(const CuadreReport& report, std::string_view suffix) const
{
    return m_export_root
        / ("cuadre-" + text::lower(report.period.period_type) + "-" + format_time(report.period.start, "%Y%m%d")
            + std::string(suffix));
}

namespace {

std::filesystem::path export_target(const std::filesystem::path& chosen)
{
    const std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(chosen));
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
        throw OSError("No se pudo crear la carpeta: " + target.parent_path().string(), error.value());
    }
    return target;
}

} // namespace

std::filesystem::path CuadreService::export_csv(const CuadreReport& report, const std::filesystem::path& path) const
{
    const auto target = export_target(path.empty() ? default_path(report, ".csv") : path);
    atomic_write(target, [&report](std::ostream& out) { write_cuadre_csv(out, report); });
    return target;
}

std::filesystem::path CuadreService::export_pdf(const CuadreReport& report, const std::filesystem::path& path) const
{
    const auto target = export_target(path.empty() ? default_path(report, ".pdf") : path);
    // Built whole in memory first: a failure while building writes nothing.
    const std::string document = pdf::text_document(cuadre_pdf_lines(report));
    atomic_write(target, document);
    return target;
}

// ---- export contents -------------------------------------------------------------------------------

void write_cuadre_csv(std::ostream& out, const CuadreReport& report)
{
    csv::Writer writer(out);
    writer.write_bom();
    writer.write_row({ "QOR Rarorive \xC2\xB7 Cuadre", report.period.label });
    writer.write_row({ "Inicio", format_iso(report.period.start) });
    writer.write_row({ "Fin exclusivo", format_iso(report.period.end_exclusive) });
    writer.write_row({});
    writer.write_row({ "Tipo", "Referencia", "Fecha", "Descripción", "Ingreso", "Costo", "Beneficio" });
    for (const CuadreMovement& movement : report.movements) {
        writer.write_row({ movement.source_type,
            movement.source_id,
            format_iso(movement.occurred_at),
            movement.description,
            plain(movement.income),
            plain(movement.cost),
            plain(movement.profit()) });
    }
    writer.write_row({});
    writer.write_row({ "Ingresos", plain(report.total_income) });
    writer.write_row({ "Costos", plain(report.total_cost) });
    writer.write_row({ "Beneficio neto", plain(report.net_profit) });
    writer.write_row({ "Margen", plain(report.profit_margin) + "%" });
}

std::vector<std::string> cuadre_pdf_lines(const CuadreReport& report)
{
    const std::string& symbol = report.currency_symbol;
    std::vector<std::string> lines { "QOR Rarorive - Cuadre profesional",
        report.period.label,
        "",
        "Ingresos por ventas: " + money_text(report.sales_income, symbol),
        "Ingresos por reparaciones: " + money_text(report.repair_income, symbol),
        "Ingresos totales: " + money_text(report.total_income, symbol),
        "Costos: " + money_text(report.total_cost, symbol),
        "Beneficio neto: " + money_text(report.net_profit, symbol),
        "Margen: " + plain(report.profit_margin) + "%",
        "Pendiente por cobrar: " + money_text(report.pending_income, symbol),
        "Transacciones: " + std::to_string(report.transaction_count),
        "",
        "Movimientos" };
    const std::size_t shown = std::min(report.movements.size(), PDF_MOVEMENT_LINES);
    for (std::size_t i = 0; i < shown; ++i) {
        const CuadreMovement& movement = report.movements[i];
        std::string type = movement.source_type;
        const std::size_t length = text::code_point_length(type);
        if (length < 6) {
            type.append(6 - length, ' ');
        }
        lines.push_back(format_time(movement.occurred_at, "%d/%m %H:%M") + "  " + type + "  "
            + money_text(movement.income, symbol) + "  " + first_chars(movement.description, PDF_DESCRIPTION_CHARS));
    }
    if (report.movements.size() > PDF_MOVEMENT_LINES) {
        lines.push_back("... y " + std::to_string(report.movements.size() - PDF_MOVEMENT_LINES)
            + " movimientos adicionales (ver CSV)");
    }
    return lines;
}

std::string money_text(double amount, std::string_view symbol, int decimals)
{
    return std::string(symbol) + text::format_fixed(amount, decimals, true);
}

} // namespace qor::business
