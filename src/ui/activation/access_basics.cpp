/*
 * Formats the countdown text and passes the question of permanent link errors on to the link core.
 */
#include "ui/activation/access_basics.hpp"

#include <algorithm>

namespace qor::ui {

QString format_countdown(std::int64_t remaining_seconds)
{
    const std::int64_t seconds = std::max<std::int64_t>(0, remaining_seconds);
    // Minutes are not folded into hours: 3725 seconds give "62:05".
    return QStringLiteral("%1:%2")
        .arg(static_cast<qlonglong>(seconds / 60), 2, 10, QLatin1Char('0'))
        .arg(static_cast<qlonglong>(seconds % 60), 2, 10, QLatin1Char('0'));
}

bool _is_permanent_link_error(const std::exception_ptr& error)
{
    return local_link::is_permanent_link_error(error);
}

} // namespace qor::ui
