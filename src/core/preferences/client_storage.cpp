#include "core/preferences/client_storage.hpp"

#include "core/config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"

namespace qor::preferences {

namespace {

constexpr std::size_t MAX_STORAGE_FILE_BYTES = 4 * 1024 * 1024;

} // namespace

JsonFileClientStorage::JsonFileClientStorage()
    : JsonFileClientStorage(default_path())
{
}

JsonFileClientStorage::JsonFileClientStorage(std::filesystem::path file)
    : m_path(std::move(file))
{
    try {
        auto document = json::parse(read_file(m_path, MAX_STORAGE_FILE_BYTES));
        if (document.is_object()) {
            m_values = std::move(document.as_object());
        }
    } catch (const Error&) {
        // Missing or unreadable: an empty storage, like a first start.
    } catch (const json::ParseError&) {
        // Malformed: an empty storage; mirrors are rewritten from the preferences anyway.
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
    atomic_write(m_path, json::pretty(json::Value(m_values)) + "\n");
}

} // namespace qor::preferences
