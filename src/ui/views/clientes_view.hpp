#pragma once

#include "core/support/time.hpp"
#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The customer directory (route 8): every live customer, newest first, with the ledger balance, searched
/// in memory by name or phone; customers are added, corrected and deleted in dialogs, and each one's
/// account ledger is read and booked in its own dialog. Each load reads the customers and balances on a
/// worker, shows them, then has the ledger book every repair again (writing only what differs) and
/// shows the balances once more when they moved. Reads `page.qor_database` (throws RuntimeError when the
/// page has none). UI thread.
[[nodiscard]] QWidget* ClientesView(Page& page, const UserData& user_data);
/// The same screen stamping new customers and movements from `clock`, which must outlive it (tests).
[[nodiscard]] QWidget* ClientesView(Page& page, const UserData& user_data, const Clock& clock);

} // namespace qor::ui
