/*
 * Loads the stock lists and keeps the tables, the search and the figures in step with them.
 * run_load_data reads everything on a worker; the rows arrive first through apply_lists, the
 * figures later through apply_figures. filter_inventory redraws the current tab through show_list,
 * which narrows the rows already read and asks the database again when they are not the whole
 * list. fetch_more adds the next page at the end of a list. Load sequences and the lists'
 * generation numbers decide which of several overlapping results is still wanted.
 */
#include <QPushButton>
#include <QTabWidget>

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/i18n.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/inventario/inventario_state.hpp"
#include "ui/views/inventario/inventario_view.hpp"

namespace qor::ui::inventario {

using business::StockList;
using business::StockLists;

// ---------------------------------------------------------------------------------------------------------
// Loading and figures

void InventarioState::run_load_data()
{
    const std::uint64_t ticket = loads.begin();
    // A full load replaces all three lists, so searches and pages still under way for the old ones
    // are called off; otherwise a late result could overwrite or extend the new lists.
    for (LoadSequence& sequence : list_loads) {
        sequence.invalidate();
    }
    for (LoadSequence& sequence : page_loads) {
        sequence.invalidate();
    }
    // The rows show as soon as they are read; the figures over every row follow.
    auto rows_read = ui_handover<std::shared_ptr<StockLists>>(
        *page, root.data(), loads, ticket, [this](std::shared_ptr<StockLists> read) { apply_lists(std::move(read)); });
    // The rows and the figures share one ticket, so a newer load makes both stale together. The
    // search text is read here, on the UI thread, and handed to the worker as a copy.
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database = database, search = ss(txt_search->text()), rows_read = std::move(rows_read)] {
            return business::read_stock_screen(database->SessionLocal, search, STOCK_WINDOW_ROWS, [&](StockLists read) {
                rows_read(std::make_shared<StockLists>(std::move(read)));
            });
        },
        [this](const business::StockFigures& figures) { apply_figures(figures); },
        stock_failure("Error inventario: "));
}

// Each list gets a fresh number from one shared counter, so no two lists ever carry the same
// generation; fetch_more compares it to recognise a replaced list. Filtering comes last because
// the positions shown still refer to the old rows.
void InventarioState::apply_lists(std::shared_ptr<StockLists> read)
{
    lists = std::move(read);
    lists->products.generation = ++next_generation;
    lists->phones.generation = ++next_generation;
    lists->sales.generation = ++next_generation;
    filter_inventory();
}

void InventarioState::apply_figures(const business::StockFigures& f)
{
    lbl_inversion->setText(qs(business::whole_money(f.total_inv, currency)));
    lbl_ganancia->setText(qs(business::whole_money(f.potential_profit(), currency)));
    lbl_productos->setText(QString::number(f.count_prods));
    lbl_telefonos->setText(QString::number(f.count_tels));
    lbl_low_stock->setText(QString::number(f.count_low));

    const auto [product_percent, phone_percent] = business::inventory_distribution(f.val_prods, f.val_tels);
    const QString products_pct = qs(business::whole_percent(product_percent)) + QStringLiteral("%");
    const QString phones_pct = qs(business::whole_percent(phone_percent)) + QStringLiteral("%");
    // The legend follows the interface language after a load as it did before it.
    lbl_products_mix->setText(source_text(QStringLiteral("Productos")) + QStringLiteral(" · ") + products_pct);
    lbl_phones_mix->setText(source_text(QStringLiteral("Celulares")) + QStringLiteral(" · ") + phones_pct);
    lbl_mix_empty->setVisible(product_percent == 0 && phone_percent == 0);
    std::vector<DonutSection> sections;
    // A value of zero gets no slice; with both at zero the chart receives an empty list of
    // sections.
    if (f.val_prods > 0) {
        sections.push_back({ f.val_prods, velto::to_qcolor(palette.accent), products_pct });
    }
    if (f.val_tels > 0) {
        sections.push_back({ f.val_tels, velto::to_qcolor(palette.info), phones_pct });
    }
    chart_distribution->set_sections(std::move(sections), velto::to_qcolor(palette.hero_text));
}

// ---------------------------------------------------------------------------------------------------------
// Search, tabs and rows

void InventarioState::filter_inventory()
{
    // Only the tab in view is filtered. The others catch up when they are chosen, since
    // handle_tab_change ends with this call.
    switch (tabs->currentIndex()) {
    case TAB_PRODUCTS:
        show_list(TAB_PRODUCTS,
            &StockLists::products,
            products_model,
            products_table,
            shown_products,
            empty_products,
            business::filter_products,
            [this](int r, int c, int role) { return product_cell(r, c, role); });
        break;
    case TAB_PHONES:
        show_list(TAB_PHONES,
            &StockLists::phones,
            phones_model,
            phones_table,
            shown_phones,
            empty_phones,
            business::filter_phones,
            [this](int r, int c, int role) { return phone_cell(r, c, role); });
        break;
    default:
        show_list(TAB_SALES,
            &StockLists::sales,
            sales_model,
            sales_table,
            shown_sales,
            empty_sales,
            business::filter_sales,
            [this](int r, int c, int role) { return sale_cell(r, c, role); });
        break;
    }
}

