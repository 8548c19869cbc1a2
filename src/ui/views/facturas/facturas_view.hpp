#pragma once

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The documents centre (dashboard route 9): every live sale and repair order as a printable document,
/// newest first, filtered by tab and search text; each row prints a thermal ticket, a sticker label (repair
/// orders) or the A4 invoice page opened in the browser, and deletes its document softly after a
/// confirmation. The settings button opens the print and invoice settings dialog. Reads the preferences
/// and the look once; brings the stored invoice logo into "branding/invoice_logo.png"; loads the list on a
/// worker from `page.qor_database` (a missing database is logged as a failed load). UI thread.
[[nodiscard]] QWidget* FacturasView(Page& page, const UserData& user_data);

} // namespace qor::ui
