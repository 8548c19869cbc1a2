/*
 * Converts the phone link's pairing offers, unlock offers, hellos and sync operations between JSON
 * and typed values, and enforces their rules. Incoming data goes through `from_wire`, which reads
 * and normalises each field; the rules that relate fields to limits, to each other or to the time
 * sit in `validate`. Offers travel as QR text: `from_qr_payload` checks the prefix, decodes the
 * JSON, calls `from_wire` and then validates against a reference time, while `to_qr_payload`
 * validates before it encodes. Hellos and sync operations need no clock, so their `from_wire`
 * validates by itself. The first broken rule throws and no partly read object is returned.
 */
#include "core/local_link/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/local_link/codec.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

// Furthest ahead of the reference time that a pairing offer may expire; 900 seconds is 15 minutes.
constexpr std::int64_t MAX_OFFER_LIFETIME_SECONDS = 900;
// The same limit for an unlock offer, which gets only 5 minutes.
constexpr std::int64_t MAX_UNLOCK_OFFER_LIFETIME_SECONDS = 300;
// Counts distinct entries for offers and hellos read from the wire, since `read_capabilities`
// drops repeats before `check_capabilities` counts them.
constexpr std::size_t MAX_CAPABILITIES = 32;
// In code points, not bytes.
constexpr std::size_t MAX_CAPABILITY_LENGTH = 64;
constexpr std::size_t MAX_ATTACHMENT_HASHES = 16;

// Returns a reference, not a copy, so the fallback must outlive the use of the result; never pass
// a temporary.
const json::Value& missing_as(const json::Value* value, const json::Value& fallback)
{
    return value != nullptr ? *value : fallback;
}

/// Capabilities of an offer or hello: empty-like means none, else an array of strings only.
std::vector<std::string> read_capabilities(const json::Value& object, std::string_view message)
{
    const json::Value* raw = object.find("capabilities");
    if (raw == nullptr || !raw->truthy()) {
        return {};
    }
    if (!raw->is_array()) {
        throw ValueError(std::string(message));
    }
    // The set removes repeats and fixes the order, so two messages listing the same capabilities
    // in different orders give equal vectors. A list of 40 entries with 10 distinct ones ends up
    // with 10 and passes the limit of 32.
    std::set<std::string> distinct;
    for (const json::Value& item : raw->as_array()) {
        if (!item.is_string()) {
            throw ValueError(std::string(message));
        }
        distinct.insert(item.as_string());
    }
    // std::set orders UTF-8 bytes, which is code-point order.
    return { distinct.begin(), distinct.end() };
}

// Kept apart from the reading so that offers built in code meet the same limits as those that
// arrive. An empty list passes; an empty name does not.
void check_capabilities(const std::vector<std::string>& capabilities, std::string_view message)
{
    if (capabilities.size() > MAX_CAPABILITIES) {
        throw ValueError(std::string(message));
    }
    for (const std::string& capability : capabilities) {
        const std::size_t length = text::code_point_length(capability);
        if (length == 0 || length > MAX_CAPABILITY_LENGTH) {
            throw ValueError(std::string(message));
        }
    }
}

// Keeps the vector's order: capabilities that came through `read_capabilities` go out sorted,
// others go out as they were filled in.
json::Value capabilities_wire(const std::vector<std::string>& capabilities)
{
    json::Array items;
    for (const std::string& capability : capabilities) {
        items.emplace_back(capability);
    }
    return json::Value(std::move(items));
}

/// A missing key reads as the empty text for the UUID and base64url fields.
const json::Value& text_or_empty(const json::Value& object, std::string_view key)
{
    // Static because a reference to it is returned; a local value would be gone before the caller
    // reads it.
    static const json::Value empty_text { std::string() };
    return missing_as(object.find(key), empty_text);
}

// Never refuses anything itself: a missing key gives empty text and a non-text value is converted.
// Use it only for fields that are later compared with a fixed set of values, as `platform`,
// `signingAlgorithm` and `kind` are.
std::string read_plain_text(const json::Value& object, std::string_view key)
{
    const json::Value* raw = object.find(key);
    return raw == nullptr ? std::string() : json::str(*raw);
}

Bytes decode_bytes(const json::Value& object, std::string_view key, std::size_t expected_length)
{
    const json::Value& raw = text_or_empty(object, key);
    // Unlike the text fields, a number or other non-text value is not converted here, because
    // decoding its printed form would yield meaningless bytes.
    if (!raw.is_string()) {
        throw ValueError("El valor base64url está vacío");
    }
    return base64url_decode(raw.as_string(), expected_length);
}

