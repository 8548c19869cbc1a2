/*
 * Builds the printable web page of one document as a single string and saves it to a fixed file.
 * Store details, document fields and sizes are first resolved through their fallbacks, then
 * appended in page order, with stored text escaped as it goes in. Building the page touches the
 * disk only to check for the logo, and writing is a separate step, so a caller can build a page
 * without saving it. The saved file is shared by all documents: each write replaces the page
 * before it.
 */
#include "core/documents/invoice_page.hpp"

#include <cmath>
#include <system_error>

#include "core/config.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/html.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"

namespace qor::documents {

namespace {

/// A store value as page text: missing, null, false or empty values give the fallback.
std::string store_text(const hardware::StoreInfo& store_info, std::string_view key, std::string_view fallback = {})
{
    const auto found = store_info.find(key);
    if (found == store_info.end() || !found->second.truthy()) {
        return std::string(fallback);
    }
    // The text comes back unescaped; build_invoice_html escapes it on insertion, and does so just
    // once, because a second pass would show the entities themselves.
    return json::str(found->second);
}

std::string or_fallback(const std::string& value, std::string_view fallback = {})
{
    return value.empty() ? std::string(fallback) : value;
}

/// A size as plain decimal text: whole numbers without a fraction ("12"), others in their shortest form.
std::string size_text(double value)
{
    // 12.0 becomes "12", while 12.5 goes to the shortest form. The finite and magnitude checks
    // must come before the cast, because converting a double outside the range of long long is
    // undefined; below 1e15 every whole number is also held exactly.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return text::repr_double(value);
}

double effective(const std::optional<double>& temporary, int saved)
{
    // Zero counts as not set: with a saved size of 12, an edited 0 gives 12.0 and an edited 14.5
    // gives 14.5.
    return temporary && *temporary != 0.0 ? *temporary : static_cast<double>(saved);
}

bool file_exists(const std::string& path)
{
    std::error_code error;
    // The error_code overload reports a path that cannot be examined as false instead of throwing,
    // so a bad logo path costs the logo and not the whole page.
    return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

} // namespace

std::string file_uri(const std::filesystem::path& absolute_path)
{
    return "file://" + text::percent_encode(absolute_path.generic_string(), "/");
}

std::string build_invoice_html(const DocumentRecord& item,
    const hardware::StoreInfo& store_info,
    const InvoiceLayout& layout,
    const InvoiceSizes& sizes)
{
    const double h_size = effective(sizes.header, layout.font_header);
    const double b_size = effective(sizes.body, layout.font_body);
    const double l_size = effective(sizes.logo, layout.logo_size);

    std::string logo_path = store_text(store_info, "logo_path");
    if (logo_path.empty()) {
        // The layout's logo is tried only when the store names none. A store logo whose file is
        // missing does not fall back to it; the page then has no logo.
        logo_path = layout.logo_path.value_or(std::string());
    }
    std::string logo_html;
    if (file_exists(logo_path)) {
        // A relative path is resolved against the current directory, since a file URI must name
        // the whole path.
        const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(logo_path));
        // Two encodings for two readers: percent-encoding for the URI, then HTML escaping for the
        // attribute that holds it.
        logo_html = "<img src=\"" + html::escape(file_uri(absolute)) + "\" class=\"logo\"><br>\n";
    }

    // Escaping has to precede the line-break replacement, otherwise the inserted tags would be
    // escaped and shown as text.
    std::string terms = html::escape(store_text(store_info, "terms"));
    // Each line feed is replaced in place, so "a\nb" becomes "a<br>b". The search resumes at the
    // inserted tag, which holds no line feed, so the loop always moves on to the next one.
    for (std::size_t at = terms.find('\n'); at != std::string::npos; at = terms.find('\n', at)) {
        terms.replace(at, 1, "<br>");
    }

    const std::string h = size_text(h_size);
    // The default header size of 12 gives a 24 px title.
    const std::string title = size_text(h_size + 12);
    const std::string b = size_text(b_size);
    const std::string l = size_text(l_size);

