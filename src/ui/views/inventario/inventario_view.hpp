#pragma once

#include <QWidget>

#include <cstddef>

#include "ui/screen.hpp"
#include "ui/views/inventario/donut_chart.hpp"

namespace qor::ui {

class Page;

/// The stock screen (route 3): the value of the stock, its potential profit, the counts of products,
/// telephones and low-stock items, a donut of how the value divides, and three tabs (products,
/// telephones, sales history) searched by one field. New products and telephones are added with a
/// photo; each product or telephone shows its offline record QR; any record is soft-deleted from its
/// row. Loads, saves and deletions run on workers and only the newest load is shown. Each tab holds the
/// first `STOCK_WINDOW_ROWS` rows of its list and reads `STOCK_PAGE_ROWS` more each time it is scrolled
/// to its end; a longer list is searched by the database over every row, and the figures always count
/// every row. Reads the database from `page.qor_database` (throws RuntimeError when the page has none).
/// UI thread.
inline constexpr std::size_t STOCK_WINDOW_ROWS = 500;
inline constexpr std::size_t STOCK_PAGE_ROWS = 500;
[[nodiscard]] QWidget* InventarioView(Page& page, const UserData& user_data);

} // namespace qor::ui
