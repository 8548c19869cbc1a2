// The snapshot record and its canonical form: safe image names, portable identifiers with every
// reference rewritten to match, and UTC dates in one text form.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <openssl/evp.h>

#include "core/interop/portable_backup.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop {

namespace {

constexpr std::string_view MSG_BAD_IMAGE_NAME = "La copia contiene un nombre de imagen invalido";
constexpr std::string_view MSG_DUPLICATE_IMAGES = "La copia contiene nombres de imagen duplicados";
constexpr std::string_view MSG_COLLECTION_NOT_ALLOWED = "Coleccion no permitida: ";
constexpr std::string_view MSG_MUST_HOLD_OBJECTS = " debe contener objetos";
constexpr std::string_view MSG_INVALID_DATE = "La copia contiene una fecha invalida";
constexpr std::string_view MSG_EMPTY_DATE = "La copia contiene una fecha vacia";
constexpr std::string_view MSG_UNSUPPORTED_DATE = "Fecha no compatible: ";
constexpr std::string_view MSG_WRONG_FORMAT = "El formato declarado no pertenece a QOR Rarorive";
constexpr std::string_view MSG_WRONG_SCHEMA = "La version del esquema de respaldo no es compatible";

constexpr std::size_t MAX_IMAGE_NAME_BYTES = 255;
constexpr double MILLISECONDS_THRESHOLD = 100000000000.0;

// clang-format off
constexpr std::array<std::string_view, 18> DATE_KEYS = {
    "createdat", "updatedat", "deletedat", "receivedat", "completedat", "capturedat", "occurredat",
    "periodstart", "periodendexclusive", "deliverydate", "delivery_date", "received_date", "fecha",
    "fechaentrega", "fechacorte", "fechaemision", "ultimopagofecha", "recibimiento",
};
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> TOP_RECORD_TYPES = {{
    {"equipos.json", "repair"}, {"productos.json", "product"}, {"telefonos.json", "phone"},
    {"clientes.json", "client"}, {"revendedores.json", "reseller"}, {"ventas.json", "sale"},
    {"facturas.json", "invoice"}, {CLIENT_ACCOUNT_MOVEMENTS_FILE, "clientAccountMovement"},
    {CUADRES_FILE, "cashClosure"}, {VISTREL_FILE, "visualInspection"},
}};
// clang-format on

[[noreturn]] void refuse(std::string message, std::string cause = {})
{
    throw InvalidPortableBackupError(message, std::move(cause));
}

std::string_view top_record_type(std::string_view file_name)
{
    for (const auto& [name, type] : TOP_RECORD_TYPES) {
        if (name == file_name) {
            return type;
        }
    }
    return {};
}

// ---- calendar arithmetic (proleptic Gregorian, UTC) ----

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil
{
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return { year + (month <= 2 ? 1 : 0), month, day };
}

bool is_leap(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr std::array<unsigned, 12> DAYS = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Seconds of 0001-01-01T00:00:00 and 9999-12-31T23:59:59: what the canonical form can write.
const std::int64_t MIN_SECONDS = days_from_civil(1, 1, 1) * 86400;
const std::int64_t MAX_SECONDS = days_from_civil(9999, 12, 31) * 86400 + 86399;

std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

/// The canonical text of whole UTC seconds; nullopt outside years 1 to 9999.
std::optional<std::string> format_seconds(std::int64_t seconds)
{
    if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
        return std::nullopt;
    }
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const Civil civil = civil_from_days(days);
    std::string out;
    const auto put = [&out](std::int64_t value, int width) {
        std::string digits_text = std::to_string(value);
        out.append(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits_text.size()))), '0');
        out.append(digits_text);
    };
    put(civil.year, 4);
    out.push_back('-');
    put(civil.month, 2);
    out.push_back('-');
    put(civil.day, 2);
    out.push_back('T');
    put(in_day / 3600, 2);
    out.push_back(':');
    put((in_day / 60) % 60, 2);
    out.push_back(':');
    put(in_day % 60, 2);
    out.push_back('Z');
    return out;
}

