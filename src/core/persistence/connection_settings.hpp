#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/persistence/sqlite.hpp"

namespace qor::persistence {

/// Settings of a connection changed for one piece of work and given back after, however it ends: a pooled
/// connection must not carry one job's page cache or temporary storage into the next. SQLite moves temporary
/// storage only outside a transaction, so a scope that sets it is made before its transaction and given back
/// after it.
class ConnectionSettings
{
public:
    /// `after` ends the warning logged should a setting not come back ("tras la siembra").
    ConnectionSettings(Connection& connection, std::string after);
    ~ConnectionSettings();
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;

    /// The integer value of `pragma` on this connection now; 0 when it gives none.
    [[nodiscard]] std::int64_t current(const std::string& pragma);
    /// Sets `pragma` to `value`, keeping what it was the first time to give back.
    void set(const std::string& pragma, const std::string& value);
    /// Every changed setting as it was, the last changed first; once.
    void restore() noexcept;

private:
    Connection& m_connection;
    std::string m_after;
    std::vector<std::pair<std::string, std::int64_t>> m_previous;
};

} // namespace qor::persistence
