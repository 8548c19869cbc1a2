#pragma once

#include <QPointer>
#include <QString>

#include <optional>
#include <string>
#include <string_view>

#include "core/app/logging_config.hpp"
#include "core/documents/document_list.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/hardware/printer_manager.hpp"
#include "ui/page.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/tokens.hpp"

class QComboBox;
class QFrame;
class QLabel;

/// What the documents centre and its dialogs share: the invoice's look and small helpers. UI thread.
namespace qor::ui::facturas {

using documents::DocumentList;
using documents::DocumentRecord;
using velto::VeltoPalette;
using velto::weighted_text;

/// Where the printers page of the system opens: the print service's own administration page.
inline constexpr const char* PRINTER_SETTINGS_URL = "http://localhost:631/printers/";

/// The invoice's sizes and logos as the screen prints them and the settings dialog edits them.
struct InvoiceLook
{
    int font_header = 12;
    int font_body = 10;
    int logo_size = 100;
    std::optional<std::string> logo_path;
    std::optional<std::string> invoice_logo_path;
    /// A logo picked in the settings dialog, kept apart until "Guardar".
    std::optional<std::string> pending_logo_path;
    /// Where a picked logo is shown while its dialog is open.
    QPointer<QLabel> current_preview_img;
};

[[nodiscard]] logging::Logger& facturas_logger();
[[nodiscard]] QString qs(std::string_view text);
/// The snack bar's message; `color` empty is the plain surface.
void show_msg(Page& page, const VeltoPalette& palette, const std::string& text, const std::string& color = {});
/// A drop-down keeps a stored value that is none of its options: shown as its placeholder, read back
/// until the user picks an option.
void set_dropdown_value(QComboBox* combo, const QString& value);
[[nodiscard]] QString dropdown_value(const QComboBox* combo);
[[nodiscard]] bool file_exists(const std::optional<std::string>& path);
void remove_quietly(const std::optional<std::string>& path);
/// Shows the logo at `path` (hidden when none) `width` pixels wide in the settings dialog's preview.
void show_logo_image(QLabel* image, const std::optional<std::string>& path, double width);
/// Sizes the thermal logo preview for a logo printed `percent` of the paper's width.
void size_thermal_preview(QFrame* preview, double percent);
/// Writes `item` as an A4 page in `look` and opens it in the browser; a failed opening says where it is.
void generate_and_open_a4(Page& page,
    const VeltoPalette& palette,
    const InvoiceLook& look,
    const DocumentRecord& item,
    const hardware::StoreInfo& store_info,
    const documents::InvoiceSizes& sizes = {});
/// Opens the system's printers page.
void open_windows_settings(Page& page);

} // namespace qor::ui::facturas
