// The snapshot record and its canonical form: safe image names, portable identifiers with every
// reference rewritten to match, and UTC dates in one text form.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <openssl/evp.h>

#include "core/interop/portable_backup.hpp"
#include "core/interop/portable_internal.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop {

namespace {

using backup_detail::canonical_date_text;
using backup_detail::refuse;

constexpr std::string_view MSG_BAD_IMAGE_NAME = "La copia contiene un nombre de imagen invalido";
constexpr std::string_view MSG_DUPLICATE_IMAGES = "La copia contiene nombres de imagen duplicados";
constexpr std::string_view MSG_COLLECTION_NOT_ALLOWED = "Coleccion no permitida: ";
constexpr std::string_view MSG_MUST_HOLD_OBJECTS = " debe contener objetos";
constexpr std::string_view MSG_WRONG_FORMAT = "El formato declarado no pertenece a QOR Rarorive";
constexpr std::string_view MSG_WRONG_SCHEMA = "La version del esquema de respaldo no es compatible";

// The limit counts bytes, not characters, so an accented letter, two bytes in UTF-8, uses up two
// of the 255. A name of 255 bytes passes and one of 256 is refused.
constexpr std::size_t MAX_IMAGE_NAME_BYTES = 255;

// clang-format off
constexpr std::array<std::string_view, 18> DATE_KEYS = {
    "createdat", "updatedat", "deletedat", "receivedat", "completedat", "capturedat", "occurredat",
    "periodstart", "periodendexclusive", "deliverydate", "delivery_date", "received_date", "fecha",
    "fechaentrega", "fechacorte", "fechaemision", "ultimopagofecha", "recibimiento",
};
// The type names go into the text that java_name_uuid hashes, so changing one changes the portable
// identifier of records whose own identifier is not a UUID. References use the same names
// ("client", "repair"), and both sides must stay equal.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> TOP_RECORD_TYPES = {{
    {"equipos.json", "repair"}, {"productos.json", "product"}, {"telefonos.json", "phone"},
    {"clientes.json", "client"}, {"revendedores.json", "reseller"}, {"ventas.json", "sale"},
    {"facturas.json", "invoice"}, {CLIENT_ACCOUNT_MOVEMENTS_FILE, "clientAccountMovement"},
    {CUADRES_FILE, "cashClosure"}, {VISTREL_FILE, "visualInspection"},
}};
// clang-format on

std::string_view top_record_type(std::string_view file_name)
{
    for (const auto& [name, type] : TOP_RECORD_TYPES) {
        if (name == file_name) {
            return type;
        }
    }
    // A file outside the table gets an empty type. Its identifiers are still mapped, with nothing
    // before the colon in the hashed text.
    return {};
}

// Tells the picture names worth cleaning from values to leave alone. Blank texts and values that
// are not texts answer false, so the normalisation keeps them as they stand, whereas
// safe_image_name would refuse a blank name.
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

void normalize_value(json::Value& value, bool& changed);

