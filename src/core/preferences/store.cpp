#include "core/preferences/store.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/preferences/business_profile.hpp"
#include "core/preferences/locales.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::preferences {

namespace {

constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 4 * 1024 * 1024;
constexpr std::string_view MSG_MIRROR_NOT_SAVED = "No se pudieron guardar las preferencias de la ventana";

logging::Logger& logger()
{
    return logging::get_logger("qor_rarorive.preferences");
}

bool is_hex_digit(char c) noexcept
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ascii_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

std::optional<json::Value> coerce_integer(const PreferenceDefinition& definition, const json::Value& value)
{
    if (value.is_int()) {
        auto number = value.as_int();
        if (definition.minimum) {
            number = std::max(number, *definition.minimum);
        }
        if (definition.maximum) {
            number = std::min(number, *definition.maximum);
        }
        return json::Value(number);
    }
    const auto number = loose::to_float(value);
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    double whole = std::trunc(*number);
    if (definition.minimum) {
        whole = std::max(whole, static_cast<double>(*definition.minimum));
    }
    if (definition.maximum) {
        whole = std::min(whole, static_cast<double>(*definition.maximum));
    }
    // Beyond what an int64 holds the value cannot be kept as an integer.
    constexpr double LIMIT = 9223372036854775808.0; // 2^63
    if (whole >= LIMIT || whole < -LIMIT) {
        return std::nullopt;
    }
    return json::Value(static_cast<std::int64_t>(whole));
}

std::optional<json::Value> coerce_decimal(const json::Value& value)
{
    const auto number = loose::to_float(value);
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    // std::max keeps -0.0 as it is; the stored value must read as 0.0.
    return json::Value(*number > 0.0 ? *number : 0.0);
}

bool coerce_boolean(const json::Value& value)
{
    if (value.is_string()) {
        return text::truthy_text(value.as_string());
    }
    return value.truthy();
}

std::optional<json::Value> coerce_colour(const json::Value& value)
{
    const auto colour = text::strip(loose::text_form(value));
    if (colour.size() != 7 || colour.front() != '#'
        || !std::all_of(colour.begin() + 1, colour.end(), [](char c) { return is_hex_digit(c); })) {
        return std::nullopt;
    }
    return json::Value(text::upper(colour));
}

std::optional<json::Value> coerce_region(const json::Value& value)
{
    const auto code = text::upper(text::strip(loose::text_form(value)));
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return std::nullopt;
    }
    return json::Value(code);
}

std::optional<json::Value> coerce_calling_code(const json::Value& value)
{
    const auto code = text::strip(loose::text_form(value));
    if (code.empty() || code.size() > 4 || !std::all_of(code.begin(), code.end(), is_ascii_digit)) {
        return std::nullopt;
    }
    return json::Value(code);
}

std::optional<json::Value> coerce_by_kind(const PreferenceDefinition& definition, const json::Value& value)
{
    switch (definition.kind) {
    case PreferenceKind::Text:
        return json::Value(loose::text_form(value));
    case PreferenceKind::Integer:
        return coerce_integer(definition, value);
    case PreferenceKind::Decimal:
        return coerce_decimal(value);
    case PreferenceKind::Boolean:
        return json::Value(coerce_boolean(value));
    case PreferenceKind::Colour:
        return coerce_colour(value);
    case PreferenceKind::Language:
        return json::Value(normalize_language(value));
    case PreferenceKind::Region:
        return coerce_region(value);
    case PreferenceKind::CallingCode:
        return coerce_calling_code(value);
    case PreferenceKind::BusinessType:
        return json::Value(normalize_business_type(value));
    case PreferenceKind::ModuleList: {
        json::Array modules;
        for (auto& name : normalize_disabled_modules(value)) {
            modules.emplace_back(std::move(name));
        }
        return json::Value(std::move(modules));
    }
    case PreferenceKind::Theme:
        return json::Value(text::lower(text::strip(loose::text_form(value))) == "light" ? "light" : "dark");
    }
    return std::nullopt;
}

