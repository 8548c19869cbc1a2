#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/preferences/client_storage.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

/// The per-computer preferences: one JSON file of known keys, each value coerced by its key's rule,
/// guarded by one re-entrant lock, with listeners told of every change.
namespace qor::preferences {

/// How a key's values are coerced (see `coerce_preference`).
enum class PreferenceKind
{
    Text, // text form; null is ""; nothing trimmed
    Integer, // read as a float, truncated, clamped to the key's range when it has one
    Decimal, // read as a float, raised to at least 0.0
    Boolean, // loose truth of texts ("sí", "on", ...), else the value's truth
    Colour, // "#" and six hexadecimal digits, upper-cased
    Language, // normalize_language
    Region, // two letters A to Z, upper-cased
    CallingCode, // one to four digits
    BusinessType, // normalize_business_type
    ModuleList, // normalize_disabled_modules
    Theme // "light" or "dark"
};

/// An empty list as a default value.
struct EmptyList
{
    constexpr bool operator==(const EmptyList&) const = default;
};

using DefaultValue = std::variant<bool, std::int64_t, double, std::string_view, EmptyList>;

/// One known preference key with its default (already in its coerced form) and its rule.
struct PreferenceDefinition
{
    std::string_view key;
    PreferenceKind kind;
    DefaultValue default_value;
    std::optional<std::int64_t> minimum = std::nullopt; // Integer keys only
    std::optional<std::int64_t> maximum = std::nullopt;
};

/// The store's table holds 40 keys; 39 are known and listed below, the fortieth is not known yet and
/// becomes one more row when it is.
inline constexpr std::size_t PREFERENCE_KEY_COUNT = 40;
inline constexpr std::size_t KNOWN_PREFERENCE_KEY_COUNT = 39;

// clang-format off
inline constexpr std::array<PreferenceDefinition, KNOWN_PREFERENCE_KEY_COUNT> DEFAULT_PREFERENCES {{
    {"language", PreferenceKind::Language, std::string_view("es")},
    {"theme_mode", PreferenceKind::Theme, std::string_view("dark")},
    {"accent_color", PreferenceKind::Colour, std::string_view("#2863B8")},
    {"reduce_motion", PreferenceKind::Boolean, false},
    {"region_code", PreferenceKind::Region, std::string_view("DO")},
    {"calling_code", PreferenceKind::CallingCode, std::string_view("1")},
    {"currency_code", PreferenceKind::Text, std::string_view("DOP")},
    {"currency_symbol", PreferenceKind::Text, std::string_view("$")},
    {"currency_fraction_digits", PreferenceKind::Integer, std::int64_t {0}, 0, 4},
    {"store_name", PreferenceKind::Text, std::string_view("Mi negocio")},
    {"store_phone", PreferenceKind::Text, std::string_view("")},
    {"store_address", PreferenceKind::Text, std::string_view("")},
    {"store_terms", PreferenceKind::Text, std::string_view("")},
    {"business_type", PreferenceKind::BusinessType, std::string_view("hybrid")},
    {"business_type_configured", PreferenceKind::Boolean, false},
    {"business_disabled_modules", PreferenceKind::ModuleList, EmptyList {}},
    {"brand_logo_path", PreferenceKind::Text, std::string_view("")},
    {"invoice_store_name", PreferenceKind::Text, std::string_view("")},
    {"invoice_store_address", PreferenceKind::Text, std::string_view("")},
    {"invoice_store_phone", PreferenceKind::Text, std::string_view("")},
    {"invoice_terms", PreferenceKind::Text, std::string_view("")},
    {"invoice_logo_path", PreferenceKind::Text, std::string_view("")},
    {"invoice_header_font_pt", PreferenceKind::Integer, std::int64_t {12}, 8, 24},
    {"invoice_body_font_pt", PreferenceKind::Integer, std::int64_t {10}, 8, 16},
    {"invoice_logo_width_px", PreferenceKind::Integer, std::int64_t {100}, 40, 240},
    {"printer_name", PreferenceKind::Text, std::string_view("")},
    {"receipt_paper_mm", PreferenceKind::Integer, std::int64_t {80}},
    {"receipt_logo_width_percent", PreferenceKind::Integer, std::int64_t {55}, 20, 95},
    {"receipt_manual_cut", PreferenceKind::Boolean, false},
    {"receipt_feed_gap_mm", PreferenceKind::Decimal, 0.0},
    {"label_profile", PreferenceKind::Text, std::string_view("50x30")},
    {"label_width_mm", PreferenceKind::Decimal, 50.0},
    {"label_height_mm", PreferenceKind::Decimal, 30.0},
    {"label_gap_mm", PreferenceKind::Decimal, 2.0},
    {"label_manual_cut", PreferenceKind::Boolean, true},
    {"assistant_name", PreferenceKind::Text, std::string_view("QOR Bot")},
    {"assistant_voice_enabled", PreferenceKind::Boolean, true},
    {"assistant_voice_id", PreferenceKind::Integer, std::int64_t {0}},
    {"assistant_voice_rate", PreferenceKind::Integer, std::int64_t {165}, 80, 300},
}};
// clang-format on

/// The row of a known key, or nullptr.
[[nodiscard]] const PreferenceDefinition* find_preference(std::string_view key) noexcept;

/// A key's default as a JSON value (a fresh copy).
[[nodiscard]] json::Value default_value(const PreferenceDefinition& definition);

/// Every known key with its default.
[[nodiscard]] json::Object default_preferences();

/// Coerces a value from any source by the key's rule; a value that cannot be converted or fails the
/// rule gives the key's default. Throws KeyError for a key outside the table.
[[nodiscard]] json::Value coerce_preference(std::string_view key, const json::Value& value);

/// Key and value pairs in a meaningful order (the order of an update's argument and of its result).
using PreferenceValues = std::vector<std::pair<std::string, json::Value>>;

/// The members of a JSON object as update values (in key order).
[[nodiscard]] PreferenceValues to_preference_values(const json::Object& values);

/// Called after a change with the changed keys (in update order) and a snapshot of all values.
using PreferenceListener = std::function<void(const PreferenceValues& changed, const json::Object& snapshot)>;

/// The preference store over one JSON file. Values start as the defaults; the file's known keys are
/// read through the coercion (a lone surrogate escape in a text reads as U+FFFD, so that every value
/// read can be written again); a missing, unreadable or malformed file leaves the defaults. A file that
/// exists but cannot be used is logged and kept, renamed "settings.json.bad-<UTC time>" (the `clock`
/// gives the time), just before the first write replaces it. Every method may be called from any thread.
class PreferenceStore
{
public:
    /// The file "preferences/settings.json" of the data directory. Throws OSError when the data
    /// directory cannot be resolved or created.
    PreferenceStore();
    explicit PreferenceStore(std::filesystem::path file, const Clock& clock = SystemClock::instance());
    virtual ~PreferenceStore();
    PreferenceStore(const PreferenceStore&) = delete;
    PreferenceStore& operator=(const PreferenceStore&) = delete;

