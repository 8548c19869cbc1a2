#include "core/business/stock.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <sqlite3.h>

#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/json.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace {

json::Value to_json(const persistence::Value& value)
{
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return json::Value(static_cast<long long>(*integer));
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return json::Value(*real);
    }
    if (const auto* stored = std::get_if<std::string>(&value)) {
        return json::Value(*stored);
    }
    return json::Value(nullptr);
}

bool is_empty_value(const persistence::Value& value)
{
    if (persistence::is_null(value)) {
        return true;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer == 0;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return *real == 0.0;
    }
    return std::get<std::string>(value).empty();
}

std::string text_of(const persistence::Statement& stmt, int index)
{
    return stmt.column_is_null(index) ? std::string() : std::string(stmt.column_view(index));
}

// Fixed SQL: nothing from outside reaches it.
constexpr const char* PRODUCTS_SQL = "SELECT id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, "
                                     "cantidad, min_stock, localImagePath, imagenPrincipalURL FROM productos "
                                     "WHERE COALESCE(is_deleted, 0) = 0";
constexpr const char* PHONES_SQL = "SELECT id, marca, modelo, imei1, imei2, condicion, precioCompra, precioVenta, "
                                   "descuento, cantidad, localImagePath, imagenPrincipalURL FROM telefonos "
                                   "WHERE COALESCE(is_deleted, 0) = 0";
constexpr const char* SALES_SQL = "SELECT id, fecha, totalVenta, metodoPago, nombreCliente FROM ventas "
                                  "WHERE COALESCE(is_deleted, 0) = 0 ORDER BY fecha DESC";
constexpr const char* PRODUCT_LEVELS_SQL =
    "SELECT cantidad, min_stock FROM productos WHERE COALESCE(is_deleted, 0) = 0";
constexpr const char* PHONE_LEVELS_SQL = "SELECT cantidad FROM telefonos WHERE COALESCE(is_deleted, 0) = 0";

std::string image_of(const persistence::Statement& stmt, int local, int url)
{
    std::string path = text_of(stmt, local);
    return path.empty() ? text_of(stmt, url) : path;
}

std::string joined_folded(std::initializer_list<const std::string*> fields)
{
    std::string joined;
    bool first = true;
    for (const std::string* field : fields) {
        if (!first) {
            joined += ' ';
        }
        first = false;
        joined += *field;
    }
    return text::casefold(joined);
}

template <class Item, class Fields>
std::vector<std::size_t> filter_by(const std::vector<Item>& items, std::string_view search, Fields fields)
{
    const std::string needle = text::casefold(text::strip(search));
    std::vector<std::size_t> shown;
    shown.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (needle.empty() || fields(items[i]).find(needle) != std::string::npos) {
            shown.push_back(i);
        }
    }
    return shown;
}

std::string required(const std::string& value, std::string_view message)
{
    if (value.empty()) {
        throw ValueError(std::string(message));
    }
    return value;
}

std::optional<std::string> optional_text(const std::string& value)
{
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

} // namespace

