/*
 * Turns customer names and phone numbers into search keys and describes how each record type maps
 * to its SQLite table. ClienteDB's setters and the validators in its table description share the
 * same two key functions, so both routes to a key follow one rule. Each table() builds its
 * TableInfo once with a TableBuilder, naming columns, defaults, links, constraints, indexes and
 * child lists, then returns that same object at every call. all_tables() gathers the addresses of
 * these objects in an order that puts a referenced table before the tables that point to it.
 */
#include "core/persistence/models/sql_models.hpp"

#include <algorithm>
#include <array>

#include "core/support/text.hpp"

namespace qor::persistence {

namespace {

// U+00C0..U+00FF after decomposition, dropping of nonspacing marks and full case folding.
constexpr std::array<std::string_view, 64> LATIN1_FOLDED = {
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "\u00e6",
    "c", // À Á Â Ã Ä Å Æ Ç
    "e",
    "e",
    "e",
    "e",
    "i",
    "i",
    "i",
    "i", // È É Ê Ë Ì Í Î Ï
    "\u00f0",
    "n",
    "o",
    "o",
    "o",
    "o",
    "o",
    "\u00d7", // Ð Ñ Ò Ó Ô Õ Ö ×
    "\u00f8",
    "u",
    "u",
    "u",
    "u",
    "y",
    "\u00fe",
    "ss", // Ø Ù Ú Û Ü Ý Þ ß
    "a",
    "a",
    "a",
    "a",
    "a",
    "a",
    "\u00e6",
    "c", // à á â ã ä å æ ç
    "e",
    "e",
    "e",
    "e",
    "i",
    "i",
    "i",
    "i", // è é ê ë ì í î ï
    "\u00f0",
    "n",
    "o",
    "o",
    "o",
    "o",
    "o",
    "\u00f7", // ð ñ ò ó ô õ ö ÷
    "\u00f8",
    "u",
    "u",
    "u",
    "u",
    "y",
    "\u00fe",
    "y", // ø ù ú û ü ý þ ÿ
};

// The name key of text made only of ASCII and the Latin-1 letters (nearly every name the shop types),
// without the general Unicode path, which gives the same result (a test compares both on every
// character of the range); nullopt for any other text. Start-up computes this for every customer.
std::optional<std::string> latin1_name_key(std::string_view value)
{
    // Builds the key in one pass over the UTF-8 bytes. Blanks are remembered rather than written,
    // and a pending one goes out only when another character follows. That is how "  José   PÉREZ
    // " becomes "jose perez" without a separate trim.
    std::string out;
    // The key never outgrows the input: an ASCII byte gives at most one byte and a two-byte letter
    // gives one or two, as with ß and "ss". This one reservation is therefore enough.
    out.reserve(value.size());
    bool blank = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Plain char may be signed, which would make bytes from 0x80 up negative. They would then
        // pass the test below as ASCII and never reach the accent table.
        const auto c = static_cast<unsigned char>(value[i]);
        std::string_view folded;
        char ascii = 0;
        if (c < 0x80) {
            // The ASCII part of text::is_space: tab to carriage return, U+001C..U+001F and the blank.
            if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
                // A blank counts only once something has been written, which drops leading blanks.
                // A run of several sets the same flag again and so ends up as one, and a flag
                // still set at the end of the text is never written.
                blank = !out.empty();
                continue;
            }
            // Lowers A to Z by arithmetic, independent of the process locale, so the same name
            // gives the same key on every machine. Other ASCII characters, such as digits, hyphens
            // and apostrophes, stay in the key unchanged.
            ascii = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else if (c == 0xC3 && i + 1 < value.size() && (static_cast<unsigned char>(value[i + 1]) & 0xC0) == 0x80) {
            // In UTF-8 the lead byte 0xC3 covers exactly U+00C0 to U+00FF, and the low six bits of
            // the second byte give the place in that range, 0 to 63. For é, bytes C3 A9, 0xA9 &
            // 0x3F is 41, and entry 41 is "e". The mask keeps the index inside the 64 entries
            // whatever the byte.
            folded = LATIN1_FOLDED[static_cast<unsigned char>(value[i + 1]) & 0x3F];
            // Steps over the second byte of the letter. Without this the loop would take it for
            // the start of a character and give up on the text.
            ++i;
        } else {
            // One character outside the range abandons the whole text, including what is already
            // in out, because the general path must see the complete value. This also covers a C3
            // with no valid byte after it and letters typed as a base letter plus a separate
            // combining accent.
            return std::nullopt;
        }
        // Reached only for a character that will be written, so the separating blank always stands
        // between two words.
        if (blank) {
            out += ' ';
            blank = false;
        }
        // No entry of the table is empty, so an empty view here means the character was ASCII and
        // its result is in ascii.
        if (folded.empty()) {
            out += ascii;
        } else {
            // Appends a string rather than a character, since an entry can hold several bytes: ß
            // gives "ss", and æ stays a two-byte letter.
            out += folded;
        }
    }
    // Text made only of blanks arrives here with an empty string, which is a valid result and
    // different from nullopt. The caller returns it as it is.
    return out;
}

} // namespace

// Gives the key under which a customer's name is searched: lower case, without accents, words
// separated by one blank. Null, empty and blank-only names all give an empty key. The keys are
// stored in the file, so a change to these rules leaves the rows already written with keys that
// new searches no longer match until they are computed again. The quick path and the general one
// below have to change together.
std::string normalize_client_name(const std::optional<std::string>& value)
{
    if (!value || value->empty()) {
        return {};
    }
    // Tests whether the optional holds a value, not whether the key has text, so an empty key from
    // the quick path is also final.
    if (auto quick = latin1_name_key(*value)) {
        // The string lives inside the optional, so returning it without the move would copy it.
        return std::move(*quick);
    }
    // The general path for names with a character beyond Latin-1 letters. Accents go first and
    // case second, the same order the Latin-1 table was worked out with. Both paths must agree, or
    // the same customer would get different keys depending on which other characters the name
    // contains.
    const std::string folded = text::casefold(text::strip_accents(text::strip(*value)));
    std::string out;
    // Stripping took only the outer blanks; splitting and joining again reduces the inner runs to
    // one. "Ana   Ōta" ends as "ana ota", just as the quick path would treat a name it can handle.
    for (const auto& word : text::split_whitespace(folded)) {
        if (!out.empty()) {
            out += ' ';
        }
        out += word;
    }
    return out;
}

