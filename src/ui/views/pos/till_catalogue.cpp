/*
 * Finds products for the till by browsing, typing or scanning, and hands the choice and the
 * pricing controls to callbacks. A load runs on a worker and fills `m_catalog` with a first page,
 * then with the whole list; the grid gets that shared list plus the indexes to show, so a search
 * answers with indexes only. Loads and searches each have a ticket sequence, by which an answer
 * overtaken by a newer request counts as stale. Until `m_complete` is set, typed searches do
 * nothing, scans use the list at hand, and sales are noted so that they can be applied again to
 * the final list.
 */
#include "ui/views/pos/till_catalogue.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>
#include <numeric>
#include <utility>

#include "core/business/till_catalog.hpp"
#include "core/local_qr.hpp"
#include "core/support/text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/local_id_dialog.hpp"

namespace qor::ui::till {

using persistence::ProductoDB;

// Only builds the widgets: no control has an effect until `connect_events` is called, and the grid
// has no rows until `load` delivers some.
TillCatalogue::TillCatalogue(
    const TillBasics& basics, std::filesystem::path data_dir, Pick pick, Mode mode, Discount discount)
    : m_basics(basics)
    , m_data_dir(std::move(data_dir))
    , m_pick(std::move(pick))
    , m_mode(std::move(mode))
    , m_discount_changed(std::move(discount))
{
    const velto::VeltoPalette& palette = m_basics.palette;
    m_search = modern_input(
        palette, "txt_search", QStringLiteral("Buscar producto o escanear..."), "SEARCH", std::nullopt, {}, {}, 45, 14);
    // Each option pairs a stored value with its caption. The change handler passes on the stored
    // value, so a caption can be reworded freely, while "retail" and "wholesale" are what the
    // `mode` callback receives.
    m_price_mode = styled_dropdown(palette,
        velto::make_dropdown({ { QStringLiteral("retail"), QStringLiteral("Precio Público") },
            { QStringLiteral("wholesale"), QStringLiteral("Precio Mayorista") } }),
        palette.surface_high);
    m_price_mode->setObjectName(QStringLiteral("dd_price_mode"));
    m_price_mode->setFixedWidth(160);
    m_discount = modern_input(palette, "txt_discount", QStringLiteral("Desc %"), {}, 80, {}, QStringLiteral("%"));
    m_discount.edit->setAlignment(Qt::AlignCenter);
    m_discount.edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);

    m_grid = new ProductGrid(palette, m_basics.motion);
    // The grid is the model's parent and deletes it, so the model must not be used once the grid
    // is gone.
    m_model = new CatalogModel(m_basics.currency, m_grid);
    m_grid->setModel(m_model);
}

// The handlers capture `this` but are tied to `receiver`, so `receiver` must not outlive this
// object. Call it once: a second call would connect every handler again, and one click would pick
// a product twice.
void TillCatalogue::connect_events(QObject* receiver)
{
    Page& page = *m_basics.page;
    QLineEdit* search = m_search.edit;
    QObject::connect(search, &QLineEdit::returnPressed, receiver, guarded(page, [this] { handle_barcode_scan(); }));
    QObject::connect(search, &QLineEdit::textChanged, receiver, guarded(page, [this] { filter_products(); }));
    QObject::connect(m_grid, &ProductGrid::product_chosen, receiver, guarded(page, [this](int row) {
        // Held in a local, so the product stays valid whatever the callback does to the grid or
        // its rows.
        const ProductoDB product = m_model->item(row).record();
        m_pick(product);
    }));
    QObject::connect(m_grid, &ProductGrid::qr_requested, receiver, guarded(page, [this](int row) {
        const ProductoDB product = m_model->item(row).record();
        open_qr_dialog(product);
    }));
    QObject::connect(m_price_mode, &QComboBox::currentIndexChanged, receiver, guarded(page, [this] {
        m_mode(ss(m_price_mode->currentData().toString()));
    }));
    QObject::connect(m_discount.edit, &QLineEdit::textChanged, receiver, guarded(page, [this] { take_discount(); }));
}

