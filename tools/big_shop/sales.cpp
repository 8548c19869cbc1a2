// The counter: the sales with their lines, priced from the products by the till's own rule, and the
// phone's daily cash summaries of those sales and of the delivered repairs.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/business/cuadres.hpp"
#include "core/business/sale.hpp"
#include "core/business/workshop.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/text.hpp"
#include "row_writer.hpp"
#include "shop_context.hpp"

namespace qor::big_shop::detail {

namespace {

using namespace std::chrono_literals;

double round2(double value)
{
    return text::round_half_even(value, 2);
}

/// A product of the range on sale at `moment`: the early, established articles sell most.
std::size_t product_at(const ShopContext& shop, DateTime moment, Random& random)
{
    const auto on_sale = std::max<std::ptrdiff_t>(1,
        std::upper_bound(shop.products.begin(),
            shop.products.end(),
            moment,
            [](DateTime at, const ProductFacts& product) { return at < product.arrival; })
            - shop.products.begin());
    const double u = random.unit();
    const double share = random.chance(0.5) ? u * u : u;
    return std::min(
        static_cast<std::size_t>(on_sale - 1), static_cast<std::size_t>(static_cast<double>(on_sale) * share));
}

std::string payment_method(Random& random)
{
    const double u = random.unit();
    return u < 0.65 ? "Efectivo" : u < 0.9 ? "Tarjeta" : "Transferencia";
}

} // namespace

void write_sales(ShopContext& shop)
{
    const int count = shop.size.sales;
    if (count <= 0 || shop.products.empty()) {
        return;
    }
    RowWriter<persistence::VentaDB> sales(shop);
    RowWriter<persistence::VentaItemDB> lines(shop);
    std::optional<RowWriter<persistence::CuadreMovementDB>> movements;
    if (!shop.closed.empty()) {
        movements.emplace(shop);
    }

    // Every sale has a line; the other lines fall on sales at random.
    std::vector<std::uint16_t> extra(static_cast<std::size_t>(count), 0);
    const std::int64_t total_lines = std::max<std::int64_t>(shop.size.sale_lines, count);
    for (std::int64_t b = 0; b < total_lines - count; ++b) {
        Random random = shop.random(Stream::SaleLine, b);
        auto& slot = extra[static_cast<std::size_t>(random.between(0, count - 1))];
        slot = static_cast<std::uint16_t>(std::min<int>(slot + 1, 60'000));
    }

    const int last_day = shop.days - 1;
    std::int64_t line_index = 0;
    std::vector<std::size_t> chosen;
    std::vector<persistence::VentaItemDB> items;
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Sale, i);
        const DateTime fecha = shop.spread(i, count, Stream::Sale);
        const bool wholesale = random.chance(0.05);
        const std::string mode(wholesale ? business::PRICING_WHOLESALE : business::PRICING_RETAIL);
        persistence::VentaDB sale;
        sale.id = sale_id(i);
        sale.fecha = fecha;

        // The till's own pricing of each line (no discount: the rare discounted sale is left out so that
        // every sum stays exact in the tables' floating units).
        chosen.clear();
        items.clear();
        double total_venta = 0.0;
        double total_costo = 0.0;
        const std::size_t wanted = 1 + extra[static_cast<std::size_t>(i)];
        for (std::size_t l = 0; l < wanted; ++l) {
            std::size_t product = product_at(shop, fecha, random);
            // A cart holds one line per product: another article when this one is already in it.
            for (std::size_t tries = 0;
                 tries < shop.products.size() && std::find(chosen.begin(), chosen.end(), product) != chosen.end();
                 ++tries) {
                product = (product + 1) % shop.products.size();
            }
            chosen.push_back(product);
            ProductFacts& facts = shop.products[product];
            const std::int64_t quantity = random.chance(0.8) ? 1 : random.between(2, 4);
            const business::PricedLine priced = business::price_line(facts.record, quantity, mode, 0.0);
            total_venta += priced.line_total;
            total_costo += priced.unit_cost * static_cast<double>(quantity);
            const std::string name = facts.record.nombre.value_or("");
            persistence::VentaItemDB item;
            item.id = record_id(Family::SaleLine, line_index++);
            item.ventaId = sale.id;
            item.productoId = facts.record.id;
            item.nombreProducto = name.empty() ? std::string("Producto") : name;
            item.cantidad = quantity;
            item.precioUnitarioVenta = priced.unit_price;
            item.precioUnitarioCompra = priced.unit_cost;
            item.createdAt = fecha;
            item.updatedAt = fecha;
            item.isDeleted = false;
            item.revision = 1;
            item.originDeviceId = shop.desktop_origin();
            items.push_back(std::move(item));
            ++facts.lines_sold;
            facts.last_sold = fecha;
        }
        sale.totalVenta = total_venta;
        sale.totalCosto = total_costo;
        sale.discount = 0.0;
        sale.metodoPago = payment_method(random);
        if (random.chance(0.2) && !shop.customer_arrivals.empty()) {
            const int customer = customer_at(shop, fecha, random);
            const Person person = customer_person(shop, customer);
            sale.nombreCliente = business::sale_customer_text(person.nombre, person.telefono);
            sale.clientId = customer_id(customer);
        } else {
            sale.nombreCliente = business::sale_customer_text("", "");
        }
        sale.createdAt = fecha;
        sale.updatedAt = fecha;
        sale.revision = 1;
        sale.isDeleted = random.chance(0.005);
        if (*sale.isDeleted) {
            sale.deletedAt = shop.clamp_to_end(fecha + std::chrono::minutes(random.between(5, 600)));
            sale.updatedAt = sale.deletedAt;
            sale.revision = 2;
        }
        sale.originDeviceId = shop.desktop_origin();
        sales.write(sale);
        for (const auto& item : items) {
            lines.write(item);
        }

        if (*sale.isDeleted) {
            continue;
        }
        ++shop.facts.live_sales;
        shop.facts.sales_total += total_venta;
        shop.facts.sales_cost += total_costo;
        if (shop.day_of(fecha) == last_day) {
            ++shop.facts.last_day_sales;
            shop.facts.last_day_sales_total += total_venta;
        }
        if (DayFigures* day = shop.closed_day(fecha)) {
            day->sales_income += total_venta;
            day->sales_cost += total_costo;
            ++day->sales;
            persistence::CuadreMovementDB movement;
            movement.id = record_id(Family::CashSummaryMovement, shop.cash_summary_movements++);
            movement.cuadreId = shop.cash_summary_of(fecha);
            movement.sourceType = std::string("SALE");
            movement.sourceId = sale.id;
            movement.occurredAt = fecha;
            movement.description = "Venta " + *sale.nombreCliente;
            movement.income = total_venta;
            movement.cost = total_costo;
            movement.profit = total_venta - total_costo;
            movement.createdAt = shop.closure_time(fecha);
            movement.updatedAt = movement.createdAt;
            movement.isDeleted = false;
            movement.revision = 1;
            movement.originDeviceId = shop.phone_origin();
            movements->write(movement);
        }
    }
    shop.facts.sales = count;
    shop.facts.sale_lines = line_index;
}

void open_cash_summaries(ShopContext& shop)
{
    if (shop.closed.empty()) {
        return;
    }
    RowWriter<persistence::CuadreDB> summaries(shop);
    for (std::size_t k = 0; k < shop.closed.size(); ++k) {
        // The period and its label as the cash summary resolves a day.
        const business::PeriodSpec period =
            business::resolve_period("DAY", shop.day_start(shop.first_closed_day + static_cast<int>(k)));
        persistence::CuadreDB summary;
        summary.id = record_id(Family::CashSummary, static_cast<std::int64_t>(k));
        summary.periodType = period.period_type;
        summary.periodStart = period.start;
        summary.periodEndExclusive = period.end_exclusive;
        summary.label = period.label;
        summary.createdAt = shop.closure_time(period.start);
        summary.updatedAt = summary.createdAt;
        summary.salesIncome = 0.0;
        summary.salesCost = 0.0;
        summary.repairIncome = 0.0;
        summary.totalIncome = 0.0;
        summary.totalCost = 0.0;
        summary.netProfit = 0.0;
        summary.profitMargin = 0.0;
        summary.pendingIncome = 0.0;
        summary.salesCount = 0;
        summary.repairCount = 0;
        summary.transactionCount = 0;
        summary.currencyCode = std::string("USD");
        summary.currencySymbol = std::string("$");
        summary.notes = std::string();
        summary.isDeleted = false;
        summary.revision = 1;
        summary.originDeviceId = shop.phone_origin();
        summaries.write(summary);
    }
    shop.facts.cash_summaries = static_cast<std::int64_t>(shop.closed.size());
}

void close_cash_summaries(ShopContext& shop)
{
    if (shop.closed.empty()) {
        return;
    }
    RowWriter<persistence::CuadreMovementDB> movements(shop);

    // What was waiting for pick-up at each day's close: ready, not yet collected.
    std::vector<double> pending_change(static_cast<std::size_t>(shop.days) + 1, 0.0);
    for (std::size_t i = 0; i < shop.repairs.size(); ++i) {
        const RepairFacts& repair = shop.repairs[i];
        if (repair.deleted) {
            continue;
        }
        if (repair.ready) {
            const double rest = std::max(repair.precio - repair.abono, 0.0);
            pending_change[static_cast<std::size_t>(shop.day_of(*repair.ready))] += rest;
            if (repair.fechaEntrega) {
                pending_change[static_cast<std::size_t>(shop.day_of(*repair.fechaEntrega))] -= rest;
            }
        }
        // A delivered repair counts on its delivery day, as the cash summary reads it.
        DayFigures* day = repair.fechaEntrega ? shop.closed_day(*repair.fechaEntrega) : nullptr;
        if (day == nullptr) {
            continue;
        }
        day->repair_income += repair.precio;
        ++day->repairs;
        const DateTime delivered = *repair.fechaEntrega;
        persistence::CuadreMovementDB movement;
        movement.id = record_id(Family::CashSummaryMovement, shop.cash_summary_movements++);
        movement.cuadreId = shop.cash_summary_of(delivered);
        movement.sourceType = std::string("REPAIR");
        movement.sourceId = repair_id(static_cast<int>(i));
        movement.occurredAt = delivered;
        movement.description =
            text::strip("Reparación " + repair.nombreCliente + " \xC2\xB7 " + repair.marca + " " + repair.modelo);
        movement.income = repair.precio;
        movement.cost = 0.0;
        movement.profit = repair.precio;
        movement.createdAt = shop.closure_time(delivered);
        movement.updatedAt = movement.createdAt;
        movement.isDeleted = false;
        movement.revision = 1;
        movement.originDeviceId = shop.phone_origin();
        movements.write(movement);
    }
    double pending = 0.0;
    for (int d = 0; d < shop.first_closed_day; ++d) {
        pending += pending_change[static_cast<std::size_t>(d)];
    }

    // The figures of each day, now that its sales and repairs are known, as the cash summary rounds them.
    persistence::Statement& update = shop.connection.cached(
        "UPDATE cuadres SET salesIncome = ?, salesCost = ?, repairIncome = ?, totalIncome = ?, totalCost = ?, "
        "netProfit = ?, profitMargin = ?, pendingIncome = ?, salesCount = ?, repairCount = ?, transactionCount = ? "
        "WHERE id = ?");
    for (std::size_t k = 0; k < shop.closed.size(); ++k) {
        pending += pending_change[static_cast<std::size_t>(shop.first_closed_day) + k];
        const DayFigures& figures = shop.closed[k];
        const double total_income = figures.sales_income + figures.repair_income;
        const double net_profit = total_income - figures.sales_cost;
        update.bind_all({ round2(figures.sales_income),
            round2(figures.sales_cost),
            round2(figures.repair_income),
            round2(total_income),
            round2(figures.sales_cost),
            round2(net_profit),
            total_income != 0.0 ? round2(net_profit / std::fabs(total_income) * 100.0) : 0.0,
            round2(pending),
            figures.sales,
            figures.repairs,
            figures.sales + figures.repairs,
            record_id(Family::CashSummary, static_cast<std::int64_t>(k)) });
        update.run();
    }
    shop.facts.cash_summary_movements = shop.cash_summary_movements;
}

} // namespace qor::big_shop::detail
