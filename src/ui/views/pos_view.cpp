#include "ui/views/pos_view.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/app/config.hpp"
#include "core/business/sale.hpp"
#include "core/business/till_catalog.hpp"
#include "core/local_qr.hpp"
#include "core/persistence/database.hpp"
#include "core/preferences/regions.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/views/pos_catalog.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using persistence::ProductoDB;
using velto::VeltoPalette;

constexpr int PANEL_HEIGHT = 690;
constexpr int NOTE_MAX_LENGTH = 30;
/// Typing settles for this long before the catalogue is searched: one search per pause, not per key.
constexpr int SEARCH_DELAY_MS = 150;

QLabel* styled(QLabel* label, std::string_view color, int size, bool bold)
{
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                             .arg(css(color))
                             .arg(size)
                             .arg(bold ? 700 : 400));
    return label;
}

/// A label showing data (amounts, names): never looked up for translation.
QLabel* data_text(const QString& text, std::string_view color, int size, bool bold, QWidget* parent = nullptr)
{
    return styled(new QLabel(text, parent), color, size, bold);
}

QHBoxLayout* row_layout(int spacing)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

void clear_layout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

/// What the sale worker hands back to the screen.
struct SaleOutcome
{
    std::optional<std::string> error;
    std::optional<std::string> ticket_error;
};

struct PosState
{
    Page* page = nullptr;
    UserData user;
    std::shared_ptr<persistence::Database> database;
    std::string language;
    std::string currency;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::filesystem::path data_dir;
    QPointer<QWidget> root;

    business::Cart cart;
    /// The catalogue of the newest load; searches run on workers over this same copy.
    CatalogItems catalog;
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
    QTimer* search_delay = nullptr;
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
    void add_to_cart(const ProductoDB& product);
    void remove_item(const std::string& product_id);
    void show_products(CatalogItems items, std::vector<std::size_t> shown);
    QWidget* empty_catalog_card();
    void filter_products();
    void handle_barcode_scan();
    void load_catalog();
    void open_qr_dialog(const ProductoDB& product);
    void open_checkout_dialog();
    void run_process_sale(QPushButton* confirm);
    void apply_sale(const SaleOutcome& outcome, const QPointer<QPushButton>& confirm);
};

// ---------------------------------------------------------------------------------------------------------
// Cart, pricing and change

void PosState::calculate_change()
{
    const business::Change change = business::compute_change(total, ss(txt_amount_paid->text()));
    switch (change.kind) {
    case business::Change::Kind::None:
        lbl_change->setText(source_text(QStringLiteral("Cambio: --")));
        styled(lbl_change, palette.text_muted, 13, true);
        break;
    case business::Change::Kind::Missing:
        lbl_change->setText(source_text(QStringLiteral("Faltan: ")) + money(change.amount));
        styled(lbl_change, palette.danger, 13, true);
        break;
    case business::Change::Kind::Give:
        lbl_change->setText(source_text(QStringLiteral("Cambio: ")) + money(change.amount));
        styled(lbl_change, palette.warning, 13, true);
        break;
    }
}

