/*
 * Turns a sync operation into the canonical texts that are hashed, logged and sent, and reads
 * logged envelopes and paging cursors back. An operation's payload is first written as canonical
 * JSON, and that one text then goes into both the wire object behind the operation hash and the
 * log envelope. The content hash takes another path: it walks the payload value again, writing
 * numbers by value and attachments in sorted order. JSON objects are assembled by hand with
 * members in code-point order, so changing a name, its position or a separator changes the hashes.
 * The scratch buffers for digests are shared by calls on one thread.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/support/bytes.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link::sync_detail {

namespace {

// Doubles have at most 17 significant digits, so in practice this limit takes effect on big
// integers.
constexpr std::size_t SIGNIFICANT_DIGITS = 28;

// Hashes exactly the bytes of the view, its length taken from the view and not from a terminator,
// and returns the digest as hex text.
std::string sha256_hex(std::string_view text)
{
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    return hex_encode(sha256(ByteView(data, text.size())));
}

/// Rounds a digit string (no leading zeros) to at most 28 digits, half to even; returns how many
/// places the value moved left.
int round_significant(std::string& digits)
{
    if (digits.size() <= SIGNIFICANT_DIGITS) {
        return 0;
    }
    const int dropped = static_cast<int>(digits.size() - SIGNIFICANT_DIGITS);
    const char first = digits[SIGNIFICANT_DIGITS];
    // For a string of exactly 29 digits the search starts at the end and finds nothing, which
    // correctly means that no digit follows the deciding one.
    const bool rest_nonzero = digits.find_first_not_of('0', SIGNIFICANT_DIGITS + 1) != std::string::npos;
    digits.resize(SIGNIFICANT_DIGITS);
    const bool odd = (digits.back() - '0') % 2 == 1;
    // A lone 5 is a tie and goes to the even neighbour: a kept part ending in 4 stays, one ending
    // in 3 becomes 4. With a nonzero digit after the 5 the value is above the tie and goes up.
    const bool up = first > '5' || (first == '5' && (rest_nonzero || odd));
    if (up) {
        int i = static_cast<int>(digits.size()) - 1;
        // The carry runs through trailing nines: a kept part ending in 1299 that goes up ends in
        // 1300.
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') {
            digits[static_cast<std::size_t>(i)] = '0';
            --i;
        }
        // Every kept digit was a nine, so the result is a 1 followed by zeros. Dropping the last
        // zero keeps 28 digits and adds one to the exponent: 29 nines become 1 and 27 zeros, moved
        // by 2 places, which is ten to the power of 29.
        if (i < 0) {
            digits.insert(digits.begin(), '1');
            digits.pop_back();
            return dropped + 1;
        }
        ++digits[static_cast<std::size_t>(i)];
    }
    return dropped;
}

/// Appends the plain decimal of `digits` (no leading or trailing zeros) times ten to the power of `exponent`.
void append_decimal(std::string& out, bool negative, std::string_view digits, long exponent)
{
    if (negative) {
        out.push_back('-');
    }
    // Digits 15 with exponent 2 give 1500; no exponent notation is ever written, however long the
    // run of zeros becomes.
    if (exponent >= 0) {
        out.append(digits);
        out.append(static_cast<std::size_t>(exponent), '0');
        return;
    }
    // The number of digits in front of the point. Digits 125 with exponent -2 give 1, so 1.25;
    // with exponent -5 they give -2, so two zeros follow the point: 0.00125.
    const long point_at = static_cast<long>(digits.size()) + exponent;
    if (point_at > 0) {
        out.append(digits.substr(0, static_cast<std::size_t>(point_at)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(point_at)));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point_at), '0');
        out.append(digits);
    }
}

} // namespace

std::string wire_time(DateTime utc)
{
    return format_wire(utc);
}

// Gives the time text that `encode_cursor` stores; `decode_cursor` reads it back through
// `db_time`, so the two formats have to stay compatible.
std::string cursor_time(DateTime utc)
{
    return format_cursor(utc);
}

DateTime db_time(std::string_view text)
{
    return parse_db_time(text);
}

std::string canonical_decimal(const json::Value& number)
{
    std::string text;
    if (number.is_float()) {
        const double v = number.as_double();
        if (!std::isfinite(v)) {
            throw ValueError("La huella semántica no admite números no finitos");
        }
        text = text::repr_double(v);
    } else if (number.is_int()) {
        text = std::to_string(number.as_int());
    } else if (number.is_big_integer()) {
        text = number.as_big_integer().digits;
    } else {
        throw ValueError("Número inválido para la huella semántica");
    }
    bool negative = false;
    std::size_t at = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    // The digits are collected without the point, and each one after the point lowers the
    // exponent: 1.50e3 becomes 150 with -2, then the written exponent makes it 1.
    std::string digits;
    long exponent = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c >= '0' && c <= '9') {
            digits += c;
            if (point) {
                --exponent;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else if (c == 'e' || c == 'E') {
            const auto e = text::parse_int(std::string_view(text).substr(at + 1));
            if (!e) {
                throw ValueError("Número inválido para la huella semántica");
            }
            // The written exponent is added to the count from the fraction, not put in its place.
            // Parsing took the whole rest of the text, so the loop ends here.
            exponent += static_cast<long>(*e);
            break;
        } else {
            // A second decimal point also ends up here, since the branch above takes a point only
            // once.
            throw ValueError("Número inválido para la huella semántica");
        }
    }
    const std::size_t first = digits.find_first_not_of('0');
    // Text without a digit is an error, while zeros alone give a plain 0. Sign and exponent are
    // dropped there, so -0.0 and 0 hash alike.
    if (digits.empty() || first == std::string::npos) {
        if (digits.empty()) {
            throw ValueError("Número inválido para la huella semántica");
        }
        return "0";
    }
    // Leading zeros go without touching the exponent, as they carry no value. `round_significant`
    // counts digits from the front and would otherwise count them as significant.
    digits.erase(0, first);
    exponent += round_significant(digits);
    // Stripping comes after rounding because a carry can leave new zeros at the end. Each zero
    // removed raises the exponent: 150 with exponent 1 becomes 15 with 2, still 1500.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    std::string out;
    append_decimal(out, negative, digits, exponent);
    return out;
}

// Rebuilds the value with each number replaced by a one-member object that holds its canonical
// decimal as a string. The tag keeps the number 1.5 distinct from the string "1.5".
// `append_semantic` writes the same result directly as text, so a change in one of them has to be
// made in the other.
json::Value semantic_hash_value(const json::Value& value)
{
    if (value.is_null() || value.is_bool() || value.is_string()) {
        return value;
    }
    if (value.is_number()) {
        json::Object tagged;
        tagged[std::string(SEMANTIC_NUMBER_TAG)] = canonical_decimal(value);
        return tagged;
    }
    if (value.is_object()) {
        json::Object out;
        for (const auto& [key, member] : value.as_object()) {
            out.emplace(key, semantic_hash_value(member));
        }
        return out;
    }
    if (value.is_array()) {
        json::Array out;
        out.reserve(value.size());
        for (const auto& item : value.as_array()) {
            out.push_back(semantic_hash_value(item));
        }
        return out;
    }
    throw ValueError("Tipo no compatible con huella semántica: " + std::string(value.type_name()));
}

namespace {

/// `canonical_decimal(number)` appended to `out`. A whole number is its plain digits; a finite double is laid
/// out from its shortest round-trip digits (at most 17, so never rounded) without the texts in between.
void append_canonical_decimal(std::string& out, const json::Value& number)
{
    // The longer route would only strip trailing zeros and put them back, 1500 through 15 with
    // exponent 2, so the plain digits are already the canonical form.
    if (number.is_int()) {
        std::array<char, 24> digits {};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number.as_int());
        out.append(digits.data(), written.ptr);
        return;
    }
    // Big integers may need rounding and values that are not finite must raise the error, and
    // `canonical_decimal` does both.
    if (!number.is_float() || !std::isfinite(number.as_double())) {
        out += canonical_decimal(number);
        return;
    }
    const double v = number.as_double();
    // Negative zero compares equal to 0.0 and loses its sign here, as it does in
    // `canonical_decimal`.
    if (v == 0.0) {
        out.push_back('0');
        return;
    }
    std::array<char, 40> buffer {};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::scientific);
    std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const bool negative = sci.front() == '-';
    if (negative) {
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::array<char, 24> digits {};
    std::size_t count = 0;
    for (const char c : sci.substr(0, e_at)) {
        if (c != '.') {
            digits[count++] = c;
        }
    }
    std::string_view exponent_text = sci.substr(e_at + 1);
    // `std::from_chars` accepts a minus sign but not a plus, and the scientific form writes one,
    // as in 1.5e+03; left in place, the exponent would stay 0.
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    long exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // The value is digits times ten to the power of `exponent` less the digits after the first.
    exponent -= static_cast<long>(count) - 1;
    while (count > 1 && digits[count - 1] == '0') {
        --count;
        ++exponent;
    }
    append_decimal(out, negative, std::string_view(digits.data(), count), exponent);
}

/// The canonical text of `semantic_hash_value(value)`, written straight from the value.
void append_semantic(std::string& out, const json::Value& value)
{
    if (value.is_null() || value.is_bool() || value.is_string()) {
        json::canonical_append(out, value);
        return;
    }
    if (value.is_number()) {
        // Neither the tag nor the decimal passes through the JSON escaper here, so the tag has to
        // be text that needs no escaping. The decimal consists of digits, a point and a minus
        // sign.
        out += "{\"";
        out += SEMANTIC_NUMBER_TAG;
        out += "\":\"";
        append_canonical_decimal(out, value);
        out += "\"}";
        return;
    }
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        // Members are written in the order in which the object yields them, and nothing here sorts
        // them; the hash depends on that order.
        for (const auto& [key, member] : value.as_object()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            json::canonical_append_text(out, key);
            out.push_back(':');
            append_semantic(out, member);
        }
        out.push_back('}');
        return;
    }
    if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.as_array()) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            append_semantic(out, item);
        }
        out.push_back(']');
        return;
    }
    throw ValueError("Tipo no compatible con huella semántica: " + std::string(value.type_name()));
}

// Writes the list in the order given. A caller that wants a result independent of order has to
// sort first.
void append_texts(std::string& out, const std::vector<std::string>& texts)
{
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        json::canonical_append_text(out, texts[i]);
    }
    out.push_back(']');
}

/// The text `content_hash` hashes, appended to `text`.
void append_content_text(std::string& text,
    std::string_view kind,
    const json::Value* payload,
    const std::vector<std::string>& sorted_attachments)
{
    // Only kind, payload and attachments take part, so two operations that differ in id, device,
    // time or revision have the same content hash. The attachments have to arrive sorted, as
    // nothing here checks it.
    text += "{\"attachmentHashes\":";
    append_texts(text, sorted_attachments);
    text += ",\"kind\":";
    json::canonical_append_text(text, kind);
    text += ",\"payload\":";
    // A missing payload is written as null and therefore hashes like a payload that is JSON null.
    if (payload != nullptr) {
        append_semantic(text, *payload);
    } else {
        text += "null";
    }
    text.push_back('}');
}

std::string content_hash_of_sorted(
    std::string_view kind, const json::Value* payload, const std::vector<std::string>& sorted_attachments)
{
    std::string text;
    append_content_text(text, kind, payload, sorted_attachments);
    return sha256_hex(text);
}

/// The payload's canonical text, the operation validated as `to_wire` validates it. A payload that has
/// no canonical text is reported with the error the full validation gives first.
void append_validated_payload(std::string& text, const SyncOperation& operation)
{
    if (!operation.payload) {
        operation.validate(0);
        text += "null";
        return;
    }
    // The buffer may already hold text, so the payload's size is measured from this point and not
    // from the start.
    const std::size_t start = text.size();
    try {
        json::canonical_append(text, *operation.payload);
    } catch (const ValueError&) {
        // Throws if the operation fails its own checks, which then replaces the writer's error; if
        // it passes, the original error is thrown on.
        operation.validate();
        throw;
    }
    // The size of the text just written is handed over, so the payload need not be written a
    // second time to be measured.
    operation.validate(text.size() - start);
}

std::string validated_payload_text(const SyncOperation& operation)
{
    std::string text;
    append_validated_payload(text, operation);
    return text;
}

/// The canonical wire object around an already written payload text (members in code-point order),
/// appended to `text`.
void append_operation_text(std::string& text, const SyncOperation& operation, std::string_view payload_text)
{
    // The payload goes in as raw text, so it has to be canonical JSON already. Attachments keep
    // the operation's own order here, which means that reordering them changes the operation hash
    // but not the content hash.
    text += "{\"attachmentHashes\":";
    append_texts(text, operation.attachment_hashes);
    text += ",\"kind\":";
    json::canonical_append_text(text, operation.kind);
    text += ",\"occurredAt\":";
    json::canonical_append_text(text, operation.occurred_at);
    text += ",\"operationId\":";
    json::canonical_append_text(text, operation.operation_id);
    text += ",\"originDeviceId\":";
    json::canonical_append_text(text, operation.origin_device_id);
    text += ",\"payload\":";
    text += payload_text;
    text += ",\"recordId\":";
    json::canonical_append_text(text, operation.record_id);
    text += ",\"recordType\":";
    json::canonical_append_text(text, operation.record_type);
    text += ",\"revision\":";
    text += std::to_string(operation.revision);
    text.push_back('}');
}

std::string operation_text(const SyncOperation& operation, std::string_view payload_text)
{
    std::string text;
    // Only a first guess at the room needed for the other members; longer fields make the string
    // grow.
    text.reserve(payload_text.size() + 400);
    append_operation_text(text, operation, payload_text);
    return text;
}

/// The log's envelope around an already written payload text; a repair's unlock code is taken out first.
std::string envelope_text(const SyncOperation& operation, std::string_view payload_text)
{
    std::string text = "{\"attachmentHashes\":";
    text.reserve(payload_text.size() + 200);
    append_texts(text, operation.attachment_hashes);
    text += ",\"payload\":";
    const json::Value* payload = operation.payload ? &*operation.payload : nullptr;
    if (operation.record_type == "repair" && payload != nullptr && payload->is_object()
        && (payload->contains("password") || payload->contains("claveDispositivo"))) {
        // A device unlock code that a phone sent is not kept in the log.
        json::Value kept = *payload;
        auto& o = kept.as_object();
        o.erase("password");
        // This member is blanked only if it was present, so the logged payload does not gain a
        // member it never had, while `password` disappears entirely.
        if (o.count("claveDispositivo") != 0) {
            o["claveDispositivo"] = "";
        }
        json::canonical_append(text, kept);
    } else {
        text += payload_text;
    }
    text += ",\"sourceOccurredAt\":";
    json::canonical_append_text(text, operation.occurred_at);
    text.push_back('}');
    return text;
}

} // namespace

// The list is taken by value and sorted in place, so the caller's order is left alone and does not
// affect the hash.
std::string content_hash(
    std::string_view kind, const std::optional<json::Value>& payload, std::vector<std::string> attachments)
{
    std::sort(attachments.begin(), attachments.end());
    return content_hash_of_sorted(kind, payload ? &*payload : nullptr, attachments);
}

// Validation happens while the payload text is made, so an invalid operation throws before
// anything is hashed.
std::string operation_hash(const SyncOperation& operation)
{
    return sha256_hex(operation_text(operation, validated_payload_text(operation)));
}

// Unlike `operation_digests`, this does not validate the operation.
std::string payload_envelope(const SyncOperation& operation)
{
    const std::string payload_text = operation.payload ? json::canonical(*operation.payload) : std::string("null");
    return envelope_text(operation, payload_text);
}

namespace {

/// The texts a capture writes only to hash them, in buffers of the thread that keep their room from one
/// operation to the next (a flush digests thousands).
struct DigestBuffers
{
    std::string payload;
    std::string hashed;
};

// The returned strings still hold the text of the thread's previous call, so each user has to
// clear or overwrite them first.
DigestBuffers& digest_buffers()
{
    thread_local DigestBuffers buffers;
    return buffers;
}

// Computes the two hashes and the envelope without validating. `payload_text` has to be the
// canonical text of `operation.payload`: the operation hash uses the text, the content hash walks
// the value. `hashed` is cleared twice, so `payload_text` must not point into it, which is why the
// payload has a buffer of its own.
OperationDigests digests_around(const SyncOperation& operation, std::string_view payload_text, std::string& hashed)
{
    OperationDigests out;
    hashed.clear();
    append_operation_text(hashed, operation, payload_text);
    out.operation_hash = sha256_hex(hashed);
    out.payload_envelope = envelope_text(operation, payload_text);
    const json::Value* payload = operation.payload ? &*operation.payload : nullptr;
    hashed.clear();
    // An empty, single or already ordered list is used directly, and the copy is made only when
    // the order has to change.
    if (std::is_sorted(operation.attachment_hashes.begin(), operation.attachment_hashes.end())) {
        append_content_text(hashed, operation.kind, payload, operation.attachment_hashes);
    } else {
        std::vector<std::string> sorted = operation.attachment_hashes;
        std::sort(sorted.begin(), sorted.end());
        append_content_text(hashed, operation.kind, payload, sorted);
    }
    out.content_hash = sha256_hex(hashed);
    return out;
}

} // namespace

OperationDigests operation_digests(const SyncOperation& operation)
{
    auto& buffers = digest_buffers();
    buffers.payload.clear();
    append_validated_payload(buffers.payload, operation);
    return digests_around(operation, buffers.payload, buffers.hashed);
}

// Does the work of `operation_digests` without the validation step, so it relies on the caller for
// an operation that was already checked.
OperationDigests operation_digests_of_read(const SyncOperation& operation)
{
    auto& buffers = digest_buffers();
    if (operation.payload) {
        // `from_wire` kept the payload as its canonical text: hashed where it lies.
        if (const std::string_view* text = operation.payload->canonical_text(); text != nullptr) {
            return digests_around(operation, *text, buffers.hashed);
        }
    }
    buffers.payload.clear();
    if (operation.payload) {
        json::canonical_append(buffers.payload, *operation.payload);
    } else {
        buffers.payload = "null";
    }
    return digests_around(operation, buffers.payload, buffers.hashed);
}

// Reads a stored log entry of either shape: an envelope, or a bare payload object. Absent or empty
// text gives an empty envelope, while text that is not JSON, or is JSON but not an object, throws
// ValueError.
Envelope decode_envelope(const std::optional<std::string>& value)
{
    Envelope out;
    if (!value || value->empty()) {
        return out;
    }
    json::Value parsed;
    try {
        parsed = json::parse(*value);
    } catch (const json::ParseError& error) {
        throw ValueError("Operación almacenada inválida", error.what());
    }
    if (!parsed.is_object()) {
        throw ValueError("Operación almacenada inválida");
    }
    // Both names have to be present for the object to count as an envelope; otherwise the whole
    // object is the payload. A bare payload that happened to contain both would be read as an
    // envelope.
    if (!parsed.contains("payload") || !parsed.contains("attachmentHashes")) {
        out.payload = std::move(parsed);
        return out;
    }
    json::Value& payload = parsed.as_object().at("payload");
    // A null payload leaves the field unset, which mirrors the writer, where a missing payload
    // becomes null.
    if (!payload.is_null()) {
        out.payload = std::move(payload);
    }
    const json::Value& hashes = parsed.at("attachmentHashes");
    if (hashes.truthy() && hashes.is_array()) {
        for (const auto& h : hashes.as_array()) {
            out.attachment_hashes.push_back(json::str(h));
        }
    }
    if (const json::Value* source = parsed.find("sourceOccurredAt"); source && source->truthy()) {
        out.source_occurred_at = json::str(*source);
    }
    return out;
}

// Picks the members out of a stored envelope as text, without parsing the payload. It returns
// nothing when the text cannot be split into canonical members, which leaves the caller to choose
// another reader such as `decode_envelope`.
std::optional<StoredEnvelope> split_canonical_envelope(std::string_view value)
{
    const auto members = json::canonical_members(value);
    if (!members) {
        return std::nullopt;
    }
    const auto member = [&](std::string_view key) -> std::optional<std::string_view> {
        for (const auto& [name, text] : *members) {
            if (name == key) {
                return text;
            }
        }
        return std::nullopt;
    };
    StoredEnvelope out;
    const auto payload = member("payload");
    const auto hashes = member("attachmentHashes");
    // The same test as in `decode_envelope`: without both members the entire text is the payload.
    if (!payload || !hashes) {
        out.payload_text = value;
        return out;
    }
    if (*payload != "null") {
        out.payload_text = *payload;
    }
    // The small members are read as `decode_envelope` reads them; the usual forms need no reader.
    if (*hashes != "[]") {
        if (const json::Value list = json::parse(*hashes); list.truthy() && list.is_array()) {
            for (const auto& h : list.as_array()) {
                out.attachment_hashes.push_back(json::str(h));
            }
        }
    }
    if (const auto source = member("sourceOccurredAt")) {
        const std::string_view text = *source;
        // A string without a backslash has nothing to unescape, so cutting off the quotes is
        // enough: "abc" with its quotes is 5 characters and yields the middle 3. An empty string
        // is only 2 long and goes to the parser, where the truthiness test decides.
        if (text.size() > 2 && text.front() == '"' && text.find('\\') == std::string_view::npos) {
            out.source_occurred_at.emplace(text.substr(1, text.size() - 2));
        } else if (const json::Value when = json::parse(text); when.truthy()) {
            out.source_occurred_at = json::str(when);
        }
    }
    return out;
}

// Does not validate and inserts the payload text as it stands, so the caller has to supply
// canonical JSON.
std::string operation_wire_text(const SyncOperation& operation, std::string_view payload_text)
{
    return operation_text(operation, payload_text);
}

// Packs the time and id of an operation into one opaque token, base64url over canonical JSON, so
// equal inputs give equal tokens.
std::string encode_cursor(DateTime occurred_at, std::string_view operation_id)
{
    json::Object cursor;
    cursor["occurredAt"] = cursor_time(occurred_at);
    cursor["operationId"] = std::string(operation_id);
    return base64url_encode(canonical_json_bytes(cursor));
}

// Null or an empty string means no cursor and gives no value. Anything else has to decode
// completely, and the standard exceptions raised on the way become one ValueError that carries the
// cause as detail.
std::optional<std::pair<DateTime, std::string>> decode_cursor(const json::Value& value)
{
    if (value.is_null() || (value.is_string() && value.as_string().empty())) {
        return std::nullopt;
    }
    try {
        const Bytes raw = base64url_decode(json::str(value));
        const std::string text(raw.begin(), raw.end());
        // The bytes come from the caller's token and may be anything, so the encoding is checked
        // before they are treated as JSON text.
        if (!text::is_valid_utf8(text)) {
            throw ValueError("not UTF-8");
        }
        const json::Value parsed = json::parse(text);
        if (!parsed.is_object()) {
            throw ValueError("not an object");
        }
        const auto id = uuid::normalize(json::str(parsed.at("operationId")));
        if (!id) {
            throw ValueError("not a UUID");
        }
        // The id returned is the normalized form, which may differ in spelling from the one
        // written in the token.
        return std::make_pair(db_time(json::str(parsed.at("occurredAt"))), *id);
    } catch (const std::exception& error) {
        throw ValueError("Cursor de sincronización inválido", error.what());
    }
}

} // namespace qor::local_link::sync_detail