/// A count of seconds since 1970, fraction included, as a UTC instant with microsecond resolution
/// (half-even on the microsecond, as the phone's runtime does), then cut to whole seconds.
std::string date_from_seconds(double seconds)
{
    if (!std::isfinite(seconds)) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    if (std::fabs(seconds) >= MILLISECONDS_THRESHOLD) {
        seconds /= 1000.0;
    }
    double whole = 0;
    double fraction = std::modf(seconds, &whole);
    fraction = text::round_half_even(fraction * 1e6);
    if (fraction >= 1e6) {
        whole += 1.0;
    } else if (fraction < 0) {
        whole -= 1.0;
    }
    if (whole < static_cast<double>(MIN_SECONDS) || whole > static_cast<double>(MAX_SECONDS)) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    const auto text = format_seconds(static_cast<std::int64_t>(whole));
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

std::string date_from_integer(std::int64_t value)
{
    if (value >= 100000000000LL || value <= -100000000000LL) {
        return date_from_seconds(static_cast<double>(value));
    }
    const auto text = format_seconds(value);
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

/// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count)
{
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

/// Seconds east of UTC from "+HH", "+HHMM", "+HH:MM" or "+HH:MM:SS"; nullopt when malformed.
std::optional<std::int64_t> parse_offset(std::string_view text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    const int sign = text[0] == '-' ? -1 : 1;
    const std::string_view body = text.substr(1);
    std::optional<int> hours = digits(body, 0, 2);
    std::optional<int> minutes = 0;
    std::optional<int> seconds = 0;
    if (!hours) {
        return std::nullopt;
    }
    if (body.size() == 2) {
    } else if (body.size() == 4) {
        minutes = digits(body, 2, 2);
    } else if (body.size() == 5 && body[2] == ':') {
        minutes = digits(body, 3, 2);
    } else if (body.size() == 8 && body[2] == ':' && body[5] == ':') {
        minutes = digits(body, 3, 2);
        seconds = digits(body, 6, 2);
    } else {
        return std::nullopt;
    }
    if (!minutes || !seconds || *minutes > 59 || *seconds > 59) {
        return std::nullopt;
    }
    const std::int64_t total = *hours * 3600LL + *minutes * 60LL + *seconds;
    if (total >= 86400) {
        return std::nullopt;
    }
    return sign * total;
}

/// ISO 8601 date or date-time ("T" or a blank between), an optional fraction and offset; without an
/// offset the time is UTC. Returns whole UTC seconds (the fraction cut off), nullopt when unreadable.
std::optional<std::int64_t> parse_iso(std::string_view text, bool& out_of_range)
{
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1
        || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
        return std::nullopt;
    }
    std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
    if (text.size() == 10) {
        return seconds;
    }
    if (text[10] != 'T' && text[10] != ' ') {
        return std::nullopt;
    }
    std::string_view rest = text.substr(11);
    const auto hour = digits(rest, 0, 2);
    const auto minute = digits(rest, 3, 2);
    if (!hour || !minute || rest.size() < 5 || rest[2] != ':' || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    int second = 0;
    std::size_t pos = 5;
    if (pos < rest.size() && rest[pos] == ':') {
        const auto parsed = digits(rest, pos + 1, 2);
        if (!parsed || *parsed > 59) {
            return std::nullopt;
        }
        second = *parsed;
        pos += 3;
        if (pos < rest.size() && (rest[pos] == '.' || rest[pos] == ',')) {
            std::size_t end = pos + 1;
            while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
                ++end;
            }
            if (end == pos + 1) {
                return std::nullopt;
            }
            pos = end; // the fraction never changes the whole second
        }
    }
    seconds += *hour * 3600LL + *minute * 60LL + second;
    if (pos < rest.size()) {
        const auto offset = parse_offset(rest.substr(pos));
        if (!offset) {
            return std::nullopt;
        }
        seconds -= *offset;
    }
    if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
        out_of_range = true;
    }
    return seconds;
}

bool has_visible_text(const json::Value& value)
{
    if (!value.is_string()) {
        return false;
    }
    const std::string& held = value.as_string();
    // A text that starts with a printable ASCII character keeps it after stripping.
    if (!held.empty() && held.front() > ' ' && held.front() < 0x7F) {
        return true;
    }
    return !text::strip(held).empty();
}

std::string lower_key(std::string_view key)
{
    return text::is_ascii(key) ? text::ascii_lower(key) : text::lower(key);
}

/// True when `text` is a date-time exactly as canonical_date writes it, so that it would come back
/// unchanged: "YYYY-MM-DDTHH:MM:SSZ" naming a real day and time of years 1 to 9999.
bool canonical_date_text(std::string_view text)
{
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'
        || text[19] != 'Z') {
        return false;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    return year && month && day && hour && minute && second && *year >= 1 && *month >= 1 && *month <= 12 && *day >= 1
        && static_cast<unsigned>(*day) <= days_in_month(*year, static_cast<unsigned>(*month)) && *hour <= 23
        && *minute <= 59 && *second <= 59;
}

void normalize_value(json::Value& value, bool& changed);

/// `changed` is set when a value may have changed. A picture's name counts as changed wherever it is met,
/// as the restore renames pictures (`rewrite_image_names` reads the same keys: a text under
/// "imageFilename", texts in a list under "imageFilenames" or "images").
void normalize_object(json::Object& object, bool& changed)
{
    for (auto& [key, child] : object) {
        if (!child.is_null() && backup_detail::is_date_key(key)) {
            if (child.is_string() && canonical_date_text(child.as_string())) {
                continue;
            }
            child = json::Value(backup_detail::canonical_date(child));
            changed = true;
        } else if (key == "imageFilename") {
            changed = changed || !child.is_null();
            if (has_visible_text(child)) {
                child = json::Value(backup_detail::safe_image_name(child.as_string()));
            }
        } else if ((key == "imageFilenames" || key == "images") && child.is_array()) {
            for (json::Value& item : child.as_array()) {
                changed = changed || item.is_string();
                if (has_visible_text(item)) {
                    item = json::Value(backup_detail::safe_image_name(item.as_string()));
                }
            }
        } else {
            normalize_value(child, changed);
        }
    }
}

void normalize_value(json::Value& value, bool& changed)
{
    if (value.is_object()) {
        normalize_object(value.as_object(), changed);
    } else if (value.is_array()) {
        for (json::Value& item : value.as_array()) {
            normalize_value(item, changed);
        }
    }
}

void normalize_value(json::Value& value)
{
    bool changed = false;
    normalize_value(value, changed);
}

json::Value* member(json::Value& record, std::string_view key)
{
    if (!record.is_object()) {
        return nullptr;
    }
    auto& object = record.as_object();
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

/// An identifier already in the portable form: every rule maps it to itself, whatever its type.
bool portable_id(const json::Value& value)
{
    return value.is_string() && uuid::is_formatted(value.as_string());
}

void register_one(json::Value& record, std::string_view record_type, backup_detail::IdRegistry& registry, bool& changed)
{
    json::Value* id = member(record, "id");
    // The number 0 is an identifier like any other ("0"); only an absent, empty or false one is missing.
    const bool missing = id == nullptr || id->is_null() || (id->is_string() && id->as_string().empty())
        || (id->is_bool() && !id->as_bool());
    if (missing) {
        record.as_object().insert_or_assign("id", json::Value(uuid::uuid4()));
        id = member(record, "id");
        changed = true;
    }
    if (!portable_id(*id)) {
        (void)registry.register_id(record_type, *id);
    }
}

void register_list(json::Value& record,
    std::string_view key,
    std::string_view type,
    backup_detail::IdRegistry& registry,
    bool& changed)
{
    json::Value* list = member(record, key);
    if (list == nullptr || !list->is_array()) {
        return;
    }
    for (json::Value& child : list->as_array()) {
        if (child.is_object()) {
            register_one(child, type, registry, changed);
        }
    }
}

void set_reference(json::Value& record,
    std::string_view key,
    backup_detail::IdRegistry& registry,
    std::string_view type,
    bool& changed)
{
    json::Value* value = member(record, key);
    if (value != nullptr && !value->is_null() && !portable_id(*value)) {
        *value = registry.reference(type, *value);
        changed = true;
    }
}

void rewrite_own_id(json::Value& record, std::string_view type, backup_detail::IdRegistry& registry, bool& changed)
{
    if (json::Value* id = member(record, "id"); id != nullptr && !portable_id(*id)) {
        *id = registry.reference(type, *id);
        changed = true;
    }
}

void apply_source_rule(json::Value& record, backup_detail::IdRegistry& registry, bool& changed)
{
    const json::Value* source_type = member(record, "sourceType");
    if (source_type != nullptr && source_type->is_null()) {
        return;
    }
    const std::string upper = source_type == nullptr ? std::string() : text::upper(json::loose_text(*source_type));
    std::string_view type;
    if (upper == "SALE") {
        type = "sale";
    } else if (upper == "REPAIR") {
        type = "repair";
    } else if (upper == "INVOICE") {
        type = "invoice";
    } else {
        return;
    }
    set_reference(record, "sourceId", registry, type, changed);
}

/// Rewrites a nested list whose children carry their parent's identifier under `parent_key`.
void rewrite_children(json::Value& parent,
    std::string_view list_key,
    std::string_view child_type,
    std::string_view parent_key,
    std::string_view parent_type,
    backup_detail::IdRegistry& registry,
    bool source_rule,
    bool& changed)
{
    json::Value* list = member(parent, list_key);
    if (list == nullptr || !list->is_array()) {
        return;
    }
    const json::Value* parent_id = member(parent, "id");
    for (json::Value& child : list->as_array()) {
        if (!child.is_object()) {
            continue;
        }
        rewrite_own_id(child, child_type, registry, changed);
        json::Value link = registry.reference(parent_type, parent_id == nullptr ? json::Value() : *parent_id);
        // The same text (or null) already there is left as it is; anything else, even equal, is replaced.
        const json::Value* held = member(child, parent_key);
        const bool same = held != nullptr
            && ((held->is_null() && link.is_null())
                || (held->is_string() && link.is_string() && held->as_string() == link.as_string()));
        if (!same) {
            child.as_object().insert_or_assign(std::string(parent_key), std::move(link));
            changed = true;
        }
        if (source_rule) {
            apply_source_rule(child, registry, changed);
        }
    }
}

} // namespace

// ---- the record ----

PortableSnapshot PortableSnapshot::make(Collections collections, Images images, SnapshotOptions options)
{
    json::Object manifest = std::move(options.manifest_extras);
    const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
    const CreatedAt created = options.created_at.value_or(CreatedAt { clock.utc_now(), std::nullopt });
    manifest.insert_or_assign("format", json::Value(BACKUP_FORMAT));
    manifest.insert_or_assign("schemaVersion", json::Value(SCHEMA_VERSION));
    manifest.insert_or_assign("createdAt", json::Value(backup_detail::iso_utc(created)));
    json::Value source = json::Value::object();
    if (const auto found = manifest.find("source"); found != manifest.end() && found->second.is_object()) {
        source = found->second;
    }
    source.as_object().insert_or_assign("platform", json::Value("windows"));
    source.as_object().insert_or_assign("applicationId", json::Value(options.application_id));
    manifest.insert_or_assign("source", std::move(source));

    for (const auto& [name, records] : collections) {
        for (const json::Value& record : records) {
            if (!record.is_object()) {
                throw TypeError("Cada registro de " + name + " debe ser un objeto");
            }
        }
    }
    PortableSnapshot snapshot;
    snapshot.collections = std::move(collections);
    snapshot.images = std::move(images);
    snapshot.manifest = std::move(manifest);
    return snapshot;
}

const json::Array& PortableSnapshot::records(std::string_view file_name) const
{
    static const json::Array empty;
    const json::Array* found = collections.find(file_name);
    return found == nullptr ? empty : *found;
}

bool PortableSnapshot::includes(std::string_view file_name) const
{
    return collections.contains(file_name);
}

PortableSnapshot PortableSnapshot::canonicalized() const
{
    return backup_detail::canonicalize_snapshot(*this);
}

namespace backup_detail {

bool is_data_file(std::string_view name) noexcept
{
    return std::find(DATA_FILE_NAMES.begin(), DATA_FILE_NAMES.end(), name) != DATA_FILE_NAMES.end();
}

bool is_root_file(std::string_view name) noexcept
{
    return std::find(ROOT_FILE_NAMES.begin(), ROOT_FILE_NAMES.end(), name) != ROOT_FILE_NAMES.end();
}

bool is_date_key(std::string_view key)
{
    // Every key of every record is asked. An ASCII first character stays itself, lowered, whatever
    // follows it, and most keys start with one no date key starts with.
    static constexpr std::array<bool, 128> FIRST = [] {
        std::array<bool, 128> first {};
        for (const std::string_view date_key : DATE_KEYS) {
            first[static_cast<unsigned char>(date_key.front())] = true;
        }
        return first;
    }();
    if (key.empty()) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(key.front());
    if (lead < 0x80 && !FIRST[lead >= 'A' && lead <= 'Z' ? lead - 'A' + 'a' : lead]) {
        return false;
    }
    // ASCII keys are compared in place, without a lowered copy.
    if (!text::is_ascii(key)) {
        const std::string lowered = lower_key(key);
        return std::find(DATE_KEYS.begin(), DATE_KEYS.end(), lowered) != DATE_KEYS.end();
    }
    // Most keys are ruled out by their length alone.
    static constexpr std::uint64_t DATE_KEY_SIZES = [] {
        std::uint64_t sizes = 0;
        for (const std::string_view date_key : DATE_KEYS) {
            sizes |= std::uint64_t { 1 } << date_key.size();
        }
        return sizes;
    }();
    if (key.size() >= 64 || (DATE_KEY_SIZES & (std::uint64_t { 1 } << key.size())) == 0) {
        return false;
    }
    return std::any_of(DATE_KEYS.begin(), DATE_KEYS.end(), [key](std::string_view date_key) {
        return date_key.size() == key.size()
            && std::equal(key.begin(), key.end(), date_key.begin(), [](char a, char b) {
                   return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
               });
    });
}

std::string safe_image_name(std::string_view value)
{
    // Nearly every name is already a plain one: printable ASCII without a separator, nothing to strip
    // and nothing to refuse.
    const bool plain = !value.empty() && value.size() <= MAX_IMAGE_NAME_BYTES && value != "." && value != ".."
        && std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7F && c != '/' && c != '\\'; });
    if (plain) {
        return std::string(value);
    }
    // A name that is not UTF-8 would be stored under the archive's UTF-8 flag, and then no reader,
    // this one included, could open the archive.
    if (!text::is_valid_utf8(value)) {
        refuse(std::string(MSG_BAD_IMAGE_NAME));
    }
    const std::string cleaned = text::strip(text::replace_all(value, "\\", "/"));
    if (cleaned.empty() || cleaned.find('\0') != std::string::npos) {
        refuse(std::string(MSG_BAD_IMAGE_NAME));
    }
    std::string last;
    bool any = false;
    std::size_t start = 0;
    while (start <= cleaned.size()) {
        const std::size_t slash = std::min(cleaned.find('/', start), cleaned.size());
        const std::string_view piece = std::string_view(cleaned).substr(start, slash - start);
        start = slash + 1;
        if (piece.empty() || piece == ".") {
            continue;
        }
        if (piece == "..") {
            refuse(std::string(MSG_BAD_IMAGE_NAME));
        }
        last = std::string(piece);
        any = true;
    }
    if (!any || last.size() > MAX_IMAGE_NAME_BYTES) {
        refuse(std::string(MSG_BAD_IMAGE_NAME));
    }
    return last;
}

