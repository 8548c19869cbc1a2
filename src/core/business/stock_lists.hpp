#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/business/list_page.hpp"
#include "core/business/stock.hpp"
#include "core/persistence/session.hpp"

/// The stock screen's lists as it holds them: a window of each list's first rows, read again by the
/// database for a search when the list is longer than a window, and continued a page at a time as it is
/// scrolled. Every function opens its own session and may run on any thread (the screen's workers).
namespace qor::business {

/// One list as read: its rows (products and telephones: whether each photo file exists), where its next
/// page starts, and what it was read for.
template <class Row> struct StockList
{
    std::vector<Row> rows;
    /// Per row of products and telephones, in step with `rows`; empty for sales.
    std::vector<bool> photo;
    std::optional<PageCursor> more;
    /// The search as typed when read, and what the database searched for (empty: every row).
    std::string read_for;
    std::string searched;
    /// Every row of the list is here: it is searched where it is held.
    bool every_row = false;
    /// Tells a page read for an earlier list of the screen from one for this list (the screen sets it).
    std::uint64_t generation = 0;
};

struct StockLists
{
    StockList<StockProduct> products;
    StockList<StockPhone> phones;
    StockList<StockSale> sales;
};

/// The first rows of a list (`Row`: StockProduct, StockPhone or StockSale): the whole list when it fits
/// in `window` rows, else the first `window` rows that `search` matches, which the database finds among
/// every row. `may_fit` false: the list is already known to be longer than a window, so only the search
/// is read. Throws DatabaseError.
template <class Row>
[[nodiscard]] StockList<Row> read_stock_list(
    persistence::SessionFactory& sessions, const std::string& search, std::size_t window, bool may_fit = true);

/// Up to `limit` rows after `after` of the list read for `searched` (empty: every row), with their photo
/// checks; for `append_stock_page`. Throws DatabaseError.
template <class Row>
[[nodiscard]] StockList<Row> read_stock_page(
    persistence::SessionFactory& sessions, const std::string& searched, const PageCursor& after, std::size_t limit);

/// Adds the rows of `page` after those of `list`, which then continues where `page` ends.
template <class Row> void append_stock_page(StockList<Row>& list, StockList<Row>&& page);

/// The three lists for `search` (each by `read_stock_list`) and then the figures over every row, in one
/// session: `rows_read` gets the lists as soon as they are read, before the figures are summed. Throws
/// DatabaseError.
[[nodiscard]] StockFigures read_stock_screen(persistence::SessionFactory& sessions,
    const std::string& search,
    std::size_t window,
    const std::function<void(StockLists)>& rows_read);

} // namespace qor::business
