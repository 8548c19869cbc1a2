// The till over a real shop's stock, the big shop's 5,000 products and 100,000: the catalogue makes widgets
// only for what is in view, searches the whole stock as the till always has (case folded, accents kept),
// sells from what a search shows, and shows the stock the sale left.
#include "big_shop.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"
#include "ui/generated_shop.hpp"
#include "ui/page.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/views/pos/pos_view.hpp"
#include "ui/wait.hpp"
#include "ui/worker.hpp"

namespace qor::ui {
namespace {

struct StockedProduct
{
    std::string id;
    QString name;
    QString barcode;
    std::int64_t stock = 0;
};

/// A generated shop holding only its stock, and the till opened on it.
class TillOverShop
{
public:
    explicit TillOverShop(int products)
        : data_dir("QOR_RARORIVE_DATA_DIR", data.path().string())
        , page(data.path() / "client_storage.json")
    {
        database = open_generated_shop(data.path(),
            big_shop::ShopSize { .customers = 0,
                .products = products,
                .phones = 0,
                .repairs = 0,
                .sales = 0,
                .sale_lines = 0,
                .ledger_movements = 0,
                .resellers = 0,
                .inspections = 0,
                .invoices = 0,
                .cash_summaries = 0 },
            page,
            1280,
            900);
        auto session = database->SessionLocal();
        for (const auto& product : session.query<persistence::ProductoDB>().all()) {
            if (!product->isDeleted.value_or(false) && product->cantidad.value_or(0) > 0) {
                stocked.push_back({ product->id,
                    QString::fromStdString(product->nombre.value_or("")),
                    QString::fromStdString(product->codigoBarras.value_or("")),
                    product->cantidad.value_or(0) });
            }
        }
        view = PosView(page, UserData {});
        page.add(view);
    }
    ~TillOverShop()
    {
        page.clear();
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    TillOverShop(const TillOverShop&) = delete;
    TillOverShop& operator=(const TillOverShop&) = delete;

    ProductGrid* grid() const
    {
        return qor::testing::present(view->findChild<ProductGrid*>(QStringLiteral("products_grid")), "products_grid");
    }

    std::vector<std::string> shown_ids() const
    {
        std::vector<std::string> ids;
        for (int row = 0; row < grid()->model()->rowCount(); ++row) {
            ids.push_back(grid()->model()->index(row, 0).data(ProductIdRole).toString().toStdString());
        }
        return ids;
    }

    /// Types `text` as a cashier would, a key at a time, and waits for the search of its last key.
    void type_search(const QString& text) const
    {
        auto* field = qor::testing::present(view->findChild<QLineEdit*>(QStringLiteral("txt_search")), "txt_search");
        field->clear();
        // One character at a time, each a change of the field (key events cannot carry accented capitals).
        for (const QChar c : text) {
            field->insert(QString(c));
        }
        worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }

    /// The products whose name or barcode hold `typed` once both are lower-cased, by the toolkit's own
    /// lower-casing: what the till has always found.
    std::vector<std::string> expected_for(const QString& typed) const
    {
        const QString term = typed.toLower();
        std::vector<std::string> ids;
        for (const StockedProduct& product : stocked) {
            if (product.stock > 0 && (product.name.toLower().contains(term) || product.barcode.contains(term))) {
                ids.push_back(product.id);
            }
        }
        return ids;
    }

    [[nodiscard]] int cart_lines_of(const std::string& id) const
    {
        int lines = 0;
        for (auto* line : view->findChildren<QWidget*>(QStringLiteral("cart_line"))) {
            lines += line->property("product_id").toString().toStdString() == id ? 1 : 0;
        }
        return lines;
    }

    qor::testing::TempDir data;
    qor::testing::ScopedEnv data_dir;
    Page page;
    std::shared_ptr<persistence::Database> database;
    std::vector<StockedProduct> stocked;
    QWidget* view = nullptr;
};

std::vector<std::string> sorted(std::vector<std::string> ids)
{
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(TillOverABigShop, TheCatalogueMakesWidgetsOnlyForWhatIsInView)
{
    std::vector<int> widgets;
    for (const int products : { 500, 100'000 }) {
        TillOverShop till(products);
        TRY_ASSERT_EQ(till.grid()->model()->rowCount(), static_cast<int>(till.stocked.size()));
        ASSERT_GT(till.stocked.size(), static_cast<std::size_t>(products) * 8 / 10);
        QCoreApplication::processEvents();
        widgets.push_back(static_cast<int>(till.view->findChildren<QWidget*>().size()));
    }
    EXPECT_EQ(widgets[0], widgets[1]) << "the screen's widgets with 500 and with 100,000 products";
}

class TillOverShopOfSize : public ::testing::TestWithParam<int>
{
};

TEST_P(TillOverShopOfSize, SearchesTheWholeStockAndSellsFromWhatItShows)
{
    TillOverShop till(GetParam());
    TRY_ASSERT_EQ(till.grid()->model()->rowCount(), static_cast<int>(till.stocked.size()));

    // A word of a stocked name holding an accented letter, typed in capitals, and the same word without it.
    QString accented;
    for (const StockedProduct& product : till.stocked) {
        for (const QString& word : product.name.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const bool has_accent = std::any_of(word.begin(), word.end(), [](QChar c) { return c.unicode() > 0x7F; });
            if (has_accent && word.size() >= 4 && accented.isEmpty()) {
                accented = word;
            }
        }
    }
    ASSERT_FALSE(accented.isEmpty()) << "the generated stock has accented names";
    QString plain = accented.normalized(QString::NormalizationForm_D);
    plain.removeIf([](QChar c) { return c.category() == QChar::Mark_NonSpacing; });

    const StockedProduct& coded = *std::find_if(
        till.stocked.begin(), till.stocked.end(), [](const StockedProduct& p) { return p.barcode.size() >= 6; });
    for (const QString& typed : { accented.toUpper(), plain, accented.toLower(), coded.barcode.left(6) }) {
        till.type_search(typed);
        const std::vector<std::string> expected = till.expected_for(typed);
        EXPECT_EQ(sorted(till.shown_ids()), sorted(expected)) << typed.toStdString();
    }

    // The cashier picks the second product the search shows, by mouse and then by keyboard.
    till.type_search(accented.toUpper());
    const std::vector<std::string> shown = till.shown_ids();
    ASSERT_GE(shown.size(), 2U);
    ProductGrid* grid = till.grid();
    const QModelIndex second = grid->model()->index(1, 0);
    grid->scrollTo(second);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(second).center());
    EXPECT_EQ(till.cart_lines_of(shown[1]), 1);
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 0));
    QTest::keyClick(grid, Qt::Key_Right);
    QTest::keyClick(grid, Qt::Key_Return);
    auto* quantity = till.view->findChildren<QWidget*>(QStringLiteral("cart_line"))
                         .front()
                         ->findChild<QLabel*>(QStringLiteral("cart_quantity"));
    ASSERT_NE(quantity, nullptr);
    EXPECT_EQ(quantity->text(), QStringLiteral("2"));

