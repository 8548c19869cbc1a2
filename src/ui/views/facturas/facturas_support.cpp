/*
 * Helpers shared by the documents centre's views: messages, dropdown values, logo files and
 * previews, and opening the A4 page or the printer settings. Some keep their state in Qt
 * properties on the widget itself: set_dropdown_value leaves a value that dropdown_value can read
 * back, and show_logo_image leaves the path and width it was given.
 */
#include "ui/views/facturas/facturas_support.hpp"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPixmap>

#include <filesystem>
#include <system_error>

#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "ui/open_url.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/image_file.hpp"

namespace qor::ui::facturas {

logging::Logger& facturas_logger()
{
    return logging::get_logger("ui.facturas_view");
}

// The length is passed along, so the view need not end in a null character.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

void show_msg(Page& page, const VeltoPalette& palette, const std::string& text, const std::string& color)
{
    velto::show_message(page, qs(text), color.empty() ? palette.surface_high : color);
}

// A value missing from the list is kept, not dropped: the index becomes -1, the placeholder shows
// the value and dropdown_value returns it from the property. The property is set before the index,
// so a handler of the index change already finds the new value.
void set_dropdown_value(QComboBox* combo, const QString& value)
{
    const int index = combo->findData(value);
    combo->setProperty("qor_value", value);
    combo->setCurrentIndex(index);
    if (index < 0) {
        combo->setPlaceholderText(value);
    }
}

QString dropdown_value(const QComboBox* combo)
{
    if (combo->currentIndex() >= 0) {
        return combo->currentData().toString();
    }
    return combo->property("qor_value").toString();
}

bool file_exists(const std::optional<std::string>& path)
{
    std::error_code error;
    // With an error code, a path that cannot be checked counts as missing instead of throwing.
    // Directories give false as well.
    return path && !path->empty() && std::filesystem::is_regular_file(std::filesystem::path(*path), error);
}

void remove_quietly(const std::optional<std::string>& path)
{
    if (file_exists(path)) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(*path), ignored);
    }
}

void show_logo_image(QLabel* image, const std::optional<std::string>& path, double width)
{
    const int side = static_cast<int>(width);
    image->setFixedSize(side, 86);
    image->setProperty("preview_width", width);
    const QPixmap pixmap = path && !path->empty() ? pixmap_from_file(*path) : QPixmap();
    if (!pixmap.isNull()) {
        // Fits the image inside the box without distortion: 400 x 200 in a box of 180 x 86 becomes
        // 172 x 86.
        image->setPixmap(pixmap.scaled(side, 86, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        image->clear();
    }
    image->setProperty("logo_path", qs(path.value_or(std::string())));
    // Visibility follows the path, not the image: a file that cannot be read leaves an empty label
    // that still takes its space.
    image->setVisible(path && !path->empty());
}

void size_thermal_preview(QFrame* preview, double percent)
{
    const double width = documents::thermal_logo_preview_width(percent);
    // The property keeps the exact width, while the frame's own size drops the fraction.
    preview->setProperty("preview_width", width);
    preview->setFixedSize(static_cast<int>(width), 54);
}

// The sizes come apart from the look, so a caller can pass slider values that the look does not
// hold yet.
void generate_and_open_a4(Page& page,
    const VeltoPalette& palette,
    const InvoiceLook& look,
    const DocumentRecord& item,
    const hardware::StoreInfo& store_info,
    const documents::InvoiceSizes& sizes)
{
    const documents::InvoiceLayout layout { look.font_header, look.font_body, look.logo_size, look.logo_path };
    const std::filesystem::path target =
        documents::write_invoice_page(documents::build_invoice_html(item, store_info, layout, sizes));
    // The page is already written at this point, so the message gives its path and the user can
    // open it by hand.
    if (!open_file(target)) {
        show_msg(
            page, palette, "No se pudo abrir el navegador. La página está en: " + target.string(), palette.warning);
    }
}

void open_windows_settings(Page& page)
{
    if (!open_url(PRINTER_SETTINGS_URL)) {
        velto::show_message(page, qs("Error: No se pudo abrir la configuración de impresoras"), "red");
    }
}

} // namespace qor::ui::facturas
