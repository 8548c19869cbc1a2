/*
 * Converts loosely typed JSON values into dates, numbers, booleans and text, and keeps the last
 * payload of each record in `portable_record_metadata`. The converters return the caller's
 * fallback for a missing value and throw `RecordMappingError` for content they refuse. Payloads
 * are saved either at once or through a `PayloadRows` queue, which reaches the database only when
 * `write` is called. `metadata` reads the stored text back as the starting point for an outgoing
 * payload.
 */
#include <array>
#include <cmath>
#include <limits>

#include "core/local_link/record_mapper.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

// The base class is initialised first, so the message is built while both strings still hold their
// text; only then are they moved into the members. Type "sale" and id "42" give "Falta sale:42".
MissingDependencyError::MissingDependencyError(std::string record_type, std::string record_id)
    : RecordMappingError("Falta " + record_type + ":" + record_id)
    , m_record_type(std::move(record_type))
    , m_record_id(std::move(record_id))
{
}

namespace mapper_detail {

namespace {

/// Python's numeric literals allow one underscore between two digits; nullopt when one is misplaced.
std::optional<std::string> without_digit_underscores(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // "1_000" becomes "1000". "1__0" is refused at the first underscore because its right
    // neighbour is not a digit, and a leading or trailing underscore fails the bounds test.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            const bool between = i > 0 && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i - 1]))
                && std::isdigit(static_cast<unsigned char>(text[i + 1]));
            if (!between) {
                return std::nullopt;
            }
            continue;
        }
        out += text[i];
    }
    return out;
}

// Null and the empty string count as not given. A string of spaces does not, so it goes on to the
// parser of whichever converter received it.
bool blank(const json::Value& value)
{
    return value.is_null() || (value.is_string() && value.as_string().empty());
}

constexpr std::int64_t MICROS = 1000000;
// 0001-01-01 and 9999-12-31T23:59:59.999999 in microseconds since 1970.
constexpr double MIN_MICROS = -62135596800.0 * 1e6;
constexpr double MAX_MICROS = 253402300799.999999 * 1e6;

} // namespace

std::string text_form(const json::Value& value)
{
    return json::str(value);
}

json::Value iso(const std::optional<DateTime>& value)
{
    if (!value) {
        return nullptr;
    }
    return format_wire(*value);
}

std::optional<DateTime> date(const json::Value& value, std::optional<DateTime> fallback)
{
    if (blank(value)) {
        return fallback;
    }
    const auto refuse = [&value]() { return RecordMappingError("Fecha portable no compatible: " + text_form(value)); };
    if (value.is_number()) {
        double seconds = value.as_double();
        if (!std::isfinite(seconds)) {
            throw refuse();
        }
        // Tells milliseconds from seconds by size. 1700000000 is below the limit and is read as
        // seconds; 1700000000000 is above it and is divided by 1000, which gives the same moment.
        if (std::fabs(seconds) >= 100000000000.0) {
            seconds /= 1000.0;
        }
        const double micros = std::nearbyint(seconds * 1e6);
        // Written as a negated range test, so a value that overflowed in the multiplication, or is
        // not a number, is refused too. It must come before the cast below, which is undefined for
        // a double outside the integer's range.
        if (!(micros >= MIN_MICROS && micros <= MAX_MICROS)) {
            throw refuse();
        }
        // Whole seconds are multiplied as integers, which avoids rounding through a double. The
        // limit keeps the product under 10^17, well inside 64 bits.
        if (value.is_int() && std::fabs(value.as_double()) < 100000000000.0) {
            return DateTime(std::chrono::microseconds(value.as_int() * MICROS));
        }
        return DateTime(std::chrono::microseconds(static_cast<std::int64_t>(micros)));
    }
    if (value.is_array() || value.is_object()) {
        throw refuse();
    }
    // Rewrites the "Z" suffix as a numeric offset before parsing: "2024-05-01T10:00:00Z" becomes
    // "2024-05-01T10:00:00+00:00".
    const std::string trimmed = text::replace_all(text::strip(text_form(value)), "Z", "+00:00");
    const auto parsed = parse_iso_datetime(trimmed);
    if (!parsed) {
        throw refuse();
    }
    return to_naive_utc(*parsed);
}