// Runs at each change of the discount text. When `read_discount` offers a replacement, that text
// goes into the field and on to the callback; otherwise the number itself is written out, so 10 is
// passed on as "10.0".
void TillCatalogue::take_discount()
{
    const business::DiscountInput read = business::read_discount(ss(m_discount.edit->text()));
    if (read.replacement_text) {
        // Without the blocker, `setText` would emit `textChanged` and call this method again from
        // inside itself.
        const QSignalBlocker quiet(m_discount.edit);
        m_discount.edit->setText(qs(*read.replacement_text));
    }
    m_discount_changed(read.percent, read.replacement_text.value_or(text::repr_double(read.percent)));
}

const Field& TillCatalogue::search() const
{
    return m_search;
}

QComboBox* TillCatalogue::price_mode() const
{
    return m_price_mode;
}

const Field& TillCatalogue::discount() const
{
    return m_discount;
}

ProductGrid* TillCatalogue::grid() const
{
    return m_grid;
}

void TillCatalogue::invalidate()
{
    m_loads.invalidate();
    m_searches.invalidate();
}

// Returns a new card without a parent; `show_products` hands it straight to the grid. The
// stretches above and below keep the text centred in the fixed height.
QWidget* TillCatalogue::empty_catalog_card() const
{
    const velto::VeltoPalette& palette = m_basics.palette;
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
    options.motion = m_basics.motion;
    auto* card = velto::velto_card(content, palette, options);
    card->setObjectName(QStringLiteral("catalog_empty"));
    return card;
}

void TillCatalogue::show_products(CatalogItems items, std::vector<std::size_t> shown)
{
    // Must be read before the move below, which leaves `shown` with unspecified contents. The card
    // is then changed only when the grid goes from empty to filled or back, so repeated empty
    // searches reuse the same one.
    const bool empty = shown.empty();
    m_model->show_rows(std::move(items), std::move(shown));
    if (empty && m_grid->empty_card() == nullptr) {
        m_grid->set_empty_card(empty_catalog_card());
    } else if (!empty && m_grid->empty_card() != nullptr) {
        m_grid->set_empty_card(nullptr);
    }
}

// Needs `m_catalog` to be set, as it is dereferenced without a test; the callers make sure of it.
void TillCatalogue::show_whole_catalog()
{
    m_searches.invalidate(); // a search still running answers for a text no longer asked
    std::vector<std::size_t> all(m_catalog->size());
    // Numbers the rows in catalogue order: three products give 0, 1, 2, from which
    // `still_in_stock` makes the final choice.
    std::iota(all.begin(), all.end(), std::size_t { 0 });
    show_products(m_catalog, business::still_in_stock(*m_catalog, std::move(all)));
}

void TillCatalogue::filter_products()
{
    if (!m_catalog || !m_complete) {
        return; // the catalogue shows whole once it is read
    }
    const std::string typed = ss(m_search.edit->text());
    if (typed.empty()) {
        show_whole_catalog();
        return;
    }
    // Every key searches at once; a newer key stops the search it supersedes.
    const std::uint64_t ticket = m_searches.begin();
    // The worker holds its own reference to the list, so a load that replaces `m_catalog`
    // meanwhile does not free it. The answer is shown with that same list, because its indexes
    // mean nothing in another one. Stock is looked at when the answer arrives, which leaves out
    // products that sold out during the search.
    run_worker(
        *m_basics.page,
        m_basics.root.data(),
        m_searches,
        ticket,
        [items = std::shared_ptr<const std::vector<business::CatalogProduct>>(m_catalog),
            typed,
            searches = m_searches,
            ticket] { return business::match_catalog(*items, typed, [&] { return !searches.is_current(ticket); }); },
        [this, items = m_catalog](std::vector<std::size_t> shown) {
            show_products(items, business::still_in_stock(*items, std::move(shown)));
        });
}

void TillCatalogue::handle_barcode_scan()
{
    // A scan needs a list but not a complete one, so a product on the first page can be sold while
    // the rest is still loading. With no match, or a match without stock, the text is treated as a
    // typed search.
    if (m_catalog) {
        const auto found = business::find_scanned(*m_catalog, ss(m_search.edit->text()));
        // A product the till sold out since the load is no longer offered.
        if (found && (*m_catalog)[*found].cantidad > 0) {
            m_pick((*m_catalog)[*found].record());
            // Emptied without a search: the grid keeps what the last search showed.
            const QSignalBlocker quiet(m_search.edit);
            m_search.edit->clear();
            m_search.edit->setFocus();
            return;
        }
    }
    filter_products();
}

