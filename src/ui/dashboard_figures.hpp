#pragma once

#include "core/persistence/session.hpp"
#include "core/support/time.hpp"
#include "ui/dashboard_view.hpp"

namespace qor::ui {

/// The home page's figures (`business::read_home_figures`), each load in its own session. Any thread.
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
