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
#include "ui/velto/looks.hpp"
#include "ui/views/pos/pos_state.hpp"

namespace qor::ui {

namespace {

using persistence::ProductoDB;
using till::data_text;
using till::PosState;
using till::row_layout;
using till::set_total_look;
using velto::VeltoPalette;

constexpr int PANEL_HEIGHT = 690;
constexpr int NOTE_MAX_LENGTH = 30;

// ---------------------------------------------------------------------------------------------------------
// Building

struct Field
{
    QWidget* container;
    QLineEdit* edit;
};

/// The screen's text field: label over the edit, optional leading icon, prefix and suffix.
Field modern_input(const PosState& s,
    const char* name,
    const QString& label,
    std::string_view icon = {},
    std::optional<int> width = std::nullopt,
    const QString& prefix = {},
    const QString& suffix = {},
    int height = 40,
    int text_size = 12)
{
    QWidget* container = velto::make_text_field({ label, {}, {}, {}, {} });
    QLineEdit* edit = velto::text_field_edit(container);
    // The currency symbol and "%" are signs, not words: shown as they are.
    if (auto* row = qobject_cast<QHBoxLayout*>(container->layout()->itemAt(1)->layout())) {
        if (!prefix.isEmpty()) {
            auto* shown = new QLabel(prefix, container);
            shown->setObjectName(QStringLiteral("field_prefix"));
            row->insertWidget(0, shown);
        }
        if (!suffix.isEmpty()) {
            auto* shown = new QLabel(suffix, container);
            shown->setObjectName(QStringLiteral("field_suffix"));
            row->addWidget(shown);
        }
    }
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(height);
    velto::set_field_look(edit,
        { .fill = s.palette.surface_high,
            .ink = s.palette.text,
            .border = s.palette.divider,
            .focus_border = s.palette.accent,
            .focus_fill = s.palette.surface,
            .text_size = text_size,
            .height = height });
    if (!icon.empty()) {
        edit->addAction(velto::make_icon(icon, velto::to_qcolor(s.palette.text_muted), 18), QLineEdit::LeadingPosition);
    }
    if (auto* shown = container->findChild<QLabel*>(QStringLiteral("field_label"))) {
        velto::set_text_look(shown, s.palette.text_muted, 11, 400);
    }
    if (width) {
        container->setFixedWidth(*width);
    }
    return { container, edit };
}

QComboBox* styled_dropdown(const PosState& s, QComboBox* dropdown, std::string_view background)
{
    velto::set_field_look(dropdown,
        { .fill = std::string(background),
            .ink = s.palette.text,
            .border = s.palette.divider,
            .focus_border = s.palette.accent,
            .padding_vertical = 8,
            .padding_horizontal = 8 });
    return dropdown;
}

/// The till's fields, made before the panels that hold them.
struct TillFields
{
    Field search;
    Field discount;
    Field client;
    Field phone;
    Field paid;
    Field note;
    QWidget* cart_holder = nullptr;
    QWidget* method_box = nullptr;
};

/// The till's controls: the catalog's search and pricing fields, the cart and the payment fields.
TillFields make_fields(PosState& s)
{
    const VeltoPalette& palette = s.palette;
    TillFields f;
    const QString currency = qs(s.currency);
    f.search = modern_input(
        s, "txt_search", QStringLiteral("Buscar producto o escanear..."), "SEARCH", std::nullopt, {}, {}, 45, 14);
    s.txt_search = f.search.edit;
    s.dd_price_mode = styled_dropdown(s,
        velto::make_dropdown({ { QStringLiteral("retail"), QStringLiteral("Precio Público") },
            { QStringLiteral("wholesale"), QStringLiteral("Precio Mayorista") } }),
        palette.surface_high);
    s.dd_price_mode->setObjectName(QStringLiteral("dd_price_mode"));
    s.dd_price_mode->setFixedWidth(160);
    f.discount = modern_input(s, "txt_discount", QStringLiteral("Desc %"), {}, 80, {}, QStringLiteral("%"));
    s.txt_discount = f.discount.edit;
    s.txt_discount->setAlignment(Qt::AlignCenter);
    s.txt_discount->setInputMethodHints(Qt::ImhFormattedNumbersOnly);

    s.grid = new ProductGrid(palette, s.motion);
    s.catalog_model = new CatalogModel(s.currency, s.grid);
    s.grid->setModel(s.catalog_model);

    f.cart_holder = new QWidget;
    f.cart_holder->setObjectName(QStringLiteral("cart_list"));
    s.cart_list = new QVBoxLayout(f.cart_holder);
    s.cart_list->setContentsMargins(0, 0, 0, 0);
    s.cart_list->setSpacing(5);
    s.cart_list->addStretch(1);

    s.lbl_subtotal = data_text(currency + QStringLiteral("0.00"), palette.text_muted, 12, false);
    s.lbl_subtotal->setObjectName(QStringLiteral("lbl_subtotal"));
    s.lbl_total = data_text(currency + QStringLiteral("0.00"), palette.text, 28, true);
    s.lbl_total->setObjectName(QStringLiteral("lbl_total"));
    set_total_look(s.lbl_total, palette.text);
    f.client = modern_input(s, "txt_client_name", QStringLiteral("Cliente"), "PERSON");
    s.txt_client_name = f.client.edit;
    f.phone = modern_input(s, "txt_client_phone", QStringLiteral("Tel."), "PHONE", 120);
    s.txt_client_phone = f.phone.edit;
    s.txt_client_phone->setInputMethodHints(Qt::ImhDialableCharactersOnly);
    f.method_box = new QWidget;
    {
        auto* column = new QVBoxLayout(f.method_box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(velto::styled_text(QStringLiteral("Método"), palette.text_muted, 11, false, f.method_box));
        // The options carry their stored value only: shown as stored in every language.
        s.dd_payment_method = styled_dropdown(s,
            velto::make_dropdown({ { QStringLiteral("Efectivo"), {} },
                                     { QStringLiteral("Tarjeta"), {} },
                                     { QStringLiteral("Transferencia"), {} } },
                f.method_box),
            velto::with_alpha("#FFFFFF", 0.02));
        s.dd_payment_method->setObjectName(QStringLiteral("dd_payment_method"));
        column->addWidget(s.dd_payment_method);
    }
    f.paid = modern_input(s, "txt_amount_paid", QStringLiteral("Paga con"), {}, 100, currency);
    s.txt_amount_paid = f.paid.edit;
    s.txt_amount_paid->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    s.lbl_change = velto::styled_text(QStringLiteral("Cambio: --"), palette.warning, 13, true);
    s.lbl_change->setObjectName(QStringLiteral("lbl_change"));
    f.note = modern_input(s, "txt_sale_note", QStringLiteral("Nota (Max 30)"));
    s.txt_sale_note = f.note.edit;
    s.txt_sale_note->setMaxLength(NOTE_MAX_LENGTH);

    s.btn_pay = velto::make_button(QStringLiteral("COBRAR"), velto::ButtonKind::Elevated, "CHECK_CIRCLE_ROUNDED");
    s.btn_pay->setObjectName(QStringLiteral("btn_pay"));
    s.btn_pay->setFixedWidth(160);
    s.btn_pay->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 17));
    s.btn_pay->setLayoutDirection(Qt::RightToLeft);
    velto::set_button_look(s.btn_pay,
        { .fill = palette.success,
            .ink = palette.hero_text,
            .disabled_fill = palette.divider,
            .radius = 14,
            .padding_vertical = 10,
            .padding_horizontal = 15,
            .weight = 700,
            .text_size = 13 });
    return f;
}

/// What the till's controls do.
void connect_events(PosState& s, QWidget* root)
{
    Page& page = *s.page;
    QObject::connect(s.txt_search, &QLineEdit::returnPressed, root, guarded(page, [&s] { s.handle_barcode_scan(); }));
    QObject::connect(s.txt_search, &QLineEdit::textChanged, root, guarded(page, [&s] { s.filter_products(); }));
    QObject::connect(s.grid, &ProductGrid::product_chosen, root, guarded(page, [&s](int row) {
        const ProductoDB product = s.catalog_model->item(row).record();
        s.add_to_cart(product);
    }));
    QObject::connect(s.grid, &ProductGrid::qr_requested, root, guarded(page, [&s](int row) {
        const ProductoDB product = s.catalog_model->item(row).record();
        s.open_qr_dialog(product);
    }));
    QObject::connect(s.dd_price_mode, &QComboBox::currentIndexChanged, root, guarded(page, [&s] {
        s.pricing_mode = ss(s.dd_price_mode->currentData().toString());
        s.update_cart_ui();
    }));
    QObject::connect(s.txt_discount, &QLineEdit::textChanged, root, guarded(page, [&s] {
        const business::DiscountInput read = business::read_discount(ss(s.txt_discount->text()));
        if (read.replacement_text) {
            const QSignalBlocker quiet(s.txt_discount);
            s.txt_discount->setText(qs(*read.replacement_text));
        }
        s.discount_pct = read.percent;
        s.discount_text = read.replacement_text.value_or(text::repr_double(read.percent));
        s.update_cart_ui();
    }));
    QObject::connect(s.txt_amount_paid, &QLineEdit::textChanged, root, guarded(page, [&s] { s.calculate_change(); }));
    QObject::connect(s.btn_pay, &QPushButton::clicked, root, guarded(page, [&s] { s.open_checkout_dialog(); }));
}

QHBoxLayout* till_header(const PosState& s, QWidget* body)
{
    const VeltoPalette& palette = s.palette;
    auto* header = row_layout(12);
    header->addWidget(velto::velto_icon("POINT_OF_SALE_ROUNDED", palette.success, palette, 25, 50, body));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(velto::styled_text(QStringLiteral("Punto de venta"), palette.text, 25, true, body));
    auto* subtitle = velto::styled_text(
        QStringLiteral("Una experiencia de cobro rápida, clara y profesional"), palette.text_muted, 11, false, body);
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
void add_catalog_panel(PosState& s, const TillFields& f, velto::ResponsiveRow* panels)
{
    const VeltoPalette& palette = s.palette;
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(12);
    auto* tools = row_layout(10);
    tools->addWidget(f.search.container, 1, Qt::AlignBottom);
    auto* mode_box = new QWidget;
    mode_box->setFixedWidth(165);
    auto* mode_layout = new QVBoxLayout(mode_box);
    mode_layout->setContentsMargins(0, 0, 0, 0);
    mode_layout->addWidget(s.dd_price_mode);
    tools->addWidget(mode_box, 0, Qt::AlignBottom);
    tools->addWidget(f.discount.container, 0, Qt::AlignBottom);
    rows->addLayout(tools);
    rows->addWidget(s.grid, 1);
    velto::CardOptions options;
    options.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 8 } };
    options.padding = 16;
    options.motion = s.motion;
    options.bgcolor = palette.surface;
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("catalog_panel"));
    card->setFixedHeight(PANEL_HEIGHT);
    panels->add(card, options.col);
}

