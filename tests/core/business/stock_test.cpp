/*
 * Pins down the stock rules at three levels: single stored values turned into numbers, labels and
 * money texts; searches over rows built in memory; and loading, totals, saving and deletion
 * against a database file. The database tests write rows either through the save functions or by
 * raw SQL, which can put nulls, text or infinities into number columns. They then read back
 * through a new session, so the assertions see what was stored. The in-memory searches return
 * positions in the vector they were given, not copies of the rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/business/stock.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/errors.hpp"

namespace qor::business {
namespace {

using persistence::Value;

// ---------------------------------------------------------------------------------------------------
// Value helpers

struct NumberCase
{
    // Becomes the last part of the generated test name, so it has to be unique in the list and
    // made of letters, digits or underscores only.
    const char* name;
    Value value;
    double expected;
};

// Makes one test per case, so a failing conversion is reported under its own name and the other
// cases still run.
class LegacyNumber : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(LegacyNumber, ReadsStoredValuesTolerantly)
{
    EXPECT_DOUBLE_EQ(legacy_number(GetParam().value), GetParam().expected);
}

// Text counts only if all of it, apart from outer blanks, is a finite number. So "1,5" gives 0 and
// not the 1 in front of the comma, while "1e3" gives 1000. "inf" and "nan" are listed because
// common number parsers accept them, and one such value would spoil every sum it enters.
INSTANTIATE_TEST_SUITE_P(Cases,
    LegacyNumber,
    ::testing::Values(NumberCase { "null", Value(), 0.0 },
        NumberCase { "empty", Value(std::string()), 0.0 },
        NumberCase { "zero", Value(std::int64_t { 0 }), 0.0 },
        NumberCase { "integer", Value(std::int64_t { 7 }), 7.0 },
        NumberCase { "real", Value(2.5), 2.5 },
        NumberCase { "text_with_blanks", Value(std::string(" 12.5 ")), 12.5 },
        NumberCase { "exponent", Value(std::string("1e3")), 1000.0 },
        NumberCase { "decimal_comma", Value(std::string("1,5")), 0.0 },
        NumberCase { "currency_sign", Value(std::string("$12")), 0.0 },
        NumberCase { "letters", Value(std::string("abc")), 0.0 },
        NumberCase { "infinity_text", Value(std::string("inf")), 0.0 },
        NumberCase { "nan_text", Value(std::string("nan")), 0.0 },
        NumberCase { "infinite_real", Value(std::numeric_limits<double>::infinity()), 0.0 }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Null, zero and empty text all mean that no minimum was set and give 5. Unreadable text is a
// different case: "x" reads as zero and stays zero, without falling back to 5.
TEST(StockValues, ThresholdDefaultsToFiveForAMissingMinimum)
{
    EXPECT_EQ(product_threshold(Value()), 5.0);
    EXPECT_EQ(product_threshold(Value(std::int64_t { 0 })), 5.0);
    EXPECT_EQ(product_threshold(Value(std::string())), 5.0);
    EXPECT_EQ(product_threshold(Value(std::int64_t { 2 })), 2.0);
    EXPECT_EQ(product_threshold(Value(std::string("x"))), 0.0);
}

// The label shows the calendar day as written, day first, with no shift for the time zone: 23:30
// at +04:00 on 5 March stays 05/03/2024. The whole text has to be well formed, so the incomplete
// offset "+4" loses the label although the date before it is readable. An integer zero is no date
// either.
TEST(StockValues, DateLabels)
{
    const std::vector<std::pair<Value, std::string>> cases {
        { Value(std::string("2024-03-05 23:30:00.000000")), "05/03/2024" },
        { Value(std::string("2024-03-05T23:30:00Z")), "05/03/2024" },
        { Value(std::string("2024-03-05T23:30:00+04:00")), "05/03/2024" },
        { Value(std::string("2024-03-05")), "05/03/2024" },
        { Value(std::string("05/03/2024")), "Sin fecha" },
        { Value(std::string("2024-03-05T23:30:00+4")), "Sin fecha" },
        { Value(), "Sin fecha" },
        { Value(std::int64_t { 0 }), "Sin fecha" },
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(date_label(value), expected) << persistence::testing::text(value);
    }
}

// Negative and NaN amounts count as zero before the total is taken, so -50 and 200 share as 0 and
// 100. When nothing is left to share, both parts are 0 and do not add up to 100. The thirds in the
// last case have no exact binary form, hence the tolerance.
TEST(StockValues, DistributionSharesValueAndNeverDividesByZero)
{
    const struct
    {
        double products;
        double phones;
        double product_share;
        double phone_share;
    } cases[] = {
        { 300, 100, 75.0, 25.0 },
        { 0, 0, 0.0, 0.0 },
        { -50, 200, 0.0, 100.0 },
        { std::nan(""), 40, 0.0, 100.0 },
        { 1, 2, 100.0 / 3.0, 200.0 / 3.0 },
    };
    for (const auto& c : cases) {
        const auto [products, phones] = inventory_distribution(c.products, c.phones);
        EXPECT_NEAR(products, c.product_share, 1e-9) << c.products << " / " << c.phones;
        EXPECT_NEAR(phones, c.phone_share, 1e-9) << c.products << " / " << c.phones;
    }
}

// Halves round to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and 1234.5 gives 1,234 but
// 1235.5 gives 1,236. The minus sign follows the currency symbol. Stock numbers keep six
// significant digits and then switch to exponent form, so 1234567 shows as 1.23457e+06.
TEST(StockValues, MoneyStockAndPercentTexts)
{
    EXPECT_EQ(whole_money(1234.5, "$"), "$1,234");
    EXPECT_EQ(whole_money(1235.5, "$"), "$1,236");
    EXPECT_EQ(whole_money(2.5, "$"), "$2");
    EXPECT_EQ(whole_money(3.5, "$"), "$4");
    EXPECT_EQ(whole_money(1234567.4, "RD$"), "RD$1,234,567");
    EXPECT_EQ(whole_money(-1250, "$"), "$-1,250");
    EXPECT_EQ(cents_money(1234.5, "$"), "$1,234.50");
    EXPECT_EQ(stock_number(5), "5");
    EXPECT_EQ(stock_number(2.5), "2.5");
    EXPECT_EQ(stock_number(1000000), "1e+06");
    EXPECT_EQ(stock_number(1234567), "1.23457e+06");
    EXPECT_EQ(whole_percent(12.5), "12");
    EXPECT_EQ(whole_percent(85.714), "86");
    EXPECT_EQ(whole_percent(0.5), "0");
}

// ---------------------------------------------------------------------------------------------------
// Search

TEST(StockSearch, JoinedCaseFoldedSubstringInLoadOrder)
{
    // Fields left unset stay empty and must not disturb the match. Expected values are positions
    // in this vector, so the order of the rows here matters.
    std::vector<StockProduct> products(3);
    products[0].codigoBarras = "abc123";
    products[0].nombre = "Funda";
    products[1].nombre = "Cable USB";
    products[2].nombre = "Straße";
    EXPECT_EQ(filter_products(products, "ABC"), (std::vector<std::size_t> { 0 }));
    // The term is looked for as one piece and not word by word, so the right words in the wrong
    // order find nothing.
    EXPECT_EQ(filter_products(products, "usb cable"), (std::vector<std::size_t> {}));
    // Full case folding turns "ß" into "ss"; plain lower-casing would miss this row.
    EXPECT_EQ(filter_products(products, "STRASSE"), (std::vector<std::size_t> { 2 }));
    // A term of blanks only counts as no term and keeps every row.
    EXPECT_EQ(filter_products(products, "   "), (std::vector<std::size_t> { 0, 1, 2 }));

    std::vector<StockPhone> phones(2);
    phones[0].marca = "Samsung";
    phones[0].modelo = "Galaxy A54";
    phones[1].marca = "Apple";
    phones[1].imei2 = "3520001";
    phones[1].condicion = "Teléfono";
    // The match runs across brand and model, which works only because the fields are joined with a
    // blank between them, brand first. Changing that order or separator changes what users can
    // find.
    EXPECT_EQ(filter_phones(phones, "samsung galaxy"), (std::vector<std::size_t> { 0 }));
    EXPECT_EQ(filter_phones(phones, "galaxy samsung"), (std::vector<std::size_t> {}));
    EXPECT_EQ(filter_phones(phones, "3520001"), (std::vector<std::size_t> { 1 }));
    EXPECT_EQ(filter_phones(phones, "telefono"), (std::vector<std::size_t> {})) << "accents count as written";

    std::vector<StockSale> sales(2);
    sales[0].id = "1f3a9c2e-0000-4000-8000-000000000001";
    sales[0].metodoPago = "Tarjeta";
    sales[1].id = "77777777-0000-4000-8000-000000000002";
    sales[1].nombreCliente = "Ana";
    EXPECT_EQ(filter_sales(sales, "tarjeta"), (std::vector<std::size_t> { 0 }));
    // The start of the id is enough to find a sale.
    EXPECT_EQ(filter_sales(sales, "77777777"), (std::vector<std::size_t> { 1 }));
}

// ---------------------------------------------------------------------------------------------------
// Load, figures, saving and deletion on a real file

class StockDbTest : public persistence::testing::DbTest
{
protected:
    // GoogleTest builds a new fixture for each test, so the user is there before every body runs.
    // The base class is constructed first, which is why db can already be used here.
    StockDbTest()
    {
        (void)db->get_or_create_local_user(); // items belong to user 1
    }

    // Writes through a connection of its own, past the checks in the save functions, so a test can
    // store what those would refuse. One call may carry several statements separated by
    // semicolons.
    void exec(const std::string& sql)
    {
        persistence::Connection c(db->path());
        c.exec(sql);
    }

    // A new session per call keeps objects held by an earlier session from standing in for what
    // the database now holds.
    StockData load()
    {
        auto s = session();
        return load_stock(s);
    }

    // Gets the low-stock count by a second route, independent of the one in stock_figures, so the
    // two can be held against each other.
    std::int64_t low()
    {
        auto s = session();
        return count_low_stock(s);
    }
};

TEST_F(StockDbTest, WorkedExampleFiguresAndTheSharedLowStockRule)
{
    // The deleted row has quantity 0 on purpose: if deletion were ignored, it would raise both the
    // product count and the low-stock count.
    exec("INSERT INTO productos (id, nombre, precioCompra, precioVenta, cantidad, min_stock, revision) VALUES "
         "('p1', 'Funda', 10, 15, 4, 5, 1), ('p2', 'Cargador', 100, 150, 10, 0, 1), "
         "('gone', 'Borrado', 1, 1, 0, 5, 1);"
         "UPDATE productos SET is_deleted = 1 WHERE id = 'gone';"
         "INSERT INTO telefonos (id, marca, precioCompra, precioVenta, cantidad, revision) VALUES "
         "('t1', 'Apple', 200, 260, 1, 1);");
    const StockData data = load();
    ASSERT_EQ(data.products.size(), 2U);
    ASSERT_EQ(data.phones.size(), 1U);
    const StockFigures f = stock_figures(data);
    // Cost times quantity: 10 x 4 + 100 x 10 + 200 x 1 = 1240. The profit below uses the margins:
    // 5 x 4 + 50 x 10 + 60 x 1 = 580.
    EXPECT_DOUBLE_EQ(f.total_inv, 1240);
    EXPECT_DOUBLE_EQ(f.potential_profit(), 580);
    EXPECT_EQ(f.count_prods, 2);
    EXPECT_EQ(f.count_tels, 1);
    // Low are p1, with 4 against a minimum of 5, and the single phone. p2 has 10 against the
    // default of 5, since its stored minimum is 0.
    EXPECT_EQ(f.count_low, 2);
    EXPECT_EQ(low(), f.count_low) << "the dashboard counts by the same rule";
    // The shares follow sale value, not cost: products 15 x 4 + 150 x 10 = 1560, phones 260, so
    // 1560 / 1820 = 85.7 percent. By cost the result would be 84.
    const auto [products, phones] = inventory_distribution(f.val_prods, f.val_tels);
    EXPECT_EQ(whole_percent(products), "86");
    EXPECT_EQ(whole_percent(phones), "14");
}

TEST_F(StockDbTest, LowStockEdgesForProductsAndPhones)
{
    // Each row sits on or next to a limit. A product is low when its quantity is at or below its
    // threshold, so 5 is low with the default and 6 is not. A quantity that cannot be read counts
    // as 0 and is therefore low.
    exec("INSERT INTO productos (id, cantidad, min_stock, revision) VALUES ('at-default', 5, NULL, 1), "
         "('above-default', 6, 0, 1), ('at-min', 2, 2, 1), ('unreadable', 'muchos', 3, 1);"
         "INSERT INTO telefonos (id, cantidad, revision) VALUES ('one', 1, 1), ('none', 0, 1), ('two', 2, 1), "
         "('missing', NULL, 1);");
    const StockData data = load();
    std::vector<std::string> low_products;
    for (const auto& p : data.products) {
        if (p.low_stock()) {
            low_products.push_back(p.id);
        }
    }
    EXPECT_EQ(low_products, (std::vector<std::string> { "at-default", "at-min", "unreadable" }));
    // Three products plus the phones with 1, 0 and no quantity. For phones the limit is fixed at
    // 1, so the one with 2 is left out.
    EXPECT_EQ(stock_figures(data).count_low, 6);
    EXPECT_EQ(low(), 6);
}

TEST_F(StockDbTest, LegacyTextAndNonFiniteValuesCountAsZeroAndSalesComeNewestFirst)
{
    // SQLite reads 1e999 as infinity, which gives a real column value that is not finite. The
    // older sale is inserted first, so insertion order cannot pass for newest first.
    exec("INSERT INTO productos (id, precioCompra, precioVenta, cantidad, revision) VALUES "
         "('text', '12.5', 'abc', 2, 1), ('huge', 1e999, 10, 1, 1);"
         "INSERT INTO ventas (id, fecha, totalVenta, metodoPago, revision) VALUES "
         "('old', '2024-01-01 10:00:00', '99.5', 'Efectivo', 1), ('new', '2024-06-01 10:00:00', 'n/a', NULL, 1);");
    const StockData data = load();
    const StockFigures f = stock_figures(data);
    // Only the first row adds cost: 12.5 x 2 = 25, with the infinite price taken as 0. The sale
    // value comes only from the second row, 10 x 1, because 'abc' counts as 0.
    EXPECT_DOUBLE_EQ(f.total_inv, 25.0);
    EXPECT_DOUBLE_EQ(f.total_venta_potencial, 10.0);
    ASSERT_EQ(data.sales.size(), 2U);
    EXPECT_EQ(data.sales[0].id, "new");
    EXPECT_DOUBLE_EQ(data.sales[0].totalVenta, 0.0);
    EXPECT_EQ(data.sales[1].fecha_label, "01/01/2024");
    EXPECT_DOUBLE_EQ(data.sales[1].totalVenta, 99.5);
}

TEST_F(StockDbTest, SavedProductKeepsTypedValuesWholesalePriceAndNullBarcode)
{
    ProductInput input { " Funda ", "", "", "12.50", "20", "15", "", "" };
    // This product is saved with user id 0 and still has to end up under user 1, as checked below.
    const std::string first = save_product(db->SessionLocal, input, 0, "", make_datetime(2026, 3, 10, 9, 0));
    const std::string second = save_product(db->SessionLocal, input, 1, "/tmp/x.PNG", make_datetime(2026, 3, 10, 9, 0));
    EXPECT_NE(first, second) << "two products without a barcode";
    auto s = session();
    const auto p = s.get<persistence::ProductoDB>(first);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->nombre, " Funda ");
    // An empty barcode has to be stored as null. Stored as empty text, the second product would
    // share its code with the first.
    EXPECT_EQ(p->codigoBarras, std::nullopt);
    EXPECT_EQ(p->precioCompra, 12.5);
    // The reseller price lives in the descuento column, and load_stock hands it back as
    // precioRevendedor. Code that reads descuento as a percentage would be wrong by a wide margin.
    EXPECT_EQ(p->descuento, 15.0) << "the wholesale price";
    // An empty quantity becomes 0 and an empty minimum 5; neither stays null.
    EXPECT_EQ(p->cantidad, 0);
    EXPECT_EQ(p->min_stock, 5);
    EXPECT_EQ(p->user_id, 1);
    EXPECT_EQ(s.get<persistence::ProductoDB>(second)->localImagePath, "/tmp/x.PNG");
    EXPECT_DOUBLE_EQ(load().products.front().precioRevendedor, 15.0);
}

TEST_F(StockDbTest, SaveRefusesBadInputBeforeWriting)
{
    // Every case after the first has a name, so the number under test is what gets refused. The
    // messages differ per field, which also ties each position in ProductInput to its column.
    const struct
    {
        ProductInput input;
        const char* message;
    } cases[] = {
        { { "", "", "", "", "", "", "", "" }, "El nombre del producto es obligatorio" },
        { { "A", "", "", "12,50", "", "", "", "" }, "Costo: número no válido" },
        { { "A", "", "", "", "$5", "", "", "" }, "P. Venta: número no válido" },
        { { "A", "", "", "", "", "inf", "", "" }, "P. Revendedor: número no válido" },
        { { "A", "", "", "", "", "", "2.5", "" }, "Stock: número entero no válido" },
    };
    for (const auto& c : cases) {
        try {
            (void)save_product(db->SessionLocal, c.input, 1, "", make_datetime(2026, 3, 10));
            // Reached only when the save returned normally. An exception of another type leaves
            // the loop and fails the test by itself.
            ADD_FAILURE() << c.message;
        } catch (const ValueError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    PhoneInput blank_brand;
    EXPECT_THROW((void)save_phone(db->SessionLocal, blank_brand, 1, "", make_datetime(2026, 3, 10)), ValueError);
    // Both lists must be empty: a refused save leaves no partly written row behind.
    EXPECT_TRUE(load().products.empty());
    EXPECT_TRUE(load().phones.empty());
}

TEST_F(StockDbTest, TakenBarcodeIsRefusedWithASentenceNamingItsHolder)
{
    (void)save_product(db->SessionLocal,
        ProductInput { "Funda azul", "750100", "", "", "", "", "", "" },
        1,
        "",
        make_datetime(2026, 3, 10));
    const std::string removed = save_product(db->SessionLocal,
        ProductInput { "Cargador viejo", "750200", "", "", "", "", "", "" },
        1,
        "",
        make_datetime(2026, 3, 10));
    // Soft deletion keeps the row, and with it the barcode, so a removed product still blocks its
    // code. The second message says so without naming the product, since the user can no longer
    // find it in the list.
    soft_delete_stock(db->SessionLocal, StockKind::Product, removed);
    const struct
    {
        const char* code;
        const char* message;
    } cases[] = {
        { "750100",
            "El código de barras «750100» ya lo usa el producto «Funda azul». Escriba otro código o deje el campo "
            "vacío." },
        { "750200",
            "El código de barras «750200» pertenece a un producto eliminado. Escriba otro código o deje el campo "
            "vacío." },
    };
    for (const auto& c : cases) {
        try {
            (void)save_product(db->SessionLocal,
                ProductInput { "Otro", c.code, "", "", "", "", "", "" },
                1,
                "",
                make_datetime(2026, 3, 11));
            ADD_FAILURE() << c.code;
        } catch (const BarcodeTakenError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    // Only the blue case is left: the removed product is not loaded and neither refused save added
    // a row.
    EXPECT_EQ(load().products.size(), 1U);
}

// An empty quantity means 1 for a phone, where a product gets 0. The IMEI is kept as typed, dash
// included.
TEST_F(StockDbTest, SavedPhoneDefaultsToOneInStock)
{
    PhoneInput input;
    input.marca = "Samsung";
    input.capacidad = "128GB";
    input.condicion = "Grado A";
    input.imei1 = "35-0000";
    input.precioRevendedor = "9000";
    const std::string id = save_phone(db->SessionLocal, input, 1, "", make_datetime(2026, 3, 10));
    auto s = session();
    const auto t = s.get<persistence::TelefonoDB>(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cantidad, 1);
    EXPECT_EQ(t->descuento, 9000.0);
    EXPECT_EQ(t->condicion, "Grado A");
    EXPECT_EQ(t->imei1, "35-0000");
}

TEST_F(StockDbTest, SoftDeleteAgainRaisesTheRevisionAndKeepsTheFirstDeletionDate)
{
    ProductInput input { "Funda", "", "", "", "", "", "3", "" };
    const std::string id = save_product(db->SessionLocal, input, 1, "", make_datetime(2026, 3, 10));
    exec("INSERT INTO ventas (id, totalVenta, revision) VALUES ('v1', 10, 1)");
    soft_delete_stock(db->SessionLocal, StockKind::Product, id);
    // Both values are read between the two deletions, because only then can the second one be
    // shown to change the revision and leave the date alone.
    const Value first_revision = raw("SELECT revision FROM productos WHERE id = ?", { Value(id) });
    const Value deleted_at = raw("SELECT deleted_at FROM productos WHERE id = ?", { Value(id) });
    soft_delete_stock(db->SessionLocal, StockKind::Product, id);
    // std::get throws if the stored revision is not an integer, so a null or text revision fails
    // the test as well.
    EXPECT_GT(std::get<std::int64_t>(raw("SELECT revision FROM productos WHERE id = ?", { Value(id) })),
        std::get<std::int64_t>(first_revision));
    EXPECT_EQ(raw("SELECT deleted_at FROM productos WHERE id = ?", { Value(id) }), deleted_at);
    soft_delete_stock(db->SessionLocal, StockKind::Sale, "v1");
    soft_delete_stock(db->SessionLocal, StockKind::Phone, "missing"); // nothing to flag
    const StockData data = load();
    EXPECT_TRUE(data.products.empty());
    EXPECT_TRUE(data.sales.empty());
}

} // namespace
} // namespace qor::business
