#include "core/business/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

using persistence::ClientAccountMovementDB;
using persistence::ClienteDB;
using persistence::col;
using persistence::EquipoDB;
using persistence::Session;

namespace {

// Amounts beyond this are no shop's money; the bound also keeps the product with 100 exact in a double.
constexpr double MAX_MAJOR_AMOUNT = 1e15;

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view type) noexcept
{
    return std::find(set.begin(), set.end(), type) != set.end();
}

/// Runs `work` in a new session; anything it leaves uncommitted is rolled back and the session closed.
template <class Work> decltype(auto) in_session(const persistence::SessionFactory& sessions, Work&& work)
{
    Session session = sessions();
    try {
        if constexpr (std::is_void_v<decltype(work(session))>) {
            work(session);
            session.close();
        } else {
            auto result = work(session);
            session.close();
            return result;
        }
    } catch (...) {
        session.rollback();
        session.close();
        throw;
    }
}

/// Assigns `value` only when it differs, so that an unchanged booking writes nothing.
template <class T, class V> bool assign(std::optional<T>& field, const V& value)
{
    if (field && *field == value) {
        return false;
    }
    field = value;
    return true;
}

/// Brings one source's movement of the repair in line (see `record_repair`); true when it wrote anything.
bool upsert_repair_movement(Session& session,
    const EquipoDB& repair,
    const DateTime& now,
    std::string_view source_type,
    std::string_view movement_type,
    std::int64_t amount,
    const std::string& description)
{
    auto movement = session.query<ClientAccountMovementDB>()
                        .where(col("sourceType") == source_type)
                        .where(col("sourceId") == repair.id)
                        .first();
    if (amount <= 0) {
        if (movement && !movement->isDeleted.value_or(false)) {
            movement->isDeleted = true;
            movement->deletedAt = now;
            return true;
        }
        return false;
    }
    bool changed = false;
    if (!movement) {
        ClientAccountMovementDB fresh;
        fresh.id = uuid::uuid4();
        fresh.clientId = repair.clientId;
        fresh.type = std::string(movement_type);
        fresh.occurredAt = repair.recibimiento.value_or(now);
        fresh.sourceType = std::string(source_type);
        fresh.sourceId = repair.id;
        fresh.createdAt = now;
        fresh.updatedAt = now;
        fresh.revision = 1;
        movement = session.add(std::move(fresh));
        changed = true;
    }
    changed = assign(movement->clientId, *repair.clientId) || changed;
    changed = assign(movement->type, std::string(movement_type)) || changed;
    changed = assign(movement->amountMinor, amount) || changed;
    changed = assign(movement->description, description) || changed;
    changed = assign(movement->isDeleted, false) || changed;
    if (movement->deletedAt) {
        movement->deletedAt.reset();
        changed = true;
    }
    if (changed) {
        movement->updatedAt = now;
    }
    return changed;
}

/// "Reparación " and the repair's brand and model, as its charge is described.
std::string repair_concept(std::string_view marca, std::string_view modelo)
{
    std::string device(marca);
    device += ' ';
    device += modelo;
    return text::rstrip("Reparación " + text::strip(device));
}

/// Books the repair's charge and deposit in the session (committed by the caller); a deleted repair or one
/// without customer books nothing. True when anything was written.
bool book_repair(Session& session, const EquipoDB& repair, const DateTime& now)
{
    if (repair.isDeleted.value_or(false) || repair.clientId.value_or("").empty()) {
        return false;
    }
    const bool charge = upsert_repair_movement(session,
        repair,
        now,
        SOURCE_REPAIR,
        "CHARGE",
        to_minor_units(repair.precio),
        repair_concept(repair.marca.value_or(""), repair.modelo.value_or("")));
    const bool deposit = upsert_repair_movement(
        session, repair, now, SOURCE_REPAIR_DEPOSIT, "PAYMENT", to_minor_units(repair.abono), "Abono de recepción");
    return charge || deposit;
}