double number(const json::Value& value, double fallback)
{
    if (blank(value)) {
        return fallback;
    }
    const auto refuse = [&value]() { return RecordMappingError("Importe portable inválido: " + text_form(value)); };
    double result = 0.0;
    if (value.is_bool()) {
        result = value.as_bool() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        result = value.as_double();
        // An integer too large for a double is refused with its own text in the message, instead
        // of falling through to the general finiteness error below.
        if (value.is_big_integer() && !std::isfinite(result)) {
            throw refuse();
        }
    } else if (value.is_string()) {
        const auto cleaned = without_digit_underscores(value.as_string());
        const auto parsed = cleaned ? text::parse_double(*cleaned, true) : std::nullopt;
        if (!parsed) {
            throw refuse();
        }
        result = *parsed;
    } else {
        throw refuse();
    }
    // Catches infinities and NaN from whichever branch produced them, so callers never receive an
    // amount that would spoil later sums.
    if (!std::isfinite(result)) {
        throw RecordMappingError("Los importes deben ser finitos");
    }
    return result;
}

std::int64_t integer(const json::Value& value, std::string_view field, std::int64_t fallback)
{
    if (blank(value)) {
        return fallback;
    }
    std::optional<std::int64_t> whole;
    // The reader's `ValueError` is rethrown as a mapping error with the same message, so callers
    // have one exception type to handle. A result without a number is refused as well.
    try {
        whole = loose::read_whole_number(value, field);
    } catch (const ValueError& error) {
        throw RecordMappingError(error.what());
    }
    if (!whole) {
        throw RecordMappingError("Entero portable inválido: " + text_form(value));
    }
    return *whole;
}

// The fallback applies to null only. Text counts as true if it matches one of the listed words
// after trimming and case folding, and anything else, an empty string included, is false rather
// than an error.
bool boolean(const json::Value& value, bool fallback)
{
    if (value.is_null()) {
        return fallback;
    }
    if (value.is_bool()) {
        return value.as_bool();
    }
    if (value.is_number()) {
        return value.truthy();
    }
    const std::string folded = text::casefold(text::strip(text_form(value)));
    return folded == "true" || folded == "si" || folded == "sí" || folded == "1" || folded == "yes";
}

// An empty string is a real value here and does not trigger the fallback, unlike in `date`,
// `number` and `integer`. Numbers and booleans are accepted in their text form.
std::string text(const json::Value& value, std::string_view fallback)
{
    if (value.is_null()) {
        return std::string(fallback);
    }
    // A list or an object where a text belongs is malformed content, not a value to keep.
    if (value.is_array() || value.is_object()) {
        throw RecordMappingError("Texto portable inválido: " + text_form(value));
    }
    return text_form(value);
}

json::Value metadata(persistence::Session& session, std::string_view record_type, std::string_view record_id)
{
    // Read and written with plain statements: a push touches thousands of these rows and none of them
    // needs the session's change tracking.
    const auto stored =
        session.scalar("SELECT payloadJson FROM portable_record_metadata WHERE recordType = ? AND recordId = ?",
            { std::string(record_type), std::string(record_id) });
    // A record without a stored payload, with unreadable JSON, or with JSON that is not an object
    // gives an empty object. Callers can use `as_object` without checking, and a damaged entry
    // costs only the extra keys it held.
    if (!stored || !std::holds_alternative<std::string>(*stored)) {
        return json::Value::object();
    }
    try {
        json::Value parsed = json::parse(std::get<std::string>(*stored));
        return parsed.is_object() ? parsed : json::Value::object();
    } catch (const std::exception&) {
        return json::Value::object();
    }
}

