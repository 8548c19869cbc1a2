#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_link/access_contracts.hpp"
#include "core/persistence/session.hpp"
#include "core/preferences/store.hpp"
#include "core/support/bytes.hpp"
#include "core/support/json.hpp"

/// The shop settings a linked phone pushes (store identity, region, currency, accent colour, logo,
/// business profile): their validation and their application to this computer.
namespace qor::local_link {

inline constexpr std::int64_t MOBILE_SETTINGS_SCHEMA_VERSION = 1;
inline constexpr std::string_view MOBILE_SETTINGS_APPLIED = "mobileSettingsApplied";
inline constexpr std::string_view MOBILE_SETTINGS_DUPLICATE = "mobileSettingsDuplicate";
inline constexpr std::string_view MOBILE_SETTINGS_STALE = "mobileSettingsStale";
inline constexpr std::array<std::string_view, 3> MOBILE_SETTINGS_RESULT_TYPES {
    MOBILE_SETTINGS_APPLIED, MOBILE_SETTINGS_DUPLICATE, MOBILE_SETTINGS_STALE
};
/// Largest decoded logo, and the longest "logoPng" text that can hold it.
inline constexpr std::size_t MAX_BRAND_LOGO_BYTES = 3145728;
inline constexpr std::size_t MAX_BRAND_LOGO_BASE64URL_CHARS = ((MAX_BRAND_LOGO_BYTES + 2) / 3) * 4;
inline constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE { 0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A };
/// A logo wider or taller than this is scaled down (Lanczos) before it is stored; printing, documents
/// and the dashboard never need more.
inline constexpr int MAX_BRAND_LOGO_SIDE = 1024;
/// A logo whose header declares more pixels than this is refused before it is decoded.
inline constexpr std::int64_t MAX_BRAND_LOGO_PIXELS = 16'777'216;

inline constexpr std::string_view MOBILE_SETTINGS_LOGGER = "qor_rarorive.local_link.mobile_settings";

/// The validated settings of one push. Every profile the system handles comes from `from_wire`.
struct MobileSettingsProfile
{
    std::int64_t schema_version = MOBILE_SETTINGS_SCHEMA_VERSION;
    std::int64_t revision = 0;
    std::string source_device_id; // canonical UUID
    std::string store_name;
    std::string store_phone;
    std::string store_address;
    std::string terms;
    std::string country_iso;
    std::string calling_code;
    std::string currency_code;
    std::string currency_symbol;
    std::int64_t fraction_digits = 0;
    std::int64_t accent_color_argb = 0; // 0 to 4294967295
    std::optional<std::string> logo_state; // "replace", "remove", "unchanged" or absent
    std::optional<Bytes> logo_png; // only with "replace"
    std::optional<std::string> logo_sha256; // only with "replace"
    std::optional<std::string> business_type;
    std::vector<std::string> disabled_modules; // sorted; empty without a business type

    /// Validates a push that arrived over the channel of `authenticated_mobile_device_id`. Throws
    /// ValueError with the first failing rule's sentence; no side effect.
    [[nodiscard]] static MobileSettingsProfile from_wire(
        const json::Value& value, std::string_view authenticated_mobile_device_id);
    /// "#" and six upper-case hexadecimal digits: the business type's colour, else the phone's colour
    /// without its alpha byte.
    [[nodiscard]] std::string accent_color() const;
    /// The profile as a "mobileSettingsPush" object.
    [[nodiscard]] json::Value to_wire() const;
    /// Preference key to value, in the fixed order (the business keys only with a business type).
    [[nodiscard]] preferences::PreferenceValues preference_values() const;
    /// Lower-case hexadecimal SHA-256 of the canonical JSON of `to_wire()`.
    [[nodiscard]] std::string fingerprint() const;
    bool operator==(const MobileSettingsProfile&) const = default;
};

/// What became of one push.
struct MobileSettingsApplyResult
{
    /// Throws ValueError "Resultado de ajustes móviles inválido" for a type outside the three.
    MobileSettingsApplyResult(
        std::string result_type, MobileSettingsProfile profile, std::vector<std::string> changed = {});

    std::string result_type;
    MobileSettingsProfile profile;
    /// Preference keys whose stored value the apply changed (already written, the page not told).
    std::vector<std::string> changed_preferences;