/// `changed` is set when a value may have changed. A picture's name counts as changed wherever it is met,
/// as the restore renames pictures (`rewrite_image_names` reads the same keys: a text under
/// "imageFilename", texts in a list under "imageFilenames" or "images").
void normalize_object(json::Object& object, bool& changed)
{
    for (auto& [key, child] : object) {
        // A null under a date key falls through to the last branch, which leaves it null. Any
        // other value there goes to canonical_date whole, even an object or a list, and is not
        // walked.
        if (!child.is_null() && backup_detail::is_date_key(key)) {
            // Skipping a text already in canonical form leaves `changed` unset, so a record whose
            // dates are all canonical is not reported as changed on their account.
            if (child.is_string() && canonical_date_text(child.as_string())) {
                continue;
            }
            child = json::Value(backup_detail::canonical_date(child));
            changed = true;
        } else if (key == "imageFilename") {
            // The flag is set before the name is looked at, so a name that cleaning leaves
            // identical still counts, as does a blank one. Only null does not.
            changed = changed || !child.is_null();
            if (has_visible_text(child)) {
                child = json::Value(backup_detail::safe_image_name(child.as_string()));
            }
        } else if ((key == "imageFilenames" || key == "images") && child.is_array()) {
            // Only the texts of the list are handled; an item of another kind stays as it is and
            // is not walked. Under these two keys a value that is not a list goes to the general
            // walk below.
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

// Walks the tree together with normalize_object, one call deep per level of nesting. Numbers,
// booleans and loose texts pass through untouched, because only the key above a value decides
// whether it is a date or a picture name.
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

// For callers that have no use for the flag: normalize_tree and the manifest.
void normalize_value(json::Value& value)
{
    bool changed = false;
    normalize_value(value, changed);
}

// Finds a field for reading or replacing in place, or gives null when the record is not an object
// or lacks the key. The pointer looks into the record's own object, so look the field up again
// after inserting into that object, as register_one does.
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

// Makes sure a record has an identifier and enters it in the registry. The record must be an
// object, since a missing identifier is inserted into it. The identifier found is not replaced
// here; rewrite_own_id does that afterwards.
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
    // Registering alone does not alter the record, so `changed` is set only by the insertion
    // above.
    if (!portable_id(*id)) {
        (void)registry.register_id(record_type, *id);
    }
}

// Does for the objects of a nested list what register_one does for a record. An absent field, one
// that is not a list, and children that are not objects are passed over without an error.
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

// Replaces a reference with the portable identifier of the record it names. The target need not be
// registered or even present, as the mapping follows from type and text alone. `changed` is set
// even when a blank text comes back as it was, so it means "may have changed".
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

// Goes through the same registry call as set_reference, which is what keeps links intact: a client
// with id 7 and a sale with clientId "7" both end up with the identifier made from "client:7".
void rewrite_own_id(json::Value& record, std::string_view type, backup_detail::IdRegistry& registry, bool& changed)
{
    if (json::Value* id = member(record, "id"); id != nullptr && !portable_id(*id)) {
        *id = registry.reference(type, *id);
        changed = true;
    }
}

// The type of the record behind sourceId is named by sourceType, compared without regard to case:
// "sale" and "Sale" both lead to the sale mapping. With an absent, null or unlisted sourceType the
// sourceId is left as it is, because there is no type to map it under.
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
    // The parent's own identifier must already be rewritten at this point, which
    // rewrite_record_ids sees to by calling rewrite_own_id first. A portable identifier is its own
    // reference, so the link below equals the parent's final id.
    const json::Value* parent_id = member(parent, "id");
    for (json::Value& child : list->as_array()) {
        if (!child.is_object()) {
            continue;
        }
        rewrite_own_id(child, child_type, registry, changed);
        // The link is worked out from the parent and not from what the child holds, so a child
        // that names another parent, or none, ends up pointing at the record that contains it.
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
        // Set for the movements of a cash closure, which can name a sale, a repair or an invoice
        // as their source; captures and markers pass false.
        if (source_rule) {
            apply_source_rule(child, registry, changed);
        }
    }
}

} // namespace

// ---- the record ----