void PosState::update_cart_ui()
{
    clear_layout(cart_list);
    const business::CartTotals totals = business::price_cart(cart.lines(), pricing_mode, discount_pct);
    has_loss_warning = totals.has_loss_warning;
    total = totals.total;
    const auto& lines = cart.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const business::CartLine& line = lines[i];
        const business::PricedLine& priced = totals.lines[i];
        const std::string_view price_color = priced.below_cost ? palette.danger : palette.text;
        auto* tile = new QFrame;
        tile->setObjectName(QStringLiteral("cart_line"));
        tile->setProperty("product_id", qs(line.product.id));
        tile->setStyleSheet(QStringLiteral("QFrame#cart_line { background: %1; border-radius: 8px; }")
                                .arg(css(velto::with_alpha("#FFFFFF", 0.03))));
        auto* row = row_layout(8);
        row->setContentsMargins(8, 8, 8, 8);
        tile->setLayout(row);

        auto* badge = data_text(QString::number(line.quantity), palette.hero_text, 11, true, tile);
        badge->setObjectName(QStringLiteral("cart_quantity"));
        badge->setAlignment(Qt::AlignCenter);
        badge->setFixedSize(22, 22);
        badge->setStyleSheet(
            badge->styleSheet() + QStringLiteral("background: %1; border-radius: 4px;").arg(css(palette.accent)));
        row->addWidget(badge);

        auto* details = new QVBoxLayout;
        details->setSpacing(1);
        const std::string name = line.product.nombre.value_or("");
        auto* name_label = velto::elided_label(qs(name.empty() ? std::string("Producto") : name), 1, tile);
        styled(name_label, palette.text, 12, true);
        details->addWidget(name_label);
        auto* prices = row_layout(5);
        auto* base = data_text(money(priced.base_price), palette.text_muted, 11, false, tile);
        if (discount_pct > 0) {
            base->setStyleSheet(base->styleSheet() + QStringLiteral("text-decoration: line-through;"));
        }
        prices->addWidget(base);
        auto* unit = data_text(money(priced.unit_price), price_color, 11, true, tile);
        unit->setObjectName(QStringLiteral("cart_unit_price"));
        prices->addWidget(unit);
        if (priced.below_cost) {
            auto* mark = velto::make_icon_label("WARNING_ROUNDED", velto::to_qcolor(palette.danger), 18, tile);
            mark->setObjectName(QStringLiteral("cart_loss_mark"));
            mark->setToolTip(QStringLiteral("Bajo costo (") + money(priced.unit_cost) + QStringLiteral(")"));
            prices->addWidget(mark);
        }
        prices->addStretch(1);
        details->addLayout(prices);
        row->addLayout(details, 1);

        auto* line_total = data_text(money(priced.line_total), price_color, 12, true, tile);
        line_total->setObjectName(QStringLiteral("cart_line_total"));
        row->addWidget(line_total);
        auto* remove = make_icon_button("DELETE_OUTLINE", velto::to_qcolor(palette.text_muted), {}, tile, 16);
        remove->setObjectName(QStringLiteral("cart_remove"));
        QObject::connect(
            remove, &QToolButton::clicked, remove, guarded(*page, [this, id = line.product.id] { remove_item(id); }));
        row->addWidget(remove);
        cart_list->addWidget(tile);
    }
    cart_list->addStretch(1);

    lbl_subtotal->setText(QStringLiteral("Subtotal: ") + money(total));
    lbl_total->setText(money(total));
    if (has_loss_warning) {
        lbl_total->setStyleSheet(
            QStringLiteral("color: %1; font-size: 28px; font-weight: 800; font-family: 'Roboto Mono', monospace;")
                .arg(css(palette.danger)));
        if (!page->snack_open()) {
            velto::show_message(*page, source_text(QStringLiteral("⚠️ Precio bajo costo detectado")), "red");
        }
    } else {
        lbl_total->setStyleSheet(
            QStringLiteral("color: %1; font-size: 28px; font-weight: 800; font-family: 'Roboto Mono', monospace;")
                .arg(css(palette.success)));
    }
    calculate_change();
}

void PosState::add_to_cart(const ProductoDB& product)
{
    if (!cart.add(product)) {
        velto::show_message(*page,
            source_text(QStringLiteral("Stock insuficiente (")) + QString::number(product.cantidad.value_or(0))
                + source_text(QStringLiteral(" disp.)")),
            palette.danger);
        return;
    }
    update_cart_ui();
}

