// The words of the generated shop: names typed at a counter (accents, stray blanks, capitals), phones
// written with signs, the articles, devices and faults of a repair shop.
#pragma once

#include <cstdint>
#include <string>

#include "shop_random.hpp"

namespace qor::big_shop::detail {

/// A customer's name as typed at the counter: mostly "Nombre Apellido Apellido", some with doubled or
/// surrounding blanks or in capitals.
[[nodiscard]] std::string person_name(Random& random);
/// A phone written with signs ("+58 (412) 555-0101", "0414-555.0101"). Its digits are unique per `index`
/// (below 10,000,000), so no two customers share a phone search key.
[[nodiscard]] std::string phone_text(std::int64_t index, Random& random);
[[nodiscard]] std::string address(Random& random);
/// A reseller's trade name.
[[nodiscard]] std::string reseller_name(Random& random);

/// An article of the shop: its name, its category and its unit cost (a multiple of 0.25).
struct Article
{
    std::string name;
    std::string category;
    double cost = 0.0;
};
[[nodiscard]] Article article(Random& random);
/// A valid EAN-13 of the shop's own range, unique per `index` (below 1,000,000,000).
[[nodiscard]] std::string barcode(std::int64_t index);

/// A telephone model on sale or in for repair.
struct Device
{
    std::string marca;
    std::string modelo;
    /// Typical price of the model new, in whole units.
    int list_price = 0;
};
[[nodiscard]] Device device(Random& random);
/// A 15-digit IMEI with its Luhn check digit.
[[nodiscard]] std::string imei(Random& random);
[[nodiscard]] std::string phone_colour(Random& random);
[[nodiscard]] std::string phone_capacity(Random& random);
/// The telephone dialog's conditions ("Nuevo", "Grado A", ...).
[[nodiscard]] std::string phone_condition(Random& random);

/// The intake dialog's device conditions ("Excelente", "Bueno", ...).
[[nodiscard]] std::string intake_condition(Random& random);
/// The fault as the customer tells it, and a typical price to fix it (whole units).
struct Fault
{
    std::string text;
    int price = 0;
};
[[nodiscard]] Fault fault(Random& random);
/// The device lock as the intake writes it: "Sin Bloqueo", "PIN: 1234", "Patrón: 1-4-7-8-9", ...
[[nodiscard]] std::string device_lock(Random& random);
/// A technician's note, often empty.
[[nodiscard]] std::string technician_note(Random& random);

} // namespace qor::big_shop::detail
