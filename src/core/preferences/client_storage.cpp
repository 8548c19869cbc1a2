#include "core/preferences/client_storage.hpp"

#include <cmath>
#include <system_error>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"

namespace qor::preferences {

namespace {

constexpr std::size_t MAX_STORAGE_FILE_BYTES = 4 * 1024 * 1024;

logging::Logger& logger()
{
    return logging::get_logger("qor_rarorive.preferences");
}

bool is_non_finite(const json::Value& value)
{
    return value.is_float() && !std::isfinite(value.as_double());
}

/// Nested non-finite numbers become null; walks with an explicit stack (the file is outside input).
void null_non_finite(json::Value& root)
{
    std::vector<json::Value*> stack { &root };
    while (!stack.empty()) {
        json::Value* value = stack.back();
        stack.pop_back();
        if (is_non_finite(*value)) {
            *value = json::Value(nullptr);
        } else if (value->is_array()) {
            for (json::Value& item : value->as_array()) {
                stack.push_back(&item);
            }
        } else if (value->is_object()) {
            for (auto& [key, member] : value->as_object()) {
                stack.push_back(&member);
            }
        }
    }
}

} // namespace

std::optional<std::filesystem::path> keep_unusable_file(const std::filesystem::path& file, const Clock& clock)
{
    const std::string stamp = format_time(clock.utc_now(), "%Y%m%dT%H%M%SZ");
    std::filesystem::path kept = file;
    kept += ".bad-" + stamp;
    for (int attempt = 1; std::filesystem::symlink_status(kept).type() != std::filesystem::file_type::not_found;
         ++attempt) {
        kept = file;
        kept += ".bad-" + stamp + "-" + std::to_string(attempt);
    }
    std::error_code error;
    std::filesystem::rename(file, kept, error);
    if (error == std::errc::no_such_file_or_directory) {
        return std::nullopt;
    }
    if (error) {
        throw_os_error(error.value(), file.string());
    }
    logger().warning("Archivo no válido guardado como %s", kept.string());
    return kept;
}

void ClientStorage::set_many(const std::vector<std::pair<std::string, json::Value>>& values)
{
    for (const auto& [key, value] : values) {
        set(key, value);
    }
}

JsonFileClientStorage::JsonFileClientStorage()
    : JsonFileClientStorage(default_path())
{
}

JsonFileClientStorage::JsonFileClientStorage(std::filesystem::path file, const Clock& clock)
    : m_path(std::move(file))
    , m_clock(&clock)
{
    // An unusable file starts an empty storage, as a first start would; the mirrors are rewritten from the
    // preferences, but what only lives here (the chosen ticket printer) is kept aside for the owner.
    try {
        json::ParseOptions options;
        options.keep_lone_surrogates = false;
        auto document = json::parse(read_file(m_path, MAX_STORAGE_FILE_BYTES), options);
        if (!document.is_object()) {
            logger().warning("Almacenamiento de la ventana no válido (%s): no es un objeto JSON", m_path.string());
            m_file_unusable = true;
            return;
        }
        document.as_object().erase_if([](const auto& member) { return is_non_finite(member.second); });
        null_non_finite(document);
        m_values = std::move(document.as_object());
    } catch (const FileNotFoundError&) {
        // A first start.
    } catch (const Error& error) {
        logger().warning("No se pudo leer el almacenamiento de la ventana (%s): %s", m_path.string(), error.what());
        m_file_unusable = true;
    } catch (const json::ParseError& error) {
        logger().warning("Almacenamiento de la ventana no válido (%s): %s", m_path.string(), error.what());
        m_file_unusable = true;
    }
}

std::filesystem::path JsonFileClientStorage::default_path()
{
    return config::get_user_data_path({ "client_storage.json" });
}

std::optional<json::Value> JsonFileClientStorage::get(std::string_view key) const
{
    const std::lock_guard lock(m_mutex);
    if (const auto found = m_values.find(key); found != m_values.end()) {
        return found->second;
    }
    return std::nullopt;
}

void JsonFileClientStorage::set(std::string_view key, const json::Value& value)
{
    const std::lock_guard lock(m_mutex);
    auto previous = m_values;
    m_values.insert_or_assign(std::string(key), value);
    try {
        write_locked();
    } catch (...) {
        m_values = std::move(previous);
        throw;
    }
}

void JsonFileClientStorage::set_many(const std::vector<std::pair<std::string, json::Value>>& values)
{
    const std::lock_guard lock(m_mutex);
    auto previous = m_values;
    for (const auto& [key, value] : values) {
        m_values.insert_or_assign(key, value);
    }
    try {
        write_locked();
    } catch (...) {
        m_values = std::move(previous);
        throw;
    }
}

void JsonFileClientStorage::remove(std::string_view key)
{
    const std::lock_guard lock(m_mutex);
    const auto found = m_values.find(key);
    if (found == m_values.end()) {
        return;
    }
    auto previous = m_values;
    m_values.erase(std::string(key));
    try {
        write_locked();
    } catch (...) {
        m_values = std::move(previous);
        throw;
    }
}

void JsonFileClientStorage::write_locked() const
{
    if (m_file_unusable) {
        (void)keep_unusable_file(m_path, *m_clock);
        m_file_unusable = false;
    }
    atomic_write(m_path, json::pretty(json::Value(m_values)) + "\n");
}

} // namespace qor::preferences