void PosState::remove_item(const std::string& product_id)
{
    if (cart.remove(product_id)) {
        update_cart_ui();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Catalogue

QWidget* PosState::empty_catalog_card()
{
    auto* content = new QWidget;
    content->setFixedHeight(180);
    auto* column = new QVBoxLayout(content);
    column->addStretch(1);
    column->addWidget(
        velto::velto_icon("INVENTORY_2_ROUNDED", palette.text_muted, palette, 22, 50, content), 0, Qt::AlignHCenter);
    column->addWidget(styled_text(QStringLiteral("No hay productos disponibles"), palette.text, 13, true, content),
        0,
        Qt::AlignHCenter);
    auto* hint = styled_text(
        QStringLiteral("Agrega stock desde Inventario para venderlo aquí."), palette.text_muted, 10, false, content);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addStretch(1);
    velto::CardOptions options;
    options.bgcolor = palette.surface_soft;
    options.motion = motion;
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("catalog_empty"));
    return card;
}

void PosState::show_products(CatalogItems items, std::vector<std::size_t> shown)
{
    const bool empty = shown.empty();
    catalog_model->show_rows(std::move(items), std::move(shown));
    if (empty && grid->empty_card() == nullptr) {
        grid->set_empty_card(empty_catalog_card());
    } else if (!empty && grid->empty_card() != nullptr) {
        grid->set_empty_card(nullptr);
    }
}

void PosState::filter_products()
{
    search_delay->stop();
    if (!catalog) {
        return; // the catalogue's load searches once it arrives
    }
    const std::string typed = ss(txt_search->text());
    if (typed.empty()) {
        searches.invalidate();
        std::vector<std::size_t> all(catalog->size());
        std::iota(all.begin(), all.end(), std::size_t { 0 });
        show_products(catalog, std::move(all));
        return;
    }
    run_worker(
        *page,
        root.data(),
        searches,
        searches.begin(),
        [items = catalog, typed] { return business::match_catalog(*items, typed); },
        [this, items = catalog](std::vector<std::size_t> shown) { show_products(items, std::move(shown)); });
}

void PosState::handle_barcode_scan()
{
    if (catalog) {
        if (const auto found = business::find_scanned(*catalog, ss(txt_search->text()))) {
            add_to_cart((*catalog)[*found].product);
            // Emptied without a search: the grid keeps what the last search showed.
            search_delay->stop();
            const QSignalBlocker quiet(txt_search);
            txt_search->clear();
            txt_search->setFocus();
            return;
        }
    }
    filter_products();
}

void PosState::load_catalog()
{
    run_worker(
        *page,
        root.data(),
        catalog_loads,
        catalog_loads.begin(),
        [database = database] {
            auto session = database->SessionLocal();
            return std::make_shared<const std::vector<business::CatalogProduct>>(business::load_till_catalog(session));
        },
        [this](CatalogItems items) {
            catalog = std::move(items);
            filter_products();
        });
}

// ---------------------------------------------------------------------------------------------------------
// Local product code

void PosState::open_qr_dialog(const ProductoDB& product)
{
    velto::LocalIdDialog request;
    request.folder = data_dir;
    request.record_id = product.id;
    request.code = local_qr::build_local_record_uri("product", product.id);
    request.title = QStringLiteral("Identificador local");
    request.note = QStringLiteral("Este QR identifica el producto sin usar Internet.");
    request.copied_message = QStringLiteral("Código copiado");
    request.copied_color = palette.surface_high;
    velto::open_local_id_dialog(*page, root.data(), worker_pool(), palette, std::move(request));
}

// ---------------------------------------------------------------------------------------------------------
// Checkout and sale

void PosState::open_checkout_dialog()
{
    if (sale_running) {
        return;
    }
    if (cart.empty()) {
        velto::show_message(*page, source_text(QString::fromStdString(std::string(business::MSG_EMPTY_CART))), "red");
        return;
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* total_line =
        data_text(source_text(QStringLiteral("Total: ")) + lbl_total->text(), palette.success, 24, true, content);
    total_line->setObjectName(QStringLiteral("checkout_total"));
    column->addWidget(total_line);
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    auto* mode = data_text(source_text(QStringLiteral("Modo: ")) + qs(text::upper(pricing_mode))
            + QStringLiteral(" | Desc: ") + qs(discount_text) + QStringLiteral("%"),
        palette.text,
        12,
        false,
        content);
    mode->setObjectName(QStringLiteral("checkout_mode"));
    column->addWidget(mode);
    const QString method = dd_payment_method->currentText();
    auto* payment =
        data_text(source_text(QStringLiteral("Pago: ")) + source_text(method), palette.text, 12, true, content);
    payment->setObjectName(QStringLiteral("checkout_payment"));
    column->addWidget(payment);
    auto* change = data_text(lbl_change->text(), palette.warning, 14, false, content);
    change->setObjectName(QStringLiteral("checkout_change"));
    column->addWidget(change);
    const QString note = txt_sale_note->text();
    auto* note_line = data_text(
        source_text(QStringLiteral("Nota: ")) + (note.isEmpty() ? source_text(QStringLiteral("Sin nota")) : note),
        palette.text,
        12,
        false,
        content);
    note_line->setStyleSheet(note_line->styleSheet() + QStringLiteral("font-style: italic;"));
    note_line->setObjectName(QStringLiteral("checkout_note"));
    column->addWidget(note_line);
    if (has_loss_warning) {
        auto* banner = new QFrame(content);
        banner->setObjectName(QStringLiteral("checkout_loss"));
        banner->setStyleSheet(QStringLiteral("QFrame#checkout_loss { background: %1; border-radius: 10px; }")
                                  .arg(css(velto::with_alpha(palette.danger, 0.12))));
        auto* row = row_layout(6);
        row->setContentsMargins(10, 10, 10, 10);
        banner->setLayout(row);
        row->addWidget(velto::make_icon_label("WARNING_ROUNDED", velto::to_qcolor(palette.danger), 18, banner));
        row->addWidget(styled_text(QStringLiteral("Venta con pérdidas"), palette.danger, 12, false, banner), 1);
        column->addWidget(banner);
    }

    auto* dialog = new PageDialog(QStringLiteral("Confirmar Venta"), content, palette);
    dialog->setObjectName(QStringLiteral("checkout_dialog"));
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] {
        if (!alive.isNull()) {
            velto::close_screen_dialog(*page, alive.data());
        }
    });
    auto confirm_holder = std::make_shared<QPointer<QPushButton>>();
    QWidget* confirm = dialog->add_action(
        QStringLiteral("Confirmar"),
        [this, confirm_holder] {
            if (!confirm_holder->isNull()) {
                run_process_sale(confirm_holder->data());
            }
        },
        true);
    if (auto* button = qobject_cast<QPushButton*>(confirm)) {
        button->setObjectName(QStringLiteral("checkout_confirm"));
        button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 18));
        *confirm_holder = button;
    }
    checkout = dialog;
    velto::open_screen_dialog(*page, root.data(), dialog);
}