/// Coerced values of one key share one kind; comparing the kind as well keeps 1 and 1.0 (equal as
/// numbers) apart should a rule ever mix them.
bool same_value(const json::Value& left, const json::Value& right)
{
    return left.kind() == right.kind() && left == right;
}

/// The file text: one object, keys in table order, two-space indentation, UTF-8 as itself.
std::string settings_text(const json::Object& values)
{
    std::string out = "{";
    bool first = true;
    for (const auto& definition : DEFAULT_PREFERENCES) {
        const auto found = values.find(definition.key);
        if (found == values.end()) {
            continue;
        }
        out += first ? "\n  " : ",\n  ";
        first = false;
        out += json::canonical(json::Value(definition.key));
        out += ": ";
        out += text::replace_all(json::pretty(found->second), "\n", "\n  ");
    }
    out += first ? "}\n" : "\n}\n";
    return out;
}

} // namespace

const PreferenceDefinition* find_preference(std::string_view key) noexcept
{
    const auto found = std::find_if(DEFAULT_PREFERENCES.begin(),
        DEFAULT_PREFERENCES.end(),
        [key](const PreferenceDefinition& definition) { return definition.key == key; });
    return found == DEFAULT_PREFERENCES.end() ? nullptr : &*found;
}

json::Value default_value(const PreferenceDefinition& definition)
{
    return std::visit(
        [](const auto& value) -> json::Value {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, EmptyList>) {
                return json::Value::array();
            } else {
                return json::Value(value);
            }
        },
        definition.default_value);
}

json::Object default_preferences()
{
    json::Object values;
    for (const auto& definition : DEFAULT_PREFERENCES) {
        values.emplace(std::string(definition.key), default_value(definition));
    }
    return values;
}

json::Value coerce_preference(std::string_view key, const json::Value& value)
{
    const auto* definition = find_preference(key);
    if (definition == nullptr) {
        throw KeyError("Preferencia desconocida: " + std::string(key));
    }
    if (auto coerced = coerce_by_kind(*definition, value)) {
        return std::move(*coerced);
    }
    return default_value(*definition);
}

PreferenceValues to_preference_values(const json::Object& values)
{
    return PreferenceValues(values.begin(), values.end());
}

struct PreferenceStore::Shared
{
    std::recursive_mutex mutex;
    json::Object values;
    bool file_unusable = false; // the file exists but could not be read: keep it before replacing it
    std::uint64_t next_listener_id = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<PreferenceListener>>> listeners;
};

PreferenceStore::PreferenceStore()
    : PreferenceStore(default_path())
{
}

PreferenceStore::PreferenceStore(std::filesystem::path file, const Clock& clock)
    : m_path(std::move(file))
    , m_clock(clock)
    , m_shared(std::make_shared<Shared>())
{
    m_shared->values = default_preferences();
    load();
}

PreferenceStore::~PreferenceStore() = default;

std::filesystem::path PreferenceStore::default_path()
{
    return config::get_user_data_path({ "preferences", "settings.json" });
}

void PreferenceStore::load()
{
    json::Value document;
    try {
        json::ParseOptions options;
        options.keep_lone_surrogates = false;
        document = json::parse(read_file(m_path, MAX_SETTINGS_FILE_BYTES), options);
    } catch (const FileNotFoundError&) {
        return; // a first start: defaults
    } catch (const Error& error) {
        // Too large or unreadable (a folder in its place, no permission).
        logger().warning("No se pudo leer el archivo de preferencias (%s): %s", m_path.string(), error.what());
        m_shared->file_unusable = true;
        return;
    } catch (const json::ParseError& error) {
        logger().warning("Archivo de preferencias no válido (%s): %s", m_path.string(), error.what());
        m_shared->file_unusable = true;
        return;
    }
    if (!document.is_object()) {
        logger().warning("Archivo de preferencias no válido (%s): no es un objeto JSON", m_path.string());
        m_shared->file_unusable = true;
        return;
    }
    for (const auto& [key, value] : document.as_object()) {
        if (find_preference(key) != nullptr) {
            m_shared->values.insert_or_assign(key, coerce_preference(key, value));
            m_keys_in_file.insert(key);
        }
    }
}

