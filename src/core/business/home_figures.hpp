#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

namespace qor::business {

/// The home page's figures.
struct HomeFigures
{
    /// Sales totals of the seven local days ending today, oldest first, and their "dd/MM" labels.
    std::vector<double> sales_by_day;
    std::vector<std::string> day_labels;
    double sales_today = 0.0;
    std::int64_t repairs_in_progress = 0;
    std::int64_t repairs_ready = 0;
    std::int64_t low_stock_products = 0;
};

/// Reads the home page's figures through `session`. Sales count by the local calendar day of their `fecha`
/// (the point of sale stamps the computer's clock); deleted records never count. A repair is ready when
/// its status is "Reparado" and in progress while it is neither "Reparado" nor "Entregado"; products and
/// telephones are low on stock by the stock screen's own rule (`count_low_stock`). Database errors
/// propagate.
[[nodiscard]] HomeFigures read_home_figures(persistence::Session& session, const Clock& clock);

} // namespace qor::business