json::Value uuid_text(const std::string& text)
{
    return json::Value(text);
}

/// Checks a UUID field; text already in the canonical form passes without being rewritten.
void check_uuid(const std::string& text, std::string_view field_name)
{
    // Only the verdict matters here: `_uuid` throws for text that is no UUID, and for text it can
    // normalise the result is dropped, so the field keeps the spelling it had.
    if (!uuid::is_formatted(text)) {
        (void)_uuid(uuid_text(text), field_name);
    }
}

/// Short text that starts and ends with a visible ASCII character: nothing to strip, no more code points than
/// bytes, so a valid required text as it is.
bool plain_required_text(const std::string& text, std::size_t max_length) noexcept
{
    // Bytes of non-ASCII characters fail this test whether `char` is signed (they are negative) or
    // unsigned (they are above 0x7F). They only matter at the two ends: "Peña" qualifies, while
    // "Ñu" takes the slower path and is judged there. A text of 81 bytes but 80 code points also
    // goes the slower way and still passes a limit of 80.
    const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
    return !text.empty() && text.size() <= max_length && visible(text.front()) && visible(text.back());
}

/// Checks a required text field; plain text passes without being copied.
void check_required_text(const std::string& text, std::string_view field_name, std::size_t max_length)
{
    if (!plain_required_text(text, max_length)) {
        (void)_required_text(json::Value(text), field_name, max_length);
    }
}

/// QR text: prefix, then base64url of at most MAX_QR_PAYLOAD_BYTES of JSON holding one object.
json::Value decode_qr(std::string_view payload, std::string_view prefix, std::string_view wrong_prefix_message)
{
    // The prefix is tested before any decoding, so a code of the other kind is refused with a
    // message that says so rather than with a decoding error.
    if (!text::starts_with(payload, prefix)) {
        throw ValueError(std::string(wrong_prefix_message));
    }
    const Bytes raw = base64url_decode(payload.substr(prefix.size()));
    return decode_json_object(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), MAX_QR_PAYLOAD_BYTES);
}

// Counterpart of `decode_qr`. It does not validate, so the callers do that first.
std::string encode_qr(std::string_view prefix, const json::Value& wire)
{
    return std::string(prefix) + base64url_encode(canonical_json_bytes(wire));
}

