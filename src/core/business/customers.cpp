/*
 * Reads the live customers with their ledger balances, searches them, writes customer changes, and
 * converts ledger amounts between typed text and minor units. A directory load runs on two
 * threads: one reads the customers in a session of its own while the caller's books the repairs,
 * and the two results meet in `apply_balances` by customer id. Writes go through a session and
 * last only once it commits: saving and deleting commit themselves, whereas `add_customer` and the
 * search by phone leave that to their caller.
 */
#include "core/business/customers.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <numeric>
#include <string_view>
#include <utility>

#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace {

// In file order, sorted afterwards: an ORDER BY would first copy every row into SQLite's sorter.
constexpr const char* CUSTOMERS_SQL = "SELECT id, nombre, telefono, direccion, created_at FROM clientes "
                                      "WHERE is_deleted IS 0";
// In file order: through an index every movement would be fetched apart, and a grouping would sort them all.
constexpr const char* BALANCES_SQL = "SELECT clientId, type, amountMinor FROM client_account_movements NOT INDEXED "
                                     "WHERE isDeleted = 0";

// A trillion in major units: no shop books more, and the minor units stay exact in a double.
constexpr double MAX_TYPED_AMOUNT = 1e12;

// Copies the cell, since SQLite's text pointer holds only until the next step; a null becomes an
// empty text.
std::string text_of(const persistence::Statement& stmt, int index)
{
    return stmt.column_is_null(index) ? std::string() : std::string(stmt.column_view(index));
}

/// A stored creation time as SQLite's ORDER BY ranks it: missing lowest, then numbers by value, then texts,
/// then blobs, both by their bytes.
struct CreatedKey
{
    // 0 missing, 1 number, 2 text, 3 blob. `number` counts only at rank 1, `bytes` only at ranks 2
    // and 3.
    int rank = 0;
    long double number = 0;
    std::string bytes;
};

CreatedKey created_key(const persistence::Statement& stmt, int index)
{
    CreatedKey key;
    if (stmt.column_is_null(index)) {
        return key;
    }
    // Asked of the statement because texts and blobs both arrive as std::string, so the value
    // alone can't tell rank 2 from rank 3.
    const bool text = stmt.column_type_is_text(index);
    persistence::Value stored = stmt.column(index);
    if (const auto* whole = std::get_if<std::int64_t>(&stored)) {
        key.rank = 1;
        key.number = static_cast<long double>(*whole); // exact: the mantissa holds 64 bits
    } else if (const auto* real = std::get_if<double>(&stored)) {
        key.rank = 1;
        key.number = *real;
    } else {
        key.rank = text ? 2 : 3;
        key.bytes = std::move(std::get<std::string>(stored));
    }
    return key;
}

/// Whether `a` comes first newest first (`ORDER BY created_at DESC`). Bytes compare unsigned, as SQLite's.
bool created_later(const CreatedKey& a, const CreatedKey& b)
{
    // Different kinds never compare by content: any text comes before any number here, as newest
    // first puts the higher rank ahead.
    if (a.rank != b.rank) {
        return a.rank > b.rank;
    }
    if (a.rank == 1) {
        return a.number > b.number;
    }
    // Two missing times also end here, with empty bytes on both sides. Neither comes first, so the
    // stable sort leaves them in file order.
    return a.bytes > b.bytes;
}

constexpr std::string_view MSG_BALANCE_BEYOND_LIMIT = "El saldo de un cliente excede el límite del libro mayor.";

} // namespace

// `rows` and `keys` grow in step, so one index names a customer and its creation time. Sorting
// indexes keeps the keys out of the rows and moves each row only once, at the end.
std::vector<CustomerRow> load_customers(persistence::Session& session)
{
    std::vector<CustomerRow> rows;
    std::vector<CreatedKey> keys;
    persistence::Statement stmt(session.connection().handle(), CUSTOMERS_SQL);
    while (stmt.step()) {
        CustomerRow& row = rows.emplace_back();
        row.id = text_of(stmt, 0);
        row.nombre = text_of(stmt, 1);
        row.telefono = text_of(stmt, 2);
        row.direccion = text_of(stmt, 3);
        keys.push_back(created_key(stmt, 4));
    }
    std::vector<std::size_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    // Stable, so customers with equal times keep their file order from one load to the next. Keys
    // of 10, 30 and 20 give the order 1, 2, 0.
    std::stable_sort(
        order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return created_later(keys[a], keys[b]); });
    std::vector<CustomerRow> sorted;
    sorted.reserve(rows.size());
    for (const std::size_t index : order) {
        // Each index occurs once in `order`, so no row is read after it was moved from.
        sorted.push_back(std::move(rows[index]));
    }
    return sorted;
}

