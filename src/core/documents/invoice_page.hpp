#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/documents/document_list.hpp"
#include "core/hardware/printer_manager.hpp"

/// The A4 invoice page: one self-contained HTML page per document, printed from the web browser.
namespace qor::documents {

/// The saved A4 design and the logo in effect for documents (the screen's state).
struct InvoiceLayout
{
    int font_header = 12;
    int font_body = 10;
    int logo_size = 100;
    /// The logo file in effect, or none.
    std::optional<std::string> logo_path;
};

/// Sizes being edited in the settings dialog; a missing or zero size falls back to the layout's.
struct InvoiceSizes
{
    std::optional<double> header;
    std::optional<double> body;
    std::optional<double> logo;
};

/// "file://" and the absolute path with every byte outside letters, digits, "_.-~/" percent-encoded.
[[nodiscard]] std::string file_uri(const std::filesystem::path& absolute_path);

/// The page of one document: UTF-8, every text HTML-escaped, the store from `store_info` ("name",
/// "address", "phone", "terms" with line feeds as line breaks, "logo_path" before the layout's), the
/// document's client, date ("%d/%m/%Y %H:%M"), id, type, detail and amount ("--" when empty), one body
/// row, and a script that opens the browser's print dialog once loaded. A logo is referenced by its file
/// URI and only when the file exists. Sizes are written in px; the store-name title is 12 px above the
/// header size. Any thread.
[[nodiscard]] std::string build_invoice_html(const DocumentRecord& item,
    const hardware::StoreInfo& store_info,
    const InvoiceLayout& layout,
    const InvoiceSizes& sizes = {});

/// "documents/factura_temp.html" in the data directory, absolute (the folder is made when missing).
/// Throws OSError when the folder cannot be made.
[[nodiscard]] std::filesystem::path invoice_page_path();

/// Replaces the page file with `html` in one step and returns its absolute path. Throws OSError.
std::filesystem::path write_invoice_page(const std::string& html);

} // namespace qor::documents
