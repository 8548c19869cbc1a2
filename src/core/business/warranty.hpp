#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/persistence/session.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/time.hpp"

/// Warranty windows of delivered repairs: when each starts and ends, which are still running and which
/// have run out, judged against an injected clock.
namespace qor::business {

/// Warranty length used when a repair stores none, zero or something unreadable.
inline constexpr std::int64_t DEFAULT_WARRANTY_DAYS = 30;
/// Running warranties that end within this many calendar days count as ending soon.
inline constexpr std::int64_t EXPIRING_WITHIN_DAYS = 7;

/// The repair fields the monitor reads, as stored (date-times and the length may be text in older files).
struct WarrantyRepair
{
    std::string id;
    std::string nombreCliente;
    std::string marca;
    std::string modelo;
    std::string serial;
    std::string estado;
    persistence::Value fechaEntrega;
    persistence::Value updatedAt;
    persistence::Value recibimiento;
    persistence::Value diasGarantia;
};

/// The warranty window of one delivered repair.
struct WarrantyRecord
{
    WarrantyRepair equipo;
    DateTime entrega;
    /// `entrega` plus `dias` days at the same clock time, held at the last representable instant
    /// (31/12/9999) when the length reaches beyond it.
    DateTime vence;
    std::int64_t dias = 0;
    /// Calendar date of `vence` minus the calendar date of the reference time.
    std::int64_t dias_restantes = 0;
    /// `vence` at or after the reference time.
    bool activa = false;
};

/// A stored date-time as local clock time, by `read_stored_time` (a zone names an instant). Null, numbers,
/// empty and unreadable values give nullopt. Never throws.
[[nodiscard]] std::optional<DateTime> coerce_datetime(const persistence::Value& value);

/// The warranty length in days: null, zero, empty or unreadable give 30; a fraction counts by its whole
/// part; negative lengths give 0. Never throws.
[[nodiscard]] std::int64_t warranty_days(const persistence::Value& value);

/// The record of a repair whose status holds "entregado" (any case), starting at the first readable of
/// delivery, last change and reception; nullopt otherwise. `now` is the reference time (local, naive).
[[nodiscard]] std::optional<WarrantyRecord> warranty_record(const WarrantyRepair& repair, DateTime now);

/// One run of the monitor.
struct WarrantyRun
{
    /// Running, soonest end first (stable: equal ends keep the database's order).
    std::vector<WarrantyRecord> active;
    /// Ended, most recent end first (stable).
    std::vector<WarrantyRecord> expired;
    /// Running warranties with at most EXPIRING_WITHIN_DAYS calendar days left.
    std::int64_t expiring = 0;
};

/// Reads every repair whose deleted flag is false in one query, builds and orders the records against
/// the clock's local time. Throws DatabaseError. Any thread, own session.
[[nodiscard]] WarrantyRun calculate_warranties(persistence::Session& session, const Clock& clock);
/// The same in a session of its own from `sessions`.
[[nodiscard]] WarrantyRun calculate_warranties(persistence::SessionFactory& sessions, const Clock& clock);

} // namespace qor::business
