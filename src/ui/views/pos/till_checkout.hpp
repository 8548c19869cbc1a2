#pragma once

#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/business/sale.hpp"
#include "core/persistence/database.hpp"
#include "ui/screen.hpp"
#include "ui/views/pos/till_parts_internal.hpp"
#include "ui/worker.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace qor::ui::till {

class TillCart;

/// What a recorded sale hands back to the screen.
struct SaleOutcome
{
    std::optional<std::string> ticket_error;
    std::vector<business::StockLeft> stock_left;
};

/// The till's checkout: the customer, the payment and its change, the note, "COBRAR" and its confirmation
/// dialog, and the sale of `cart` recorded on a worker. What a sale left in stock goes to `sold`. UI thread.
class TillCheckout
{
public:
    using Sold = std::function<void(const std::vector<business::StockLeft>& left)>;

    TillCheckout(const TillBasics& basics, TillCart& cart, std::filesystem::path data_dir, Sold sold);
    TillCheckout(const TillCheckout&) = delete;
    TillCheckout& operator=(const TillCheckout&) = delete;

    /// Connects the fields and "COBRAR"; their handlers live as long as `receiver`.
    void connect_events(QObject* receiver);
    /// Shows what the customer gets back, or still owes, from the cart's total.
    void calculate_change();

    [[nodiscard]] const Field& client() const;
    [[nodiscard]] const Field& phone() const;
    /// The payment method with its caption.
    [[nodiscard]] QWidget* method_box() const;
    [[nodiscard]] const Field& paid() const;
    [[nodiscard]] QLabel* change_label() const;
    [[nodiscard]] const Field& note() const;
    [[nodiscard]] QPushButton* pay_button() const;

private:
    void open_dialog();
    [[nodiscard]] QWidget* dialog_content() const;
    void run_process_sale(QPushButton* confirm);
    void apply_sale(const SaleOutcome& outcome);
    /// A sale the shop refused (short stock, a failed write): the dialog stays, busy, and says why.
    [[nodiscard]] bool refuse_sale(const ActionFailure& failure, const QPointer<QPushButton>& confirm);

    TillBasics m_basics;
    TillCart& m_cart;
    std::filesystem::path m_data_dir;
    Sold m_sold;
    bool m_sale_running = false;

    Field m_client;
    Field m_phone;
    QWidget* m_method_box = nullptr;
    QComboBox* m_payment_method = nullptr;
    Field m_paid;
    QLabel* m_change = nullptr;
    Field m_note;
    QPushButton* m_pay = nullptr;
    QPointer<PageDialog> m_dialog;
};

} // namespace qor::ui::till
