#pragma once

#include <cstddef>

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The workshop board (route 2): every live repair, newest first, searched by customer, brand, model or
/// serial and filtered by status, in one table that stays fluid with any number of rows: it holds the
/// first `TALLER_WINDOW_ROWS` repairs and reads `TALLER_PAGE_ROWS` more each time it is scrolled to its
/// end; a board longer than that is searched and filtered by the database over every repair. Each row
/// opens the customer's chat link with the status message, the photo gallery, the inspection viewer,
/// the record QR, the edit dialog (status, customer copy, fault, price, notes; the move to "Entregado"
/// stamps the delivery date and the charge is booked again) and the soft deletion. Loads run on a worker
/// and only the newest one is shown; on a first load the first `TALLER_FIRST_ROWS` repairs show as soon as
/// they are read and the rest is added after them when read (a reload shows its rows once whole); edits, deletions and
/// gallery changes run on workers too. Reads the database from `page.qor_database` (throws RuntimeError when the page
/// has none). Built anew at every visit; leaves no cleanup of its own. UI thread.
inline constexpr std::size_t TALLER_FIRST_ROWS = 100;
inline constexpr std::size_t TALLER_WINDOW_ROWS = 1000;
inline constexpr std::size_t TALLER_PAGE_ROWS = 500;
[[nodiscard]] QWidget* TallerView(Page& page, const UserData& user_data);

} // namespace qor::ui
