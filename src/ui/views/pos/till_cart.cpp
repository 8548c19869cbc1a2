/*
 * Holds the cart with its price mode and discount, and draws it as a list of tiles with a subtotal
 * and a total. Adding or removing a product redraws by itself; clearing the cart or setting the
 * mode or discount only stores the change, and the caller has to call refresh afterwards. A
 * refresh prices the whole cart in one go, rebuilds the tiles, writes the labels and then tells
 * its listener. The total and the loss warning that others read are those of the last refresh.
 */
#include "ui/views/pos/till_cart.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "ui/i18n.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/worker.hpp"

namespace qor::ui::till {

// The holder and labels are made without a parent and get one when the screen places them in its
// layouts. The callback is stored and not called here, so it may refer to objects that don't exist
// yet.
TillCart::TillCart(const TillBasics& basics, std::function<void()> totals_changed)
    : m_basics(basics)
    , m_totals_changed(std::move(totals_changed))
{
    const velto::VeltoPalette& palette = m_basics.palette;
    const QString currency = qs(m_basics.currency);
    m_holder = new QWidget;
    m_holder->setObjectName(QStringLiteral("cart_list"));
    m_list = new QVBoxLayout(m_holder);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(5);
    // Keeps the tiles packed at the top. A refresh clears it along with them and has to add it
    // again.
    m_list->addStretch(1);

    m_subtotal = data_text(currency + QStringLiteral("0.00"), palette.text_muted, 12, false);
    m_subtotal->setObjectName(QStringLiteral("lbl_subtotal"));
    m_total_label = data_text(currency + QStringLiteral("0.00"), palette.text, 28, true);
    m_total_label->setObjectName(QStringLiteral("lbl_total"));
    set_total_look(m_total_label, palette.text);
}

void TillCart::refresh()
{
    const velto::VeltoPalette& palette = m_basics.palette;
    Page& page = *m_basics.page;
    velto::clear_layout(m_list);
    // The tiles and both totals come from this one result, so they can't disagree. The loop pairs
    // totals.lines[i] with lines[i] and so relies on one priced line for each cart line, in the
    // same order.
    const business::CartTotals totals = business::price_cart(m_cart.lines(), m_pricing_mode, m_discount_pct);
    // Kept so that later readers get the figures that are on screen without pricing the cart
    // again.
    m_has_loss_warning = totals.has_loss_warning;
    m_total = totals.total;
    const auto& lines = m_cart.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const business::CartLine& line = lines[i];
        const business::PricedLine& priced = totals.lines[i];
        const std::string_view price_color = priced.below_cost ? palette.danger : palette.text;
        auto* tile = new QFrame;
        tile->setObjectName(QStringLiteral("cart_line"));
        tile->setProperty("product_id", qs(line.product.id));
        velto::set_box_look(tile, { .fill = velto::with_alpha("#FFFFFF", 0.03), .radius = 8 });
        auto* row = velto::row_layout(8);
        row->setContentsMargins(8, 8, 8, 8);
        tile->setLayout(row);

        auto* badge = new QLabel(QString::number(line.quantity), tile);
        velto::set_text_look(
            badge, { .color = palette.hero_text, .size = 11, .weight = 700, .fill = palette.accent, .radius = 4 });
        badge->setObjectName(QStringLiteral("cart_quantity"));
        badge->setAlignment(Qt::AlignCenter);
        badge->setFixedSize(22, 22);
        row->addWidget(badge);

        auto* details = new QVBoxLayout;
        details->setSpacing(1);
        // A missing name and an empty one are treated alike: both show "Producto".
        const std::string name = line.product.nombre.value_or("");
        // Two lines: products that differ only at the end of a long name still read apart.
        auto* name_label = velto::elided_label(qs(name.empty() ? std::string("Producto") : name), 2, tile);
        name_label->setObjectName(QStringLiteral("cart_name"));
        velto::set_text_look(name_label, palette.text, 12, 700);
        details->addWidget(name_label);
        auto* prices = velto::row_layout(5);
        // The base price is struck through only while a discount above 0 applies; the price
        // actually charged for one unit stands beside it.
        auto* base = new QLabel(m_basics.money(priced.base_price), tile);
        velto::set_text_look(
            base, { .color = palette.text_muted, .size = 11, .weight = 400, .struck_through = m_discount_pct > 0 });
        prices->addWidget(base);
        auto* unit = data_text(m_basics.money(priced.unit_price), price_color, 11, true, tile);
        unit->setObjectName(QStringLiteral("cart_unit_price"));
        prices->addWidget(unit);
        if (priced.below_cost) {
            auto* mark = velto::make_icon_label("WARNING_ROUNDED", velto::to_qcolor(palette.danger), 18, tile);
            mark->setObjectName(QStringLiteral("cart_loss_mark"));
            mark->setToolTip(QStringLiteral("Bajo costo (") + m_basics.money(priced.unit_cost) + QStringLiteral(")"));
            prices->addWidget(mark);
        }
        prices->addStretch(1);
        details->addLayout(prices);
        row->addLayout(details, 1);

        auto* line_total = data_text(m_basics.money(priced.line_total), price_color, 12, true, tile);
        line_total->setObjectName(QStringLiteral("cart_line_total"));
        row->addWidget(line_total);
        auto* remove_button =
            velto::make_icon_button("DELETE_OUTLINE", velto::to_qcolor(palette.text_muted), {}, tile, 16);
        remove_button->setObjectName(QStringLiteral("cart_remove"));
        // The id is captured by value because removing the line from the cart would leave a
        // reference to it dangling. The button is the connection's context, so the connection ends
        // with its tile.
        QObject::connect(remove_button,
            &QToolButton::clicked,
            remove_button,
            guarded(page, [this, id = line.product.id] { remove(id); }));
        row->addWidget(remove_button);
        m_list->addWidget(tile);
    }
    // With an empty cart the loop adds nothing and this stretch is all the list holds.
    m_list->addStretch(1);