std::string iso_utc(const CreatedAt& value)
{
    const auto micros = value.value.time_since_epoch().count();
    std::int64_t seconds = floor_div(micros, 1000000);
    if (value.utc_offset) {
        seconds -= value.utc_offset->count();
    }
    const auto text = format_seconds(seconds);
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

std::string canonical_date(const json::Value& value)
{
    switch (value.kind()) {
    case json::Value::Kind::Bool:
        refuse(std::string(MSG_INVALID_DATE));
    case json::Value::Kind::Integer:
        return date_from_integer(value.as_int());
    case json::Value::Kind::BigInt:
        refuse(std::string(MSG_INVALID_DATE));
    case json::Value::Kind::Float:
        return date_from_seconds(value.as_double());
    default:
        break;
    }
    const std::string stripped = text::strip(json::loose_text(value));
    if (stripped.empty()) {
        refuse(std::string(MSG_EMPTY_DATE));
    }
    if (const auto number = text::parse_double(stripped, true)) {
        return date_from_seconds(*number);
    }
    std::string_view candidate = stripped;
    std::string with_offset;
    if (candidate.back() == 'Z' || candidate.back() == 'z') {
        with_offset = std::string(candidate.substr(0, candidate.size() - 1)) + "+00:00";
        candidate = with_offset;
    }
    bool out_of_range = false;
    const auto seconds = parse_iso(candidate, out_of_range);
    if (!seconds) {
        refuse(std::string(MSG_UNSUPPORTED_DATE) + stripped);
    }
    if (out_of_range) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *format_seconds(*seconds);
}

void validate_manifest(const json::Object& manifest)
{
    if (manifest.empty()) {
        return;
    }
    const auto format = manifest.find("format");
    if (format == manifest.end() || !format->second.is_string() || format->second.as_string() != BACKUP_FORMAT) {
        refuse(std::string(MSG_WRONG_FORMAT));
    }
    const auto version = manifest.find("schemaVersion");
    if (version == manifest.end() || !version->second.is_int() || version->second.as_int() < 1
        || version->second.as_int() > SCHEMA_VERSION) {
        refuse(std::string(MSG_WRONG_SCHEMA));
    }
}

void normalize_tree(json::Value& value)
{
    normalize_value(value);
}

std::string java_name_uuid(std::string_view value)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_Digest(value.data(), value.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length != 16) {
        throw RuntimeError("MD5 no disponible");
    }
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x30);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

