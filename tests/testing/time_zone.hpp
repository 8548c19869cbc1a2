#pragma once

#include <ctime>
#include <optional>

#include "testing/temp_dir.hpp"

namespace qor::testing {

/// Puts the process in another time zone (a TZ value, e.g. the POSIX "<-04>4") for the life of the
/// object; the former zone is back, re-read by tzset, when it goes.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
        : m_env(std::in_place, "TZ", zone)
    {
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        m_env.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> m_env;
};

} // namespace qor::testing
