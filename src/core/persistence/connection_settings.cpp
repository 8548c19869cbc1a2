#include "core/persistence/connection_settings.hpp"

#include <algorithm>
#include <exception>
#include <variant>

#include "core/app/logging_config.hpp"
#include "core/persistence/session.hpp"

namespace qor::persistence {

ConnectionSettings::ConnectionSettings(Connection& connection, std::string after)
    : m_connection(connection)
    , m_after(std::move(after))
{
}

ConnectionSettings::~ConnectionSettings()
{
    restore();
}

std::int64_t ConnectionSettings::current(const std::string& pragma)
{
    const auto rows = m_connection.rows("PRAGMA " + pragma);
    return rows.empty() || rows.front().empty() || !std::holds_alternative<std::int64_t>(rows.front().front())
        ? 0
        : std::get<std::int64_t>(rows.front().front());
}

void ConnectionSettings::set(const std::string& pragma, const std::string& value)
{
    const bool kept = std::any_of(
        m_previous.begin(), m_previous.end(), [&pragma](const auto& previous) { return previous.first == pragma; });
    if (!kept) {
        m_previous.emplace_back(pragma, current(pragma));
    }
    m_connection.exec("PRAGMA " + pragma + " = " + value);
}

void ConnectionSettings::restore() noexcept
{
    while (!m_previous.empty()) {
        const auto [pragma, value] = std::move(m_previous.back());
        // Removed before the statement runs, so a failing setting is logged once and the rest are
        // still restored.
        m_previous.pop_back();
        try {
            m_connection.exec("PRAGMA " + pragma + " = " + std::to_string(value));
        } catch (const std::exception& error) {
            logging::get_logger(PERSISTENCE_LOGGER)
                .warning(
                    "Ajuste %s de la conexión no restaurado %s: %s", pragma.c_str(), m_after.c_str(), error.what());
        }
    }
}

} // namespace qor::persistence
