#include "core/assistant/repository.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "core/business/sale.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/period_rows.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::assistant {
namespace {

using persistence::Value;
using Rows = std::vector<std::vector<Value>>;

// States of a job that has left the workshop; the unrepaired one is written both with and without
// the accent.
constexpr std::array<std::string_view, 4> DELIVERED_STATES {
    "entregado", "cancelado", "sin reparacion", "sin reparación"
};
constexpr std::array<std::string_view, 3> READY_STATES { "listo", "listo para entregar", "reparado" };

// The ledger counts both adjustment kinds by their meaning, so the debt shown here follows it.
constexpr std::array<std::string_view, 8> DEBIT_TYPES {
    "sale", "charge", "reparacion", "repair", "cargo", "debit", "venta", "adjustment_debit"
};
constexpr std::array<std::string_view, 7> CREDIT_TYPES {
    "payment", "refund", "abono", "reembolso", "credit", "pago", "adjustment_credit"
};

// Steps a cached statement row by row: the figures read every row, so no row list is built.
template <class F>
void each_row(persistence::Session& session, const std::string& sql, const std::vector<Value>& params, F&& on_row)
{
    auto& statement = session.connection().cached(sql);
    try {
        statement.bind_all(params);
        while (statement.step()) {
            on_row(statement);
        }
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
}

constexpr int PHONE_LOW_STOCK = 1;
constexpr std::int64_t EXPIRING_SOON_DAYS = 7;

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view key)
{
    return std::find(set.begin(), set.end(), key) != set.end();
}

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

double parse_number(const std::string& text)
{
    const std::string_view body = trimmed(text);
    double out = 0.0;
    const char* begin = body.data();
    const char* end = body.data() + body.size();
    if (!body.empty() && *begin == '+') {
        ++begin;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    if (body.empty() || ec != std::errc() || ptr != end || !std::isfinite(out)) {
        throw ValueError("could not convert stored text to a number: '" + text + "'");
    }
    return out;
}

std::string text_of(const Value& value)
{
    return std::holds_alternative<std::monostate>(value) ? std::string() : persistence::value_text(value);
}

std::chrono::sys_days day_of(const Value& value)
{
    const auto parsed = persistence::stored_time_of(value);
    if (!parsed) {
        throw ValueError("stored delivery date is not a date: '" + text_of(value) + "'");
    }
    return std::chrono::floor<std::chrono::days>(*parsed);
}

std::int64_t checked_add(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        throw ValueError("customer account balance leaves the 64-bit range");
    }
    return out;
}

std::int64_t magnitude(std::int64_t amount)
{
    if (amount == INT64_MIN) {
        throw ValueError("customer account movement amount leaves the 64-bit range");
    }
    return amount < 0 ? -amount : amount;
}

struct ClientRow
{
    std::string id;
    std::string name;
    std::string phone;
    std::string search_key;
};

ClientRow client_row(const std::vector<Value>& row)
{
    ClientRow c { text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]) };
    if (c.search_key.empty()) {
        c.search_key = persistence::normalize_client_name(c.name);
    }
    return c;
}

constexpr const char* CLIENT_COLUMNS = "SELECT id, nombre, telefono, normalizedName FROM clientes WHERE is_deleted = 0";

struct Account
{
    bool has_movement = false;
    std::int64_t ledger_minor = 0;
    double repair_debt = 0.0;
};