    [[nodiscard]] static std::filesystem::path default_path();

    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return m_path;
    }

    /// A copy of the value of a known key (always held); `fallback` for any other key.
    [[nodiscard]] json::Value get(std::string_view key, const json::Value& fallback = nullptr) const;

    /// A copy of all values, every known key present.
    [[nodiscard]] json::Object snapshot() const;

    /// Coerces and stores the values of known keys (others are skipped); when at least one value
    /// changed and `persist` is set, rewrites the file once, atomically, then calls the listeners on
    /// this thread, in subscription order, outside the lock (their errors are ignored). Returns the
    /// changed keys with their new values, in the order of `values`; empty when nothing changed, in which
    /// case nothing is written or announced. A failed file write throws the OSError to the caller with
    /// the new values already held and no listener called. `notify_page` is used by the page-bound store.
    virtual PreferenceValues update(const PreferenceValues& values, bool persist = true, bool notify_page = true);

    /// `update` of one key.
    PreferenceValues set(std::string_view key, const json::Value& value, bool persist = true, bool notify_page = true);

    /// Adds a listener; the returned function removes it again (harmless to call twice or after the store
    /// is gone).
    [[nodiscard]] std::function<void()> subscribe(PreferenceListener listener);

protected:
    /// True when the file read at construction held the key.
    [[nodiscard]] bool key_in_file(std::string_view key) const;

private:
    struct Shared;

    void load();
    void write_file_locked();
    void keep_unusable_file_locked();

    std::filesystem::path m_path;
    const Clock& m_clock;
    std::shared_ptr<Shared> m_shared;
    std::set<std::string, std::less<>> m_keys_in_file;
};

/// A client-storage key kept equal to a preference.
struct MirrorKey
{
    std::string_view storage_key;
    std::string_view preference_key;
};

/// The legacy client-storage keys counted 16; these 12 are known.
inline constexpr std::size_t LEGACY_MIRROR_KEY_COUNT = 16;

inline constexpr std::array<MirrorKey, 12> MIRROR_KEYS { {
    { "cfg_language", "language" },
    { "cfg_currency_symbol", "currency_symbol" },
    { "cfg_currency_code", "currency_code" },
    { "velto_theme_mode", "theme_mode" },
    { "velto_accent_color", "accent_color" },
    { "velto_reduce_motion", "reduce_motion" },
    { "selected_printer", "printer_name" },
    { "cfg_logo_path", "invoice_logo_path" },
    { "cfg_font_header", "invoice_header_font_pt" },
    { "cfg_font_body", "invoice_body_font_pt" },
    { "cfg_logo_size", "invoice_logo_width_px" },
    { "cfg_terms", "invoice_terms" },
} };

/// The mirror key of a preference, or an empty view.
[[nodiscard]] std::string_view mirror_key_for(std::string_view preference_key) noexcept;

/// Called after a change made with `notify_page`; the window installs and clears it.
using PageCallback = std::function<void(const PreferenceValues& changed, const json::Object& snapshot)>;

/// The window's preference store: the plain store bound to the window's client storage. At binding it
/// takes over, once, each legacy mirror value that is present and not empty while the preference file
/// lacks that key, then writes the mirrors that differ from the store, all in one `set_many` (a failure
/// is logged). Each update that changes something writes the changed keys' mirrors (value unchanged in
/// type, one write per key; a failed write is logged and the others go on) and, with `notify_page`, calls
/// the page callback (its error is ignored); then, if a mirror could not be written, throws OSError
/// "No se pudieron guardar las preferencias de la ventana" (the cause names the mirror key), the values
/// held and saved in the preference file all the same.
class PagePreferenceStore : public PreferenceStore
{
public:
    explicit PagePreferenceStore(ClientStorage& storage);
    PagePreferenceStore(std::filesystem::path file, ClientStorage& storage);

    PreferenceValues update(const PreferenceValues& values, bool persist = true, bool notify_page = true) override;

    /// Installs the page callback; an empty function removes it.
    void set_page_callback(PageCallback callback);

private:
    void bind();
    /// False when the write failed (logged).
    bool write_mirror(std::string_view storage_key, const json::Value& value);

    ClientStorage& m_storage;
    std::mutex m_mirror_mutex;
    mutable std::mutex m_callback_mutex;
    PageCallback m_page_callback;
};

} // namespace qor::preferences