std::unordered_map<std::string, std::int64_t> load_balances(persistence::Session& session)
{
    BalanceTotals totals;
    persistence::Statement stmt(session.connection().handle(), BALANCES_SQL);
    while (stmt.step()) {
        // The columns go by position: customer, kind, amount, as BALANCES_SQL selects them. A
        // refused movement ends the whole load, so no partial balances get out.
        if (!totals.add(stmt.column_view(0), stmt.column_view(1), stmt.column_int(2))) {
            throw DatabaseError(std::string(MSG_BALANCE_BEYOND_LIMIT));
        }
    }
    auto balances = totals.balances();
    // The totals can still be refused here after every single movement was accepted, hence the
    // second check with the same message.
    if (!balances) {
        throw DatabaseError(std::string(MSG_BALANCE_BEYOND_LIMIT));
    }
    // The map sits inside an optional, so a plain return of `*balances` would copy it.
    return std::move(*balances);
}

bool apply_balances(std::vector<CustomerRow>& rows, const std::unordered_map<std::string, std::int64_t>& balances)
{
    bool changed = false;
    for (CustomerRow& row : rows) {
        const auto found = balances.find(row.id);
        // An absent customer is set to 0 rather than skipped; otherwise a row whose movements are
        // gone would keep its old balance.
        const std::int64_t balance = found == balances.end() ? 0 : found->second;
        // Must compare before the next line overwrites the old balance. Once true, `changed` stays
        // true for the remaining rows.
        changed = changed || balance != row.balance_minor;
        row.balance_minor = balance;
    }
    return changed;
}

std::vector<CustomerRow> load_customer_directory(
    persistence::SessionFactory& sessions, ClientLedgerService& ledger, const CustomersRead& customers_read)
{
    // The customers are read while the ledger books: only the balances wait for the booking.
    auto customers = std::async(std::launch::async, [&sessions, &customers_read] {
        std::vector<CustomerRow> rows;
        {
            // This thread opens its own session, and the inner scope ends it before
            // `customers_read` runs, however long that takes.
            persistence::Session session = sessions();
            rows = load_customers(session);
        }
        if (customers_read) {
            customers_read(rows);
        }
        return rows;
    });
    // If this throws, the future's destructor still waits for the reading thread, so the
    // references the lambda captured outlive its use of them.
    ReconciledLedger reconciled = ledger.reconcile_live_repairs_summed();
    if (!reconciled.balances) {
        // What the booking wrote changed the balances its read summed.
        persistence::Session session = sessions();
        reconciled.balances = load_balances(session);
    }
    // Waits for the reading thread and rethrows here whatever it threw, including an exception
    // from `customers_read`.
    std::vector<CustomerRow> rows = customers.get();
    (void)apply_balances(rows, *reconciled.balances);
    return rows;
}

std::vector<std::size_t> filter_customers(const std::vector<CustomerRow>& rows, std::string_view search)
{
    std::vector<std::size_t> shown;
    shown.reserve(rows.size());
    // Lower-cased once for all rows. The result holds positions in `rows`, in ascending order, so
    // it keeps the directory's order and goes stale when `rows` is reordered.
    const std::string term = text::lower(search);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (term.empty() || text::lower(rows[i].nombre).find(term) != std::string::npos
            || rows[i].telefono.find(term) != std::string::npos) {
            shown.push_back(i);
        }
    }
    return shown;
}

std::shared_ptr<persistence::ClienteDB> add_customer(
    persistence::Session& session, const CustomerForm& form, const Clock& clock)
{
    persistence::ClienteDB client;
    client.id = uuid::uuid4();
    // Name and phone go through setters because each has a search key to keep in step; the address
    // is assigned directly.
    client.set_nombre(form.nombre);
    client.set_telefono(form.telefono);
    client.direccion = form.direccion;
    // The creation time is the shop's clock; the change time keeps the data layer's UTC default.
    client.createdAt = clock.local_now();
    client.isDeleted = false;
    client.revision = 1;
    // `client` is moved from here; later changes must go through the returned pointer, as
    // `find_or_add_customer_by_phone` does with the change time.
    return session.add(std::move(client));
}

