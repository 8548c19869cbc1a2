#include "core/reports/business_reports.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/profile.hpp"
#include "core/preferences/regions.hpp"
#include "core/preferences/store.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/csv.hpp"
#include "core/support/errors.hpp"
#include "core/support/html.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace qor::reports {
namespace {

using Cell = std::variant<std::string, std::int64_t, double>;
using Row = std::vector<Cell>;

constexpr std::string_view NOT_IN_PROFILE = "No aplica al perfil";
constexpr std::size_t ALL_DEBTORS = 10000;

#ifdef _WIN32
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

struct Table
{
    std::string stem;
    std::string title;
    std::vector<std::string> headers;
    std::vector<Row> rows;
    std::set<std::size_t> money_columns;
    std::set<std::size_t> plain_rows;
};

std::string plain_text(const Cell& cell)
{
    if (const auto* s = std::get_if<std::string>(&cell)) {
        return *s;
    }
    if (const auto* i = std::get_if<std::int64_t>(&cell)) {
        return std::to_string(*i);
    }
    return json::str(json::Value(std::get<double>(cell)));
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The logo is referenced, not embedded; a missing file or a folder gives no image at all.
std::string logo_element(const std::string& logo_path)
{
    std::error_code error;
    if (logo_path.empty() || !std::filesystem::is_regular_file(logo_path, error)) {
        return {};
    }
    std::string address = std::filesystem::absolute(logo_path, error).generic_string();
    std::replace(address.begin(), address.end(), '\\', '/');
    // A POSIX absolute path already starts with the slash that ends "file:///".
    address = "file:///" + (address.starts_with('/') ? address.substr(1) : address);
    return "<img class=\"logo\" src=\"" + html::escape(address) + "\" alt=\"Logo\">";
}

} // namespace

LocalReportService::LocalReportService(const assistant::SqlBusinessRepository& repository,
    const preferences::PreferenceStore* preferences,
    std::string output_dir,
    NowProvider now_provider)
    : m_repository(repository)
    , m_preferences(preferences)
    , m_output_dir(output_dir.empty() ? config::get_user_data_path({ "reports" }) : std::move(output_dir))
    , m_now(now_provider ? std::move(now_provider) : NowProvider([] { return local_now(); }))
{
}

namespace {

struct Settings
{
    std::string symbol;
    std::string code;
    std::string store_name;
    std::string logo_path;
    std::string accent;
    bool include_repairs = true;
};

Settings read_settings(const preferences::PreferenceStore* store)
{
    const auto pref = [store](std::string_view key, const char* fallback) {
        return store == nullptr ? std::string(fallback) : json::loose_text(store->get(key, json::Value(fallback)));
    };
    Settings s { pref("currency_symbol", "$"),
        pref("currency_code", "USD"),
        pref("store_name", "Mi negocio"),
        pref("brand_logo_path", ""),
        pref("accent_color", "#2863B8"),
        true };
    if (store != nullptr) {
        s.include_repairs = business::module_visible(store->snapshot(), "repairs");
    }
    return s;
}

std::string page(const Table& table,
    const std::vector<std::vector<std::string>>& cells,
    const Settings& settings,
    DateTime generated)
{
    const std::string title = html::escape(table.title);
    std::string head;
    for (const auto& h : table.headers) {
        head += "<th>" + html::escape(h) + "</th>";
    }
    std::string body;
    for (const auto& row : cells) {
        body += "<tr>";
        for (const auto& c : row) {
            body += "<td>" + html::escape(c) + "</td>";
        }
        body += "</tr>";
    }
    const std::vector<std::string> lines {
        "<!doctype html>",
        "<html lang=\"es\"><head><meta charset=\"utf-8\"><title>" + title + "</title>",
        "<style>",
        "@page { size: A4; margin: 18mm; }",
        "body { font: 14px 'Segoe UI', sans-serif; color: #102237; margin: 0; }",
        ".brand { display:flex; align-items:center; gap:16px; border-bottom:3px solid " + settings.accent
            + "; padding-bottom:14px; }",
        ".logo { width:64px; height:64px; object-fit:contain; } h1 { margin:0; font-size:24px; }",
        "table { width:100%; border-collapse:collapse; margin-top:24px; } th { background:#102A43; color:white; "
        "text-align:left; }",
        "th,td { padding:10px; border-bottom:1px solid #D9E3ED; } tr:nth-child(even) { background:#F3F7FC; }",
        ".footer { margin-top:24px; color:#5F7185; font-size:11px; }",
        "</style></head><body><div class=\"brand\">" + logo_element(settings.logo_path) + "<div><h1>" + title
            + "</h1><div>" + html::escape(settings.store_name) + "</div></div></div>",
        "<table><thead><tr>" + head + "</tr></thead><tbody>" + body + "</tbody></table>",
        "<div class=\"footer\">Generado localmente por QOR Rarorive · " + format_time(generated, "%d/%m/%Y %H:%M")
            + "</div></body></html>",
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size()) {
            out += LINE_END;
        }
    }
    return out;
}

ReportFile write_table(const Table& table,
    std::string_view file_format,
    const std::string& destination,
    const Settings& settings,
    const std::string& output_dir,
    const LocalReportService::NowProvider& now)
{
    const std::string format = file_format.empty() ? "csv" : ascii_lower(file_format);
    if (format != "csv" && format != "html") {
        throw ValueError("El formato debe ser CSV o HTML");
    }
    const std::string extension = "." + format;
    std::string target = destination;
    if (target.empty()) {
        target = (std::filesystem::path(output_dir)
            / ("qor_" + table.stem + "_" + format_time(now(), "%Y%m%d_%H%M%S") + extension))
                     .string();
    }
    if (!ascii_lower(target).ends_with(extension)) {
        target += extension;
    }
    std::filesystem::create_directories(std::filesystem::absolute(target).parent_path());

    std::vector<std::vector<std::string>> cells;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        std::vector<std::string> texts;
        for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
            const Cell& cell = table.rows[r][c];
            const bool number = !std::holds_alternative<std::string>(cell);
            if (number && table.money_columns.contains(c) && !table.plain_rows.contains(r)) {
                const double amount = std::holds_alternative<double>(cell)
                    ? std::get<double>(cell)
                    : static_cast<double>(std::get<std::int64_t>(cell));
                texts.push_back(preferences::format_money(amount, settings.symbol, settings.code));
            } else {
                texts.push_back(plain_text(cell));
            }
        }
        cells.push_back(std::move(texts));
    }

    if (format == "csv") {
        csv::write_file(target, true, [&](csv::Writer& writer) {
            writer.write_row(table.headers);
            for (const auto& row : cells) {
                writer.write_row(row);
            }
        });
        return ReportFile { target, "text/csv", table.title };
    }
    atomic_write(target, page(table, cells, settings, now()));
    return ReportFile { target, "text/html", table.title };
}

} // namespace