PortableSnapshot PortableSnapshot::make(Collections collections, Images images, SnapshotOptions options)
{
    // The caller's extra fields go in first and the fixed ones are written over them, so extras
    // can add keys but cannot replace the format, the schema version, the creation date, the
    // platform or the application id.
    json::Object manifest = std::move(options.manifest_extras);
    const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
    // A given creation date wins over the clock. The clock is still read in that case, because the
    // argument of value_or is evaluated before the call.
    const CreatedAt created = options.created_at.value_or(CreatedAt { clock.utc_now(), std::nullopt });
    manifest.insert_or_assign("format", json::Value(BACKUP_FORMAT));
    manifest.insert_or_assign("schemaVersion", json::Value(SCHEMA_VERSION));
    manifest.insert_or_assign("createdAt", json::Value(backup_detail::iso_utc(created)));
    json::Value source = json::Value::object();
    // A "source" object from the extras keeps its other fields beside the two set below. One that
    // is not an object is dropped for a fresh object.
    if (const auto found = manifest.find("source"); found != manifest.end() && found->second.is_object()) {
        source = found->second;
    }
    source.as_object().insert_or_assign("platform", json::Value("windows"));
    source.as_object().insert_or_assign("applicationId", json::Value(options.application_id));
    manifest.insert_or_assign("source", std::move(source));

    // Checked before the collections are moved into the snapshot. Only the shape of the records is
    // looked at here; file names and picture names are left to check_snapshot_names, during
    // canonicalisation.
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
    // A static empty list lets an absent collection be returned by reference. The result is the
    // same for an absent file and for one with no records; includes() tells them apart.
    static const json::Array empty;
    const json::Array* found = collections.find(file_name);
    return found == nullptr ? empty : *found;
}

bool PortableSnapshot::includes(std::string_view file_name) const
{
    return collections.contains(file_name);
}

// Works on a copy, so this snapshot keeps its original names, identifiers and dates. It throws if
// a name, a collection or the manifest is refused.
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

// Compares whole keys without regard to case, in steps that get dearer. "name" falls at its first
// letter, "clientId" passes that but falls at its length of 8, and "createdAt" passes both and
// matches "createdat". Only the key asked about is lowered, so the entries of DATE_KEYS must be in
// lower case.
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
    // The table covers ASCII only, so a first byte of 0x80 or more must not index it; such a key
    // goes on to the full lowering below.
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
        // Bit n is set when some date key has n characters. An entry of 64 characters or more
        // would shift past the 64 bits and stop this constant from compiling.
        std::uint64_t sizes = 0;
        for (const std::string_view date_key : DATE_KEYS) {
            sizes |= std::uint64_t { 1 } << date_key.size();
        }
        return sizes;
    }();
    // The size is tested first because shifting a 64-bit value by 64 or more is undefined.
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

// Reduces a path to its last part, whichever separator it uses: "fotos\equipo 1.jpg" gives "equipo
// 1.jpg". Blank names, names with a NUL, invalid UTF-8, a ".." part anywhere in the path and a
// last part that is too long are refused, not repaired.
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
    // Separators are unified first so that one split handles both kinds. Stripping applies to the
    // ends of the whole path, so a space just after an inner separator stays in the name.
    const std::string cleaned = text::strip(text::replace_all(value, "\\", "/"));
    if (cleaned.empty() || cleaned.find('\0') != std::string::npos) {
        refuse(std::string(MSG_BAD_IMAGE_NAME));
    }
    std::string last;
    bool any = false;
    std::size_t start = 0;
    // The `<=` gives the text after the last separator its turn. For "a/b" the pieces are "a" with
    // start moving to 2, then "b" with start moving to 4, past the size of 3, which ends the loop.
    // After a trailing separator the last piece is empty and is skipped.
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
    // A path made only of separators and "." parts leaves no name. The length limit is applied to
    // the last part alone, so long folder names do not count.
    if (!any || last.size() > MAX_IMAGE_NAME_BYTES) {
        refuse(std::string(MSG_BAD_IMAGE_NAME));
    }
    return last;
}

// An empty manifest is accepted as it is. Otherwise the format must match exactly and the schema
// version must be an integer from 1 to SCHEMA_VERSION: older schemas pass, newer ones are refused,
// and so is a version written as text.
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

