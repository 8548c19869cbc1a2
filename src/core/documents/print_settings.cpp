/*
 * Converts between stored preferences, the text typed in the settings dialog and the values that
 * printing and previews need. Values pass through in one direction: a preference snapshot supplies
 * defaults, typed fields are parsed over a copy of it, and the result goes to saving, a test print
 * or a preview. Bad input is handled in three ways depending on the caller: an error text for a
 * form check, an exception for a test print, or default measures for a label preview. Nothing here
 * writes a preference or keeps state between calls.
 */
#include "core/documents/print_settings.hpp"

#include <algorithm>
#include <cmath>

#include "core/hardware/label_profiles.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::documents {

namespace {

std::string snapshot_text(const json::Object& snapshot, std::string_view key)
{
    // A missing key and a stored null both read as empty text, so callers can chain fallbacks with
    // a single emptiness test.
    const auto found = snapshot.find(key);
    if (found == snapshot.end() || found->second.is_null()) {
        return {};
    }
    return json::loose_text(found->second);
}

/// The first non-empty text, as a JSON value; null when all are empty or absent.
json::Value first_text(const std::string& preferred, const std::optional<std::string>& fallback)
{
    if (!preferred.empty()) {
        return json::Value(preferred);
    }
    // A fallback that is present is passed on even when it is empty text; null results only when
    // it is absent. build_invoice_html treats the two alike, since neither is truthy.
    if (fallback) {
        return json::Value(*fallback);
    }
    return json::Value(nullptr);
}

std::string typed_or(std::string_view typed, const std::optional<std::string>& fallback)
{
    // Unlike first_text this yields plain text, so an absent fallback ends as an empty string and
    // not as null.
    return typed.empty() ? fallback.value_or(std::string()) : std::string(typed);
}

bool usable(const std::optional<double>& value)
{
    // NaN and infinity are ruled out along with zero and negative sizes, so the arithmetic in
    // _dialog_content_size works on real lengths only.
    return value && std::isfinite(*value) && *value > 0;
}

} // namespace

std::string screen_currency(const json::Object& snapshot)
{
    const std::string symbol = snapshot_text(snapshot, "currency_symbol");
    // An empty symbol counts as none, so amounts are not printed without a currency mark.
    return symbol.empty() ? std::string("$") : symbol;
}

hardware::StoreInfo print_store_info(const json::Object& snapshot,
    const persistence::User& user,
    std::string_view currency,
    const std::optional<std::string>& logo_path)
{
    hardware::StoreInfo info;
    // For name, address and phone the invoice preference wins and the user's own store data fills
    // the gaps, each field on its own: a preferred name can appear with the user's address.
    info["name"] = first_text(snapshot_text(snapshot, "invoice_store_name"), user.store_name);
    info["address"] = first_text(snapshot_text(snapshot, "invoice_store_address"), user.store_address);
    info["phone"] = first_text(snapshot_text(snapshot, "invoice_store_phone"), user.store_phone);
    std::string terms = snapshot_text(snapshot, "invoice_terms");
    // Terms fall through three levels: the invoice terms, the general store terms, then a fixed
    // thank-you, so this entry is never empty.
    if (terms.empty()) {
        terms = snapshot_text(snapshot, "store_terms");
    }
    info["terms"] = terms.empty() ? std::string("Gracias.") : terms;
    info["currency_symbol"] = std::string(currency);
    // Null means no logo was given; build_invoice_html then tries the logo of its layout.
    info["logo_path"] = logo_path ? json::Value(*logo_path) : json::Value(nullptr);
    return info;
}

std::optional<double> read_decimal(std::string_view text)
{
    return text::parse_double(text);
}

std::optional<double> read_feed_gap(std::string_view text)
{
    // An empty field is a valid answer here and means no gap, while unreadable text gives nullopt
    // so the caller can tell the two apart.
    if (text.empty()) {
        return 0.0;
    }
    const auto value = read_decimal(text);
    if (!value) {
        return std::nullopt;
    }
    // Negative gaps are raised to zero and not rejected: "-3" gives 0.0 and "2.5" gives 2.5.
    return std::max(0.0, *value);
}