/// The subtotal and total in their card.
QWidget* totals_card(PosState& s)
{
    const VeltoPalette& palette = s.palette;
    auto* totals = new QWidget;
    auto* lines = new QVBoxLayout(totals);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    auto* sub_row = row_layout(6);
    sub_row->addWidget(velto::styled_text(QStringLiteral("Subtotal"), palette.text_muted, 12, false, totals));
    sub_row->addStretch(1);
    sub_row->addWidget(s.lbl_subtotal);
    lines->addLayout(sub_row);
    auto* total_row = row_layout(6);
    total_row->addWidget(velto::styled_text(QStringLiteral("TOTAL"), palette.text, 14, true, totals));
    total_row->addStretch(1);
    total_row->addWidget(s.lbl_total);
    lines->addLayout(total_row);
    velto::CardOptions options;
    options.padding = 12;
    options.radius = 14;
    options.motion = s.motion;
    options.bgcolor = palette.surface_high;
    options.border_color = palette.accent;
    return velto::velto_card(totals, palette, options);
}

/// The ticket panel: the customer, the cart, the totals and the payment.
void add_ticket_panel(PosState& s, const TillFields& f, velto::ResponsiveRow* panels)
{
    const VeltoPalette& palette = s.palette;
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);
    auto* title_row = row_layout(8);
    title_row->addWidget(velto::velto_icon("RECEIPT_LONG_ROUNDED", palette.info, palette, 18, 38, content));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(1);
    titles->addWidget(velto::styled_text(QStringLiteral("Ticket de venta"), palette.text, 13, true, content));
    titles->addWidget(
        velto::styled_text(QStringLiteral("Cobro y entrega inmediata"), s.palette.text_muted, 10, false, content));
    title_row->addLayout(titles, 1);
    title_row->addWidget(
        velto::velto_badge(QStringLiteral("LOCAL"), palette, palette.info, {}, content), 0, Qt::AlignVCenter);
    rows->addLayout(title_row);
    auto* customer = row_layout(5);
    customer->addWidget(f.client.container, 1, Qt::AlignBottom);
    customer->addWidget(f.phone.container, 0, Qt::AlignBottom);
    rows->addLayout(customer);
    auto* cart_scroll = new QScrollArea(content);
    cart_scroll->setObjectName(QStringLiteral("cart_scroll"));
    cart_scroll->setWidgetResizable(true);
    cart_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    cart_scroll->setWidget(f.cart_holder);
    velto::set_box_look(
        cart_scroll, { .fill = palette.surface_soft, .border = palette.divider, .radius = 14, .padding = 8 });
    rows->addWidget(cart_scroll, 1);
    rows->addWidget(totals_card(s));
    rows->addWidget(f.method_box);
    auto* pay_row = row_layout(8);
    pay_row->addWidget(f.paid.container, 0, Qt::AlignBottom);
    pay_row->addStretch(1);
    pay_row->addWidget(s.lbl_change, 0, Qt::AlignVCenter);
    rows->addLayout(pay_row);
    rows->addWidget(f.note.container);
    auto* button_row = row_layout(0);
    button_row->addStretch(1);
    button_row->addWidget(s.btn_pay);
    rows->addLayout(button_row);
    velto::CardOptions options;
    options.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 4 } };
    options.padding = 16;
    options.motion = s.motion;
    options.bgcolor = palette.surface_soft;
    options.border_color = velto::with_alpha(palette.info, 0.4);
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("ticket_panel"));
    card->setFixedHeight(PANEL_HEIGHT);
    panels->add(card, options.col);
}