// Builds a version 3 UUID from the MD5 of the bytes, with no namespace in front, as Java's
// UUID.nameUUIDFromBytes does. The result depends on the text alone, so the same record gets the
// same identifier in every run.
std::string java_name_uuid(std::string_view value)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_Digest(value.data(), value.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length != 16) {
        throw RuntimeError("MD5 no disponible");
    }
    // The high four bits of byte 6 become the version, 3, and the top two bits of byte 8 the
    // variant, 10. For example 0xAB in byte 6 becomes 0x3B, and 0xFF in byte 8 becomes 0xBF.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x30);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes, the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0x0F]);
    }
    return out;
}

// Returns the portable identifier for a record type and a raw one, and remembers it. The value is
// compared as stripped text, so the number 7 and the text " 7 " are one identifier, while a client
// 7 and a phone 7 stay apart because the type is part of the key.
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
    // An identifier that is a UUID in another spelling is only brought to the standard one, and
    // its type plays no part. Anything else is hashed together with its type, as in "client:7".
    if (auto normalized = uuid::normalize(identifier)) {
        portable = std::move(*normalized);
    } else {
        portable = java_name_uuid(std::string(record_type) + ":" + identifier);
    }
    m_values.emplace(key, portable);
    return portable;
}

// Maps a reference as register_id maps the identifier it names, but null and blank values come
// back unchanged, so an empty link does not turn into an invented one.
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

// A sale line does not say whether it names a product or a phone, so the registry is searched for
// both. If both have an id 12, the product wins; if neither does, the value is mapped as a
// product. The answer depends on what is registered, so products and phones must be registered
// first.
json::Value IdRegistry::inventory_reference(const json::Value& value)
{
    if (portable_id(value)) {
        return value;
    }
    // A null is looked up as an empty text and, when that finds nothing, comes back as null from
    // the last line.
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
        // Keep this test the same as the one in register_one. If they differed, an identifier
        // counted as missing in one place would be registered in the other.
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

// Run this over the whole set before rewrite_ids. A sale line may name a phone from a collection
// that comes later, and inventory_reference would otherwise map it as a product.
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
    // The record's own identifier comes first because rewrite_children copies it into the children
    // further down.
    rewrite_own_id(record, top_record_type(file_name), registry, changed);
    // Asked of every kind of record; one without a clientId is left alone.
    set_reference(record, "clientId", registry, "client", changed);
    if (file_name == "ventas.json") {
        json::Value* items = member(record, "items");
        if (items != nullptr && items->is_array()) {
            for (json::Value& item : items->as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                rewrite_own_id(item, "saleItem", registry, changed);
                // Uses the lookup across products and phones instead of set_reference, which would
                // need one fixed type.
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

// Gives one record the form it would have in a canonical snapshot and leaves the original alone.
// The registry should already hold the products and phones when the record is a sale. A record
// without an identifier gets a random one, so two calls on it give different results.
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
        // Names are compared after cleaning, so "a/foto.jpg" and "b/foto.jpg" are refused as
        // duplicates: both would be stored as "foto.jpg". Sorting puts equal names side by side
        // for the check below.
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
    // An empty manifest stays empty. Any other is validated before its dates and picture names are
    // normalised.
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

// Consumes the snapshot and reports in `changed`, by file and record position, which records may
// differ from what came in. The name checks run before anything is moved out; a refusal after them
// leaves the caller's snapshot partly emptied, so it must not be used again.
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
        // Flags the caller already set for this file are kept, and records without one start as
        // false.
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
                // Combined with what is there, so neither the caller's flags nor those of the
                // first pass are lost in the second.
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
    // This pass only registers products and phones. It can already mark one as changed, when it
    // had no identifier and was given one.
    each_record(inventory, [&](const auto& name, json::Value& record, bool& touched) {
        register_record_ids(name, record, registry, touched);
    });
    // Visits products and phones as well, since they still need rewriting and normalising; only
    // their registration is skipped.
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
    // The manifest comes last, so a refusal in a record is reported before one in the manifest.
    result.manifest = canonical_manifest(snapshot.manifest);
    return result;
}

} // namespace backup_detail

} // namespace qor::interop
