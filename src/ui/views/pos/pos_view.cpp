/*
 * Assembles the sales screen from three parts that own their controls and don't know each other:
 * catalogue, cart and checkout. Till joins them with callbacks: a product chosen in the catalogue
 * goes into the cart, a new price mode or discount reprices it, each cart refresh has the checkout
 * work out the change again, and the stock left by a sale goes back to the catalogue. PosView
 * makes the root widget and the Till, connects the events, lays the controls out and only then
 * starts the catalogue load. The Till is kept alive by a connection on the root widget, so both
 * share one lifetime.
 */
#include "ui/views/pos/pos_view.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app/config.hpp"
#include "core/support/text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/pos/till_cart.hpp"
#include "ui/views/pos/till_catalogue.hpp"
#include "ui/views/pos/till_checkout.hpp"
#include "ui/views/pos/till_parts_internal.hpp"

namespace qor::ui {

namespace {

using till::data_text;
using till::TillBasics;
using till::TillCart;
using till::TillCatalogue;
using till::TillCheckout;
using velto::VeltoPalette;

// Shared by both panels so that they stand level side by side. The height is fixed, so whatever
// grows, the product grid or the cart, has to fit or scroll inside its panel.
constexpr int PANEL_HEIGHT = 690;

/// The till: its catalogue, cart and checkout, each telling the others what they need.
struct Till
{
    // The callbacks capture `this` and name parts that are built later: the catalogue's call the
    // cart, the cart's calls the checkout. That holds as long as no part calls its callback from
    // its own constructor; TillCart's constructor, for one, only stores it.
    Till(const TillBasics& basics_in, const std::filesystem::path& data_dir)
        : basics(basics_in)
        , catalogue(
              basics,
              data_dir,
              [this](const persistence::ProductoDB& product) { cart.add(product); },
              [this](const std::string& mode) {
                  // The setter only stores the mode; the refresh after it reprices every line,
                  // redraws the cart and updates the change.
                  cart.set_pricing_mode(mode);
                  cart.refresh();
              },
              [this](double percent, const std::string& percent_text) {
                  // The number is what the cart is priced with, the text is the same discount in
                  // written form. Both are passed in one call so that they can't drift apart, and
                  // before the refresh, which reads the number.
                  cart.set_discount(percent, percent_text);
                  cart.refresh();
              })
        , cart(basics, [this] { checkout.calculate_change(); })
        , checkout(basics, cart, data_dir, [this](const std::vector<business::StockLeft>& left) {
            catalogue.take_sale(left);
        })
    {
    }
    // The callbacks hold the address of this Till, so a copy's parts would act on the original's
    // cart and checkout. Deleting the copy operations also leaves no implicit move, so a Till has
    // to be built where it will stay.
    Till(const Till&) = delete;
    Till& operator=(const Till&) = delete;

