/*
 * Checks the dashboard's numbers as SessionFigureSource computes them from a temporary database
 * and a clock set by hand. The fixture initialises the database with its local user, and its
 * helpers each commit one row through a session of their own. A test adds its rows first and then
 * calls load(), which reads them through new sessions from the same SessionLocal. Days are counted
 * in the clock's local time, so the seven-day window ends on 10 March.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>

#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "testing/temp_dir.hpp"
#include "testing/time_zone.hpp"
#include "ui/dashboard_figures.hpp"

namespace qor::ui {
namespace {

using testing::ScopedTimeZone;

class SessionFigures : public ::testing::Test
{
protected:
    SessionFigures()
        : db((data.path() / "figures.db").string())
        // Local clock: 2026-03-10 23:00, already the 11th in UTC and in the process's own zone, so that a
        // day taken from either of those shows.
        , clock(make_datetime(2026, 3, 11, 2, 0), std::chrono::minutes(-180))
    {
        std::ostringstream log;
        db.init_db(log);
        (void)db.get_or_create_local_user();
    }

    // The tests write `when` in the clock's local time, not in UTC: 23:59:59 on the 10th still
    // belongs to today.
    void sale(const char* id, DateTime when, double total, bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::VentaDB venta;
        venta.id = id;
        venta.fecha = when;
        venta.totalVenta = total;
        venta.isDeleted = deleted;
        session.add(venta);
        session.commit();
    }

    // Rows name user 1 as their owner; the constructor has created the local user by the time a
    // repair is added.
    void repair(const char* id, const char* estado, bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.user_id = 1;
        equipo.estado = estado;
        equipo.condicion = "Bueno";
        equipo.falla = "Pantalla";
        equipo.isDeleted = deleted;
        session.add(equipo);
        session.commit();
    }

    void product(const char* id, std::int64_t cantidad, std::int64_t min_stock, bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::ProductoDB producto;
        producto.id = id;
        producto.nombre = id;
        producto.cantidad = cantidad;
        producto.min_stock = min_stock;
        producto.isDeleted = deleted;
        session.add(producto);
        session.commit();
    }

    void phone(const char* id, std::int64_t cantidad)
    {
        auto session = db.SessionLocal();
        persistence::TelefonoDB telefono;
        telefono.id = id;
        telefono.marca = id;
        telefono.cantidad = cantidad;
        session.add(telefono);
        session.commit();
    }

    // Members are built in this order: the zone is set before the database opens, and db takes its
    // path from data, so data must stay above db.
    ScopedTimeZone zone { "UTC0" };
    testing::TempDataDir data;
    persistence::Database db;
    ManualClock clock;
};

TEST_F(SessionFigures, EmptyDatabaseGivesSevenZeroDaysEndingToday)
{
    const DashboardFigures figures = SessionFigureSource(db.SessionLocal, clock).load();
    EXPECT_EQ(figures.sales_by_day, std::vector<double>(7, 0.0));
    EXPECT_EQ(figures.day_labels,
        (std::vector<std::string> { "04/03", "05/03", "06/03", "07/03", "08/03", "09/03", "10/03" }));
    EXPECT_EQ(figures.repairs_ready, 0);
    EXPECT_EQ(figures.low_stock_products, 0);
}

TEST_F(SessionFigures, SalesCountByLocalDayAndSkipDeletedAndOldOnes)
{
    sale("today-1", make_datetime(2026, 3, 10, 9, 30), 100.0);
    sale("today-2", make_datetime(2026, 3, 10, 23, 59, 59), 50.5);
    sale("first-day", make_datetime(2026, 3, 4, 0, 0), 20.0);
    sale("too-old", make_datetime(2026, 3, 3, 23, 59, 59), 999.0);
    sale("deleted", make_datetime(2026, 3, 9, 12, 0), 999.0, true);
    sale("tomorrow", make_datetime(2026, 3, 11, 0, 0), 999.0);
    const DashboardFigures figures = SessionFigureSource(db.SessionLocal, clock).load();
    EXPECT_EQ(figures.sales_by_day, (std::vector<double> { 20.0, 0, 0, 0, 0, 0, 150.5 }));
    EXPECT_DOUBLE_EQ(figures.sales_today, 150.5);
}

// Repairs a and b are in progress, c is ready, and a delivered or deleted one is neither. Low
// stock is 4: "low" (2 against 2, so equality counts), "out", "no-minimum" and the phone with one
// left.
TEST_F(SessionFigures, RepairsAndStockByTheirRules)
{
    repair("a", "Recibido");
    repair("b", "En reparación");
    repair("c", "Reparado");
    repair("d", "Entregado");
    repair("e", "Reparado", true);
    product("low", 2, 2);
    product("out", 0, 1);
    product("fine", 5, 2);
    product("gone", 0, 3, true);
    product("no-minimum", 5, 0); // judged against the default minimum of 5, as the stock screen does
    phone("last-one", 1);
    phone("two-left", 2);
    const DashboardFigures figures = SessionFigureSource(db.SessionLocal, clock).load();
    EXPECT_EQ(figures.repairs_in_progress, 2);
    EXPECT_EQ(figures.repairs_ready, 1);
    EXPECT_EQ(figures.low_stock_products, 4);
}

} // namespace
} // namespace qor::ui