// Empty text counts as no digits, and only ASCII digits are accepted. `to_int` depends on this
// check having passed.
bool all_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Does no checking: the text must already have passed `all_digits`. The callers pass at most four
// digits, so the value stays at or below 9999 and cannot overflow.
int to_int(std::string_view digits)
{
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// `Naive` is a well-formed date or time without an offset. It is separate from `Invalid` so that
// the caller can tell the sender that only the time zone is lacking.
enum class IsoResult
{
    Invalid,
    Naive,
    Aware
};

/// ISO-8601 as the link writes it: YYYY-MM-DD, optionally "T" (or a blank) and HH:MM[:SS[.f{1,6}]], then
/// optionally "Z" or ±HH:MM[:SS]. Only a time of day may carry an offset.
IsoResult parse_iso8601(std::string_view text)
{
    // The length test has to come first, since the indexing and the fixed slices after it need ten
    // characters.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !all_digits(text.substr(0, 4))
        || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
        return IsoResult::Invalid;
    }
    const int year = to_int(text.substr(0, 4));
    const int month = to_int(text.substr(5, 2));
    const int day = to_int(text.substr(8, 2));
    if (year < 1 || month < 1 || month > 12 || day < 1) {
        return IsoResult::Invalid;
    }
    static constexpr int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // Centuries are leap years only when divisible by 400: 2000 and 2024 have a 29 February, 1900
    // does not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int month_days = DAYS[month - 1] + ((month == 2 && leap) ? 1 : 0);
    if (day > month_days) {
        return IsoResult::Invalid;
    }
    // What follows the date is consumed from the front, piece by piece, and each test checks the
    // length left before it indexes. Anything left over that is not a full offset makes the text
    // invalid.
    std::string_view rest = text.substr(10);
    if (rest.empty()) {
        return IsoResult::Naive;
    }
    if (rest[0] != 'T' && rest[0] != ' ') {
        return IsoResult::Invalid;
    }
    rest.remove_prefix(1);
    // Hours and minutes.
    if (rest.size() < 5 || !all_digits(rest.substr(0, 2)) || rest[2] != ':' || !all_digits(rest.substr(3, 2))) {
        return IsoResult::Invalid;
    }
    // Only upper bounds are needed, as two digits cannot be negative. 24:00 is refused.
    if (to_int(rest.substr(0, 2)) > 23 || to_int(rest.substr(3, 2)) > 59) {
        return IsoResult::Invalid;
    }
    rest.remove_prefix(5);
    if (!rest.empty() && rest[0] == ':') {
        // A colon commits the text to two digits of seconds. 59 is the highest, so a leap second
        // written as 60 is refused.
        if (rest.size() < 3 || !all_digits(rest.substr(1, 2)) || to_int(rest.substr(1, 2)) > 59) {
            return IsoResult::Invalid;
        }
        rest.remove_prefix(3);
        if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
            // Starts at 1 to count the separator along with the digits: ".5" gives 2 and ".123456"
            // gives 7, the longest accepted. A count of 1 means a separator without digits, and 8
            // or more means over six digits.
            std::size_t digits = 1;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
                ++digits;
            }
            if (digits == 1 || digits > 7) {
                return IsoResult::Invalid;
            }
            rest.remove_prefix(digits);
        }
    }
    if (rest.empty()) {
        return IsoResult::Naive;
    }
    // Only a signed offset is understood at this point; a "Z" must have been rewritten as "+00:00"
    // by the caller.
    if (rest[0] != '+' && rest[0] != '-') {
        return IsoResult::Invalid;
    }
    rest.remove_prefix(1);
    // With the sign gone, 5 characters can only be HH:MM and 8 only HH:MM:SS. For "+05:30" the
    // rest is "05:30", which has 5. Fixing the length here also covers the indexing in the next
    // two tests.
    if (rest.size() != 5 && rest.size() != 8) {
        return IsoResult::Invalid;
    }
    if (!all_digits(rest.substr(0, 2)) || rest[2] != ':' || !all_digits(rest.substr(3, 2))
        || to_int(rest.substr(0, 2)) > 23 || to_int(rest.substr(3, 2)) > 59) {
        return IsoResult::Invalid;
    }
    if (rest.size() == 8 && (rest[5] != ':' || !all_digits(rest.substr(6, 2)) || to_int(rest.substr(6, 2)) > 59)) {
        return IsoResult::Invalid;
    }
    return IsoResult::Aware;
}

// Accepts exactly 64 digits (32 bytes) in lower case. Upper case is refused rather than converted,
// so one digest has a single spelling and can be compared as text.
bool is_lower_hex_digest(const std::string& text)
{
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

// A fixed number of seconds wins over a clock, and a clock over the system time. Without a fixed
// number each call reads the time anew, so a check that needs one consistent instant must call
// this once and keep the result.
std::int64_t ReferenceTime::seconds() const
{
    if (m_seconds) {
        return *m_seconds;
    }
    if (m_clock != nullptr) {
        return unix_seconds(m_clock->utc_now());
    }
    return unix_seconds(utc_now());
}

// A missing type, a type that is not text and a wrong type all give the caller's message, so the
// caller need not tell them apart.
void require_wire_type(const json::Value& object, std::string_view expected, std::string_view message)
{
    const json::Value* type = object.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != expected) {
        throw ValueError(std::string(message));
    }
}

std::string read_uuid_field(const json::Value& object, std::string_view key)
{
    return _uuid(text_or_empty(object, key), key);
}

Bytes read_bytes_field(const json::Value& object, std::string_view key, std::size_t expected_length)
{
    return decode_bytes(object, key, expected_length);
}

// Takes the distance in either direction, so a sender's clock may run ahead or behind. A distance
// equal to the window is still inside: 100 against 130 with a window of 30 gives false.
// `window_seconds` must not be negative, because the cast would turn it into a huge window.
bool outside_clock_window(std::int64_t current, std::int64_t sent_at, std::int64_t window_seconds) noexcept
{
    // Subtracting the smaller from the larger as unsigned numbers gives the true distance even for
    // the extremes of 64 bits, where a signed subtraction would overflow.
    const std::uint64_t difference = current >= sent_at
        ? static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(sent_at)
        : static_cast<std::uint64_t>(sent_at) - static_cast<std::uint64_t>(current);
    return difference > static_cast<std::uint64_t>(window_seconds);
}

