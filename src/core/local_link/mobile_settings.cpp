/*
 * Validates a phone's settings push and applies it to the preferences, the logo file, a state file
 * and the local user record. The push is first turned into a normalised profile, whose fingerprint
 * and revision are compared with what the state file holds for that phone. A newer revision is
 * written in a fixed order under one lock, and a failed step triggers a rollback from values
 * gathered beforehand. The state file decides whether a later push is new, duplicate or stale, so
 * it must agree with what was really applied.
 */
#include "core/local_link/mobile_settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <QImage>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/imaging/imaging.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/crypto.hpp"
#include "core/local_link/models.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/preferences/business_profile.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

namespace {

// The largest unsigned 32-bit value, 0xFFFFFFFF: four full bytes of alpha, red, green and blue.
constexpr std::int64_t MAX_ACCENT_COLOR = 4294967295;
constexpr std::size_t MAX_DISABLED_MODULES = 16;
constexpr const char* MSG_BAD_LOGO_IMAGE = "El logo no es una imagen PNG válida";

logging::Logger& applier_logger()
{
    return logging::get_logger(MOBILE_SETTINGS_LOGGER);
}

// The length is in bytes and must match exactly: with 2 and upper_letter, "US" passes while "USA"
// and "U1" fail.
bool all_of_class(std::string_view text, std::size_t exact, bool (*accept)(char))
{
    return text.size() == exact && std::all_of(text.begin(), text.end(), accept);
}

bool upper_letter(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool base64url_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_';
}

// Capitals are refused because the digest is later compared as text with the output of hex_encode.
bool lower_hex(char c)
{
    return digit(c) || (c >= 'a' && c <= 'f');
}

// Gives a field of any JSON type a text form, so a number or a missing sourceDeviceId goes on to
// the UUID check instead of failing in as_string.
std::string text_form(const json::Value* value)
{
    if (value == nullptr) {
        return {};
    }
    return value->is_string() ? value->as_string() : json::str(*value);
}

/// The logo rules for "replace": returns the decoded bytes.
Bytes validated_logo(const json::Value& value)
{
    // Length and alphabet are checked on the text first, so oversized content is refused before
    // any decoding is spent on it.
    const json::Value* png_text = value.find("logoPng");
    if (png_text == nullptr || !png_text->is_string() || png_text->as_string().empty()
        || png_text->as_string().size() > MAX_BRAND_LOGO_BASE64URL_CHARS
        || !std::all_of(png_text->as_string().begin(), png_text->as_string().end(), base64url_char)) {
        throw ValueError("Contenido base64url del logo inválido");
    }
    const json::Value* sha_text = value.find("logoSha256");
    if (sha_text == nullptr || !sha_text->is_string() || !all_of_class(sha_text->as_string(), 64, lower_hex)) {
        throw ValueError("SHA-256 del logo inválido");
    }
    // Encoding the bytes again must give back the same text, so each logo has one accepted
    // spelling. For example "QQ" and "QR" differ only in spare bits, and a lenient decoder reads
    // both as the byte "A", but only "QQ" comes back from the encoder.
    const std::string& encoded = png_text->as_string();
    Bytes png = base64url_decode(encoded);
    const std::string again = base64url_encode(png);
    if (!constant_time_equal(as_bytes(again), as_bytes(encoded))) {
        throw ValueError("Contenido base64url del logo no canónico");
    }
    // The lower bound also protects the signature comparison below, which reads
    // PNG_SIGNATURE.size() bytes from png.
    if (png.size() < PNG_SIGNATURE.size() || png.size() > MAX_BRAND_LOGO_BYTES) {
        throw ValueError("El logo supera el límite permitido");
    }
    if (!std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), png.begin())) {
        throw ValueError("El logo no tiene firma PNG");
    }
    // The digest covers the decoded PNG bytes, not their base64url text.
    const std::string actual = hex_encode(sha256(png));
    if (!constant_time_equal(as_bytes(actual), as_bytes(sha_text->as_string()))) {
        throw ValueError("El SHA-256 del logo no coincide");
    }
    return png;
}

