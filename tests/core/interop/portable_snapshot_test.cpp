/*
 * Checks how a backup snapshot is built, looked up and brought into canonical form, without
 * touching disk. The first tests cover building a snapshot and reading its collections, then the
 * single rules for dates, date keys and image names are pinned through tables of inputs and
 * results. The later tests run whole snapshots through `canonicalized()`, where those rules meet
 * identifier rewriting and the manifest check. Input records are written as JSON text and parsed
 * by small helpers, and refusals are matched by exception type and message, so changing a message
 * text breaks tests here.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/interop/portable_backup.hpp"
#include "core/support/uuid.hpp"
#include "interop_testing.hpp"

namespace qor::interop {
namespace {

using json::Array;
using json::Object;
using json::Value;
using testing::throws_with;

Value parse(std::string_view text)
{
    return json::parse(text);
}

Object object(std::string_view text)
{
    return parse(text).as_object();
}

// Returns the array by value, so the result does not depend on the temporary `Value` that `parse`
// produces.
Array records(std::string_view text)
{
    return parse(text).as_array();
}

// The clock is a function-local static because `SnapshotOptions` receives its address: the object
// has to outlive the options that point to it. Its 999999 microseconds lie just below the next
// second, so an expected time ending in 15 shows that the fraction is cut and not rounded up to
// 16.
const ManualClock& fixed_clock()
{
    static const ManualClock clock(make_datetime(2026, 12, 17, 9, 30, 15, 999999));
    return clock;
}

TEST(PortableSnapshotMake, ManifestFixesItsOwnKeysOverTheExtras)
{
    SnapshotOptions options;
    // The extras collide on purpose with `format`, `schemaVersion`, `createdAt` and
    // `source.platform`, which must all lose. The keys `extra` and `source.device` collide with
    // nothing and must survive, so `source` is merged member by member, not replaced as a whole.
    options.manifest_extras = object(R"({"format":"otro","schemaVersion":9,"createdAt":"ayer","extra":[1],
        "source":{"platform":"android","device":"Moto"}})");
    // Local 10:00 at offset -4 hours is 10:00 + 4:00 = 14:00 UTC, and the 900000 microseconds are
    // dropped, which gives 14:00:00Z.
    options.created_at = CreatedAt { make_datetime(2025, 3, 1, 10, 0, 0, 900000), std::chrono::hours(-4) };
    const PortableSnapshot snapshot = PortableSnapshot::make(Collections { { "clientes.json", {} } }, {}, options);
    EXPECT_EQ(json::canonical(Value(snapshot.manifest)),
        R"({"createdAt":"2025-03-01T14:00:00Z","extra":[1],"format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"applicationId":"com.qor.rarorive.windows","device":"Moto","platform":"windows"}})");

    SnapshotOptions text_source;
    // A `source` that is not an object has nothing to merge, so the text disappears and only the
    // fixed members remain. With no `created_at` set, the time comes from the clock.
    text_source.manifest_extras = object(R"({"source":"telefono"})");
    text_source.clock = &fixed_clock();
    const PortableSnapshot plain = PortableSnapshot::make({}, {}, text_source);
    EXPECT_EQ(json::canonical(Value(plain.manifest)),
        R"({"createdAt":"2026-12-17T09:30:15Z","format":"qor-local-backup","schemaVersion":4,)"
        R"("source":{"applicationId":"com.qor.rarorive.windows","platform":"windows"}})");
    // Nothing is refused here: an empty snapshot and a foreign collection are accepted until written.
    EXPECT_NO_THROW((void)PortableSnapshot::make(Collections { { "notas.json", {} } }));
}

TEST(PortableSnapshotMake, RecordsAndIncludes)
{
    PortableSnapshot snapshot = PortableSnapshot::make(Collections { { "clientes.json", {} } });
    EXPECT_TRUE(snapshot.includes("clientes.json"));
    EXPECT_TRUE(snapshot.records("clientes.json").empty());
    // A collection that is present but empty differs from an absent one: `records` gives an empty
    // array for both, and only `includes` tells them apart.
    EXPECT_FALSE(snapshot.includes("ventas.json"));
    EXPECT_TRUE(snapshot.records("ventas.json").empty());
    snapshot.collections.find("clientes.json")->push_back(Value::object());
    EXPECT_EQ(snapshot.records("clientes.json").size(), 1u);
    // Repeated after `records("ventas.json")` was called, to prove that reading an absent
    // collection does not insert it.
    EXPECT_FALSE(snapshot.includes("ventas.json"));
}

// One row of the date table. `refused` decides how `expected` is read, and its default lets the
// rows for accepted dates leave it out.
struct DateCase
{
    const char* name;
    Value input;
    const char* expected; // canonical text, or the refusal's message
    bool refused = false;
};

TEST(CanonicalDate, ReadsNumbersTextsAndRefusesTheRest)
{
    // Numbers from 100000000000 upwards are read as milliseconds and smaller ones as seconds:
    // 100000000000 ms is 100000000 s, in 1973, while 99999999999 s lands in 5138. Fractions are
    // first rounded to microseconds and then cut to the second, so 0.9999996 becomes 1.000000 and
    // gives second 1, but 1.9 also gives 1. For -1.5 the moment is 23:59:58.5, which is cut to 58.
    // Text is trimmed and tried as a number before it is read as a date, which is why "20240501"
    // counts as seconds and "nan" gets the message for invalid numbers.
    const std::vector<DateCase> cases = {
        { "Seconds", Value(1714559400), "2024-05-01T10:30:00Z" },
        { "Milliseconds", Value(1714559400000LL), "2024-05-01T10:30:00Z" },
        { "SecondsAsText", Value(" 1714559400 "), "2024-05-01T10:30:00Z" },
        { "MillisecondThreshold", Value(100000000000LL), "1973-03-03T09:46:40Z" },
        { "JustBelowThreshold", Value(99999999999LL), "5138-11-16T09:46:39Z" },
        { "FractionCut", Value(1.9), "1970-01-01T00:00:01Z" },
        { "MicrosecondRoundsUp", Value(0.9999996), "1970-01-01T00:00:01Z" },
        { "NegativeSeconds", Value(-1.5), "1969-12-31T23:59:58Z" },
        { "EightDigitsAreSeconds", Value("20240501"), "1970-08-23T06:21:41Z" },
        { "DateOnly", Value("2024-05-01"), "2024-05-01T00:00:00Z" },
        { "Offset", Value("2024-05-01T10:30:00-04:00"), "2024-05-01T14:30:00Z" },
        { "ZuluFraction", Value("2024-05-01T10:30:15.999Z"), "2024-05-01T10:30:15Z" },
        { "LowerZ", Value("2024-05-01T10:30:15z"), "2024-05-01T10:30:15Z" },
        { "BlankSeparatorNoSeconds", Value("2024-05-01 10:30"), "2024-05-01T10:30:00Z" },
        { "CompactOffset", Value("2024-05-01T23:30:00+0130"), "2024-05-01T22:00:00Z" },
        { "Bool", Value(true), "La copia contiene una fecha invalida", true },
        { "NaNNumber", Value(std::nan("")), "La copia contiene una fecha invalida", true },
        { "NaNText", Value("nan"), "La copia contiene una fecha invalida", true },
        { "InfinityText", Value("-Infinity"), "La copia contiene una fecha invalida", true },
        { "TooLarge", Value(1e300), "La copia contiene una fecha invalida", true },
        { "BigInteger",
            Value::integer_from_text("123456789012345678901234567890"),
            "La copia contiene una fecha invalida",
            true },
        { "Blank", Value("   "), "La copia contiene una fecha vacia", true },
        { "Words", Value("mañana"), "Fecha no compatible: mañana", true },
        { "BadMonth", Value("2024-13-01"), "Fecha no compatible: 2024-13-01", true },
        { "February30", Value("2024-02-30"), "Fecha no compatible: 2024-02-30", true },
        { "ShownWithZ", Value(" 2024-05-01Tx:00Z "), "Fecha no compatible: 2024-05-01Tx:00Z", true },
        { "List", parse("[1]"), "Fecha no compatible: [1]", true },
    };
    for (const auto& row : cases) {
        if (row.refused) {
            // The message is compared too, since it separates three refusals: an unusable number
            // or boolean, a blank text, and an unreadable date, whose message repeats the trimmed
            // input.
            EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
                [&] { (void)backup_detail::canonical_date(row.input); }, row.expected))
                << row.name;
        } else {
            EXPECT_EQ(backup_detail::canonical_date(row.input), row.expected) << row.name;
        }
    }
}

TEST(DateKeys, AreKnownInAnyCaseAndOnlyWhole)
{
    // Letter case is ignored for ASCII, and both English and Spanish keys count, with or without
    // underscores.
    for (const std::string_view key : { "createdAt",
             "CREATEDAT",
             "Fecha",
             "fechaCorte",
             "periodEndExclusive",
             "delivery_date",
             "Received_Date",
             "ultimoPagoFecha",
             "Recibimiento" }) {
        EXPECT_TRUE(backup_detail::is_date_key(key)) << key;
    }
    // Near misses: a known key with a character added or removed at either end must not match, so
    // the comparison covers the whole key. The literal starting with `\xc3\x89` is split in two
    // because the `c` that follows is a hexadecimal digit and would otherwise be taken into the
    // escape.
    for (const std::string_view key : { "",
             "id",
             "clientId",
             "createdAtx",
             "reatedAt",
             "_createdAt",
             "fechas",
             "\xc3\x89"
             "createdat",
             "createdat\xc3\xa9",
             "Fech\xc3\xa1" }) {
        EXPECT_FALSE(backup_detail::is_date_key(key)) << key;
    }
}

TEST(SafeImageName, KeepsTheLastSafePiece)
{
    // Both slash kinds separate pieces, "." pieces are skipped and the last remaining piece is the
    // name. Blanks and control characters such as `\x1f` are trimmed at the ends, while inner
    // blanks stay: "  x/y .png \x1f" becomes "y .png". A name of 255 bytes is the longest
    // accepted, and "..." is an ordinary name, unlike "..".
    const std::vector<std::pair<std::string, std::string>> accepted = {
        { "a.png", "a.png" },
        { "fotos/equipo_1.jpg", "equipo_1.jpg" },
        { "fotos\\equipo_1.jpg", "equipo_1.jpg" },
        { "./x.png", "x.png" },
        { "x/./y.png", "y.png" },
        { "  x/y .png \x1f", "y .png" },
        { "a b.png", "a b.png" },
        { std::string(255, 'n'), std::string(255, 'n') },
        { "x.png\t", "x.png" },
        { "\x7f.png", "\x7f.png" },
        { "...", "..." },
    };
    for (const auto& [input, expected] : accepted) {
        EXPECT_EQ(backup_detail::safe_image_name(input), expected) << input;
        // Running the rule on its own result must change nothing, so names that are already
        // canonical survive another pass.
        EXPECT_EQ(backup_detail::safe_image_name(expected), expected) << "idempotent " << input;
    }
    // A ".." piece is refused wherever it stands, even in "a/../x.png" whose last piece would be
    // fine. "/" and "/./" leave no piece at all. The string with the inner zero byte needs its
    // explicit length of 3, because otherwise construction would stop at the zero and test plain
    // "a".
    for (const std::string& refused : { std::string(""),
             std::string("  "),
             std::string("a\0b", 3),
             std::string("../x.png"),
             std::string("a/../x.png"),
             std::string("."),
             std::string(".."),
             std::string("/"),
             std::string("/./"),
             std::string(256, 'n') }) {
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
            [&] { (void)backup_detail::safe_image_name(refused); }, "La copia contiene un nombre de imagen invalido"))
            << refused;
    }
}

// Checks that an identifier and the references to it are rewritten to the same value across
// collections. References carry no type of their own, so the field name, the `sourceType` text or
// the phone collection decides which kind of record is meant.
TEST(PortableIdentifiers, RewritesIdentifiersAndReferencesDeterministically)
{
    PortableSnapshot snapshot;
    snapshot.collections.insert_or_assign("ventas.json", records(R"([
        {"id": "9", "clientId": 42, "items": [
            {"id": "L1", "productoId": "T-5"}, {"id": "L2", "productoId": "P-9"}, 7]}])"));
    // The number 42 and the text " 42 " must end up as one identifier. The braced and the compact
    // spelling of one UUID keep their value and only change to lower case with hyphens, without
    // deriving a new one.
    snapshot.collections.insert_or_assign(
        "clientes.json", records(R"([{"id": 42}, {"id": " 42 "}, {"id": "{0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B}"},
                     {"id": "0E1F2A3B4C5D4E6F8A9B0C1D2E3F4A5B"}, {"id": "   "}])"));
    // Decides how `productoId` is resolved: T-5 exists here, so the sale item refers to a phone,
    // whereas P-9 does not and is derived as a product.
    snapshot.collections.insert_or_assign("telefonos.json", records(R"([{"id": "T-5"}])"));
    snapshot.collections.insert_or_assign("facturas.json",
        records(
            R"([{"id": "F1", "equipoID": "7", "clientId": null}, {"id": "F2", "equipmentId": "7", "clientId": ""}])"));
    snapshot.collections.insert_or_assign(
        std::string(CLIENT_ACCOUNT_MOVEMENTS_FILE), records(R"([{"id": "M1", "sourceType": "repair", "sourceId": "7"},
                     {"id": "M2", "sourceType": " SALE", "sourceId": "9"},
                     {"id": "M3", "sourceType": "REPAIR_DEPOSIT", "sourceId": "7"}])"));
    snapshot.collections.insert_or_assign(std::string(CUADRES_FILE),
        records(R"([{"id": "C1", "movements": [{"id": "CM1", "cuadreId": "otro", "sourceType": "Sale",
                     "sourceId": "9"}, {"id": "CM2"}]}])"));
    snapshot.collections.insert_or_assign(std::string(VISTREL_FILE),
        records(R"([{"id": "V1", "equipmentId": "7", "captures": [{"id": "K1"}], "markers": [{"id": "D1"}]}])"));

    const PortableSnapshot canonical = snapshot.canonicalized();
    // Written out as literals and not computed by the code under test, so that a change in the
    // derivation itself makes these checks fail.
    const std::string client42 = "ad596b45-c179-3d5e-a9da-27b551c65174";
    const std::string repair7 = "16827bc3-afbe-301b-818d-069bb6a5b3e9";
    const std::string sale9 = "a979b728-dba4-30f3-b082-b70074665ef4";
    const std::string phone_t5 = "aa27b2f1-5bf6-3e48-b042-64cd7119cf66";

    const Array& clients = canonical.records("clientes.json");
    EXPECT_EQ(clients[0].at("id"), Value(client42));
    EXPECT_EQ(clients[1].at("id"), Value(client42));
    EXPECT_EQ(clients[2].at("id"), Value("0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"));
    EXPECT_EQ(clients[3].at("id"), Value("0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"));
    // A blank identifier is kept as it stands, in contrast to the empty text "", which is replaced
    // by a fresh identifier.
    EXPECT_EQ(clients[4].at("id"), Value("   "));

    const Value& sale = canonical.records("ventas.json")[0];
    EXPECT_EQ(sale.at("id"), Value(sale9));
    EXPECT_EQ(sale.at("clientId"), Value(client42));
    EXPECT_EQ(sale.at("items").at(0).at("productoId"), Value(phone_t5));
    EXPECT_EQ(sale.at("items").at(1).at("productoId"), Value(backup_detail::java_name_uuid("product:P-9")));
    // Items that are not objects pass through unchanged.
    EXPECT_EQ(sale.at("items").at(2), Value(7));

    const Array& invoices = canonical.records("facturas.json");
    EXPECT_EQ(invoices[0].at("equipoID"), Value(repair7));
    // Null and empty references mean no link, so they are kept and not turned into an identifier
    // that no record has.
    EXPECT_TRUE(invoices[0].at("clientId").is_null());
    EXPECT_EQ(invoices[1].at("equipmentId"), Value(repair7));
    EXPECT_EQ(invoices[1].at("clientId"), Value(""));

    const Array& movements = canonical.records(CLIENT_ACCOUNT_MOVEMENTS_FILE);
    // Only the "repair" row is rewritten here. " SALE" with its leading blank and "REPAIR_DEPOSIT"
    // are not recognised, so their `sourceId` keeps the original text.
    EXPECT_EQ(movements[0].at("sourceId"), Value(repair7));
    EXPECT_EQ(movements[1].at("sourceId"), Value("9"));
    EXPECT_EQ(movements[2].at("sourceId"), Value("7"));

    const Value& closure = canonical.records(CUADRES_FILE)[0];
    // Nested movements take the parent's new identifier, both where `cuadreId` named something
    // else ("otro") and where it was missing.
    EXPECT_EQ(closure.at("movements").at(0).at("cuadreId"), closure.at("id"));
    EXPECT_EQ(closure.at("movements").at(1).at("cuadreId"), closure.at("id"));
    EXPECT_EQ(closure.at("movements").at(0).at("sourceId"), Value(sale9));

    const Value& inspection = canonical.records(VISTREL_FILE)[0];
    EXPECT_EQ(inspection.at("equipmentId"), Value(repair7));
    EXPECT_EQ(inspection.at("captures").at(0).at("inspectionId"), inspection.at("id"));
    EXPECT_EQ(inspection.at("markers").at(0).at("inspectionId"), inspection.at("id"));

    // Canonical input stays as it is, and the snapshot given is untouched.
    EXPECT_EQ(json::canonical(Value(canonical.canonicalized().records("ventas.json"))),
        json::canonical(Value(canonical.records("ventas.json"))));
    EXPECT_EQ(snapshot.records("clientes.json")[0].at("id"), Value(42));
}

// Absent, null, empty and false identifiers have nothing to derive from, so each canonicalisation
// gives them a new random one. Two runs over the same snapshot therefore differ for these records,
// unlike for records with a usable identifier.
TEST(PortableIdentifiers, MissingOrFalsyIdentifiersGetFreshRandomOnes)
{
    PortableSnapshot snapshot;
    snapshot.collections.insert_or_assign(
        "clientes.json", records(R"([{}, {"id": null}, {"id": ""}, {"id": false}, {"id": 0}])"));
    const PortableSnapshot first = snapshot.canonicalized();
    const PortableSnapshot second = snapshot.canonicalized();
    // Stops before index 4, the record with the number 0, which is derived deterministically and
    // checked separately below.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string id = first.records("clientes.json")[i].at("id").as_string();
        EXPECT_EQ(uuid::version(id), 4) << i;
        EXPECT_NE(first.records("clientes.json")[i].at("id"), second.records("clientes.json")[i].at("id"));
    }
    // The number 0 is the identifier "0", not a missing one.
    EXPECT_EQ(first.records("clientes.json")[4].at("id"), Value(backup_detail::java_name_uuid("client:0")));
}

TEST(SnapshotCanonicalisation, NormalisesDatesAndImageReferencesAtAnyDepth)
{
    PortableSnapshot snapshot;
    snapshot.images.insert_or_assign("fotos\\equipo.jpg", "JPEG");
    // Mixes values to convert with lookalikes that must stay: a date text under the plain key
    // `notes`, a null date, a null image name, and a number and a blank text inside
    // `imageFilenames`. The upper-case key with the number 0 is a real date, the start of 1970,
    // and not a missing value.
    snapshot.collections.insert_or_assign(
        "ventas.json", records(R"([{"id": "1", "fecha": "2024-05-01", "deletedAt": null, "FECHAENTREGA": 0,
            "items": [{"id": "a", "createdAt": 1714559400000, "imageFilename": "x/fotos/equipo.jpg"}],
            "imageFilenames": ["fotos/equipo.jpg", 3, "  "], "notes": ["2024-05-01"],
            "imageFilename": null}])"));
    snapshot.manifest = object(R"({"format":"qor-local-backup","schemaVersion":2,"createdAt":1714559400})");
    const PortableSnapshot canonical = snapshot.canonicalized();
    const Value& sale = canonical.records("ventas.json")[0];
    EXPECT_EQ(sale.at("fecha"), Value("2024-05-01T00:00:00Z"));
    EXPECT_TRUE(sale.at("deletedAt").is_null());
    EXPECT_EQ(sale.at("FECHAENTREGA"), Value("1970-01-01T00:00:00Z"));
    EXPECT_EQ(sale.at("items").at(0).at("createdAt"), Value("2024-05-01T10:30:00Z"));
    EXPECT_EQ(sale.at("items").at(0).at("imageFilename"), Value("equipo.jpg"));
    EXPECT_EQ(json::canonical(sale.at("imageFilenames")), R"(["equipo.jpg",3,"  "])");
    EXPECT_EQ(json::canonical(sale.at("notes")), R"(["2024-05-01"])");
    EXPECT_TRUE(sale.at("imageFilename").is_null());
    // The image key and the references to it go through the same name rule, so "fotos\equipo.jpg"
    // and "x/fotos/equipo.jpg" still meet at "equipo.jpg".
    EXPECT_TRUE(canonical.images.contains("equipo.jpg"));
    EXPECT_EQ(canonical.manifest.at("createdAt"), Value("2024-05-01T10:30:00Z"));
    // The manifest's date is normalised, but an older accepted schema version is not raised to the
    // current one.
    EXPECT_EQ(canonical.manifest.at("schemaVersion"), Value(2));
}

// One refusal: `build` fills an empty snapshot with the offending content, and `message` is the
// text the exception must carry.
struct RefusedSnapshot
{
    const char* name;
    std::function<void(PortableSnapshot&)> build;
    std::string message;
};

TEST(SnapshotCanonicalisation, RefusesInTheOrderOfItsSteps)
{
    const std::vector<RefusedSnapshot> cases = {
        { "ForeignCollection",
            [](PortableSnapshot& s) { s.collections.insert_or_assign("notas.json", {}); },
            "Coleccion no permitida: notas.json" },
        { "RecordNotObject",
            [](PortableSnapshot& s) { s.collections.insert_or_assign("clientes.json", records("[{}, 3]")); },
            "clientes.json debe contener objetos" },
        { "DuplicateImages",
            [](PortableSnapshot& s) {
                // Both names reduce to "a.png". The foreign collection added below is a second
                // fault, and getting the image message shows that images are handled before
                // collections.
                s.images.insert_or_assign("fotos/a.png", "1");
                s.images.insert_or_assign("a.png", "2");
                s.collections.insert_or_assign("notas.json", {});
            },
            "La copia contiene nombres de imagen duplicados" },
        { "BadImageName",
            [](PortableSnapshot& s) { s.images.insert_or_assign("../a.png", "1"); },
            "La copia contiene un nombre de imagen invalido" },
        { "BadDate",
            [](PortableSnapshot& s) {
                s.collections.insert_or_assign("clientes.json", records(R"([{"createdAt": true}])"));
            },
            "La copia contiene una fecha invalida" },
        { "ManifestWithoutFormat",
            [](PortableSnapshot& s) { s.manifest = object(R"({"createdAt":"2024-01-01"})"); },
            "El formato declarado no pertenece a QOR Rarorive" },
    };
    for (const auto& row : cases) {
        PortableSnapshot snapshot;
        row.build(snapshot);
        // The copy proves that a refused canonicalisation leaves the snapshot it was called on
        // unchanged.
        const PortableSnapshot before = snapshot;
        EXPECT_TRUE(throws_with<InvalidPortableBackupError>([&] { (void)snapshot.canonicalized(); }, row.message))
            << row.name;
        EXPECT_EQ(snapshot, before) << row.name;
    }
}

TEST(ManifestRule, AcceptsOnlyOurFormatAndSchemaOneToFour)
{
    // An empty message marks a manifest that must be accepted. The empty manifest passes, but once
    // it has content both `format` and `schemaVersion` are required. The version must be a JSON
    // integer from 1 to 4, so `true`, 4.0 and "4" are refused even though they could be converted.
    // `source` is not checked, as the row with 7 shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { R"({})", "" },
        { R"({"format":"qor-local-backup","schemaVersion":3})", "" },
        { R"({"format":"qor-local-backup","schemaVersion":1,"source":7})", "" },
        { R"({"format":"qor-local-backup"})", "La version del esquema de respaldo no es compatible" },
        { R"({"format":"qor-local-backup","schemaVersion":5})", "La version del esquema de respaldo no es compatible" },
        { R"({"format":"qor-local-backup","schemaVersion":0})", "La version del esquema de respaldo no es compatible" },
        { R"({"format":"qor-local-backup","schemaVersion":true})",
            "La version del esquema de respaldo no es compatible" },
        { R"({"format":"qor-local-backup","schemaVersion":4.0})",
            "La version del esquema de respaldo no es compatible" },
        { R"({"format":"qor-local-backup","schemaVersion":"4"})",
            "La version del esquema de respaldo no es compatible" },
        { R"({"schemaVersion":4})", "El formato declarado no pertenece a QOR Rarorive" },
        { R"({"format":"otro","schemaVersion":4})", "El formato declarado no pertenece a QOR Rarorive" },
    };
    for (const auto& [manifest, message] : cases) {
        const Object parsed = object(manifest);
        if (message.empty()) {
            EXPECT_NO_THROW(backup_detail::validate_manifest(parsed)) << manifest;
        } else {
            EXPECT_TRUE(
                throws_with<InvalidPortableBackupError>([&] { backup_detail::validate_manifest(parsed); }, message))
                << manifest;
        }
    }
}

} // namespace
} // namespace qor::interop