// For text that is not tied to a message field: the error carries the offending text instead of a
// field name.
std::string canonical_uuid(std::string_view text)
{
    std::optional<std::string> canonical = uuid::normalize(text);
    if (!canonical) {
        throw ValueError("badly formed hexadecimal UUID string", std::string(text));
    }
    return *canonical;
}

std::string _uuid(const json::Value* value, std::string_view field_name)
{
    // Ids from the wire are nearly always in the canonical form already.
    if (value != nullptr && value->is_string() && uuid::is_formatted(value->as_string())) {
        return value->as_string();
    }
    // Values that are not text are judged by their printed form, and an absent one as "None",
    // which is no UUID. Both therefore end in the error that names the field.
    const std::string raw = value == nullptr ? std::string("None") : json::str(*value);
    std::optional<std::string> canonical = uuid::normalize(raw);
    if (!canonical) {
        throw ValueError(std::string(field_name) + " no es un UUID válido", "badly formed hexadecimal UUID string");
    }
    return *canonical;
}

std::string _uuid(const json::Value& value, std::string_view field_name)
{
    return _uuid(&value, field_name);
}

std::string _required_text(const json::Value* value, std::string_view field_name, std::size_t max_length)
{
    if (value != nullptr && value->is_string() && plain_required_text(value->as_string(), max_length)) {
        return value->as_string();
    }
    std::string result;
    // A value that is not truthy leaves the result empty and is refused below. Any other value
    // that is not text is converted and accepted if its printed form fits.
    if (value != nullptr && value->truthy()) {
        result = text::strip(json::str(*value));
    }
    // Measured after stripping, so surrounding blanks do not count towards the limit and a text
    // made only of blanks is refused as empty.
    const std::size_t length = text::code_point_length(result);
    if (length == 0 || length > max_length) {
        throw ValueError(std::string(field_name) + " está vacío o excede el límite");
    }
    return result;
}

std::string _required_text(const json::Value& value, std::string_view field_name, std::size_t max_length)
{
    return _required_text(&value, field_name, max_length);
}

std::int64_t _timestamp(const json::Value* value, std::string_view field_name)
{
    const std::string message = std::string(field_name) + " no es una fecha válida";
    std::int64_t result = 0;
    try {
        // No fallback is passed, so an absent timestamp is an error too.
        result = read_whole_number(value, field_name, std::nullopt);
    } catch (const Error& error) {
        // Folds the type, value and overflow errors of the number reader into one ValueError for
        // the field, with the original text as detail.
        throw ValueError(message, error.what());
    }
    if (result <= 0) {
        throw ValueError(message);
    }
    return result;
}

std::int64_t _timestamp(const json::Value& value, std::string_view field_name)
{
    return _timestamp(&value, field_name);
}

std::int64_t read_whole_number(
    const json::Value* value, std::string_view field_name, std::optional<std::int64_t> missing)
{
    if (value == nullptr) {
        // The fallback applies only to an absent key. A key that is present with null falls
        // through to the type error below.
        if (missing) {
            return *missing;
        }
        throw TypeError(std::string(field_name) + ": se esperaba un número entero, no None");
    }
    if (value->is_null() || value->is_array() || value->is_object()) {
        throw TypeError(
            std::string(field_name) + ": se esperaba un número entero, no " + std::string(value->type_name()));
    }
    // NaN and infinity have no integer value, so they are taken out before the conversion, each
    // with its own error.
    if (value->is_float() && std::isnan(value->as_double())) {
        throw ValueError(std::string(field_name) + ": no se puede convertir NaN en número entero");
    }
    if (value->is_float() && std::isinf(value->as_double())) {
        throw OverflowError(std::string(field_name) + ": no se puede convertir infinito en número entero");
    }
    // Beyond 64 bits the number keeps its sign, so every range rule still refuses it.
    const std::optional<std::int64_t> whole =
        loose::read_whole_number(*value, field_name, loose::Beyond64Bits::Saturate);
    if (!whole) {
        throw ValueError(std::string(field_name) + ": número entero inválido");
    }
    return *whole;
}

// ---------------------------------------------------------------------------------------------------------------
// PairingOffer

