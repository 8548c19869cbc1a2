#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/support/text_index.hpp"
#include "core/support/time.hpp"

/// The customer account ledger: what each customer owes the shop, as movements in integer minor units
/// (hundredths of the currency unit) in `client_account_movements`.
namespace qor::business {

/// Movement types that raise the balance (the customer owes more).
inline constexpr std::array<std::string_view, 3> CHARGE_TYPES { "CHARGE", "DEBIT", "ADJUSTMENT_DEBIT" };
/// Movement types that lower it.
inline constexpr std::array<std::string_view, 3> CREDIT_TYPES { "CREDIT", "ADJUSTMENT_CREDIT", "PAYMENT" };
/// The six types `add_movement` accepts.
inline constexpr std::array<std::string_view, 6> ALL_TYPES {
    "CHARGE", "DEBIT", "ADJUSTMENT_DEBIT", "CREDIT", "ADJUSTMENT_CREDIT", "PAYMENT"
};

[[nodiscard]] bool is_charge_type(std::string_view type) noexcept;
[[nodiscard]] bool is_credit_type(std::string_view type) noexcept;

/// Source types the ledger books itself: a repair's price and its deposit paid at intake.
inline constexpr std::string_view SOURCE_REPAIR = "REPAIR";
inline constexpr std::string_view SOURCE_REPAIR_DEPOSIT = "REPAIR_DEPOSIT";

/// The one conversion from a shop table's major units to the ledger's minor units: the amount (missing
/// counts as 0) times 100, rounded half to even (0.125 -> 12). Throws ValueError "El importe no es
/// válido" for a non-finite amount or one beyond 1e15.
[[nodiscard]] std::int64_t to_minor_units(std::optional<double> amount);

/// Totals of a customer's live movements.
struct LedgerSummary
{
    std::string client_id;
    /// charges_minor - payments_minor; positive when the customer owes the shop.
    std::int64_t balance_minor = 0;
    std::int64_t charges_minor = 0;
    std::int64_t payments_minor = 0;
    std::int64_t movement_count = 0;

    bool operator==(const LedgerSummary&) const = default;
};

/// Balances per customer id: charges minus credits of its live movements, in minor units.
using CustomerBalances = std::unordered_map<std::string, std::int64_t>;

/// Sums live movements into each customer's balance as the ledger's summary does: charges and credits apart,
/// each checked against 64 bits; a movement of another kind counts in no balance.
class BalanceTotals
{
public:
    /// The number of a customer id in these totals, given at its first sight; a customer numbered without a
    /// movement of those kinds has no balance.
    [[nodiscard]] std::uint32_t number_of(std::string_view client_id);
    /// The number of a customer id seen before; TextIndex::npos otherwise.
    [[nodiscard]] std::uint32_t find(std::string_view client_id) const noexcept;
    /// Adds one live movement of the customer numbered `client`; false, adding nothing, when its charges or
    /// credits would leave 64 bits.
    [[nodiscard]] bool add(std::uint32_t client, std::string_view type, std::int64_t amount_minor);
    [[nodiscard]] bool add(std::string_view client_id, std::string_view type, std::int64_t amount_minor)
    {
        return add(number_of(client_id), type, amount_minor);
    }
    /// The balance of every customer with a movement of the charge or credit kinds; nullopt when one leaves 64
    /// bits.
    [[nodiscard]] std::optional<CustomerBalances> balances() const;

private:
    struct Totals
    {
        std::int64_t charges = 0;
        std::int64_t credits = 0;
        bool counted = false;
    };
    TextIndex m_clients;
    /// Per number of `m_clients`.
    std::vector<Totals> m_totals;
};

/// What `ClientLedgerService::reconcile_live_repairs_summed` did.
struct ReconciledLedger
{
    /// How many repairs had movements written.
    std::int64_t booked = 0;
    /// Every customer's balance as the reconciliation's one read found the movements; set only when it booked
    /// nothing (a booking changes them) and no balance left 64 bits.
    std::optional<CustomerBalances> balances;

    bool operator==(const ReconciledLedger&) const = default;
};

/// One live movement as the lists show it.
struct LedgerMovement
{
    std::string id;
    std::string type;
    std::int64_t amount_minor = 0;
    DateTime occurred_at;
    std::string description;
    std::optional<std::string> source_type;
    std::optional<std::string> source_id;

    bool operator==(const LedgerMovement&) const = default;
};

/// The optional parts of a manual movement.
struct MovementDetails
{
    std::string description;
    /// Empty: now (local time).
    std::optional<DateTime> occurred_at;
    std::optional<std::string> source_type;
    std::optional<std::string> source_id;
};

/// Books, lists and sums customer account movements. Holds only its session factory and clock; every
/// call opens its own session and closes it before returning, so one instance serves any thread. Its
/// own stamps (createdAt, updatedAt, occurredAt by default, deletedAt) are the computer's local time.
class ClientLedgerService
{
public:
    explicit ClientLedgerService(
        persistence::SessionFactory session_factory, const Clock& clock = SystemClock::instance());

    /// Books a movement and returns its id; when both source fields are set and a live movement already
    /// carries them, returns that movement's id and writes nothing. The type is upper-cased (not
    /// trimmed). Throws ValueError "Tipo de movimiento no válido: <TYPE>", "El importe debe ser mayor que
    /// cero." (both before any database work) and "El cliente no está disponible.".
    std::string add_movement(const std::string& client_id,
        std::string_view movement_type,
        std::int64_t amount_minor,
        const MovementDetails& details = {});

    /// The customer's live movements, newest first (occurredAt, then createdAt, descending).
    [[nodiscard]] std::vector<LedgerMovement> list_movements(const std::string& client_id);

    /// Brings the repair's charge ("REPAIR") and deposit ("REPAIR_DEPOSIT") movements in line with its
    /// current price and deposit: a positive amount creates or revives the one row of that source (and
    /// moves it to the repair's current customer), a zero amount soft-deletes it. A missing or deleted
    /// repair, or one without customer, books nothing. Rows whose values already match are not written.
    void record_repair(const std::string& equipment_id);

    /// `record_repair` for every live repair of the customer, each in its own session; returns how many.
    std::int64_t reconcile_client_repairs(const std::string& client_id);

    /// Brings the charge and deposit of every live repair of every live customer in line, as
    /// `reconcile_client_repairs` over each listed customer would, whoever changed the repair or its
    /// movements (this program, a phone's push, a restore, an older version): one read finds the repairs
    /// whose movements differ from what `record_repair` would book, and only those are booked, in one
    /// transaction. Returns how many repairs had movements written. Throws what `record_repair` throws
    /// (ValueError "El importe no es válido" for a price or deposit beyond any shop's money); nothing is
    /// then written. Any thread.
    std::int64_t reconcile_live_repairs();

    /// `reconcile_live_repairs`, whose read also sums every live movement into its customer's balance
    /// (`BalanceTotals`), so that a caller showing balances reads the movements again only after a booking.
    /// Throws what `reconcile_live_repairs` throws. Any thread.
    ReconciledLedger reconcile_live_repairs_summed();

    [[nodiscard]] LedgerSummary summary(const std::string& client_id);

    /// Marks one movement deleted; a missing or already deleted one is left alone.
    void soft_delete(const std::string& movement_id);

private:
    /// Books what one read finds out of line, numbering the customers in `clients`; while `summing`, the read
    /// also adds every live movement to them, and clears `summing` once a balance left 64 bits.
    std::int64_t book_live_repairs(BalanceTotals& clients, bool& summing);

    persistence::SessionFactory m_sessions;
    const Clock* m_clock;
};

} // namespace qor::business
