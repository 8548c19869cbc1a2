/*
 * Turns sale and repair rows into one list of read-only, shared document records, and filters or
 * soft-deletes the entries of that list. Both loaders send their rows through the same two record
 * builders, so a document looks the same whichever loader produced it. A record's date comes from
 * the typed column, else from the stored text fetched by a second query, else it is the minimum
 * date, which the sort puts at the end. Filtering works only on the records in memory and needs no
 * session. Deletion goes back to the database by type and id and leaves loaded lists as they are,
 * so a caller has to drop the entry or load again.
 */
#include "core/documents/document_list.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/business/sale.hpp"
#include "core/support/text.hpp"

namespace qor::documents {

namespace {

using persistence::col;

std::string text_of(const std::optional<std::string>& value)
{
    // Null and empty text become the same thing here, so the builders below need only one
    // emptiness test.
    return value.value_or(std::string());
}

std::string raw_date_text(
    persistence::Session& session, std::string_view table, std::string_view column, const std::string& id)
{
    // Table and column names cannot be bound as parameters, so they are joined into the statement;
    // callers pass fixed names only, and the id, which is data, is bound. The cast makes the
    // database return text, the one type read below.
    const auto rows = session.execute(
        "SELECT CAST(" + std::string(column) + " AS TEXT) FROM " + std::string(table) + " WHERE id = ?", { id });
    if (rows.empty() || rows.front().empty()) {
        return {};
    }
    // A NULL column holds no string in the variant, so it ends as empty text, just like a missing
    // row.
    const auto* text = std::get_if<std::string>(&rows.front().front());
    return text == nullptr ? std::string() : *text;
}

// A date the data layer could not read may still be an ISO text with a zone offset.
std::string raw_fecha(persistence::Session& session, const persistence::VentaDB& venta)
{
    // The extra query runs only for a row whose typed date is absent, so a list with readable
    // dates costs none.
    return venta.fecha ? std::string() : raw_date_text(session, "ventas", "fecha", venta.id);
}

std::string raw_recibimiento(persistence::Session& session, const persistence::EquipoDB& equipo)
{
    return equipo.recibimiento ? std::string() : raw_date_text(session, "equipos", "recibimiento", equipo.id);
}

/// Newest first and stable: among equal dates sales come first, each group in database order.
void sort_newest_first(DocumentList& list)
{
    // The comparison must stay strict: with `>=` equal dates would each come before the other,
    // which breaks the ordering std::stable_sort requires. Sales come first on a tie only because
    // the loaders append them before the repairs.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->date > b->date; });
}

} // namespace

DateTime min_document_date()
{
    return make_datetime(1, 1, 1);
}

DateTime _document_date(const std::optional<DateTime>& value)
{
    return value ? *value : min_document_date();
}

DateTime _document_date(std::string_view text)
{
    // Unreadable text is not an error: the document stays in the list and sorts last.
    return read_stored_time(text).value_or(min_document_date());
}

double _safe_amount(const std::optional<double>& value)
{
    // The finite check keeps NaN and infinity out of the money texts.
    if (!value || !std::isfinite(*value)) {
        return 0.0;
    }
    return *value;
}

double _safe_amount(std::string_view text)
{
    // Parsed text goes through the other overload, so text that yields no number and text that
    // yields a non-finite one both end as 0.0.
    return _safe_amount(text::parse_double(text));
}

std::string money_text(std::string_view currency, double amount)
{
    return std::string(currency) + text::format_grouped(amount);
}

namespace {

/// The sale's row without its line rows (the lines live once per document, as `lines`).
DocumentRecord sale_record(
    persistence::VentaDB venta, std::vector<PrintItem> lines, std::string_view currency, std::string_view raw_fecha)
{
    DocumentRecord record;
    record.type = std::string(TYPE_SALE);
    record.date = venta.fecha ? *venta.fecha : _document_date(raw_fecha);
    record.id_str = venta.id;
    // The real name is kept apart from the displayed one, because the search text is built from
    // the name and must not pick up the fallback.
    const std::string name = text_of(venta.nombreCliente);
    record.client = name.empty() ? std::string("Público") : name;
    // The amount is made finite before charged_amount sees it. The resulting text is used twice,
    // in the detail and as the amount, so the two cannot differ.
    const std::string total = money_text(currency, business::charged_amount(_safe_amount(venta.totalVenta)));
    record.detail = "Total: " + total;
    record.amount_text = total;
    record.print_items = std::move(lines);
    // Sale "A1" for "Ana" gives "a1 ana venta". filter_documents lowers only the search text, so
    // this side must already be lower case.
    record.search_terms = text::lower(venta.id + " " + name + " venta");
    // The lines are emptied before the row is moved into the record; `venta` is this function's
    // own copy, so the caller's row keeps its lines. The move comes last because the fields above
    // are still read from it.
    venta.items = {};
    record.obj = std::move(venta);
    return record;
}

DocumentRecord repair_record(persistence::EquipoDB equipo, std::string_view currency, std::string_view raw_recibimiento)
{
    DocumentRecord record;
    record.type = std::string(TYPE_REPAIR);
    record.date = equipo.recibimiento ? *equipo.recibimiento : _document_date(raw_recibimiento);
    record.id_str = equipo.id;
    const std::string name = text_of(equipo.nombreCliente);
    record.client = name.empty() ? std::string("Sin Nombre") : name;
    const std::string marca = text_of(equipo.marca);
    const std::string modelo = text_of(equipo.modelo);
    record.detail = marca + " " + modelo + " (" + text_of(equipo.estado) + ")";
    // A repair price is shown as stored, without the charged_amount step a sale total goes
    // through.
    record.amount_text = money_text(currency, _safe_amount(equipo.precio));
    record.search_terms = text::lower(equipo.id + " " + name + " " + marca + " " + modelo + " taller");
    // The move must follow every read of `equipo` above.
    record.obj = std::move(equipo);
    return record;
}

} // namespace

DocumentRecord sale_document(const persistence::VentaDB& venta, std::string_view currency, std::string_view raw_fecha)
{
    // The sale holds its lines through pointers, so they are copied into a plain vector for
    // normalize_sale_items; the caller's sale is not touched.
    std::vector<persistence::VentaItemDB> items;
    items.reserve(venta.items.size());
    for (const auto& line : venta.items) {
        items.push_back(*line);
    }
    return sale_record(venta, hardware::normalize_sale_items(items), currency, raw_fecha);
}

DocumentRecord repair_document(
    const persistence::EquipoDB& equipo, std::string_view currency, std::string_view raw_recibimiento)
{
    return repair_record(equipo, currency, raw_recibimiento);
}

DocumentList load_documents(persistence::Session& session, std::string_view currency)
{
    // The list only shows its rows: sales, their lines and repairs are read without change tracking, the
    // lines in one query, handed to their sales in the order the database returns them. Each line row
    // becomes its printable line at once, so years of line rows are never held beside the documents.
    auto ventas = session.query<persistence::VentaDB>().where(col("isDeleted") == false).read();
    // Runs parallel to `ventas`: lines[i] belongs to ventas[i], so neither vector may be reordered
    // before the records are built.
    std::vector<std::vector<PrintItem>> lines(ventas.size());
    {
        // The keys are views into the ids held by `ventas`. The enclosing block ends the map's
        // life before the sales are moved away, which would leave those views dangling.
        std::unordered_map<std::string_view, std::size_t> by_id;
        by_id.reserve(ventas.size());
        for (std::size_t i = 0; i < ventas.size(); ++i) {
            by_id.emplace(ventas[i].id, i);
        }
        for (auto& line : session.query<persistence::VentaItemDB>().read()) {
            // A line with no sale id has no owner to go to. A null deletion mark counts as live.
            if (!line.ventaId || line.isDeleted.value_or(false)) {
                continue;
            }
            const auto owner = by_id.find(*line.ventaId);
            // Only live sales are in the map, so the lines of a deleted sale find no owner and are
            // dropped here.
            if (owner != by_id.end()) {
                // Missing values still give a printable line: empty name, quantity 1, price 0.0.
                lines[owner->second].push_back(PrintItem { std::move(line.nombreProducto).value_or(std::string()),
                    line.cantidad.value_or(1),
                    line.precioUnitarioVenta.value_or(0.0) });
            }
        }
    }
    auto reparaciones = session.query<persistence::EquipoDB>().where(col("isDeleted") == false).read();
    DocumentList list;
    list.reserve(ventas.size() + reparaciones.size());
    for (std::size_t i = 0; i < ventas.size(); ++i) {
        // Read before the sale is moved in the next statement, since the lookup needs its id and
        // date. The string also has to outlive the view passed to sale_record.
        const std::string fecha = raw_fecha(session, ventas[i]);
        // The exchange leaves an empty vector in the slot, so the raw lines are released sale by
        // sale while the list grows.
        list.push_back(std::make_shared<const DocumentRecord>(sale_record(
            std::move(ventas[i]), hardware::normalize_sale_items(std::exchange(lines[i], {})), currency, fecha)));
    }
    for (auto& equipo : reparaciones) {
        const std::string recibimiento = raw_recibimiento(session, equipo);
        list.push_back(
            std::make_shared<const DocumentRecord>(repair_record(std::move(equipo), currency, recibimiento)));
    }
    sort_newest_first(list);
    return list;
}

DocumentList load_newest_documents(persistence::Session& session, std::string_view currency, std::size_t count)
{
    // The limit applies to each table separately. The newest `count` documents could all be sales
    // or all repairs, so each side must offer up to `count` rows: for 20, up to 40 are merged and
    // then cut to 20.
    const auto limit = static_cast<std::int64_t>(count);
    const auto ventas = session.query<persistence::VentaDB>()
                            .where(col("isDeleted") == false)
                            .order_by(persistence::desc(col("fecha")))
                            .limit(limit)
                            .with(&persistence::VentaDB::items)
                            .all();
    const auto reparaciones = session.query<persistence::EquipoDB>()
                                  .where(col("isDeleted") == false)
                                  .order_by(persistence::desc(col("recibimiento")))
                                  .limit(limit)
                                  .read();
    DocumentList list;
    for (const auto& venta : ventas) {
        // The text returned by raw_fecha is a temporary that lives until the end of this
        // statement, long enough for the view sale_document takes.
        list.push_back(
            std::make_shared<const DocumentRecord>(sale_document(*venta, currency, raw_fecha(session, *venta))));
    }
    for (const auto& equipo : reparaciones) {
        list.push_back(std::make_shared<const DocumentRecord>(
            repair_document(equipo, currency, raw_recibimiento(session, equipo))));
    }
    sort_newest_first(list);
    // The cut must come after the sort; before it, the repairs at the end would be lost whatever
    // their dates.
    if (list.size() > count) {
        list.resize(count);
    }
    return list;
}

DocumentList load_documents(const persistence::SessionFactory& sessions, std::string_view currency)
{
    auto session = sessions();
    return load_documents(session, currency);
}

DocumentList filter_documents(const DocumentList& items, std::string_view search, int tab_index)
{
    // Lowered once, outside the loop, to match the already lower-case search_terms.
    const std::string needle = text::lower(search);
    DocumentList filtered;
    for (const auto& item : items) {
        if (tab_index == TAB_SALES && item->type != TYPE_SALE) {
            continue;
        }
        if (tab_index == TAB_REPAIRS && item->type != TYPE_REPAIR) {
            continue;
        }
        if (!needle.empty() && item->search_terms.find(needle) == std::string::npos) {
            continue;
        }
        // Copies the pointer, not the record, so the filtered list shares its documents with the
        // full one.
        filtered.push_back(item);
    }
    return filtered;
}

DeletionCopy _delete_confirmation_copy(std::string_view type)
{
    if (type == TYPE_SALE) {
        return DeletionCopy { "Eliminar venta completa",
            "Esta acción quitará la venta completa del historial, no solo su factura. Sus totales y artículos "
            "dejarán de mostrarse. ¿Deseas continuar?",
            "Sí, eliminar venta completa",
            "Venta completa eliminada" };
    }
    return DeletionCopy { "Eliminar orden del taller",
        "Esta acción quitará el equipo y su orden del taller, no solo el documento. El historial de esta "
        "reparación dejará de mostrarse. ¿Deseas continuar?",
        "Sí, eliminar orden del taller",
        "Orden del taller eliminada" };
}

bool soft_delete_document(persistence::Session& session, const DocumentRecord& item, DateTime now)
{
    // Only a live row: one deleted meanwhile (here or by a phone) keeps its own deletion time.
    const auto live = col("id") == item.id_str && col("isDeleted") == false;
    // A record of any type other than a sale is looked up among the repairs.
    if (item.type == TYPE_SALE) {
        auto rows = session.query<persistence::VentaDB>().where(live).limit(1).all();
        if (rows.empty()) {
            return false;
        }
        // The flag and the time are set on the loaded row, and nothing is stored until the commit
        // below. An exception before that point leaves the database unchanged.
        rows.front()->isDeleted = true;
        rows.front()->deletedAt = now;
    } else {
        auto rows = session.query<persistence::EquipoDB>().where(live).limit(1).all();
        if (rows.empty()) {
            return false;
        }
        rows.front()->isDeleted = true;
        rows.front()->deletedAt = now;
    }
    session.commit();
    return true;
}

bool soft_delete_document(const persistence::SessionFactory& sessions, const DocumentRecord& item, DateTime now)
{
    auto session = sessions();
    return soft_delete_document(session, item, now);
}

} // namespace qor::documents
