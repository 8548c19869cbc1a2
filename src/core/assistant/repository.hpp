#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant/types.hpp"
#include "core/persistence/session.hpp"

namespace qor::assistant {

/// Read-only window of the assistant and the business reports on the shop database. Holds only the
/// session factory: every call opens its own session, reads, and closes it, so calls may overlap on
/// any thread. Nothing is caught: a database error or a stored value that is not a number reaches the
/// caller (ValueError) after the session is closed.
class SqlBusinessRepository
{
public:
    explicit SqlBusinessRepository(persistence::SessionFactory session_factory);

    /// Sales with `fecha` in [start, end_exclusive) and, with `include_repairs`, repairs delivered in
    /// that interval (whatever their state now), each placed by the shared period rule (`period_rows`)
    /// and counted to the cent as the cash summary counts it (a sale for what it charged).
    [[nodiscard]] FinancialSnapshot financial(const PeriodWindow& period, bool include_repairs = true) const;
    [[nodiscard]] StockSnapshot stock() const;
    [[nodiscard]] WorkshopSnapshot workshop() const;
    [[nodiscard]] WarrantySnapshot warranties(std::chrono::sys_days today) const;

    /// Live customers whose name search key contains the normalised `query`, in database order; debts
    /// are computed only for the at most `limit` kept.
    [[nodiscard]] std::vector<ClientCandidate> find_clients(std::string_view query,
        const std::string& currency_symbol = "$",
        std::size_t limit = 20,
        bool include_repairs = true) const;
    /// The live customer with that id, or nothing.
    [[nodiscard]] std::optional<ClientCandidate> client(
        const std::string& client_id, const std::string& currency_symbol = "$", bool include_repairs = true) const;
    /// Customers who owe more than 0, largest debt first (ties keep database order).
    [[nodiscard]] std::vector<ClientCandidate> debtors(
        const std::string& currency_symbol = "$", std::size_t limit = 20, bool include_repairs = true) const;

private:
    persistence::SessionFactory m_sessions;
};

/// Stored money as a real: null, 0 and empty text count 0, text must hold a number (ValueError).
[[nodiscard]] double money_of(const persistence::Value& value);
/// Stored quantity as a whole number (reals truncated toward zero); same rules as `money_of`.
[[nodiscard]] std::int64_t quantity_of(const persistence::Value& value);

} // namespace qor::assistant