    /// {"type", "revision"}.
    [[nodiscard]] json::Value to_wire() const;
};

/// The result as the access gate takes it (the store identity copied onto the local user).
[[nodiscard]] MobileProfileUpdate to_profile_update(const MobileSettingsApplyResult& result);

/// The trimmed text of a wire member: "<field> no es texto válido" unless it is text, "<field> está
/// vacío o excede el límite" when longer than `limit` code points (or empty while `required`).
[[nodiscard]] std::string _bounded_text(
    const json::Value* value, std::string_view field, std::size_t limit, bool required = false);
/// "<field> no es un número entero válido" unless the member is an integer (not a boolean). Integers
/// beyond 64 bits come back saturated, so every range rule still refuses them.
[[nodiscard]] std::int64_t _strict_int(const json::Value* value, std::string_view field);

/// Writes the store identity of a profile into the shop's local user (the first `users` row, made as
/// user 1 "Administrador local" when the table is empty).
using UserProfileWriter = std::function<void(const MobileSettingsProfile&)>;

/// The default writer: one session from `sessions`, rolled back on any error, always closed.
void _write_local_user_profile(const persistence::SessionFactory& sessions, const MobileSettingsProfile& profile);

/// Carries pushes into this computer's state: the logo file, the preferences (never telling the page:
/// the caller does, once, after the whole push), the per-phone revision state and the local user. The
/// revision and fingerprint of the last push applied from each phone make a repeated push a duplicate
/// and an older one stale, across restarts. A failed write puts back what was written and the error
/// reaches the caller. `apply` is serialised by one lock taken before the preference store's own.
class MobileSettingsApplier
{
public:
    /// `preferences` nullptr: a new store over the default file. Empty paths: "LocalLink/
    /// mobile_settings_state.json" and "branding/brand_logo.png" in the data directory (their folders are
    /// made now; no file is touched). An empty `user_profile_writer`: `_write_local_user_profile`.
    MobileSettingsApplier(std::shared_ptr<preferences::PreferenceStore> preferences,
        persistence::SessionFactory sessions,
        std::filesystem::path state_path = {},
        std::filesystem::path logo_path = {},
        UserProfileWriter user_profile_writer = {});
    MobileSettingsApplier(const MobileSettingsApplier&) = delete;
    MobileSettingsApplier& operator=(const MobileSettingsApplier&) = delete;

    /// Validates (outside the lock) and applies one push from the phone the channel is authenticated
    /// for. Throws the profile's ValueError; ValueError "El logo no es una imagen PNG válida" for a logo
    /// that does not decode (nothing written); after the rollback, the error of a write step.
    MobileSettingsApplyResult apply(const json::Value& value, std::string_view authenticated_mobile_device_id);

    [[nodiscard]] const std::shared_ptr<preferences::PreferenceStore>& preferences() const noexcept
    {
        return m_preferences;
    }
    [[nodiscard]] const std::filesystem::path& state_path() const noexcept
    {
        return m_state_path;
    }
    [[nodiscard]] const std::filesystem::path& logo_path() const noexcept
    {
        return m_logo_path;
    }

    /// The state as stored: {"schemaVersion": 1, "sources": {...}}; a missing, unreadable, non-UTF-8 or
    /// malformed file gives the empty state.
    [[nodiscard]] json::Value _read_state() const;
    /// Replaces the state file (through "<state>.tmp", which a failed write leaves for the next to reuse).
    void _write_state(const json::Value& value) const;
    /// Replaces the logo file (through "<logo>.tmp", removed on failure).
    void _write_logo(const Bytes& value) const;

private:
    std::shared_ptr<preferences::PreferenceStore> m_preferences;
    std::filesystem::path m_state_path;
    std::filesystem::path m_logo_path;
    UserProfileWriter m_user_profile_writer;
    std::recursive_mutex m_lock;
};

/// The logo as it is stored: the phone's PNG unchanged when it decodes and needs nothing, else the
/// upright picture scaled to fit MAX_BRAND_LOGO_SIDE, as PNG. Throws ValueError "El logo no es una
/// imagen PNG válida" (the header's size is checked before any pixel is decoded).
[[nodiscard]] Bytes normalize_brand_logo(const Bytes& png);

} // namespace qor::local_link