std::string IdRegistry::register_id(std::string_view record_type, const json::Value& value)
{
    // A portable identifier maps to itself under any type, so it needs no entry: nothing looks one up
    // expecting anything else.
    if (portable_id(value)) {
        return value.as_string();
    }
    std::string identifier = text::strip(json::loose_text(value));
    if (identifier.empty()) {
        // A blank identifier gets one that nothing else can match.
        identifier = uuid::uuid4();
    }
    const auto key = std::make_pair(std::string(record_type), identifier);
    if (const auto found = m_values.find(key); found != m_values.end()) {
        return found->second;
    }
    std::string portable;
    if (auto normalized = uuid::normalize(identifier)) {
        portable = std::move(*normalized);
    } else {
        portable = java_name_uuid(std::string(record_type) + ":" + identifier);
    }
    m_values.emplace(key, portable);
    return portable;
}

json::Value IdRegistry::reference(std::string_view record_type, const json::Value& value)
{
    if (value.is_null() || portable_id(value)) {
        return value;
    }
    const std::string trimmed = text::strip(json::loose_text(value));
    if (trimmed.empty()) {
        return value;
    }
    return json::Value(register_id(record_type, json::Value(trimmed)));
}

json::Value IdRegistry::inventory_reference(const json::Value& value)
{
    if (portable_id(value)) {
        return value;
    }
    const std::string trimmed = value.is_null() ? std::string() : text::strip(json::loose_text(value));
    for (const std::string_view type : { std::string_view("product"), std::string_view("phone") }) {
        if (const auto found = m_values.find(std::make_pair(std::string(type), trimmed)); found != m_values.end()) {
            return json::Value(found->second);
        }
    }
    return reference("product", value);
}