void PosState::run_process_sale(QPushButton* confirm)
{
    if (sale_running || action_busy(confirm)) {
        return;
    }

    business::SaleRequest request;
    request.lines = cart.lines();
    request.pricing_mode = pricing_mode;
    request.discount_percent = discount_pct;
    request.payment_method = ss(dd_payment_method->currentData().toString());
    request.client_name = ss(txt_client_name->text());
    request.client_phone = ss(txt_client_phone->text());
    request.user_id = user.id;
    const std::string note = ss(txt_sale_note->text());
    const std::string printer = page->storage_text("selected_printer", "");
    sale_running = run_action(
        *page,
        root.data(),
        confirm,
        [database = database, request, note, printer, data_dir = data_dir] {
            SaleOutcome outcome;
            std::optional<business::SaleRecord> record;
            try {
                record = business::SaleService(database->SessionLocal).record_sale(request);
            } catch (const std::exception& error) {
                outcome.error = owner_failure("record sale", error);
                return outcome;
            }
            // Committed: from here on the sale counts as done, whatever the image or the printer do.
            (void)business::write_sale_qr(data_dir, record->sale.id);
            if (!printer.empty() && printer != "false") {
                outcome.ticket_error = business::print_sale_ticket(*record, printer, request.payment_method, note);
            }
            return outcome;
        },
        [this, confirm = QPointer<QPushButton>(confirm)](const SaleOutcome& outcome) { apply_sale(outcome, confirm); });
    btn_pay->setEnabled(!sale_running);
}