// Reduces a phone number to its digits in the order typed, so "+1 (555) 010-2030" gives
// "15550102030". Nothing is added or cut: a number written with its country code and the same one
// without it have different keys, and the digits of an extension are joined to the end. Null,
// empty or digit-free input gives an empty key.
std::string normalize_client_phone(const std::optional<std::string>& value)
{
    if (!value || value->empty()) {
        return {};
    }
    std::string out;
    // For ASCII text, nearly the usual case for a number, the bytes can be tested directly without
    // decoding the text first.
    if (text::is_ascii(*value)) {
        for (const char c : *value) {
            if (c >= '0' && c <= '9') {
                out += c;
            }
        }
        return out;
    }
    // Other text is decoded because one character may take several bytes. A number pasted with a
    // non-breaking hyphen comes through here and still gives its plain digits.
    for (const char32_t c : text::to_utf32(*value)) {
        if (text::is_digit(c)) {
            // The digit is written back as the same code point, not turned into 0 to 9. A number
            // typed with the digits of another script therefore has a key different from its ASCII
            // form.
            text::append_utf8(out, c);
        }
    }
    return out;
}

namespace {

// Passed by address to the nombre validator in ClienteDB::table(). It adds no rule of its own, so
// the validator and set_nombre cannot drift apart as long as both end in normalize_client_name.
std::string name_key(const std::optional<std::string>& value)
{
    return normalize_client_name(value);
}

// The counterpart for telefono, tied in the same way to normalize_client_phone.
std::string phone_key(const std::optional<std::string>& value)
{
    return normalize_client_phone(value);
}

} // namespace

// Sets the name and its search key together. Assigning nombre directly leaves normalizedName at
// the key of the former name. A null name is kept as null, while its key becomes empty text, which
// the NOT NULL column accepts.
void ClienteDB::set_nombre(std::optional<std::string> value)
{
    // The key has to be computed before the next line moves the value away; in the other order it
    // would be made from a moved-from string.
    normalizedName = normalize_client_name(value);
    nombre = std::move(value);
}

// Does for the phone what set_nombre does for the name. The number is stored exactly as typed,
// with its signs and blanks, and only the key is reduced to digits.
void ClienteDB::set_telefono(std::optional<std::string> value)
{
    // Reads the value before it is moved, for the same reason as in set_nombre.
    normalizedPhone = normalize_client_phone(value);
    telefono = std::move(value);
}

// clang-format off
const TableInfo& User::table()
{
    // A function-local static: the first call builds the description, C++ makes that first build
    // thread-safe, and the reference stays valid until the program ends. The other table()
    // functions use the same form, which is what lets all_tables() keep plain pointers. Boolean
    // defaults are written as the integers 0 and 1, since SQLite has no boolean type. Unlike the
    // shop records, a user has no revision, dates or deletion mark.
    static const TableInfo info = TableBuilder<User>("users", 0)
        .column<&User::id>("id", ColumnType::Integer).primary_key()
        .column<&User::username>("username", ColumnType::Text)
        .column<&User::hashed_password>("hashed_password", ColumnType::Text)
        .column<&User::role>("role", ColumnType::Text).default_value(Value(std::string("admin")))
        .column<&User::store_name>("store_name", ColumnType::Text)
        .column<&User::store_address>("store_address", ColumnType::Text)
        .column<&User::store_phone>("store_phone", ColumnType::Text)
        .column<&User::is_active>("is_active", ColumnType::Boolean).default_value(Value(std::int64_t { 1 }))
        .index("index_users_id", {"id"}).index("index_users_username", {"username"}, true)
        .build();
    return info;
}

// Movements on a customer's account. clientId is NOT NULL, so a movement cannot exist without its
// customer. occurredAt has no default and has to come from the caller, while createdAt takes the
// time of writing, so a movement can be entered later than it happened. sourceType and sourceId
// may both be null, for a movement with no source record.
const TableInfo& ClientAccountMovementDB::table()
{
    // amountMinor is an integer, so sums over it are exact, whereas the prices and totals of the
    // other tables are Real. The index on clientId and occurredAt lets SQLite read one customer's
    // movements in time order without sorting. The source index is not declared unique, so the
    // same source may have more than one movement.
    static const TableInfo info = TableBuilder<ClientAccountMovementDB>("client_account_movements", 11)
        .column<&ClientAccountMovementDB::id>("id", ColumnType::Text).primary_key()
        .column<&ClientAccountMovementDB::clientId>("clientId", ColumnType::Text).not_null().references("clientes", "id", true)
        .column<&ClientAccountMovementDB::type>("type", ColumnType::Text).not_null()
        .column<&ClientAccountMovementDB::amountMinor>("amountMinor", ColumnType::BigInteger).not_null()
        .column<&ClientAccountMovementDB::occurredAt>("occurredAt", ColumnType::DateTime).not_null()
        .column<&ClientAccountMovementDB::description>("description", ColumnType::LongText).not_null().default_value(Value(std::string("")))
        .column<&ClientAccountMovementDB::sourceType>("sourceType", ColumnType::Text)
        .column<&ClientAccountMovementDB::sourceId>("sourceId", ColumnType::Text)
        .column<&ClientAccountMovementDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&ClientAccountMovementDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&ClientAccountMovementDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&ClientAccountMovementDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&ClientAccountMovementDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&ClientAccountMovementDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .index("index_client_account_movements_clientId", {"clientId"}).index("index_client_account_movements_client_occurred", {"clientId", "occurredAt"}).index("index_client_account_movements_source", {"sourceType", "sourceId"})
        .before_update(&_touch_revision<ClientAccountMovementDB>)
        .build();
    return info;
}