bool PreferenceStore::key_in_file(std::string_view key) const
{
    return m_keys_in_file.find(key) != m_keys_in_file.end();
}

json::Value PreferenceStore::get(std::string_view key, const json::Value& fallback) const
{
    const std::lock_guard lock(m_shared->mutex);
    const auto found = m_shared->values.find(key);
    return found == m_shared->values.end() ? fallback : found->second;
}

json::Object PreferenceStore::snapshot() const
{
    const std::lock_guard lock(m_shared->mutex);
    return m_shared->values;
}

void PreferenceStore::write_file_locked()
{
    // The folder may have been removed since the store was made.
    std::error_code error;
    std::filesystem::create_directories(m_path.parent_path(), error);
    if (error) {
        throw_os_error(error.value(), m_path.parent_path().string());
    }
    const std::string text = settings_text(m_shared->values);
    if (m_shared->file_unusable) {
        keep_unusable_file_locked();
    }
    atomic_write(m_path, text);
}

void PreferenceStore::keep_unusable_file_locked()
{
    (void)keep_unusable_file(m_path, m_clock);
    m_shared->file_unusable = false;
}

PreferenceValues PreferenceStore::update(const PreferenceValues& values, bool persist, bool /*notify_page*/)
{
    PreferenceValues changed;
    json::Object snapshot;
    std::vector<std::shared_ptr<PreferenceListener>> listeners;
    {
        const std::lock_guard lock(m_shared->mutex);
        for (const auto& [key, value] : values) {
            if (find_preference(key) == nullptr) {
                continue;
            }
            auto coerced = coerce_preference(key, value);
            auto& stored = m_shared->values[key];
            if (same_value(stored, coerced)) {
                continue;
            }
            stored = coerced;
            // A key given twice reports its last value once, at its first place.
            const auto earlier = std::find_if(
                changed.begin(), changed.end(), [&key = key](const auto& entry) { return entry.first == key; });
            if (earlier != changed.end()) {
                earlier->second = std::move(coerced);
            } else {
                changed.emplace_back(key, std::move(coerced));
            }
        }
        if (changed.empty()) {
            return changed;
        }
        if (persist) {
            write_file_locked();
        }
        snapshot = m_shared->values;
        for (const auto& entry : m_shared->listeners) {
            listeners.push_back(entry.second);
        }
    }
    for (const auto& listener : listeners) {
        try {
            (*listener)(changed, snapshot);
        } catch (const std::exception& error) {
            logger().warning("Error en un oyente de preferencias: %s", error.what());
        } catch (...) {
            logger().warning("Error en un oyente de preferencias");
        }
    }
    return changed;
}

PreferenceValues PreferenceStore::set(std::string_view key, const json::Value& value, bool persist, bool notify_page)
{
    return update({ { std::string(key), value } }, persist, notify_page);
}

std::function<void()> PreferenceStore::subscribe(PreferenceListener listener)
{
    const std::lock_guard lock(m_shared->mutex);
    const auto id = m_shared->next_listener_id++;
    m_shared->listeners.emplace_back(id, std::make_shared<PreferenceListener>(std::move(listener)));
    return [weak = std::weak_ptr<Shared>(m_shared), id] {
        if (const auto shared = weak.lock()) {
            const std::lock_guard inner(shared->mutex);
            std::erase_if(shared->listeners, [id](const auto& entry) { return entry.first == id; });
        }
    };
}

std::string_view mirror_key_for(std::string_view preference_key) noexcept
{
    for (const auto& mirror : MIRROR_KEYS) {
        if (mirror.preference_key == preference_key) {
            return mirror.storage_key;
        }
    }
    return {};
}

PagePreferenceStore::PagePreferenceStore(ClientStorage& storage)
    : PreferenceStore()
    , m_storage(storage)
{
    bind();
}

PagePreferenceStore::PagePreferenceStore(std::filesystem::path file, ClientStorage& storage)
    : PreferenceStore(std::move(file))
    , m_storage(storage)
{
    bind();
}

