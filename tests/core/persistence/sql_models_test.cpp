#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>

#include "core/app/logging_config.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/data_protection.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "db_fixture.hpp"
#include "testing/present.hpp"

namespace qor::persistence::testing {
namespace {

struct KeyCase
{
    const char* name;
    std::optional<std::string> input;
    std::string expected;
};

class NameKey : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(NameKey, FoldsAccentsCaseAndBlanks)
{
    EXPECT_EQ(normalize_client_name(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    NameKey,
    ::testing::Values(KeyCase { "Nothing", std::nullopt, "" },
        KeyCase { "Empty", "", "" },
        KeyCase { "BlanksOnly", " \t\n ", "" },
        KeyCase { "AccentsCapitalsAndBlanks", "  José   PÉREZ  ", "jose perez" },
        KeyCase { "Enye", "Ñandú Ávila", "nandu avila" },
        KeyCase { "FullFolding", "Straße", "strasse" },
        KeyCase { "TabAndLineBreak", "Ana\tMaría\nLópez", "ana maria lopez" },
        KeyCase { "UnicodeSpaces", "\u00a0Zoë\u2003Ünal\u3000", "zoe unal" },
        KeyCase { "SpacingMarkStays", "\u0915\u093e", "\u0915\u093e" }),
    [](const auto& row) { return std::string(row.param.name); });

class PhoneKey : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(PhoneKey, KeepsEveryDigitInOrder)
{
    EXPECT_EQ(normalize_client_phone(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases,
    PhoneKey,
    ::testing::Values(KeyCase { "Nothing", std::nullopt, "" },
        KeyCase { "NoDigits", "sin número", "" },
        KeyCase { "Formatted", "+1 (555) 010-20 30", "15550102030" },
        KeyCase { "OtherScriptUnchanged", "\u0660\u0661\u0662-\u0663", "\u0660\u0661\u0662\u0663" },
        KeyCase { "SuperscriptAndCircled", "\u00b25 \u2460", "\u00b25\u2460" }),
    [](const auto& row) { return std::string(row.param.name); });

// The keys of plain Latin text take a shorter road than the general Unicode rule; both must agree on
// every character of that range, alone and between words, and on text beyond it.
TEST(SearchKeys, LatinTextGetsTheKeyOfTheGeneralRule)
{
    auto general = [](const std::string& value) {
        std::string out;
        for (const auto& word : text::split_whitespace(text::casefold(text::strip_accents(text::strip(value))))) {
            out += (out.empty() ? "" : " ") + word;
        }
        return out;
    };
    std::vector<std::string> samples = { "  José   PÉREZ ", "Straße", "ÆØÅ æøå", "x\u00a0y", "Ñandú\u0301", "Ωmega" };
    for (char32_t c = 0; c <= 0xFF; ++c) {
        std::string one;
        text::append_utf8(one, c);
        samples.push_back(one);
        samples.push_back("Ab" + one + "Cd " + one);
    }
    for (const auto& sample : samples) {
        EXPECT_EQ(normalize_client_name(sample), general(sample)) << sample;
        std::string digits;
        for (const char32_t c : text::to_utf32(sample)) {
            if (text::is_digit(c)) {
                text::append_utf8(digits, c);
            }
        }
        EXPECT_EQ(normalize_client_phone(sample), digits) << sample;
    }
}

using RecordTest = DbTest;

TEST_F(RecordTest, ValidatorsKeepSearchKeysAndStoreTheValueAsAssigned)
{
    auto s = session();
    ClienteDB c;
    c.id = "c1";
    set_attribute(ClienteDB::table(), &c, "nombre", Value(std::string("  José  PÉREZ ")));
    EXPECT_EQ(c.normalizedName, "jose perez");
    c.telefono = "+34 (91) 555-12-12"; // plain assignment: the key follows at the flush
    auto stored = s.add(std::move(c));
    s.commit();
    EXPECT_EQ(text(raw("SELECT nombre FROM clientes")), "  José  PÉREZ ");
    EXPECT_EQ(text(raw("SELECT normalizedName FROM clientes")), "jose perez");
    EXPECT_EQ(text(raw("SELECT normalizedPhone FROM clientes")), "34915551212");

    stored->nombre = "Ñandú";
    s.commit();
    EXPECT_EQ(text(raw("SELECT normalizedName FROM clientes")), "nandu");

    ClienteDB bare;
    bare.id = "c2";
    s.add(std::move(bare));
    s.commit();
    EXPECT_EQ(text(raw("SELECT normalizedName FROM clientes WHERE id = 'c2'")), "");
    EXPECT_EQ(text(raw("SELECT normalizedPhone FROM clientes WHERE id = 'c2'")), "");
}

TEST_F(RecordTest, InsertDefaultsOfEachClass)
{
    struct Row
    {
        const char* name;
        std::function<void(Session&)> write;
        const char* sql;
        std::vector<Value> expected;
    };
    using I = std::int64_t;
    const std::vector<Row> rows = {
        { "Producto",
            [](Session& s) {
                ProductoDB p;
                p.id = "p";
                s.add(std::move(p));
            },
            "SELECT precioCompra, precioVenta, descuento, cantidad, min_stock, revision, is_deleted, "
            "created_at IS NOT NULL AND updated_at IS NOT NULL FROM productos",
            { 0.0, 0.0, 0.0, I { 0 }, I { 5 }, I { 1 }, I { 0 }, I { 1 } } },
        { "Telefono",
            [](Session& s) {
                TelefonoDB t;
                t.id = "t";
                s.add(std::move(t));
            },
            "SELECT cantidad, precioVenta FROM telefonos",
            { I { 1 }, 0.0 } },
        { "Equipo",
            [](Session& s) {
                EquipoDB e;
                e.id = "e";
                s.add(std::move(e));
            },
            "SELECT precio, abono, diasGarantia, revision, estado, recibimiento, fechaEntrega FROM equipos",
            { 0.0, 0.0, I { 30 }, I { 1 }, Value(), Value(), Value() } },
        { "Venta",
            [](Session& s) {
                VentaDB v;
                v.id = "v";
                s.add(std::move(v));
                VentaItemDB l;
                l.id = "l";
                l.ventaId = "v";
                s.add(std::move(l));
            },
            "SELECT v.totalVenta, v.totalCosto, v.discount, v.metodoPago, v.fecha IS NOT NULL, i.precioUnitarioCompra, "
            "i.cantidad, i.precioUnitarioVenta, i.subtotal FROM ventas v JOIN venta_items i ON i.ventaId = v.id",
            { 0.0, 0.0, 0.0, std::string("Efectivo"), I { 1 }, 0.0, Value(), Value(), Value() } },
        { "Revendedor",
            [](Session& s) {
                RevendedorDB r;
                r.id = "r";
                s.add(std::move(r));
            },
            "SELECT saldo_actual, limite_credito, dia_corte, es_vip, estado, revision FROM revendedores",
            { 0.0, 0.0, I { 15 }, I { 0 }, std::string("Al día"), I { 1 } } },
        { "Inspection",
            [](Session& s) {
                EquipoDB e;
                e.id = "e2";
                s.add(std::move(e));
                VisualInspectionDB i;
                i.id = "i";
                i.equipmentId = "e2";
                i.type = "ENTRY";
                s.add(std::move(i));
                VisualCaptureDB c;
                c.id = "c";
                c.inspectionId = "i";
                c.angle = "FRONT";
                c.localPath = "/x.jpg";
                s.add(std::move(c));
                VisualDamageMarkerDB m;
                m.id = "m";
                m.inspectionId = "i";
                m.angle = "FRONT";
                m.type = "CRACK";
                m.severity = "LOW";
                m.x = 0.0;
                m.y = 1.0;
                s.add(std::move(m));
            },
            "SELECT i.status, i.notes, c.width, c.height, c.qualityScore, c.sha256, c.capturedAt IS NOT NULL, m.note, "
            "m.resolved FROM visual_inspections i JOIN visual_captures c ON c.inspectionId = i.id "
            "JOIN visual_damage_markers m ON m.inspectionId = i.id",
            { std::string("DRAFT"),
                std::string(""),
                I { 0 },
                I { 0 },
                0.0,
                std::string(""),
                I { 1 },
                std::string(""),
                I { 0 } } },
        { "Cuadre",
            [](Session& s) {
                CuadreDB c;
                c.id = "q";
                c.periodType = "DAY";
                c.periodStart = make_datetime(2026, 1, 1);
                c.periodEndExclusive = make_datetime(2026, 1, 2);
                c.label = "1 ene";
                s.add(std::move(c));
            },
            "SELECT totalIncome, salesCount, currencyCode, currencySymbol, notes, periodStart FROM cuadres",
            { 0.0,
                I { 0 },
                std::string("USD"),
                std::string("$"),
                std::string(""),
                std::string("2026-01-01 00:00:00.000000") } },
        { "LinkedDevice",
            [](Session& s) {
                LinkedDeviceDB d;
                d.id = "d";
                d.deviceId = "dev";
                d.name = "n";
                d.platform = "android";
                d.signingPublicKey = "k";
                s.add(std::move(d));
            },
            "SELECT linkedAt IS NOT NULL, revision FROM linked_devices",
            { I { 1 }, I { 1 } } },
        { "User",
            [](Session& s) {
                User u;
                u.id = 3;
                s.add(std::move(u));
            },
            "SELECT role, is_active FROM users",
            { std::string("admin"), I { 1 } } },
    };
    for (const auto& row : rows) {
        auto s = session();
        row.write(s);
        s.commit();
        Connection c(db->path());
        const auto got = c.rows(row.sql);
        ASSERT_EQ(got.size(), 1U) << row.name;
        EXPECT_EQ(got.front(), row.expected) << row.name;
    }
}

TEST_F(RecordTest, RequiredFieldsWithoutDefaultAreRefused)
{
    struct Row
    {
        const char* name;
        std::function<void(Session&)> write;
    };
    const std::vector<Row> rows = {
        { "MovementWithoutOccurredAt",
            [](Session& s) {
                ClienteDB c;
                c.id = "c";
                s.add(std::move(c));
                ClientAccountMovementDB m;
                m.id = "m";
                m.clientId = "c";
                m.type = "PAYMENT";
                m.amountMinor = 1250;
                s.add(std::move(m));
            } },
        { "MovementOfUnknownCustomer",
            [](Session& s) {
                ClientAccountMovementDB m;
                m.id = "m";
                m.clientId = "nobody";
                m.type = "PAYMENT";
                m.amountMinor = 1;
                m.occurredAt = qor::utc_now();
                s.add(std::move(m));
            } },
        { "PhotoAtPositionFour",
            [](Session& s) {
                EquipoDB e;
                e.id = "e";
                s.add(std::move(e));
                EquipoFotoDB f;
                f.id = "f";
                f.equipoId = "e";
                f.localPath = "/a.jpg";
                f.position = 4;
                s.add(std::move(f));
            } },
        { "OperationKindInLowerCase",
            [](Session& s) {
                SyncOperationDB o;
                o.operationId = "o";
                o.recordType = "client";
                o.recordId = "c";
                o.kind = "upsert";
                o.revision = 1;
                o.originDeviceId = "d";
                o.occurredAt = qor::utc_now();
                s.add(std::move(o));
            } },
        { "SecondClosureOfThePeriod",
            [](Session& s) {
                for (const char* id : { "q1", "q2" }) {
                    CuadreDB c;
                    c.id = id;
                    c.periodType = "DAY";
                    c.periodStart = make_datetime(2026, 1, 1);
                    c.periodEndExclusive = make_datetime(2026, 1, 2);
                    c.label = "x";
                    s.add(std::move(c));
                }
            } },
        { "RepairOfUnknownCustomer",
            [](Session& s) {
                EquipoDB e;
                e.id = "e";
                e.clientId = "nobody";
                s.add(std::move(e));
            } },
    };
    for (const auto& row : rows) {
        auto s = session();
        row.write(s);
        EXPECT_THROW(s.commit(), IntegrityError) << row.name;
        EXPECT_TRUE(s.new_records().empty()) << row.name;
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM clientes")), 0) << row.name;
        EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM equipos")), 0) << row.name;
    }
}

TEST_F(RecordTest, AmountMinorHoldsTheWholeSignedRange)
{
    auto s = session();
    ClienteDB c;
    c.id = "c";
    s.add(std::move(c));
    ClientAccountMovementDB m;
    m.id = "m";
    m.clientId = "c";
    m.type = "CHARGE";
    m.amountMinor = INT64_MAX;
    m.occurredAt = qor::utc_now();
    s.add(std::move(m));
    s.commit();
    auto fresh = session();
    EXPECT_EQ(*qor::testing::present(fresh.get<ClientAccountMovementDB>("m"), "ClientAccountMovementDB")->amountMinor,
        INT64_MAX);
}

class ChildrenTest : public DbTest
{
protected:
    /// A repair with two photos and one inspection holding one capture and one marker.
    void seed()
    {
        auto s = session();
        EquipoDB e;
        e.id = "e";
        auto repair = s.add(std::move(e));
        for (int position = 0; position < 2; ++position) {
            auto f = std::make_shared<EquipoFotoDB>();
            f->id = "f" + std::to_string(position);
            f->localPath = "/p" + std::to_string(position) + ".jpg";
            f->position = position;
            repair->photos.add(f);
        }
        auto inspection = std::make_shared<VisualInspectionDB>();
        inspection->id = "i";
        inspection->type = "ENTRY";
        auto capture = std::make_shared<VisualCaptureDB>();
        capture->id = "c";
        capture->angle = "FRONT";
        capture->localPath = "/c.jpg";
        inspection->captures.add(capture);
        auto marker = std::make_shared<VisualDamageMarkerDB>();
        marker->id = "m";
        marker->angle = "FRONT";
        marker->type = "CRACK";
        marker->severity = "HIGH";
        marker->x = 0.5;
        marker->y = 0.5;
        inspection->damageMarkers.add(marker);
        repair->inspections.add(inspection);
        s.commit();
        // The children got the parent's key from the collection they were added to.
        EXPECT_EQ(*capture->inspectionId, "i");
        EXPECT_EQ(*repair->photos.items[1]->equipoId, "e");
    }

    std::int64_t count(const std::string& table)
    {
        return std::get<std::int64_t>(raw("SELECT COUNT(*) FROM " + table));
    }
};

TEST_F(ChildrenTest, DeletingTheOwnerThroughTheLayerDeletesEveryDescendant)
{
    seed();
    auto s = session();
    s.remove(s.get<EquipoDB>("e"));
    s.commit();
    for (const char* table :
        { "equipos", "equipo_fotos", "visual_inspections", "visual_captures", "visual_damage_markers" }) {
        EXPECT_EQ(count(table), 0) << table;
    }
}

TEST_F(ChildrenTest, QueryLoadsCollectionsOfEveryRecordFound)
{
    seed();
    {
        auto s = session();
        EquipoDB bare;
        bare.id = "bare";
        s.add(std::move(bare));
        s.commit();
    }
    auto s = session();
    auto repairs = s.query<EquipoDB>().with(&EquipoDB::photos).with(&EquipoDB::inspections).order_by(col("id")).all();
    ASSERT_EQ(repairs.size(), 2U);
    EXPECT_TRUE(repairs[0]->photos.loaded);
    EXPECT_TRUE(repairs[0]->photos.empty());
    EXPECT_EQ(repairs[1]->photos.size(), 2U);
    ASSERT_EQ(repairs[1]->inspections.size(), 1U);
    auto inspections = s.query<VisualInspectionDB>().with(&VisualInspectionDB::captures).all();
    ASSERT_EQ(inspections.size(), 1U);
    EXPECT_EQ(inspections[0], repairs[1]->inspections.items[0]);
    EXPECT_EQ(inspections[0]->captures.size(), 1U);
    EXPECT_FALSE(inspections[0]->damageMarkers.loaded);
    EXPECT_FALSE(s.has_pending());
}

TEST_F(ChildrenTest, SoftDeletingTheOwnerKeepsItsChildren)
{
    seed();
    auto s = session();
    qor::testing::present(s.get<EquipoDB>("e"), "EquipoDB")->isDeleted = true;
    s.commit();
    EXPECT_EQ(count("equipo_fotos"), 2);
    EXPECT_EQ(count("visual_captures"), 1);
}

TEST_F(ChildrenTest, DeletingTheRowBySqlCascadesThroughForeignKeys)
{
    seed();
    Connection c(db->path());
    c.exec("DELETE FROM equipos");
    EXPECT_EQ(count("equipo_fotos"), 0);
    EXPECT_EQ(count("visual_damage_markers"), 0);
}

TEST_F(ChildrenTest, TakingAChildOutDeletesItAndMarksTheOwnerChanged)
{
    seed();
    auto s = session();
    auto repair = qor::testing::present(s.get<EquipoDB>("e"), "EquipoDB");
    auto& photos = s.load(repair, &EquipoDB::photos);
    ASSERT_EQ(photos.size(), 2U);
    EXPECT_TRUE(s.dirty().empty());
    photos.remove(photos.items[0]);
    ASSERT_EQ(s.dirty().size(), 1U);
    EXPECT_TRUE(s.dirty().front().is<EquipoDB>());
    s.commit();
    EXPECT_EQ(count("equipo_fotos"), 1);
    EXPECT_EQ(text(raw("SELECT id FROM equipo_fotos")), "f1");
    EXPECT_EQ(*repair->revision, 2);

    // A new member goes out with the owner's key.
    auto extra = std::make_shared<EquipoFotoDB>();
    extra->id = "f9";
    extra->localPath = "/n.jpg";
    extra->position = 3;
    photos.add(extra);
    s.commit();
    EXPECT_EQ(text(raw("SELECT equipoId FROM equipo_fotos WHERE id = 'f9'")), "e");
}

/// How a test moves a child from one owner to another.
enum class MoveBy
{
    Collection,
    ForeignKey,
};

class MovingChildren : public ChildrenTest, public ::testing::WithParamInterface<MoveBy>
{
protected:
    /// Takes `child` from `from`'s collection to `to`'s, or points its foreign key at `to` while both
    /// collections are loaded.
    template <class P, class C>
    void move(Session& s,
        const std::shared_ptr<P>& from,
        const std::shared_ptr<P>& to,
        Children<C> P::*member,
        std::optional<std::string> C::*foreign_key,
        const std::shared_ptr<C>& child)
    {
        s.load(from, member);
        s.load(to, member);
        if (GetParam() == MoveBy::Collection) {
            ((*from).*member).remove(child);
            ((*to).*member).add(child);
        } else {
            (*child).*foreign_key = to->id;
        }
    }
};

TEST_P(MovingChildren, ChildChangesOwnerInMemoryAndInTheFile)
{
    seed();
    {
        auto s = session();
        for (const char* id : { "v1", "v2" }) {
            VentaDB v;
            v.id = id;
            auto sale = s.add(std::move(v));
            auto line = std::make_shared<VentaItemDB>();
            line->id = std::string("l-") + id;
            line->cantidad = 1;
            sale->items.add(line);
        }
        EquipoDB other;
        other.id = "e2";
        s.add(std::move(other));
        s.commit();
    }
    auto s = session();
    auto v1 = qor::testing::present(s.get<VentaDB>("v1"), "VentaDB");
    auto v2 = s.get<VentaDB>("v2");
    auto e = qor::testing::present(s.get<EquipoDB>("e"), "EquipoDB");
    auto e2 = qor::testing::present(s.get<EquipoDB>("e2"), "EquipoDB");
    auto line = qor::testing::present(s.get<VentaItemDB>("l-v1"), "VentaItemDB");
    auto photo = s.get<EquipoFotoDB>("f0");
    auto inspection = s.get<VisualInspectionDB>("i");
    move(s, v1, v2, &VentaDB::items, &VentaItemDB::ventaId, line);
    move(s, e, e2, &EquipoDB::photos, &EquipoFotoDB::equipoId, photo);
    move(s, e, e2, &EquipoDB::inspections, &VisualInspectionDB::equipmentId, inspection);
    s.commit();

    EXPECT_TRUE(v1->items.empty());
    ASSERT_EQ(v2->items.size(), 2U);
    EXPECT_EQ(*line->ventaId, "v2");
    EXPECT_EQ(e->photos.size(), 1U);
    EXPECT_EQ(e2->photos.size(), 1U);
    EXPECT_TRUE(e->inspections.empty());
    EXPECT_EQ(e2->inspections.size(), 1U);
    EXPECT_EQ(text(raw("SELECT ventaId FROM venta_items WHERE id = 'l-v1'")), "v2");
    EXPECT_EQ(text(raw("SELECT equipoId FROM equipo_fotos WHERE id = 'f0'")), "e2");
    EXPECT_EQ(text(raw("SELECT equipmentId FROM visual_inspections WHERE id = 'i'")), "e2");
    // Moved, not deleted and re-made: every row is still there, the inspection with its own children.
    EXPECT_EQ(count("venta_items"), 2);
    EXPECT_EQ(count("equipo_fotos"), 2);
    EXPECT_EQ(count("visual_captures"), 1);
    EXPECT_EQ(count("visual_damage_markers"), 1);
    EXPECT_EQ(*line->revision, 2);

    auto fresh = session();
    EXPECT_EQ(fresh.load(fresh.get<VentaDB>("v2"), &VentaDB::items).size(), 2U);
    EXPECT_TRUE(fresh.load(fresh.get<EquipoDB>("e"), &EquipoDB::inspections).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, MovingChildren, ::testing::Values(MoveBy::Collection, MoveBy::ForeignKey), [](const auto& param_info) {
        return std::string(param_info.param == MoveBy::Collection ? "Collection" : "ForeignKey");
    });

TEST_F(ChildrenTest, CustomerOwnsItsMovementsAndClosureItsMovements)
{
    auto s = session();
    ClienteDB c;
    c.id = "c";
    auto customer = s.add(std::move(c));
    auto movement = std::make_shared<ClientAccountMovementDB>();
    movement->id = "m";
    movement->type = "PAYMENT";
    movement->amountMinor = 1250;
    movement->occurredAt = qor::utc_now();
    customer->accountMovements.add(movement);
    CuadreDB q;
    q.id = "q";
    q.periodType = "DAY";
    q.periodStart = make_datetime(2026, 1, 1);
    q.periodEndExclusive = make_datetime(2026, 1, 2);
    q.label = "x";
    auto closure = s.add(std::move(q));
    for (const char* id : { "a", "b" }) {
        auto cm = std::make_shared<CuadreMovementDB>();
        cm->id = id;
        cm->sourceType = "SALE";
        cm->sourceId = id;
        cm->occurredAt = qor::utc_now();
        closure->movements.add(cm);
    }
    s.commit();
    EXPECT_EQ(text(raw("SELECT clientId FROM client_account_movements")), "c");
    EXPECT_EQ((s.parent<ClienteDB>(movement)), customer);
    EXPECT_EQ((s.parent<CuadreDB>(closure->movements.items[1])), closure);
    EXPECT_THROW(static_cast<void>(s.parent<VentaDB>(movement)), ValueError);
    closure->movements.remove(closure->movements.items[0]);
    s.commit();
    EXPECT_EQ(count("cuadre_movements"), 1);
    s.remove(customer);
    s.remove(closure);
    s.commit();
    EXPECT_EQ(count("client_account_movements"), 0);
    EXPECT_EQ(count("cuadre_movements"), 0);
}

TEST_F(RecordTest, DeviceLockIsProtectedAtRestAndReadInClear)
{
    {
        auto s = session();
        for (const auto& [id, lock] :
            std::vector<std::pair<std::string, std::string>> { { "e1", "Patrón: 1-5-9" }, { "e2", "" } }) {
            EquipoDB e;
            e.id = id;
            e.password = lock;
            s.add(std::move(e));
        }
        s.commit();
    }
    const std::string stored = text(raw("SELECT password FROM equipos WHERE id = 'e1'"));
    EXPECT_EQ(stored.rfind(platform::PROTECTED_TEXT_PREFIX, 0), 0U) << stored;
    EXPECT_EQ(stored.find("1-5-9"), std::string::npos);
    EXPECT_EQ(text(raw("SELECT password FROM equipos WHERE id = 'e2'")), "");

    // A lock an earlier version stored in clear reads unchanged.
    Connection(db->path()).execute("INSERT INTO equipos (id, password, revision) VALUES ('old', 'PIN: 1234', 1)");
    auto s = session();
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("e1"), "EquipoDB")->password, "Patrón: 1-5-9");
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("e2"), "EquipoDB")->password, "");
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("old"), "EquipoDB")->password, "PIN: 1234");
    EXPECT_EQ(
        s.query<EquipoDB>().where(col("id") == "e1").values("password").front(), Value(std::string("Patrón: 1-5-9")));
}

/// Keeps the records that reach the data layer's logger.
class LogRecorder : public logging::Handler
{
public:
    LogRecorder()
    {
        logging::get_logger(PERSISTENCE_LOGGER).add_handler(m_self);
    }
    ~LogRecorder() override
    {
        logging::get_logger(PERSISTENCE_LOGGER).clear_handlers();
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;
    void handle(const logging::LogRecord& record) override
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(record.message);
    }
    std::vector<std::string> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::shared_ptr<logging::Handler> m_self { std::shared_ptr<logging::Handler>(), this };
    std::mutex m_mutex;
    std::vector<std::string> m_messages;
};

TEST_F(RecordTest, UnreadableDeviceLockLoadsAsUnavailableAndStaysAsStored)
{
    LogRecorder log;
    auto keyed = [&](const char* key_file) {
        return std::make_shared<platform::WindowsDpapiProtector>(
            std::make_shared<platform::KeyFileDataProtection>(dir.path() / key_file));
    };
    {
        Database mine(db->path(), keyed("mine.key"));
        auto w = mine.SessionLocal();
        for (const char* id : { "keyed", "plain" }) {
            EquipoDB e;
            e.id = id;
            e.marca = "Moto";
            e.password = std::string(id) == "keyed" ? "Pass: secreto" : "";
            w.add(std::move(e));
        }
        w.commit();
        auto r = mine.SessionLocal();
        EXPECT_EQ(*qor::testing::present(r.get<EquipoDB>("keyed"), "EquipoDB")->password, "Pass: secreto");
    }
    const std::string stored = text(raw("SELECT password FROM equipos WHERE id = 'keyed'"));

    // Another key (the key file replaced): the list still loads, the lock is marked, nothing is guessed.
    Database other(db->path(), keyed("other.key"));
    for (int pass = 0; pass < 2; ++pass) {
        auto s = other.SessionLocal();
        const auto repairs = s.query<EquipoDB>().order_by(col("id")).all();
        ASSERT_EQ(repairs.size(), 2U);
        EXPECT_TRUE(repairs[0]->passwordUnavailable);
        EXPECT_FALSE(repairs[0]->password.has_value());
        EXPECT_FALSE(repairs[1]->passwordUnavailable);
        EXPECT_EQ(repairs[1]->password, "");
        EXPECT_TRUE(is_null(s.query<EquipoDB>().where(col("id") == "keyed").values("password").front()));
        // Saving the repair without touching its lock keeps the stored form byte for byte.
        repairs[0]->marca = "Moto G" + std::to_string(pass);
        s.commit();
    }
    EXPECT_EQ(text(raw("SELECT password FROM equipos WHERE id = 'keyed'")), stored);
    EXPECT_EQ(text(raw("SELECT marca FROM equipos WHERE id = 'keyed'")), "Moto G1");

    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_NE(messages[0].find("contraseña del equipo keyed"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("no se pueden abrir con la clave"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("vínculo"), std::string::npos) << messages[0];
}

TEST(DeviceLockKey, MissingKeyFileWithProtectedLocksIsLogged)
{
    qor::testing::TempDataDir data;
    const std::string path = (data.path() / "qor_local.db").string();
    {
        Database first(path);
        std::ostringstream out;
        first.init_db(out);
        auto s = first.SessionLocal();
        EquipoDB e;
        e.id = "e1";
        e.password = "1234";
        s.add(std::move(e));
        s.commit();
    }
    ASSERT_TRUE(std::filesystem::remove(platform::default_key_file()));
    LogRecorder log;
    Database second(path);
    std::ostringstream out;
    second.init_db(out);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_NE(messages[0].find("Falta la clave"), std::string::npos) << messages[0];
    EXPECT_NE(messages[0].find("1 contraseña"), std::string::npos) << messages[0];
    auto s = second.SessionLocal();
    EXPECT_TRUE(qor::testing::present(s.get<EquipoDB>("e1"), "EquipoDB")->passwordUnavailable);
}

} // namespace
} // namespace qor::persistence::testing

namespace qor::persistence::testing {
namespace {

TEST_F(ChildrenTest, ChildAddedToAStoredOwnerIsVisibleToBeforeFlushListeners)
{
    seed();
    std::vector<std::string> new_ids;
    std::vector<std::string> dirty_tables;
    const auto id = db->SessionLocal.listen_before_flush([&](Session& s, FlushContext&) {
        for (const auto& r : s.new_records()) {
            new_ids.push_back(std::get<std::string>(r.get("id")));
        }
        for (const auto& r : s.dirty()) {
            dirty_tables.push_back(r.table().name);
        }
    });
    auto s = session();
    auto repair = qor::testing::present(s.get<EquipoDB>("e"), "EquipoDB");
    auto photo = std::make_shared<EquipoFotoDB>();
    photo->id = "f3";
    photo->localPath = "/n.jpg";
    photo->position = 3;
    repair->photos.add(photo); // collection not loaded: an addition only
    s.commit();
    db->SessionLocal.remove_listener(id);
    EXPECT_EQ(new_ids, (std::vector<std::string> { "f3" }));
    EXPECT_EQ(dirty_tables, (std::vector<std::string> { "equipos" }));
    EXPECT_EQ(count("equipo_fotos"), 3);
}

} // namespace
} // namespace qor::persistence::testing