const PairingOffer& PairingOffer::validate(ReferenceTime now, bool allow_expired) const
{
    // Checked first, so that an offer of another protocol version is reported as such and not as a
    // fault in one of its fields.
    if (protocol_version != PROTOCOL_VERSION) {
        throw ValueError("Versión de QOR Local Link no compatible");
    }
    (void)_uuid(uuid_text(session_id), "sessionId");
    (void)_uuid(uuid_text(windows_device_id), "windowsDeviceId");
    (void)_required_text(json::Value(device_name), "deviceName", 80);
    (void)_required_text(json::Value(host), "host", 255);
    if (port < 1 || port > 65535) {
        throw ValueError("Puerto Local Link inválido");
    }
    // `from_wire` already asks for these lengths while decoding; the test here covers offers that
    // were filled in by code.
    if (public_key.size() != 32 || nonce.size() != 16) {
        throw ValueError("Material criptográfico Local Link inválido");
    }
    if (schema_version < 1 || schema_version > 999) {
        throw ValueError("Versión de esquema inválida");
    }
    check_capabilities(capabilities, "Capacidades Local Link inválidas");
    // Read once, so that both expiry tests use the same instant. With a reference of 1000, an
    // expiry of 1000 has already passed, 1001 to 1900 are accepted and 1901 is too far ahead.
    const std::int64_t reference = now.seconds();
    if (!allow_expired && expires_at <= reference) {
        throw ValueError("El QR de vinculación expiró");
    }
    // Applies even with `allow_expired`, which only lifts the lower bound.
    if (expires_at > reference + MAX_OFFER_LIFETIME_SECONDS) {
        throw ValueError("La vigencia del QR excede el límite permitido");
    }
    return *this;
}

// Does not validate. The key names must stay in step with `from_wire`, and the byte fields go out
// as base64url text because JSON has no bytes.
json::Value PairingOffer::to_wire() const
{
    json::Object wire;
    wire["protocolVersion"] = protocol_version;
    wire["sessionId"] = session_id;
    wire["windowsDeviceId"] = windows_device_id;
    wire["deviceName"] = device_name;
    wire["host"] = host;
    wire["port"] = port;
    wire["publicKey"] = base64url_encode(public_key);
    wire["nonce"] = base64url_encode(nonce);
    wire["expiresAt"] = expires_at;
    wire["schemaVersion"] = schema_version;
    wire["capabilities"] = capabilities_wire(capabilities);
    return json::Value(std::move(wire));
}

std::string PairingOffer::to_qr_payload(ReferenceTime now) const
{
    // Throws for an offer that is broken or expired, so no QR text is produced from one.
    validate(now, false);
    return encode_qr(PAIRING_PREFIX, to_wire());
}

// Reads and normalises but does not judge version, port range, capability limits or expiry,
// because it has no reference time. A caller that uses it directly must call `validate` itself.
PairingOffer PairingOffer::from_wire(const json::Value& value)
{
    PairingOffer offer;
    offer.capabilities = read_capabilities(value, "Capacidades Local Link inválidas");
    offer.protocol_version = read_whole_number(value.find("protocolVersion"), "protocolVersion");
    offer.session_id = _uuid(text_or_empty(value, "sessionId"), "sessionId");
    offer.windows_device_id = _uuid(text_or_empty(value, "windowsDeviceId"), "windowsDeviceId");
    offer.device_name = _required_text(value.find("deviceName"), "deviceName", 80);
    offer.host = _required_text(value.find("host"), "host", 255);
    offer.port = read_whole_number(value.find("port"), "port");
    offer.public_key = decode_bytes(value, "publicKey", 32);
    offer.nonce = decode_bytes(value, "nonce", 16);
    offer.expires_at = _timestamp(value.find("expiresAt"), "expiresAt");
    offer.schema_version = read_whole_number(value.find("schemaVersion"), "schemaVersion");
    return offer;
}

PairingOffer PairingOffer::from_qr_payload(std::string_view payload, ReferenceTime now, bool allow_expired)
{
    const json::Value wire = decode_qr(payload, PAIRING_PREFIX, "Este código no pertenece a QOR Local Link");
    PairingOffer offer = from_wire(wire);
    // The step that applies the time and range rules that `from_wire` leaves open.
    offer.validate(now, allow_expired);
    return offer;
}

// ---------------------------------------------------------------------------------------------------------------
// UnlockOffer