// One read, three sequential scans: every live customer, every live repair with a customer, and every movement,
// each with whether it is live (for the balances) and whether it is of a repair's source, with its row number
// (the look-up by source meets the lowest first). The movements are scanned in file order rather than through
// the source index, whose rows would each be fetched apart.
constexpr const char* LEDGER_STATE_SQL = R"sql(
SELECT 0, id, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL FROM clientes WHERE is_deleted IS 0
UNION ALL
SELECT 1, id, clientId, precio, abono, marca, modelo, NULL, NULL, NULL, NULL, NULL
    FROM equipos WHERE is_deleted = 0 AND clientId IS NOT NULL
UNION ALL
SELECT 2, sourceId, clientId, sourceType, type, amountMinor, description, isDeleted, deletedAt IS NOT NULL, rowid,
       sourceType IN ('REPAIR', 'REPAIR_DEPOSIT'), isDeleted = 0
    FROM client_account_movements NOT INDEXED
)sql";

/// What booking one source of a listed repair leaves, and whether the first movement of that source found so
/// far (by row) holds something else.
struct SourceCheck
{
    std::int64_t amount = 0;
    bool seen = false;
    std::int64_t row = 0;
    bool differs = false;

    /// The verdict once every movement was read: with none, booking a positive amount creates one.
    [[nodiscard]] bool needs_booking() const
    {
        return seen ? differs : amount > 0;
    }
};

/// A live repair of a listed customer, as its booking would leave its movements.
struct ExpectedRepair
{
    /// The customer's number in the numbering of the read.
    std::uint32_t client = 0;
    std::string charge_text;
    /// A stored value the record reads in another form (a price stored as text, a brand stored as a
    /// number) or no shop's money: the booking itself decides.
    bool unsure = false;
    SourceCheck charge;
    SourceCheck deposit;
};

/// Whether the movement on the statement's row differs from what `upsert_repair_movement` leaves for the
/// repair's customer (`same_client`: the movement's is the same text), kind, amount and description. Read in
/// place, without copying its texts. A value the record would read in another form (a flag of another type, an
/// amount stored as text) counts as different.
bool row_differs(const persistence::Statement& stmt,
    bool same_client,
    std::string_view type,
    std::int64_t amount,
    std::string_view description)
{
    // Columns: 2 clientId, 4 type, 5 amountMinor, 6 description, 7 isDeleted, 8 deletedAt set.
    const persistence::Value deleted = stmt.column(7);
    const auto* flag = std::get_if<std::int64_t>(&deleted);
    if (flag == nullptr) {
        return true;
    }
    if (amount <= 0) {
        return *flag == 0;
    }
    if (*flag != 0 || stmt.column_int(8) != 0) {
        return true;
    }
    const persistence::Value held_amount = stmt.column(5);
    const auto* whole = std::get_if<std::int64_t>(&held_amount);
    const auto text_is = [&stmt](int column, std::string_view expected) {
        return stmt.column_type_is_text(column) && stmt.column_view(column) == expected;
    };
    return whole == nullptr || *whole != amount || !same_client || !text_is(4, type) || !text_is(6, description);
}

/// The amount `to_minor_units` gives for a stored price or deposit; nullopt for a value that is no plain
/// number or no shop's money (the booking refuses it with its own error).
std::optional<std::int64_t> minor_of(const persistence::Statement& stmt, int column)
{
    try {
        if (stmt.column_is_null(column)) {
            return to_minor_units(std::nullopt);
        }
        if (const persistence::Value stored = stmt.column(column); const auto* real = std::get_if<double>(&stored)) {
            return to_minor_units(*real);
        }
    } catch (const ValueError&) {
    }
    return std::nullopt;
}

/// A stored brand or model as the record reads it (missing as empty); nullopt for a value of another type.
std::optional<std::string_view> text_of(const persistence::Statement& stmt, int column)
{
    if (stmt.column_is_null(column)) {
        return std::string_view();
    }
    if (stmt.column_type_is_text(column)) {
        return stmt.column_view(column);
    }
    return std::nullopt;
}