void PagePreferenceStore::bind()
{
    // Settings kept by an older version only in the client storage are taken over once: afterwards the
    // preference file holds every key and wins.
    PreferenceValues legacy;
    for (const auto& mirror : MIRROR_KEYS) {
        if (key_in_file(mirror.preference_key)) {
            continue;
        }
        try {
            const auto value = m_storage.get(mirror.storage_key);
            if (value && !value->is_null() && !(value->is_string() && value->as_string().empty())) {
                legacy.emplace_back(std::string(mirror.preference_key), *value);
            }
        } catch (const std::exception& error) {
            logger().warning("No se pudo leer %s: %s", std::string(mirror.storage_key), error.what());
        }
    }
    if (!legacy.empty()) {
        try {
            PreferenceStore::update(legacy, true, false);
        } catch (const std::exception& error) {
            // The values are held; the next persisted change writes the file.
            logger().warning("No se pudieron guardar las preferencias heredadas: %s", error.what());
        }
    }
    // Start-up runs before the first paint: only mirrors that differ are written, all in one write.
    const std::lock_guard lock(m_mirror_mutex);
    const auto values = snapshot();
    std::vector<std::pair<std::string, json::Value>> stale;
    for (const auto& mirror : MIRROR_KEYS) {
        const json::Value& value = values.at(std::string(mirror.preference_key));
        std::optional<json::Value> stored;
        try {
            stored = m_storage.get(mirror.storage_key);
        } catch (const std::exception&) {
            stored.reset(); // unreadable: written again
        }
        if (!stored || !same_value(*stored, value)) {
            stale.emplace_back(std::string(mirror.storage_key), value);
        }
    }
    if (stale.empty()) {
        return;
    }
    try {
        m_storage.set_many(stale);
    } catch (const std::exception& error) {
        // Nothing can be shown yet; the next change of each key writes its mirror again.
        logger().warning("No se pudieron escribir las copias de las preferencias: %s", error.what());
    }
}

bool PagePreferenceStore::write_mirror(std::string_view storage_key, const json::Value& value)
{
    // A mirror is a copy for screens: a failed one does not stop the others, and the caller hears of it
    // once everything else was done.
    try {
        m_storage.set(storage_key, value);
        return true;
    } catch (const std::exception& error) {
        logger().warning("No se pudo escribir %s: %s", std::string(storage_key), error.what());
        return false;
    }
}

PreferenceValues PagePreferenceStore::update(const PreferenceValues& values, bool persist, bool notify_page)
{
    auto changed = PreferenceStore::update(values, persist, notify_page);
    if (changed.empty()) {
        return changed;
    }
    std::string_view failed_mirror;
    {
        // Mirrors take the store's current value under their own lock, so that two threads updating the
        // same key leave the mirror equal to the store whatever order their passes run in.
        const std::lock_guard lock(m_mirror_mutex);
        for (const auto& entry : changed) {
            if (const auto storage_key = mirror_key_for(entry.first); !storage_key.empty()) {
                if (!write_mirror(storage_key, get(entry.first)) && failed_mirror.empty()) {
                    failed_mirror = storage_key;
                }
            }
        }
    }
    if (notify_page) {
        PageCallback callback;
        {
            const std::lock_guard lock(m_callback_mutex);
            callback = m_page_callback;
        }
        if (callback) {
            try {
                callback(changed, snapshot());
            } catch (const std::exception& error) {
                logger().warning("Error al avisar a la ventana de las preferencias: %s", error.what());
            } catch (...) {
                logger().warning("Error al avisar a la ventana de las preferencias");
            }
        }
    }
    if (!failed_mirror.empty()) {
        throw OSError(std::string(MSG_MIRROR_NOT_SAVED), 0, std::string(failed_mirror));
    }
    return changed;
}

void PagePreferenceStore::set_page_callback(PageCallback callback)
{
    const std::lock_guard lock(m_callback_mutex);
    m_page_callback = std::move(callback);
}

} // namespace qor::preferences