json::Object current_label_values(const json::Object& snapshot, const LabelFields& fields)
{
    auto width = read_decimal(fields.width);
    auto height = read_decimal(fields.height);
    auto gap = read_decimal(fields.gap);
    // The three measures stand or fall together. Width "60" with an unreadable height gives 50 x
    // 30 with a gap of 2, not 60 x 30, so typed and default measures are never mixed in one label.
    if (!width || !height || !gap) {
        width = 50.0;
        height = 30.0;
        gap = 2.0;
    }
    // Starts from a copy, so preferences without a label field keep their snapshot values and the
    // caller's snapshot stays unchanged.
    json::Object values = snapshot;
    values["label_profile"] = fields.profile;
    values["label_width_mm"] = *width;
    values["label_height_mm"] = *height;
    values["label_gap_mm"] = *gap;
    values["label_manual_cut"] = fields.manual_cut;
    return values;
}

std::optional<std::string> label_fields_error(const LabelFields& fields)
{
    // Fields are tested in the order width, height, gap and only the first unreadable one is
    // reported. The check matters because current_label_values puts its defaults in without
    // telling the caller.
    if (!read_decimal(fields.width)) {
        return std::string("El ancho de la etiqueta no es válido");
    }
    if (!read_decimal(fields.height)) {
        return std::string("El alto de la etiqueta no es válido");
    }
    if (!read_decimal(fields.gap)) {
        return std::string("La separación de la etiqueta no es válida");
    }
    return std::nullopt;
}

preferences::PreferenceValues settings_save_values(
    const SettingsForm& form, const json::Object& label_values, const std::optional<std::string>& invoice_logo_path)
{
    // A key absent from the label values is saved as null, so the set of keys returned is the same
    // on each call.
    const auto label = [&label_values](std::string_view key) {
        const auto found = label_values.find(key);
        return found == label_values.end() ? json::Value(nullptr) : found->second;
    };
    // Form values are passed on as they stand, with no parsing or range check at this point. A
    // missing invoice logo is stored as empty text, which snapshot_text reads back as no value.
    return {
        { "invoice_store_name", form.store_name },
        { "invoice_store_address", form.store_address },
        { "invoice_store_phone", form.store_phone },
        { "invoice_terms", form.terms },
        { "invoice_header_font_pt", form.header },
        { "invoice_body_font_pt", form.body },
        { "invoice_logo_width_px", form.logo },
        { "invoice_logo_path", invoice_logo_path.value_or(std::string()) },
        { "printer_name", form.printer },
        { "receipt_paper_mm", form.paper },
        { "receipt_logo_width_percent", form.thermal_logo },
        { "receipt_manual_cut", form.receipt_manual_cut },
        { "receipt_feed_gap_mm", form.feed_gap },
        { "label_profile", label("label_profile") },
        { "label_width_mm", label("label_width_mm") },
        { "label_height_mm", label("label_height_mm") },
        { "label_gap_mm", label("label_gap_mm") },
        { "label_manual_cut", label("label_manual_cut") },
    };
}

std::pair<double, double> _dialog_content_size(std::optional<double> page_width,
    std::optional<double> page_height,
    std::optional<double> window_width,
    std::optional<double> window_height)
{
    // Width and height choose their source separately: the page, then the window, then a fixed
    // size, so a usable page width can be paired with a window height.
    const double width = usable(page_width) ? *page_width : (usable(window_width) ? *window_width : 1024.0);
    const double height = usable(page_height) ? *page_height : (usable(window_height) ? *window_height : 820.0);
    // A margin is taken off before clamping. The fallback 1024 x 820 leaves 928 x 640 and is
    // capped to 720 x 610; a width of 400 leaves 304 and is raised to 360. The lower bound is
    // applied last, so on a very small window the content may be larger than the window.
    return { std::max(360.0, std::min(720.0, width - 96)), std::max(300.0, std::min(610.0, height - 180)) };
}

double thermal_logo_preview_width(double slider_value)
{
    const double n = std::trunc(slider_value);
    // The slider is a percentage of a 170-wide preview: 55 gives 93.5. At 22 or less the product
    // falls under 38 and the floor takes over, so 20 gives 38 and not 34.
    return std::max(38.0, 170.0 * n / 100.0);
}