/// The live repairs of the live customers (those the directory lists) whose charge or deposit movement is not
/// what `book_repair` would leave: missing, deleted while the amount is positive, live while it is not, or with
/// another customer, kind, amount, description or a deletion stamp. Read with one statement of `session` (the
/// customers and repairs come first, so each movement is judged as it is read), and judged by the booking's own
/// rules (amounts through `to_minor_units`, the concept through `repair_concept`). The customers are numbered in
/// `clients`, which, while `summing`, also sums every live movement (`summing` cleared once a balance left 64
/// bits).
std::vector<std::string> repairs_to_book(Session& session, BalanceTotals& clients, bool& summing)
{
    std::vector<bool> listed;
    TextIndex repair_ids;
    std::vector<ExpectedRepair> expected;
    persistence::Statement stmt(session.connection().handle(), LEDGER_STATE_SQL);
    while (stmt.step()) {
        const std::int64_t kind = stmt.column_int(0);
        if (kind == 2) {
            std::uint32_t client = TextIndex::npos;
            if (summing && stmt.column_int(11) != 0) {
                client = clients.number_of(stmt.column_view(2));
                summing = clients.add(client, stmt.column_view(4), stmt.column_int(5));
            }
            if (stmt.column_int(10) == 0 || stmt.column_is_null(1)) {
                continue;
            }
            const std::uint32_t number = repair_ids.find(stmt.column_view(1));
            if (number == TextIndex::npos || expected[number].unsure) {
                continue;
            }
            ExpectedRepair& repair = expected[number];
            const bool charge = stmt.column_type_is_text(3) && stmt.column_view(3) == SOURCE_REPAIR;
            SourceCheck& check = charge ? repair.charge : repair.deposit;
            const std::int64_t row = stmt.column_int(9);
            if (!check.seen || row < check.row) {
                check.seen = true;
                check.row = row;
                // Customers are compared by their numbers: the same number is the same text.
                if (client == TextIndex::npos) {
                    client = clients.find(stmt.column_view(2));
                }
                const bool same_client = client == repair.client && stmt.column_type_is_text(2);
                check.differs = charge ? row_differs(stmt, same_client, "CHARGE", check.amount, repair.charge_text)
                                       : row_differs(stmt, same_client, "PAYMENT", check.amount, "Abono de recepción");
            }
            continue;
        }
        if (stmt.column_is_null(1)) {
            continue;
        }
        if (kind == 0) {
            const std::uint32_t number = clients.number_of(stmt.column_view(1));
            listed.resize(std::max<std::size_t>(listed.size(), number + 1));
            listed[number] = true;
            continue;
        }
        // Only the repairs of a listed customer are booked; the others' movements are left as they are.
        const std::string_view client = stmt.column_view(2);
        const std::uint32_t customer = client.empty() ? TextIndex::npos : clients.find(client);
        if (customer == TextIndex::npos || customer >= listed.size() || !listed[customer]) {
            continue;
        }
        bool added = false;
        (void)repair_ids.add(stmt.column_view(1), &added);
        if (!added) {
            continue;
        }
        ExpectedRepair& repair = expected.emplace_back();
        repair.client = customer;
        const auto charge = minor_of(stmt, 3);
        const auto deposit = minor_of(stmt, 4);
        const auto marca = text_of(stmt, 5);
        const auto modelo = text_of(stmt, 6);
        repair.unsure = !charge || !deposit || !marca || !modelo;
        if (!repair.unsure) {
            repair.charge.amount = *charge;
            repair.deposit.amount = *deposit;
            repair.charge_text = repair_concept(*marca, *modelo);
        }
    }
    std::vector<std::string> out;
    for (std::uint32_t number = 0; number < expected.size(); ++number) {
        const ExpectedRepair& repair = expected[number];
        if (repair.unsure || repair.charge.needs_booking() || repair.deposit.needs_booking()) {
            out.emplace_back(repair_ids.text(number));
        }
    }
    return out;
}

// Repairs loaded at once while booking the listed ones.
constexpr std::size_t BOOKING_BATCH = 500;

} // namespace

bool is_charge_type(std::string_view type) noexcept
{
    return contains(CHARGE_TYPES, type);
}

bool is_credit_type(std::string_view type) noexcept
{
    return contains(CREDIT_TYPES, type);
}

std::uint32_t BalanceTotals::number_of(std::string_view client_id)
{
    const std::uint32_t number = m_clients.add(client_id);
    if (number == m_totals.size()) {
        m_totals.emplace_back();
    }
    return number;
}

std::uint32_t BalanceTotals::find(std::string_view client_id) const noexcept
{
    return m_clients.find(client_id);
}

