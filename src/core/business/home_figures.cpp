#include "core/business/home_figures.hpp"

#include <chrono>
#include <cstdio>

#include "core/business/finanzas.hpp"
#include "core/business/sale.hpp"
#include "core/business/stock.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/period_rows.hpp"

namespace qor::business {

namespace {

constexpr int DAYS = 7;
constexpr std::string_view READY_STATUS = "Reparado";
constexpr std::string_view DELIVERED_STATUS = "Entregado";

DateTime start_of_day(DateTime moment)
{
    const auto f = fields(moment);
    return make_datetime(f.year, f.month, f.day);
}

std::string day_label(DateTime day)
{
    const auto f = fields(day);
    char text[8];
    std::snprintf(text, sizeof text, "%02d/%02d", f.day % 100, f.month % 100);
    return text;
}

} // namespace

HomeFigures read_home_figures(persistence::Session& session, const Clock& clock)
{
    using persistence::col;
    HomeFigures figures;
    const DateTime today = start_of_day(clock.local_now());
    const DateTime first_day = today - std::chrono::days(DAYS - 1);
    figures.sales_by_day.assign(DAYS, 0.0);
    for (int index = 0; index < DAYS; ++index) {
        figures.day_labels.push_back(day_label(first_day + std::chrono::days(index)));
    }

    const DateTime end = today + std::chrono::days(1);
    const auto bounds = persistence::period_condition("fecha", first_day, end);
    auto& rows =
        session.connection().cached("SELECT fecha, totalVenta FROM ventas WHERE is_deleted = 0" + bounds.where);
    try {
        rows.bind_all(bounds.params);
        while (!bounds.none && rows.step()) {
            const auto fecha = persistence::stored_time_of(rows, 0);
            if (!fecha || !within(first_day, end, *fecha)) {
                continue;
            }
            const auto day = std::chrono::floor<std::chrono::days>(*fecha - first_day).count();
            figures.sales_by_day[static_cast<std::size_t>(day)] += charged_amount(finance_number(rows.column(1)));
        }
    } catch (...) {
        rows.reset();
        throw;
    }
    rows.reset();
    figures.sales_today = figures.sales_by_day.back();
    figures.repairs_ready = session.query<persistence::EquipoDB>()
                                .where(col("isDeleted") == false && col("estado") == std::string(READY_STATUS))
                                .count();
    figures.repairs_in_progress = session.query<persistence::EquipoDB>()
                                      .where(col("isDeleted") == false && col("estado") != std::string(READY_STATUS)
                                          && col("estado") != std::string(DELIVERED_STATUS))
                                      .count();
    figures.low_stock_products = count_low_stock(session);
    return figures;
}

} // namespace qor::business
