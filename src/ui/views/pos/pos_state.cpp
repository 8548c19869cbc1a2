/*
 * Runs the till page: it builds the cart tiles, fills and searches the catalogue grid, and takes a
 * sale from checkout dialog to result message. Cart changes end in a redraw that reprices every
 * line and then refreshes the change due. Catalogue loads and searches run on workers under
 * tickets and hand their answers back to this object, where the shared product list is replaced or
 * its stock adjusted. A sale copies its input before leaving for a worker; its result clears the
 * cart, corrects the stock in memory and closes the dialog.
 */
#include "ui/views/pos/pos_state.hpp"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <numeric>

#include "core/business/till_catalog.hpp"
#include "core/local_qr.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/local_id_dialog.hpp"
#include "ui/velto/looks.hpp"

namespace qor::ui::till {

using persistence::ProductoDB;

// The label belongs to `parent`. Bold means weight 700, otherwise 400.
QLabel* data_text(const QString& text, std::string_view color, int size, bool bold, QWidget* parent)
{
    return velto::set_text_look(new QLabel(text, parent), color, size, bold ? 700 : 400);
}

// Margins start at zero so that nested rows line up with their container; callers that need
// padding, such as the cart tiles, set their own afterwards.
QHBoxLayout* row_layout(int spacing)
{
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// Sets the whole look rather than the colour alone, so switching between the normal and the loss
// colour leaves size, weight and font the same.
void set_total_look(QLabel* total, std::string_view color)
{
    velto::set_text_look(
        total, { .color = std::string(color), .size = 28, .weight = 800, .monospace = true, .see_through = false });
}

// ---------------------------------------------------------------------------------------------------------
// Cart, pricing and change

void PosState::calculate_change()
{
    // Works from the `total` member and the text of the paid field, so it has to run again
    // whenever either changes; update_cart_ui calls it last for that reason. Text and colour are
    // set together in each case that changes the label.
    const business::Change change = business::compute_change(total, ss(txt_amount_paid->text()));
    switch (change.kind) {
    case business::Change::Kind::Unreadable:
        // A half-typed amount ("1,000", letters) leaves the last readable answer in place.
        break;
    case business::Change::Kind::None:
        lbl_change->setText(source_text(QStringLiteral("Cambio: --")));
        velto::set_text_look(lbl_change, palette.text_muted, 13, 700);
        break;
    case business::Change::Kind::Missing:
        lbl_change->setText(source_text(QStringLiteral("Faltan: ")) + money(change.amount));
        velto::set_text_look(lbl_change, palette.danger, 13, 700);
        break;
    case business::Change::Kind::Give:
        lbl_change->setText(source_text(QStringLiteral("Cambio: ")) + money(change.amount));
        velto::set_text_look(lbl_change, palette.warning, 13, 700);
        break;
    }
}

// Rebuilds the whole cart column from the cart's lines instead of patching single tiles. It also
// refreshes `total` and `has_loss_warning`, which calculate_change and open_checkout_dialog read
// later, so every change to the cart must be followed by a call to it.
void PosState::update_cart_ui()
{
    velto::clear_layout(cart_list);
    const business::CartTotals totals = business::price_cart(cart.lines(), pricing_mode, discount_pct);
    has_loss_warning = totals.has_loss_warning;
    total = totals.total;
    const auto& lines = cart.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const business::CartLine& line = lines[i];
        const business::PricedLine& priced = totals.lines[i];
        // A line sold below cost shows both its unit price and its line total in the danger
        // colour, besides the mark with the cost in its tooltip.
        const std::string_view price_color = priced.below_cost ? palette.danger : palette.text;
        auto* tile = new QFrame;
        tile->setObjectName(QStringLiteral("cart_line"));
        tile->setProperty("product_id", qs(line.product.id));
        velto::set_box_look(tile, { .fill = velto::with_alpha("#FFFFFF", 0.03), .radius = 8 });
        auto* row = row_layout(8);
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
        // The name is optional in the record. Missing and empty are treated alike, and both show
        // as "Producto".
        const std::string name = line.product.nombre.value_or("");
        // Two lines: products that differ only at the end of a long name still read apart.
        auto* name_label = velto::elided_label(qs(name.empty() ? std::string("Producto") : name), 2, tile);
        name_label->setObjectName(QStringLiteral("cart_name"));
        velto::set_text_look(name_label, palette.text, 12, 700);
        details->addWidget(name_label);
        auto* prices = row_layout(5);
        // The price before discount stays visible beside the unit price and is struck through only
        // when a discount above 0 applies.
        auto* base = new QLabel(money(priced.base_price), tile);
        velto::set_text_look(
            base, { .color = palette.text_muted, .size = 11, .weight = 400, .struck_through = discount_pct > 0 });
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
        auto* remove = velto::make_icon_button("DELETE_OUTLINE", velto::to_qcolor(palette.text_muted), {}, tile, 16);
        remove->setObjectName(QStringLiteral("cart_remove"));
        // The handler keeps its own copy of the id, since `line` refers into the cart, whose lines
        // may have changed by the time of the click. The button is also the connection's context,
        // so the handler goes away with it.
        QObject::connect(
            remove, &QToolButton::clicked, remove, guarded(*page, [this, id = line.product.id] { remove_item(id); }));
        row->addWidget(remove);
        cart_list->addWidget(tile);
    }
    // Takes up the free height, so a short cart stays at the top instead of spreading over the
    // column. It is added again on each redraw because the layout was cleared.
    cart_list->addStretch(1);

    // Its caption "Subtotal" stands beside it: the amount alone, not the word twice.
    lbl_subtotal->setText(money(total));
    lbl_total->setText(money(total));
    set_total_look(lbl_total, has_loss_warning ? palette.danger : palette.success);
    // Every redraw of a cart with a loss reaches this point, so the warning waits while another
    // message is on screen rather than replacing it. The red total still shows the loss.
    if (has_loss_warning && !page->snack_open()) {
        velto::show_message(*page, source_text(QStringLiteral("⚠️ Precio bajo costo detectado")), "red");
    }
    calculate_change();
}

// The cart decides whether another unit fits the stock. When it refuses, the message names the
// units in `product`, with a missing count shown as 0, and the tiles are not redrawn.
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
    // An id that the cart no longer holds changes nothing, so the redraw is skipped.
    if (cart.remove(product_id)) {
        update_cart_ui();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Catalogue

QWidget* PosState::empty_catalog_card()
{
    // The content is created without a parent and handed to the card; the caller passes the
    // finished card on to the grid, which takes it. The stretches at both ends centre the icon and
    // the texts in the fixed height.
    auto* content = new QWidget;
    content->setFixedHeight(180);
    auto* column = new QVBoxLayout(content);
    column->addStretch(1);
    column->addWidget(
        velto::velto_icon("INVENTORY_2_ROUNDED", palette.text_muted, palette, 22, 50, content), 0, Qt::AlignHCenter);
    column->addWidget(
        velto::styled_text(QStringLiteral("No hay productos disponibles"), palette.text, 13, true, content),
        0,
        Qt::AlignHCenter);
    auto* hint = velto::styled_text(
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

// Every path that fills the grid ends here. `shown` holds positions in `items`, not in whatever
// `catalog` points to now, so the two must come from the same list.
void PosState::show_products(CatalogItems items, std::vector<std::size_t> shown)
{
    // Read before the next line moves `shown` away; asking the vector afterwards would not give a
    // reliable answer.
    const bool empty = shown.empty();
    catalog_model->show_rows(std::move(items), std::move(shown));
    // The card is built or removed only when the grid changes between empty and filled. Two
    // searches in a row without a match keep the same card.
    if (empty && grid->empty_card() == nullptr) {
        grid->set_empty_card(empty_catalog_card());
    } else if (!empty && grid->empty_card() != nullptr) {
        grid->set_empty_card(nullptr);
    }
}

// `catalog` must not be null here; callers check it or have just set it. The positions start as
// the full range, 0, 1, 2 for three products, and still_in_stock picks the ones to show from them.
void PosState::show_whole_catalog()
{
    searches.invalidate(); // a search still running answers for a text no longer asked
    std::vector<std::size_t> all(catalog->size());
    std::iota(all.begin(), all.end(), std::size_t { 0 });
    show_products(catalog, business::still_in_stock(*catalog, std::move(all)));
}

void PosState::filter_products()
{
    // Null covers the time before anything was read, the flag covers a load under way. Searching
    // the first page alone would miss products that are still being read.
    if (!catalog || !catalog_complete) {
        return; // the catalogue shows whole once it is read
    }
    const std::string typed = ss(txt_search->text());
    if (typed.empty()) {
        show_whole_catalog();
        return;
    }
    // Every key searches at once; a newer key stops the search it supersedes.
    const std::uint64_t ticket = searches.begin();
    // The worker shares ownership of the list, so a load that replaces `catalog` meanwhile cannot
    // free it. The ticket is checked through a copy of `searches` while matching, which lets an
    // outdated search stop early. The answer comes back with the same list it was computed on,
    // because its positions mean nothing in another one.
    run_worker(
        *page,
        root.data(),
        searches,
        ticket,
        [items = std::shared_ptr<const std::vector<business::CatalogProduct>>(catalog),
            typed,
            searches = searches,
            ticket] { return business::match_catalog(*items, typed, [&] { return !searches.is_current(ticket); }); },
        [this, items = catalog](std::vector<std::size_t> shown) {
            // Stock is checked here and not in the worker: sales change it on this thread, and one
            // may have finished while the search ran.
            show_products(items, business::still_in_stock(*items, std::move(shown)));
        });
}

// Takes the search text as a scanned code first. With no catalogue, no match or no stock left, the
// text is used as an ordinary search instead. Unlike filter_products it does not wait for a
// complete load, so a product of the first page can already be scanned.
void PosState::handle_barcode_scan()
{
    if (catalog) {
        const auto found = business::find_scanned(*catalog, ss(txt_search->text()));
        // A product the till sold out since the load is no longer offered.
        if (found && (*catalog)[*found].cantidad > 0) {
            add_to_cart((*catalog)[*found].record());
            // Emptied without a search: the grid keeps what the last search showed.
            const QSignalBlocker quiet(txt_search);
            txt_search->clear();
            // Keeps the focus in the field, ready for the next scan.
            txt_search->setFocus();
            return;
        }
    }
    filter_products();
}

// Reads the stock on a worker in two steps: an early page for display, then the full list. While
// `catalog_complete` is false, searches are refused and apply_sale records its stock changes in
// `sold_during_load`, to be applied to the list that ends the load.
void PosState::load_catalog()
{
    const std::uint64_t ticket = catalog_loads.begin();
    catalog_complete = false;
    sold_during_load.clear();
    // The first cards paint while the rest of a large stock is still being read.
    auto first_page = ui_handover<std::vector<business::CatalogProduct>>(
        *page, root.data(), catalog_loads, ticket, [this](std::vector<business::CatalogProduct> first) {
            // A first page that arrives after the load has ended is dropped; otherwise it would
            // replace the full list with a part of it.
            if (!catalog_complete) {
                catalog = std::make_shared<std::vector<business::CatalogProduct>>(std::move(first));
                show_whole_catalog();
            }
        });
    struct Loaded
    {
        CatalogItems items;
        std::exception_ptr error;
    };
    run_worker(
        *page,
        root.data(),
        catalog_loads,
        ticket,
        [database = database, first_page] {
            Loaded loaded;
            // The error travels back as data instead of leaving the worker, because the handler
            // below must run after a failure too: without it `catalog_complete` would stay false
            // and searches would remain blocked.
            try {
                loaded.items = std::make_shared<std::vector<business::CatalogProduct>>(
                    business::load_till_catalog(database->SessionLocal, first_page));
            } catch (...) {
                loaded.error = std::current_exception();
            }
            return loaded;
        },
        [this, before = catalog](Loaded loaded) {
            if (loaded.error) {
                // The catalogue read before stays, whole, so that searches and scans answer again; before
                // the first load there is none: an empty one, and a search shows the empty-state card.
                catalog = before ? before : std::make_shared<std::vector<business::CatalogProduct>>();
                catalog_complete = true;
                // Sales made after the first page arrived changed only that page, so the restored
                // list needs their stock as well.
                apply_stock_left(sold_during_load);
                sold_during_load.clear();
                if (before) {
                    show_whole_catalog();
                }
                // Rethrown only after the state is usable again, since nothing below this line
                // runs.
                std::rethrow_exception(loaded.error);
            }
            catalog = std::move(loaded.items);
            catalog_complete = true;
            // The worker may have read a product before a sale of it was recorded, so its count
            // can be out of date. This must come before show_whole_catalog, which chooses the
            // cards by stock.
            apply_stock_left(sold_during_load);
            sold_during_load.clear();
            // A load shows the whole catalogue whatever the search field holds: its text filters again at
            // its next change.
            show_whole_catalog();
        });
}

// Writes the remaining units into the shared list itself, so the model and any holder of the same
// list see them. The grid is not refreshed here; callers do that with show_whole_catalog. Without
// a catalogue it does nothing.
void PosState::apply_stock_left(const std::vector<business::StockLeft>& left)
{
    if (!catalog) {
        return;
    }
    for (const business::StockLeft& sold : left) {
        (void)business::set_catalog_stock(*catalog, sold.product_id, sold.cantidad);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Local product code

void PosState::open_qr_dialog(const ProductoDB& product)
{
    // The dialog receives the id both plain and as a local record address built from it. The texts
    // are passed as options because the dialog itself is a shared one.
    velto::LocalIdDialog request;
    request.folder = data_dir;
    request.record_id = product.id;
    request.code = local_qr::build_local_record_uri("product", product.id);
    request.title = QStringLiteral("Identificador local");
    request.note = QStringLiteral("Este QR identifica el producto sin usar Internet.");
    request.copied_message = QStringLiteral("Código copiado");
    request.copied_color = palette.surface_high;
    request.silent_failure = true;
    request.centred_title = true;
    request.soft_code_field = true;
    velto::open_local_id_dialog(*page, root.data(), worker_pool(), palette, std::move(request));
}

// ---------------------------------------------------------------------------------------------------------
// Checkout and sale

void PosState::open_checkout_dialog()
{
    // While a sale runs the cart still holds the lines being sold, so opening a second checkout
    // could offer them again.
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
    // Total and change are copied from the page's labels, not computed again, so the dialog shows
    // exactly what the cashier saw. They do not follow later changes to the page.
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
    auto* note_line = new QLabel(
        source_text(QStringLiteral("Nota: ")) + (note.isEmpty() ? source_text(QStringLiteral("Sin nota")) : note),
        content);
    velto::set_text_look(note_line, { .color = palette.text, .size = 12, .weight = 400, .italic = true });
    note_line->setObjectName(QStringLiteral("checkout_note"));
    column->addWidget(note_line);
    if (has_loss_warning) {
        auto* banner = new QFrame(content);
        banner->setObjectName(QStringLiteral("checkout_loss"));
        velto::set_box_look(banner, { .fill = velto::with_alpha(palette.danger, 0.12), .radius = 10 });
        auto* row = row_layout(6);
        row->setContentsMargins(10, 10, 10, 10);
        banner->setLayout(row);
        row->addWidget(velto::make_icon_label("WARNING_ROUNDED", velto::to_qcolor(palette.danger), 18, banner));
        row->addWidget(velto::styled_text(QStringLiteral("Venta con pérdidas"), palette.danger, 12, false, banner), 1);
        column->addWidget(banner);
    }

    auto* dialog = new PageDialog(QStringLiteral("Confirmar Venta"), content, palette);
    dialog->setObjectName(QStringLiteral("checkout_dialog"));
    // The action outlives this function, so it holds a guarded pointer that turns null once the
    // dialog is deleted.
    QPointer<PageDialog> alive(dialog);
    dialog->add_action(QStringLiteral("Cancelar"), [this, alive] {
        if (!alive.isNull()) {
            velto::close_screen_dialog(*page, alive.data());
        }
    });
    // The action needs the confirm button, but the button exists only after add_action returns.
    // The shared holder is captured empty and filled below; the inner QPointer also turns null
    // when the button is deleted. If the returned widget is not a QPushButton, the holder stays
    // empty and confirming does nothing.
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
        velto::add_fill(button, palette.success, palette.hero_text);
        button->setIcon(velto::make_icon("CHECK_CIRCLE_ROUNDED", velto::to_qcolor(palette.hero_text), 18));
        *confirm_holder = button;
    }
    // Kept so that apply_sale can close the dialog after a successful sale.
    checkout = dialog;
    velto::open_screen_dialog(*page, root.data(), dialog);
}

void PosState::run_process_sale(QPushButton* confirm)
{
    // Two guards: `sale_running` covers the whole till, the busy state covers this button, which
    // apply_sale leaves busy after a failed sale.
    if (sale_running || action_busy(confirm)) {
        return;
    }

    // Everything the sale needs is copied here, on the UI thread. The worker must not touch
    // widgets, and edits made to the page while it runs do not alter the sale.
    business::SaleRequest request;
    request.lines = cart.lines();
    request.pricing_mode = pricing_mode;
    request.discount_percent = discount_pct;
    // Takes the data stored with the entry, not its visible text, which is what the dialog
    // displays.
    request.payment_method = ss(dd_payment_method->currentData().toString());
    request.client_name = ss(txt_client_name->text());
    request.client_phone = ss(txt_client_phone->text());
    request.user_id = user.id;
    const std::string note = ss(txt_sale_note->text());
    const std::string printer = page->storage_text("selected_printer", "");
    // The flag takes the value run_action returns, and the pay button follows it: it is disabled
    // only while the flag is set.
    sale_running = run_action(
        *page,
        root.data(),
        confirm,
        [database = database, request, note, printer, data_dir = data_dir] {
            SaleOutcome outcome;
            std::optional<business::SaleRecord> record;
            try {
                // Only a failure in this step becomes `outcome.error`, which tells apply_sale to
                // keep the cart.
                record = business::SaleService(database->SessionLocal).record_sale(request);
            } catch (const std::exception& error) {
                outcome.error = owner_failure("record sale", error);
                return outcome;
            }
            // Committed: from here on the sale counts as done, whatever the image or the printer do.
            outcome.stock_left = record->stock_left;
            (void)business::write_sale_qr(data_dir, record->sale.id);
            // An empty setting and the text "false" both mean that no ticket is printed. A
            // printing failure goes into its own field, so it cannot be mistaken for a failed
            // sale.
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
    // Cleared before the result is looked at, so the pay button works again after success and
    // failure alike.
    sale_running = false;
    btn_pay->setEnabled(true);
    if (outcome.error) {
        // The dialog stays open and busy: "Cancelar" is the way back to the cart.
        if (!confirm.isNull()) {
            // `sale_running` is already false, so the busy button is what keeps a second click
            // from sending the same request again.
            set_action_busy(confirm.data(), true);
        }
        QString message = qs(*outcome.error);
        const QString short_prefix = qs(std::string(business::MSG_STOCK_SHORT));
        // A stock message is a fixed prefix followed by variable text, so looking it up whole
        // would not match a translation. Only the prefix is translated and the rest is appended
        // unchanged; other messages are translated whole.
        if (message.startsWith(short_prefix)) {
            message = source_text(short_prefix) + message.mid(short_prefix.size());
        } else {
            message = source_text(message);
        }
        velto::show_message(*page, source_text(QStringLiteral("Error venta: ")) + message, "red");
        return;
    }
    // The cart and the paid amount are emptied before the redraw, so that the total and the change
    // are worked out from the new state.
    cart.clear();
    for (QLineEdit* field : { txt_client_name, txt_client_phone, txt_sale_note, txt_amount_paid }) {
        field->clear();
    }
    update_cart_ui();
    // The sold products' stock changes where the catalogue holds it, instead of reading the whole stock
    // again; the grid shows the whole catalogue, as after a load.
    apply_stock_left(outcome.stock_left);
    // The list just changed may be the old one or a first page, and the load under way will
    // replace it. The changes are kept for the list that ends the load.
    if (!catalog_complete) {
        sold_during_load.insert(sold_during_load.end(), outcome.stock_left.begin(), outcome.stock_left.end());
    }
    if (catalog) {
        show_whole_catalog();
    }
    // Null when the dialog was closed and deleted while the sale was still running; the sale is
    // completed all the same.
    if (!checkout.isNull()) {
        velto::close_screen_dialog(*page, checkout.data());
    }
    // The sale is recorded at this point, so a ticket failure is shown as a warning that replaces
    // the success message, after the cart has been cleared.
    if (outcome.ticket_error) {
        velto::show_message(*page,
            source_text(QStringLiteral("✅ Venta registrada; el ticket no se imprimió: ")) + qs(*outcome.ticket_error),
            palette.warning);
        return;
    }
    velto::show_message(*page, source_text(QStringLiteral("✅ Venta Exitosa")), "green");
}

} // namespace qor::ui::till