// The shape that apply relies on: "sources" is always an object, keyed by phone id, each entry
// holding a revision and a fingerprint.
json::Value empty_state()
{
    json::Object state;
    state["schemaVersion"] = json::Value(MOBILE_SETTINGS_SCHEMA_VERSION);
    state["sources"] = json::Value::object();
    return json::Value(std::move(state));
}

// Returns -1 for a missing or unreadable revision. Accepted pushes start at 1, so such an entry
// never makes one stale or duplicate.
std::int64_t previous_revision(const json::Value& entry)
{
    const json::Value* revision = entry.find("revision");
    if (revision == nullptr) {
        return -1;
    }
    try {
        // This computer's own record, not a phone's word: a stored 7.9 counts as 7.
        if (revision->is_float() && std::isfinite(revision->as_double())) {
            const json::Value cut(std::trunc(revision->as_double()));
            return read_whole_number(&cut, "revision", std::nullopt);
        }
        return read_whole_number(revision, "revision", std::nullopt);
    } catch (const Error&) {
        return -1;
    }
}

// A file that is already gone counts as success, so removal can be repeated, also during a
// rollback.
void remove_if_present(const std::filesystem::path& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_os_error(errno, path.string());
    }
}

// The error_code overload keeps a missing path or a failed status query from throwing; both give
// nullopt. A failure while reading an existing file still propagates.
std::optional<Bytes> read_if_regular(const std::filesystem::path& path)
{
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        return std::nullopt;
    }
    return to_bytes(read_file(path));
}

/// Writes `data` to `temporary` (truncating what an earlier failed write left), forces it to disk and
/// renames it over `target`.
void write_through(const std::filesystem::path& temporary, const std::filesystem::path& target, std::string_view data)
{
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw_os_error(errno, temporary.string());
    }
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so each pass continues at the offset reached. If
    // 4096 of 10000 bytes were taken, the next call offers the remaining 5904. An interrupted call
    // is simply tried again.
    while (written < data.size()) {
        const ssize_t count = ::write(fd, data.data() + written, data.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved before close, which may itself change errno.
            const int error = errno;
            ::close(fd);
            throw_os_error(error, temporary.string());
        }
        written += static_cast<std::size_t>(count);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the target's
    // name on a file whose content was never stored.
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_os_error(error, temporary.string());
    }
    if (::close(fd) != 0) {
        throw_os_error(errno, temporary.string());
    }
    // rename replaces the target in one step, so a reader sees the old file or the new one, never
    // a part. Both paths must be on the same filesystem.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        throw_os_error(errno, target.string());
    }
}

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix)
{
    // Operator += appends to the name without a separator and keeps the extension:
    // "brand_logo.png" becomes "brand_logo.png.tmp".
    std::filesystem::path out = path;
    out += std::string(suffix);
    return out;
}

void ensure_parent(const std::filesystem::path& path)
{
    // A bare file name has no directory to create. Directories that already exist are not an error
    // for create_directories.
    if (!path.has_parent_path()) {
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        throw_os_error(error.value(), path.parent_path().string());
    }
}

} // namespace

std::string _bounded_text(const json::Value* value, std::string_view field, std::size_t limit, bool required)
{
    if (value == nullptr || !value->is_string()) {
        throw ValueError(std::string(field) + " no es texto válido");
    }
    // Spaces are stripped before measuring, and the limit counts code points, not bytes: " Café "
    // passes a limit of 4 although "Café" takes 5 bytes in UTF-8. Empty text is refused only when
    // required is set.
    std::string trimmed = text::strip(value->as_string());
    if (text::code_point_length(trimmed) > limit || (required && trimmed.empty())) {
        throw ValueError(std::string(field) + " está vacío o excede el límite");
    }
    return trimmed;
}

