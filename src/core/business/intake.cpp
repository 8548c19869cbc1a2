#include "core/business/intake.hpp"

#include <cmath>

#include "core/business/customers.hpp"
#include "core/business/workshop.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

namespace {

// Beyond this a typed amount is a slip of the finger, not a price.
constexpr double MAX_INTAKE_AMOUNT = 1e15;

json::Object ticket_store_info(persistence::Session& session, std::int64_t user_id)
{
    const auto user = session.get<persistence::User>(user_id);
    return json::Object {
        { "name", json::Value(user ? user->store_name.value_or("") : std::string(DEFAULT_TICKET_STORE_NAME)) },
        { "address", json::Value(user ? user->store_address.value_or("") : std::string()) },
        { "phone", json::Value(user ? user->store_phone.value_or("") : std::string()) },
        { "terms", json::Value(std::string(RECEPTION_TICKET_TERMS)) },
    };
}

} // namespace

std::optional<double> parse_intake_amount(const std::string& text)
{
    if (text.empty()) {
        return 0.0;
    }
    const auto value = text::parse_double(text);
    if (!value || !std::isfinite(*value) || std::fabs(*value) > MAX_INTAKE_AMOUNT) {
        return std::nullopt;
    }
    return value;
}

IntakeReceipt receive_repair(persistence::SessionFactory& sessions, const IntakeForm& form, const Clock& clock)
{
    // The typed numbers are read before anything is written: a refused text stores nothing.
    const auto precio = parse_intake_amount(form.precio);
    if (!precio) {
        throw ValueError(std::string(MSG_INTAKE_BUDGET_INVALID));
    }
    const auto abono = parse_intake_amount(form.abono);
    if (!abono) {
        throw ValueError(std::string(MSG_INTAKE_DEPOSIT_INVALID));
    }
    const auto garantia =
        form.garantia.empty() ? std::optional<std::int64_t>(DEFAULT_WARRANTY_DAYS) : text::parse_int(form.garantia);
    if (!garantia) {
        throw ValueError(std::string(MSG_INTAKE_WARRANTY_INVALID));
    }

    persistence::Session session = sessions();
    IntakeReceipt receipt;
    const CustomerMatch customer = find_or_add_customer_by_phone(session, form.cliente, form.telefono, clock);
    receipt.new_customer = customer.created;

    persistence::EquipoDB repair;
    repair.id = uuid::uuid4();
    repair.user_id = form.user_id;
    repair.clientId = customer.client_id;
    repair.nombreCliente = form.cliente;
    repair.telefonoCliente = form.telefono;
    repair.marca = form.marca;
    repair.modelo = form.modelo;
    repair.serial = form.serial;
    repair.password = form.lock_text;
    repair.condicion = form.condicion;
    repair.falla = form.falla;
    repair.notasTecnicas = form.notas;
    repair.precio = *precio;
    repair.abono = *abono;
    repair.diasGarantia = *garantia;
    repair.estado = std::string(REPAIR_STATUSES.front());
    repair.recibimiento = clock.local_now();
    repair.createdAt = clock.utc_now();
    repair.updatedAt = repair.createdAt;
    repair.isDeleted = false;
    const auto stored = session.add(std::move(repair));
    // Read inside the transaction: once the repair is committed, nothing can make the intake look failed.
    receipt.store_info = ticket_store_info(session, form.user_id);
    session.commit();
    receipt.repair = *stored;
    return receipt;
}

} // namespace qor::business