    // Sold: the stock the sale left is in the database and on the grid, which shows the whole catalogue
    // again, and the search still covers every product.
    auto sold = std::find_if(
        till.stocked.begin(), till.stocked.end(), [&](const StockedProduct& p) { return p.id == shown[1]; });
    ASSERT_NE(sold, till.stocked.end());
    auto* pay = qor::testing::present(till.view->findChild<QPushButton*>(QStringLiteral("btn_pay")), "btn_pay");
    pay->click();
    QPushButton* confirm = nullptr;
    for (QWidget* control : till.page.overlay()) {
        confirm = confirm != nullptr ? confirm : control->findChild<QPushButton*>(QStringLiteral("checkout_confirm"));
    }
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    TRY_ASSERT_EQ(till.page.snack_text(), QStringLiteral("✅ Venta Exitosa"));
    sold->stock -= 2;
    {
        auto session = till.database->SessionLocal();
        EXPECT_EQ(qor::testing::present(session.get<persistence::ProductoDB>(sold->id), "sold product")->cantidad,
            sold->stock);
    }
    EXPECT_EQ(sorted(till.shown_ids()), sorted(till.expected_for(QString())));
    for (int row = 0; row < till.grid()->model()->rowCount(); ++row) {
        const QModelIndex index = till.grid()->model()->index(row, 0);
        if (index.data(ProductIdRole).toString().toStdString() == sold->id) {
            EXPECT_EQ(index.data(StockTextRole).toString(), QStringLiteral("Stk: ") + QString::number(sold->stock));
        }
    }
    till.type_search(accented.toUpper());
    EXPECT_EQ(sorted(till.shown_ids()), sorted(till.expected_for(accented.toUpper())));
}

INSTANTIATE_TEST_SUITE_P(TillOverABigShop, TillOverShopOfSize, ::testing::Values(5'000, 100'000), [](const auto& row) {
    return std::to_string(row.param) + "Products";
});

} // namespace
} // namespace qor::ui