// Debts of the given customers (all live customers when `ids` is empty and `all` is set), read with one
// movement query and one repair query instead of two per customer.
std::map<std::string, Account> accounts_of(
    persistence::Session& session, const std::vector<std::string>& ids, bool all, bool include_repairs)
{
    std::map<std::string, Account> accounts;
    if (!all && ids.empty()) {
        return accounts;
    }
    std::string restriction;
    std::vector<Value> params;
    if (!all) {
        restriction = " AND clientId IN (";
        for (std::size_t i = 0; i < ids.size(); ++i) {
            restriction += i == 0 ? "?" : ", ?";
            params.emplace_back(ids[i]);
        }
        restriction += ")";
    }
    const Rows movements = session.execute(
        "SELECT clientId, type, amountMinor FROM client_account_movements WHERE isDeleted = 0 AND clientId IS NOT NULL"
            + restriction,
        params);
    for (const auto& row : movements) {
        Account& account = accounts[text_of(row[0])];
        account.has_movement = true;
        const std::string kind = text::casefold(text_of(row[1]));
        const std::int64_t amount = std::holds_alternative<std::monostate>(row[2]) ? 0 : quantity_of(row[2]);
        if (contains(CREDIT_TYPES, kind)) {
            account.ledger_minor = checked_add(account.ledger_minor, -magnitude(amount));
        } else if (contains(DEBIT_TYPES, kind)) {
            account.ledger_minor = checked_add(account.ledger_minor, magnitude(amount));
        } else {
            account.ledger_minor = checked_add(account.ledger_minor, amount);
        }
    }
    if (include_repairs) {
        const Rows repairs = session.execute(
            "SELECT clientId, precio, abono FROM equipos WHERE is_deleted = 0 AND clientId IS NOT NULL" + restriction,
            params);
        for (const auto& row : repairs) {
            accounts[text_of(row[0])].repair_debt += std::max(0.0, money_of(row[1]) - money_of(row[2]));
        }
    }
    return accounts;
}

ClientCandidate candidate_of(
    const ClientRow& row, const std::map<std::string, Account>& accounts, const std::string& currency_symbol)
{
    double debt = 0.0;
    if (const auto it = accounts.find(row.id); it != accounts.end()) {
        const Account& account = it->second;
        debt = account.has_movement ? std::max(0.0, static_cast<double>(account.ledger_minor) / 100.0)
                                    : account.repair_debt;
    }
    return ClientCandidate { row.id, row.name.empty() ? "Cliente" : row.name, row.phone, debt, currency_symbol };
}

} // namespace

double money_of(const Value& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*i);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        return *d;
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        return s->empty() ? 0.0 : parse_number(*s);
    }
    return 0.0;
}

std::int64_t quantity_of(const Value& value)
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        return *i;
    }
    const double number = money_of(value);
    if (!(std::abs(number) < 9.2e18)) {
        throw ValueError("stored quantity leaves the 64-bit range");
    }
    return static_cast<std::int64_t>(std::trunc(number));
}

SqlBusinessRepository::SqlBusinessRepository(persistence::SessionFactory session_factory)
    : m_sessions(std::move(session_factory))
{
}

FinancialSnapshot SqlBusinessRepository::financial(const PeriodWindow& period, bool include_repairs) const
{
    auto session = m_sessions();
    FinancialSnapshot out;
    const auto sales = persistence::period_condition("fecha", period.start, period.end_exclusive);
    const auto in_period = [&period](const persistence::Statement& row) {
        const auto moment = persistence::stored_time_of(row, 0);
        return moment && within(period.start, period.end_exclusive, *moment);
    };
    if (!sales.none) {
        each_row(session,
            "SELECT fecha, totalVenta, totalCosto FROM ventas WHERE is_deleted = 0" + sales.where,
            sales.params,
            [&](const persistence::Statement& row) {
                // Counted to the cent as the cash summary counts them: a sale for what it charged.
                if (in_period(row)) {
                    out.sales_income += business::charged_amount(money_of(row.column(1)));
                    out.sales_cost += text::round_half_even(money_of(row.column(2)), 2);
                    ++out.sales_count;
                }
            });
    }
    const auto repairs = persistence::period_condition("fechaEntrega", period.start, period.end_exclusive);
    if (include_repairs && !repairs.none) {
        each_row(session,
            "SELECT fechaEntrega, precio FROM equipos WHERE is_deleted = 0 AND fechaEntrega IS NOT NULL"
                + repairs.where,
            repairs.params,
            [&](const persistence::Statement& row) {
                if (in_period(row)) {
                    out.repair_income += business::charged_amount(money_of(row.column(1)));
                    ++out.repair_count;
                }
            });
    }
    session.close();
    return out;
}

StockSnapshot SqlBusinessRepository::stock() const
{
    auto session = m_sessions();
    StockSnapshot out { 0, 0, 0, 0.0 };
    for (const auto& row :
        session.execute("SELECT precioVenta, cantidad, min_stock FROM productos WHERE is_deleted = 0")) {
        const std::int64_t quantity = quantity_of(row[1]);
        ++out.product_count;
        if (quantity <= quantity_of(row[2])) {
            ++out.low_stock_count;
        }
        out.retail_value += money_of(row[0]) * static_cast<double>(quantity);
    }
    for (const auto& row : session.execute("SELECT precioVenta, cantidad FROM telefonos WHERE is_deleted = 0")) {
        const std::int64_t quantity = quantity_of(row[1]);
        ++out.phone_count;
        if (quantity <= PHONE_LOW_STOCK) {
            ++out.low_stock_count;
        }
        out.retail_value += money_of(row[0]) * static_cast<double>(quantity);
    }
    session.close();
    return out;
}