void register_record_ids(std::string_view file_name, json::Value& record, IdRegistry& registry, bool& changed)
{
    register_one(record, top_record_type(file_name), registry, changed);
    if (file_name == "ventas.json") {
        register_list(record, "items", "saleItem", registry, changed);
    } else if (file_name == CUADRES_FILE) {
        register_list(record, "movements", "cashClosureMovement", registry, changed);
    } else if (file_name == VISTREL_FILE) {
        register_list(record, "captures", "visualCapture", registry, changed);
        register_list(record, "markers", "visualDamageMarker", registry, changed);
    }
}

void register_present_ids(const Collections& collections, IdRegistry& registry)
{
    // An identifier maps to the same portable one whatever the order of registration, and a record
    // without one gets a fresh one that nothing else can name: registering only what is present gives
    // every reference the mapping the whole canonicalisation would.
    const auto present = [&](const json::Value& record, std::string_view type) {
        const json::Value* id = record.find("id");
        const bool missing = id == nullptr || id->is_null() || (id->is_string() && id->as_string().empty())
            || (id->is_bool() && !id->as_bool());
        if (!missing) {
            (void)registry.register_id(type, *id);
        }
    };
    const auto present_list = [&](const json::Value& record, std::string_view key, std::string_view type) {
        const json::Value* list = record.find(key);
        if (list == nullptr || !list->is_array()) {
            return;
        }
        for (const json::Value& child : list->as_array()) {
            present(child, type);
        }
    };
    for (const auto& [name, records] : collections) {
        const std::string_view type = top_record_type(name);
        for (const json::Value& record : records) {
            present(record, type);
            if (name == "ventas.json") {
                present_list(record, "items", "saleItem");
            } else if (name == CUADRES_FILE) {
                present_list(record, "movements", "cashClosureMovement");
            } else if (name == VISTREL_FILE) {
                present_list(record, "captures", "visualCapture");
                present_list(record, "markers", "visualDamageMarker");
            }
        }
    }
}

