#pragma once

#include <QWidget>

#include "ui/screen.hpp"

namespace qor::ui {

/// The period cash summary screen (route 12): choose a day, week, month, year or custom range, see its
/// income, profit, margin and amounts to collect against the period before, and export it as CSV or
/// PDF. Calculations and exports run on workers over `page.qor_database`; the screen opens on today's
/// summary. UI thread.
[[nodiscard]] QWidget* CuadresView(Page& page, const UserData& user_data);

} // namespace qor::ui