std::int64_t _strict_int(const json::Value* value, std::string_view field)
{
    if (value == nullptr || !value->is_integer()) {
        throw ValueError(std::string(field) + " no es un número entero válido");
    }
    // An integer too large for 64 bits is clamped to the nearest end rather than refused here,
    // which leaves the decision to the caller's range check. A fractionDigits of 10^30 becomes the
    // int64 maximum and then fails the "> 4" test.
    if (value->is_big_integer()) {
        return value->as_big_integer().digits.starts_with('-') ? std::numeric_limits<std::int64_t>::min()
                                                               : std::numeric_limits<std::int64_t>::max();
    }
    return value->as_int();
}

MobileSettingsProfile MobileSettingsProfile::from_wire(
    const json::Value& value, std::string_view authenticated_mobile_device_id)
{
    // Fields are checked in order and the first bad one throws. Nothing outside the local profile
    // is touched, so a refused push has no effect to undo.
    const json::Value* type = value.is_object() ? value.find("type") : nullptr;
    if (type == nullptr || !type->is_string() || type->as_string() != "mobileSettingsPush") {
        throw ValueError("Se esperaban los ajustes comerciales del móvil");
    }
    MobileSettingsProfile profile;
    profile.schema_version = _strict_int(value.find("schemaVersion"), "schemaVersion");
    if (profile.schema_version != MOBILE_SETTINGS_SCHEMA_VERSION) {
        throw ValueError("Versión de ajustes móviles no compatible");
    }
    profile.revision = _strict_int(value.find("revision"), "revision");
    // The big-integer test is separate because _strict_int has already clamped such a value, so
    // the range alone would depend on what MAX_REVISION is. The find result cannot be null here,
    // as _strict_int throws for a missing field.
    if (profile.revision < 1 || profile.revision > persistence::MAX_REVISION
        || value.find("revision")->is_big_integer()) {
        // Revisions the phone could not count past are refused rather than stored.
        throw ValueError("Revisión de ajustes móviles inválida");
    }
    // Both ids are normalised before they are compared, so two spellings of one UUID match. The
    // normalised form is also the key in the state file, which gives each phone a single entry.
    const std::optional<std::string> authenticated = uuid::normalize(authenticated_mobile_device_id);
    const std::optional<std::string> source = uuid::normalize(text_form(value.find("sourceDeviceId")));
    if (!authenticated || !source) {
        throw ValueError("sourceDeviceId no es un UUID válido");
    }
    if (*authenticated != *source) {
        throw ValueError("Los ajustes pertenecen a otro dispositivo móvil");
    }
    profile.source_device_id = *source;

    // Letters are raised to capitals before the class checks further down, so "co" is accepted and
    // kept as "CO".
    profile.country_iso = text::upper(_bounded_text(value.find("countryIso"), "countryIso", 2));
    profile.calling_code = _bounded_text(value.find("callingCode"), "callingCode", 4);
    profile.currency_code = text::upper(_bounded_text(value.find("currencyCode"), "currencyCode", 3));
    profile.currency_symbol = _bounded_text(value.find("currencySymbol"), "currencySymbol", 4, true);
    profile.fraction_digits = _strict_int(value.find("fractionDigits"), "fractionDigits");
    profile.accent_color_argb = _strict_int(value.find("accentColor"), "accentColor");
    if (!all_of_class(profile.country_iso, 2, upper_letter)) {
        throw ValueError("Código de país inválido");
    }
    // Digits only, without a plus sign: "57" passes and "+57" is refused.
    if (profile.calling_code.empty() || profile.calling_code.size() > 4
        || !std::all_of(profile.calling_code.begin(), profile.calling_code.end(), digit)) {
        throw ValueError("Código telefónico inválido");
    }
    if (!all_of_class(profile.currency_code, 3, upper_letter)) {
        throw ValueError("Código de moneda inválido");
    }
    if (profile.fraction_digits < 0 || profile.fraction_digits > 4) {
        throw ValueError("Precisión de moneda inválida");
    }
    if (profile.accent_color_argb < 0 || profile.accent_color_argb > MAX_ACCENT_COLOR) {
        throw ValueError("Color de acento inválido");
    }

    // The business type is optional. Without it, business_type stays unset and disabledModules is
    // not looked at.
    if (const json::Value* business = value.find("businessType")) {
        if (!business->is_string()) {
            throw ValueError("Tipo de negocio inválido");
        }
        // The text must survive the preference normaliser unchanged, so a type that it would
        // replace with another is refused instead of being silently altered.
        const std::string wanted = text::lower(text::strip(business->as_string()));
        if (wanted != preferences::normalize_business_type(*business)) {
            throw ValueError("Tipo de negocio inválido");
        }
        profile.business_type = wanted;
        const json::Value* modules = value.find("disabledModules");
        const json::Value listed = modules != nullptr ? *modules : json::Value::array();
        if (!listed.is_array() || listed.size() > MAX_DISABLED_MODULES) {
            throw ValueError("Módulos de negocio inválidos");
        }
        // A different count means that the normaliser did not keep the list entry for entry. If
        // three modules are sent and two come back, the whole push is refused.
        std::vector<std::string> normalized = preferences::normalize_disabled_modules(listed);
        if (normalized.size() != listed.size()) {
            throw ValueError("Módulos de negocio inválidos");
        }
        profile.disabled_modules = std::move(normalized);
    }

    // Logo bytes or a digest are accepted only together with "replace". A missing or null state
    // leaves logo_state unset, which apply treats like "unchanged".
    const json::Value* logo_state = value.find("logoState");
    const bool has_logo_content = value.contains("logoPng") || value.contains("logoSha256");
    if (logo_state == nullptr || logo_state->is_null()) {
        if (has_logo_content) {
            throw ValueError("El logo no declaró un estado");
        }
    } else if (logo_state->is_string()
        && (logo_state->as_string() == "remove" || logo_state->as_string() == "unchanged")) {
        if (has_logo_content) {
            throw ValueError("El estado del logo no admite contenido");
        }
        profile.logo_state = logo_state->as_string();
    } else if (logo_state->is_string() && logo_state->as_string() == "replace") {
        profile.logo_png = validated_logo(value);
        // validated_logo has already required this field to be a string, so the pointer is not
        // null.
        profile.logo_sha256 = value.find("logoSha256")->as_string();
        profile.logo_state = "replace";
    } else {
        throw ValueError("Estado de logo inválido");
    }

    // These four must be present as text but may be empty, so a phone can clear them.
    profile.store_name = _bounded_text(value.find("storeName"), "storeName", 120);
    profile.store_phone = _bounded_text(value.find("storePhone"), "storePhone", 40);
    profile.store_address = _bounded_text(value.find("storeAddress"), "storeAddress", 300);
    profile.terms = _bounded_text(value.find("terms"), "terms", 2000);
    return profile;
}