    std::string page;
    // Only a starting capacity to spare regrowth; a longer page still grows as needed.
    page.reserve(4096);
    page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<style>\n";
    page += "body { font-family: 'Segoe UI', sans-serif; padding: 40px; color: #333; }\n";
    page +=
        ".header { text-align: center; margin-bottom: 30px; border-bottom: 2px solid #eee; padding-bottom: 20px; }\n";
    // As a maximum width, the size shrinks a large logo but does not enlarge a small one; the
    // automatic height keeps its proportions.
    page += ".logo { max-width: " + l + "px; height: auto; }\n";
    page += ".title { font-size: " + title + "px; font-weight: bold; margin: 10px 0; color: #2c3e50; }\n";
    page += ".meta { font-size: " + h + "px; color: #7f8c8d; }\n";
    page += ".info-box { display: flex; justify-content: space-between; margin-bottom: 30px; background: #f9f9f9; "
            "padding: 20px; border-radius: 8px; }\n";
    page += ".info-col { width: 48%; font-size: " + b + "px; }\n";
    page += ".label { font-weight: bold; color: #555; }\n";
    page += "table { width: 100%; border-collapse: collapse; margin-top: 20px; }\n";
    page += "th, td { border: 1px solid #ddd; padding: 12px; text-align: left; font-size: " + b + "px; }\n";
    page += "th { background-color: #f2f2f2; color: #333; }\n";
    page += ".footer { margin-top: 50px; font-size: 10px; text-align: center; color: grey; border-top: 1px solid #eee; "
            "padding-top: 20px; }\n";
    page += "</style>\n</head>\n<body>\n";
    // `logo_html` is empty when no logo file was found, and the header then starts with the store
    // name.
    page += "<div class=\"header\">\n" + logo_html;
    page += "<div class=\"title\">" + html::escape(store_text(store_info, "name")) + "</div>\n";
    page += "<div class=\"meta\">" + html::escape(store_text(store_info, "address")) + "</div>\n";
    page += "<div class=\"meta\">" + html::escape(store_text(store_info, "phone")) + "</div>\n";
    page += "</div>\n";
    page += "<div class=\"info-box\">\n";
    page += "<div class=\"info-col\">\n<div class=\"label\">FACTURADO A:</div>\n<div>" + html::escape(item.client)
        + "</div>\n</div>\n";
    page += "<div class=\"info-col\" style=\"text-align: right;\">\n<div class=\"label\">DETALLES:</div>\n";
    page += "<div>Fecha: " + format_time(item.date, "%d/%m/%Y %H:%M") + "</div>\n";
    page += "<div>ID: " + html::escape(item.id_str) + "</div>\n";
    page += "<div>Tipo: " + html::escape(item.type) + "</div>\n";
    page += "</div>\n</div>\n";
    page += "<table>\n<tr><th>Descripción</th><th style=\"width: 150px; text-align: right;\">Importe</th></tr>\n";
    page += "<tr><td>" + html::escape(item.detail) + "</td><td style=\"text-align: right;\">"
        + html::escape(or_fallback(item.amount_text, "--")) + "</td></tr>\n</table>\n";
    page += "<div class=\"footer\">\n" + terms + "<br><br><small>Documento generado por QOR Rarorive</small>\n</div>\n";
    // Runs on the load event, after the logo image has been fetched, so the print dialog does not
    // open on a page still waiting for it.
    page += "<script>window.onload = function() { window.print(); }</script>\n";
    page += "</body>\n</html>\n";
    return page;
}

std::filesystem::path invoice_page_path()
{
    return std::filesystem::absolute(
        std::filesystem::path(config::get_user_data_path({ "documents", "factura_temp.html" })));
}

std::filesystem::path write_invoice_page(const std::string& html)
{
    const std::filesystem::path target = invoice_page_path();
    // The replacement is atomic, so a browser opening the file meets a complete page, old or new,
    // and not a half-written one.
    atomic_write(target, html);
    return target;
}

} // namespace qor::documents