void PosState::apply_sale(const SaleOutcome& outcome, const QPointer<QPushButton>& confirm)
{
    sale_running = false;
    btn_pay->setEnabled(true);
    if (outcome.error) {
        // The dialog stays open and busy: "Cancelar" is the way back to the cart.
        if (!confirm.isNull()) {
            set_action_busy(confirm.data(), true);
        }
        QString message = qs(*outcome.error);
        const QString short_prefix = qs(std::string(business::MSG_STOCK_SHORT));
        if (message.startsWith(short_prefix)) {
            message = source_text(short_prefix) + message.mid(short_prefix.size());
        } else {
            message = source_text(message);
        }
        velto::show_message(*page, source_text(QStringLiteral("Error venta: ")) + message, "red");
        return;
    }
    cart.clear();
    for (QLineEdit* field : { txt_client_name, txt_client_phone, txt_sale_note, txt_amount_paid }) {
        field->clear();
    }
    update_cart_ui();
    load_catalog();
    if (!checkout.isNull()) {
        velto::close_screen_dialog(*page, checkout.data());
    }
    if (outcome.ticket_error) {
        velto::show_message(*page,
            source_text(QStringLiteral("✅ Venta registrada; el ticket no se imprimió: ")) + qs(*outcome.ticket_error),
            palette.warning);
        return;
    }
    velto::show_message(*page, source_text(QStringLiteral("✅ Venta Exitosa")), "green");
}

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
    QWidget* container = make_text_field({ label, {}, {}, {}, {} });
    QLineEdit* edit = text_field_edit(container);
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
    // The height is given in the sheet too: the screen's sheet would otherwise set its own minimum.
    edit->setStyleSheet(QStringLiteral("QLineEdit { font-size: %1px; background: %2; border: 1px solid %3; "
                                       "border-radius: 8px; padding: 0 10px; color: %4; min-height: %7px; "
                                       "max-height: %7px; }"
                                       "QLineEdit:focus { border: 1px solid %5; background: %6; }")
                            .arg(text_size)
                            .arg(css(s.palette.surface_high),
                                css(s.palette.divider),
                                css(s.palette.text),
                                css(s.palette.accent),
                                css(s.palette.surface))
                            .arg(height - 2));
    if (!icon.empty()) {
        edit->addAction(velto::make_icon(icon, velto::to_qcolor(s.palette.text_muted), 18), QLineEdit::LeadingPosition);
    }
    if (auto* shown = container->findChild<QLabel*>(QStringLiteral("field_label"))) {
        styled(shown, s.palette.text_muted, 11, false);
    }
    if (width) {
        container->setFixedWidth(*width);
    }
    return { container, edit };
}