double legacy_number(const persistence::Value& value)
{
    if (is_empty_value(value)) {
        return 0.0;
    }
    if (const auto* real = std::get_if<double>(&value)) { // the common case, without the loose reader
        return std::isfinite(*real) ? *real : 0.0;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    const std::optional<double> number = loose::to_float(to_json(value));
    return number && std::isfinite(*number) ? *number : 0.0;
}

double product_threshold(const persistence::Value& min_stock)
{
    return is_empty_value(min_stock) ? DEFAULT_PRODUCT_MIN_STOCK : legacy_number(min_stock);
}

std::int64_t count_low_stock(persistence::Session& session)
{
    persistence::Connection& connection = session.connection();
    persistence::ReadTransaction read(connection);
    std::int64_t low = 0;
    {
        persistence::Statement stmt(connection.handle(), PRODUCT_LEVELS_SQL);
        while (stmt.step()) {
            low += at_or_below_threshold(legacy_number(stmt.column(0)), product_threshold(stmt.column(1))) ? 1 : 0;
        }
    }
    {
        persistence::Statement stmt(connection.handle(), PHONE_LEVELS_SQL);
        while (stmt.step()) {
            low += at_or_below_threshold(legacy_number(stmt.column(0)), PHONE_STOCK_THRESHOLD) ? 1 : 0;
        }
    }
    return low;
}

std::string date_label(const persistence::Value& value)
{
    static const std::string none = "Sin fecha";
    if (is_empty_value(value) || !std::holds_alternative<std::string>(value)) {
        return none;
    }
    std::string stored = text::strip(std::get<std::string>(value));
    // The date is shown as written: an offset only has to be well formed.
    if (!stored.empty() && (stored.back() == 'Z' || stored.back() == 'z')) {
        stored.pop_back();
    } else if (stored.size() > 16) {
        const std::size_t sign = stored.find_last_of("+-");
        if (sign != std::string::npos && sign > 10) {
            const std::string offset = stored.substr(sign + 1);
            const bool well_formed = (offset.size() == 5 && offset[2] == ':')
                ? std::isdigit(static_cast<unsigned char>(offset[0]))
                    && std::isdigit(static_cast<unsigned char>(offset[1]))
                    && std::isdigit(static_cast<unsigned char>(offset[3]))
                    && std::isdigit(static_cast<unsigned char>(offset[4]))
                : offset.size() == 4 && text::parse_int(offset).has_value();
            if (!well_formed) {
                return none;
            }
            stored.resize(sign);
        }
    }
    const auto parsed = parse_stored(stored);
    if (!parsed) {
        return none;
    }
    return format_time(*parsed, "%d/%m/%Y");
}

std::pair<double, double> inventory_distribution(double products_value, double phones_value)
{
    const double products = std::isfinite(products_value) ? std::max(0.0, products_value) : 0.0;
    const double phones = std::isfinite(phones_value) ? std::max(0.0, phones_value) : 0.0;
    const double total = products + phones;
    if (total <= 0.0) {
        return { 0.0, 0.0 };
    }
    return { products * 100.0 / total, phones * 100.0 / total };
}

namespace {

void read_product(const persistence::Statement& stmt, StockProduct& row)
{
    row.id = text_of(stmt, 0);
    row.nombre = text_of(stmt, 1);
    row.codigoBarras = text_of(stmt, 2);
    row.category = text_of(stmt, 3);
    row.precioCompra = legacy_number(stmt.column(4));
    row.precioVenta = legacy_number(stmt.column(5));
    row.precioRevendedor = legacy_number(stmt.column(6));
    row.cantidad = legacy_number(stmt.column(7));
    row.threshold = product_threshold(stmt.column(8));
    row.image_path = image_of(stmt, 9, 10);
}

void read_phone(const persistence::Statement& stmt, StockPhone& row)
{
    row.id = text_of(stmt, 0);
    row.marca = text_of(stmt, 1);
    row.modelo = text_of(stmt, 2);
    row.imei1 = text_of(stmt, 3);
    row.imei2 = text_of(stmt, 4);
    row.condicion = text_of(stmt, 5);
    row.precioCompra = legacy_number(stmt.column(6));
    row.precioVenta = legacy_number(stmt.column(7));
    row.precioRevendedor = legacy_number(stmt.column(8));
    row.cantidad_text = text_of(stmt, 9);
    row.cantidad = legacy_number(stmt.column(9));
    row.image_path = image_of(stmt, 10, 11);
}

void read_sale(const persistence::Statement& stmt, StockSale& row)
{
    row.id = text_of(stmt, 0);
    row.fecha_label = date_label(stmt.column(1));
    row.totalVenta = legacy_number(stmt.column(2)); // an older file may keep the total as text
    row.metodoPago = text_of(stmt, 3);
    row.nombreCliente = text_of(stmt, 4);
}

persistence::Value value_of(sqlite3_value* value)
{
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
        return sqlite3_value_double(value);
    case SQLITE_NULL:
        return {};
    default:
        break;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

std::string text_value(sqlite3_value* value)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

template <void (*Body)(sqlite3_context*, int, sqlite3_value**)>
void guarded_function(sqlite3_context* context, int argc, sqlite3_value** argv) noexcept
{
    try {
        Body(context, argc, argv);
    } catch (const std::exception& failure) {
        sqlite3_result_error(context, failure.what(), -1);
    }
}

// qor_stock_match(needle, field...): the fields joined by single blanks and case-folded contain the needle
// (already stripped and case-folded); the rule of the filter functions inside SQL.
void stock_match(sqlite3_context* context, int argc, sqlite3_value** argv)
{
    std::string joined;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            joined += ' ';
        }
        joined += text_value(argv[i]);
    }
    sqlite3_result_int(context, text::casefold(joined).find(text_value(argv[0])) != std::string::npos ? 1 : 0);
}

// qor_stock_number(value) is `legacy_number`, qor_stock_threshold(min_stock) is `product_threshold`.
void stock_number_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv)
{
    sqlite3_result_double(context, legacy_number(value_of(argv[0])));
}

