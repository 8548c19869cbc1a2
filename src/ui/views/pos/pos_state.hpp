#pragma once

#include <QPointer>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/business/sale.hpp"
#include "core/persistence/database.hpp"
#include "core/preferences/regions.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen.hpp"
#include "ui/velto/tokens.hpp"
#include "ui/views/pos/pos_catalog.hpp"
#include "ui/worker.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

/// The till's state shared by its builder and its handlers: the cart, the catalogue of the newest load
/// and the controls the handlers read and refresh. UI thread.
namespace qor::ui::till {

/// A label showing data (amounts, names) in the plain look: never looked up for translation.
[[nodiscard]] QLabel* data_text(
    const QString& text, std::string_view color, int size, bool bold, QWidget* parent = nullptr);
/// The total's look: large figures in `color`.
void set_total_look(QLabel* total, std::string_view color);
/// A row without margins.
[[nodiscard]] QHBoxLayout* row_layout(int spacing);

/// What the sale worker hands back to the screen.
struct SaleOutcome
{
    std::optional<std::string> error;
    std::optional<std::string> ticket_error;
    std::vector<business::StockLeft> stock_left;
};

struct PosState
{
    Page* page = nullptr;
    UserData user;
    std::shared_ptr<persistence::Database> database;
    std::string language;
    std::string currency;
    velto::VeltoPalette palette;
    velto::VeltoMotion motion;
    std::filesystem::path data_dir;
    QPointer<QWidget> root;

    business::Cart cart;
    /// The catalogue of the load (its first page until the whole is read); searches run on workers over
    /// this same copy.
    CatalogItems catalog;
    bool catalog_complete = false;
    /// What the till's sales left in stock while the catalogue was still being read.
    std::vector<business::StockLeft> sold_during_load;
    std::string pricing_mode = std::string(business::PRICING_RETAIL);
    double discount_pct = 0.0;
    /// The discount as the checkout dialog writes it: "10.0" as typed, "0" or "100" when clamped.
    std::string discount_text = "0.0";
    bool has_loss_warning = false;
    double total = 0.0;
    bool sale_running = false;

    QLineEdit* txt_search = nullptr;
    QComboBox* dd_price_mode = nullptr;
    QLineEdit* txt_discount = nullptr;
    ProductGrid* grid = nullptr;
    CatalogModel* catalog_model = nullptr;
    QVBoxLayout* cart_list = nullptr;
    QLabel* lbl_subtotal = nullptr;
    QLabel* lbl_total = nullptr;
    QLineEdit* txt_client_name = nullptr;
    QLineEdit* txt_client_phone = nullptr;
    QComboBox* dd_payment_method = nullptr;
    QLineEdit* txt_amount_paid = nullptr;
    QLabel* lbl_change = nullptr;
    QLineEdit* txt_sale_note = nullptr;
    QPushButton* btn_pay = nullptr;
    QPointer<PageDialog> checkout;

    LoadSequence catalog_loads;
    LoadSequence searches;

    [[nodiscard]] QString money(double amount) const
    {
        return qs(preferences::format_money(amount, currency, ""));
    }
    void calculate_change();
    void update_cart_ui();
    void add_to_cart(const persistence::ProductoDB& product);
    void apply_stock_left(const std::vector<business::StockLeft>& left);
    void remove_item(const std::string& product_id);
    void show_products(CatalogItems items, std::vector<std::size_t> shown);
    QWidget* empty_catalog_card();
    void show_whole_catalog();
    void filter_products();
    void handle_barcode_scan();
    void load_catalog();
    void open_qr_dialog(const persistence::ProductoDB& product);
    void open_checkout_dialog();
    void run_process_sale(QPushButton* confirm);
    void apply_sale(const SaleOutcome& outcome, const QPointer<QPushButton>& confirm);
};

} // namespace qor::ui::till
