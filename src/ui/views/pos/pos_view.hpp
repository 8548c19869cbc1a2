#pragma once

#include "ui/screen.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// The point of sale (route 4): a catalogue grid of the products in stock, searched by name or code and
/// scanned by exact barcode; a cart priced in retail or wholesale mode with one discount for the whole
/// cart; the customer, payment method, amount paid and change; and "COBRAR", which opens the modal
/// checkout dialog. "Confirmar" runs the sale on a worker (one guarded transaction, the sale's QR, the
/// ticket when a ticket printer is chosen); "COBRAR" stays disabled while it runs. Reads the database
/// from `page.qor_database` (throws RuntimeError when the page has none). Built anew at every visit;
/// leaves no cleanup. UI thread.
[[nodiscard]] QWidget* PosView(Page& page, const UserData& user_data);

} // namespace qor::ui
