/*
 * Drives `Session` against the database of the `DbTest` fixture: identity map, change detection,
 * flush listeners, savepoints, rollback, stale edits and detached records. Many tests store rows
 * in a first session inside a block and act on them in a second one, because a new session starts
 * without held records and has to load the rows. Results are checked twice where it matters, in
 * the objects the session holds and through `raw`, which runs SQL past those objects. Listeners
 * are registered on `db->SessionLocal`, which the sessions share, so a test removes its own before
 * it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "db_fixture.hpp"
#include "testing/every_column.hpp"
#include "testing/present.hpp"

namespace qor::persistence::testing {
namespace {

using SessionTest = DbTest;

// Name and phone go through the setters instead of being assigned to the fields, because the name
// setter also keeps the search key in step. The phone defaults to an empty string, so most tests
// give only a key and a name.
ClienteDB customer(std::string id, std::string nombre, std::string telefono = {})
{
    ClienteDB c;
    c.id = std::move(id);
    c.set_nombre(std::move(nombre));
    c.set_telefono(std::move(telefono));
    return c;
}

// Adding a record only queues it: neither a query nor a lookup by key flushes first, so the count
// stays 0 and `get` gives null although the session holds the object. After `flush` the same
// session sees the row without a commit, as it reads inside its own transaction.
TEST_F(SessionTest, UnflushedRowsAreInvisibleToQueriesAndGet)
{
    auto s = session();
    s.add(customer("c1", "Ana"));
    EXPECT_EQ(s.query<ClienteDB>().count(), 0);
    EXPECT_EQ(s.get<ClienteDB>("c1"), nullptr);
    EXPECT_EQ(s.query<ClienteDB>().where(col("nombre") == "Ana").first(), nullptr);
    s.flush();
    EXPECT_EQ(s.query<ClienteDB>().count(), 1);
    EXPECT_NE(s.get<ClienteDB>("c1"), nullptr);
}

// A soft delete is only a flag on a stored row, so `get` still finds it. A removed row is gone for
// this session once the flush has run the delete, and `rollback` makes it available again because
// nothing was committed.
TEST_F(SessionTest, GetFindsSoftDeletedRowsButNotRowsDeletedByAnEarlierFlush)
{
    {
        auto s = session();
        auto soft = s.add(customer("soft", "Ana"));
        soft->isDeleted = true;
        s.add(customer("hard", "Beto"));
        s.commit();
    }
    auto s = session();
    EXPECT_NE(s.get<ClienteDB>("soft"), nullptr);
    s.remove(s.get<ClienteDB>("hard"));
    s.flush();
    EXPECT_EQ(s.get<ClienteDB>("hard"), nullptr);
    s.rollback();
    EXPECT_NE(s.get<ClienteDB>("hard"), nullptr);
}

TEST_F(SessionTest, IdentityMapHandsOutOneObjectPerRow)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    // A second session, so that the first lookup builds the object from the stored row instead of
    // returning the one handed to `add`. The lookup by key and the query must then agree on one
    // object.
    auto s = session();
    auto a = s.get<ClienteDB>("c1");
    auto b = s.query<ClienteDB>().where(col("id") == "c1").one_or_none();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    a->nombre = "changed in memory";
    // A query does not overwrite what the session holds.
    EXPECT_EQ(*s.query<ClienteDB>().first()->nombre, "changed in memory");
}

// A display list reads the same rows in the same order as a tracked query, protected values opened and stored
// times read, while the session keeps nothing of them: a later `get` reads the row as it is then.
TEST_F(SessionTest, ReadingADisplayListGivesTheRowsWithoutTrackingThem)
{
    {
        auto s = session();
        for (int i = 0; i < 5; ++i) {
            EquipoDB e;
            e.id = "e" + std::to_string(i);
            e.marca = "Marca " + std::to_string(i);
            e.password = "1234-" + std::to_string(i);
            e.precio = 10.5 * i;
            // The days for i = 0 to 4 are 1, 4, 2, 5 and 3, so date order differs from insertion
            // order. With e3 (day 5) marked deleted, the descending list is e1, e4, e2, e0, which
            // is why the first password checked below ends in 1.
            e.recibimiento = make_datetime(2025, 3, 1 + (i * 3) % 5, 9, 30);
            e.isDeleted = i == 3;
            s.add(std::move(e));
        }
        s.commit();
    }
    // One lambda for both sessions, so the two lists differ only in how the result is taken: `all`
    // gives shared pointers to tracked records, `read` gives plain values.
    const auto query = [](Session& s) {
        return s.query<EquipoDB>().where(col("isDeleted") == false).order_by(desc(col("recibimiento")));
    };
    auto tracked_session = session();
    const auto tracked = query(tracked_session).all();
    auto s = session();
    const std::vector<EquipoDB> shown = query(s).read();
    ASSERT_EQ(shown.size(), tracked.size());
    ASSERT_EQ(shown.size(), 4U);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].id, tracked[i]->id);
        EXPECT_EQ(shown[i].marca, tracked[i]->marca);
        EXPECT_EQ(shown[i].password, tracked[i]->password);
        EXPECT_FALSE(shown[i].passwordUnavailable);
        EXPECT_EQ(shown[i].precio, tracked[i]->precio);
        EXPECT_EQ(shown[i].recibimiento, tracked[i]->recibimiento);
        EXPECT_EQ(shown[i].revision, tracked[i]->revision);
        EXPECT_EQ(shown[i].isDeleted, std::optional<bool>(false));
    }
    EXPECT_EQ(*shown.front().password, "1234-1");
    EXPECT_FALSE(s.has_pending());
    {
        // This write goes through a separate connection and leaves both sessions unaware of it.
        // `s` kept nothing from `read`, so its `get` has to load the new value, while
        // `tracked_session` returns the object it already holds.
        Connection c(db->path());
        c.exec("UPDATE equipos SET marca = 'Otra' WHERE id = 'e2'");
    }
    EXPECT_EQ(*s.get<EquipoDB>("e2")->marca, "Otra");
    EXPECT_EQ(*tracked_session.get<EquipoDB>("e2")->marca, "Marca 2"); // the tracked query's record is held
}

TEST_F(SessionTest, LoadedValuesStayReadableAfterCommitAndClose)
{
    // Declared outside the block so the record outlives its session. The revision of 1 and the
    // creation time were not given by the caller: the insert filled them in, in the object as well
    // as in the row.
    std::shared_ptr<ClienteDB> kept;
    {
        auto s = session();
        kept = s.add(customer("c1", "Ana", "+1 (555) 010-2030"));
        s.commit();
        s.close();
    }
    EXPECT_EQ(*kept->nombre, "Ana");
    EXPECT_EQ(*kept->revision, 1);
    EXPECT_TRUE(kept->createdAt.has_value());
}

TEST_F(SessionTest, QueryOperatorsFilterOrderAndLimit)
{
    {
        auto s = session();
        // Quantities run from 0 to 5. Even products get a barcode and odd ones keep null, so p1,
        // p3 and p5 answer the null tests.
        for (int i = 0; i < 6; ++i) {
            ProductoDB p;
            p.id = "p" + std::to_string(i);
            p.nombre = "item " + std::to_string(i);
            p.cantidad = i;
            if (i % 2 == 0) {
                p.codigoBarras = "code" + std::to_string(i);
            }
            s.add(std::move(p));
        }
        s.commit();
    }
    auto s = session();
    struct Row
    {
        const char* name;
        Condition condition;
        std::vector<std::string> expected;
    };
    // In the "AndOr" row, a quantity above 3 selects p4 and p5, the null barcode drops p4, and the
    // key comparison brings in p0. An empty list in `in` has to select no row, neither failing nor
    // dropping the filter.
    const std::vector<Row> rows = {
        { "Equal", col("cantidad") == 3, { "p3" } },
        { "NotEqual", col("cantidad") != 3, { "p0", "p1", "p2", "p4", "p5" } },
        { "Greater", col("cantidad") > 3, { "p4", "p5" } },
        { "Less", col("cantidad") < 2, { "p0", "p1" } },
        { "GreaterEqual", col("cantidad") >= 4, { "p4", "p5" } },
        { "LessEqual", col("cantidad") <= 1, { "p0", "p1" } },
        { "IsNull", col("codigoBarras").is_null(), { "p1", "p3", "p5" } },
        { "EqualNothingIsNull", col("codigoBarras") == std::nullopt, { "p1", "p3", "p5" } },
        { "IsNotNull", col("codigoBarras").is_not_null(), { "p0", "p2", "p4" } },
        { "In", col("id").in(std::vector<std::string> { "p1", "p4", "nope" }), { "p1", "p4" } },
        { "EmptyInMatchesNothing", col("id").in(std::vector<std::string> {}), {} },
        { "AndOr", (col("cantidad") > 3 && col("codigoBarras").is_null()) || col("id") == "p0", { "p0", "p5" } },
    };
    for (const auto& row : rows) {
        std::vector<std::string> ids;
        // Sorting by key fixes the order, which SQL leaves open otherwise, so the lists can be
        // compared element by element.
        for (const auto& p : s.query<ProductoDB>().where(row.condition).order_by(col("id")).all()) {
            ids.push_back(p->id);
        }
        EXPECT_EQ(ids, row.expected) << row.name;
    }
    auto top = s.query<ProductoDB>().order_by(desc(col("cantidad"))).limit(2).all();
    ASSERT_EQ(top.size(), 2U);
    EXPECT_EQ(top[0]->id, "p5");
    EXPECT_EQ(top[1]->id, "p4");
    EXPECT_EQ(s.query<ProductoDB>().where(col("cantidad") > 0).count(), 5);
    // Six products match, and `one_or_none` throws instead of picking one of them. The filter on
    // `precioRevendedor` below is expected to throw ValueError, where too many rows give
    // DatabaseError.
    EXPECT_THROW(static_cast<void>(s.query<ProductoDB>().one_or_none()), DatabaseError);
    EXPECT_THROW(static_cast<void>(s.query<ProductoDB>().where(col("precioRevendedor") == 1).all()), ValueError);
}

TEST_F(SessionTest, AliasesFilterAndSortLikeTheirAttributes)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        auto gone = s.add(customer("c2", "Beto"));
        gone->isDeleted = true;
        VentaDB v;
        v.id = "v1";
        v.clientId = "c1";
        s.add(std::move(v));
        VentaItemDB line;
        line.id = "l1";
        // The sale is set under its alias here, and the two reseller fields below likewise, so
        // aliases are exercised when writing and not only in filters. The boolean is passed as the
        // integer 1 and is later found by a comparison with true.
        set_attribute(VentaItemDB::table(), &line, "venta_id", Value(std::string("v1")));
        s.add(std::move(line));
        RevendedorDB r;
        r.id = "r1";
        set_attribute(RevendedorDB::table(), &r, "saldoPendiente", Value(12.5));
        set_attribute(RevendedorDB::table(), &r, "isTopSeller", Value(std::int64_t { 1 }));
        s.add(std::move(r));
        s.commit();
    }
    auto s = session();
    struct Row
    {
        const char* name;
        std::int64_t by_alias;
        std::int64_t by_attribute;
    };
    // Each pair counts the same rows under both names. Requiring the alias count to be 1 matters:
    // two filters that both matched nothing would also agree with each other.
    const std::vector<Row> rows = {
        { "is_deleted",
            s.query<ClienteDB>().where(col("is_deleted") == false).count(),
            s.query<ClienteDB>().where(col("isDeleted") == false).count() },
        { "clienteId",
            s.query<VentaDB>().where(col("clienteId") == "c1").count(),
            s.query<VentaDB>().where(col("clientId") == "c1").count() },
        { "venta_id",
            s.query<VentaItemDB>().where(col("venta_id") == "v1").count(),
            s.query<VentaItemDB>().where(col("ventaId") == "v1").count() },
        { "saldoPendiente",
            s.query<RevendedorDB>().where(col("saldoPendiente") > 12.0).count(),
            s.query<RevendedorDB>().where(col("saldo_actual") > 12.0).count() },
        { "isTopSeller",
            s.query<RevendedorDB>().where(col("isTopSeller") == true).count(),
            s.query<RevendedorDB>().where(col("es_vip") == true).count() },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.by_alias, 1) << row.name;
        EXPECT_EQ(row.by_alias, row.by_attribute) << row.name;
    }
    // False sorts before true, so the descending order puts c2, the only customer marked deleted,
    // first.
    auto ordered = s.query<ClienteDB>().order_by(desc(col("is_deleted"))).all();
    EXPECT_EQ(ordered.front()->id, "c2");
    // `min_stock` is a field of products, and `make` refuses it for a phone instead of ignoring
    // it. The accepted aliases below end up in the fields `ventaId` and `productoId`.
    EXPECT_THROW(static_cast<void>(make<TelefonoDB>({ { "min_stock", Value(std::int64_t { 5 }) } })), ValueError);
    EXPECT_THROW(static_cast<void>(make<TelefonoDB>({ { "precioRevendedor", Value(1.0) } })), ValueError);
    const auto line =
        make<VentaItemDB>({ { "venta_id", Value(std::string("v1")) }, { "producto_id", Value(std::string("p")) } });
    EXPECT_EQ(line.ventaId, "v1");
    EXPECT_EQ(line.productoId, "p");
}

TEST_F(SessionTest, AnOlderColumnAddedByAnotherWriterIsFilledFromTheNextSave)
{
    // Opens a new session per call, so the second line is saved by one that started after the
    // column was added. The sale is stored along with its line because a line naming no stored
    // sale is refused.
    const auto line = [this](const char* id) {
        auto s = session();
        VentaDB v;
        v.id = std::string("v-") + id;
        s.add(std::move(v));
        VentaItemDB l;
        l.id = id;
        l.ventaId = std::string("v-") + id;
        s.add(std::move(l));
        s.commit();
    };
    line("before");
    {
        Connection other(db->path());
        other.exec("ALTER TABLE venta_items ADD COLUMN venta_id TEXT");
    }
    line("after");
    // The line saved after the change carries its sale in both columns. The one saved before keeps
    // NULL in the new column: later saves do not go back to fill rows they do not write.
    EXPECT_EQ(text(raw("SELECT venta_id FROM venta_items WHERE id = 'after'")), "v-after");
    EXPECT_EQ(raw("SELECT venta_id FROM venta_items WHERE id = 'before'"), Value());
}

TEST_F(SessionTest, AssigningAnUnchangedValueIsNoUpdateButTouchIs)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    auto s = session();
    auto c = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
    // Change detection compares values and does not record assignments, so an equal string leaves
    // the record clean. The commit then writes nothing and the revision stays at 1.
    c->nombre = std::string("Ana");
    EXPECT_TRUE(s.dirty().empty());
    EXPECT_FALSE(s.has_pending());
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes")), 1);

    // `touch` makes a record count as changed although no value differs. The commit raises the
    // revision from 1 to 2 in the row and also in the object in memory.
    s.touch(c);
    ASSERT_EQ(s.dirty().size(), 1U);
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes")), 2);
    EXPECT_EQ(*c->revision, 2);
}

TEST_F(SessionTest, EveryKindOfColumnChangedAfterATrackedQueryIsSaved)
{
    // A whole catalogue loaded tracked, one product changed per case and one assigned its own values:
    // each change is written, and nothing else is.
    constexpr int PRODUCTS = 3000;
    const DateTime created = *parse_stored("2025-11-03 09:15:00.250000");
    const DateTime later = *parse_stored("2026-03-01 10:00:00.000001");
    {
        auto s = session();
        for (int i = 0; i < PRODUCTS; ++i) {
            ProductoDB p;
            p.id = "producto-" + std::to_string(i);
            p.nombre = "Cable USB-C de dos metros " + std::to_string(i);
            // All barcodes have ten digits, from 7750000000 to 7750002999, so sorting them as text
            // is sorting them by number and `all[i]` is product i. The ids would not do:
            // "producto-10" sorts before "producto-2".
            p.codigoBarras = std::to_string(7750000000 + i);
            p.category = "Cables";
            p.description = std::string(300, 'x');
            p.precioVenta = 12.5;
            p.cantidad = 7;
            p.createdAt = created;
            s.add(std::move(p));
        }
        s.commit();
    }
    // `column` is the name in the database, which can differ from the attribute, as `is_deleted`
    // does from `isDeleted`. `stored` is the raw value: a boolean comes back as an integer and a
    // date-time as text.
    struct Case
    {
        const char* name;
        std::function<void(ProductoDB&)> change;
        std::string column;
        Value stored;
    };
    // Case i is applied to product i, so the first expected name ends in 0. Position 6 of "Cable
    // USB-C" is the U, and replacing it keeps the length, so a comparison of sizes alone would
    // miss the change. Clearing `min_stock` counts as a change although the setup gave it no
    // value, since the insert stored one.
    const std::vector<Case> cases = {
        { "text, one character in the middle",
            [](ProductoDB& p) { p.nombre->at(6) = 'X'; },
            "nombre",
            std::string("Cable XSB-C de dos metros 0") },
        { "text emptied", [](ProductoDB& p) { p.codigoBarras = std::string(); }, "codigoBarras", std::string() },
        { "text to null", [](ProductoDB& p) { p.category.reset(); }, "category", Value() },
        { "null to text",
            [](ProductoDB& p) { p.imagenPrincipalURL = "https://tienda.example/cable.png"; },
            "imagenPrincipalURL",
            std::string("https://tienda.example/cable.png") },
        { "long text, last character",
            [](ProductoDB& p) { p.description->back() = 'y'; },
            "description",
            std::string(299, 'x') + "y" },
        { "integer", [](ProductoDB& p) { p.cantidad = 6; }, "cantidad", std::int64_t { 6 } },
        { "integer to null", [](ProductoDB& p) { p.min_stock.reset(); }, "min_stock", Value() },
        { "real", [](ProductoDB& p) { p.precioVenta = 12.51; }, "precioVenta", 12.51 },
        { "boolean", [](ProductoDB& p) { p.isDeleted = true; }, "is_deleted", std::int64_t { 1 } },
        { "date-time, one microsecond",
            [&](ProductoDB& p) { p.createdAt = created + std::chrono::microseconds(1); },
            "created_at",
            format_stored(created + std::chrono::microseconds(1)) },
        { "null to date-time", [&](ProductoDB& p) { p.deletedAt = later; }, "deleted_at", format_stored(later) },
    };
    auto s = session();
    auto all = s.query<ProductoDB>().order_by(col("codigoBarras")).all();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(PRODUCTS));
    // Ordered by barcode, which follows the product's number.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        cases[i].change(*all[i]);
    }
    // The last product gets its own values again, with freshly built strings. It must not count as
    // dirty: the comparison looks at contents, not at buffers or at the fact of an assignment.
    ProductoDB& same = *all.back();
    same.nombre = std::string(*same.nombre);
    same.description = std::string(*same.description);
    same.precioVenta = 12.5;
    same.createdAt = created;
    same.category = "Cables";
    // Exactly one dirty record per case out of 3000, so neither the products left alone nor the
    // reassigned one are reported.
    EXPECT_EQ(s.dirty().size(), cases.size());
    s.commit();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Value id = all[i]->id;
        EXPECT_EQ(raw("SELECT " + cases[i].column + " FROM productos WHERE id = ?", { id }), cases[i].stored);
        EXPECT_EQ(raw("SELECT revision FROM productos WHERE id = ?", { id }), Value(std::int64_t { 2 }));
    }
    // The per-case checks prove that the edits arrived. This count proves that no other row was
    // written, since a written product would have left revision 1.
    EXPECT_EQ(
        raw("SELECT COUNT(*) FROM productos WHERE revision <> 1"), Value(static_cast<std::int64_t>(cases.size())));
}

TEST_F(SessionTest, AnEditOfAnyOneColumnAloneIsWrittenAndReadBackByAnotherSession)
{
    // Every column of every synchronised table, the last one (originDeviceId) included: each edit alone is a
    // change, written at the commit; the before-update hook then raises the revision and stamps updatedAt.
    const auto shop = qor::testing::fill_every_column(*db, dir.path() / "pictures");
    for (const TableInfo* table : qor::testing::synchronised_tables()) {
        for (const ColumnInfo& column : table->columns) {
            // Key columns are left out because the flush refuses a changed key on a stored record.
            if (column.primary_key || qor::testing::derived_column(*table, column)) {
                continue;
            }
            SCOPED_TRACE(table->name + "." + column.attribute);
            const auto edit = qor::testing::edit_of(shop, *table, column);
            std::vector<Value> expected;
            // Taken before the edit is committed, so the `updatedAt` stamp made during the flush
            // cannot be earlier than this.
            const DateTime started = utc_now();
            {
                auto writer = session();
                auto record = writer.get_record(*table, Value(edit.id));
                ASSERT_TRUE(record.has_value());
                // The fill gave the column a value of its own, so that a restore or a push that drops it shows
                // (the record flag stays false: a deleted record travels as a deletion).
                const Value filled = record->get(column.attribute);
                EXPECT_FALSE(is_null(filled));
                if (column.attribute != "isDeleted") {
                    EXPECT_NE(filled, column.insert_default.constant);
                }
                ASSERT_NE(filled, edit.value);
                record->set(column.attribute, edit.value);
                // The whole record is noted after the edit and before the commit. If setting one
                // column also alters another, that value is expected too, and a column the commit
                // changes unasked shows up as a difference.
                for (const ColumnInfo& c : table->columns) {
                    expected.push_back(record->get(c.attribute));
                }
                writer.commit();
            }
            // Another session has to load the row from the database. Asking `writer` again would
            // return the object it holds and prove nothing about what was stored.
            auto reader = session();
            const auto stored = reader.get_record(*table, Value(edit.id));
            ASSERT_TRUE(stored.has_value());
            for (std::size_t i = 0; i < table->columns.size(); ++i) {
                const ColumnInfo& c = table->columns[i];
                const Value value = stored->get(c.attribute);
                // The hook works on the value in the record, so when the revision itself is the
                // edited column and is set to n, n + 1 is stored. In the same way an edited
                // `updatedAt` is replaced by the stamp, hence only a lower bound is checked for
                // it.
                if (c.attribute == "revision") {
                    EXPECT_EQ(value, Value(std::get<std::int64_t>(expected[i]) + 1)) << c.attribute;
                } else if (c.attribute == "updatedAt") {
                    ASSERT_TRUE(std::holds_alternative<std::string>(value));
                    EXPECT_GE(*parse_stored(std::get<std::string>(value)), started);
                } else {
                    EXPECT_EQ(value, expected[i]) << c.attribute;
                }
            }
        }
    }
}

TEST_F(SessionTest, UpdateStampsRevisionAsTheHookSays)
{
    struct Row
    {
        const char* name;
        Value stored;
        bool emptied_in_memory;
        std::int64_t expected;
    };
    // The column refuses NULL, so an empty revision can only be met in memory.
    const std::vector<Row> rows = {
        { "Five", std::int64_t { 5 }, false, 6 },
        { "Zero", std::int64_t { 0 }, false, 1 },
        { "Empty", std::int64_t { 5 }, true, 1 },
        { "Negative", std::int64_t { -3 }, false, 1 },
        { "JustBelowTheCeiling", MAX_REVISION - 1, false, MAX_REVISION },
        { "AtTheCeiling", MAX_REVISION, false, MAX_REVISION },
        // Only raw SQL can store more; the next edit must neither overflow nor keep it above the ceiling.
        { "Int64Max", std::numeric_limits<std::int64_t>::max(), false, MAX_REVISION },
        { "Int64Min", std::numeric_limits<std::int64_t>::min(), false, 1 },
    };
    for (const auto& row : rows) {
        {
            auto s = session();
            s.add(customer("c1", "Ana"));
            s.commit();
            // Raw SQL bypasses the hook, so the stored revision is exactly what the row says.
            s.execute("UPDATE clientes SET revision = ?", { row.stored });
            s.commit();
        }
        // A new session, because the previous one still holds c1 with the revision it had before
        // the raw update.
        auto s = session();
        auto c = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
        const auto before = c->updatedAt;
        // The row stores 5 while the object has no revision, and the result is 1, not 6: the hook
        // counts from the object, not from the row.
        if (row.emptied_in_memory) {
            c->revision.reset();
        }
        c->direccion = "Calle 1";
        s.commit();
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes")), row.expected) << row.name;
        EXPECT_NE(c->updatedAt, before) << row.name;
        // Clears the table for the next case, which adds c1 again. It also keeps the table at one
        // row, so the `raw` reads need no WHERE.
        s.query<ClienteDB>().remove();
        s.commit();
    }
}

TEST_F(SessionTest, DeletedAtIsStampedOnceAndNeverCleared)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    auto s = session();
    auto c = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
    EXPECT_FALSE(c->deletedAt.has_value());
    // The first commit that sees the flag set stamps the time, in the row and in the object. The
    // later commits compare with this first stamp.
    c->isDeleted = true;
    s.commit();
    ASSERT_TRUE(c->deletedAt.has_value());
    const auto first = *c->deletedAt;
    EXPECT_EQ(text(raw("SELECT deleted_at FROM clientes")), format_stored(first));

    c->nota = "written again";
    s.commit();
    EXPECT_EQ(*c->deletedAt, first);

    // Lifting the mark leaves the time in place. The revision is then 4: 1 from the insert and one
    // more for each of the three edits, the deletion, the note and this one.
    c->isDeleted = false;
    s.commit();
    EXPECT_EQ(*c->deletedAt, first);
    EXPECT_EQ(*c->revision, 4);

    // Marked deleted while deletedAt is already set: kept.
    c->isDeleted = true;
    s.commit();
    EXPECT_EQ(*c->deletedAt, first);
}

TEST_F(SessionTest, InsertKeepsAGivenRevisionAndDefaultsToOne)
{
    auto s = session();
    auto given = customer("c1", "Ana");
    // An insert stores the given revision as it is. If the rule for updates ran here as well, 8
    // would be stored.
    given.revision = 7;
    s.add(std::move(given));
    s.add(customer("c2", "Beto"));
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes WHERE id = 'c1'")), 7);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes WHERE id = 'c2'")), 1);
}

TEST_F(SessionTest, ClassesWithoutHookOnlyGetTheirUpdateDefaults)
{
    auto s = session();
    SyncStateDB state;
    state.id = "s1";
    state.peerDeviceId = "peer";
    state.recordType = "client";
    auto st = s.add(std::move(state));
    // The key of a user is an integer, so it is passed as a 64-bit value. With no user stored,
    // `get` answers null instead of throwing.
    auto user = s.get<User>(std::int64_t { 1 });
    EXPECT_EQ(user, nullptr);
    User u;
    u.id = 1;
    u.username = "u";
    auto usr = s.add(std::move(u));
    LinkedDeviceDB device;
    device.id = "d1";
    device.deviceId = "dev";
    device.name = "Phone";
    device.platform = "android";
    device.signingPublicKey = "key";
    auto dev = s.add(std::move(device));
    s.commit();
    // Kept before the edit, since the update writes its new time into the same object.
    const auto state_updated = st->updatedAt;
    st->lastOperationId = "op";
    usr->store_name = "Shop";
    dev->lastSeenAt = qor::utc_now();
    s.commit();
    EXPECT_NE(st->updatedAt, state_updated);
    // One edit takes the linked device from revision 1 to 2. The user's role was never assigned in
    // this test, so the "admin" read below comes from the insert.
    EXPECT_EQ(*dev->revision, 2);
    EXPECT_EQ(text(raw("SELECT store_name FROM users")), "Shop");
    EXPECT_EQ(text(raw("SELECT role FROM users")), "admin");
}

// Two empty barcodes are equal to a UNIQUE column and collide, while NULLs do not count as equal.
// The failed commit also undoes the first product and empties the session's list of new records,
// so the same session goes on without an explicit rollback.
TEST_F(SessionTest, ConstraintFailureIsIntegrityErrorAndStoresNothing)
{
    auto s = session();
    ProductoDB a;
    a.id = "p1";
    a.codigoBarras = "";
    s.add(std::move(a));
    ProductoDB b;
    b.id = "p2";
    b.codigoBarras = "";
    s.add(std::move(b));
    try {
        s.commit();
        // Reached only when the commit does not throw. `FAIL` also leaves the test, so the checks
        // below do not run on a wrongly accepted duplicate.
        FAIL() << "duplicate barcode accepted";
    } catch (const IntegrityError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
    }
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM productos")), 0);
    EXPECT_TRUE(s.new_records().empty());

    // Products without a barcode (NULL) are all accepted; a line naming no sale is refused.
    ProductoDB c;
    c.id = "p3";
    s.add(std::move(c));
    ProductoDB d;
    d.id = "p4";
    s.add(std::move(d));
    s.commit();
    // Refused by the foreign key, because no sale "missing" exists. The count still shows the two
    // products, as they were committed before.
    VentaItemDB orphan;
    orphan.id = "l1";
    orphan.ventaId = "missing";
    s.add(std::move(orphan));
    EXPECT_THROW(s.commit(), IntegrityError);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM productos")), 2);
}

TEST_F(SessionTest, RollbackRestoresLoadedValuesAndDropsNewRecords)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    auto s = session();
    auto c = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
    c->direccion = "flushed";
    // This flush makes its values the new base for comparison, with revision 2. The rollback must
    // nevertheless go back past it to the values first loaded, an empty address and revision 1,
    // and also drop the note that was not flushed.
    s.flush();
    auto added = s.add(customer("c2", "Beto"));
    c->nota = "pending";
    s.rollback();
    EXPECT_FALSE(c->direccion.has_value());
    EXPECT_FALSE(c->nota.has_value());
    EXPECT_EQ(*c->revision, 1);
    // A record added in the undone transaction leaves the session. If it stayed, the next flush
    // would try to write it again.
    EXPECT_FALSE(s.contains(added.get()));
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 1);
}

TEST_F(SessionTest, ChangesAreSeenAgainstWhatTheLastFlushWroteOrARollbackPutBack)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.add(customer("c2", "Beto"));
        s.commit();
    }
    auto s = session();
    auto all = s.query<ClienteDB>().order_by(col("id")).all();
    ASSERT_EQ(all.size(), 2U);
    ClienteDB& ana = *all[0];
    ana.direccion = "Calle 1";
    s.flush();
    // Back to the value first read: a change from what the flush wrote.
    ana.direccion.reset();
    // The address is empty again, as when it was loaded, but the flush stored "Calle 1". The
    // comparison is with what was last written, so this counts as a change and the second flush
    // has to write it.
    EXPECT_EQ(s.dirty().size(), 1U);
    s.flush();
    EXPECT_TRUE(s.dirty().empty());
    {
        // `sp` is not committed, so leaving the block rolls the savepoint back, although the flush
        // inside it succeeded.
        auto sp = s.begin_nested();
        ana.direccion = std::string(40, 'd');
        ana.nota = "dentro";
        all[1]->telefono = "600";
        s.flush();
    }
    // The rollback put back the values and the snapshot: nothing to write, and assigning what the
    // rolled-back flush wrote is a change again.
    EXPECT_FALSE(ana.direccion.has_value());
    EXPECT_FALSE(ana.nota.has_value());
    EXPECT_TRUE(s.dirty().empty());
    ana.direccion = std::string(40, 'd');
    EXPECT_EQ(s.dirty().size(), 1U);
    s.commit();
    EXPECT_EQ(text(raw("SELECT direccion FROM clientes WHERE id = 'c1'")), std::string(40, 'd'));
    EXPECT_TRUE(is_null(raw("SELECT nota FROM clientes WHERE id = 'c1'")));
    // Revision of c1: 1 from the insert, 2 and 3 from the two flushes, 4 inside the savepoint and
    // back to 3 with its rollback, then 4 from the final commit. The only edit of c2 was inside
    // the savepoint, so it stays at 1.
    EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'c1'"), Value(std::int64_t { 4 }));
    EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'c2'"), Value(std::int64_t { 1 }));
}

TEST_F(SessionTest, SavepointRollbackRestoresMemoryOfTheRowsInvolved)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.add(customer("c2", "Beto"));
        s.commit();
    }
    auto s = session();
    auto ana = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
    auto beto = qor::testing::present(s.get<ClienteDB>("c2"), "ClienteDB");
    // Left unflushed on purpose of the check: this edit predates the savepoint and has to survive
    // its rollback although nothing has explicitly written it yet.
    ana->direccion = "before savepoint";
    std::shared_ptr<ClienteDB> inside;
    // The exception leaves the lambda, `nested` rolls back to the savepoint and passes the same
    // exception on. Three kinds of work are open by then: a flushed edit, a flushed insert and a
    // removal not yet flushed.
    EXPECT_THROW(s.nested([&] {
        beto->direccion = "inside";
        s.flush();
        inside = s.add(customer("c3", "Carla"));
        s.flush();
        s.remove(ana);
        throw ValueError("conflict");
    }),
        ValueError);
    // Work before the savepoint survives; work inside is undone, in memory too.
    EXPECT_EQ(*ana->direccion, "before savepoint");
    // The removal was only noted when the exception came. Undoing it means that Ana is held again
    // and that the list of deletions is empty, or the later commit would delete her row.
    EXPECT_TRUE(s.contains(ana.get()));
    EXPECT_FALSE(beto->direccion.has_value());
    // The flush inside the savepoint had raised this to 2. Memory must return to 1 together with
    // the row, or the object would no longer agree with what is stored.
    EXPECT_EQ(*beto->revision, 1);
    EXPECT_FALSE(s.contains(inside.get()));
    EXPECT_TRUE(s.deleted().empty());

    // A failing flush inside a savepoint rolls back that savepoint only.
    {
        auto sp = s.begin_nested();
        ProductoDB bad;
        bad.id = "p1";
        // No user 99 exists, so the foreign key refuses the product when `sp.commit()` flushes it.
        bad.user_id = 99;
        s.add(std::move(bad));
        EXPECT_THROW(sp.commit(), IntegrityError);
    }
    // The failure above is confined to its savepoint, so the outer transaction can still be
    // committed. It writes Ana's address, and neither the product nor anything from the first
    // savepoint.
    s.commit();
    EXPECT_EQ(text(raw("SELECT direccion FROM clientes WHERE id = 'c1'")), "before savepoint");
    EXPECT_TRUE(is_null(raw("SELECT direccion FROM clientes WHERE id = 'c2'")));
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 2);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM productos")), 0);
}

TEST_F(SessionTest, ReleasedSavepointKeepsItsWrites)
{
    auto s = session();
    // The lambda adds the record without flushing it. Returning normally releases the savepoint,
    // and the record must reach the table with the commit that follows.
    s.nested([&] { s.add(customer("c1", "Ana")); });
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 1);
}

TEST_F(SessionTest, RowAddedInBeforeFlushJoinsTheSameFlush)
{
    std::vector<std::string> seen_new;
    // The listener adds a customer while the flush is being prepared. The list of seen keys ends
    // with c1 alone, so the added row is neither handed to the listener again nor met by the
    // running loop.
    const auto id = db->SessionLocal.listen_before_flush([&](Session& s, FlushContext&) {
        for (const auto& r : s.new_records()) {
            if (auto c = r.as<ClienteDB>()) {
                seen_new.push_back(c->id);
                ClienteDB log;
                log.id = "log-" + c->id;
                log.nombre = "log";
                s.add(std::move(log));
            }
        }
    });
    auto s = session();
    s.add(customer("c1", "Ana"));
    s.flush();
    // Both rows were written by that one flush: nothing is pending and the rollback-free count shows them.
    EXPECT_FALSE(s.has_pending());
    EXPECT_EQ(s.query<ClienteDB>().count(), 2);
    EXPECT_TRUE(db->SessionLocal.remove_listener(id));
    // A second removal of the same listener answers false and does not throw.
    EXPECT_FALSE(db->SessionLocal.remove_listener(id));
    EXPECT_EQ(seen_new, (std::vector<std::string> { "c1" }));
}

TEST_F(SessionTest, RowAddedInAfterFlushPostexecGoesOutWithTheNextFlush)
{
    int calls = 0;
    const auto id = db->SessionLocal.listen_after_flush_postexec([&](Session& s, FlushContext&) {
        ++calls;
        EXPECT_TRUE(s.connection().in_transaction());
        // `calls == 1` together with the lookup of "audit" limits this to one addition. Without a
        // guard, every flush would leave another record for the next one.
        if (s.get<ClienteDB>("c1") != nullptr && s.get<ProductoDB>("audit") == nullptr && calls == 1) {
            ProductoDB audit;
            audit.id = "audit";
            s.add(std::move(audit));
        }
    });
    auto s = session();
    s.add(customer("c1", "Ana"));
    s.flush();
    // The listener ran after the rows of this flush were written, so its record is still waiting
    // and the table of products is empty. The commit flushes once more, which makes the second
    // call.
    EXPECT_EQ(s.new_records().size(), 1U);
    EXPECT_EQ(s.query<ProductoDB>().count(), 0);
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM productos")), 1);
    EXPECT_EQ(calls, 2);
    db->SessionLocal.remove_listener(id);
}

TEST_F(SessionTest, WhatAnAfterFlushListenerLeavesPendingIsWrittenByTheSameCommit)
{
    struct Case
    {
        const char* name;
        TrackedFields fields;
        std::function<void(Session&, const std::shared_ptr<ClienteDB>&)> act;
        const char* added;
    };
    // The listener that assigns a field is registered with `MayChange`, the other two with
    // `LeftAlone`: `add` and `touch` go through the session, while a plain assignment leaves no
    // trace until the records are compared.
    const std::vector<Case> cases = {
        { "adds a record",
            TrackedFields::LeftAlone,
            [](Session& s, const auto&) { s.add(customer("added", "Eva")); },
            "added" },
        { "touches a record", TrackedFields::LeftAlone, [](Session& s, const auto& c) { s.touch(c); }, nullptr },
        { "assigns a field", TrackedFields::MayChange, [](Session&, const auto& c) { c->nota = "after"; }, nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw("DELETE FROM clientes");
        {
            auto s = session();
            s.add(customer("other", "Ana"));
            s.commit();
        }
        // A session of its own, so "other" is loaded and clean before the listener acts. Its later
        // revision can then only come from what the listener did.
        auto s = session();
        auto other = qor::testing::present(s.get<ClienteDB>("other"), "ClienteDB");
        int calls = 0;
        const auto id = db->SessionLocal.listen_after_flush_postexec(
            [&](Session& session, FlushContext&) {
                // Only the first call acts. A listener that left new work on each call would give
                // the commit something more to flush every time.
                if (++calls == 1) {
                    c.act(session, other);
                }
            },
            c.fields);
        s.add(customer("first", "Ana"));
        s.commit();
        db->SessionLocal.remove_listener(id);
        // The first flush writes "first" and the second writes what the listener left, both within
        // one commit. That makes two rows, or three when the listener added one, and in the other
        // cases "other" goes from revision 1 to 2.
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(s.has_pending());
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), c.added != nullptr ? 3 : 2);
        if (c.added == nullptr) {
            EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'other'"), Value(std::int64_t { 2 }));
        }
    }
}

TEST_F(SessionTest, ListenerErrorAbortsTheFlush)
{
    // The exception of a listener reaches the caller of `commit` with its own type, and the queued
    // customer is not stored.
    const auto id =
        db->SessionLocal.listen_before_flush([](Session&, FlushContext&) { throw RuntimeError("capture failed"); });
    auto s = session();
    s.add(customer("c1", "Ana"));
    EXPECT_THROW(s.commit(), RuntimeError);
    db->SessionLocal.remove_listener(id);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 0);
}

TEST_F(SessionTest, MovedSessionKeepsItsWork)
{
    auto first = session();
    first.add(customer("c1", "Ana"));
    // The queued customer moves along with the session. `first` is not used again, and the commit
    // of `second` writes the row.
    Session second = std::move(first);
    second.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 1);
}

TEST_F(SessionTest, InfoSurvivesCommitRollbackAndClose)
{
    auto s = session();
    // These notes belong to the session, not to a transaction or to the records it holds, so none
    // of the three calls below clears them. The value is a `std::any`, so it must be read as the
    // exact type stored, here `std::string`.
    s.info()["origin"] = std::string("phone");
    s.commit();
    s.rollback();
    s.close();
    EXPECT_EQ(std::any_cast<std::string>(s.info().at("origin")), "phone");
}

TEST_F(SessionTest, SetBasedUpdateAppliesUpdateDefaultsButNoHook)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    const std::string before = text(raw("SELECT updated_at FROM clientes"));
    auto s = session();
    // Changes the matching rows by SQL and returns how many there were, without going through
    // record objects. The update default still stamps `updated_at`, but the revision stays 1 and
    // `deleted_at` stays empty even though the row is now marked deleted. The column may be named
    // by its alias.
    EXPECT_EQ(s.query<ClienteDB>().where(col("id") == "c1").update({ { "is_deleted", Value(std::int64_t { 1 }) } }), 1);
    s.commit();
    EXPECT_NE(text(raw("SELECT updated_at FROM clientes")), before);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes")), 1);
    EXPECT_TRUE(is_null(raw("SELECT deleted_at FROM clientes")));
}

TEST_F(SessionTest, TwoThreadsWritingAtOnceBothCommit)
{
    constexpr int PER_THREAD = 150;
    std::atomic<int> failures { 0 };
    auto writer = [&](const std::string& prefix) {
        for (int i = 0; i < PER_THREAD; ++i) {
            // Caught and counted inside the thread, because an exception that left the thread
            // function would end the whole process.
            try {
                auto s = session();
                auto c = s.add(customer(prefix + std::to_string(i), "n"));
                // The flush opens the write transaction, which stays open through the second edit
                // until the commit. The other thread has to wait for it, as SQLite allows one
                // writer at a time, and the wait must not surface as an error. The prefixes keep
                // the 300 keys distinct.
                s.flush();
                c->direccion = "x";
                s.commit();
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 2 * PER_THREAD);
}

TEST_F(SessionTest, ReadsBeforeTheFirstWriteRunOutsideATransaction)
{
    auto s = session();
    // A session that has only read holds no transaction, so it does not block a writer. The first
    // flush that writes opens one, and the commit ends it.
    static_cast<void>(s.query<ClienteDB>().count());
    EXPECT_FALSE(s.connection().in_transaction());
    s.add(customer("c1", "Ana"));
    s.flush();
    EXPECT_TRUE(s.connection().in_transaction());
    s.commit();
    EXPECT_FALSE(s.connection().in_transaction());
}

TEST_F(SessionTest, DiskFullInsideASavepointEndsTheUnitOfWorkAndWritesNothingRolledBack)
{
    auto s = session();
    // SQLite ends the whole transaction on a full disk only for a statement without a statement journal; the
    // triggers that note new customers for the next start would give each insert one.
    s.connection().exec("DROP TRIGGER qor_clientes_identity_insert");
    s.connection().exec("DROP TRIGGER qor_clientes_link_insert");
    s.add(customer("before", "Ana"));
    s.flush();
    // Measured after the first flush, so the limit leaves four more pages whatever the file needed
    // so far. The 300 notes of 2000 characters take 600000 bytes, more than four pages hold even
    // at SQLite's largest page size of 65536 bytes.
    const auto pages = std::get<std::int64_t>(s.connection().rows("PRAGMA page_count").front().front());
    s.connection().exec("PRAGMA max_page_count = " + std::to_string(pages + 4));
    try {
        s.nested([&] {
            for (int i = 0; i < 300; ++i) {
                auto c = customer("n" + std::to_string(i), "Nombre");
                c.nota = std::string(2000, 'x');
                s.add(std::move(c));
            }
            s.flush();
        });
        FAIL() << "the flush fitted in the file";
    } catch (const DatabaseError& e) {
        // SQLite's own reason, not a follow-up failure of the savepoint it already discarded.
        EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
    }
    // The records of the failed savepoint are dropped. If they stayed queued, a later flush would
    // try to write them again.
    EXPECT_TRUE(s.new_records().empty());
    EXPECT_FALSE(s.has_pending());

    // The transaction is gone: nothing more is written until the caller rolls back.
    s.add(customer("after", "Beto"));
    // SQLite has discarded "before" as well, although it was flushed ahead of the savepoint.
    // Writing now would store later work without the earlier work it belonged to, so flush and
    // commit both refuse and the table stays empty.
    EXPECT_THROW(s.flush(), DatabaseError);
    EXPECT_THROW(s.commit(), DatabaseError);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 0);
    // The rollback makes the session usable again and drops the "after" queued above, so the same
    // key can be added anew. The page limit belongs to the connection and has to be lifted
    // separately.
    s.rollback();
    s.connection().exec("PRAGMA max_page_count = 1073741823");
    s.add(customer("after", "Beto"));
    s.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 1);
    EXPECT_EQ(text(raw("SELECT id FROM clientes")), "after");
}

TEST_F(SessionTest, EditOfARowAnotherWriterChangedIsRefused)
{
    {
        auto s = session();
        ProductoDB p;
        p.id = "p1";
        p.cantidad = 5;
        s.add(std::move(p));
        s.commit();
    }
    // Both sessions start from revision 1. Session `b` commits first and takes the row to 2, so
    // the edit in `a` rests on a revision that no longer exists and must not overwrite the
    // quantity of 9.
    auto a = session();
    auto mine = qor::testing::present(a.get<ProductoDB>("p1"), "ProductoDB");
    {
        auto b = session();
        qor::testing::present(b.get<ProductoDB>("p1"), "ProductoDB")->cantidad = 9;
        b.commit();
    }
    mine->cantidad = 6;
    try {
        a.commit();
        FAIL() << "a stale edit was written";
    } catch (const StaleDataError& e) {
        EXPECT_STREQ(e.what(), "Otro equipo modificó este registro; vuelve a abrirlo.");
    }
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT cantidad FROM productos")), 9);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM productos")), 2);
    // The refused edit is undone to what `a` had loaded, 5, and not refreshed to 9. The current
    // row is only seen through a new read.
    EXPECT_EQ(*mine->cantidad, 5);

    // Reads made after ensure_write_transaction see the row as it is now, also for a record the session
    // already held, so read-modify-write under the lock cannot lose the other writer's change.
    a.ensure_write_transaction();
    auto again = qor::testing::present(a.get<ProductoDB>("p1"), "ProductoDB");
    // The identity map still hands out the same object, now with the current values. The sum below
    // is therefore 9 + 1 = 10, stored with revision 3, and this time the commit is accepted.
    EXPECT_EQ(again, mine);
    EXPECT_EQ(*again->cantidad, 9);
    EXPECT_EQ(*a.query<ProductoDB>().first()->revision, 2);
    again->cantidad = *again->cantidad + 1;
    a.commit();
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT cantidad FROM productos")), 10);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM productos")), 3);
}

TEST_F(SessionTest, WritesTheRecordRulesRefuseAbortTheFlush)
{
    {
        auto s = session();
        s.add(customer("c1", "Ana"));
        s.commit();
    }
    struct Row
    {
        const char* name;
        std::function<void(Session&)> change;
    };
    // Each rule is tried in a session of its own on the same stored customer. SQLite keeps 'x7' as
    // text in the integer column because it cannot convert it, which leaves the record with a
    // revision that cannot be counted on from.
    const std::vector<Row> rows = {
        { "AddedWithoutKey", [](Session& s) { s.add(customer("", "Sin clave")); } },
        { "AddedWithNoIntegerKey",
            [](Session& s) {
                User u;
                u.username = "nobody";
                s.add(std::move(u));
            } },
        { "KeyOfAStoredRecordChanged",
            [](Session& s) { qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB")->id = "c2"; } },
        { "UnreadableStoredRevision",
            [](Session& s) {
                s.execute("UPDATE clientes SET revision = 'x7'");
                auto c = qor::testing::present(s.get<ClienteDB>("c1"), "ClienteDB");
                c->direccion = "Calle 2";
            } },
    };
    for (const auto& row : rows) {
        auto s = session();
        row.change(s);
        // ValueError rather than IntegrityError: the record is refused by the session's own rules,
        // not by a constraint. The row checks below also cover the raw update of the last case,
        // which has to be undone together with the edit.
        EXPECT_THROW(s.commit(), ValueError) << row.name;
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 1) << row.name;
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 0) << row.name;
        EXPECT_EQ(text(raw("SELECT id FROM clientes")), "c1") << row.name;
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT revision FROM clientes")), 1) << row.name;
        EXPECT_TRUE(is_null(raw("SELECT direccion FROM clientes"))) << row.name;
    }
}

TEST_F(SessionTest, FlushContextListsTheInstancesOfTheFlush)
{
    {
        auto s = session();
        s.add(customer("changed", "Ana"));
        s.add(customer("removed", "Beto"));
        s.add(customer("untouched", "Carla"));
        s.commit();
    }
    std::vector<std::string> before;
    std::vector<std::string> after;
    auto ids = [](const FlushContext& context) {
        std::vector<std::string> out;
        for (const auto& r : context.instances) {
            out.push_back(std::get<std::string>(r.get("id")));
        }
        return out;
    };
    const auto first = db->SessionLocal.listen_before_flush([&](Session&, FlushContext& c) { before = ids(c); });
    const auto second =
        db->SessionLocal.listen_after_flush_postexec([&](Session&, FlushContext& c) { after = ids(c); });
    // The calls remove first, then change, then add, while the expected list runs new, changed,
    // removed: the context groups by kind of work and not by order of calls. "untouched" is loaded
    // but has nothing to write, so it is not listed.
    auto s = session();
    static_cast<void>(s.get<ClienteDB>("untouched"));
    s.remove(s.get<ClienteDB>("removed"));
    qor::testing::present(s.get<ClienteDB>("changed"), "ClienteDB")->nota = "x";
    s.add(customer("new", "Dora"));
    s.commit();
    db->SessionLocal.remove_listener(first);
    db->SessionLocal.remove_listener(second);
    EXPECT_EQ(before, (std::vector<std::string> { "new", "changed", "removed" }));
    EXPECT_EQ(after, before);
}

TEST_F(SessionTest, AFlushWritesWhatDiffersWhenItIsWrittenWhateverAnEarlierComparisonOrAListenerSaw)
{
    {
        auto s = session();
        for (const char* id : { "moved", "reverted", "renamed", "rekeyed" }) {
            s.add(customer(id, "Ana"));
        }
        s.commit();
    }
    auto s = session();
    auto all = s.query<ClienteDB>().order_by(col("id")).all();
    ASSERT_EQ(all.size(), 4U);
    // Sorted by key the rows come as moved, rekeyed, renamed, reverted, which is not the order in
    // which they were added.
    ClienteDB& moved = *all[0];
    ClienteDB& rekeyed = *all[1];
    ClienteDB& renamed = *all[2];
    ClienteDB& reverted = *all[3];
    // A record found changed in one column, then changed in another one only.
    moved.nota = "first";
    // This flush finds `nota` changed and writes it. The next one must compare the record anew: if
    // it relied on the column found here, the address set below would be lost.
    s.flush();
    moved.direccion = "Calle 2";
    reverted.nota = "undone";
    // Off for the first commit, so that the listener changes the key only in the second one.
    bool rekey = false;
    const auto listener = db->SessionLocal.listen_before_flush([&](Session&, FlushContext&) {
        // The listed record goes back to what it was; one the flush did not list gets a new name
        // assigned directly, without the setter that keeps its search key.
        reverted.nota.reset();
        renamed.nombre = "Ésther  Ruiz";
        if (rekey) {
            rekeyed.id = "other";
        }
    });
    s.commit();
    EXPECT_EQ(text(raw("SELECT direccion FROM clientes WHERE id = 'moved'")), "Calle 2");
    EXPECT_EQ(text(raw("SELECT nota FROM clientes WHERE id = 'moved'")), "first");
    // Three writes: the insert, the flush of the note and the commit of the address. "reverted"
    // was listed as changed but no longer differed once the listener had run, so it keeps revision
    // 1.
    EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'moved'"), Value(std::int64_t { 3 }));
    EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'reverted'"), Value(std::int64_t { 1 }));
    // The name was assigned without its setter, so the search key is worked out during the flush:
    // "Ésther  Ruiz" loses its accent, its capitals and the doubled space.
    EXPECT_EQ(text(raw("SELECT normalizedName FROM clientes WHERE id = 'renamed'")), "esther ruiz");
    EXPECT_EQ(raw("SELECT revision FROM clientes WHERE id = 'renamed'"), Value(std::int64_t { 2 }));
    EXPECT_FALSE(s.has_pending());

    // A key a listener changes is refused like one changed before the flush, and nothing is written.
    rekey = true;
    moved.nota = "second";
    EXPECT_THROW(s.commit(), ValueError);
    db->SessionLocal.remove_listener(listener);
    EXPECT_EQ(text(raw("SELECT nota FROM clientes WHERE id = 'moved'")), "first");
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes WHERE id = 'other'")), 0);
}

TEST_F(SessionTest, ExpungeLetsGoOfWrittenRecordsOnly)
{
    {
        auto s = session();
        s.add(customer("written", "Ana"));
        s.add(customer("changed", "Beto"));
        s.add(customer("removed", "Carla"));
        s.commit();
    }
    std::vector<std::string> flushed;
    const auto listener = db->SessionLocal.listen_before_flush([&](Session&, FlushContext& c) {
        for (const auto& r : c.instances) {
            flushed.push_back(std::get<std::string>(r.get("id")));
        }
    });
    auto s = session();
    auto written = qor::testing::present(s.get<ClienteDB>("written"), "ClienteDB");
    written->direccion = "Calle 8";
    s.flush();
    // Drops what the first flush recorded, so the list compared below holds only the keys of the
    // second one.
    flushed.clear();
    auto changed = qor::testing::present(s.get<ClienteDB>("changed"), "ClienteDB");
    changed->nota = "pending";
    auto removed = s.get<ClienteDB>("removed");
    s.remove(removed);
    auto added = s.add(customer("added", "Dora"));

    // "written" has been flushed and matches its row, so it is let go, although its transaction is
    // still open. The other three have work waiting, an edit, a removal and an insert, which would
    // be lost if they were dropped too.
    s.expunge_clean();
    EXPECT_FALSE(s.contains(written.get()));
    EXPECT_TRUE(s.contains(changed.get()));
    EXPECT_TRUE(s.contains(removed.get()));
    EXPECT_TRUE(s.contains(added.get()));
    // The row is read afresh, with what the flush wrote.
    auto again = s.get<ClienteDB>("written");
    ASSERT_NE(again, nullptr);
    // The lookup builds a second object for the same row, since the first one is no longer in the
    // identity map. Address and revision 2 are visible because the read runs in the same open
    // transaction.
    EXPECT_NE(again, written);
    EXPECT_EQ(*again->direccion, "Calle 8");
    EXPECT_EQ(*again->revision, 2);
    // A dropped record is detached: changing it writes nothing.
    written->nota = "not written";
    s.flush();
    EXPECT_EQ(flushed, (std::vector<std::string> { "added", "changed", "removed" }));
    EXPECT_FALSE(s.has_pending());
    EXPECT_TRUE(is_null(raw("SELECT nota FROM clientes WHERE id = 'written'")));

    // Rolling back after a drop leaves the database as before the transaction.
    s.expunge_clean();
    // The flush has written the edit, so this record is now clean and can be dropped like the
    // first one.
    EXPECT_FALSE(s.contains(changed.get()));
    // The session no longer holds the changed records, so their objects cannot be restored, but
    // the rows are. Three customers remain: "removed" is back and "added" is gone.
    s.rollback();
    db->SessionLocal.remove_listener(listener);
    EXPECT_FALSE(s.contains(written.get()));
    EXPECT_FALSE(s.contains(changed.get()));
    EXPECT_TRUE(is_null(raw("SELECT direccion FROM clientes WHERE id = 'written'")));
    EXPECT_TRUE(is_null(raw("SELECT nota FROM clientes WHERE id = 'changed'")));
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 3);
    auto fresh = s.get<ClienteDB>("written");
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->direccion.has_value());
    EXPECT_EQ(*fresh->revision, 1);
    EXPECT_FALSE(s.has_pending());
}

} // namespace
} // namespace qor::persistence::testing

namespace qor::persistence::testing {
namespace {

// Works on a table known only at run time: records are reached through `TableInfo` and
// `RecordRef`, with fields named by strings and values passed as `Value`. They share the session's
// usual machinery, including the identity map.
TEST_F(SessionTest, UntypedAccessWorksThroughDescriptors)
{
    const TableInfo& table = *all_tables()[1];
    // The table is taken by position, so its name is asserted before anything else. A changed
    // order in the list stops the test here instead of failing on an unrelated field.
    ASSERT_EQ(table.name, "clientes");
    auto s = session();
    RecordRef record = Session::make_record(table);
    record.set("id", Value(std::string("c1")));
    // Setting the name by string also fills the search key at once, before any flush, as the check
    // below shows: accent, capitals and the doubled space are gone.
    record.set("nombre", Value(std::string("Ána  Díaz")));
    EXPECT_EQ(record.get("normalizedName"), Value(std::string("ana diaz")));
    s.add_record(record);
    s.commit();
    // Takes the table, the conditions, the order and a limit of one row. The record found is the
    // very object that was added, since the session still holds it after the commit.
    auto found = s.select(table, { col("normalizedName") == "ana diaz" }, { asc(col("id")) }, 1);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found.front().object(), record.object());
    ASSERT_TRUE(s.get_record(table, Value(std::string("c1"))).has_value());
    s.remove_record(found.front());
    s.commit();
    EXPECT_FALSE(s.get_record(table, Value(std::string("c1"))).has_value());
}

} // namespace
} // namespace qor::persistence::testing
