/*
 * Reads single values out of snapshot records and guards the ids a restore uses. The lookups build
 * on member, which answers nullptr for a missing key or a record that is no object, and field
 * turns that into one shared null, so callers can pass the result straight to the converters.
 * claim records each type and id once and throws on a repeat, while link only tests an id against
 * a set that must already be filled.
 */
#include "core/interop/sql_adapter_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/interop/sql_adapter.hpp"
#include "core/support/errors.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop::adapter_detail {

namespace {

using JValue = json::Value;

constexpr std::string_view MSG_DUPLICATE_ID = "La copia contiene un identificador repetido: ";
constexpr std::string_view MSG_MARKER_OUTSIDE = "Marcador Vistrel fuera del área normalizada";

} // namespace

const JValue& null_value()
{
    // One static null outlives every call, so the references returned by field and wholesale_price
    // stay valid.
    static const JValue none;
    return none;
}

const JValue* member(const JValue& record, std::string_view key)
{
    constexpr std::size_t SCANNED = 32;
    if (!record.is_object()) {
        return nullptr;
    }
    const json::Object& members = record.as_object();
    if (members.size() > SCANNED) {
        return record.find(key);
    }
    for (const auto& [name, value] : members) {
        if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
            return &value;
        }
    }
    return nullptr;
}

const JValue& field(const JValue& record, std::string_view key)
{
    const JValue* found = member(record, key);
    return found != nullptr ? *found : null_value();
}

bool has(const JValue& record, std::string_view key)
{
    return member(record, key) != nullptr;
}

const JValue& either(const JValue& record, std::string_view key, std::string_view second)
{
    if (const JValue* found = member(record, key)) {
        return *found;
    }
    return field(record, second);
}

const JValue& wholesale_price(const JValue& record)
{
    for (const std::string_view key : { "qorAndroidWholesalePrice", "precioRevendedor", "descuento" }) {
        if (const JValue* found = member(record, key)) {
            return *found;
        }
    }
    return null_value();
}

std::vector<std::string> active_ids(const json::Array& records)
{
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) {
        if (!to_bool(field(record, "isDeleted"))) {
            ids.push_back(to_uuid(field(record, "id")));
        }
    }
    // unique drops only neighbours, so the sort has to come first. The ids have passed through
    // to_uuid, so two spellings of one id are equal here.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

RecordKey claim(ClaimedKeys& claimed, std::string_view type, const std::string& id)
{
    // An id that is not canonical gives no key either, so it must have gone through to_uuid before
    // this call.
    const auto key = record_key(type, id);
    if (!key) {
        throw RuntimeError("Tipo de registro desconocido: " + std::string(type));
    }
    if (!claimed.insert(*key)) {
        throw ValueError(std::string(MSG_DUPLICATE_ID) + id);
    }
    return *key;
}

// Null, empty text and a well-formed id that is not known all give no link; text that cannot be an
// id throws from to_uuid. The lookup by text uses type 0, so `known_ids` must hold its keys under
// that type.
std::optional<std::string> link(const JValue& value, const ClaimedKeys& known_ids)
{
    if (value.is_null() || (value.is_string() && value.as_string().empty())) {
        return std::nullopt;
    }
    if (value.is_string() && uuid::is_formatted(value.as_string())) {
        if (!known_ids.contains(value.as_string())) {
            return std::nullopt;
        }
        return value.as_string();
    }
    std::string id = to_uuid(value);
    if (!known_ids.contains(id)) {
        return std::nullopt;
    }
    return id;
}

std::pair<double, double> marker_position(const JValue& marker)
{
    const double x = to_float(field(marker, "x"));
    const double y = to_float(field(marker, "y"));
    // Both edges belong to the area: 0.0 and 1.0 pass, 1.01 throws.
    if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
        throw ValueError(std::string(MSG_MARKER_OUTSIDE));
    }
    return { x, y };
}

void clear_empty_dates(JValue& value)
{
    if (value.is_object()) {
        for (auto& [key, child] : value.as_object()) {
            if (child.is_string() && child.as_string().empty() && backup_detail::is_date_key(key)) {
                child = JValue();
            } else {
                // Nested objects and lists are searched at any depth and changed in place; other
                // values fall through untouched.
                clear_empty_dates(child);
            }
        }
    } else if (value.is_array()) {
        for (JValue& item : value.as_array()) {
            clear_empty_dates(item);
        }
    }
}

std::size_t claimable(const Collections& collections)
{
    // The empty second key is filler for files with a single child list and is skipped below.
    constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 3> CHILDREN = { {
        { "ventas.json", { "items", "" } },
        { CUADRES_FILE, { "movements", "" } },
        { VISTREL_FILE, { "captures", "markers" } },
    } };
    std::size_t count = 0;
    for (const auto& [name, records] : collections) {
        count += records.size();
        for (const auto& [file, keys] : CHILDREN) {
            if (name != file) {
                continue;
            }
            for (const JValue& record : records) {
                for (const std::string_view key : keys) {
                    const JValue* children = key.empty() ? nullptr : record.find(key);
                    // Two sales with three items each count 2 + 6 = 8. Nothing is validated here,
                    // so deleted and repeated records count too.
                    count += children != nullptr && children->is_array() ? children->size() : 0;
                }
            }
        }
    }
    return count;
}

} // namespace qor::interop::adapter_detail
