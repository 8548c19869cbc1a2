// The shop's people: the local user, the customers and the resellers.
#include <algorithm>
#include <string>

#include "core/persistence/models/sql_models.hpp"
#include "core/support/text.hpp"
#include "row_writer.hpp"
#include "shop_context.hpp"
#include "shop_words.hpp"

namespace qor::big_shop::detail {

namespace {

using namespace std::chrono_literals;

/// The phones of the resellers come after every customer's, so no reseller shares a customer's number.
constexpr std::int64_t RESELLER_PHONES = 9'000'000;

} // namespace

Person customer_person(const ShopContext& shop, int index)
{
    Random random = shop.random(Stream::Customer, index);
    return customer_person(random, index);
}

Person customer_person(Random& random, int index)
{
    Person person;
    person.nombre = person_name(random);
    person.telefono = phone_text(index, random);
    return person;
}

int customer_at(const ShopContext& shop, DateTime moment, Random& random)
{
    const auto& arrivals = shop.customer_arrivals;
    const auto known =
        std::max<std::int64_t>(1, std::upper_bound(arrivals.begin(), arrivals.end(), moment) - arrivals.begin());
    if (random.chance(0.5)) {
        return static_cast<int>(known - 1 - random.between(0, std::min<std::int64_t>(known - 1, 20)));
    }
    return static_cast<int>(random.between(0, known - 1));
}

void write_users(ShopContext& shop)
{
    persistence::User user;
    user.id = 1;
    user.username = std::string(persistence::LOCAL_USERNAME);
    user.hashed_password = std::string();
    user.role = std::string("admin");
    user.store_name = std::string("Celulares La Esquina");
    user.store_address = std::string("Av. Bolívar, local 12");
    user.store_phone = std::string("+58 (412) 555-0100");
    user.is_active = true;
    RowWriter<persistence::User>(shop).write(user);
}

void write_customers(ShopContext& shop)
{
    RowWriter<persistence::ClienteDB> rows(shop);
    const int count = shop.size.customers;
    shop.customer_arrivals.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Customer, i);
        const Person person = customer_person(random, i);
        const DateTime arrival = shop.spread(i, count, Stream::Customer);
        shop.customer_arrivals.push_back(arrival);
        persistence::ClienteDB client;
        client.id = customer_id(i);
        // Through the record's own setters: the search keys are the validators' own.
        client.set_nombre(person.nombre);
        client.set_telefono(person.telefono);
        client.direccion = random.chance(0.3) ? address(random) : std::string();
        if (random.chance(0.04)) {
            client.nota =
                std::string(random.chance(0.5) ? "Cliente frecuente" : "Prefiere que le escriban por WhatsApp");
        }
        client.createdAt = arrival;
        client.updatedAt = arrival;
        client.isDeleted = false;
        client.revision = 1;
        client.originDeviceId = shop.desktop_origin();
        rows.write(client);
    }
    shop.facts.customers = count;
}

void write_resellers(ShopContext& shop)
{
    RowWriter<persistence::RevendedorDB> rows(shop);
    const int count = shop.size.resellers;
    const DateTime end = shop.end;
    for (int i = 0; i < count; ++i) {
        Random random = shop.random(Stream::Reseller, i);
        const DateTime created = shop.spread(i, count, Stream::Reseller);
        persistence::RevendedorDB reseller;
        reseller.id = record_id(Family::Reseller, i);
        reseller.nombre = reseller_name(random);
        reseller.telefono = phone_text(RESELLER_PHONES + i, random);
        reseller.direccion = address(random);
        reseller.limite_credito = 500.0 * static_cast<double>(random.between(1, 10));
        reseller.dia_corte = random.chance(0.6) ? 15 : random.between(1, 28);
        reseller.es_vip = random.chance(0.1);
        // Each payment lowered the balance and stamped its time: one update, one revision each.
        const auto months = std::max<std::int64_t>(1, (end - created) / (24h * 30));
        const auto payments = random.between(months / 2, months * 2);
        double balance = random.chance(0.35) ? 0.0 : in_steps(*reseller.limite_credito * random.unit() * 0.8, 0.5);
        reseller.saldo_actual = balance;
        reseller.createdAt = created;
        reseller.updatedAt = created;
        if (payments > 0) {
            const DateTime last = shop.day_start(shop.day_of(end) - static_cast<int>(random.between(1, 45))) + 9h
                + std::chrono::seconds(random.between(0, 11 * 3600));
            reseller.fecha_ultimo_pago = std::max(last, created + 1h);
            reseller.updatedAt = reseller.fecha_ultimo_pago;
        }
        reseller.isDeleted = false;
        reseller.revision = 1 + payments;
        reseller.originDeviceId = shop.desktop_origin();
        rows.write(reseller);
        shop.facts.reseller_receivable += balance;
    }
    shop.facts.resellers = count;
}

} // namespace qor::big_shop::detail
