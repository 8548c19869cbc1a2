#include "core/preferences/client_storage.hpp"

#include <cmath>

#include "core/app/config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/errors.hpp"

namespace qor::preferences {

namespace {

constexpr std::size_t MAX_STORAGE_FILE_BYTES = 4 * 1024 * 1024;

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

JsonFileClientStorage::JsonFileClientStorage(std::filesystem::path file)
    : m_path(std::move(file))
{
    try {
        json::ParseOptions options;
        options.keep_lone_surrogates = false;
        auto document = json::parse(read_file(m_path, MAX_STORAGE_FILE_BYTES), options);
        if (document.is_object()) {
            document.as_object().erase_if([](const auto& member) { return is_non_finite(member.second); });
            null_non_finite(document);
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
    atomic_write(m_path, json::pretty(json::Value(m_values)) + "\n");
}

} // namespace qor::preferences
