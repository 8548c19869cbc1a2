#pragma once

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The reseller accounts screen (route 11): every live reseller with the status of the account (from the
/// balance, the cut-off day and today's day), three key figures over the whole portfolio, a search by
/// name, and per row a payment reminder through the chat service, a payment, editing and soft deletion;
/// the toolbar adds a reseller. Loads and writes run on workers and only the newest load is shown.
/// Reads the database from `page.qor_database` (throws RuntimeError when the page has none). Built anew
/// at every visit; leaves no cleanup of its own. UI thread.
[[nodiscard]] QWidget* RevendedoresView(Page& page, const UserData& user_data);

} // namespace qor::ui