    // Members are built in this order, whatever the order of the initialiser list: the basics
    // first because all three parts take them, the checkout last because it is handed the cart.
    // Destruction runs in reverse, so the checkout goes before the cart.
    TillBasics basics;
    TillCatalogue catalogue;
    TillCart cart;
    TillCheckout checkout;
};

// ---------------------------------------------------------------------------------------------------------
// Building

QHBoxLayout* till_header(const VeltoPalette& palette, QWidget* body)
{
    // Only the titles stretch, which pushes the badge to the right edge.
    auto* header = velto::row_layout(12);
    header->addWidget(velto::velto_icon("POINT_OF_SALE_ROUNDED", palette.success, palette, 25, 50, body));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(velto::styled_text(QStringLiteral("Punto de venta"), palette.text, 25, true, body));
    auto* subtitle = velto::styled_text(
        QStringLiteral("Una experiencia de cobro rápida, clara y profesional"), palette.text_muted, 11, false, body);
    // Wrapping lets the header narrow with the window; the page has no horizontal scroll bar to
    // reach text that runs past the edge.
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addWidget(
        velto::velto_badge(
            QStringLiteral("QOR VELTO PROFESSIONAL · POS"), palette, palette.success, "BOLT_ROUNDED", body),
        0,
        Qt::AlignVCenter);
    return header;
}

/// The catalog panel: search and pricing over the product grid.
void add_catalog_panel(const Till& till, velto::ResponsiveRow* panels)
{
    // The controls already exist in the catalogue; adding them to these layouts makes them
    // children of the panel. The Till is only read here, and the catalogue goes on driving the
    // same widgets.
    const VeltoPalette& palette = till.basics.palette;
    const TillCatalogue& catalogue = till.catalogue;
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    auto* tools = velto::row_layout(10);
    tools->addWidget(catalogue.search().container, 1, Qt::AlignBottom);
    auto* mode_box = new QWidget;
    // The box pins the price mode to a fixed width, so the search field, the only stretching item
    // of the row, takes what is left.
    mode_box->setFixedWidth(165);
    auto* mode_layout = new QVBoxLayout(mode_box);
    mode_layout->setContentsMargins(0, 0, 0, 0);
    mode_layout->addWidget(catalogue.price_mode());
    tools->addWidget(mode_box, 0, Qt::AlignBottom);
    tools->addWidget(catalogue.discount().container, 0, Qt::AlignBottom);
    rows->addLayout(tools);
    // The grid has the only stretch in the column and so gets all the height the tools row leaves.
    rows->addWidget(catalogue.grid(), 1);
    velto::CardOptions options;
    // At "lg" these 8 columns and the ticket panel's 4 make 12, one full row, so the panels stand
    // side by side. At "sm" each spans 12 and they stack. Changing one span means changing the
    // other.
    options.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 8 } };
    options.padding = 16;
    options.motion = till.basics.motion;
    options.bgcolor = palette.surface;
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("catalog_panel"));
    card->setFixedHeight(PANEL_HEIGHT);
    panels->add(card, options.col);
}

/// The subtotal and total in their card.
QWidget* totals_card(const Till& till)
{
    // Both amount labels belong to the cart, which rewrites them at each refresh; this card only
    // places them and needs no update of its own.
    const VeltoPalette& palette = till.basics.palette;
    auto* totals = new QWidget;
    auto* lines = new QVBoxLayout(totals);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    auto* sub_row = velto::row_layout(6);
    sub_row->addWidget(velto::styled_text(QStringLiteral("Subtotal"), palette.text_muted, 12, false, totals));
    sub_row->addStretch(1);
    sub_row->addWidget(till.cart.subtotal_label());
    lines->addLayout(sub_row);
    auto* total_row = velto::row_layout(6);
    total_row->addWidget(velto::styled_text(QStringLiteral("TOTAL"), palette.text, 14, true, totals));
    total_row->addStretch(1);
    total_row->addWidget(till.cart.total_label());
    lines->addLayout(total_row);
    velto::CardOptions options;
    options.padding = 12;
    options.radius = 14;
    options.motion = till.basics.motion;
    options.bgcolor = palette.surface_high;
    options.border_color = palette.accent;
    return velto::velto_card(totals, palette, options);
}

