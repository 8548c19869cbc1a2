/*
 * Looks up columns by name in a table descriptor and converts between record fields and stored
 * values. Access by name goes through require and find to a column, whose function pointers lead
 * to the encode and decode overloads for the field's type. Assigning by name also refreshes the
 * fields that validators derive from the assigned one.
 */
#include "core/persistence/schema.hpp"

#include <cmath>

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

std::string_view sql_type(ColumnType type) noexcept
{
    switch (type) {
    case ColumnType::Text:
        return "VARCHAR";
    case ColumnType::LongText:
        return "TEXT";
    case ColumnType::Integer:
        return "INTEGER";
    case ColumnType::BigInteger:
        return "BIGINT";
    case ColumnType::Real:
        return "FLOAT";
    case ColumnType::Boolean:
        return "BOOLEAN";
    case ColumnType::DateTime:
        return "DATETIME";
    }
    // Reached only by a value outside the enumerators.
    return "VARCHAR";
}

const ColumnInfo* TableInfo::find(std::string_view attribute_or_alias) const noexcept
{
    std::string_view wanted = attribute_or_alias;
    // An alias wins over an attribute of the same name and is followed once, so it must name an
    // attribute and not another alias. SQL column names are not searched: `created_at` is found
    // only if declared as an attribute or alias.
    for (const auto& [alias, attribute] : aliases) {
        if (alias == wanted) {
            wanted = attribute;
            break;
        }
    }
    for (const auto& c : columns) {
        if (c.attribute == wanted) {
            return &c;
        }
    }
    return nullptr;
}

const ColumnInfo& TableInfo::require(std::string_view attribute_or_alias) const
{
    const ColumnInfo* c = find(attribute_or_alias);
    if (c == nullptr) {
        throw ValueError("'" + std::string(attribute_or_alias) + "' no es un atributo de " + name);
    }
    return *c;
}

Value get_attribute(const TableInfo& table, const void* record, std::string_view name)
{
    return table.require(name).get(record);
}

void set_attribute(const TableInfo& table, void* record, std::string_view name, const Value& value)
{
    const ColumnInfo& c = table.require(name);
    c.set(record, value);
    for (const auto& v : table.validators) {
        // Comparing with the resolved attribute makes an assignment through an alias run the
        // validators too.
        if (v.source == c.attribute) {
            std::optional<std::string> source;
            // Reads the field back, so derive sees what the field holds after conversion rather
            // than the value passed in.
            detail::decode(c.get(record), source);
            // Sets the target directly, so validators that have this target as their source do not
            // run in turn.
            table.require(v.target).set(record, Value(v.derive(source)));
        }
    }
}

namespace detail {

Value encode(const std::optional<DateTime>& v)
{
    return v ? Value(format_stored(*v)) : Value();
}

void decode(const Value& value, std::string& out)
{
    out = value_text(value);
}

void decode(const Value& value, std::optional<std::string>& out)
{
    // Null empties the field, which keeps it distinct from an empty text.
    if (is_null(value)) {
        out.reset();
    } else {
        out = value_text(value);
    }
}

void decode(const Value& value, std::optional<std::int64_t>& out)
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out = *i;
    } else if (const auto* d = std::get_if<double>(&value)) {
        out = std::isfinite(*d) ? std::optional<std::int64_t>(static_cast<std::int64_t>(*d)) : std::nullopt;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        // Text in an integer column only gets there by raw SQL; unreadable text counts as no value.
        out = text::parse_int(*s);
    } else {
        out.reset();
    }
}

void decode(const Value& value, std::optional<double>& out)
{
    if (const auto* d = std::get_if<double>(&value)) {
        out = *d;
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        // Integers beyond 2^53 may be rounded to the nearest double.
        out = static_cast<double>(*i);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        out = text::parse_double(*s);
    } else {
        out.reset();
    }
}

void decode(const Value& value, std::optional<bool>& out)
{
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        // Any non-zero number counts as true, so a stored 5 reads as true and encode writes it
        // back as 1.
        out = *i != 0;
    } else if (const auto* d = std::get_if<double>(&value)) {
        out = *d != 0.0;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        // Text that gives no integer becomes false here, whereas the integer overload leaves its
        // field empty.
        out = text::parse_int(*s).value_or(0) != 0;
    } else {
        out.reset();
    }
}

void decode(const Value& value, std::optional<DateTime>& out)
{
    // Both forms of a date-time arrive here: text as stored, and integer microseconds from a
    // snapshot. A real, like null, empties the field.
    if (const auto* s = std::get_if<std::string>(&value)) {
        out = parse_stored(*s);
    } else if (const auto* micros = std::get_if<std::int64_t>(&value)) {
        out = DateTime(std::chrono::microseconds(*micros));
    } else {
        out.reset();
    }
}

} // namespace detail

} // namespace qor::persistence