QWidget* build(const std::shared_ptr<PosState>& state)
{
    PosState& s = *state;
    const VeltoPalette& palette = s.palette;
    QWidget* root = velto::screen_root(QStringLiteral("pos_view"), palette);
    s.root = root;
    // The connection keeps the state as long as the screen lives; late worker results are dropped.
    QObject::connect(root, &QObject::destroyed, [state] {
        state->catalog_loads.invalidate();
        state->searches.invalidate();
    });

    const TillFields f = make_fields(s);
    connect_events(s, root);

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
    column->addLayout(till_header(s, body));
    auto* panels = new velto::ResponsiveRow(14, body);
    column->addWidget(panels);
    column->addStretch(1);

    add_catalog_panel(s, f, panels);
    add_ticket_panel(s, f, panels);
    scroll->setWidget(body);
    // A scanner types into the search field without a click: it takes the focus once the screen is shown.
    QTimer::singleShot(0, s.txt_search, [edit = QPointer<QLineEdit>(s.txt_search)] {
        if (!edit.isNull()) {
            edit->setFocus();
        }
    });
    return root;
}

} // namespace

QWidget* PosView(Page& page, const UserData& user_data)
{
    auto state = std::make_shared<till::PosState>();
    take_page_basics(*state, page, user_data);
    state->language = page.storage_text("cfg_language", "es");
    if (state->language.empty()) {
        state->language = "es";
    }
    try {
        state->data_dir = config::get_user_data_path();
        std::filesystem::create_directories(state->data_dir / "qrs");
    } catch (const std::exception&) {
        // The screen still sells; a QR image that cannot be written later is skipped quietly.
    }
    QWidget* root = build(state);
    state->load_catalog();
    return root;
}

} // namespace qor::ui
