#pragma once

#include "core/support/time.hpp"
#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The warranty monitor (route 7): the delivered repairs whose warranty still runs, soonest end first,
/// and those whose warranty ran out, most recent first, under three counts (running, ending within
/// seven days, expired). Read-only; loads on a worker (at construction and by the refresh button) and
/// only the newest load is shown. Reads `page.qor_database` (throws RuntimeError when the page has
/// none). UI thread.
[[nodiscard]] QWidget* GarantiasView(Page& page, const UserData& user_data);
/// The same screen judging the warranties against `clock`, which must outlive the screen (tests).
[[nodiscard]] QWidget* GarantiasView(Page& page, const UserData& user_data, const Clock& clock);

} // namespace qor::ui
