/*
 * Holds the fixed table of dashboard destinations and answers questions about it: which route an
 * id names, which ids a user's preferences leave visible, and which screen factory opens each one.
 * The lookups all go back to the one table, so a new destination is added there and nowhere else
 * in this code. It also supplies the zeroed figures and day labels for a dashboard without data,
 * and tells which preference keys count as visual.
 */
#include "ui/dashboard_view.hpp"

#include <QDate>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/business/profile.hpp"
#include "ui/i18n.hpp"
#include "ui/views/clientes_view.hpp"
#include "ui/views/cuadres_view.hpp"
#include "ui/views/estados_view.hpp"
#include "ui/views/facturas/facturas_view.hpp"
#include "ui/views/finanzas_view.hpp"
#include "ui/views/garantias_view.hpp"
#include "ui/views/inventario/inventario_view.hpp"
#include "ui/views/local_link_view.hpp"
#include "ui/views/pos/pos_view.hpp"
#include "ui/views/recepcion/recepcion_view.hpp"
#include "ui/views/revendedores_view.hpp"
#include "ui/views/settings_view.hpp"
#include "ui/views/taller/taller_view.hpp"
#include "ui/views/vistrel/vistrel_view.hpp"

namespace qor::ui {

namespace {

// Titles and subtitles carry accented letters, so they are decoded explicitly as UTF-8. The
// optional field before the featured flag is left unset for every route.
velto::NavSpec nav(
    int id, const char* title, const char* subtitle, const char* icon, const char* color, bool featured = false)
{
    return velto::NavSpec {
        id, QString::fromUtf8(title), QString::fromUtf8(subtitle), icon, color, std::nullopt, featured
    };
}

const std::vector<std::string_view> VISUAL_KEYS = { "theme_mode",
    "accent_color",
    "reduce_motion",
    "language",
    "currency_symbol",
    "currency_code",
    "store_name",
    "brand_logo_path",
    "business_type",
    "business_disabled_modules" };

} // namespace

// -------------------------------------------------------------------------------------------------------
// Data of the dashboard

std::vector<std::string> last_seven_day_labels()
{
    // Labels run from the oldest day to today: on 3 March they start at 25/02 in a common year and
    // end at 03/03.
    std::vector<std::string> labels;
    const QDate today = QDate::currentDate();
    for (int back = 6; back >= 0; --back) {
        labels.push_back(today.addDays(-back).toString(QStringLiteral("dd/MM")).toStdString());
    }
    return labels;
}

DashboardFigures EmptyFigureSource::load()
{
    DashboardFigures figures;
    // Seven zeros pair one to one with the seven labels below, so both counts have to change
    // together.
    figures.sales_by_day.assign(7, 0.0);
    figures.day_labels = last_seven_day_labels();
    return figures;
}

const std::vector<RouteInfo>& dashboard_routes()
{
    // Built on the first call and never changed afterwards, which keeps pointers and references to
    // its entries valid. Each id is written twice, in the route and in its nav spec, and the two
    // must agree. An empty module string marks a route that preferences cannot hide.
    static const std::vector<RouteInfo> routes = {
        { 1,
            "reception",
            nav(1, "Recepción", "Registra los equipos que llegan", "ADD_TO_QUEUE_ROUNDED", "#2863B8", true),
            RecepcionView },
        { 2,
            "repairs",
            nav(2, "Taller", "Reparaciones, estados y entregas", "HANDYMAN_ROUNDED", "#E08A2E"),
            TallerView },
        { 3,
            "",
            nav(3, "Inventario", "Productos, equipos y precios", "INVENTORY_2_ROUNDED", "#168CD8"),
            InventarioView },
        { 4, "", nav(4, "Punto de venta", "Vende y cobra en segundos", "POINT_OF_SALE_ROUNDED", "#1B8A70"), PosView },
        { 5, "", nav(5, "Ajustes", "Idioma, apariencia y vínculo", "SETTINGS_ROUNDED", "#7A8A9A"), SettingsView },
        { 6,
            "status",
            nav(6, "Estados", "Tablero de estados de reparación", "VIEW_KANBAN_ROUNDED", "#8E6CD8"),
            EstadosView },
        { 7,
            "warranties",
            nav(7, "Garantías", "Garantías activas y por vencer", "VERIFIED_USER_ROUNDED", "#2BA3A0"),
            [](Page& page, const UserData& user) { return GarantiasView(page, user); } },
        { 8,
            "",
            nav(8, "Clientes", "Clientes, saldos y contactos", "PEOPLE_ALT_ROUNDED", "#D86A8E"),
            [](Page& page, const UserData& user) { return ClientesView(page, user); } },
        { 9,
            "",
            nav(9, "Documentos", "Facturas, tickets y etiquetas", "DESCRIPTION_ROUNDED", "#5C7CFA"),
            FacturasView },
        { 10,
            "",
            nav(10, "Finanzas", "Ingresos, gastos y balance", "ACCOUNT_BALANCE_WALLET_ROUNDED", "#53B58B"),
            FinanzasView },
        { 11,
            "",
            nav(11, "Revendedores", "Revendedores y cobros pendientes", "STOREFRONT_ROUNDED", "#C77D2E"),
            RevendedoresView },
        { 12, "", nav(12, "Cuadres", "Cierres de caja por período", "ASSESSMENT_ROUNDED", "#3FA7D6"), CuadresView },
        { 13,
            "vistrel",
            nav(13, "Vistrel", "Inspecciones con evidencia visual", "PHOTO_CAMERA_ROUNDED", "#9B59D0"),
            [](Page& page, const UserData& user) { return VistrelView(page, user); } },
        { 14,
            "",
            nav(14, "Teléfonos vinculados", "Teléfonos vinculados a este equipo", "PHONELINK_ROUNDED", "#2B72C8"),
            LocalLinkView },
    };
    return routes;
}

// Returns a pointer into the shared table, which the caller must not delete, or null for an
// unknown id.
const RouteInfo* find_route(int id)
{
    const auto& routes = dashboard_routes();
    const auto found =
        std::find_if(routes.begin(), routes.end(), [id](const RouteInfo& route) { return route.id == id; });
    return found == routes.end() ? nullptr : &*found;
}

// Keeps the caller's order and any repeated ids. Unknown ids are dropped: {5, 99, 2} gives {5, 2},
// or just {5} when the preferences hide "repairs".
std::vector<int> visible_routes(const json::Object& preferences, const std::vector<int>& ids)
{
    std::vector<int> out;
    for (const int id : ids) {
        const RouteInfo* route = find_route(id);
        // The null test must come first, and the empty-module test spares routes without a module
        // the preference check.
        if (route != nullptr && (route->module.empty() || business::module_visible(preferences, route->module))) {
            out.push_back(id);
        }
    }
    return out;
}

// The match is exact and case-sensitive.
bool is_dashboard_visual_key(std::string_view key)
{
    return std::find(VISUAL_KEYS.begin(), VISUAL_KEYS.end(), key) != VISUAL_KEYS.end();
}

const std::map<int, ScreenFactory>& route_screens()
{
    // Derived once from the route table, so later calls only return the same map. Routes without a
    // factory are left out, and if an id were repeated, emplace would keep the first entry.
    static const std::map<int, ScreenFactory> screens = [] {
        std::map<int, ScreenFactory> made;
        for (const RouteInfo& route : dashboard_routes()) {
            if (route.screen) {
                made.emplace(route.id, route.screen);
            }
        }
        return made;
    }();
    return screens;
}

} // namespace qor::ui
