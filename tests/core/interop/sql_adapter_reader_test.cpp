/*
 * Checks the helpers that read portable JSON records during a restore: picking ids, claiming
 * record keys, resolving links, reading fields and clearing empty dates. The tests call them
 * directly on small JSON values, mostly built with object(), and need no database. ClaimedKeys is
 * the state that claim(), link() and the key tests work on, and a test fills it before asking
 * about it. Refusals are checked by exception type and message text, so rewording a message breaks
 * tests here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/interop/sql_adapter_keys.hpp"
#include "core/interop/sql_adapter_reader.hpp"
#include "core/support/errors.hpp"
#include "interop_testing.hpp"

namespace qor::interop::testing {
namespace {

using namespace adapter_detail;
using json::Value;

const std::string FIRST = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string SECOND = "11111111-2222-4333-8444-555555555555";
const std::string THIRD = "22222222-3333-4444-8555-666666666666";

Value object(std::initializer_list<json::Object::value_type> members)
{
    return Value(json::Object(members));
}

// Only a to f are raised, which is enough because the ids hold hexadecimal digits and hyphens:
// "0a1b" becomes "0A1B".
std::string upper(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    }
    return text;
}

TEST(RestoreReaderTest, ActiveIdsLeaveDeletedRecordsOutAndNameEachRecordOnceInOrder)
{
    // FIRST occurs in capitals and in small letters, and THIRD comes before it, so the expected
    // pair shows folding of case, removal of the repeat and sorting at once. SECOND is marked
    // deleted and drops out.
    const json::Array records { object({ { "id", THIRD } }),
        object({ { "id", upper(FIRST) } }),
        object({ { "id", SECOND }, { "isDeleted", true } }),
        object({ { "id", FIRST }, { "isDeleted", "false" } }) };
    EXPECT_EQ(active_ids(records), (std::vector<std::string> { FIRST, THIRD }));

    // A record without an id cannot be kept: the whole restore stops before anything is deleted.
    EXPECT_TRUE(throws_with<ValueError>(
        [] {
            (void)active_ids(json::Array { object({ { "nombre", "x" } }) });
        },
        "Identificador portable inválido: None"));
}

TEST(RestoreReaderTest, ASecondRecordOfOneTypeAndIdIsRefusedWhileOtherTypesShareTheId)
{
    // A key is made of the type and the id together, so the same id under "client" and "sale"
    // gives two keys that do not collide.
    ClaimedKeys claimed;
    const RecordKey client = claim(claimed, "client", FIRST);
    const RecordKey sale = claim(claimed, "sale", FIRST);
    EXPECT_NE(client, sale);
    EXPECT_TRUE(throws_with<ValueError>(
        [&] { (void)claim(claimed, "client", FIRST); }, "La copia contiene un identificador repetido: " + FIRST));
    EXPECT_TRUE(throws_with<RuntimeError>(
        [&] { (void)claim(claimed, "supplier", SECOND); }, "Tipo de registro desconocido: supplier"));
    // A refused claim takes no key: the id stays free for its own type.
    EXPECT_NO_THROW((void)claim(claimed, "client", SECOND));
}

TEST(RestoreReaderTest, LinksAreKeptOnlyToRowsTheShopKnows)
{
    ClaimedKeys known;
    // This key is the bare id without a type, the form link() looks up. insert() returns true for
    // a key that was not there yet.
    ASSERT_TRUE(known.insert(*id_key(FIRST)));
    struct Case
    {
        const char* name;
        Value value;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases {
        { "null", Value(), std::nullopt },
        { "empty text", Value(""), std::nullopt },
        { "known id", Value(FIRST), FIRST },
        { "known id in capitals", Value(upper(FIRST)), FIRST },
        { "unknown id", Value(SECOND), std::nullopt },
    };
    // An unknown but well-formed id quietly becomes no link, while text that is no id at all, such
    // as "xyz", throws. A known id comes back in small letters whatever its case was.
    for (const Case& c : cases) {
        EXPECT_EQ(link(c.value, known), c.expected) << c.name;
    }
    EXPECT_TRUE(
        throws_with<ValueError>([&] { (void)link(Value("xyz"), known); }, "Identificador portable inválido: xyz"));
}

TEST(RestoreReaderTest, DamageMarkersMustLieInsideTheNormalisedArea)
{
    struct Case
    {
        const char* name;
        Value x;
        Value y;
        bool inside;
    };
    // Both ends of the range from 0 to 1 belong to the photo, so 1.0 passes and 1.0001 does not. A
    // null coordinate is read as 0.
    const std::vector<Case> cases {
        { "corner at the origin", Value(0), Value(0), true },
        { "far corner", Value(1.0), Value(1), true },
        { "missing position counts as the origin", Value(), Value(), true },
        { "just right of the photo", Value(1.0001), Value(0), false },
        { "just left of the photo", Value(-0.0001), Value(0.5), false },
        { "below the photo", Value(0.5), Value(1.5), false },
    };
    for (const Case& c : cases) {
        const Value marker = object({ { "x", c.x }, { "y", c.y } });
        if (c.inside) {
            EXPECT_NO_THROW((void)marker_position(marker)) << c.name;
        } else {
            EXPECT_TRUE(throws_with<ValueError>(
                [&] { (void)marker_position(marker); }, "Marcador Vistrel fuera del área normalizada"))
                << c.name;
        }
    }
    // Numbers written as text are accepted too. Both values are exact in binary, so comparing them
    // with EXPECT_EQ is sound.
    const auto [x, y] = marker_position(object({ { "x", "0.25" }, { "y", 0.75 } }));
    EXPECT_EQ(x, 0.25);
    EXPECT_EQ(y, 0.75);
    // NaN makes every comparison with < or > false, so a plain range check could let it through;
    // it is refused with a message of its own.
    EXPECT_TRUE(throws_with<ValueError>(
        [] {
            (void)marker_position(object({ { "x", std::numeric_limits<double>::quiet_NaN() } }));
        },
        "La copia contiene un importe no finito"));
}

TEST(RestoreReaderTest, AMissingKeyDiffersFromANullOne)
{
    const Value record = object({ { "total", 5 }, { "totalVenta", nullptr }, { "precioRevendedor", 9 } });
    EXPECT_TRUE(has(record, "totalVenta"));
    EXPECT_FALSE(has(record, "discount"));
    EXPECT_TRUE(field(record, "discount").is_null());
    // The current key held as null wins over the older one.
    EXPECT_TRUE(either(record, "totalVenta", "total").is_null());
    EXPECT_EQ(either(record, "precio", "total"), Value(5));

    // The wholesale price: the phone's key, then the older ones, each counting when held even as null.
    EXPECT_EQ(wholesale_price(record), Value(9));
    EXPECT_TRUE(
        wholesale_price(object({ { "qorAndroidWholesalePrice", nullptr }, { "precioRevendedor", 9 } })).is_null());
    EXPECT_EQ(wholesale_price(object({ { "descuento", 3 } })), Value(3));
    EXPECT_TRUE(wholesale_price(object({})).is_null());

    // Records with more members than a scan passes are searched all the same.
    json::Object wide;
    // The members run from key0 to key39, so key40 is the first name that must not be found.
    for (int i = 0; i < 40; ++i) {
        wide.insert_or_assign("key" + std::to_string(i), Value(i));
    }
    EXPECT_EQ(field(Value(wide), "key37"), Value(37));
    EXPECT_FALSE(has(Value(wide), "key40"));
}

TEST(RestoreReaderTest, EmptyDatesTravelAsNullAtEveryDepthAndOtherEmptyTextsStay)
{
    // The key FechaEntrega starts with a capital and is cleared like the others, while "nombre"
    // and "nota" are no dates and keep their empty text.
    Value record = object({ { "fecha", "" },
        { "nombre", "" },
        { "FechaEntrega", "" },
        { "items", json::Array { object({ { "createdAt", "" }, { "nota", "" } }) } },
        { "nested", object({ { "updatedAt", "" }, { "periodStart", "2024-05-07" } }) } });
    clear_empty_dates(record);
    EXPECT_TRUE(field(record, "fecha").is_null());
    EXPECT_TRUE(field(record, "FechaEntrega").is_null());
    EXPECT_EQ(field(record, "nombre"), Value(""));
    const Value& item = field(record, "items").as_array()[0];
    EXPECT_TRUE(field(item, "createdAt").is_null());
    EXPECT_EQ(field(item, "nota"), Value(""));
    EXPECT_TRUE(field(field(record, "nested"), "updatedAt").is_null());
    EXPECT_EQ(field(field(record, "nested"), "periodStart"), Value("2024-05-07"));
}

TEST(RestoreReaderTest, ClaimableCountsRecordsAndTheChildrenOfTheirOwnFamiliesOnly)
{
    const json::Array two_children { object({}), object({}) };
    Collections collections;
    collections.insert_or_assign(
        "ventas.json", json::Array { object({ { "items", two_children } }), object({ { "items", "not a list" } }) });
    collections.insert_or_assign(std::string(CUADRES_FILE), json::Array { object({ { "movements", two_children } }) });
    collections.insert_or_assign(std::string(VISTREL_FILE),
        json::Array { object({ { "captures", two_children }, { "markers", json::Array { object({}) } } }) });
    // Keys that hold children in one family are plain values in another.
    collections.insert_or_assign("clientes.json", json::Array { object({ { "items", two_children } }) });
    // The sum goes file by file: two sales with two items (the text "not a list" adds none), one
    // summary with two movements, one inspection with two captures and a marker, and one customer
    // whose "items" do not count, 12 in all.
    EXPECT_EQ(claimable(collections), (2 + 2) + (1 + 2) + (1 + 2 + 1) + 1U);
}

TEST(RestoreReaderTest, RecordKeysOrderByTypeNameThenIdAndTakeOnlyCanonicalIds)
{
    EXPECT_FALSE(id_key(upper(FIRST)));
    EXPECT_FALSE(id_key(FIRST.substr(1)));
    // The hyphens are not in their canonical places here, so the text is refused although its
    // characters are hexadecimal digits and a hyphen.
    EXPECT_FALSE(id_key("0a1b2c3d4e5f40618273-94a5b6c7d8e9a"));
    EXPECT_FALSE(record_key("supplier", FIRST));
    // "client" < "sale" whatever the ids; within a type the ids' text order.
    EXPECT_LT(*record_key("client", THIRD), *record_key("sale", FIRST));
    EXPECT_LT(*record_key("sale", FIRST), *record_key("sale", SECOND));
    EXPECT_LT(*record_key("sale", SECOND), *record_key("sale", "ffffffff-0000-4000-8000-000000000000"));
    EXPECT_EQ(*record_key("sale", FIRST), *record_key("sale", FIRST));

    // A restore claims tens of thousands of keys: the set grows and forgets none.
    ClaimedKeys keys;
    std::vector<RecordKey> inserted;
    for (int i = 0; i < 5000; ++i) {
        // The buffer holds the 36 characters of an id and the closing zero. The last group is i
        // itself, so the 5000 ids all differ.
        char id[37];
        std::snprintf(
            id, sizeof id, "%08x-0000-4000-8000-%012x", static_cast<unsigned>(i * 7919), static_cast<unsigned>(i));
        inserted.push_back(*record_key(i % 2 == 0 ? "client" : "sale", id));
        ASSERT_TRUE(keys.insert(inserted.back()));
    }
    for (const RecordKey& key : inserted) {
        ASSERT_TRUE(keys.contains(key));
        ASSERT_FALSE(keys.insert(key));
    }
    // This id was inserted for i = 0 as a client. Asking for it as an invoice must fail, since the
    // type is part of the key.
    EXPECT_FALSE(keys.contains(*record_key("invoice", "00000000-0000-4000-8000-000000000000")));
    EXPECT_FALSE(keys.contains(std::string_view("not an id")));
}

} // namespace
} // namespace qor::interop::testing