// Customers, with the two search keys kept beside the text they derive from. The key columns are
// NOT NULL with an empty default, so customers without a phone all share the empty key: equal keys
// identify nobody when they are empty. The key indexes are plain ones, so two customers with the
// same name or phone are accepted.
const TableInfo& ClienteDB::table()
{
    // The snake_case names of the dates and the deletion mark appear twice, in the column entry
    // and again as aliases of the camelCase names. Aliases, validators and indexes refer to
    // columns by text, which the compiler does not check against the fields, so a rename has to be
    // carried through all of them. accountMovements has no column here; it is filled through
    // clientId in the movement table.
    static const TableInfo info = TableBuilder<ClienteDB>("clientes", 1)
        .column<&ClienteDB::id>("id", ColumnType::Text).primary_key()
        .column<&ClienteDB::nombre>("nombre", ColumnType::Text)
        .column<&ClienteDB::telefono>("telefono", ColumnType::Text)
        .column<&ClienteDB::direccion>("direccion", ColumnType::Text)
        .column<&ClienteDB::nota>("nota", ColumnType::Text)
        .column<&ClienteDB::normalizedName>("normalizedName", ColumnType::Text).not_null().default_value(Value(std::string("")))
        .column<&ClienteDB::normalizedPhone>("normalizedPhone", ColumnType::Text).not_null().default_value(Value(std::string("")))
        .column<&ClienteDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&ClienteDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&ClienteDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&ClienteDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&ClienteDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&ClienteDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .index("index_clientes_normalizedName", {"normalizedName"}).index("index_clientes_normalizedPhone", {"normalizedPhone"}).validator("nombre", "normalizedName", &name_key).validator("telefono", "normalizedPhone", &phone_key)
        .children<&ClienteDB::accountMovements, ClientAccountMovementDB>("accountMovements", "clientId")
        .before_update(&_touch_revision<ClienteDB>)
        .build();
    return info;
}

// Products in stock. The unique rule on codigoBarras still allows many products without a bar
// code, because SQLite treats nulls as different from each other; two rows holding empty text
// would collide. A row that is only marked as deleted keeps its code occupied, so a new product
// with that code is refused while the old row holds it.
const TableInfo& ProductoDB::table()
{
    // A product starts with quantity 0 and a min_stock of 5. These defaults serve a missing value;
    // an explicit null is still possible, since neither column is NOT NULL, so readers have to
    // cope with null amounts and prices too.
    static const TableInfo info = TableBuilder<ProductoDB>("productos", 2)
        .column<&ProductoDB::id>("id", ColumnType::Text).primary_key()
        .column<&ProductoDB::user_id>("user_id", ColumnType::Integer).references("users", "id")
        .column<&ProductoDB::nombre>("nombre", ColumnType::Text)
        .column<&ProductoDB::codigoBarras>("codigoBarras", ColumnType::Text)
        .column<&ProductoDB::category>("category", ColumnType::Text)
        .column<&ProductoDB::precioCompra>("precioCompra", ColumnType::Real).default_value(Value(0.0))
        .column<&ProductoDB::precioVenta>("precioVenta", ColumnType::Real).default_value(Value(0.0))
        .column<&ProductoDB::cantidad>("cantidad", ColumnType::Integer).default_value(Value(std::int64_t { 0 }))
        .column<&ProductoDB::min_stock>("min_stock", ColumnType::Integer).default_value(Value(std::int64_t { 5 }))
        .column<&ProductoDB::descuento>("descuento", ColumnType::Real).default_value(Value(0.0))
        .column<&ProductoDB::description>("description", ColumnType::LongText)
        .column<&ProductoDB::imagenPrincipalURL>("imagenPrincipalURL", ColumnType::Text)
        .column<&ProductoDB::localImagePath>("localImagePath", ColumnType::Text)
        .column<&ProductoDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&ProductoDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&ProductoDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&ProductoDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&ProductoDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&ProductoDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .unique("", {"codigoBarras"})
        .before_update(&_touch_revision<ProductoDB>)
        .build();
    return info;
}

// Phones kept as stock, apart from the repairs in equipos. The quantity defaults to 1 here, not to
// 0 as for products, so a phone entered without a quantity counts as one unit.
const TableInfo& TelefonoDB::table()
{
    // imei1 and imei2 carry no unique rule, so the table itself accepts the same number twice, or
    // the same number in both columns.
    static const TableInfo info = TableBuilder<TelefonoDB>("telefonos", 3)
        .column<&TelefonoDB::id>("id", ColumnType::Text).primary_key()
        .column<&TelefonoDB::user_id>("user_id", ColumnType::Integer).references("users", "id")
        .column<&TelefonoDB::marca>("marca", ColumnType::Text)
        .column<&TelefonoDB::modelo>("modelo", ColumnType::Text)
        .column<&TelefonoDB::color>("color", ColumnType::Text)
        .column<&TelefonoDB::capacidad>("capacidad", ColumnType::Text)
        .column<&TelefonoDB::condicion>("condicion", ColumnType::Text)
        .column<&TelefonoDB::clase>("clase", ColumnType::Text)
        .column<&TelefonoDB::imei1>("imei1", ColumnType::Text)
        .column<&TelefonoDB::imei2>("imei2", ColumnType::Text)
        .column<&TelefonoDB::precioCompra>("precioCompra", ColumnType::Real).default_value(Value(0.0))
        .column<&TelefonoDB::precioVenta>("precioVenta", ColumnType::Real).default_value(Value(0.0))
        .column<&TelefonoDB::descuento>("descuento", ColumnType::Real).default_value(Value(0.0))
        .column<&TelefonoDB::cantidad>("cantidad", ColumnType::Integer).default_value(Value(std::int64_t { 1 }))
        .column<&TelefonoDB::description>("description", ColumnType::LongText)
        .column<&TelefonoDB::imagenPrincipalURL>("imagenPrincipalURL", ColumnType::Text)
        .column<&TelefonoDB::localImagePath>("localImagePath", ColumnType::Text)
        .column<&TelefonoDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&TelefonoDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&TelefonoDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&TelefonoDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&TelefonoDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&TelefonoDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .before_update(&_touch_revision<TelefonoDB>)
        .build();
    return info;
}

