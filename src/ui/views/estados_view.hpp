#pragma once

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The workshop status board (route 6): every live repair sorted by its status into four lanes (in
/// process, repaired, not repaired, delivered), each with its count on a metric card and its job cards
/// under a tab. Read-only; loads on a worker (at construction and by the refresh button) and only the
/// newest load is shown. Reads `page.qor_database` (throws RuntimeError when the page has none). UI thread.
[[nodiscard]] QWidget* EstadosView(Page& page, const UserData& user_data);

} // namespace qor::ui