namespace {

// Must equal the number of values `add` appends per row and of placeholders in each group of
// `payload_upsert`, since `write` slices the flat list by it.
constexpr std::size_t PAYLOAD_COLUMNS = 5;

std::string kept_payload_text(std::string_view record_type, const json::Value& payload)
{
    // The unlock code of a repair is removed before the payload is stored. The work is done on a
    // copy because the caller's payload is const, and the text is generated again because any
    // ready text would still contain those keys.
    if (record_type == "repair" && payload.is_object()
        && (payload.contains("claveDispositivo") || payload.contains("password"))) {
        json::Value copy = payload;
        copy.as_object().erase("claveDispositivo");
        copy.as_object().erase("password");
        return json::canonical(copy);
    }
    // Reuses the canonical text when the value already carries it, which saves serialising the
    // payload again.
    if (const std::string_view* text = payload.canonical_text(); text != nullptr) {
        return std::string(*text);
    }
    return json::canonical(payload);
}

/// The upsert of `rows` payloads in one statement; a later row of the same record updates the one before, as
/// separate statements would.
std::string payload_upsert(std::size_t rows)
{
    std::string sql = "INSERT INTO portable_record_metadata (id, recordType, recordId, payloadJson, updatedAt) VALUES ";
    for (std::size_t i = 0; i < rows; ++i) {
        sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
    }
    // The conflict clause relies on a unique index over `recordType` and `recordId`. An existing
    // row keeps its own `id`; only the payload and the time are replaced.
    return sql
        + " ON CONFLICT(recordType, recordId) DO UPDATE SET payloadJson = excluded.payloadJson, updatedAt = "
          "excluded.updatedAt";
}

} // namespace

// Only queues the row. The five values are appended in the column order of the INSERT, and
// `metadata` will not see them until `write` has run.
void PayloadRows::add(std::string_view record_type, std::string_view record_id, std::string text)
{
    // A time-ordered key: each new row lands at the right edge of its index instead of anywhere in it.
    m_values.emplace_back(uuid::uuid7());
    m_values.emplace_back(std::string(record_type));
    m_values.emplace_back(std::string(record_id));
    m_values.emplace_back(std::move(text));
    m_values.emplace_back(persistence::to_value(utc_now()));
}

void PayloadRows::write(persistence::Session& session)
{
    // Runs of fixed lengths, so that each length's statement is prepared once per connection.
    static constexpr std::array<std::size_t, 4> RUNS = { 64, 16, 4, 1 };
    static const std::array<std::string, RUNS.size()> STATEMENTS = {
        payload_upsert(RUNS[0]), payload_upsert(RUNS[1]), payload_upsert(RUNS[2]), payload_upsert(RUNS[3])
    };
    const std::size_t rows = m_values.size() / PAYLOAD_COLUMNS;
    std::size_t done = 0;
    session.ensure_write_transaction();
    // Takes the longest runs first, and the final length of 1 guarantees that nothing is left
    // over. 150 rows go out as 64, 64, 16, 4, 1 and 1, six statements in all.
    for (std::size_t r = 0; r < RUNS.size(); ++r) {
        while (rows - done >= RUNS[r]) {
            // Bound where they are: the values stay unchanged until the statement has run, and the holder's
            // transaction is rolled back should it fail.
            session.connection()
                .cached(STATEMENTS[r])
                .run_with_static(std::span(m_values).subspan(done * PAYLOAD_COLUMNS, RUNS[r] * PAYLOAD_COLUMNS));
            done += RUNS[r];
        }
    }
    // Cleared only after the last statement, because the statements read the values in place. If
    // one throws, the queue keeps its rows.
    m_values.clear();
}

void save_metadata(persistence::Session& session,
    std::string_view record_type,
    std::string_view record_id,
    const json::Value& payload,
    PayloadRows* deferred)
{
    // The text is produced now even when the write is deferred, so later changes to the payload do
    // not affect what is stored.
    std::string text = kept_payload_text(record_type, payload);
    if (deferred != nullptr) {
        deferred->add(record_type, record_id, std::move(text));
        return;
    }
    static const std::string SAVE = payload_upsert(1);
    // A time-ordered key: each new row lands at the right edge of its index instead of anywhere in it.
    session.execute(SAVE,
        { uuid::uuid7(),
            std::string(record_type),
            std::string(record_id),
            std::move(text),
            persistence::to_value(utc_now()) });
}

} // namespace mapper_detail

} // namespace qor::local_link
