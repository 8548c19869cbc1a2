/*
 * Builds sale tickets, reception tickets, test tickets and equipment labels as byte strings and
 * sends them to a printer as raw jobs. A ticket goes through resolve_receipt_settings, which
 * merges the caller's values with the preferences, then through its builder, and last through
 * _print_raw. A label skips the merge: its profile sets the layout and the caller names the
 * printer. The builders finish before the spooler is opened, so a refused value leaves no job
 * behind. Sale lines from the different sources are first brought to one form by
 * normalize_sale_items. The only state is the preference source, set when the manager is
 * constructed.
 */
#include "core/hardware/printer_manager.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/hardware/logo.hpp"
#include "core/hardware/text_fitting.hpp"
#include "core/hardware/values.hpp"
#include "core/platform/spooler.hpp"
#include "core/preferences/store.hpp"
#include "core/support/errors.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"

namespace qor::hardware {

namespace {

constexpr std::string_view DEFAULT_ARTICLE = "Artículo";
// Part of Windows-1252, so encode prints it as a single byte, 0x97, and not as "?".
constexpr std::string_view EM_DASH = "—";
constexpr std::string_view TICKET_DATE = "%d/%m/%Y %H:%M";
constexpr std::string_view LABEL_DATE = "%d/%m/%Y";
// Counted in code points and applied to both sale and equipment ids, so printed order numbers can
// be shorter than the stored ids.
constexpr std::size_t ORDER_CHARS = 12;
// Replaces a width that is present but false, such as 0 or empty text; an absent width takes the
// preference first.
constexpr double DEFAULT_PAPER_MM = 80.0;
constexpr double DEFAULT_LOGO_PERCENT = 55.0;

// The pointer refers into `info`, so it must not outlive it or be kept across a change to that
// entry.
const json::Value* find(const StoreInfo& info, std::string_view key)
{
    const auto found = info.find(key);
    return found != info.end() ? &found->second : nullptr;
}

json::Value value_or(const StoreInfo& info, std::string_view key, const json::Value& fallback)
{
    // The fallback serves only an absent key: a stored null, 0 or "" is returned as it is. Use
    // is_set where such values should count as missing.
    const json::Value* value = find(info, key);
    return value != nullptr ? *value : fallback;
}

bool is_set(const json::Value* value)
{
    return value != nullptr && value->truthy();
}

std::string text_of(const json::Value& value)
{
    // Null is handled apart so that a missing value prints as nothing.
    return value.is_null() ? std::string() : loose::text_form(value);
}

/// The first `count` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // A stray continuation byte counts as one character, as the encoder prints it.
        const std::size_t length = (lead < 0xC0) ? 1 : (lead < 0xE0) ? 2 : (lead < 0xF0) ? 3 : 4;
        // Keeps a sequence cut short at the end of the text from moving past it.
        at = std::min(text.size(), at + length);
    }
    return std::string(text.substr(0, at));
}

bool is_blank_or_empty(const std::optional<std::string>& value)
{
    return !value || value->empty();
}

std::string line(std::string_view encoded)
{
    std::string out(encoded);
    out.push_back(LF);
    return out;
}

std::string ticket_date(const SaleMoment& fecha)
{
    if (const auto* moment = std::get_if<DateTime>(&fecha)) {
        return format_time(*moment, TICKET_DATE);
    }
    if (const auto* text = std::get_if<std::string>(&fecha)) {
        return *text;
    }
    // A moment that holds neither a date nor text gives empty text, and the sales ticket then
    // leaves the date line out.
    return {};
}