/// The ticket panel: the customer, the cart, the totals and the payment.
void add_ticket_panel(const Till& till, velto::ResponsiveRow* panels)
{
    // Stacks the sale in working order: customer, cart, totals, payment method, amount paid with
    // its change, note and pay button. The widgets come from the checkout and the cart, which keep
    // using them after they are placed here.
    const VeltoPalette& palette = till.basics.palette;
    const TillCheckout& checkout = till.checkout;
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    auto* title_row = velto::row_layout(8);
    title_row->addWidget(velto::velto_icon("RECEIPT_LONG_ROUNDED", palette.info, palette, 18, 38, content));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(velto::styled_text(QStringLiteral("Ticket de venta"), palette.text, 13, true, content));
    titles->addWidget(
        velto::styled_text(QStringLiteral("Cobro y entrega inmediata"), palette.text_muted, 10, false, content));
    title_row->addLayout(titles, 1);
    title_row->addWidget(
        velto::velto_badge(QStringLiteral("LOCAL"), palette, palette.info, {}, content), 0, Qt::AlignVCenter);
    rows->addLayout(title_row);
    auto* customer = velto::row_layout(5);
    customer->addWidget(checkout.client().container, 1, Qt::AlignBottom);
    customer->addWidget(checkout.phone().container, 0, Qt::AlignBottom);
    rows->addLayout(customer);
    auto* cart_scroll = new QScrollArea(content);
    cart_scroll->setObjectName(QStringLiteral("cart_scroll"));
    cart_scroll->setWidgetResizable(true);
    cart_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the cart's holder. A refresh replaces the tiles inside
    // that holder and never the holder itself, so this is set once.
    cart_scroll->setWidget(till.cart.lines());
    velto::set_box_look(
        cart_scroll, { .fill = palette.surface_soft, .border = palette.divider, .radius = 14, .padding = 8 });
    // The only stretch in the column: a long cart scrolls in the space left over instead of
    // pushing the totals and the pay button out of the fixed-height panel.
    rows->addWidget(cart_scroll, 1);
    rows->addWidget(totals_card(till));
    rows->addWidget(checkout.method_box());
    auto* pay_row = velto::row_layout(8);
    pay_row->addWidget(checkout.paid().container, 0, Qt::AlignBottom);
    pay_row->addStretch(1);
    pay_row->addWidget(checkout.change_label(), 0, Qt::AlignVCenter);
    rows->addLayout(pay_row);
    rows->addWidget(checkout.note().container);
    auto* button_row = velto::row_layout(0);
    button_row->addStretch(1);
    button_row->addWidget(checkout.pay_button());
    rows->addLayout(button_row);
    velto::CardOptions options;
    options.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 4 } };
    options.padding = 16;
    options.motion = till.basics.motion;
    options.bgcolor = palette.surface_soft;
    options.border_color = velto::with_alpha(palette.info, 0.4);
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("ticket_panel"));
    card->setFixedHeight(PANEL_HEIGHT);
    panels->add(card, options.col);
}

/// Lays the till's parts out on `root`.
void build(const Till& till, QWidget* root)
{
    // Nests root, scroll area and body, so that a window lower than the panels can scroll the
    // whole page vertically.
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(root);
    scroll->setObjectName(QStringLiteral("pos_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("pos_body"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    column->addLayout(till_header(till.basics.palette, body));
    auto* panels = new velto::ResponsiveRow(14, body);
    column->addWidget(panels);
    // Takes the spare height of a tall window, keeping the header and panels at the top.
    column->addStretch(1);

    add_catalog_panel(till, panels);
    add_ticket_panel(till, panels);
    // The body is handed over once its layout is filled, so the scroll area can size it from its
    // real content; from here on the scroll area owns it.
    scroll->setWidget(body);
    // A scanner types into the search field without a click: it takes the focus once the screen is shown.
    QLineEdit* search = till.catalogue.search().edit;
    // A zero delay runs the call on the next pass of the event loop, after PosView has returned
    // its root. The field is also the timer's context, so destroying it first cancels the call.
    QTimer::singleShot(0, search, [edit = QPointer<QLineEdit>(search)] {
        if (!edit.isNull()) {
            edit->setFocus();
        }
    });
}

} // namespace

QWidget* PosView(Page& page, const UserData& user_data)
{
    // The root is still unset because making it needs the palette from these basics. This stands
    // outside the try below, so an exception from screen_context reaches the caller.
    TillBasics basics { screen_context(page, user_data), {} };
    std::filesystem::path data_dir;
    // The path is assigned before the folder is made: if only the folder fails, data_dir still
    // holds the path; if the path lookup fails, it stays empty. A folder that already exists is no
    // error.
    try {
        data_dir = config::get_user_data_path();
        std::filesystem::create_directories(data_dir / "qrs");
    } catch (const std::exception&) {
        // The screen still sells; a QR image that cannot be written later is skipped quietly.
    }
    QWidget* root = velto::screen_root(QStringLiteral("pos_view"), basics.palette);
    // Has to come before the Till is made, because the Till copies the basics and would keep an
    // unset root.
    basics.root = root;
    // Held by shared pointer so that the connection below can own a share; the local one ends when
    // this function returns.
    auto till = std::make_shared<Till>(basics, data_dir);
    // The connection keeps the till as long as the screen lives; late worker results are dropped.
    QObject::connect(root, &QObject::destroyed, [till] { till->catalogue.invalidate(); });
    till->catalogue.connect_events(root);
    till->checkout.connect_events(root);
    build(*till, root);
    // Comes last so that anything the load shows finds its controls connected and in place.
    till->catalogue.load();
    return root;
}

} // namespace qor::ui
