#pragma once

#include <string>
#include <vector>

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The intake screen (route 1): one form that registers a customer's device for repair with its
/// condition, budget, deposit, lock and up to four photos, saved by "REGISTRAR ENTRADA". The save runs
/// on a worker with the button disabled: the customer is matched by the phone's digits or created, the
/// repair stored, the photos added to its gallery, its charge and deposit booked and the service order
/// printed when a ticket printer is chosen; the form is then cleared and the result dialog opened. Reads
/// the database from `page.qor_database` (throws RuntimeError when the page has none). Built anew at
/// every visit; subscribes to nothing and leaves no cleanup. UI thread.
[[nodiscard]] QWidget* RecepcionView(Page& page, const UserData& user_data);

/// The lock text stored with a repair and printed on its ticket, always in these Spanish words: mode
/// "Patrón" gives "Patrón: " and the points joined by "-" (or "Sin Patrón"), "PIN" and "Pass" the mode,
/// ": " and the code as typed, any other mode "Sin Bloqueo".
[[nodiscard]] std::string compose_lock_text(
    const std::string& mode, const std::vector<int>& pattern, const std::string& code);

} // namespace qor::ui