/// Integer conversion of a loose quantity; nullopt when it does not read as one.
std::optional<std::int64_t> to_quantity(const json::Value& value)
{
    if (value.is_bool()) {
        return value.as_bool() ? 1 : 0;
    }
    if (value.is_int()) {
        return value.as_int();
    }
    if (value.is_float()) {
        const double number = value.as_double();
        // Converting a double outside the 64-bit range is undefined in C++, so the limit sits just
        // below 2^63, about 9.22e18. Infinity and NaN are refused for the same reason.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) {
            return std::nullopt;
        }
        // Drops the fraction without rounding: 2.9 becomes 2.
        return static_cast<std::int64_t>(std::trunc(number));
    }
    if (value.is_string()) {
        return text::parse_int(value.as_string());
    }
    return std::nullopt;
}

SaleLine normalized(std::string name, std::int64_t quantity, double price)
{
    // Quantities below 1 become 1, so 0 and -3 both print as one unit. The price passes through
    // unchanged.
    return SaleLine {
        name.empty() ? std::string(DEFAULT_ARTICLE) : std::move(name), std::max<std::int64_t>(1, quantity), price
    };
}

} // namespace

std::vector<SaleLine> normalize_sale_items(const std::vector<persistence::VentaItemDB>& items)
{
    std::vector<SaleLine> lines;
    for (const persistence::VentaItemDB& item : items) {
        // A null flag counts as not deleted.
        if (item.isDeleted.value_or(false)) {
            continue;
        }
        const std::int64_t quantity = item.cantidad.value_or(1);
        lines.push_back(normalized(
            item.nombreProducto.value_or(""), quantity == 0 ? 1 : quantity, item.precioUnitarioVenta.value_or(0.0)));
    }
    return lines;
}

std::vector<SaleLine> normalize_sale_items(const json::Array& items)
{
    std::vector<SaleLine> lines;
    for (const json::Value& item : items) {
        if (!item.is_object()) {
            // Not a mapping: none of the fields can be read, so every default applies.
            lines.push_back(normalized({}, 1, 0.0));
            continue;
        }
        // The first spelling wins whenever it is present, even when false: with is_deleted false
        // and isDeleted true the line is kept.
        const json::Value* deleted = item.find("is_deleted");
        if (deleted == nullptr) {
            deleted = item.find("isDeleted");
        }
        if (is_set(deleted)) {
            continue;
        }
        std::string name;
        // Takes the first name that is not empty, so an empty "name" still lets "nombre" be used.
        // If none is set, normalized supplies the default article.
        for (const std::string_view key : { "name", "nombre", "nombreProducto" }) {
            if (const json::Value* value = item.find(key); is_set(value)) {
                name = loose::text_form(*value);
                break;
            }
        }
        const json::Value* quantity = item.find("quantity");
        // Only a missing or null quantity moves on to "cantidad". A quantity of 0 stays chosen and
        // then counts as 1.
        if (quantity == nullptr || quantity->is_null()) {
            quantity = item.find("cantidad");
        }
        const std::int64_t count = is_set(quantity) ? to_quantity(*quantity).value_or(1) : 1;
        const json::Value* price = item.find("price");
        for (const std::string_view key : { "precio", "precioUnitarioVenta" }) {
            // Null and absent prices move on to the next key, but a price of 0 is kept: a free
            // item with a "precio" of 5 still prints 0.
            if (price == nullptr || price->is_null()) {
                price = item.find(key);
            }
        }
        // Text that does not read as a number prices the line at 0 and does not stop the ticket.
        const double amount = is_set(price) ? loose::to_float(*price).value_or(0.0) : 0.0;
        lines.push_back(normalized(std::move(name), count, amount));
    }
    return lines;
}

std::vector<SaleLine> normalize_sale_items(const std::vector<SaleLine>& items)
{
    std::vector<SaleLine> lines;
    lines.reserve(items.size());
    // Running this on lines already normalized changes nothing, which lets both print_pos_ticket
    // and _build_sales_content call it.
    for (const SaleLine& item : items) {
        lines.push_back(normalized(item.name, item.quantity, item.price));
    }
    return lines;
}

