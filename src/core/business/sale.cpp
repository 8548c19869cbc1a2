#include "core/business/sale.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "core/app/logging_config.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/local_qr.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace {

constexpr int SALE_QR_MODULE_PIXELS = 10;
constexpr int SALE_QR_QUIET_ZONE = 2;

logging::Logger& logger()
{
    static logging::Logger& instance = logging::get_logger(std::string(logging::LOGGER_NAME) + ".business.sale");
    return instance;
}

void erase_all(std::string& text, std::string_view piece)
{
    if (piece.empty()) {
        return;
    }
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
}

} // namespace

std::optional<double> parse_typed_amount(std::string_view text)
{
    const auto value = text::parse_double(text);
    if (!value || !std::isfinite(*value) || std::fabs(*value) > MAX_AMOUNT) {
        return std::nullopt;
    }
    return value;
}

double numeric_amount(std::string_view text, std::string_view symbol)
{
    std::string cleaned(text);
    erase_all(cleaned, symbol.empty() ? std::string_view("$") : symbol);
    erase_all(cleaned, "$");
    erase_all(cleaned, ",");
    cleaned = text::strip(cleaned);
    if (cleaned.empty()) {
        return 0.0;
    }
    return parse_typed_amount(cleaned).value_or(0.0);
}

double numeric_amount(const std::optional<double>& value)
{
    if (!value || !std::isfinite(*value) || std::fabs(*value) > MAX_AMOUNT) {
        return 0.0;
    }
    return *value;
}

DiscountInput read_discount(std::string_view text)
{
    const auto value = parse_typed_amount(text);
    if (!value) {
        return {};
    }
    if (*value < 0.0) {
        return { 0.0, std::string("0") };
    }
    if (*value > 100.0) {
        return { 100.0, std::string("100") };
    }
    return { *value, std::nullopt };
}

double base_price(const persistence::ProductoDB& product, std::string_view mode)
{
    if (mode == PRICING_WHOLESALE) {
        const double wholesale = numeric_amount(product.descuento);
        if (wholesale > 0.0) {
            return wholesale;
        }
    }
    return numeric_amount(product.precioVenta);
}

PricedLine price_line(
    const persistence::ProductoDB& product, std::int64_t quantity, std::string_view mode, double discount_percent)
{
    PricedLine line;
    line.base_price = base_price(product, mode);
    line.unit_price = line.base_price * (1.0 - discount_percent / 100.0);
    line.line_total = line.unit_price * static_cast<double>(quantity);
    line.unit_cost = numeric_amount(product.precioCompra);
    line.below_cost = line.unit_price < line.unit_cost;
    return line;
}

bool Cart::add(const persistence::ProductoDB& product)
{
    const std::int64_t available = product.cantidad.value_or(0);
    const std::int64_t current = quantity_of(product.id);
    if (current + 1 > available) {
        return false;
    }
    for (auto& line : m_lines) {
        if (line.product.id == product.id) {
            ++line.quantity;
            return true;
        }
    }
    m_lines.push_back(CartLine { product, 1 });
    return true;
}

bool Cart::remove(std::string_view product_id)
{
    for (auto it = m_lines.begin(); it != m_lines.end(); ++it) {
        if (it->product.id == product_id) {
            m_lines.erase(it);
            return true;
        }
    }
    return false;
}

std::int64_t Cart::quantity_of(std::string_view product_id) const
{
    for (const auto& line : m_lines) {
        if (line.product.id == product_id) {
            return line.quantity;
        }
    }
    return 0;
}

CartTotals price_cart(const std::vector<CartLine>& lines, std::string_view mode, double discount_percent)
{
    CartTotals totals;
    totals.lines.reserve(lines.size());
    for (const auto& line : lines) {
        const PricedLine priced = price_line(line.product, line.quantity, mode, discount_percent);
        totals.total += priced.line_total;
        totals.has_loss_warning = totals.has_loss_warning || priced.below_cost;
        totals.lines.push_back(priced);
    }
    return totals;
}

double charged_amount(double stored_total)
{
    return text::round_half_even(stored_total, 2);
}

Change compute_change(double total, std::string_view paid_text)
{
    if (text::strip(paid_text).empty()) {
        return {};
    }
    const auto paid = parse_typed_amount(paid_text);
    if (!paid) {
        return { Change::Kind::Unreadable, 0.0 };
    }
    if (*paid == 0.0) {
        return {};
    }
    const double difference = *paid - charged_amount(total);
    if (difference < 0.0) {
        return { Change::Kind::Missing, -difference };
    }
    return { Change::Kind::Give, difference };
}

std::string sale_customer_text(const std::string& name, const std::string& phone)
{
    std::string text = name.empty() ? std::string(WALK_IN_CUSTOMER) : name;
    if (!phone.empty()) {
        text += " (" + phone + ")";
    }
    return text;
}