    // Its caption "Subtotal" stands beside it: the amount alone, not the word twice.
    m_subtotal->setText(m_basics.money(m_total));
    m_total_label->setText(m_basics.money(m_total));
    set_total_look(m_total_label, m_has_loss_warning ? palette.danger : palette.success);
    // Refresh runs at each change, so a cart that stays below cost would raise the message again
    // and again; it is held back while another message is open. The red total and the line marks
    // show the loss either way.
    if (m_has_loss_warning && !page.snack_open()) {
        velto::show_message(page, source_text(QStringLiteral("⚠️ Precio bajo costo detectado")), "red");
    }
    // Called last, so a listener that reads the total or its text gets the new values. It is
    // called without a check, so the constructor needs a non-empty function.
    m_totals_changed();
}

void TillCart::add(const persistence::ProductoDB& product)
{
    // A refused product shows the stock on hand and skips the redraw: with 3 in stock the message
    // reads "Stock insuficiente (3 disp.)", and an unset quantity counts as 0. Only the words go
    // through source_text; the number is joined in between.
    if (!m_cart.add(product)) {
        velto::show_message(*m_basics.page,
            source_text(QStringLiteral("Stock insuficiente (")) + QString::number(product.cantidad.value_or(0))
                + source_text(QStringLiteral(" disp.)")),
            m_basics.palette.danger);
        return;
    }
    refresh();
}

void TillCart::remove(const std::string& product_id)
{
    // False means there is nothing to redraw, so the listener isn't called either.
    if (m_cart.remove(product_id)) {
        refresh();
    }
}

void TillCart::clear()
{
    // Empties the lines only. The price mode and discount stay, and the tiles, total and loss
    // warning keep their old values until the next refresh.
    m_cart.clear();
}

void TillCart::set_pricing_mode(std::string mode)
{
    m_pricing_mode = std::move(mode);
}

void TillCart::set_discount(double percent, std::string percent_text)
{
    // Neither value is checked or clamped here; the caller passes a percentage already in range
    // and the text that matches it.
    m_discount_pct = percent;
    m_discount_text = std::move(percent_text);
}

const business::Cart& TillCart::cart() const
{
    // A reference to the live cart: later changes show through it, so a caller that needs a fixed
    // state takes a copy.
    return m_cart;
}

const std::string& TillCart::pricing_mode() const
{
    return m_pricing_mode;
}

double TillCart::discount_percent() const
{
    return m_discount_pct;
}

const std::string& TillCart::discount_text() const
{
    return m_discount_text;
}

bool TillCart::has_loss_warning() const
{
    return m_has_loss_warning;
}

double TillCart::total() const
{
    return m_total;
}

QString TillCart::total_text() const
{
    // Read from the label, so it matches the screen to the letter; before the first refresh it is
    // the currency followed by "0.00".
    return m_total_label->text();
}

QWidget* TillCart::lines() const
{
    // The same widget for the cart's whole life, so it can be placed once.
    return m_holder;
}

QLabel* TillCart::subtotal_label() const
{
    return m_subtotal;
}

QLabel* TillCart::total_label() const
{
    return m_total_label;
}

} // namespace qor::ui::till