QComboBox* styled_dropdown(const PosState& s, QComboBox* dropdown, std::string_view background)
{
    dropdown->setStyleSheet(
        QStringLiteral("QComboBox { font-size: 12px; padding: 8px; border-radius: 8px; "
                       "border: 1px solid %1; background: %2; color: %3; }"
                       "QComboBox:focus { border: 1px solid %4; }")
            .arg(css(s.palette.divider), css(background), css(s.palette.text), css(s.palette.accent)));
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
TillFields make_fields(PosState& s, QWidget* root)
{
    const VeltoPalette& palette = s.palette;
    TillFields f;
    const QString currency = qs(s.currency);
    f.search = modern_input(
        s, "txt_search", QStringLiteral("Buscar producto o escanear..."), "SEARCH", std::nullopt, {}, {}, 45, 14);
    s.txt_search = f.search.edit;
    s.dd_price_mode = styled_dropdown(s,
        make_dropdown({ { QStringLiteral("retail"), QStringLiteral("Precio Público") },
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
    s.search_delay = new QTimer(root);
    s.search_delay->setObjectName(QStringLiteral("search_delay"));
    s.search_delay->setSingleShot(true);
    s.search_delay->setInterval(SEARCH_DELAY_MS);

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
    s.lbl_total->setStyleSheet(
        QStringLiteral("color: %1; font-size: 28px; font-weight: 800; font-family: 'Roboto Mono', monospace;")
            .arg(css(palette.text)));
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
        column->addWidget(styled_text(QStringLiteral("Método"), palette.text_muted, 11, false, f.method_box));
        // The options carry their stored value only: shown as stored in every language.
        s.dd_payment_method = styled_dropdown(s,
            make_dropdown({ { QStringLiteral("Efectivo"), {} },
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
    s.lbl_change = styled_text(QStringLiteral("Cambio: --"), palette.warning, 13, true);
    s.lbl_change->setObjectName(QStringLiteral("lbl_change"));
    f.note = modern_input(s, "txt_sale_note", QStringLiteral("Nota (Max 30)"));
    s.txt_sale_note = f.note.edit;
    s.txt_sale_note->setMaxLength(NOTE_MAX_LENGTH);

    s.btn_pay = make_button(QStringLiteral("COBRAR"), ButtonKind::Elevated, "CHECK_CIRCLE_ROUNDED");
    s.btn_pay->setObjectName(QStringLiteral("btn_pay"));
    s.btn_pay->setFixedWidth(160);
    s.btn_pay->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 17));
    s.btn_pay->setLayoutDirection(Qt::RightToLeft);
    s.btn_pay->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 14px; "
                       "padding: 10px 15px; font-weight: 700; font-size: 13px; }"
                       "QPushButton:disabled { background: %3; }")
            .arg(css(palette.success), css(palette.hero_text), css(palette.divider)));
    return f;
}

/// What the till's controls do.
void connect_events(PosState& s, QWidget* root)
{
    Page& page = *s.page;
    QObject::connect(s.txt_search, &QLineEdit::returnPressed, root, guarded(page, [&s] { s.handle_barcode_scan(); }));
    QObject::connect(s.txt_search, &QLineEdit::textChanged, s.search_delay, qOverload<>(&QTimer::start));
    QObject::connect(s.search_delay, &QTimer::timeout, root, guarded(page, [&s] { s.filter_products(); }));
    QObject::connect(s.grid, &ProductGrid::product_chosen, root, guarded(page, [&s](int row) {
        const ProductoDB product = s.catalog_model->product(row);
        s.add_to_cart(product);
    }));
    QObject::connect(s.grid, &ProductGrid::qr_requested, root, guarded(page, [&s](int row) {
        const ProductoDB product = s.catalog_model->product(row);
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
    titles->addWidget(styled_text(QStringLiteral("Punto de venta"), palette.text, 25, true, body));
    auto* subtitle = styled_text(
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
    sub_row->addWidget(styled_text(QStringLiteral("Subtotal"), palette.text_muted, 12, false, totals));
    sub_row->addStretch(1);
    sub_row->addWidget(s.lbl_subtotal);
    lines->addLayout(sub_row);
    auto* total_row = row_layout(6);
    total_row->addWidget(styled_text(QStringLiteral("TOTAL"), palette.text, 14, true, totals));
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
    titles->addWidget(styled_text(QStringLiteral("Ticket de venta"), palette.text, 13, true, content));
    titles->addWidget(
        styled_text(QStringLiteral("Cobro y entrega inmediata"), s.palette.text_muted, 10, false, content));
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
    cart_scroll->setStyleSheet(QStringLiteral("QScrollArea#cart_scroll { border: 1px solid %1; border-radius: 14px; "
                                              "background: %2; padding: 8px; }")
                                   .arg(css(palette.divider), css(palette.surface_soft)));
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

    const TillFields f = make_fields(s, root);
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
    auto state = std::make_shared<PosState>();
    state->page = &page;
    state->user = user_data;
    state->database = page.database();
    state->language = page.storage_text("cfg_language", "es");
    if (state->language.empty()) {
        state->language = "es";
    }
    state->palette = page.palette();
    state->motion = page.motion();
    state->currency = page.currency_symbol();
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
