#pragma once

#include <functional>
#include <string>

#include "core/business/sale.hpp"
#include "ui/views/pos/till_parts_internal.hpp"

class QLabel;
class QVBoxLayout;

namespace qor::ui::till {

/// The till's cart: its lines priced in the chosen mode and discount, below-cost prices marked, and the
/// subtotal and total. Each change of the totals is told to `totals_changed`. UI thread.
class TillCart
{
public:
    TillCart(const TillBasics& basics, std::function<void()> totals_changed);
    TillCart(const TillCart&) = delete;
    TillCart& operator=(const TillCart&) = delete;

    /// Adds one unit of `product`, or says how many are in stock when no more are.
    void add(const persistence::ProductoDB& product);
    void remove(const std::string& product_id);
    /// Empties the cart without showing it: `refresh` does.
    void clear();
    /// Prices the lines again and shows them and the totals.
    void refresh();
    void set_pricing_mode(std::string mode);
    /// The discount and the text it is shown as: "10.0" as typed, "0" or "100" when clamped.
    void set_discount(double percent, std::string percent_text);

    [[nodiscard]] const business::Cart& cart() const;
    [[nodiscard]] const std::string& pricing_mode() const;
    [[nodiscard]] double discount_percent() const;
    [[nodiscard]] const std::string& discount_text() const;
    [[nodiscard]] bool has_loss_warning() const;
    [[nodiscard]] double total() const;
    /// The total as shown.
    [[nodiscard]] QString total_text() const;

    /// Where the cart's lines are shown.
    [[nodiscard]] QWidget* lines() const;
    [[nodiscard]] QLabel* subtotal_label() const;
    [[nodiscard]] QLabel* total_label() const;

private:
    TillBasics m_basics;
    std::function<void()> m_totals_changed;
    business::Cart m_cart;
    std::string m_pricing_mode = std::string(business::PRICING_RETAIL);
    double m_discount_pct = 0.0;
    std::string m_discount_text = "0.0";
    bool m_has_loss_warning = false;
    double m_total = 0.0;

    QWidget* m_holder = nullptr;
    QVBoxLayout* m_list = nullptr;
    QLabel* m_subtotal = nullptr;
    QLabel* m_total_label = nullptr;
};

} // namespace qor::ui::till