bool BalanceTotals::add(std::uint32_t client, std::string_view type, std::int64_t amount_minor)
{
    const bool charge = is_charge_type(type);
    if (!charge && !is_credit_type(type)) {
        return true;
    }
    Totals& totals = m_totals[client];
    std::int64_t& total = charge ? totals.charges : totals.credits;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(total, amount_minor, &sum)) {
        return false;
    }
    total = sum;
    totals.counted = true;
    return true;
}

std::optional<CustomerBalances> BalanceTotals::balances() const
{
    CustomerBalances out;
    out.reserve(m_totals.size());
    for (std::uint32_t number = 0; number < m_totals.size(); ++number) {
        const Totals& totals = m_totals[number];
        if (!totals.counted) {
            continue;
        }
        std::int64_t balance = 0;
        if (__builtin_sub_overflow(totals.charges, totals.credits, &balance)) {
            return std::nullopt;
        }
        out.emplace(m_clients.text(number), balance);
    }
    return out;
}

std::int64_t to_minor_units(std::optional<double> amount)
{
    const double value = amount.value_or(0.0);
    if (!std::isfinite(value) || std::fabs(value) > MAX_MAJOR_AMOUNT) {
        throw ValueError("El importe no es válido");
    }
    return text::round_to_int64(value * 100.0);
}

ClientLedgerService::ClientLedgerService(persistence::SessionFactory session_factory, const Clock& clock)
    : m_sessions(std::move(session_factory))
    , m_clock(&clock)
{
}

std::string ClientLedgerService::add_movement(const std::string& client_id,
    std::string_view movement_type,
    std::int64_t amount_minor,
    const MovementDetails& details)
{
    const std::string type = text::upper(movement_type);
    if (!contains(ALL_TYPES, type)) {
        throw ValueError("Tipo de movimiento no válido: " + type);
    }
    if (amount_minor <= 0) {
        throw ValueError("El importe debe ser mayor que cero.");
    }
    return in_session(m_sessions, [&](Session& session) -> std::string {
        const auto client = session.get<ClienteDB>(client_id);
        if (!client || client->isDeleted.value_or(false)) {
            throw ValueError("El cliente no está disponible.");
        }
        if (details.source_type && !details.source_type->empty() && details.source_id && !details.source_id->empty()) {
            // Look-up and insert under one write lock: two bookings of one source cannot both insert.
            session.ensure_write_transaction();
            const auto existing = session.query<ClientAccountMovementDB>()
                                      .where(col("sourceType") == *details.source_type)
                                      .where(col("sourceId") == *details.source_id)
                                      .where(col("isDeleted") == false)
                                      .first();
            if (existing) {
                return existing->id;
            }
        }
        const DateTime now = m_clock->local_now();
        ClientAccountMovementDB movement;
        movement.id = uuid::uuid4();
        movement.clientId = client_id;
        movement.type = type;
        movement.amountMinor = amount_minor;
        movement.occurredAt = details.occurred_at.value_or(now);
        movement.description = text::strip(details.description);
        movement.sourceType = details.source_type;
        movement.sourceId = details.source_id;
        movement.createdAt = now;
        movement.updatedAt = now;
        movement.isDeleted = false;
        movement.revision = 1;
        const std::string id = movement.id;
        session.add(std::move(movement));
        session.commit();
        return id;
    });
}

std::vector<LedgerMovement> ClientLedgerService::list_movements(const std::string& client_id)
{
    return in_session(m_sessions, [&](Session& session) {
        const auto rows = session.query<ClientAccountMovementDB>()
                              .where(col("clientId") == client_id)
                              .where(col("isDeleted") == false)
                              .order_by(persistence::desc(col("occurredAt")))
                              .order_by(persistence::desc(col("createdAt")))
                              .all();
        std::vector<LedgerMovement> out;
        out.reserve(rows.size());
        for (const auto& row : rows) {
            out.push_back(LedgerMovement { row->id,
                row->type.value_or(""),
                row->amountMinor.value_or(0),
                row->occurredAt.value_or(DateTime {}),
                row->description.value_or(""),
                row->sourceType,
                row->sourceId });
        }
        return out;
    });
}