// Photos of a repair, at most four of them: position must be 0 to 3, and a repair can use each
// position once. A photo marked as deleted still occupies its position, since the unique rule does
// not look at isDeleted.
const TableInfo& EquipoFotoDB::table()
{
    // SQLite checks the unique rule row by row, so exchanging positions 0 and 1 with two plain
    // updates fails at the first one, because 1 is still taken. The CHECK becomes part of the
    // table when it is created, and SQLite cannot alter it in place. Raising the limit here would
    // therefore not raise it in a file that already has the table.
    static const TableInfo info = TableBuilder<EquipoFotoDB>("equipo_fotos", 5)
        .column<&EquipoFotoDB::id>("id", ColumnType::Text).primary_key()
        .column<&EquipoFotoDB::equipoId>("equipoId", ColumnType::Text).not_null().references("equipos", "id", true)
        .column<&EquipoFotoDB::localPath>("localPath", ColumnType::Text).not_null()
        .column<&EquipoFotoDB::position>("position", ColumnType::Integer).not_null()
        .column<&EquipoFotoDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&EquipoFotoDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&EquipoFotoDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&EquipoFotoDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&EquipoFotoDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&EquipoFotoDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .unique("uq_equipo_fotos_position", {"equipoId", "position"}).check("ck_equipo_fotos_position", "position >= 0 AND position <= 3").index("index_equipo_fotos_equipoId", {"equipoId"})
        .before_update(&_touch_revision<EquipoFotoDB>)
        .build();
    return info;
}

