#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/business/ledger.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

/// The customer directory's rules apart from its screen: the load of the live customers with their
/// ledger balances, the search, adding, correcting and deleting a customer, and the ledger dialog's
/// amount reading and money texts.
namespace qor::business {

inline constexpr std::string_view MSG_NAME_REQUIRED = "El nombre es obligatorio";
/// Editing a customer whose row was removed or deleted meanwhile (by a phone, for example).
inline constexpr std::string_view MSG_CLIENT_GONE = "Este cliente ya no existe; la lista se actualizó.";
inline constexpr std::string_view MSG_AMOUNT_TOO_LARGE = "El importe es demasiado grande.";
inline constexpr std::string_view MSG_AMOUNT_NOT_POSITIVE = "El importe debe ser mayor que cero.";

/// A live customer as the directory shows it; missing texts are empty.
struct CustomerRow
{
    std::string id;
    std::string nombre;
    std::string telefono;
    std::string direccion;
    /// Charges minus credits of the live ledger movements, in minor units.
    std::int64_t balance_minor = 0;
};

/// Every live customer, newest `createdAt` first, in one query. Throws DatabaseError.
[[nodiscard]] std::vector<CustomerRow> load_customers(persistence::Session& session);

/// Balances of the customers with live movements of the ledger's charge or credit kinds, in one read of
/// the movements. Throws DatabaseError (also when a customer's charges, credits or balance leave 64 bits).
[[nodiscard]] std::unordered_map<std::string, std::int64_t> load_balances(persistence::Session& session);

/// Sets each row's balance from `balances` (0 when absent); true when any balance changed.
bool apply_balances(std::vector<CustomerRow>& rows, const std::unordered_map<std::string, std::int64_t>& balances);

/// The customers of a directory load as soon as they are read, before their balances (each 0); called on
/// the thread that read them.
using CustomersRead = std::function<void(const std::vector<CustomerRow>&)>;

/// The directory as a load shows it: the ledger first books every live repair of every live customer
/// again (`ClientLedgerService::reconcile_live_repairs_summed`, which writes only what differs) while every
/// live customer is read (`load_customers`, on a thread of its own, then handed to `customers_read` when
/// given). The balances are those the booking's read summed, or, when it wrote anything, read again after
/// it (`load_balances`); the rows are those handed over, in the same order. Throws DatabaseError and what
/// the booking throws. Any thread.
[[nodiscard]] std::vector<CustomerRow> load_customer_directory(
    persistence::SessionFactory& sessions, ClientLedgerService& ledger, const CustomersRead& customers_read = {});

/// Indexes of the rows whose lower-cased name contains `search` lower-cased (not trimmed), or whose
/// phone as stored contains it; every row for an empty search.
[[nodiscard]] std::vector<std::size_t> filter_customers(const std::vector<CustomerRow>& rows, std::string_view search);

/// What the customer form hands back; `client_id` empty for a new customer. Values are kept as typed.
struct CustomerForm
{
    std::string client_id;
    std::string nombre;
    std::string telefono;
    std::string direccion;
};

/// Adds a new live customer to the session (written at its next flush) and returns it: a new id, the
/// form's name, phone and address as typed with their search keys, `createdAt` the clock's local time
/// (`updatedAt` the data layer's UTC default), not deleted, revision 1. The directory and the intake both make their
/// customers here; `form.client_id` is not read.
std::shared_ptr<persistence::ClienteDB> add_customer(
    persistence::Session& session, const CustomerForm& form, const Clock& clock);

/// The customer a phone stands for: the first live one whose phone has the same digits (in whatever form
/// either was written), left unchanged; else, also for a phone without any digit, a new one made by
/// `add_customer` with `nombre`, `telefono`, an empty address and `updatedAt` equal to `createdAt`,
/// flushed into the session's transaction. Throws DatabaseError.
struct CustomerMatch
{
    std::string client_id;
    bool created = false;
};
[[nodiscard]] CustomerMatch find_or_add_customer_by_phone(
    persistence::Session& session, const std::string& nombre, const std::string& telefono, const Clock& clock);

/// Adds (`add_customer`) or corrects a customer and returns the message to
/// show ("Cliente agregado" or "Cliente actualizado"). Throws ValueError MSG_NAME_REQUIRED for an empty
/// name (before any database work), LookupError MSG_CLIENT_GONE when the customer to correct was removed
/// or deleted, StaleDataError when another writer changed it in between.
std::string save_customer(persistence::SessionFactory& sessions, const CustomerForm& form, const Clock& clock);

/// Marks the customer deleted (its movements, repairs and sales stay). A missing or already deleted
/// customer is left alone. Throws DatabaseError.
void delete_customer(persistence::SessionFactory& sessions, const std::string& client_id);

/// A typed ledger amount in minor units: blank is "0"; commas read as points; one decimal number with an
/// optional sign, point and exponent, blanks around it; times 100, ties to even. Throws ValueError
/// "Importe no válido: <text>" for anything else, MSG_AMOUNT_TOO_LARGE beyond a trillion, and
/// MSG_AMOUNT_NOT_POSITIVE when the result is not above 0.
[[nodiscard]] std::int64_t parse_amount_minor(std::string_view typed);

/// The symbol directly followed by the amount in major units with "," groups and two decimals, the minus
/// after the symbol: minor_money_text(-2500, "$") == "$-25.00". Exact at any size.
[[nodiscard]] std::string minor_money_text(std::int64_t amount_minor, std::string_view symbol);

} // namespace qor::business