// Starts a new read, which makes the previous one stale. The old `m_catalog` stays in use until
// the first page arrives, so scans keep working in between.
void TillCatalogue::load()
{
    const std::uint64_t ticket = m_loads.begin();
    m_complete = false;
    m_sold_during_load.clear();
    // The first cards paint while the rest of a large stock is still being read.
    auto first_page = ui_handover<std::vector<business::CatalogProduct>>(
        *m_basics.page, m_basics.root.data(), m_loads, ticket, [this](std::vector<business::CatalogProduct> first) {
            // A first page handed over after the load has settled must not replace the whole list
            // with a part of it.
            if (!m_complete) {
                m_catalog = std::make_shared<std::vector<business::CatalogProduct>>(std::move(first));
                show_whole_catalog();
            }
        });
    // Read or not, the catalogue is complete from here, less what sold while it was read.
    const auto settle = [this](CatalogItems catalog) {
        // The new list has to be in place first, since `apply_stock_left` writes into `m_catalog`.
        // The sales are applied again because the worker may have read a product's stock before it
        // was sold.
        m_catalog = std::move(catalog);
        m_complete = true;
        apply_stock_left(m_sold_during_load);
        m_sold_during_load.clear();
    };
    // `before` is taken here, as the load starts, so a failure after the first page was shown
    // still goes back to the earlier full list and not to that page.
    run_worker(
        *m_basics.page,
        m_basics.root.data(),
        m_loads,
        ticket,
        [database = m_basics.database, first_page] {
            return std::make_shared<std::vector<business::CatalogProduct>>(
                business::load_till_catalog(database->SessionLocal, first_page));
        },
        [this, settle](CatalogItems items) {
            settle(std::move(items));
            // A load shows the whole catalogue whatever the search field holds: its text filters again at
            // its next change.
            show_whole_catalog();
        },
        reported_failure(*m_basics.page, [this, settle, before = m_catalog](const ActionFailure&) {
            // The catalogue read before stays, whole, so that searches and scans answer again; before the
            // first load there is none: an empty one, and a search shows the empty-state card.
            settle(before ? before : std::make_shared<std::vector<business::CatalogProduct>>());
            if (before) {
                show_whole_catalog();
            }
        }));
}

void TillCatalogue::apply_stock_left(const std::vector<business::StockLeft>& left)
{
    if (!m_catalog) {
        return;
    }
    // Each entry holds the quantity left, not the quantity sold, so applying it twice does no
    // harm, but order matters: for a product noted with 5 and later with 3, the 3 must come last.
    for (const business::StockLeft& sold : left) {
        (void)business::set_catalog_stock(*m_catalog, sold.product_id, sold.cantidad);
    }
}

void TillCatalogue::take_sale(const std::vector<business::StockLeft>& left)
{
    // The sold products' stock changes where the catalogue holds it, instead of reading the whole stock
    // again; the grid shows the whole catalogue, as after a load.
    apply_stock_left(left);
    // Appended in the order of the sales, for `settle` to replay. After the load has settled
    // nothing needs noting, as the list just changed is the final one.
    if (!m_complete) {
        m_sold_during_load.insert(m_sold_during_load.end(), left.begin(), left.end());
    }
    if (m_catalog) {
        show_whole_catalog();
    }
}

// The code is built from the product's id alone, so a change of name or price leaves it the same.
void TillCatalogue::open_qr_dialog(const ProductoDB& product)
{
    velto::LocalIdDialog request;
    request.folder = m_data_dir;
    request.record_id = product.id;
    request.code = local_qr::build_local_record_uri("product", product.id);
    request.title = QStringLiteral("Identificador local");
    request.note = QStringLiteral("Este QR identifica el producto sin usar Internet.");
    request.copied_message = QStringLiteral("Código copiado");
    request.copied_color = m_basics.palette.surface_high;
    request.silent_failure = true;
    request.centred_title = true;
    request.soft_code_field = true;
    velto::open_local_id_dialog(
        *m_basics.page, m_basics.root.data(), worker_pool(), m_basics.palette, std::move(request));
}

} // namespace qor::ui::till