void register_ids(Collections& collections, IdRegistry& registry)
{
    bool changed = false;
    for (auto& [name, records] : collections) {
        for (json::Value& record : records) {
            register_record_ids(name, record, registry, changed);
        }
    }
}

void rewrite_record_ids(std::string_view file_name, json::Value& record, IdRegistry& registry, bool& changed)
{
    rewrite_own_id(record, top_record_type(file_name), registry, changed);
    set_reference(record, "clientId", registry, "client", changed);
    if (file_name == "ventas.json") {
        json::Value* items = member(record, "items");
        if (items != nullptr && items->is_array()) {
            for (json::Value& item : items->as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                rewrite_own_id(item, "saleItem", registry, changed);
                json::Value* product = member(item, "productoId");
                // A portable one is its own reference.
                if (product != nullptr && !product->is_null() && !portable_id(*product)) {
                    *product = registry.inventory_reference(*product);
                    changed = true;
                }
            }
        }
    } else if (file_name == "facturas.json") {
        set_reference(record, "equipoID", registry, "repair", changed);
        set_reference(record, "equipmentId", registry, "repair", changed);
    } else if (file_name == CLIENT_ACCOUNT_MOVEMENTS_FILE) {
        apply_source_rule(record, registry, changed);
    } else if (file_name == CUADRES_FILE) {
        rewrite_children(
            record, "movements", "cashClosureMovement", "cuadreId", "cashClosure", registry, true, changed);
    } else if (file_name == VISTREL_FILE) {
        set_reference(record, "equipmentId", registry, "repair", changed);
        rewrite_children(
            record, "captures", "visualCapture", "inspectionId", "visualInspection", registry, false, changed);
        rewrite_children(
            record, "markers", "visualDamageMarker", "inspectionId", "visualInspection", registry, false, changed);
    }
}