ReportFile LocalReportService::export_financial(
    const assistant::PeriodWindow& period, std::string_view file_format, const std::string& destination) const
{
    const Settings settings = read_settings(m_preferences);
    const assistant::FinancialSnapshot s = m_repository.financial(period, settings.include_repairs);
    const auto repairs = [&](Cell value) {
        return settings.include_repairs ? value : Cell(std::string(NOT_IN_PROFILE));
    };
    Table table { "cuadre",
        "Cuadre · " + period.label,
        { "Concepto", "Valor" },
        {
            { std::string("Periodo"), period.label },
            { std::string("Ventas"), s.sales_income },
            { std::string("Reparaciones"), repairs(s.repair_income) },
            { std::string("Ingresos"), s.total_income() },
            { std::string("Costos"), s.sales_cost },
            { std::string("Ganancia estimada"), s.profit() },
            { std::string("Cantidad de ventas"), s.sales_count },
            { std::string("Cantidad de reparaciones"), repairs(s.repair_count) },
        },
        { 1 },
        { 0, 6, 7 } };
    return write_table(table, file_format, destination, settings, m_output_dir, m_now);
}

ReportFile LocalReportService::export_collections(std::string_view file_format, const std::string& destination) const
{
    const Settings settings = read_settings(m_preferences);
    Table table { "cobros", "Cobros pendientes", { "Cliente", "Teléfono", "ID", "Deuda" }, {}, { 3 }, {} };
    for (const auto& c : m_repository.debtors(settings.symbol, ALL_DEBTORS, settings.include_repairs)) {
        table.rows.push_back({ c.name, c.phone, c.client_id, c.debt });
    }
    return write_table(table, file_format, destination, settings, m_output_dir, m_now);
}

} // namespace qor::reports