void stock_threshold_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv)
{
    sqlite3_result_double(context, product_threshold(value_of(argv[0])));
}

void register_stock_functions(persistence::Connection& connection)
{
    struct Function
    {
        const char* name;
        int arguments;
        void (*body)(sqlite3_context*, int, sqlite3_value**);
    };
    for (const Function& function : { Function { "qor_stock_match", -1, guarded_function<stock_match> },
             Function { "qor_stock_number", 1, guarded_function<stock_number_function> },
             Function { "qor_stock_threshold", 1, guarded_function<stock_threshold_function> } }) {
        if (sqlite3_create_function_v2(connection.handle(),
                function.name,
                function.arguments,
                SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                nullptr,
                function.body,
                nullptr,
                nullptr,
                nullptr)
            != SQLITE_OK) {
            throw DatabaseError(connection.error_message());
        }
    }
}

template <class Row>
StockPage<Row> stock_page(persistence::Session& session,
    ListQuery list,
    std::string_view search,
    const char* searched_fields,
    const std::optional<PageCursor>& after,
    std::size_t limit,
    void (*read)(const persistence::Statement&, Row&))
{
    persistence::Connection& connection = session.connection();
    register_stock_functions(connection);
    const std::string needle = text::casefold(text::strip(search));
    if (!needle.empty()) {
        list.where.emplace_back(std::string("qor_stock_match(?, ") + searched_fields + ")");
        list.binds.emplace_back(needle);
    }
    persistence::ReadTransaction transaction(connection);
    StockPage<Row> page;
    page.more = read_page(connection, list, after, limit, [&](const persistence::Statement& stmt) {
        read(stmt, page.rows.emplace_back());
    });
    return page;
}

} // namespace

StockPage<StockProduct> load_product_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit)
{
    return stock_page<StockProduct>(session,
        { "productos",
            "id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, cantidad, min_stock, "
            "localImagePath, imagenPrincipalURL",
            {},
            {},
            {} },
        search,
        "codigoBarras, nombre, category",
        after,
        limit,
        read_product);
}

StockPage<StockPhone> load_phone_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit)
{
    return stock_page<StockPhone>(session,
        { "telefonos",
            "id, marca, modelo, imei1, imei2, condicion, precioCompra, precioVenta, descuento, cantidad, "
            "localImagePath, imagenPrincipalURL",
            {},
            {},
            {} },
        search,
        "marca, modelo, imei1, imei2, condicion",
        after,
        limit,
        read_phone);
}

StockPage<StockSale> load_sale_page(
    persistence::Session& session, std::string_view search, const std::optional<PageCursor>& after, std::size_t limit)
{
    return stock_page<StockSale>(session,
        { "ventas", "id, fecha, totalVenta, metodoPago, nombreCliente", "fecha", {}, {} },
        search,
        "id, nombreCliente, metodoPago",
        after,
        limit,
        read_sale);
}

StockFigures stock_totals(persistence::Session& session)
{
    persistence::Connection& connection = session.connection();
    register_stock_functions(connection);
    persistence::ReadTransaction transaction(connection);
    StockFigures figures;
    {
        persistence::Statement stmt(connection.handle(),
            "SELECT total(qor_stock_number(precioCompra) * qor_stock_number(cantidad)), "
            "total(qor_stock_number(precioVenta) * qor_stock_number(cantidad)), count(*), "
            "total(qor_stock_number(cantidad) <= qor_stock_threshold(min_stock)) FROM productos "
            "WHERE COALESCE(is_deleted, 0) = 0");
        if (stmt.step()) {
            figures.total_inv = std::get<double>(stmt.column(0));
            figures.val_prods = std::get<double>(stmt.column(1));
            figures.count_prods = stmt.column_int(2);
            figures.count_low = static_cast<std::int64_t>(std::get<double>(stmt.column(3)));
        }
    }
    {
        persistence::Statement stmt(connection.handle(),
            "SELECT total(qor_stock_number(precioCompra) * qor_stock_number(cantidad)), "
            "total(qor_stock_number(precioVenta) * qor_stock_number(cantidad)), count(*), "
            "total(qor_stock_number(cantidad) <= ?) FROM telefonos WHERE COALESCE(is_deleted, 0) = 0");
        stmt.bind_all({ PHONE_STOCK_THRESHOLD });
        if (stmt.step()) {
            figures.total_inv += std::get<double>(stmt.column(0));
            figures.val_tels = std::get<double>(stmt.column(1));
            figures.count_tels = stmt.column_int(2);
            figures.count_low += static_cast<std::int64_t>(std::get<double>(stmt.column(3)));
        }
    }
    figures.total_venta_potencial = figures.val_prods + figures.val_tels;
    return figures;
}