CustomerMatch find_or_add_customer_by_phone(
    persistence::Session& session, const std::string& nombre, const std::string& telefono, const Clock& clock)
{
    const std::string digits = persistence::normalize_client_phone(telefono);
    // Without digits there is nothing to tell customers apart by, and an empty key could match an
    // unrelated customer stored without a phone.
    if (!digits.empty()) {
        const auto found = session.query<persistence::ClienteDB>()
                               .where(persistence::col("normalizedPhone") == digits)
                               .where(persistence::col("isDeleted") == false)
                               .first();
        if (found) {
            return { found->id, false };
        }
    }
    const auto client = add_customer(session, { {}, nombre, telefono, {} }, clock);
    // The intake stamps its change time from the shop's clock too.
    client->updatedAt = client->createdAt;
    // Sends the row to the database so that the caller can refer to the id within the same
    // transaction; without the caller's commit it is not kept.
    session.flush();
    return { client->id, true };
}

std::string save_customer(persistence::SessionFactory& sessions, const CustomerForm& form, const Clock& clock)
{
    if (form.nombre.empty()) {
        throw ValueError(std::string(MSG_NAME_REQUIRED));
    }
    persistence::Session session = sessions();
    std::string message;
    if (!form.client_id.empty()) {
        const auto client = session.get<persistence::ClienteDB>(form.client_id);
        // An unset deletion mark counts as not deleted, here as in `delete_customer`.
        if (!client || client->isDeleted.value_or(false)) {
            throw LookupError(std::string(MSG_CLIENT_GONE));
        }
        client->set_nombre(form.nombre);
        client->set_telefono(form.telefono);
        client->direccion = form.direccion;
        message = "Cliente actualizado";
    } else {
        (void)add_customer(session, form, clock);
        message = "Cliente agregado";
    }
    // The message goes back only after the commit succeeded; if it throws, no success text reaches
    // the screen.
    session.commit();
    return message;
}

void delete_customer(persistence::SessionFactory& sessions, const std::string& client_id)
{
    persistence::Session session = sessions();
    const auto client = session.get<persistence::ClienteDB>(client_id);
    if (!client || client->isDeleted.value_or(false)) {
        return;
    }
    // Only the mark changes and the row stays, so ids held by other records still find it.
    client->isDeleted = true;
    session.commit();
}

std::int64_t parse_amount_minor(std::string_view typed)
{
    // A blank text becomes "0" and so fails as not positive instead of as invalid. The copy is
    // what gets changed; the error message quotes `typed` as it came.
    std::string text = text::strip(typed).empty() ? std::string("0") : std::string(typed);
    // "12,50" becomes "12.50" and yields 1250. Commas are not taken as group marks: "1,234.50"
    // turns into "1.234.50", which is no number and is refused.
    std::replace(text.begin(), text.end(), ',', '.');
    const auto value = text::parse_double(text);
    // Has to come before the size check: a NaN compares false with everything and would pass it.
    if (!value || !std::isfinite(*value)) {
        throw ValueError("Importe no válido: " + std::string(typed));
    }
    // Checked before the conversion, so the product with 100 stays within 1e14 and fits 64 bits.
    // The limit itself is accepted.
    if (std::fabs(*value) > MAX_TYPED_AMOUNT) {
        throw ValueError(std::string(MSG_AMOUNT_TOO_LARGE));
    }
    const std::int64_t minor = to_minor_units(*value);
    // Tests the rounded result, not the typed value: 0.004 is above zero but rounds to 0 minor
    // units and is refused.
    if (minor <= 0) {
        throw ValueError(std::string(MSG_AMOUNT_NOT_POSITIVE));
    }
    return minor;
}

std::string minor_money_text(std::int64_t amount_minor, std::string_view symbol)
{
    // The sign is kept apart because the major part may lose it: -5 has the major part 0 and must
    // still read "-0.05" after the symbol.
    const bool negative = amount_minor < 0;
    // Through unsigned so that the most negative value has a magnitude too.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(amount_minor) : static_cast<std::uint64_t>(amount_minor);
    const std::uint64_t cents = magnitude % 100;
    std::string out(symbol);
    if (negative) {
        out += '-';
    }
    out += text::group_thousands(std::to_string(magnitude / 100));
    out += '.';
    // Two separate digits keep the leading zero: 5 cents give '0' and '5'. For 1234567 the parts
    // are "12,345" and "67".
    out += static_cast<char>('0' + cents / 10);
    out += static_cast<char>('0' + cents % 10);
    return out;
}

} // namespace qor::business
