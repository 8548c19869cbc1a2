#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// Reseller accounts apart from their screen: the payment status derived from balance, cut-off day and
/// today's day, the list load and search, payments, adding, editing and soft deletion, and the payment
/// reminders handed to the chat service.
namespace qor::business {

/// Cut-off day used when a reseller has none (or one that cannot be read), and the range it is held to.
inline constexpr std::int64_t DEFAULT_CUTOFF_DAY = 15;
inline constexpr std::int64_t MIN_CUTOFF_DAY = 1;
inline constexpr std::int64_t MAX_CUTOFF_DAY = 31;
/// Days after the cut-off day during which an account is late but not yet blocked.
inline constexpr std::int64_t GRACE_DAYS = 5;

/// A reseller deleted (here or by a phone) or removed since the list was read.
inline constexpr std::string_view MSG_RESELLER_UNAVAILABLE = "El revendedor ya no está disponible.";

/// The payment status of an account. Never stored: derived each time it is shown.
enum class ResellerStatusKey
{
    Current,
    Pending,
    Late,
    Blocked,
};

struct ResellerStatus
{
    /// "Al día", "Pendiente", "Atrasado" or "BLOQUEADO".
    std::string label;
    ResellerStatusKey key = ResellerStatusKey::Current;

    bool operator==(const ResellerStatus&) const = default;
};

/// A balance read tolerantly: null, false, empty text, not-a-number and infinities count as 0; numbers
/// as they are; booleans true as 1; texts through the strict decimal reader (blanks around allowed,
/// "1.200,50" is not a number and counts as 0). Negative balances stay negative.
[[nodiscard]] double reseller_balance(const json::Value& value);
[[nodiscard]] double reseller_balance(const std::optional<double>& value);

/// The cut-off day as the status reads it: null and 0 give 15, a fractional number is truncated toward
/// zero, a text must be a whole number, anything unreadable gives 15; the result is held to 1..31.
[[nodiscard]] std::int64_t reseller_cutoff_day(const json::Value& value);

/// The status rule: nothing owed is "Al día"; up to the cut-off day "Pendiente"; the five days after it
/// "Atrasado"; later "BLOQUEADO". Day numbers of the current month are compared, never dates, so a
/// cut-off day past the month's last day keeps the account "Pendiente" all month.
[[nodiscard]] ResellerStatus reseller_status(const json::Value& balance, const json::Value& cutoff_day, int today_day);
/// The rule on a record's `saldo_actual` and `dia_corte`.
[[nodiscard]] ResellerStatus reseller_status(const persistence::RevendedorDB& reseller, int today_day);

/// The three key figures over every live reseller of a load.
struct ResellerFigures
{
    /// Sum of the balances (credits lower it).
    double receivable = 0.0;
    std::int64_t vips = 0;
    std::int64_t total = 0;

    bool operator==(const ResellerFigures&) const = default;
};
[[nodiscard]] ResellerFigures reseller_figures(const std::vector<persistence::RevendedorDB>& resellers);

/// Every live reseller in storage order, detached from the session. Throws DatabaseError.
[[nodiscard]] std::vector<persistence::RevendedorDB> load_resellers(persistence::Session& session);
/// The same in a session of its own from `sessions`.
[[nodiscard]] std::vector<persistence::RevendedorDB> load_resellers(persistence::SessionFactory& sessions);

/// Indexes of the resellers whose name, lower-cased, contains `search` lower-cased (not trimmed, accents
/// kept); an empty search keeps all. In list order.
[[nodiscard]] std::vector<std::size_t> filter_resellers(
    const std::vector<persistence::RevendedorDB>& resellers, std::string_view search);

/// Money as the reseller screen writes it: the symbol, then the amount with "," groups and two decimals
/// ("$1,234.50", "$-50.00"), or in whole units rounded half to even ("$1,651").
[[nodiscard]] std::string reseller_money(double amount, std::string_view currency_symbol);
[[nodiscard]] std::string reseller_money_whole(double amount, std::string_view currency_symbol);

/// A typed decimal amount: optional sign, point, exponent, blanks around; empty is 0. Throws ValueError
/// "<what> no válido: <text>" for anything else, not-a-number and infinities included.
[[nodiscard]] double parse_reseller_amount(std::string_view text, std::string_view what);
/// A typed cut-off day: a whole number with optional sign and blanks around; empty is 15. Stored as typed
/// (the status rule holds it to 1..31 when it reads it). Throws ValueError for anything else.
[[nodiscard]] std::int64_t parse_cutoff_day(std::string_view text);

/// Books a payment of the typed amount on the reseller `id`: the balance (empty counts as 0) is lowered
/// by it, kept to the cent, and the last payment stamped with the local time. Reads and writes under the
/// write lock, so a payment booked meanwhile by another window or process is never lost. Returns the
/// amount booked, or nullopt when the amount is 0 or less (nothing written). Throws ValueError for the
/// amount, LookupError MSG_RESELLER_UNAVAILABLE when the reseller is deleted or gone, DatabaseError.
std::optional<double> book_reseller_payment(persistence::SessionFactory& sessions,
    const std::string& id,
    std::string_view amount_text,
    const Clock& clock = SystemClock::instance());

/// The reseller dialog's values as typed.
struct ResellerForm
{
    std::string nombre;
    std::string telefono;
    std::string corte_text;
    std::string limite_text;
    /// Opening debt; read for a new reseller only.
    std::string deuda_text;
    bool es_vip = false;
};

/// Adds a reseller (`id` empty) or edits one: name, phone, cut-off day, credit limit and VIP mark (the
/// balance of an existing reseller is never touched). A new one gets a random id, the opening debt as
/// balance and the local time as creation time. False, with nothing written, for an empty name (a name
/// of blanks is kept as typed). Throws ValueError for a number text, LookupError
/// MSG_RESELLER_UNAVAILABLE when the edited reseller is deleted or gone, DatabaseError.
bool save_reseller(persistence::SessionFactory& sessions,
    const ResellerForm& form,
    const std::string& id,
    const Clock& clock = SystemClock::instance());

/// Marks the reseller deleted; a reseller no longer stored is no error (nothing to delete).
void soft_delete_reseller(persistence::SessionFactory& sessions, const std::string& id);

/// The three tones of a payment reminder, in the order they are offered.
enum class ReminderTone
{
    Friendly,
    Serious,
    Last,
};

/// The reminder in Spanish (it goes to the reseller, whatever the interface language), with the name as
/// stored and the balance as money with two decimals.
[[nodiscard]] std::string reminder_message(
    ReminderTone tone, std::string_view nombre, double balance, std::string_view currency_symbol);
/// The phone as the reminder link takes it: every blank, "-" and "+" removed, nothing else.
[[nodiscard]] std::string reminder_phone(std::string_view telefono);

} // namespace qor::business
