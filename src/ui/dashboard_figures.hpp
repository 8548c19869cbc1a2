#pragma once

#include "core/persistence/session.hpp"
#include "core/support/time.hpp"
#include "ui/dashboard_view.hpp"

namespace qor::ui {

/// The home page's figures read from the database, each load in its own session. Sales count by the
/// local calendar day of their `fecha` (the point of sale stamps the computer's clock); deleted records
/// never count. A repair is ready when its status is "Reparado" and in progress while it is neither
/// "Reparado" nor "Entregado"; products and telephones are low on stock by the stock screen's own rule
/// (`business::count_low_stock`).
/// Any thread.
class SessionFigureSource final : public DashboardFigureSource
{
public:
    explicit SessionFigureSource(persistence::SessionFactory sessions, const Clock& clock = SystemClock::instance());
    [[nodiscard]] DashboardFigures load() override;

private:
    persistence::SessionFactory m_sessions;
    const Clock& m_clock;
};

} // namespace qor::ui
