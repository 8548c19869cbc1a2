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

CatalogProduct item(const char* name, std::optional<std::string> barcode = std::nullopt)
{
    CatalogProduct made;
    made.product.id = name;
    made.product.nombre = name;
    made.product.codigoBarras = std::move(barcode);
    made.name_key = text::lower(name);
    return made;
}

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

TEST_F(TillCatalogStore, LoadsLiveProductsInStockThroughItsOwnSession)
{
    stock("a", "Funda ROJA", 3);
    stock("b", "Sin stock", 0);
    stock("c", "Borrado", 5, true);
    stock("d", "Debe", -2);
    stock("e", "Mica", 1);

    const std::vector<CatalogProduct> loaded = load_till_catalog(db->SessionLocal);

    ASSERT_EQ(loaded.size(), 2U);
    EXPECT_EQ(loaded[0].product.id, "a");
    EXPECT_EQ(loaded[0].name_key, "funda roja");
    EXPECT_EQ(loaded[1].product.id, "e");
    // Each load reads afresh: a product stocked since is on the next one.
    stock("f", "Cargador", 4);
    EXPECT_EQ(load_till_catalog(db->SessionLocal).size(), 3U);
}

} // namespace
} // namespace qor::business
