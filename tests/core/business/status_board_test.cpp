/*
 * Checks which lane a repair status falls into, how a stored amount is read as a number, how a job
 * becomes the texts on its card, and which jobs the board loads. The first three need no database
 * and call the functions on plain values. The last one inserts rows through a connection of its
 * own, then has load_board read them back through the session factory. A loaded board keeps its
 * jobs in an array indexed by the Lane value, hence the casts to std::size_t.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/business/status_board.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/persistence/sqlite.hpp"

namespace qor::business {
namespace {

struct LaneCase
{
    // Becomes the suffix of the generated test name. GoogleTest takes letters and digits there, so
    // the status itself, with its spaces and accents, cannot serve.
    const char* name;
    const char* estado;
    Lane lane;
};

class StatusBucket : public ::testing::TestWithParam<LaneCase>
{
};

TEST_P(StatusBucket, SortsTheStatusIntoItsLane)
{
    EXPECT_EQ(status_bucket(GetParam().estado), GetParam().lane);
}

INSTANTIATE_TEST_SUITE_P(Statuses,
    StatusBucket,
    ::testing::Values(LaneCase { "Recibido", "Recibido", Lane::Active },
        LaneCase { "EnRevision", "En Revisión", Lane::Active },
        LaneCase { "Reparado", "Reparado", Lane::Ready },
        LaneCase { "SpacedReady", "  LISTO \t PARA\u00a0  ENTREGAR ", Lane::Ready },
        LaneCase { "SinReparacion", "Sin Reparación", Lane::Unrepaired },
        LaneCase { "SinReparacionUnaccented", "Sin reparacion", Lane::Unrepaired },
        // The unrepaired test runs before the delivered one.
        LaneCase { "DeliveredUnrepaired", "Entregado sin reparación", Lane::Unrepaired },
        LaneCase { "NoReparado", "No reparado", Lane::Unrepaired },
        LaneCase { "Cancelado", "CANCELADO", Lane::Unrepaired },
        LaneCase { "Entregado", "Entregado", Lane::Delivered },
        LaneCase { "EntregadoWithStop", "entregado.", Lane::Active },
        LaneCase { "Empty", "", Lane::Active }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(StatusBoard, SafeMoneyReadsWhatIsStored)
{
    using persistence::Value;
    EXPECT_EQ(safe_money(Value()), 0.0);
    EXPECT_EQ(safe_money(Value(std::int64_t { 1500 })), 1500.0);
    EXPECT_EQ(safe_money(Value(12.5)), 12.5);
    EXPECT_EQ(safe_money(Value(std::string(" 99.5 "))), 99.5);
    EXPECT_EQ(safe_money(Value(std::string("abc"))), 0.0);
    // Many number parsers accept "nan", so it needs a case of its own: one NaN added to a total
    // turns the whole total into NaN.
    EXPECT_EQ(safe_money(Value(std::string("nan"))), 0.0);
}

TEST(StatusBoard, CardTextsFallBackWhenFieldsAreMissing)
{
    BoardJob empty;
    EXPECT_EQ(board_equipment_text(empty), "Equipo sin identificar");
    EXPECT_EQ(board_client_text(empty), "Sin cliente");
    EXPECT_EQ(board_price_text(empty, "$"), "$0");
    EXPECT_EQ(board_status_text(empty), "EN PROCESO");
    EXPECT_EQ(board_received_text(empty), "Sin fecha");
    EXPECT_EQ(board_failure_text(empty), "Sin falla registrada");
    EXPECT_EQ(board_order_label(empty), "ORDEN —");

    BoardJob job;
    job.id = "3f2a9c1e-0000-4000-8000-000000000000";
    job.modelo = "Galaxy A10";
    job.estado = "En Revisión";
    job.precio = -1500.0;
    job.recibimiento = make_datetime(2024, 3, 5, 10, 30);
    EXPECT_EQ(board_equipment_text(job), "Galaxy A10");
    // The accented letter must change case too; upper-casing ASCII alone would leave "EN
    // REVISIóN".
    EXPECT_EQ(board_status_text(job), "EN REVISIÓN");
    // The sign stands between the currency and the digits, and the thousands are grouped.
    EXPECT_EQ(board_price_text(job, "RD$"), "RD$-1,500");
    EXPECT_EQ(board_received_text(job), "05/03/2024");
    EXPECT_EQ(board_order_label(job), "ORDEN 3F2A9C1E");
    job.id = "ab12";
    // An id shorter than the eight characters shown above is used whole.
    EXPECT_EQ(board_order_label(job), "ORDEN AB12");
    job.precio = 12345.0;
    EXPECT_EQ(board_price_text(job, "$"), "$12,345");
    job.precio = 2.5; // whole amounts round half to even
    EXPECT_EQ(board_price_text(job, "$"), "$2");
    // Together with 2.5 this pins the rule: rounding halves up would give 3 and 4, not 2 and 4.
    job.precio = 3.5;
    EXPECT_EQ(board_price_text(job, "$"), "$4");
}

class BoardLoad : public persistence::testing::DbTest
{
};

TEST_F(BoardLoad, LanesHoldLiveJobsMostRecentlyChangedFirst)
{
    persistence::Connection c(db->path());
    // Each VALUES row carries five columns; the SELECT appends revision 1 and the creation date to
    // fill the seven named ones.
    c.exec("INSERT INTO equipos (id, estado, precio, updated_at, is_deleted, revision, created_at) SELECT *, 1, "
           "'2024-01-01' FROM (VALUES "
           "('old', 'Reparado', 10, '2024-01-01 00:00:00.000000', 0),"
           "('new', 'listo', '25.5', '2024-02-01 00:00:00.000000', 0),"
           "('gone', 'Reparado', 0, '2024-03-01 00:00:00.000000', 1),"
           "('unset', 'Reparado', 0, '2024-03-01 00:00:00.000000', NULL),"
           "('out', 'Entregado', NULL, '2024-01-05 00:00:00.000000', 0))");
    const BoardLanes board = load_board(db->SessionLocal);
    const auto& ready = board.lanes[static_cast<std::size_t>(Lane::Ready)];
    // Four rows have a ready status, but 'gone' is deleted and 'unset' has NULL for its flag,
    // which does not count as live. Both carry the latest change time, so they would come first if
    // let through.
    ASSERT_EQ(ready.size(), 2U);
    EXPECT_EQ(ready[0].id, "new");
    EXPECT_EQ(ready[0].precio, 25.5);
    EXPECT_EQ(ready[1].id, "old");
    EXPECT_TRUE(board.lanes[static_cast<std::size_t>(Lane::Active)].empty());
    EXPECT_TRUE(board.lanes[static_cast<std::size_t>(Lane::Unrepaired)].empty());
    // A job with a NULL price still gets its place on the board.
    ASSERT_EQ(board.lanes[static_cast<std::size_t>(Lane::Delivered)].size(), 1U);
}

} // namespace
} // namespace qor::business