SaleService::SaleService(persistence::SessionFactory sessions, const Clock& clock)
    : m_sessions(std::move(sessions))
    , m_clock(&clock)
{
}

SaleRecord SaleService::record_sale(const SaleRequest& request) const
{
    using persistence::ProductoDB;
    using persistence::VentaDB;
    using persistence::VentaItemDB;
    if (request.lines.empty()) {
        throw ValueError(std::string(MSG_EMPTY_CART));
    }
    for (const auto& line : request.lines) {
        if (line.quantity < 1) {
            throw ValueError(std::string(MSG_EMPTY_CART));
        }
    }
    const double discount_percent = std::isfinite(request.discount_percent) ? request.discount_percent : 0.0;

    persistence::Session session = m_sessions();
    // Every product is read again under the write lock: a second till or a phone's push waits for this
    // commit instead of selling the same units.
    session.ensure_write_transaction();

    SaleRecord record;
    VentaDB draft;
    draft.id = uuid::uuid4();
    draft.fecha = m_clock->local_now();
    draft.metodoPago = request.payment_method.empty() ? std::string(DEFAULT_PAYMENT_METHOD) : request.payment_method;
    draft.nombreCliente = sale_customer_text(request.client_name, request.client_phone);
    auto sale = session.add(std::move(draft));
    std::vector<std::shared_ptr<VentaItemDB>> items;
    double total_venta = 0.0;
    double total_costo = 0.0;
    for (const auto& line : request.lines) {
        const PricedLine priced = price_line(line.product, line.quantity, request.pricing_mode, discount_percent);
        total_venta += priced.line_total;
        total_costo += priced.unit_cost * static_cast<double>(line.quantity);
        const std::string name = line.product.nombre.value_or("");
        VentaItemDB line_draft;
        line_draft.id = uuid::uuid4();
        line_draft.ventaId = sale->id;
        line_draft.productoId = line.product.id;
        line_draft.nombreProducto = name.empty() ? std::string("Producto") : name;
        line_draft.cantidad = line.quantity;
        line_draft.precioUnitarioVenta = priced.unit_price;
        line_draft.precioUnitarioCompra = priced.unit_cost;
        items.push_back(session.add(std::move(line_draft)));

        auto stored = session.get<ProductoDB>(line.product.id);
        if (!stored || stored->cantidad.value_or(0) < line.quantity) {
            throw ValueError(std::string(MSG_STOCK_SHORT) + name);
        }
        stored->cantidad = *stored->cantidad - line.quantity;
        record.stock_left.push_back({ line.product.id, *stored->cantidad });
    }
    sale->totalVenta = total_venta;
    sale->totalCosto = total_costo;
    session.commit();
    record.sale = *sale;
    record.sale.items = {};
    for (const auto& item : items) {
        record.items.push_back(*item);
    }

    // The sale is stored: a failure to read the store identity must not make it look failed.
    record.store_info = json::Object {
        { "name", json::Value("Tienda") },
        { "address", json::Value("") },
        { "phone", json::Value("") },
        { "terms", json::Value("Gracias por su compra.") },
    };
    try {
        if (request.user_id) {
            if (auto user = session.get<persistence::User>(*request.user_id)) {
                record.store_info["name"] = json::Value(user->store_name.value_or(""));
                record.store_info["address"] = json::Value(user->store_address.value_or(""));
                record.store_info["phone"] = json::Value(user->store_phone.value_or(""));
            }
        }
    } catch (const std::exception& error) {
        logger().warning("Tienda no leída para el ticket: %s", std::string(error.what()));
    }
    session.close();
    return record;
}

std::optional<std::filesystem::path> write_sale_qr(const std::filesystem::path& data_dir, const std::string& sale_id)
{
    try {
        const std::string code = local_qr::build_local_record_uri("sale", sale_id);
        return local_qr::save_qr_png(data_dir, "sale_" + sale_id, code, SALE_QR_MODULE_PIXELS, SALE_QR_QUIET_ZONE);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> print_sale_ticket(
    const SaleRecord& record, const std::string& printer, const std::string& payment_method, const std::string& note)
{
    try {
        hardware::StoreInfo store_info = record.store_info;
        store_info["payment_method"] = json::Value(payment_method);
        store_info["note"] = json::Value(note);
        hardware::SaleMoment fecha;
        if (record.sale.fecha) {
            fecha = *record.sale.fecha;
        }
        (void)hardware::PrinterManager().print_pos_ticket(record.sale.id,
            fecha,
            record.items,
            json::Value(record.sale.totalVenta.value_or(0.0)),
            store_info,
            printer);
        return std::nullopt;
    } catch (const std::exception& error) {
        logger().error("Print error: %s", std::string(error.what()));
        return std::string(error.what());
    }
}

} // namespace qor::business