void ClientLedgerService::record_repair(const std::string& equipment_id)
{
    in_session(m_sessions, [&](Session& session) {
        // The repair, the look-ups by source and the writes are read and made under one write lock, so
        // two bookings of the same repair at once cannot both insert a row.
        session.ensure_write_transaction();
        const auto repair = session.get<EquipoDB>(equipment_id);
        if (!repair) {
            return;
        }
        if (book_repair(session, *repair, m_clock->local_now())) {
            session.commit();
        }
    });
}

std::int64_t ClientLedgerService::reconcile_client_repairs(const std::string& client_id)
{
    const std::vector<persistence::Value> ids = in_session(m_sessions, [&](Session& session) {
        return session.query<EquipoDB>()
            .where(col("clientId") == client_id)
            .where(col("isDeleted") == false)
            .values("id");
    });
    for (const auto& id : ids) {
        record_repair(std::get<std::string>(id));
    }
    return static_cast<std::int64_t>(ids.size());
}

std::int64_t ClientLedgerService::reconcile_live_repairs()
{
    BalanceTotals clients;
    bool summing = false;
    return book_live_repairs(clients, summing);
}

ReconciledLedger ClientLedgerService::reconcile_live_repairs_summed()
{
    BalanceTotals totals;
    bool summing = true;
    ReconciledLedger result;
    result.booked = book_live_repairs(totals, summing);
    if (result.booked == 0 && summing) {
        result.balances = totals.balances();
    }
    return result;
}

std::int64_t ClientLedgerService::book_live_repairs(BalanceTotals& clients, bool& summing)
{
    // Read outside any write lock: with nothing to book, as at most openings, no writer waits for it.
    const std::vector<std::string> listed =
        in_session(m_sessions, [&](Session& session) { return repairs_to_book(session, clients, summing); });
    if (listed.empty()) {
        return 0;
    }
    // The sums miss what the listed repairs need, whoever books it: this booking, or another writer before
    // it takes the lock (and then this one writes nothing).
    summing = false;
    return in_session(m_sessions, [&](Session& session) {
        // Each listed repair is read again under the write lock and booked by the one rule, so a writer that
        // changed it since the read above is neither undone nor booked twice.
        session.ensure_write_transaction();
        const DateTime now = m_clock->local_now();
        std::int64_t booked = 0;
        for (std::size_t from = 0; from < listed.size(); from += BOOKING_BATCH) {
            const std::vector<std::string> batch(listed.begin() + static_cast<std::ptrdiff_t>(from),
                listed.begin() + static_cast<std::ptrdiff_t>(std::min(listed.size(), from + BOOKING_BATCH)));
            for (const EquipoDB& repair : session.query<EquipoDB>().where(col("id").in(batch)).read()) {
                booked += book_repair(session, repair, now) ? 1 : 0;
            }
            // What is written leaves the session, so that each later flush looks only at its own batch.
            session.flush();
            session.expunge_clean();
        }
        session.commit();
        return booked;
    });
}

LedgerSummary ClientLedgerService::summary(const std::string& client_id)
{
    // Totals beyond 64 bits are refused rather than wrapped into a wrong balance.
    const auto add = [](std::int64_t a, std::int64_t b) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum)) {
            throw OverflowError("El saldo del cliente supera el límite que se puede calcular.");
        }
        return sum;
    };
    LedgerSummary totals;
    totals.client_id = client_id;
    for (const auto& movement : list_movements(client_id)) {
        if (is_charge_type(movement.type)) {
            totals.charges_minor = add(totals.charges_minor, movement.amount_minor);
        } else if (is_credit_type(movement.type)) {
            totals.payments_minor = add(totals.payments_minor, movement.amount_minor);
        }
        ++totals.movement_count;
    }
    if (__builtin_sub_overflow(totals.charges_minor, totals.payments_minor, &totals.balance_minor)) {
        throw OverflowError("El saldo del cliente supera el límite que se puede calcular.");
    }
    return totals;
}

void ClientLedgerService::soft_delete(const std::string& movement_id)
{
    in_session(m_sessions, [&](Session& session) {
        const auto movement = session.get<ClientAccountMovementDB>(movement_id);
        if (!movement || movement->isDeleted.value_or(false)) {
            return;
        }
        movement->isDeleted = true;
        movement->deletedAt = m_clock->local_now();
        session.commit();
    });
}

} // namespace qor::business
