/*
 * Follows the till's product list through its life: rows are loaded into catalog entries, found by
 * typed text or by scanned code, and dropped once sold out. The search tests share one constant
 * shelf and compare positions in it, while the loading tests write rows to a database and read
 * them back. Searches and stock checks pass positions and not products, so a result holds only as
 * long as the vector it came from keeps its order.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/business/till_catalog.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/support/text.hpp"

namespace qor::business {
namespace {

// The name doubles as the id, which lets a test address an entry by its name. The lower-cased
// name_key is filled as the loader fills it, so hand-made entries search like loaded ones.
CatalogProduct item(const char* name, std::optional<std::string> barcode = std::nullopt)
{
    CatalogProduct made;
    made.id = name;
    made.nombre = name;
    made.codigoBarras = std::move(barcode);
    made.cantidad = 1;
    made.name_key = text::lower(name);
    return made;
}

// The expected positions in the tests below point into this list, so new entries belong at the
// end. It is built on first use and shared, and a test that changes stock has to take a copy.
const std::vector<CatalogProduct>& shelf()
{
    static const std::vector<CatalogProduct> items {
        item("Cámara Trasera", "CAM-77"),
        item("Cable USB-C", "usb-c-01"),
        item("CARGADOR Rápido"),
        item("Ñandú de peluche", "750100"),
    };
    return items;
}

struct MatchCase
{
    const char* name;
    const char* typed;
    std::vector<std::size_t> expected;
};

class MatchCatalog : public ::testing::TestWithParam<MatchCase>
{
};

TEST_P(MatchCatalog, FindsNamesWithoutCaseAndBarcodesAsLowerCased)
{
    EXPECT_EQ(match_catalog(shelf(), GetParam().typed), GetParam().expected);
}

// Lower-casing covers accented letters, so "CÁMARA" finds its entry, but an accent is never
// dropped, so "camara" does not. The term is not trimmed: " cable" would need a blank in front of
// the word.
INSTANTIATE_TEST_SUITE_P(Cases,
    MatchCatalog,
    ::testing::Values(MatchCase { "EmptyKeepsAll", "", { 0, 1, 2, 3 } },
        MatchCase { "UpperCaseFindsLowerCase", "CABLE", { 1 } },
        MatchCase { "AccentedUpperCase", "CÁMARA", { 0 } },
        MatchCase { "AccentsCount", "camara", {} },
        MatchCase { "EnyeFoldsToo", "ÑANDÚ", { 3 } },
        MatchCase { "NameMiddle", "rápido", { 2 } },
        MatchCase { "LowerCaseBarcode", "USB-C-0", { 1 } },
        // An upper-case code is compared with the lower-cased term: only a scan finds it.
        MatchCase { "UpperCaseBarcode", "CAM-77", {} },
        MatchCase { "DigitsOfABarcode", "7501", { 3 } },
        MatchCase { "BlanksAreKept", " cable", {} }),
    [](const auto& row) { return std::string(row.param.name); });

// A scan must equal the whole code, case included, after outer blanks and tabs are cut. "7501"
// finds the last entry when typed but not when scanned, so a partly read code cannot pick a
// product.
TEST(FindScanned, TrimsTheScanAndComparesTheWholeCode)
{
    EXPECT_EQ(find_scanned(shelf(), "  CAM-77\t"), std::optional<std::size_t>(0));
    EXPECT_EQ(find_scanned(shelf(), "750100"), std::optional<std::size_t>(3));
    EXPECT_EQ(find_scanned(shelf(), "cam-77"), std::nullopt);
    EXPECT_EQ(find_scanned(shelf(), "7501"), std::nullopt);
}

class TillCatalogStore : public persistence::testing::DbTest
{
protected:
    // Commits in a session of its own, because the loader opens another one and sees only
    // committed rows.
    void stock(const char* id, const char* name, std::int64_t quantity, bool deleted = false)
    {
        persistence::ProductoDB made;
        made.id = id;
        made.nombre = name;
        made.precioVenta = 10.0;
        made.cantidad = quantity;
        made.isDeleted = deleted;
        auto s = session();
        s.add(made);
        s.commit();
    }
};

// In stock means a quantity above zero, so the oversold product at -2 is left out just like the
// one at 0.
TEST_F(TillCatalogStore, LoadsLiveProductsInStockThroughItsOwnSession)
{
    stock("a", "Funda ROJA", 3);
    stock("b", "Sin stock", 0);
    stock("c", "Borrado", 5, true);
    stock("d", "Debe", -2);
    stock("e", "Mica", 1);

    const std::vector<CatalogProduct> loaded = load_till_catalog(db->SessionLocal);

    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0].id, "a");
    EXPECT_EQ(loaded[0].name_key, "funda roja");
    EXPECT_EQ(loaded[1].id, "e");
    // Each load reads afresh: a product stocked since is on the next one.
    stock("f", "Cargador", 4);
    EXPECT_EQ(load_till_catalog(db->SessionLocal).size(), 3U);
}

TEST_F(TillCatalogStore, ReadsEachProductAsItsRecordHoldsItAndHandsTheFirstPageEarly)
{
    // Rows written straight, as older versions and raw imports left them: missing names, codes and prices,
    // an empty code, numbers kept as text.
    auto s = session();
    // More rows than one page, so the page handed over early differs from the full result.
    const std::size_t rows = CATALOG_FIRST_PAGE + 36;
    // The steps 5, 7, 4 and 9 share no factor, so the gaps fall in changing combinations; row 0
    // lacks name, code and price at once. Row 3 has an empty code, which must not be confused with
    // a missing one. No quantity is below 1, so every row qualifies for loading.
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string id = "p" + std::to_string(i);
        const persistence::Value name = i % 5 == 0 ? persistence::Value() : persistence::Value("Ítem " + id);
        const persistence::Value code = i % 7 == 0 ? persistence::Value() : persistence::Value(i == 3 ? "" : "C" + id);
        const persistence::Value price =
            i % 4 == 0 ? persistence::Value() : persistence::Value(1.5 * static_cast<double>(i));
        const persistence::Value stock = i % 9 == 0
            ? persistence::Value(std::string("4"))
            : persistence::Value(std::int64_t { 1 } + static_cast<std::int64_t>(i % 3));
        (void)s.execute(
            "INSERT INTO productos (id, nombre, codigoBarras, precioVenta, precioCompra, descuento, cantidad, "
            "is_deleted, revision) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 1)",
            { persistence::Value(id), name, code, price, persistence::Value(std::string("2.25")), price, stock });
    }
    s.commit();

    std::vector<CatalogProduct> first;
    std::size_t handed = 0;
    const std::vector<CatalogProduct> loaded =
        load_till_catalog(db->SessionLocal, [&](std::vector<CatalogProduct> page) {
            first = std::move(page);
            ++handed;
        });
    auto check = session();
    // The reference is the full record query under the same filter. Rows are compared by position
    // below, so the loader has to return them in the order this query gives.
    const auto records = check.query<persistence::ProductoDB>()
                             .where(persistence::col("is_deleted") == false && persistence::col("cantidad") > 0)
                             .all();
    ASSERT_EQ(loaded.size(), records.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        const persistence::ProductoDB& record = *records[i];
        SCOPED_TRACE(record.id);
        EXPECT_EQ(loaded[i].id, record.id);
        EXPECT_EQ(loaded[i].nombre, record.nombre.value_or(""));
        EXPECT_EQ(loaded[i].name_key, text::lower(record.nombre.value_or("")));
        EXPECT_EQ(loaded[i].codigoBarras, record.codigoBarras);
        EXPECT_EQ(loaded[i].precioVenta, record.precioVenta);
        EXPECT_EQ(loaded[i].precioCompra, record.precioCompra);
        EXPECT_EQ(loaded[i].descuento, record.descuento);
        // A missing name or quantity gets a default, while code and prices stay optional, so a
        // missing price can still be told from a price of 0.
        EXPECT_EQ(loaded[i].cantidad, record.cantidad.value_or(0));
    }
    // The callback runs once, for the first page only; the rest arrives with the return value,
    // which holds the first page again.
    EXPECT_EQ(handed, 1U);
    ASSERT_EQ(first.size(), CATALOG_FIRST_PAGE);
    EXPECT_EQ(first.back().id, loaded[CATALOG_FIRST_PAGE - 1].id);
}

// The callback is asked whether to stop. With 20,000 entries the search may ask only now and then
// and still end early, so the test wants fewer matches and not none. A stopped search returns a
// shorter list with no other sign, so its caller has to discard it.
TEST(MatchCatalogStopping, ASupersededSearchEndsEarly)
{
    std::vector<CatalogProduct> many;
    for (int i = 0; i < 20'000; ++i) {
        many.push_back(item("Cable", std::nullopt));
    }
    EXPECT_EQ(match_catalog(many, "cable", [] { return false; }).size(), many.size());
    EXPECT_LT(match_catalog(many, "cable", [] { return true; }).size(), many.size());
}

TEST(StillInStock, DropsWhatTheTillSoldOut)
{
    // A copy, since the shelf is shared. The sold-out entry stays in the vector with stock 0, so
    // positions 2 and 3 still mean the same products; only the list of matches gets shorter.
    std::vector<CatalogProduct> items = shelf();
    EXPECT_TRUE(set_catalog_stock(items, "Cable USB-C", 0));
    EXPECT_FALSE(set_catalog_stock(items, "missing", 3));
    EXPECT_EQ(still_in_stock(items, { 0, 1, 2, 3 }), (std::vector<std::size_t> { 0, 2, 3 }));
}

} // namespace
} // namespace qor::business