const UnlockOffer& UnlockOffer::validate(ReferenceTime now, bool allow_expired) const
{
    if (protocol_version != PROTOCOL_VERSION) {
        throw ValueError("Versión de desbloqueo QOR no compatible");
    }
    (void)_uuid(uuid_text(unlock_session_id), "unlockSessionId");
    (void)_uuid(uuid_text(windows_device_id), "windowsDeviceId");
    (void)_required_text(json::Value(device_name), "deviceName", 80);
    (void)_required_text(json::Value(host), "host", 255);
    if (port < 1 || port > 65535) {
        throw ValueError("Puerto de desbloqueo inválido");
    }
    if (nonce.size() != 16) {
        throw ValueError("Nonce de desbloqueo inválido");
    }
    // Same scheme as for pairing offers with the shorter limit: at a reference of 1000, expiries
    // from 1001 to 1300 are accepted.
    const std::int64_t reference = now.seconds();
    if (!allow_expired && expires_at <= reference) {
        throw ValueError("El QR de desbloqueo expiró");
    }
    if (expires_at > reference + MAX_UNLOCK_OFFER_LIFETIME_SECONDS) {
        throw ValueError("La vigencia del QR de desbloqueo excede el límite");
    }
    return *this;
}

// Carries no public key, schema version or capabilities, unlike a pairing offer. Like there,
// validation is left to the caller.
json::Value UnlockOffer::to_wire() const
{
    json::Object wire;
    wire["protocolVersion"] = protocol_version;
    wire["unlockSessionId"] = unlock_session_id;
    wire["windowsDeviceId"] = windows_device_id;
    wire["deviceName"] = device_name;
    wire["host"] = host;
    wire["port"] = port;
    wire["nonce"] = base64url_encode(nonce);
    wire["expiresAt"] = expires_at;
    return json::Value(std::move(wire));
}

std::string UnlockOffer::to_qr_payload(ReferenceTime now) const
{
    validate(now, false);
    return encode_qr(UNLOCK_PREFIX, to_wire());
}

// As with pairing offers, the result is not yet validated; `from_qr_payload` does that with its
// reference time.
UnlockOffer UnlockOffer::from_wire(const json::Value& value)
{
    UnlockOffer offer;
    offer.protocol_version = read_whole_number(value.find("protocolVersion"), "protocolVersion");
    offer.unlock_session_id = _uuid(text_or_empty(value, "unlockSessionId"), "unlockSessionId");
    offer.windows_device_id = _uuid(text_or_empty(value, "windowsDeviceId"), "windowsDeviceId");
    offer.device_name = _required_text(value.find("deviceName"), "deviceName", 80);
    offer.host = _required_text(value.find("host"), "host", 255);
    offer.port = read_whole_number(value.find("port"), "port");
    offer.nonce = decode_bytes(value, "nonce", 16);
    offer.expires_at = _timestamp(value.find("expiresAt"), "expiresAt");
    return offer;
}

UnlockOffer UnlockOffer::from_qr_payload(std::string_view payload, ReferenceTime now, bool allow_expired)
{
    // The differing prefix keeps the two kinds of QR code apart: a pairing code scanned here stops
    // at this line.
    const json::Value wire = decode_qr(payload, UNLOCK_PREFIX, "Este código no pertenece al desbloqueo de QOR");
    UnlockOffer offer = from_wire(wire);
    offer.validate(now, allow_expired);
    return offer;
}

// ---------------------------------------------------------------------------------------------------------------
// LinkHello

const LinkHello& LinkHello::validate() const
{
    if (protocol_version != PROTOCOL_VERSION) {
        throw ValueError("Versión de QOR Local Link no compatible");
    }
    (void)_uuid(uuid_text(session_id), "sessionId");
    (void)_uuid(uuid_text(mobile_device_id), "mobileDeviceId");
    // The comparison is exact and in lower case. `from_wire` lowers the text first, but a hello
    // built in code must already have it so.
    if (platform != "android" && platform != "ios") {
        throw ValueError("Plataforma móvil no compatible");
    }
    (void)_required_text(json::Value(device_name), "deviceName", 80);
    (void)_required_text(json::Value(app_version), "appVersion", 32);
    if (public_key.size() != 32 || nonce.size() != 16) {
        throw ValueError("Material criptográfico móvil inválido");
    }
    if (signing_algorithm != SIGNING_ALGORITHM) {
        throw ValueError("Algoritmo de firma móvil no compatible");
    }
    // The length is tested first because `||` then skips the index for a key of the wrong size,
    // including an empty one.
    if (signing_public_key.size() != 65 || signing_public_key[0] != 0x04) {
        throw ValueError("Clave de firma móvil inválida");
    }
    if (schema_version < 1 || schema_version > 999) {
        throw ValueError("Versión de esquema móvil inválida");
    }
    check_capabilities(capabilities, "Capacidades móviles Local Link inválidas");
    return *this;
}