void rewrite_ids(Collections& collections, IdRegistry& registry)
{
    bool changed = false;
    for (auto& [name, records] : collections) {
        for (json::Value& record : records) {
            rewrite_record_ids(name, record, registry, changed);
        }
    }
}

json::Value canonical_record(std::string_view file_name, const json::Value& record, IdRegistry& registry)
{
    json::Value copy = record;
    bool changed = false;
    register_record_ids(file_name, copy, registry, changed);
    rewrite_record_ids(file_name, copy, registry, changed);
    normalize_value(copy, changed);
    return copy;
}

void check_snapshot_names(const PortableSnapshot& snapshot)
{
    std::vector<std::string> image_names;
    image_names.reserve(snapshot.images.size());
    for (const auto& [name, bytes] : snapshot.images) {
        image_names.push_back(safe_image_name(name));
    }
    std::sort(image_names.begin(), image_names.end());
    if (std::adjacent_find(image_names.begin(), image_names.end()) != image_names.end()) {
        refuse(std::string(MSG_DUPLICATE_IMAGES));
    }
    for (const auto& [name, records] : snapshot.collections) {
        if (!is_data_file(name)) {
            refuse(std::string(MSG_COLLECTION_NOT_ALLOWED) + name);
        }
        for (const json::Value& record : records) {
            if (!record.is_object()) {
                refuse(name + std::string(MSG_MUST_HOLD_OBJECTS));
            }
        }
    }
}

