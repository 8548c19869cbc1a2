#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/home_figures.hpp"
#include "core/support/json.hpp"
#include "ui/screen.hpp"
#include "ui/velto/components.hpp"

namespace qor::ui {

class Page;

/// The home page's figures, computed away from the UI thread.
using DashboardFigures = business::HomeFigures;

/// Where the figures come from. `load` runs on a worker thread with its own database session; it may
/// throw (the message reaches the snack bar).
class DashboardFigureSource
{
public:
    virtual ~DashboardFigureSource() = default;
    [[nodiscard]] virtual DashboardFigures load() = 0;
};

/// Figures without a database: zero amounts over the last seven local days.
class EmptyFigureSource final : public DashboardFigureSource
{
public:
    [[nodiscard]] DashboardFigures load() override;
};

/// The last seven local calendar days ending today, oldest first, as "dd/MM".
[[nodiscard]] std::vector<std::string> last_seven_day_labels();

/// One destination of the dashboard: its route id, business module key (empty when the route is never
/// hidden), navigation card and screen factory (empty: the "in preparation" placeholder). A new screen
/// is one more entry of `dashboard_routes`.
struct RouteInfo
{
    int id = 0;
    std::string module;
    velto::NavSpec nav;
    ScreenFactory screen;
};
/// Routes 1 to 14 in id order.
[[nodiscard]] const std::vector<RouteInfo>& dashboard_routes();
/// The route's navigation card settings, nullptr for an unknown id.
[[nodiscard]] const RouteInfo* find_route(int id);
/// Routes whose module the preferences keep visible, among `ids`.
[[nodiscard]] std::vector<int> visible_routes(const json::Object& preferences, const std::vector<int>& ids);

/// The screen factory of each route of `dashboard_routes` that has one; a route missing here shows the
/// "in preparation" placeholder, and `DashboardOptions::factories` replaces any of them.
[[nodiscard]] const std::map<int, ScreenFactory>& route_screens();

/// Preference keys whose change makes the dashboard build itself again.
[[nodiscard]] bool is_dashboard_visual_key(std::string_view key);

/// What a dashboard is built with beyond the page and the user; kept for its rebuilds.
struct DashboardOptions
{
    /// The figures' source; empty: `EmptyFigureSource`.
    std::shared_ptr<DashboardFigureSource> figures;
    /// Screen factories replacing the built-in ones by route (tests, later screens).
    std::map<int, ScreenFactory> factories;
    /// Builds the assistant panel when the page has none; empty: the built-in panel.
    ScreenFactory assistant_factory;
    /// Test seam: told each time figures are applied to a home page.
    std::function<void(const DashboardFigures&)> on_figures_applied;
};

/// The dashboard's root widget. UI thread.
class DashboardWidget final : public QWidget
{
    Q_OBJECT

public:
    struct State;
    explicit DashboardWidget(std::shared_ptr<State> state);
    ~DashboardWidget() override;

    /// Opens a route: runs and clears the active screen's cleanup, records the route, removes the
    /// floating button, then shows the home page (0, or a rebuild when one is pending), the route's
    /// screen (1 to 14, built anew) or "Vista no encontrada". A factory's error leaves this function
    /// with the shown screen unchanged.
    void change_view(int index);
    [[nodiscard]] int active_route() const;

private:
    std::shared_ptr<State> m_state;
};

/// Builds the dashboard on the page (see `DashboardWidget`): installs the page's preference callback,
/// makes the link controller when the page has none, the assistant panel when the page has none, shows
/// route 0 and schedules the link start when an unrevoked phone is stored.
[[nodiscard]] DashboardWidget* DashboardView(Page& page, const UserData& user_data, DashboardOptions options = {});

} // namespace qor::ui