PrinterManager::PrinterManager()
{
    try {
        m_preferences = PreferenceSource(
            std::shared_ptr<const preferences::PreferenceStore>(std::make_shared<preferences::PreferenceStore>()));
    } catch (const std::exception&) {
        // Without a readable data directory the settings come from the caller and the literal defaults.
        m_preferences = PreferenceSource(json::Object {});
    }
}

PrinterManager::PrinterManager(PreferenceSource preferences)
    : m_preferences(std::move(preferences))
{
}

std::vector<std::string> PrinterManager::get_system_printers()
{
    const std::shared_ptr<platform::Spooler> spooler = platform::current_spooler();
    // With no spooler the list is empty and nothing is thrown; _print_raw treats the same
    // condition as an error.
    if (!spooler || !spooler->available()) {
        return {};
    }
    std::vector<std::string> names = spooler->enum_printers();
    // unique removes only neighbouring duplicates, so the names have to be sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Commands PrinterManager::_commands()
{
    return commands();
}

std::string PrinterManager::_encode(std::string_view text)
{
    return encode(text);
}

json::Value PrinterManager::_get(std::string_view key, const json::Value& fallback) const
{
    return m_preferences.get(key, fallback);
}

std::string PrinterManager::_money(const json::Value& value, const StoreInfo& store_info) const
{
    const json::Value* own = find(store_info, "currency_symbol");
    // The caller's symbol is used when it is not empty, then the preference, then "$".
    const std::string symbol = is_set(own) ? text_of(*own) : text_of(_get("currency_symbol", "$"));
    // A null, zero or empty amount prints as zero, while one that cannot be read or is out of
    // bounds throws. A ticket therefore does not show 0 in place of an unreadable total.
    const double amount = value.truthy() ? to_bounded_number(value, MAX_AMOUNT, MSG_BAD_AMOUNT) : 0.0;
    return symbol + text::format_fixed(amount, 2, true);
}

int PrinterManager::_paper_columns(const StoreInfo& store_info, bool compact) const
{
    const json::Value* own = find(store_info, "paper_width_mm");
    // A width present in store_info hides the preference even when it is false; it then counts as
    // 80 mm.
    const json::Value width = own != nullptr ? *own : _get("receipt_paper_mm", 80);
    const double millimetres =
        width.truthy() ? std::trunc(to_bounded_number(width, MAX_MEDIA_MM, MSG_BAD_PAPER_WIDTH)) : DEFAULT_PAPER_MM;
    // The same 76 mm limit as printable_dots, and the width is truncated here as in _logo_command,
    // so text and logo agree on the paper: 75.9 counts as 75 and gives the narrow layout. The
    // compact counts belong to font B and must be used only with it.
    if (millimetres >= 76.0) {
        return compact ? 64 : 48;
    }
    return compact ? 42 : 32;
}

std::pair<StoreInfo, std::string> PrinterManager::resolve_receipt_settings(
    const StoreInfo& store_info, const std::string& printer_name) const
{
    StoreInfo settings = store_info;
    // Returns the first candidate that is not false. The candidates are all looked up before the
    // call, so the order of the list sets priority and saves no lookups.
    const auto first_set = [](std::initializer_list<json::Value> candidates) -> std::optional<json::Value> {
        for (const json::Value& candidate : candidates) {
            if (candidate.truthy()) {
                return candidate;
            }
        }
        return std::nullopt;
    };
    const auto caller = [&](std::string_view key) { return value_or(store_info, key, nullptr); };

    // The invoice preference outranks the caller, who outranks the general store preference. The
    // name alone ends in a fixed text, so the heading is not left empty.
    settings["name"] = first_set({ _get("invoice_store_name", ""), caller("name"), _get("store_name", "") })
                           .value_or(json::Value("QOR Rarorive"));
    settings["address"] =
        first_set({ _get("invoice_store_address", ""), caller("address") }).value_or(_get("store_address", ""));
    settings["phone"] =
        first_set({ _get("invoice_store_phone", ""), caller("phone") }).value_or(_get("store_phone", ""));
    settings["terms"] = first_set({ _get("invoice_terms", ""), caller("terms") }).value_or(_get("store_terms", ""));
    // Here the caller comes before the preference, unlike the texts above, so a document can print
    // in its own currency.
    settings["currency_symbol"] = first_set({ caller("currency_symbol") }).value_or(_get("currency_symbol", "$"));

    std::string logo;
    for (const json::Value& candidate :
        { _get("invoice_logo_path", ""), _get("brand_logo_path", ""), caller("logo_path") }) {
        std::error_code error;
        // A path whose file is gone is passed over, so a stale invoice logo gives way to the brand
        // logo and then to the caller's.
        if (candidate.truthy() && std::filesystem::is_regular_file(text_of(candidate), error)) {
            logo = text_of(candidate);
            break;
        }
    }
    // Set even when empty. _logo_command then looks at brand_logo_path, which the loop above has
    // already tried.
    settings["logo_path"] = logo;

    // The preference decides when the source holds the key; the caller's value serves a source without it.
    const auto preferred = [&](std::string_view preference, std::string_view key, const json::Value& fallback) {
        // Tests for the key, not its value: a stored cut of false or feed of 0 is a real choice
        // and must win over the caller's.
        return m_preferences.has(preference) ? _get(preference, fallback) : value_or(store_info, key, fallback);
    };
    settings["paper_width_mm"] = preferred("receipt_paper_mm", "paper_width_mm", 80);
    settings["logo_width_percent"] = preferred("receipt_logo_width_percent", "logo_width_percent", 55);
    settings["manual_cut"] = preferred("receipt_manual_cut", "manual_cut", false).truthy();
    settings["feed_gap_mm"] = preferred("receipt_feed_gap_mm", "feed_gap_mm", 0.0);

    const json::Value preferred_printer = _get("printer_name", "");
    // The stored printer wins; the argument is used only when the preference is empty.
    std::string printer = preferred_printer.truthy() ? text_of(preferred_printer) : printer_name;
    return { std::move(settings), std::move(printer) };
}

std::string PrinterManager::_logo_command(const StoreInfo& store_info) const
{
    const json::Value* own = find(store_info, "logo_path");
    const std::string path = is_set(own) ? text_of(*own) : text_of(_get("brand_logo_path", ""));
    std::error_code error;
    // Without a logo file the function ends here, before the width and percent are read, so bad
    // values in them stop a ticket only when there is a logo to scale.
    if (path.empty() || !std::filesystem::is_regular_file(path, error)) {
        return {};
    }
    const auto setting =
        [&](std::string_view key, std::string_view preference, double fallback, std::string_view refusal) {
            const json::Value* value = find(store_info, key);
            const json::Value chosen = value != nullptr ? *value : _get(preference, fallback);
            // A false value takes the fallback, so a stored percent of 0 prints the logo at 55 and
            // does not hide it. The bound keeps the paper width small enough for the integer
            // conversion below.
            return chosen.truthy() ? std::trunc(to_bounded_number(chosen, MAX_MEDIA_MM, refusal)) : fallback;
        };
    const double paper_mm = setting("paper_width_mm", "receipt_paper_mm", DEFAULT_PAPER_MM, MSG_BAD_PAPER_WIDTH);
    const double percent =
        setting("logo_width_percent", "receipt_logo_width_percent", DEFAULT_LOGO_PERCENT, MSG_BAD_LOGO_WIDTH);
    return logo_raster_command(path, logo_max_width(static_cast<std::int64_t>(paper_mm), percent));
}

std::string PrinterManager::_finish(bool manual_cut, const json::Value& gap_mm)
{
    return finish(manual_cut, gap_mm);
}

void PrinterManager::_print_raw(std::string_view data, const std::string& printer_name)
{
    const std::shared_ptr<platform::Spooler> spooler = platform::current_spooler();
    if (!spooler || !spooler->available()) {
        throw RuntimeError(std::string(MSG_NO_SPOOLER));
    }
    // Checked after the spooler, so when both are lacking the spooler message is the one reported.
    if (printer_name.empty()) {
        throw ValueError(std::string(MSG_NO_PRINTER));
    }
    // Opened outside the try: if this throws there is no handle yet, and nothing to close.
    const platform::Spooler::Handle printer = spooler->open_printer(printer_name);
    // Clean-up runs whatever failed before it; the last error raised is the one reported.
    std::exception_ptr failure;
    try {
        // "RAW" makes the Windows spooler pass the bytes on as they are, which the printer
        // commands need. If this call throws, no document was started and end_doc is skipped.
        spooler->start_doc(printer, platform::DocumentInfo { std::string(DOCUMENT_NAME), "RAW" });
        try {
            spooler->start_page(printer);
            // If the write fails end_page is not reached, but the document is still ended below.
            spooler->write(printer, data);
            spooler->end_page(printer);
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            spooler->end_doc(printer);
        } catch (...) {
            failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // Runs after success and failure alike, so the handle is released before an error leaves
        // the function.
        spooler->close_printer(printer);
    } catch (...) {
        failure = std::current_exception();
    }
    // Rethrown only now, with its original type, so callers can still tell a spooler error from
    // others.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

std::string PrinterManager::_build_test_content(const StoreInfo& store_info) const
{
    const Commands table = _commands();
    const json::Value width = value_or(store_info, "paper_width_mm", 80);
    const auto millimetres =
        static_cast<std::int64_t>(std::trunc(to_bounded_number(width, MAX_MEDIA_MM, MSG_BAD_PAPER_WIDTH)));
    // INIT has to come first because it resets the modes set after it, and CENTER has to precede
    // the logo for the picture to be centred.
    std::string out = table.INIT + table.CENTER + _logo_command(store_info);
    out += table.BOLD_ON + line(_encode("QOR RARORIVE")) + table.BOLD_OFF;
    out += line(_encode("Prueba " + std::to_string(millimetres) + " mm"));
    out += _finish(value_or(store_info, "manual_cut", false).truthy(), value_or(store_info, "feed_gap_mm", 0));
    return out;
}

std::string PrinterManager::_build_sales_content(std::string_view sale_id,
    const SaleMoment& fecha,
    const std::vector<SaleLine>& items,
    const json::Value& total,
    const StoreInfo& store_info) const
{
    const Commands table = _commands();
    const int columns = _paper_columns(store_info);
    // As wide as the normal font's line: 48 dashes on 80 mm paper, 32 on 58 mm.
    const std::string separator = line(std::string(static_cast<std::size_t>(columns), '-'));

    std::string out = table.INIT + table.CENTER + _logo_command(store_info);
    out += table.BOLD_ON + line(encode_value(value_or(store_info, "name", nullptr))) + table.BOLD_OFF;
    out += line(_encode("VENTA: " + first_chars(sale_id, ORDER_CHARS)));
    if (const std::string date = ticket_date(fecha); !date.empty()) {
        out += line(_encode(date));
    }
    out += separator + table.LEFT;
    // Normalized again for callers that reach this builder without print_pos_ticket.
    for (const SaleLine& item : normalize_sale_items(items)) {
        out += line(_encode(fit_text(std::to_string(item.quantity) + " x " + item.name, columns)));
        // Shows the amount for the whole line, not the unit price: 2 units at 15.50 print 31.00.
        out += line(_encode("  " + _money(item.price * static_cast<double>(item.quantity), store_info)));
    }
    out += separator;
    // Prints the total it was given; it is not added up from the lines, so the caller must keep
    // the two in step.
    out += table.BOLD_ON + line(_encode("TOTAL: " + _money(total, store_info))) + table.BOLD_OFF;
    out += _finish(value_or(store_info, "manual_cut", false).truthy(), value_or(store_info, "feed_gap_mm", 0.0));
    return out;
}

std::string PrinterManager::_build_reception_content(
    const persistence::EquipoDB& equipo, const StoreInfo& store_info) const
{
    const Commands table = _commands();
    const int columns = _paper_columns(store_info);
    // Used only for the terms, which are printed in font B. Wrapping them to `columns` would leave
    // part of each line unused.
    const int compact_columns = _paper_columns(store_info, true);
    const std::string separator = line(std::string(static_cast<std::size_t>(columns), '-'));

    std::string out = table.INIT + table.CENTER + _logo_command(store_info);
    out += table.BOLD_ON + line(encode_value(value_or(store_info, "name", nullptr))) + table.BOLD_OFF;
    // Each line appears only when its value is set, so a store without a phone leaves no blank
    // line.
    for (const std::string_view key : { "phone", "address" }) {
        if (const json::Value* value = find(store_info, key); is_set(value)) {
            out += line(_encode(fit_text(text_of(*value), columns)));
        }
    }
    out += std::string(1, LF) + table.BOLD_ON + line(_encode("ORDEN DE SERVICIO")) + table.BOLD_OFF;
    out += line(_encode("No. Orden: " + first_chars(equipo.id, ORDER_CHARS)));
    const std::string date =
        equipo.recibimiento ? format_time(*equipo.recibimiento, TICKET_DATE) : std::string(EM_DASH);
    out += line(_encode("Fecha: " + date));
    out += separator + table.LEFT;

    // A null brand or model prints as empty text.
    const std::optional<std::string> device = equipo.marca.value_or("") + " " + equipo.modelo.value_or("");
    // The pointers refer to `equipo` and to the local `device`, so both must outlive the loop. The
    // order here is the printed order.
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        { "Cliente", &equipo.nombreCliente },
        { "Tel", &equipo.telefonoCliente },
        { "Equipo", &device },
        { "Serial/IMEI", &equipo.serial },
        { "Pass/Patrón", &equipo.password },
        { "Condición", &equipo.condicion },
        { "Falla", &equipo.falla },
        { "Notas", &equipo.notasTecnicas },
    };
    for (const auto& [label, value] : fields) {
        if (is_blank_or_empty(*value)) {
            continue;
        }
        const std::string prefix = std::string(label) + ": ";
        // Counted in code points because the accent takes two bytes: "Pass/Patrón: " is 14 bytes
        // but 13 columns.
        const auto prefix_chars = static_cast<int>(text::code_point_length(prefix));
        // The value gets what the label leaves: on 32 columns "Serial/IMEI: " takes 13, leaving
        // 19.
        std::vector<std::string> wrapped = wrap_text(**value, std::max(8, columns - prefix_chars));
        // `device` holds at least one blank, so it passes the check above even without brand and
        // model. Should wrapping return no lines, the label is printed alone, and front() has an
        // element to read.
        if (wrapped.empty()) {
            wrapped.emplace_back();
        }
        out += line(_encode(prefix + wrapped.front()));
        for (std::size_t i = 1; i < wrapped.size(); ++i) {
            // Continuation lines are indented by the width of the label, so the text stays in one
            // column under its first line.
            out += line(_encode(std::string(static_cast<std::size_t>(prefix_chars), ' ') + wrapped[i]));
        }
    }
    out += separator;

    // A missing price or deposit stays null, which _money prints as zero, so both lines are always
    // on the ticket.
    const json::Value budget = equipo.precio ? json::Value(*equipo.precio) : json::Value(nullptr);
    const json::Value deposit = equipo.abono ? json::Value(*equipo.abono) : json::Value(nullptr);
    out += table.BOLD_ON + line(_encode("Presupuesto: " + _money(budget, store_info)));
    // The blanks bring this label to the 13 characters of "Presupuesto: ", so the amounts start in
    // the same column. Bold was switched on in the line before and ends here.
    out += line(_encode("Abono:       " + _money(deposit, store_info))) + table.BOLD_OFF + separator;

    // The encoder would print a carriage return as "?", so Windows line ends lose theirs before
    // wrapping.
    const std::string terms = text::replace_all(text_of(value_or(store_info, "terms", nullptr)), "\r", " ");
    if (!terms.empty()) {
        out += table.CENTER + table.FONT_B + line(_encode("TERMINOS Y CONDICIONES"));
        for (const std::string& wrapped : wrap_text(terms, compact_columns)) {
            out += line(_encode(wrapped));
        }
        // The signature block that follows is laid out for the normal font.
        out += table.FONT_A;
    }
    // The blank lines leave room to sign. The rule of 32 characters fits the narrowest paper,
    // which has 32 columns.
    out += std::string(2, LF) + line(std::string(32, '_')) + line(_encode("FIRMA DEL CLIENTE")) + std::string(1, LF);
    out += _finish(value_or(store_info, "manual_cut", false).truthy(), value_or(store_info, "feed_gap_mm", 0.0));
    return out;
}

std::vector<std::string> PrinterManager::build_label_lines(
    const persistence::EquipoDB& equipo, const StoreInfo& store_info, const std::optional<LabelProfile>& profile) const
{
    // A given profile is used unchanged, without the minimum sizes that profile_from_preferences
    // applies.
    const LabelProfile active = profile ? *profile : profile_from_preferences(m_preferences);
    const int columns = active.columns();
    const std::string date = equipo.recibimiento ? format_time(*equipo.recibimiento, LABEL_DATE) : std::string(EM_DASH);
    const std::string name = is_blank_or_empty(equipo.nombreCliente) ? "CLIENTE" : *equipo.nombreCliente;
    const std::string phone =
        is_blank_or_empty(equipo.telefonoCliente) ? std::string(EM_DASH) : *equipo.telefonoCliente;
    // A missing price shows as zero, so the price line is present on labels without a quote too.
    const json::Value price = equipo.precio ? json::Value(*equipo.precio) : json::Value(0);

    // Capitals are made before fitting, so the width limit applies to the text that is printed.
    const std::string name_line = fit_text(text::upper(name), columns);
    const std::string phone_line = fit_text("Tel: " + phone, columns);
    const std::string price_line = fit_text("Precio: " + _money(price, store_info), columns);
    const std::string date_line = fit_text("Ingreso: " + date, columns);

    // A null brand or model prints as empty text.
    std::vector<std::string> optional_lines;
    // In order of importance: the device comes before the order number, and the later one is
    // dropped first when space runs short.
    for (const std::string& candidate : {
             fit_text(text::strip(equipo.marca.value_or("") + " " + equipo.modelo.value_or("")), columns),
             fit_text("Orden: " + first_chars(equipo.id, ORDER_CHARS), columns),
         }) {
        // Leaves out empty text and text ending in a colon, so a device without brand and model
        // does not use up a line.
        if (!candidate.empty() && !text::ends_with(candidate, ":")) {
            optional_lines.push_back(candidate);
        }
    }
    // The 4 are the name, phone, price and date, which are kept at all sizes. A label 20 mm high
    // has 5 lines and room for one optional line; one of 25 mm has 7 and takes both.
    const auto available = static_cast<std::size_t>(std::max(0, active.max_lines() - 4));
    std::vector<std::string> lines { name_line, phone_line };
    for (std::size_t i = 0; i < optional_lines.size() && i < available; ++i) {
        lines.push_back(optional_lines[i]);
    }
    lines.push_back(price_line);
    lines.push_back(date_line);
    // max_lines() is at least 4 and the loop above respects it, so this shortens nothing as things
    // stand; it keeps the limit if fixed lines are added.
    lines.resize(std::min(lines.size(), static_cast<std::size_t>(active.max_lines())));
    return lines;
}

std::string PrinterManager::_build_equipment_label(
    const persistence::EquipoDB& equipo, const StoreInfo& store_info, const std::optional<LabelProfile>& profile) const
{
    // Settled once and passed on to build_label_lines, so the font chosen here and the column
    // count used there come from the same sizes.
    const LabelProfile active = profile ? *profile : profile_from_preferences(m_preferences);
    const Commands table = _commands();
    std::string out =
        table.INIT + table.LEFT + (active.compact_font() ? table.FONT_B : table.FONT_A) + table.NORMAL_SIZE;
    const std::vector<std::string> lines = build_label_lines(equipo, store_info, active);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the first line, the customer's name, is bold; bold ends before the line feed.
        out += i == 0 ? table.BOLD_ON + _encode(lines[i]) + table.BOLD_OFF + LF : line(_encode(lines[i]));
    }
    // Restores the normal font so that the small one does not carry over to the next job.
    out += table.FONT_A;
    // With the presets' 2 mm gap and cutting by hand this feeds 16 dots.
    out += _finish(active.manual_cut, active.gap_mm);
    return out;
}

bool PrinterManager::print_pos_ticket(std::string_view sale_id,
    const SaleMoment& fecha,
    const std::vector<SaleLine>& items_cart,
    const json::Value& total,
    const StoreInfo& store_info,
    const std::string& printer_name) const
{
    // Comes before the builder, because the paper width, cut, feed and currency are read from the
    // merged settings.
    const auto [settings, printer] = resolve_receipt_settings(store_info, printer_name);
    // The content is complete before _print_raw runs, so a refused amount or width throws before
    // the printer is opened. Failures arrive as exceptions; the result is true whenever the call
    // returns.
    _print_raw(_build_sales_content(sale_id, fecha, normalize_sale_items(items_cart), total, settings), printer);
    return true;
}

bool PrinterManager::print_pos_ticket(std::string_view sale_id,
    const SaleMoment& fecha,
    const std::vector<persistence::VentaItemDB>& items_cart,
    const json::Value& total,
    const StoreInfo& store_info,
    const std::string& printer_name) const
{
    // Deleted items are dropped here, in the conversion; the total is passed on as given and must
    // already leave them out.
    return print_pos_ticket(sale_id, fecha, normalize_sale_items(items_cart), total, store_info, printer_name);
}

bool PrinterManager::print_pos_ticket(std::string_view sale_id,
    const SaleMoment& fecha,
    const json::Array& items_cart,
    const json::Value& total,
    const StoreInfo& store_info,
    const std::string& printer_name) const
{
    return print_pos_ticket(sale_id, fecha, normalize_sale_items(items_cart), total, store_info, printer_name);
}

bool PrinterManager::print_reception_ticket(
    const persistence::EquipoDB& equipo, const StoreInfo& store_info, const std::string& printer_name) const
{
    // The printer returned here may differ from the argument, because a stored printer takes
    // precedence.
    const auto [settings, printer] = resolve_receipt_settings(store_info, printer_name);
    _print_raw(_build_reception_content(equipo, settings), printer);
    return true;
}

bool PrinterManager::print_test_ticket(const StoreInfo& store_info, const std::string& printer_name) const
{
    // Uses the same merge as real tickets, so the test shows the logo, paper, cut and feed they
    // would get.
    const auto [settings, printer] = resolve_receipt_settings(store_info, printer_name);
    _print_raw(_build_test_content(settings), printer);
    return true;
}

bool PrinterManager::print_equipment_label(const persistence::EquipoDB& equipo,
    const StoreInfo& store_info,
    const std::string& printer_name,
    const std::optional<LabelProfile>& profile) const
{
    const LabelProfile active = profile ? *profile : profile_from_preferences(m_preferences);
    // The printer name is used as given: the stored ticket printer is not consulted, and an empty
    // name is refused by _print_raw.
    _print_raw(_build_equipment_label(equipo, store_info, active), printer_name);
    return true;
}

} // namespace qor::hardware