json::Value LinkHello::to_wire() const
{
    json::Object wire;
    wire["type"] = "hello";
    wire["protocolVersion"] = protocol_version;
    wire["sessionId"] = session_id;
    wire["mobileDeviceId"] = mobile_device_id;
    wire["platform"] = platform;
    wire["deviceName"] = device_name;
    wire["publicKey"] = base64url_encode(public_key);
    wire["nonce"] = base64url_encode(nonce);
    wire["schemaVersion"] = schema_version;
    wire["appVersion"] = app_version;
    wire["signingAlgorithm"] = signing_algorithm;
    wire["signingPublicKey"] = base64url_encode(signing_public_key);
    wire["capabilities"] = capabilities_wire(capabilities);
    return json::Value(std::move(wire));
}

LinkHello LinkHello::from_wire(const json::Value& value)
{
    require_wire_type(value, "hello", "Se esperaba el saludo Local Link");
    LinkHello hello;
    hello.capabilities = read_capabilities(value, "Capacidades móviles Local Link inválidas");
    hello.protocol_version = read_whole_number(value.find("protocolVersion"), "protocolVersion");
    hello.session_id = _uuid(text_or_empty(value, "sessionId"), "sessionId");
    hello.mobile_device_id = _uuid(text_or_empty(value, "mobileDeviceId"), "mobileDeviceId");
    // Lowered so that "Android" and "android" are the same platform; a missing one becomes empty
    // text, which `validate` refuses.
    hello.platform = text::lower(read_plain_text(value, "platform"));
    hello.device_name = _required_text(value.find("deviceName"), "deviceName", 80);
    hello.public_key = decode_bytes(value, "publicKey", 32);
    hello.nonce = decode_bytes(value, "nonce", 16);
    hello.schema_version = read_whole_number(value.find("schemaVersion"), "schemaVersion");
    hello.app_version = _required_text(value.find("appVersion"), "appVersion", 32);
    hello.signing_algorithm = read_plain_text(value, "signingAlgorithm");
    hello.signing_public_key = decode_bytes(value, "signingPublicKey", 65);
    // A hello has no expiry, so unlike the offers it can be fully validated here and callers
    // receive only checked ones.
    hello.validate();
    return hello;
}

// ---------------------------------------------------------------------------------------------------------------
// SyncOperation

const SyncOperation& SyncOperation::validate() const
{
    // The null pointer means that the payload's size is unknown, so `check` writes the canonical
    // JSON itself to measure it.
    return check(nullptr);
}

// Spares writing the payload a second time. The number must be the canonical size of this very
// payload, as `check` takes it on trust.
const SyncOperation& SyncOperation::validate(std::size_t canonical_payload_bytes) const
{
    return check(&canonical_payload_bytes);
}

const SyncOperation& SyncOperation::check(const std::size_t* canonical_payload_bytes) const
{
    check_uuid(operation_id, "operationId");
    check_required_text(record_type, "recordType", 64);
    check_required_text(record_id, "recordId", 128);
    check_uuid(origin_device_id, "originDeviceId");
    if (!OPERATION_KINDS.contains(kind)) {
        throw ValueError("Operación de sincronización inválida");
    }
    // Only the lower bound is tested here; the upper one is applied in `from_wire`, to operations
    // that arrive.
    if (revision < 1) {
        throw ValueError(std::string(persistence::MSG_REVISION_NOT_POSITIVE));
    }
    // The parser knows only signed offsets, so "2024-05-01T10:00:00Z" is judged as
    // "2024-05-01T10:00:00+00:00". The stored text is not altered.
    const IsoResult when = parse_iso8601(text::replace_all(occurred_at, "Z", "+00:00"));
    if (when == IsoResult::Invalid) {
        throw ValueError("occurredAt no es ISO-8601");
    }
    if (when == IsoResult::Naive) {
        throw ValueError("occurredAt debe incluir zona horaria");
    }
    // A null payload counts as absent, as it does on the wire.
    const bool present = payload.has_value() && !payload->is_null();
    // An empty object is enough for an UPSERT; an absent or null payload is not.
    if (kind == "UPSERT" && !(present && payload->is_object())) {
        throw ValueError("UPSERT requiere contenido");
    }
    // A DELETE may come with no payload, with null or with an empty object.
    if (kind == "DELETE" && present && !(payload->is_object() && payload->size() == 0)) {
        throw ValueError("DELETE no admite contenido");
    }
    // An absent payload skips the measurement. Otherwise the size supplied by the caller is used
    // when there is one, and the JSON is written only when there is none.
    if (present
        && (canonical_payload_bytes != nullptr ? *canonical_payload_bytes : canonical_json_bytes(*payload).size())
            > MAX_PAYLOAD_BYTES) {
        throw ValueError("El contenido de sincronización excede el límite");
    }
    if (attachment_hashes.size() > MAX_ATTACHMENT_HASHES) {
        throw ValueError("Hash de adjunto inválido");
    }
    for (const std::string& hash : attachment_hashes) {
        if (!is_lower_hex_digest(hash)) {
            throw ValueError("Hash de adjunto inválido");
        }
    }
    return *this;
}