StockData load_stock(persistence::Session& session)
{
    persistence::Connection& connection = session.connection();
    persistence::ReadTransaction read(connection);
    StockData data;
    {
        persistence::Statement stmt(connection.handle(), PRODUCTS_SQL);
        while (stmt.step()) {
            read_product(stmt, data.products.emplace_back());
        }
    }
    {
        persistence::Statement stmt(connection.handle(), PHONES_SQL);
        while (stmt.step()) {
            read_phone(stmt, data.phones.emplace_back());
        }
    }
    {
        persistence::Statement stmt(connection.handle(), SALES_SQL);
        while (stmt.step()) {
            read_sale(stmt, data.sales.emplace_back());
        }
    }
    return data;
}

StockFigures stock_figures(const StockData& data)
{
    StockFigures figures;
    for (const StockProduct& product : data.products) {
        figures.total_inv += product.precioCompra * product.cantidad;
        figures.total_venta_potencial += product.precioVenta * product.cantidad;
        figures.val_prods += product.precioVenta * product.cantidad;
        ++figures.count_prods;
        figures.count_low += product.low_stock() ? 1 : 0;
    }
    for (const StockPhone& phone : data.phones) {
        figures.total_inv += phone.precioCompra * phone.cantidad;
        figures.total_venta_potencial += phone.precioVenta * phone.cantidad;
        figures.val_tels += phone.precioVenta * phone.cantidad;
        ++figures.count_tels;
        figures.count_low += at_or_below_threshold(phone.cantidad, PHONE_STOCK_THRESHOLD) ? 1 : 0;
    }
    return figures;
}

std::vector<std::size_t> filter_products(const std::vector<StockProduct>& items, std::string_view search)
{
    return filter_by(items, search, [](const StockProduct& p) {
        return joined_folded({ &p.codigoBarras, &p.nombre, &p.category });
    });
}

std::vector<std::size_t> filter_phones(const std::vector<StockPhone>& items, std::string_view search)
{
    return filter_by(items, search, [](const StockPhone& p) {
        return joined_folded({ &p.marca, &p.modelo, &p.imei1, &p.imei2, &p.condicion });
    });
}

std::vector<std::size_t> filter_sales(const std::vector<StockSale>& items, std::string_view search)
{
    return filter_by(items, search, [](const StockSale& s) {
        return joined_folded({ &s.id, &s.nombreCliente, &s.metodoPago });
    });
}

std::string whole_money(double amount, std::string_view currency)
{
    return std::string(currency) + text::format_fixed(std::isfinite(amount) ? amount : 0.0, 0, true);
}

std::string cents_money(double amount, std::string_view currency)
{
    return std::string(currency) + text::format_fixed(std::isfinite(amount) ? amount : 0.0, 2, true);
}

std::string stock_number(double value)
{
    std::array<char, 64> buffer {};
    std::snprintf(buffer.data(), buffer.size(), "%g", value);
    return buffer.data();
}

std::string whole_percent(double value)
{
    return text::format_fixed(std::isfinite(value) ? value : 0.0, 0, false);
}

double parse_stock_price(std::string_view text, std::string_view label, double blank)
{
    if (text.empty()) {
        return blank;
    }
    const auto value = text::parse_double(text);
    if (!value || !std::isfinite(*value)) {
        throw ValueError(std::string(label) + ": número no válido");
    }
    return *value;
}

std::int64_t parse_stock_count(std::string_view text, std::string_view label, std::int64_t blank)
{
    if (text.empty()) {
        return blank;
    }
    const auto value = text::parse_int(text);
    if (!value) {
        throw ValueError(std::string(label) + ": número entero no válido");
    }
    return *value;
}