// One body for three row types: `member` points to the list inside StockLists, and the filter and
// cell functions come with it. `lists` is dereferenced at once, so it must not be null.
template <class Row, class Filter, class Cell>
void InventarioState::show_list(int tab,
    StockList<Row> StockLists::*member,
    RecordTableModel* model,
    QTableView* table,
    std::vector<std::size_t>& shown,
    const QString& empty,
    Filter filter,
    Cell cell)
{
    const std::string needle = ss(txt_search->text());
    const StockList<Row>& list = (*lists).*member;
    // When every row is in memory, filtering is enough. Otherwise matches may lie beyond the rows
    // read, so a list read for "" is read again once "cable" is typed. When the list held was read
    // for the text now in the field, no new read starts, which keeps read_list_anew's own call to
    // filter_inventory from looping.
    if (!list.every_row && list.read_for != needle) {
        read_list_anew(tab, member); // meanwhile the rows read are narrowed
    }
    // The positions are stored before the model is reset, because the cell function looks its rows
    // up through them as soon as the view asks again.
    shown = filter(list.rows, needle);
    model->reset_rows(static_cast<int>(shown.size()), std::move(cell));
    model->set_more_rows(list.more.has_value());
    // An empty list says so across the whole table, wrapped, instead of in its first column.
    (void)set_empty_text(table, empty, palette);
}

template <class Row> void InventarioState::read_list_anew(int tab, StockList<Row> StockLists::*member)
{
    // The tab number doubles as the index into both arrays of sequences, so the three tables can
    // be read independently of each other.
    LoadSequence& sequence = list_loads[static_cast<std::size_t>(tab)];
    // A page still on its way continues the list that is about to be replaced.
    page_loads[static_cast<std::size_t>(tab)].invalidate();
    run_worker(
        *page,
        root.data(),
        sequence,
        sequence.begin(),
        [database = database, search = ss(txt_search->text())] {
            // Only a list found longer than a read is read anew for a search.
            return std::make_shared<StockList<Row>>(
                business::read_stock_list<Row>(database->SessionLocal, search, STOCK_WINDOW_ROWS, false));
        },
        [this, tab, member](const std::shared_ptr<StockList<Row>>& read) {
            (*lists).*member = std::move(*read);
            ((*lists).*member).generation = ++next_generation;
            // If another tab is in view by now, the new list is only kept; choosing its tab later
            // will filter and show it.
            if (tabs->currentIndex() == tab) {
                filter_inventory();
            }
        });
}

template <class Row, class Filter>
void InventarioState::fetch_more(int tab,
    StockList<Row> StockLists::*member,
    RecordTableModel* model,
    std::vector<std::size_t>& shown,
    Filter filter)
{
    const StockList<Row>& list = (*lists).*member;
    // No next page: the model is told so and stops offering more rows.
    if (!list.more) {
        model->set_more_rows(false);
        return;
    }
    // Asking twice before the first page arrives sends the same starting point twice. The newer
    // ticket makes the older request stale, so the page is not added two times. The worker
    // searches for the text the list was read with, not the one now in the field, because a page
    // has to continue the same result.
    LoadSequence& sequence = page_loads[static_cast<std::size_t>(tab)];
    run_worker(
        *page,
        root.data(),
        sequence,
        sequence.begin(),
        [database = database, search = list.searched, after = *list.more] {
            // The photos are looked for there, off the UI thread.
            return std::make_shared<StockList<Row>>(
                business::read_stock_page<Row>(database->SessionLocal, search, after, STOCK_PAGE_ROWS));
        },
        [this, tab, member, model, &shown, filter, generation = list.generation](
            const std::shared_ptr<StockList<Row>>& next) {
            StockList<Row>& now = (*lists).*member;
            // If the list had generation 7 when the page was asked for and a new search has since
            // made it 8, adding the page would mix rows from two searches.
            if (now.generation != generation) {
                return; // the list this page continues was read anew meanwhile
            }
            business::append_stock_page(now, std::move(*next));
            if (tabs->currentIndex() != tab) {
                return; // shown from the list when the tab is chosen
            }
            const std::size_t before = shown.size();
            shown = filter(now.rows, ss(txt_search->text()));
            // The rows shown stay in place (scroll kept) and the new ones come after them.
            if (model->rowCount() == static_cast<int>(before) && shown.size() >= before) {
                model->append_rows(static_cast<int>(shown.size()));
            } else {
                filter_inventory();
                return;
            }
            model->set_more_rows(now.more.has_value());
        });
}

// The lists hold different row types, so the tab number is turned into the matching template call
// here; any number other than products or telephones means sales.
void InventarioState::fetch_more_of(int tab)
{
    switch (tab) {
    case TAB_PRODUCTS:
        fetch_more(TAB_PRODUCTS, &StockLists::products, products_model, shown_products, business::filter_products);
        break;
    case TAB_PHONES:
        fetch_more(TAB_PHONES, &StockLists::phones, phones_model, shown_phones, business::filter_phones);
        break;
    default:
        fetch_more(TAB_SALES, &StockLists::sales, sales_model, shown_sales, business::filter_sales);
        break;
    }
}

void InventarioState::handle_tab_change()
{
    const int idx = tabs->currentIndex();
    btn_add->setVisible(idx != TAB_SALES);
    // On the sales tab the button is hidden, so its text, icon and colours are left as they were
    // until one of the other tabs sets them again.
    if (idx == TAB_PRODUCTS || idx == TAB_PHONES) {
        const bool products = idx == TAB_PRODUCTS;
        btn_add->setText(source_text(products ? QStringLiteral("Nuevo Producto") : QStringLiteral("Nuevo Celular")));
        btn_add->setIcon(velto::make_icon(
            products ? "ADD_ROUNDED" : "PHONE_IPHONE_ROUNDED", velto::to_qcolor(palette.hero_text), 18));
        btn_add->setProperty("role_color", qs(products ? palette.accent : palette.info));
        velto::set_filled_look(btn_add,
            { .fill = products ? palette.accent : palette.info,
                .ink = palette.hero_text,
                .padding_vertical = 0,
                .padding_horizontal = 18,
                .weight = 600,
                .disabled_fill = {} });
    }
    // Shows whatever was loaded for this tab while another was in view, and applies the current
    // search text to it.
    filter_inventory();
}

} // namespace qor::ui::inventario