json::Value SyncOperation::to_wire() const
{
    // Unlike the offers, an operation is validated on its way out as well, so this throws for one
    // that breaks a rule.
    validate();
    json::Object wire;
    wire["operationId"] = operation_id;
    wire["recordType"] = record_type;
    wire["recordId"] = record_id;
    wire["kind"] = kind;
    wire["revision"] = revision;
    wire["originDeviceId"] = origin_device_id;
    wire["occurredAt"] = occurred_at;
    // An absent payload is written as null rather than left out, and `from_wire` reads null back
    // as absent.
    wire["payload"] = payload.has_value() ? *payload : json::Value(nullptr);
    json::Array hashes;
    for (const std::string& hash : attachment_hashes) {
        hashes.emplace_back(hash);
    }
    wire["attachmentHashes"] = json::Value(std::move(hashes));
    return json::Value(std::move(wire));
}

SyncOperation SyncOperation::from_wire(const json::Value& value)
{
    SyncOperation operation;
    const json::Value* hashes = value.find("attachmentHashes");
    if (hashes != nullptr && hashes->truthy()) {
        if (!hashes->is_array()) {
            throw ValueError("Adjuntos de sincronización inválidos");
        }
        for (const json::Value& item : hashes->as_array()) {
            if (!item.is_string()) {
                throw ValueError("Adjuntos de sincronización inválidos");
            }
            // Order and repeats are kept, unlike with capabilities, so repeated hashes count
            // towards the limit of 16. The form of each hash is left to `check`.
            operation.attachment_hashes.push_back(item.as_string());
        }
    }
    const json::Value* payload = value.find("payload");
    if (payload != nullptr && !payload->is_null()) {
        // Tested for every kind before the other fields are read; the payload itself is stored
        // only at the end, when its size is known.
        if (!payload->is_object()) {
            throw ValueError("Contenido de sincronización inválido");
        }
    }
    operation.operation_id = _uuid(text_or_empty(value, "operationId"), "operationId");
    operation.record_type = _required_text(value.find("recordType"), "recordType", 64);
    operation.record_id = _required_text(value.find("recordId"), "recordId", 128);
    operation.kind = read_plain_text(value, "kind");
    operation.revision = read_whole_number(value.find("revision"), "revision");
    if (operation.revision > persistence::MAX_REVISION) {
        throw ValueError(std::string(persistence::MSG_REVISION_TOO_LARGE));
    }
    operation.origin_device_id = _uuid(text_or_empty(value, "originDeviceId"), "originDeviceId");
    operation.occurred_at = _required_text(value.find("occurredAt"), "occurredAt", 64);
    // Leaves the payload unset instead of storing a null. Validation then accepts a DELETE and
    // refuses an UPSERT.
    if (payload == nullptr || payload->is_null()) {
        operation.validate();
        return operation;
    }
    // The size check, the digests and the stored copy each want the payload's canonical text: kept as that
    // text, it is written once here. One that cannot be written keeps its refusal to `validate`.
    if (const std::string_view* text = payload->canonical_text(); text != nullptr) {
        // The payload already holds its canonical text, so copying it and passing on that text's
        // length avoids writing it again.
        operation.payload = *payload;
        operation.validate(text->size());
        return operation;
    }
    std::optional<std::string> text;
    try {
        text = json::canonical(*payload);
    } catch (...) {
        // Falls back to validating without a size: the earlier rules still get to report first,
        // and `check` then meets the same writing error itself and lets it reach the caller.
        operation.payload = *payload;
        operation.validate();
        return operation;
    }
    // Taken before the move below, after which the length of `text` can no longer be relied on.
    const std::size_t bytes = text->size();
    operation.payload = json::Value::from_canonical(std::move(*text));
    operation.validate(bytes);
    return operation;
}

} // namespace qor::local_link
