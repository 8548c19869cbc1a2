#include "core/business/stock_lists.hpp"

#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/support/text.hpp"

namespace qor::business {

namespace {

template <class Row>
using PageLoader = StockPage<Row> (*)(
    persistence::Session&, std::string_view, const std::optional<PageCursor>&, std::size_t);

template <class Row> PageLoader<Row> page_loader();
template <> PageLoader<StockProduct> page_loader<StockProduct>()
{
    return load_product_page;
}
template <> PageLoader<StockPhone> page_loader<StockPhone>()
{
    return load_phone_page;
}
template <> PageLoader<StockSale> page_loader<StockSale>()
{
    return load_sale_page;
}

bool photo_exists(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::path(path), error);
}

template <class Row> void add_page(StockList<Row>& list, StockPage<Row> page)
{
    for (Row& row : page.rows) {
        if constexpr (requires { row.image_path; }) {
            list.photo.push_back(photo_exists(row.image_path));
        }
        list.rows.push_back(std::move(row));
    }
    list.more = std::move(page.more);
}

template <class Row>
StockList<Row> read_list(persistence::Session& session, const std::string& search, std::size_t window, bool may_fit)
{
    const PageLoader<Row> load = page_loader<Row>();
    StockList<Row> list;
    list.read_for = search;
    const bool searched = !text::strip(search).empty();
    StockPage<Row> page;
    if (may_fit || !searched) {
        page = load(session, {}, std::nullopt, window);
        list.every_row = !page.more.has_value();
    }
    if (!list.every_row && searched) {
        page = load(session, search, std::nullopt, window);
        list.searched = search;
    }
    add_page(list, std::move(page));
    return list;
}

} // namespace

template <class Row>
StockList<Row> read_stock_list(
    persistence::SessionFactory& sessions, const std::string& search, std::size_t window, bool may_fit)
{
    persistence::Session session = sessions();
    return read_list<Row>(session, search, window, may_fit);
}

template <class Row>
StockList<Row> read_stock_page(
    persistence::SessionFactory& sessions, const std::string& searched, const PageCursor& after, std::size_t limit)
{
    persistence::Session session = sessions();
    StockList<Row> page;
    add_page(page, page_loader<Row>()(session, searched, after, limit));
    return page;
}

template <class Row> void append_stock_page(StockList<Row>& list, StockList<Row>&& page)
{
    list.rows.insert(
        list.rows.end(), std::make_move_iterator(page.rows.begin()), std::make_move_iterator(page.rows.end()));
    list.photo.insert(list.photo.end(), page.photo.begin(), page.photo.end());
    list.more = std::move(page.more);
}

StockFigures read_stock_screen(persistence::SessionFactory& sessions,
    const std::string& search,
    std::size_t window,
    const std::function<void(StockLists)>& rows_read)
{
    persistence::Session session = sessions();
    StockLists read;
    read.products = read_list<StockProduct>(session, search, window, true);
    read.phones = read_list<StockPhone>(session, search, window, true);
    read.sales = read_list<StockSale>(session, search, window, true);
    rows_read(std::move(read));
    return stock_totals(session);
}

template StockList<StockProduct> read_stock_list<StockProduct>(
    persistence::SessionFactory&, const std::string&, std::size_t, bool);
template StockList<StockProduct> read_stock_page<StockProduct>(
    persistence::SessionFactory&, const std::string&, const PageCursor&, std::size_t);
template void append_stock_page<StockProduct>(StockList<StockProduct>&, StockList<StockProduct>&&);
template StockList<StockPhone> read_stock_list<StockPhone>(
    persistence::SessionFactory&, const std::string&, std::size_t, bool);
template StockList<StockPhone> read_stock_page<StockPhone>(
    persistence::SessionFactory&, const std::string&, const PageCursor&, std::size_t);
template void append_stock_page<StockPhone>(StockList<StockPhone>&, StockList<StockPhone>&&);
template StockList<StockSale> read_stock_list<StockSale>(
    persistence::SessionFactory&, const std::string&, std::size_t, bool);
template StockList<StockSale> read_stock_page<StockSale>(
    persistence::SessionFactory&, const std::string&, const PageCursor&, std::size_t);
template void append_stock_page<StockSale>(StockList<StockSale>&, StockList<StockSale>&&);

} // namespace qor::business
