#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// Taking a customer's device in for repair: the customer matched by phone or made, and the repair stored
/// with its defaults, in one transaction.
namespace qor::business {

/// Why an intake was refused before anything was written.
inline constexpr std::string_view MSG_INTAKE_BUDGET_INVALID = "el presupuesto no es un número válido";
inline constexpr std::string_view MSG_INTAKE_DEPOSIT_INVALID = "el abono no es un número válido";
inline constexpr std::string_view MSG_INTAKE_WARRANTY_INVALID = "la garantía debe ser un número entero de días";

/// The warranty of a repair whose warranty text is empty, in days.
inline constexpr std::int64_t DEFAULT_WARRANTY_DAYS = 30;
/// The reception ticket's header when the user's row is missing, and its fixed terms.
inline constexpr std::string_view DEFAULT_TICKET_STORE_NAME = "SERVICIO TECNICO";
inline constexpr std::string_view RECEPTION_TICKET_TERMS = "Garantia limitada. No cubrimos humedad.";

/// The intake form's values, as typed (nothing is trimmed).
struct IntakeForm
{
    std::string cliente;
    std::string telefono;
    std::string marca;
    std::string modelo;
    std::string serial;
    std::string condicion;
    std::string falla;
    std::string notas;
    /// Budget and deposit (`parse_intake_amount`) and warranty days (an integer; empty is 30).
    std::string precio;
    std::string abono;
    std::string garantia;
    /// How the device is unlocked, stored in clear here (the data layer protects it at rest).
    std::string lock_text;
    /// The repair's owner.
    std::int64_t user_id = 1;
};

/// What a stored intake gives back to show and print.
struct IntakeReceipt
{
    /// The repair as stored, detached from any session, its lock in clear.
    persistence::EquipoDB repair;
    /// True when the customer was made by this intake.
    bool new_customer = false;
    /// The reception ticket's header: "name", "address" and "phone" of the repair's user as stored
    /// (DEFAULT_TICKET_STORE_NAME and empty texts without that user), and "terms".
    json::Object store_info;
};

/// A typed budget or deposit read strictly: an empty text is 0; otherwise only a finite decimal number
/// (sign, digits, ".", exponent; blanks around it) of at most 1e15 in size. nullopt for anything else.
[[nodiscard]] std::optional<double> parse_intake_amount(const std::string& text);

/// Stores the intake in one transaction: the customer whose phone has the typed phone's digits, or a new
/// one (`find_or_add_customer_by_phone`), and a new repair "Recibido" received at the clock's local time
/// (`createdAt` and `updatedAt` its UTC time) with the form's values, then reads the ticket's header.
/// Throws ValueError MSG_INTAKE_BUDGET_INVALID, MSG_INTAKE_DEPOSIT_INVALID or MSG_INTAKE_WARRANTY_INVALID
/// before any database work, and what the database throws; on any failure nothing is stored. Any thread.
[[nodiscard]] IntakeReceipt receive_repair(
    persistence::SessionFactory& sessions, const IntakeForm& form, const Clock& clock);

} // namespace qor::business
