#include "core/business/resellers.hpp"

#include <algorithm>
#include <cmath>

#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::business {

using persistence::RevendedorDB;

namespace {

// Null, false, 0, 0.0 and "" are "no value" for both readings.
bool is_empty_value(const json::Value& value)
{
    return loose::text_or_empty(value).empty();
}

json::Value value_of(const std::optional<double>& v)
{
    return v ? json::Value(*v) : json::Value();
}

json::Value value_of(const std::optional<std::int64_t>& v)
{
    return v ? json::Value(static_cast<long long>(*v)) : json::Value();
}

// A balance that cannot be stored back as a number (NaN, infinity) would poison every sum it enters.
double finite_or_zero(double value)
{
    return std::isfinite(value) ? value : 0.0;
}

std::shared_ptr<RevendedorDB> live_reseller(persistence::Session& session, const std::string& id)
{
    auto reseller = session.get<RevendedorDB>(id);
    if (!reseller || reseller->isDeleted.value_or(false)) {
        throw LookupError(std::string(MSG_RESELLER_UNAVAILABLE));
    }
    return reseller;
}

} // namespace

double reseller_balance(const json::Value& value)
{
    if (is_empty_value(value) || (!value.is_number() && !value.is_bool() && !value.is_string())) {
        return 0.0;
    }
    return finite_or_zero(loose::to_float(value).value_or(0.0));
}

double reseller_balance(const std::optional<double>& value)
{
    return reseller_balance(value_of(value));
}

std::int64_t reseller_cutoff_day(const json::Value& value)
{
    std::optional<std::int64_t> day;
    if (is_empty_value(value)) {
        day = DEFAULT_CUTOFF_DAY;
    } else if (value.is_bool()) {
        day = value.as_bool() ? 1 : 0;
    } else if (value.is_int()) {
        day = value.as_int();
    } else if (value.is_float()) {
        const double d = value.as_double();
        // Beyond the clamp range the exact value no longer matters, only its side.
        if (std::isfinite(d)) {
            day = static_cast<std::int64_t>(std::clamp(std::trunc(d), -1e6, 1e6));
        }
    } else if (value.is_string()) {
        day = text::parse_int_clamped(value.as_string());
    }
    return std::clamp(day.value_or(DEFAULT_CUTOFF_DAY), MIN_CUTOFF_DAY, MAX_CUTOFF_DAY);
}

ResellerStatus reseller_status(const json::Value& balance, const json::Value& cutoff_day, int today_day)
{
    if (reseller_balance(balance) <= 0.0) {
        return { "Al día", ResellerStatusKey::Current };
    }
    const std::int64_t cutoff = reseller_cutoff_day(cutoff_day);
    if (today_day <= cutoff) {
        return { "Pendiente", ResellerStatusKey::Pending };
    }
    if (today_day > cutoff + GRACE_DAYS) {
        return { "BLOQUEADO", ResellerStatusKey::Blocked };
    }
    return { "Atrasado", ResellerStatusKey::Late };
}

ResellerStatus reseller_status(const RevendedorDB& reseller, int today_day)
{
    return reseller_status(value_of(reseller.saldo_actual), value_of(reseller.dia_corte), today_day);
}

ResellerFigures reseller_figures(const std::vector<RevendedorDB>& resellers)
{
    ResellerFigures figures;
    for (const auto& reseller : resellers) {
        figures.receivable += reseller_balance(reseller.saldo_actual);
        figures.vips += reseller.es_vip.value_or(false) ? 1 : 0;
        ++figures.total;
    }
    return figures;
}

std::vector<RevendedorDB> load_resellers(persistence::Session& session)
{
    return session.query<RevendedorDB>().where(persistence::col("is_deleted") == false).read();
}

std::vector<RevendedorDB> load_resellers(persistence::SessionFactory& sessions)
{
    persistence::Session session = sessions();
    return load_resellers(session);
}

std::vector<std::size_t> filter_resellers(const std::vector<RevendedorDB>& resellers, std::string_view search)
{
    const std::string term = text::lower(search);
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < resellers.size(); ++i) {
        if (term.empty() || text::lower(resellers[i].nombre.value_or("")).find(term) != std::string::npos) {
            shown.push_back(i);
        }
    }
    return shown;
}