json::Object canonical_manifest(const json::Object& manifest)
{
    json::Value value(manifest);
    if (!manifest.empty()) {
        validate_manifest(manifest);
        normalize_value(value);
    }
    return std::move(value.as_object());
}

PortableSnapshot canonicalize_snapshot(const PortableSnapshot& snapshot)
{
    PortableSnapshot copy = snapshot;
    return canonicalize_snapshot(std::move(copy));
}

PortableSnapshot canonicalize_snapshot(PortableSnapshot&& snapshot)
{
    ChangedRecords changed;
    return canonicalize_snapshot(std::move(snapshot), changed);
}

PortableSnapshot canonicalize_snapshot(PortableSnapshot&& snapshot, ChangedRecords& changed)
{
    check_snapshot_names(snapshot);
    // The safe names were just found to be all different.
    Images images;
    images.reserve(snapshot.images.size());
    for (auto& [name, bytes] : snapshot.images) {
        images.append_new(safe_image_name(name), std::move(bytes));
    }
    Collections collections = std::move(snapshot.collections);
    const auto flags_of = [&changed](const std::string& name, std::size_t size) -> std::vector<bool>& {
        std::vector<bool>* flags = changed.find(name);
        if (flags == nullptr) {
            flags = &changed.insert_or_assign(name, {});
        }
        flags->resize(size);
        return *flags;
    };

    const auto each_record = [&](const auto& includes, const auto& pass) {
        for (auto& [name, records] : collections) {
            if (!includes(name)) {
                continue;
            }
            std::vector<bool>& flags = flags_of(name, records.size());
            for (std::size_t i = 0; i < records.size(); ++i) {
                bool touched = false;
                pass(name, records[i], touched);
                flags[i] = flags[i] || touched;
            }
        }
    };
    // Only a sale line's product looks up what was registered (a product, else a phone of that id), so
    // products and phones are registered before anything is rewritten. Any other registration only saves
    // working the same portable id out again; every other record is registered, rewritten and normalised
    // in one visit. Neither registering nor rewriting fails, so the first refusal is still the
    // normalisation's first in the collections' order.
    const auto inventory = [](std::string_view name) { return name == "productos.json" || name == "telefonos.json"; };
    IdRegistry registry;
    each_record(inventory, [&](const auto& name, json::Value& record, bool& touched) {
        register_record_ids(name, record, registry, touched);
    });
    each_record([](std::string_view) { return true; },
        [&](const auto& name, json::Value& record, bool& touched) {
            if (!inventory(name)) {
                register_record_ids(name, record, registry, touched);
            }
            rewrite_record_ids(name, record, registry, touched);
            normalize_value(record, touched);
        });

    PortableSnapshot result;
    result.collections = std::move(collections);
    result.images = std::move(images);
    result.manifest = canonical_manifest(snapshot.manifest);
    return result;
}

} // namespace backup_detail

} // namespace qor::interop