double a4_logo_preview_width(double slider_value)
{
    // Here the slider value is the width itself, without its fraction and capped: 99.7 gives 99
    // and 250 gives 180.
    return std::min(180.0, std::trunc(slider_value));
}

json::Object thermal_test_preferences(const json::Object& snapshot,
    const std::string& printer,
    std::string_view paper_key,
    std::optional<double> thermal_logo,
    bool manual_cut,
    std::string_view feed_gap_text,
    const std::string& logo_path)
{
    // All input that can be refused is checked before the values are assembled, so a failed call
    // yields an exception and no partial result.
    const auto gap = read_feed_gap(feed_gap_text);
    if (!gap) {
        throw ValueError(std::string(MSG_INVALID_FEED_GAP));
    }
    std::int64_t paper = 80;
    // An empty key keeps the 80 set above, while a key that is present but unreadable is an error.
    if (!paper_key.empty()) {
        const auto number = text::parse_double(paper_key);
        if (!number || !std::isfinite(*number)) {
            throw ValueError("El ancho del papel no es válido");
        }
        // The fraction is dropped, so "58.9" gives 58. The finite check above is needed because
        // converting NaN or infinity to an integer is undefined.
        paper = static_cast<std::int64_t>(std::trunc(*number));
    }
    json::Object values = snapshot;
    values["printer_name"] = printer;
    values["receipt_paper_mm"] = paper;
    // A missing or non-finite logo size falls back to 55 and does not throw, unlike the paper
    // width and the feed gap.
    values["receipt_logo_width_percent"] =
        thermal_logo && std::isfinite(*thermal_logo) ? static_cast<std::int64_t>(std::trunc(*thermal_logo)) : 55;
    values["receipt_manual_cut"] = manual_cut;
    values["receipt_feed_gap_mm"] = *gap;
    values["invoice_logo_path"] = logo_path;
    return values;
}

hardware::StoreInfo test_store_info(
    std::string_view name, std::string_view address, std::string_view phone, const persistence::User& user)
{
    // Only the three contact entries are set; terms, currency and logo are left out, in contrast
    // to print_store_info.
    hardware::StoreInfo info;
    info["name"] = typed_or(name, user.store_name);
    info["address"] = typed_or(address, user.store_address);
    info["phone"] = typed_or(phone, user.store_phone);
    return info;
}

persistence::EquipoDB label_sample()
{
    // Built in memory with no session, so a preview neither needs nor touches a real repair order.
    // The values are fixed, which gives each preview the same input.
    persistence::EquipoDB equipo;
    equipo.id = "6F2A91C4";
    equipo.nombreCliente = "María Fernanda Núñez del Ríos";
    equipo.telefonoCliente = "+1 809-555-0147";
    equipo.marca = "Samsung";
    equipo.modelo = "Galaxy S24 Ultra";
    equipo.precio = 3499.0;
    equipo.recibimiento = make_datetime(2026, 8, 20, 10, 30);
    return equipo;
}

std::vector<std::string> label_preview_lines(const json::Object& label_values, std::string_view currency)
{
    // The profile and the manager are both built from this one source, so the preview follows the
    // label values passed in, including edits that have not been saved.
    const hardware::PreferenceSource source(label_values);
    const hardware::LabelProfile profile = hardware::profile_from_preferences(source);
    const hardware::PrinterManager manager(source);
    hardware::StoreInfo store;
    store["currency_symbol"] = std::string(currency);
    return manager.build_label_lines(label_sample(), store, profile);
}

DocumentRecord a4_sample_document(std::string_view currency, DateTime now)
{
    // Sets just the fields build_invoice_html reads. The source row stays empty, and the type is
    // neither a sale nor a repair, so both of those tabs in filter_documents would leave this
    // document out.
    DocumentRecord item;
    item.client = "Cliente Prueba";
    item.date = now;
    item.id_str = "TEST";
    item.type = "VISTA";
    item.detail = "Servicio de prueba";
    item.amount_text = std::string(currency) + "100.00";
    return item;
}

} // namespace qor::documents