WorkshopSnapshot SqlBusinessRepository::workshop() const
{
    auto session = m_sessions();
    WorkshopSnapshot out { 0, 0, 0.0 };
    for (const auto& row : session.execute("SELECT estado, precio, abono FROM equipos WHERE is_deleted = 0")) {
        const std::string key = text::casefold(text_of(row[0]));
        if (contains(DELIVERED_STATES, key)) {
            continue;
        }
        ++out.in_progress;
        if (contains(READY_STATES, key)) {
            ++out.ready;
        }
        out.pending_amount += std::max(0.0, money_of(row[1]) - money_of(row[2]));
    }
    session.close();
    return out;
}

WarrantySnapshot SqlBusinessRepository::warranties(std::chrono::sys_days today) const
{
    auto session = m_sessions();
    WarrantySnapshot out { 0, 0 };
    for (const auto& row : session.execute("SELECT fechaEntrega, diasGarantia FROM equipos WHERE is_deleted = 0 AND "
                                           "fechaEntrega IS NOT NULL AND fechaEntrega != ''")) {
        const std::int64_t length = std::max<std::int64_t>(0, quantity_of(row[1]));
        const std::int64_t remaining = (day_of(row[0]) - today).count() + length;
        if (remaining >= 0) {
            ++out.active;
            if (remaining <= EXPIRING_SOON_DAYS) {
                ++out.expiring_soon;
            }
        }
    }
    session.close();
    return out;
}

std::vector<ClientCandidate> SqlBusinessRepository::find_clients(
    std::string_view query, const std::string& currency_symbol, std::size_t limit, bool include_repairs) const
{
    const std::string needle = persistence::normalize_client_name(std::string(query));
    auto session = m_sessions();
    std::vector<ClientRow> kept;
    if (!needle.empty() && limit > 0) {
        for (const auto& row : session.execute(CLIENT_COLUMNS)) {
            ClientRow c = client_row(row);
            if (c.search_key.find(needle) != std::string::npos) {
                kept.push_back(std::move(c));
                if (kept.size() == limit) {
                    break;
                }
            }
        }
    }
    std::vector<std::string> ids;
    for (const auto& c : kept) {
        ids.push_back(c.id);
    }
    const auto accounts = accounts_of(session, ids, false, include_repairs);
    std::vector<ClientCandidate> out;
    for (const auto& c : kept) {
        out.push_back(candidate_of(c, accounts, currency_symbol));
    }
    session.close();
    return out;
}

std::optional<ClientCandidate> SqlBusinessRepository::client(
    const std::string& client_id, const std::string& currency_symbol, bool include_repairs) const
{
    auto session = m_sessions();
    const Rows rows = session.execute(std::string(CLIENT_COLUMNS) + " AND id = ? LIMIT 1", { Value(client_id) });
    if (rows.empty()) {
        session.close();
        return std::nullopt;
    }
    const ClientRow c = client_row(rows.front());
    const auto accounts = accounts_of(session, { c.id }, false, include_repairs);
    ClientCandidate out = candidate_of(c, accounts, currency_symbol);
    session.close();
    return out;
}

std::vector<ClientCandidate> SqlBusinessRepository::debtors(
    const std::string& currency_symbol, std::size_t limit, bool include_repairs) const
{
    auto session = m_sessions();
    const Rows rows = session.execute(CLIENT_COLUMNS);
    const auto accounts = accounts_of(session, {}, true, include_repairs);
    std::vector<ClientCandidate> out;
    for (const auto& row : rows) {
        ClientCandidate c = candidate_of(client_row(row), accounts, currency_symbol);
        if (c.debt > 0.0) {
            out.push_back(std::move(c));
        }
    }
    std::stable_sort(
        out.begin(), out.end(), [](const ClientCandidate& a, const ClientCandidate& b) { return a.debt > b.debt; });
    if (out.size() > limit) {
        out.resize(limit);
    }
    session.close();
    return out;
}

} // namespace qor::assistant