std::string MobileSettingsProfile::accent_color() const
{
    // These two business types have a fixed accent, which takes precedence over the phone's
    // colour. An unset type matches neither and uses the phone's.
    if (business_type == preferences::GENERAL_COMMERCE) {
        return "#1B8A70";
    }
    if (business_type == preferences::HYBRID) {
        return "#2B72C8";
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "#";
    // Takes four bits at a time from bit 23 down to bit 0, which leaves out the alpha byte. For
    // 0xFF3366CC the shifts 20, 16, 12, 8, 4 and 0 give 3, 3, 6, 6, C and C, hence "#3366CC".
    for (int shift = 20; shift >= 0; shift -= 4) {
        out.push_back(HEX[(accent_color_argb >> shift) & 0xF]);
    }
    return out;
}

// Built from the normalised fields, not from the received message, and optional members appear
// only when set. Since fingerprint hashes this form, adding or renaming a member changes the
// fingerprint of pushes already recorded.
json::Value MobileSettingsProfile::to_wire() const
{
    json::Object wire;
    wire["type"] = json::Value("mobileSettingsPush");
    wire["schemaVersion"] = json::Value(schema_version);
    wire["revision"] = json::Value(revision);
    wire["sourceDeviceId"] = json::Value(source_device_id);
    wire["storeName"] = json::Value(store_name);
    wire["storePhone"] = json::Value(store_phone);
    wire["storeAddress"] = json::Value(store_address);
    wire["terms"] = json::Value(terms);
    wire["countryIso"] = json::Value(country_iso);
    wire["callingCode"] = json::Value(calling_code);
    wire["currencyCode"] = json::Value(currency_code);
    wire["currencySymbol"] = json::Value(currency_symbol);
    wire["fractionDigits"] = json::Value(fraction_digits);
    wire["accentColor"] = json::Value(accent_color_argb);
    if (logo_state) {
        wire["logoState"] = json::Value(*logo_state);
        if (*logo_state == "replace") {
            // This is the logo as the phone sent it, before normalize_brand_logo, so resizing on
            // this PC has no influence on the fingerprint.
            wire["logoPng"] = json::Value(base64url_encode(logo_png.value_or(Bytes {})));
            wire["logoSha256"] = json::Value(logo_sha256.value_or(""));
        }
    }
    if (business_type) {
        wire["businessType"] = json::Value(*business_type);
        json::Array modules;
        for (const std::string& module : disabled_modules) {
            modules.emplace_back(module);
        }
        wire["disabledModules"] = json::Value(std::move(modules));
    }
    return json::Value(std::move(wire));
}

preferences::PreferenceValues MobileSettingsProfile::preference_values() const
{
    preferences::PreferenceValues values = {
        { "region_code", json::Value(country_iso) },
        { "calling_code", json::Value(calling_code) },
        { "currency_code", json::Value(currency_code) },
        { "currency_symbol", json::Value(currency_symbol) },
        { "currency_fraction_digits", json::Value(fraction_digits) },
        { "store_name", json::Value(store_name) },
        { "store_phone", json::Value(store_phone) },
        { "store_address", json::Value(store_address) },
        { "store_terms", json::Value(terms) },
        { "accent_color", json::Value(accent_color()) },
    };
    // The business keys are added only when the push names a type. They are otherwise absent from
    // the update and from its rollback.
    if (business_type) {
        json::Array modules;
        for (const std::string& module : disabled_modules) {
            modules.emplace_back(module);
        }
        values.emplace_back("business_type", json::Value(*business_type));
        values.emplace_back("business_type_configured", json::Value(true));
        values.emplace_back("business_disabled_modules", json::Value(std::move(modules)));
    }
    return values;
}

std::string MobileSettingsProfile::fingerprint() const
{
    // Two pushes that differ only in details removed by from_wire, such as spaces around the store
    // name, get the same fingerprint.
    return hex_encode(sha256(as_bytes(canonical_json_bytes(to_wire()))));
}

MobileSettingsApplyResult::MobileSettingsApplyResult(
    std::string type, MobileSettingsProfile applied_profile, std::vector<std::string> changed)
    : result_type(std::move(type))
    , profile(std::move(applied_profile))
    , changed_preferences(std::move(changed))
{
    // Refuses an unknown result type at construction, before it could be written into an answer.
    if (std::find(MOBILE_SETTINGS_RESULT_TYPES.begin(), MOBILE_SETTINGS_RESULT_TYPES.end(), result_type)
        == MOBILE_SETTINGS_RESULT_TYPES.end()) {
        throw ValueError("Resultado de ajustes móviles inválido");
    }
}

json::Value MobileSettingsApplyResult::to_wire() const
{
    json::Object wire;
    wire["type"] = json::Value(result_type);
    // Repeats the push's own revision, also for stale and duplicate results. This matches
    // apply_mobile_settings, which requires the revision of the request.
    wire["revision"] = json::Value(profile.revision);
    return json::Value(std::move(wire));
}

MobileProfileUpdate to_profile_update(const MobileSettingsApplyResult& result)
{
    MobileProfileUpdate update;
    update.result_type = result.result_type;
    update.store_name = result.profile.store_name;
    update.store_address = result.profile.store_address;
    update.store_phone = result.profile.store_phone;
    update.changed_preferences = result.changed_preferences;
    return update;
}

Bytes normalize_brand_logo(const Bytes& png)
{
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    try {
        if (imaging::sniff_format(bytes) != imaging::ImageFormat::Png) {
            throw imaging::ImageError(MSG_BAD_LOGO_IMAGE);
        }
        // The picture is decoded once with its stored orientation applied and once without. If the
        // two differ, the file relies on an orientation mark. Such a logo, or one with a side over
        // the limit, is encoded anew from the upright picture; otherwise the original bytes are
        // returned unchanged. Both decodes keep the same pixel limit.
        imaging::DecodeOptions upright;
        upright.max_pixels = MAX_BRAND_LOGO_PIXELS;
        const QImage picture = imaging::decode(bytes, upright);
        imaging::DecodeOptions as_stored = upright;
        as_stored.apply_orientation = false;
        const bool turned = imaging::decode(bytes, as_stored) != picture;
        const bool too_large = picture.width() > MAX_BRAND_LOGO_SIDE || picture.height() > MAX_BRAND_LOGO_SIDE;
        if (!turned && !too_large) {
            return png;
        }
        return to_bytes(
            imaging::encode_png(imaging::downscale_to_fit(picture, MAX_BRAND_LOGO_SIDE, MAX_BRAND_LOGO_SIDE)));
    } catch (const imaging::ImageError& error) {
        // Callers see a bad image as a ValueError, like the other faults in a push, with the
        // decoder's text as detail.
        throw ValueError(MSG_BAD_LOGO_IMAGE, error.what());
    }
}

void _write_local_user_profile(const persistence::SessionFactory& sessions, const MobileSettingsProfile& profile)
{
    persistence::Session session = sessions();
    try {
        // The user with the lowest id receives the store data. When the table has no user, one is
        // created with id 1 and role admin.
        std::shared_ptr<persistence::User> user =
            session.query<persistence::User>().order_by(persistence::asc(persistence::col("id"))).first();
        if (!user) {
            persistence::User fresh;
            fresh.id = 1;
            fresh.username = "Administrador local";
            fresh.hashed_password = "";
            fresh.role = "admin";
            fresh.is_active = true;
            user = session.add(std::move(fresh));
        }
        // A user created above and these fields share one commit, so a failure stores neither. The
        // exception is passed on so that apply can undo its own steps.
        user->store_name = profile.store_name;
        user->store_phone = profile.store_phone;
        user->store_address = profile.store_address;
        session.commit();
    } catch (...) {
        session.rollback();
        throw;
    }
}

MobileSettingsApplier::MobileSettingsApplier(std::shared_ptr<preferences::PreferenceStore> preferences,
    persistence::SessionFactory sessions,
    std::filesystem::path state_path,
    std::filesystem::path logo_path,
    UserProfileWriter user_profile_writer)
    : m_preferences(std::move(preferences))
    , m_state_path(std::move(state_path))
    , m_logo_path(std::move(logo_path))
    , m_user_profile_writer(std::move(user_profile_writer))
{
    // Each argument left empty gets a default: a new preference store, paths under the user data
    // folder, and a writer for the local database.
    if (!m_preferences) {
        m_preferences = std::make_shared<preferences::PreferenceStore>();
    }
    if (m_state_path.empty()) {
        m_state_path = config::get_user_data_path({ "LocalLink", "mobile_settings_state.json" });
    }
    if (m_logo_path.empty()) {
        m_logo_path = config::get_user_data_path({ "branding", "brand_logo.png" });
    }
    if (!m_user_profile_writer) {
        // The session factory is captured by copy, because the writer is called long after this
        // constructor's parameter is gone.
        m_user_profile_writer = [sessions](const MobileSettingsProfile& profile) {
            _write_local_user_profile(sessions, profile);
        };
    }
}

json::Value MobileSettingsApplier::_read_state() const
{
    std::string content;
    // Each failure to read or understand the file ends in an empty state instead of an exception,
    // so callers always get an object with "sources". Of these cases only a path that is not a
    // regular file is logged here.
    try {
        content = read_file(m_state_path);
    } catch (const NotRegularFileError& e) {
        applier_logger().warning("Estado de ajustes móviles omitido: %s", e.what());
        return empty_state();
    } catch (const OSError&) {
        return empty_state();
    } catch (const ValueError&) {
        return empty_state();
    }
    if (!text::is_valid_utf8(content)) {
        return empty_state();
    }
    json::Value parsed;
    try {
        parsed = json::parse(content);
    } catch (const std::exception&) {
        return empty_state();
    }
    const json::Value* version = parsed.is_object() ? parsed.find("schemaVersion") : nullptr;
    const json::Value* sources = parsed.is_object() ? parsed.find("sources") : nullptr;
    // Compared as a number, so both 1 and 1.0 are accepted as the version.
    if (version == nullptr || !version->is_number() || version->as_double() != 1.0 || sources == nullptr
        || !sources->is_object()) {
        return empty_state();
    }
    // Only "sources" is carried over. Other top-level keys are dropped, and apply sets
    // activeSourceDeviceId again before writing.
    json::Value state = empty_state();
    state["sources"] = *sources;
    return state;
}

void MobileSettingsApplier::_write_state(const json::Value& value) const
{
    ensure_parent(m_state_path);
    // Replaced whole or not at all: the file is every phone's last applied revision, and losing it would
    // let an older push in again.
    atomic_write(m_state_path, json::pretty(value, 2));
    // An older writer renamed a fixed ".tmp" beside the file and left it behind when that failed.
    std::error_code ignored;
    std::filesystem::remove(with_suffix(m_state_path, ".tmp"), ignored);
}

void MobileSettingsApplier::_write_logo(const Bytes& value) const
{
    ensure_parent(m_logo_path);
    // The temporary file sits beside the logo so that the rename stays within one directory. On
    // failure it is deleted, and since the target changes only through that rename, the earlier
    // logo remains.
    const std::filesystem::path temporary = with_suffix(m_logo_path, ".tmp");
    try {
        write_through(
            temporary, m_logo_path, std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

MobileSettingsApplyResult MobileSettingsApplier::apply(
    const json::Value& value, std::string_view authenticated_mobile_device_id)
{
    // Parsing uses no shared state and runs before the lock. The lock then covers reading the
    // state, comparing and writing, so two pushes cannot both be judged against the same old
    // revision.
    MobileSettingsProfile profile = MobileSettingsProfile::from_wire(value, authenticated_mobile_device_id);
    std::lock_guard lock(m_lock);

    const json::Value previous_state = _read_state();
    const json::Value* entry = previous_state.at("sources").find(profile.source_device_id);
    if (entry != nullptr && entry->is_object()) {
        const std::int64_t previous = previous_revision(*entry);
        // With revision 7 stored, a push of 5 is stale, 7 with the same fingerprint is a
        // duplicate, 7 with other content is stale, and 8 is applied. Stale and duplicate pushes
        // return before anything is written.
        if (profile.revision < previous) {
            return MobileSettingsApplyResult(std::string(MOBILE_SETTINGS_STALE), std::move(profile));
        }
        if (profile.revision == previous) {
            const std::optional<std::string> stored = json::get_string(*entry, "fingerprint");
            // Computed before the return statement moves the profile away.
            const bool same = stored && *stored == profile.fingerprint();
            return MobileSettingsApplyResult(
                std::string(same ? MOBILE_SETTINGS_DUPLICATE : MOBILE_SETTINGS_STALE), std::move(profile));
        }
    }

    preferences::PreferenceValues values = profile.preference_values();
    const std::string logo_state = profile.logo_state.value_or("unchanged");
    if (logo_state == "replace") {
        // The preference holds the path of this applier's own logo file, which stays the same from
        // one logo to the next.
        values.emplace_back("brand_logo_path", json::Value(m_logo_path.string()));
    } else if (logo_state == "remove") {
        values.emplace_back("brand_logo_path", json::Value(""));
    }
    // Records the current value of exactly the keys about to be written, and must therefore run
    // before the update. The rollback writes this list back.
    preferences::PreferenceValues remembered;
    for (const auto& [key, ignored] : values) {
        remembered.emplace_back(key, m_preferences->get(key));
    }

    std::error_code ignored_error;
    // Tells the rollback whether to write the previous state again or to delete a file that did
    // not exist before.
    const bool state_existed = std::filesystem::is_regular_file(m_state_path, ignored_error);
    json::Value next_state = previous_state;
    json::Object source;
    source["revision"] = json::Value(profile.revision);
    source["fingerprint"] = json::Value(profile.fingerprint());
    // next_state starts as a copy, so only this phone's entry is replaced and the other phones
    // keep their revisions.
    next_state["sources"][profile.source_device_id] = json::Value(std::move(source));
    next_state["activeSourceDeviceId"] = json::Value(profile.source_device_id);

    // The old logo is held in memory because the write step below replaces or deletes the file.
    const std::optional<Bytes> previous_logo = read_if_regular(m_logo_path);
    std::optional<Bytes> new_logo;
    if (logo_state == "replace") {
        // Done before the try block, so a logo that cannot be decoded ends the push while there is
        // still nothing to restore.
        new_logo = normalize_brand_logo(profile.logo_png.value_or(Bytes {}));
    }

    preferences::PreferenceValues changed;
    bool state_written = false;
    try {
        // The order matters for the rollback. The state is written only after the logo and
        // preferences succeeded, and state_written is set only once that write returned. The user
        // record comes last: the default writer rolls back its own session on failure, and no
        // later write could force it to be undone.
        if (logo_state == "replace") {
            _write_logo(*new_logo);
        } else if (logo_state == "remove") {
            remove_if_present(m_logo_path);
        }
        changed = m_preferences->update(values, true, false);
        _write_state(next_state);
        state_written = true;
        m_user_profile_writer(profile);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        applier_logger().exception(
            "Mobile settings apply failed, restoring | source_device_id=%s", profile.source_device_id);
        // Every restoring step runs, the state first: however the rollback ends, this push is never
        // recorded as applied. The first restoring error, if any, replaces the write step's.
        std::exception_ptr restore_failure;
        const auto restore = [&restore_failure](const std::function<void()>& step) {
            try {
                step();
            } catch (...) {
                applier_logger().exception("Mobile settings rollback step failed");
                if (!restore_failure) {
                    restore_failure = std::current_exception();
                }
            }
        };
        restore([&] {
            // Until this push's state is written, the file is the previous one, untouched (it is only
            // ever replaced whole). The state is never deleted to undo a push: every phone's last
            // revision would be forgotten and older pushes applied again. Only a file that this push
            // created goes.
            if (!state_written) {
                return;
            }
            if (state_existed) {
                // Puts back the sources that were read under the same lock, so this phone's
                // earlier revision counts again and the push can be sent once more.
                _write_state(previous_state);
            } else {
                remove_if_present(m_state_path);
            }
        });
        restore([&] { (void)m_preferences->update(remembered, true, false); });
        restore([&] {
            // Runs for each logo state, even when the push left the logo alone. Then it writes the
            // same bytes again, or finds no file to remove, which is not an error.
            if (previous_logo) {
                _write_logo(*previous_logo);
            } else {
                remove_if_present(m_logo_path);
            }
        });
        std::rethrow_exception(restore_failure ? restore_failure : failure);
    }

    // Only the keys reported by the preference update are passed on. Stale and duplicate results
    // are built without such a list.
    std::vector<std::string> changed_keys;
    for (const auto& [key, ignored] : changed) {
        changed_keys.push_back(key);
    }
    return MobileSettingsApplyResult(std::string(MOBILE_SETTINGS_APPLIED), std::move(profile), std::move(changed_keys));
}

} // namespace qor::local_link
