/*
 * Reads the home page's figures through a session opened for that one call, and closes it
 * explicitly before handing the finished figures back.
 */
#include "ui/dashboard_figures.hpp"

#include "core/business/home_figures.hpp"

namespace qor::ui {

SessionFigureSource::SessionFigureSource(persistence::SessionFactory sessions, const Clock& clock)
    : m_sessions(std::move(sessions))
    , m_clock(clock)
{
}

DashboardFigures SessionFigureSource::load()
{
    auto session = m_sessions();
    DashboardFigures figures = business::read_home_figures(session, m_clock);
    session.close();
    return figures;
}

} // namespace qor::ui