// Pictures taken during an inspection, one for each angle. Taking an angle again has to change the
// existing row or remove it first, because a second row with the same inspectionId and angle
// breaks the unique rule.
const TableInfo& VisualCaptureDB::table()
{
    // The size and quality figures are NOT NULL and default to zero, so a zero may mean that
    // nothing was measured and not that the picture scored nothing. capturedAt is separate from
    // createdAt; both default to the current time, but a caller can set the moment of the picture
    // itself.
    static const TableInfo info = TableBuilder<VisualCaptureDB>("visual_captures", 7)
        .column<&VisualCaptureDB::id>("id", ColumnType::Text).primary_key()
        .column<&VisualCaptureDB::inspectionId>("inspectionId", ColumnType::Text).not_null().references("visual_inspections", "id", true)
        .column<&VisualCaptureDB::angle>("angle", ColumnType::Text).not_null()
        .column<&VisualCaptureDB::localPath>("localPath", ColumnType::Text).not_null()
        .column<&VisualCaptureDB::width>("width", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualCaptureDB::height>("height", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualCaptureDB::capturedAt>("capturedAt", ColumnType::DateTime).not_null().default_now()
        .column<&VisualCaptureDB::brightness>("brightness", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&VisualCaptureDB::sharpness>("sharpness", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&VisualCaptureDB::stability>("stability", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&VisualCaptureDB::framing>("framing", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&VisualCaptureDB::qualityScore>("qualityScore", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&VisualCaptureDB::sha256>("sha256", ColumnType::Text).not_null().default_value(Value(std::string("")))
        .column<&VisualCaptureDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&VisualCaptureDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&VisualCaptureDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&VisualCaptureDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualCaptureDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&VisualCaptureDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .unique("uq_visual_capture_angle", {"inspectionId", "angle"}).index("index_visual_captures_inspectionId", {"inspectionId"})
        .before_update(&_touch_revision<VisualCaptureDB>)
        .build();
    return info;
}

// Damage marked on an inspection. The index on inspectionId and angle is a plain one, so one angle
// can carry many markers, unlike the captures. resolved is kept apart from isDeleted: a marker can
// be settled and still remain a live row.
const TableInfo& VisualDamageMarkerDB::table()
{
    // x and y are required and have no default, so a marker without a place is refused. The table
    // sets no range for them, which leaves any limit on the values to the code that writes them.
    static const TableInfo info = TableBuilder<VisualDamageMarkerDB>("visual_damage_markers", 8)
        .column<&VisualDamageMarkerDB::id>("id", ColumnType::Text).primary_key()
        .column<&VisualDamageMarkerDB::inspectionId>("inspectionId", ColumnType::Text).not_null().references("visual_inspections", "id", true)
        .column<&VisualDamageMarkerDB::angle>("angle", ColumnType::Text).not_null()
        .column<&VisualDamageMarkerDB::type>("type", ColumnType::Text).not_null()
        .column<&VisualDamageMarkerDB::severity>("severity", ColumnType::Text).not_null()
        .column<&VisualDamageMarkerDB::x>("x", ColumnType::Real).not_null()
        .column<&VisualDamageMarkerDB::y>("y", ColumnType::Real).not_null()
        .column<&VisualDamageMarkerDB::note>("note", ColumnType::LongText).not_null().default_value(Value(std::string("")))
        .column<&VisualDamageMarkerDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&VisualDamageMarkerDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&VisualDamageMarkerDB::resolved>("resolved", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualDamageMarkerDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&VisualDamageMarkerDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualDamageMarkerDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&VisualDamageMarkerDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .index("index_visual_damage_markers_inspectionId", {"inspectionId"}).index("index_visual_damage_markers_inspection_angle", {"inspectionId", "angle"})
        .before_update(&_touch_revision<VisualDamageMarkerDB>)
        .build();
    return info;
}

// Inspections of a repair, each the parent of its captures and damage markers. A new one starts as
// DRAFT with completedAt and score null, so "no score yet" can be told from a score of zero.
const TableInfo& VisualInspectionDB::table()
{
    // The three-part index fits reading the inspections of one repair and one type by date, newest
    // or oldest first, without a sort. It helps less when the type is left out, because the dates
    // are ordered only within a type. Both child lists are joined through inspectionId.
    static const TableInfo info = TableBuilder<VisualInspectionDB>("visual_inspections", 6)
        .column<&VisualInspectionDB::id>("id", ColumnType::Text).primary_key()
        .column<&VisualInspectionDB::equipmentId>("equipmentId", ColumnType::Text).not_null().references("equipos", "id", true)
        .column<&VisualInspectionDB::type>("type", ColumnType::Text).not_null()
        .column<&VisualInspectionDB::status>("status", ColumnType::Text).not_null().default_value(Value(std::string("DRAFT")))
        .column<&VisualInspectionDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&VisualInspectionDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&VisualInspectionDB::completedAt>("completedAt", ColumnType::DateTime)
        .column<&VisualInspectionDB::score>("score", ColumnType::Integer)
        .column<&VisualInspectionDB::notes>("notes", ColumnType::LongText).not_null().default_value(Value(std::string("")))
        .column<&VisualInspectionDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&VisualInspectionDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&VisualInspectionDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&VisualInspectionDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .index("index_visual_inspections_equipmentId", {"equipmentId"}).index("index_visual_inspections_equipment_type_created", {"equipmentId", "type", "createdAt"})
        .children<&VisualInspectionDB::captures, VisualCaptureDB>("captures", "inspectionId")
        .children<&VisualInspectionDB::damageMarkers, VisualDamageMarkerDB>("damageMarkers", "inspectionId")
        .before_update(&_touch_revision<VisualInspectionDB>)
        .build();
    return info;
}

// Devices received for repair. clientId may be null, and the customer's name and phone are also
// kept as text, so a repair can exist before it is linked to a customer. These copies have no
// validator here, so changing the customer does not by itself change them.
const TableInfo& EquipoDB::table()
{
    // password is the only column in these tables marked protected_at_rest, and the mark ties it
    // to passwordUnavailable, a field with no column of its own. SQL that reads or writes the
    // column directly goes around this mapping. The two child lists use differently named links,
    // equipoId for photos and equipmentId for inspections. The warranty defaults to 30 days.
    static const TableInfo info = TableBuilder<EquipoDB>("equipos", 4)
        .column<&EquipoDB::id>("id", ColumnType::Text).primary_key()
        .column<&EquipoDB::user_id>("user_id", ColumnType::Integer).references("users", "id")
        .column<&EquipoDB::clientId>("clientId", ColumnType::Text).references("clientes", "id")
        .column<&EquipoDB::nombreCliente>("nombreCliente", ColumnType::Text)
        .column<&EquipoDB::telefonoCliente>("telefonoCliente", ColumnType::Text)
        .column<&EquipoDB::marca>("marca", ColumnType::Text)
        .column<&EquipoDB::modelo>("modelo", ColumnType::Text)
        .column<&EquipoDB::serial>("serial", ColumnType::Text)
        .column<&EquipoDB::password>("password", ColumnType::Text).protected_at_rest<&EquipoDB::passwordUnavailable>()
        .column<&EquipoDB::condicion>("condicion", ColumnType::Text)
        .column<&EquipoDB::falla>("falla", ColumnType::Text)
        .column<&EquipoDB::notasTecnicas>("notasTecnicas", ColumnType::Text)
        .column<&EquipoDB::piezasInstaladas>("piezasInstaladas", ColumnType::Text)
        .column<&EquipoDB::estado>("estado", ColumnType::Text)
        .column<&EquipoDB::precio>("precio", ColumnType::Real).default_value(Value(0.0))
        .column<&EquipoDB::abono>("abono", ColumnType::Real).default_value(Value(0.0))
        .column<&EquipoDB::recibimiento>("recibimiento", ColumnType::DateTime)
        .column<&EquipoDB::fechaEntrega>("fechaEntrega", ColumnType::DateTime)
        .column<&EquipoDB::diasGarantia>("diasGarantia", ColumnType::Integer).default_value(Value(std::int64_t { 30 }))
        .column<&EquipoDB::imagenPrincipalURL>("imagenPrincipalURL", ColumnType::Text)
        .column<&EquipoDB::localImagePath>("localImagePath", ColumnType::Text)
        .column<&EquipoDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&EquipoDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&EquipoDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&EquipoDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&EquipoDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&EquipoDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .index("index_equipos_clientId", {"clientId"})
        .children<&EquipoDB::photos, EquipoFotoDB>("photos", "equipoId")
        .children<&EquipoDB::inspections, VisualInspectionDB>("inspections", "equipmentId")
        .before_update(&_touch_revision<EquipoDB>)
        .build();
    return info;
}

// Lines of a sale. ventaId is required and references the sale, but productoId references no
// table, so removing a product neither fails because of old sales nor touches them. The line keeps
// its own name and unit prices and stays readable without the product.
const TableInfo& VentaItemDB::table()
{
    // Quantity, selling price and subtotal have no default, and the table does not derive the
    // subtotal. For 3 units at 10.0 the caller stores 30.0 itself and has to store it again when
    // either number changes. venta_id and producto_id are each declared twice, as a legacy column
    // and as an alias, so both declarations have to follow a rename.
    static const TableInfo info = TableBuilder<VentaItemDB>("venta_items", 10)
        .column<&VentaItemDB::id>("id", ColumnType::Text).primary_key()
        .column<&VentaItemDB::ventaId>("ventaId", ColumnType::Text).not_null().references("ventas", "id", true).legacy_column("venta_id")
        .column<&VentaItemDB::productoId>("productoId", ColumnType::Text).legacy_column("producto_id")
        .column<&VentaItemDB::tipo_producto>("tipo_producto", ColumnType::Text)
        .column<&VentaItemDB::nombreProducto>("nombreProducto", ColumnType::Text)
        .column<&VentaItemDB::cantidad>("cantidad", ColumnType::Integer)
        .column<&VentaItemDB::precioUnitarioVenta>("precioUnitarioVenta", ColumnType::Real)
        .column<&VentaItemDB::precioUnitarioCompra>("precioUnitarioCompra", ColumnType::Real).default_value(Value(0.0))
        .column<&VentaItemDB::subtotal>("subtotal", ColumnType::Real)
        .column<&VentaItemDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&VentaItemDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&VentaItemDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&VentaItemDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&VentaItemDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&VentaItemDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .alias("venta_id", "ventaId").alias("producto_id", "productoId").index("index_venta_items_ventaId", {"ventaId"})
        .before_update(&_touch_revision<VentaItemDB>)
        .build();
    return info;
}

// Sales, each the parent of its lines. fecha is separate from createdAt, so a sale can be dated
// earlier than it was entered. The customer link may be null, and nombreCliente holds a name even
// for a sale with no customer record.
const TableInfo& VentaDB::table()
{
    // totalVenta, totalCosto and discount are stored figures. Nothing in the table ties them to
    // the lines, so a change to an item leaves them as they were until the caller writes them too.
    // clienteId is known both as the legacy column and as an alias of clientId.
    static const TableInfo info = TableBuilder<VentaDB>("ventas", 9)
        .column<&VentaDB::id>("id", ColumnType::Text).primary_key()
        .column<&VentaDB::fecha>("fecha", ColumnType::DateTime).default_now()
        .column<&VentaDB::totalVenta>("totalVenta", ColumnType::Real).default_value(Value(0.0))
        .column<&VentaDB::totalCosto>("totalCosto", ColumnType::Real).default_value(Value(0.0))
        .column<&VentaDB::discount>("discount", ColumnType::Real).default_value(Value(0.0))
        .column<&VentaDB::metodoPago>("metodoPago", ColumnType::Text).default_value(Value(std::string("Efectivo")))
        .column<&VentaDB::nombreCliente>("nombreCliente", ColumnType::Text)
        .column<&VentaDB::clientId>("clientId", ColumnType::Text).references("clientes", "id").legacy_column("clienteId")
        .column<&VentaDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&VentaDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&VentaDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&VentaDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&VentaDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&VentaDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .alias("clienteId", "clientId").index("index_ventas_clientId", {"clientId"})
        .children<&VentaDB::items, VentaItemDB>("items", "ventaId")
        .before_update(&_touch_revision<VentaDB>)
        .build();
    return info;
}

// Resellers with their balance and credit limit. Here saldoPendiente and isTopSeller are aliases
// with wholly different names: they lead to saldo_actual and es_vip, and there is no separate
// stored value behind them.
const TableInfo& RevendedorDB::table()
{
    // The default state is Spanish text with an accent, "Al día", so code comparing it must use
    // exactly the same characters; "Al dia" is another value to SQLite. dia_corte defaults to 15
    // and has no CHECK, so the table does not limit it to the days of a month.
    static const TableInfo info = TableBuilder<RevendedorDB>("revendedores", 12)
        .column<&RevendedorDB::id>("id", ColumnType::Text).primary_key()
        .column<&RevendedorDB::nombre>("nombre", ColumnType::Text)
        .column<&RevendedorDB::telefono>("telefono", ColumnType::Text)
        .column<&RevendedorDB::direccion>("direccion", ColumnType::Text)
        .column<&RevendedorDB::saldo_actual>("saldo_actual", ColumnType::Real).default_value(Value(0.0))
        .column<&RevendedorDB::limite_credito>("limite_credito", ColumnType::Real).default_value(Value(0.0))
        .column<&RevendedorDB::dia_corte>("dia_corte", ColumnType::Integer).default_value(Value(std::int64_t { 15 }))
        .column<&RevendedorDB::es_vip>("es_vip", ColumnType::Boolean).default_value(Value(std::int64_t { 0 }))
        .column<&RevendedorDB::estado>("estado", ColumnType::Text).default_value(Value(std::string("Al día")))
        .column<&RevendedorDB::fecha_ultimo_pago>("fecha_ultimo_pago", ColumnType::DateTime)
        .column<&RevendedorDB::notas>("notas", ColumnType::Text)
        .column<&RevendedorDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&RevendedorDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&RevendedorDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&RevendedorDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&RevendedorDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&RevendedorDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .alias("saldoPendiente", "saldo_actual").alias("isTopSeller", "es_vip")
        .before_update(&_touch_revision<RevendedorDB>)
        .build();
    return info;
}

// Invoices. precioTotal is text, not a number, so adding or sorting by it needs a conversion
// first: as text, "100" sorts before "20". Customer name and device are kept as text as well, so
// an issued invoice does not change when those records do.
const TableInfo& FacturaDB::table()
{
    // equipoID ends in a capital D and references no table, unlike clientId, so SQLite does not
    // check that the repair exists. The spelling matters wherever the column is named by text
    // outside SQL.
    static const TableInfo info = TableBuilder<FacturaDB>("facturas", 13)
        .column<&FacturaDB::id>("id", ColumnType::Text).primary_key()
        .column<&FacturaDB::user_id>("user_id", ColumnType::Integer).references("users", "id")
        .column<&FacturaDB::equipoID>("equipoID", ColumnType::Text)
        .column<&FacturaDB::numeroFactura>("numeroFactura", ColumnType::Text)
        .column<&FacturaDB::fechaEmision>("fechaEmision", ColumnType::DateTime)
        .column<&FacturaDB::detalles>("detalles", ColumnType::LongText)
        .column<&FacturaDB::precioTotal>("precioTotal", ColumnType::Text)
        .column<&FacturaDB::nombreCliente>("nombreCliente", ColumnType::Text)
        .column<&FacturaDB::marcaModelo>("marcaModelo", ColumnType::Text)
        .column<&FacturaDB::clientId>("clientId", ColumnType::Text).references("clientes", "id")
        .column<&FacturaDB::createdAt>("createdAt", ColumnType::DateTime, "created_at").default_now()
        .column<&FacturaDB::updatedAt>("updatedAt", ColumnType::DateTime, "updated_at").default_now().update_now()
        .column<&FacturaDB::deletedAt>("deletedAt", ColumnType::DateTime, "deleted_at")
        .column<&FacturaDB::isDeleted>("isDeleted", ColumnType::Boolean, "is_deleted").default_value(Value(std::int64_t { 0 }))
        .column<&FacturaDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&FacturaDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .alias("created_at", "createdAt").alias("updated_at", "updatedAt").alias("deleted_at", "deletedAt").alias("is_deleted", "isDeleted")
        .index("index_facturas_clientId", {"clientId"})
        .before_update(&_touch_revision<FacturaDB>)
        .build();
    return info;
}

// The entries that make up a cuadre, each with its own income, cost and profit. The source is
// required but is not a foreign key, so an entry outlives the record it came from and keeps the
// amounts noted then.
const TableInfo& CuadreMovementDB::table()
{
    // The source index is not declared unique because nothing here limits a source to one cuadre:
    // periods of different types can overlap and list the same record. The three amounts are
    // independent columns, and the table does not check that profit equals income less cost.
    static const TableInfo info = TableBuilder<CuadreMovementDB>("cuadre_movements", 15)
        .column<&CuadreMovementDB::id>("id", ColumnType::Text).primary_key()
        .column<&CuadreMovementDB::cuadreId>("cuadreId", ColumnType::Text).not_null().references("cuadres", "id", true)
        .column<&CuadreMovementDB::sourceType>("sourceType", ColumnType::Text).not_null()
        .column<&CuadreMovementDB::sourceId>("sourceId", ColumnType::Text).not_null()
        .column<&CuadreMovementDB::occurredAt>("occurredAt", ColumnType::DateTime).not_null()
        .column<&CuadreMovementDB::description>("description", ColumnType::LongText).not_null().default_value(Value(std::string("")))
        .column<&CuadreMovementDB::income>("income", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreMovementDB::cost>("cost", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreMovementDB::profit>("profit", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreMovementDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&CuadreMovementDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&CuadreMovementDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&CuadreMovementDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&CuadreMovementDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&CuadreMovementDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .index("index_cuadre_movements_cuadreId", {"cuadreId"}).index("index_cuadre_movements_source", {"sourceType", "sourceId"})
        .before_update(&_touch_revision<CuadreMovementDB>)
        .build();
    return info;
}

// Totals for a period, with the movements behind them as children. A period is identified by its
// type, start and exclusive end, and storing the same one twice is refused, even when the first is
// only marked as deleted. With an end of 1 April 00:00, a movement at that very instant falls in
// the next period, so neighbouring periods share no moment.
const TableInfo& CuadreDB::table()
{
    // Totals, margin and counts are stored, not computed on reading, so later changes to sales or
    // repairs do not alter them. Currency code and symbol are stored in each row too, which keeps
    // an old cuadre in the currency it was made in.
    static const TableInfo info = TableBuilder<CuadreDB>("cuadres", 14)
        .column<&CuadreDB::id>("id", ColumnType::Text).primary_key()
        .column<&CuadreDB::periodType>("periodType", ColumnType::Text).not_null()
        .column<&CuadreDB::periodStart>("periodStart", ColumnType::DateTime).not_null()
        .column<&CuadreDB::periodEndExclusive>("periodEndExclusive", ColumnType::DateTime).not_null()
        .column<&CuadreDB::label>("label", ColumnType::Text).not_null()
        .column<&CuadreDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&CuadreDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&CuadreDB::salesIncome>("salesIncome", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::salesCost>("salesCost", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::repairIncome>("repairIncome", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::totalIncome>("totalIncome", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::totalCost>("totalCost", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::netProfit>("netProfit", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::profitMargin>("profitMargin", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::pendingIncome>("pendingIncome", ColumnType::Real).not_null().default_value(Value(0.0))
        .column<&CuadreDB::salesCount>("salesCount", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&CuadreDB::repairCount>("repairCount", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&CuadreDB::transactionCount>("transactionCount", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&CuadreDB::currencyCode>("currencyCode", ColumnType::Text).not_null().default_value(Value(std::string("USD")))
        .column<&CuadreDB::currencySymbol>("currencySymbol", ColumnType::Text).not_null().default_value(Value(std::string("$")))
        .column<&CuadreDB::notes>("notes", ColumnType::LongText).not_null().default_value(Value(std::string("")))
        .column<&CuadreDB::deletedAt>("deletedAt", ColumnType::DateTime)
        .column<&CuadreDB::isDeleted>("isDeleted", ColumnType::Boolean).not_null().default_value(Value(std::int64_t { 0 }))
        .column<&CuadreDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .column<&CuadreDB::originDeviceId>("originDeviceId", ColumnType::Text)
        .unique("uq_cuadres_period", {"periodType", "periodStart", "periodEndExclusive"}).index("index_cuadres_period", {"periodType", "periodStart", "periodEndExclusive"})
        .children<&CuadreDB::movements, CuadreMovementDB>("movements", "cuadreId")
        .before_update(&_touch_revision<CuadreDB>)
        .build();
    return info;
}

// Devices linked to this one. There is no isDeleted column as in the shop tables; a withdrawn link
// is shown by revokedAt, and the row with its deviceId and key stays. Code listing active devices
// therefore has to look at revokedAt.
const TableInfo& LinkedDeviceDB::table()
{
    // Name, platform and signing key are required, so a link cannot be stored half complete.
    // lastSeenAt stays null until it is first written, which differs from a device seen at the
    // time of linking.
    static const TableInfo info = TableBuilder<LinkedDeviceDB>("linked_devices", 16)
        .column<&LinkedDeviceDB::id>("id", ColumnType::Text).primary_key()
        .column<&LinkedDeviceDB::deviceId>("deviceId", ColumnType::Text).not_null()
        .column<&LinkedDeviceDB::name>("name", ColumnType::Text).not_null()
        .column<&LinkedDeviceDB::platform>("platform", ColumnType::Text).not_null()
        .column<&LinkedDeviceDB::signingPublicKey>("signingPublicKey", ColumnType::LongText).not_null()
        .column<&LinkedDeviceDB::linkedAt>("linkedAt", ColumnType::DateTime).not_null().default_now()
        .column<&LinkedDeviceDB::lastSeenAt>("lastSeenAt", ColumnType::DateTime)
        .column<&LinkedDeviceDB::revokedAt>("revokedAt", ColumnType::DateTime)
        .column<&LinkedDeviceDB::pairingSecretRef>("pairingSecretRef", ColumnType::Text)
        .column<&LinkedDeviceDB::createdAt>("createdAt", ColumnType::DateTime).not_null().default_now()
        .column<&LinkedDeviceDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .column<&LinkedDeviceDB::revision>("revision", ColumnType::Integer).not_null().default_value(Value(std::int64_t { 1 }))
        .index("index_linked_devices_deviceId", {"deviceId"}, true)
        .before_update(&_touch_revision<LinkedDeviceDB>)
        .build();
    return info;
}

// The log of changes exchanged between devices. revision has no default here and no update hook
// changes it: it is the number the caller gives for the record concerned, not a count of edits to
// this row.
const TableInfo& SyncOperationDB::table()
{
    // The CHECK compares text with regard to case, so 'upsert' is refused. The payload and its
    // hash may be null, which leaves room for an operation that carries no content. appliedAt is
    // null until it is written, and the index serves reading one device's operations in time
    // order.
    static const TableInfo info = TableBuilder<SyncOperationDB>("sync_operations", 17)
        .column<&SyncOperationDB::operationId>("operationId", ColumnType::Text).primary_key()
        .column<&SyncOperationDB::recordType>("recordType", ColumnType::Text).not_null()
        .column<&SyncOperationDB::recordId>("recordId", ColumnType::Text).not_null()
        .column<&SyncOperationDB::kind>("kind", ColumnType::Text).not_null()
        .column<&SyncOperationDB::revision>("revision", ColumnType::Integer).not_null()
        .column<&SyncOperationDB::originDeviceId>("originDeviceId", ColumnType::Text).not_null()
        .column<&SyncOperationDB::occurredAt>("occurredAt", ColumnType::DateTime).not_null()
        .column<&SyncOperationDB::payloadJson>("payloadJson", ColumnType::LongText)
        .column<&SyncOperationDB::payloadSha256>("payloadSha256", ColumnType::Text)
        .column<&SyncOperationDB::appliedAt>("appliedAt", ColumnType::DateTime)
        .check("ck_sync_operations_kind", "kind IN ('UPSERT', 'DELETE')").index("index_sync_operations_origin_occurred", {"originDeviceId", "occurredAt"})
        .build();
    return info;
}

// How far the exchange with each peer has come, kept separately for every record type. The unique
// rule allows one row per pair, so progress is written over the existing row and not added as a
// new one.
const TableInfo& SyncStateDB::table()
{
    // The last operation and its time may be null, which lets a row exist before anything has been
    // exchanged.
    static const TableInfo info = TableBuilder<SyncStateDB>("sync_state", 18)
        .column<&SyncStateDB::id>("id", ColumnType::Text).primary_key()
        .column<&SyncStateDB::peerDeviceId>("peerDeviceId", ColumnType::Text).not_null()
        .column<&SyncStateDB::recordType>("recordType", ColumnType::Text).not_null()
        .column<&SyncStateDB::lastOperationId>("lastOperationId", ColumnType::Text)
        .column<&SyncStateDB::lastOccurredAt>("lastOccurredAt", ColumnType::DateTime)
        .column<&SyncStateDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .unique("uq_sync_state_peer_record", {"peerDeviceId", "recordType"}).index("index_sync_state_peerDeviceId", {"peerDeviceId"})
        .build();
    return info;
}

// The latest known revision of a record, whatever table the record lives in. recordType and
// recordId together are unique, because an id alone says nothing about which table it belongs to;
// for that reason there is no foreign key either.
const TableInfo& RecordRevisionDB::table()
{
    // updatedAt has neither a default nor an automatic update, unlike in most tables here, so
    // every write has to supply it. It can then carry a time that comes from elsewhere and not the
    // moment this row was written.
    static const TableInfo info = TableBuilder<RecordRevisionDB>("record_revisions", 19)
        .column<&RecordRevisionDB::id>("id", ColumnType::Text).primary_key()
        .column<&RecordRevisionDB::recordType>("recordType", ColumnType::Text).not_null()
        .column<&RecordRevisionDB::recordId>("recordId", ColumnType::Text).not_null()
        .column<&RecordRevisionDB::revision>("revision", ColumnType::Integer).not_null()
        .column<&RecordRevisionDB::originDeviceId>("originDeviceId", ColumnType::Text).not_null()
        .column<&RecordRevisionDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null()
        .column<&RecordRevisionDB::contentSha256>("contentSha256", ColumnType::Text)
        .unique("uq_record_revisions_record", {"recordType", "recordId"})
        .build();
    return info;
}

// Marks that a record was deleted, so the fact outlasts the record itself. One row per record:
// deleting the same record again has to update its tombstone, since a second one breaks the unique
// rule.
const TableInfo& TombstoneDB::table()
{
    // deletedAt has no default and must be given. expiresAt may be null, so a query for expired
    // rows that only compares dates skips those without one, because a comparison with null is
    // never true in SQL. The index is on deletedAt, not on expiresAt.
    static const TableInfo info = TableBuilder<TombstoneDB>("tombstones", 20)
        .column<&TombstoneDB::id>("id", ColumnType::Text).primary_key()
        .column<&TombstoneDB::recordType>("recordType", ColumnType::Text).not_null()
        .column<&TombstoneDB::recordId>("recordId", ColumnType::Text).not_null()
        .column<&TombstoneDB::revision>("revision", ColumnType::Integer).not_null()
        .column<&TombstoneDB::originDeviceId>("originDeviceId", ColumnType::Text).not_null()
        .column<&TombstoneDB::deletedAt>("deletedAt", ColumnType::DateTime).not_null()
        .column<&TombstoneDB::expiresAt>("expiresAt", ColumnType::DateTime)
        .unique("uq_tombstones_record", {"recordType", "recordId"}).index("index_tombstones_deletedAt", {"deletedAt"})
        .build();
    return info;
}

// Extra data for a record, kept as JSON text beside the record's own table. There is one row per
// record type and id, and payloadJson is required, so a record without extra data has no row here.
const TableInfo& PortableRecordMetadataDB::table()
{
    // Nothing here checks that the payload is valid JSON, and no foreign key removes the row with
    // its record. Both are left to the code that writes it.
    static const TableInfo info = TableBuilder<PortableRecordMetadataDB>("portable_record_metadata", 21)
        .column<&PortableRecordMetadataDB::id>("id", ColumnType::Text).primary_key()
        .column<&PortableRecordMetadataDB::recordType>("recordType", ColumnType::Text).not_null()
        .column<&PortableRecordMetadataDB::recordId>("recordId", ColumnType::Text).not_null()
        .column<&PortableRecordMetadataDB::payloadJson>("payloadJson", ColumnType::LongText).not_null()
        .column<&PortableRecordMetadataDB::updatedAt>("updatedAt", ColumnType::DateTime).not_null().default_now().update_now()
        .unique("uq_portable_metadata_record", {"recordType", "recordId"})
        .build();
    return info;
}
// clang-format on

const std::vector<const TableInfo*>& all_tables()
{
    // The order carries meaning: each entry stands at the position its table gives to
    // TableBuilder, from 0 for users to 21 for portable_record_metadata, and every referenced
    // table comes before those that refer to it, such as clientes at 1 before equipos at 4. A new
    // table needs an entry here and a matching number; without the entry, code that walks this
    // list does not see it.
    static const std::vector<const TableInfo*> tables = { &User::table(),
        &ClienteDB::table(),
        &ProductoDB::table(),
        &TelefonoDB::table(),
        &EquipoDB::table(),
        &EquipoFotoDB::table(),
        &VisualInspectionDB::table(),
        &VisualCaptureDB::table(),
        &VisualDamageMarkerDB::table(),
        &VentaDB::table(),
        &VentaItemDB::table(),
        &ClientAccountMovementDB::table(),
        &RevendedorDB::table(),
        &FacturaDB::table(),
        &CuadreDB::table(),
        &CuadreMovementDB::table(),
        &LinkedDeviceDB::table(),
        &SyncOperationDB::table(),
        &SyncStateDB::table(),
        &RecordRevisionDB::table(),
        &TombstoneDB::table(),
        &PortableRecordMetadataDB::table() };
    return tables;
}

} // namespace qor::persistence