std::string reseller_money(double amount, std::string_view currency_symbol)
{
    return std::string(currency_symbol) + text::format_fixed(finite_or_zero(amount), 2, true);
}

std::string reseller_money_whole(double amount, std::string_view currency_symbol)
{
    return std::string(currency_symbol) + text::format_fixed(finite_or_zero(amount), 0, true);
}

double parse_reseller_amount(std::string_view typed, std::string_view what)
{
    if (typed.empty()) {
        return 0.0;
    }
    const auto value = text::parse_double(typed);
    if (!value || !std::isfinite(*value)) {
        throw ValueError(std::string(what) + " no válido: " + std::string(typed));
    }
    return *value;
}

std::int64_t parse_cutoff_day(std::string_view typed)
{
    if (typed.empty()) {
        return DEFAULT_CUTOFF_DAY;
    }
    const auto value = text::parse_int(typed);
    if (!value) {
        throw ValueError("Día de corte no válido: " + std::string(typed));
    }
    return *value;
}

std::optional<double> book_reseller_payment(
    persistence::SessionFactory& sessions, const std::string& id, std::string_view amount_text, const Clock& clock)
{
    const double amount = parse_reseller_amount(amount_text, "Monto");
    if (amount <= 0.0) {
        return std::nullopt;
    }
    persistence::Session session = sessions();
    // The balance is read under the write lock: a payment or sync committed after the list was loaded
    // is subtracted from, never overwritten.
    session.ensure_write_transaction();
    const auto reseller = live_reseller(session, id);
    reseller->saldo_actual = text::round_half_even(reseller_balance(reseller->saldo_actual) - amount, 2);
    reseller->fecha_ultimo_pago = clock.local_now();
    session.commit();
    return amount;
}

bool save_reseller(
    persistence::SessionFactory& sessions, const ResellerForm& form, const std::string& id, const Clock& clock)
{
    if (form.nombre.empty()) {
        return false;
    }
    const std::int64_t corte = parse_cutoff_day(form.corte_text);
    const double limite = parse_reseller_amount(form.limite_text, "Límite de crédito");
    const double deuda = id.empty() ? parse_reseller_amount(form.deuda_text, "Deuda inicial") : 0.0;
    persistence::Session session = sessions();
    if (id.empty()) {
        RevendedorDB reseller;
        reseller.id = uuid::uuid4();
        reseller.nombre = form.nombre;
        reseller.telefono = form.telefono;
        reseller.dia_corte = corte;
        reseller.limite_credito = limite;
        reseller.saldo_actual = deuda;
        reseller.es_vip = form.es_vip;
        reseller.createdAt = clock.local_now();
        session.add(std::move(reseller));
    } else {
        const auto reseller = live_reseller(session, id);
        reseller->nombre = form.nombre;
        reseller->telefono = form.telefono;
        reseller->dia_corte = corte;
        reseller->limite_credito = limite;
        reseller->es_vip = form.es_vip;
    }
    session.commit();
    return true;
}

void soft_delete_reseller(persistence::SessionFactory& sessions, const std::string& id)
{
    persistence::Session session = sessions();
    if (const auto reseller = session.get<RevendedorDB>(id)) {
        reseller->isDeleted = true;
        session.commit();
    }
}

std::string reminder_message(
    ReminderTone tone, std::string_view nombre, double balance, std::string_view currency_symbol)
{
    const std::string name(nombre);
    const std::string amount = reseller_money(balance, currency_symbol);
    switch (tone) {
    case ReminderTone::Friendly:
        return "Hola " + name + " 👋, paso a recordarte tu pago pendiente de " + amount + ". ¡Gracias por tu apoyo!";
    case ReminderTone::Serious:
        return "Hola " + name + ". Tu fecha de corte ya pasó. Tienes un saldo vencido de " + amount
            + ". Por favor regulariza tu pago.";
    case ReminderTone::Last:
        return "URGENTE " + name + ": Tienes un atraso crítico de " + amount
            + ". Si no recibimos el pago hoy, el sistema bloqueará tu cuenta automáticamente.";
    }
    return {};
}

std::string reminder_phone(std::string_view telefono)
{
    std::string phone;
    for (const char c : telefono) {
        if (c != ' ' && c != '-' && c != '+') {
            phone += c;
        }
    }
    return phone;
}

} // namespace qor::business