namespace {

/// The sentence for a barcode another product holds, or nullopt while it is free. Deleted products keep
/// their code in the table (and on the phones), so they count too, without being named.
std::optional<std::string> barcode_taken(persistence::Session& session, const std::string& code)
{
    const auto holder =
        session.query<persistence::ProductoDB>().where(persistence::col("codigoBarras") == code).first();
    if (!holder) {
        return std::nullopt;
    }
    constexpr std::string_view ADVICE = ". Escriba otro código o deje el campo vacío.";
    if (holder->isDeleted.value_or(false)) {
        return "El código de barras «" + code + "» pertenece a un producto eliminado" + std::string(ADVICE);
    }
    return "El código de barras «" + code + "» ya lo usa el producto «" + holder->nombre.value_or("") + "»"
        + std::string(ADVICE);
}

} // namespace

std::string save_product(persistence::SessionFactory& sessions,
    const ProductInput& input,
    std::int64_t user_id,
    const std::string& image_path,
    DateTime created_at)
{
    persistence::ProductoDB producto;
    producto.id = uuid::uuid4();
    producto.user_id = user_id == 0 ? 1 : user_id;
    producto.nombre = required(input.nombre, "El nombre del producto es obligatorio");
    producto.codigoBarras = optional_text(input.codigoBarras);
    producto.category = input.category;
    producto.precioCompra = parse_stock_price(input.precioCompra, "Costo");
    producto.precioVenta = parse_stock_price(input.precioVenta, "P. Venta");
    producto.cantidad = parse_stock_count(input.cantidad, "Stock", 0);
    producto.min_stock =
        parse_stock_count(input.min_stock, "Min", static_cast<std::int64_t>(DEFAULT_PRODUCT_MIN_STOCK));
    producto.descuento = parse_stock_price(input.precioRevendedor, "P. Revendedor");
    producto.imagenPrincipalURL = std::nullopt;
    producto.localImagePath = image_path;
    producto.createdAt = created_at;
    persistence::Session session = sessions();
    if (producto.codigoBarras) {
        if (auto taken = barcode_taken(session, *producto.codigoBarras)) {
            throw BarcodeTakenError(*taken);
        }
    }
    session.add(producto);
    try {
        session.commit();
    } catch (const IntegrityError& failure) {
        // A phone may have stored the same code since the check.
        session.rollback();
        if (producto.codigoBarras) {
            if (auto taken = barcode_taken(session, *producto.codigoBarras)) {
                throw BarcodeTakenError(*taken, failure.what());
            }
        }
        throw;
    }
    return producto.id;
}

std::string save_phone(persistence::SessionFactory& sessions,
    const PhoneInput& input,
    std::int64_t user_id,
    const std::string& image_path,
    DateTime created_at)
{
    persistence::TelefonoDB telefono;
    telefono.id = uuid::uuid4();
    telefono.user_id = user_id == 0 ? 1 : user_id;
    telefono.marca = required(input.marca, "La marca del celular es obligatoria");
    telefono.modelo = input.modelo;
    telefono.color = input.color;
    telefono.capacidad = input.capacidad;
    telefono.condicion = input.condicion;
    telefono.imei1 = input.imei1;
    telefono.imei2 = input.imei2;
    telefono.precioCompra = parse_stock_price(input.precioCompra, "Costo");
    telefono.precioVenta = parse_stock_price(input.precioVenta, "Venta");
    telefono.cantidad = parse_stock_count(input.cantidad, "Stock", 1);
    telefono.descuento = parse_stock_price(input.precioRevendedor, "Revendedor");
    telefono.imagenPrincipalURL = std::nullopt;
    telefono.localImagePath = image_path;
    telefono.createdAt = created_at;
    persistence::Session session = sessions();
    session.add(telefono);
    session.commit();
    return telefono.id;
}

void soft_delete_stock(persistence::SessionFactory& sessions, StockKind kind, const std::string& id)
{
    persistence::Session session = sessions();
    auto flag = [&session](auto record) {
        if (record) {
            record->isDeleted = true;
            session.touch(record);
            session.commit();
        }
    };
    switch (kind) {
    case StockKind::Product:
        flag(session.get<persistence::ProductoDB>(id));
        break;
    case StockKind::Phone:
        flag(session.get<persistence::TelefonoDB>(id));
        break;
    case StockKind::Sale:
        flag(session.get<persistence::VentaDB>(id));
        break;
    }
}

} // namespace qor::business
