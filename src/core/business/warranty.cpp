/*
 * Works out the warranty of each repair that is not deleted and is marked as delivered. One query
 * is read row by row; warranty_record turns a row into a record or drops it, and the record joins
 * the active or the expired list. The clock is read once per run, so all rows are judged against
 * the same moment. Sorting and the count of those about to expire follow once every row is in.
 */
#include "core/business/warranty.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/persistence/period_rows.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

// No query order: records with equal keys keep the database's row order.
constexpr const char* WARRANTY_SQL = "SELECT id, nombreCliente, marca, modelo, serial, estado, fechaEntrega, "
                                     "updated_at, recibimiento, diasGarantia FROM equipos WHERE is_deleted IS 0";

// A NULL column reads as an empty text, so it cannot be told from a stored empty one.
std::string text_of(const persistence::Statement& stmt, int index)
{
    return stmt.column_is_null(index) ? std::string() : std::string(stmt.column_view(index));
}

DateTime last_instant()
{
    return make_datetime(9999, 12, 31, 23, 59, 59, 999999);
}

} // namespace

std::optional<DateTime> coerce_datetime(const persistence::Value& value)
{
    return persistence::stored_time_of(value);
}

// A missing, zero or unreadable length gives the default, and a negative one gives 0. Fractions
// are cut after the zero test, so 30.9 is 30 days but 0.5 is 0 days, not the default.
std::int64_t warranty_days(const persistence::Value& value)
{
    std::int64_t days = DEFAULT_WARRANTY_DAYS;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        days = *integer == 0 ? DEFAULT_WARRANTY_DAYS : *integer;
    } else if (const auto* real = std::get_if<double>(&value)) {
        if (std::isfinite(*real) && *real != 0.0) {
            const double whole = std::trunc(*real);
            // Lengths beyond 64 bits are held at the limit; the end date is held at the calendar's end.
            days = whole >= 9.2e18 ? INT64_MAX : whole <= -9.2e18 ? INT64_MIN : static_cast<std::int64_t>(whole);
        }
    } else if (const auto* stored = std::get_if<std::string>(&value)) {
        if (!stored->empty()) {
            days = text::parse_int_clamped(*stored).value_or(DEFAULT_WARRANTY_DAYS);
        }
    }
    return std::max<std::int64_t>(days, 0);
}

std::optional<WarrantyRecord> warranty_record(const WarrantyRepair& repair, DateTime now)
{
    if (text::lower(repair.estado).find("entregado") == std::string::npos) {
        return std::nullopt;
    }
    // The delivery date is preferred, then the last update, then the reception; without any of
    // them there is no record.
    std::optional<DateTime> start = coerce_datetime(repair.fechaEntrega);
    if (!start) {
        start = coerce_datetime(repair.updatedAt);
    }
    if (!start) {
        start = coerce_datetime(repair.recibimiento);
    }
    if (!start) {
        return std::nullopt;
    }
    WarrantyRecord record;
    record.equipo = repair;
    record.entrega = *start;
    record.dias = warranty_days(repair.diasGarantia);
    // One repair with an absurd length must not stop the run: its end is held at the calendar's end.
    const DateTime last = last_instant();
    // Whole days left before the calendar's end. Comparing with this first avoids an addition that
    // could overflow.
    const auto room = std::chrono::floor<std::chrono::days>(last - *start).count();
    record.vence = record.dias > room ? last : *start + std::chrono::days(record.dias);
    // Counts calendar dates, not 24-hour spans: from the 8th at 23:00 to the 10th at 09:00 is 2.
    record.dias_restantes =
        (std::chrono::floor<std::chrono::days>(record.vence) - std::chrono::floor<std::chrono::days>(now)).count();
    // Compares exact instants, so a warranty that ended earlier today has 0 days left and is
    // already expired.
    record.activa = record.vence >= now;
    return record;
}

WarrantyRun calculate_warranties(persistence::Session& session, const Clock& clock)
{
    const DateTime now = clock.local_now();
    WarrantyRun run;
    persistence::Statement stmt(session.connection().handle(), WARRANTY_SQL);
    while (stmt.step()) {
        WarrantyRepair repair;
        // The column numbers follow the order in WARRANTY_SQL; change both together.
        repair.id = text_of(stmt, 0);
        repair.nombreCliente = text_of(stmt, 1);
        repair.marca = text_of(stmt, 2);
        repair.modelo = text_of(stmt, 3);
        repair.serial = text_of(stmt, 4);
        repair.estado = text_of(stmt, 5);
        repair.fechaEntrega = stmt.column(6);
        repair.updatedAt = stmt.column(7);
        repair.recibimiento = stmt.column(8);
        repair.diasGarantia = stmt.column(9);
        if (auto record = warranty_record(repair, now)) {
            (record->activa ? run.active : run.expired).push_back(std::move(*record));
        }
    }
    // Soonest to end first; the stable sort keeps ties in the order they were read.
    std::stable_sort(run.active.begin(), run.active.end(), [](const auto& a, const auto& b) {
        return a.dias_restantes < b.dias_restantes;
    });
    std::stable_sort(
        run.expired.begin(), run.expired.end(), [](const auto& a, const auto& b) { return a.vence > b.vence; });
    // Looks at active records only, so one that ended today is not counted.
    run.expiring = std::count_if(run.active.begin(), run.active.end(), [](const WarrantyRecord& record) {
        return record.dias_restantes <= EXPIRING_WITHIN_DAYS;
    });
    return run;
}

WarrantyRun calculate_warranties(persistence::SessionFactory& sessions, const Clock& clock)
{
    persistence::Session session = sessions();
    return calculate_warranties(session, clock);
}

} // namespace qor::business
