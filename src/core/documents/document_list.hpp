#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hardware/printer_manager.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

/// The documents centre's list: sales and repair orders as printable documents.
namespace qor::documents {

inline constexpr std::string_view TYPE_SALE = "VENTA";
inline constexpr std::string_view TYPE_REPAIR = "TALLER";

/// One printable line of a sale (the printing service's own line type).
using PrintItem = hardware::SaleLine;

/// The row behind a document, detached from its session: a sale (with its items), a repair, or nothing
/// (a sample document).
using DocumentSource = std::variant<std::monostate, persistence::VentaDB, persistence::EquipoDB>;

/// One document of the list: a sale ("VENTA") or a repair order ("TALLER").
struct DocumentRecord
{
    std::string type;
    DocumentSource obj;
    /// The sale time or intake time in local time (`read_stored_time`); `MIN_DOCUMENT_DATE` when unusable.
    DateTime date {};
    /// The row's whole id: the only identifier deletion and printing use.
    std::string id_str;
    /// The customer's name, or "Público" (sale) / "Sin Nombre" (repair) when it has none.
    std::string client;
    /// "Total: $1,234.50" for a sale; "marca modelo (estado)" for a repair.
    std::string detail;
    /// The sale total or the repair price as money text.
    std::string amount_text;
    /// The sale's live lines; nullopt for a repair.
    std::optional<std::vector<PrintItem>> print_items;
    /// Lower-case id, customer name, brand and model and the type word; never the name fallbacks.
    std::string search_terms;
};

using DocumentList = std::vector<std::shared_ptr<const DocumentRecord>>;

/// 1 January of year 1, 00:00: the date of a document whose date cannot be read.
[[nodiscard]] DateTime min_document_date();

/// The date of a document from a stored value: a date-time unchanged, none the minimum date.
[[nodiscard]] DateTime _document_date(const std::optional<DateTime>& value);
/// From text, by `read_stored_time` (a zone names an instant, shown in local time); empty, "0" or
/// unreadable text gives the minimum date.
[[nodiscard]] DateTime _document_date(std::string_view text);

/// An amount that never fails: none, zero or a non-finite number give 0.0.
[[nodiscard]] double _safe_amount(const std::optional<double>& value);
/// Text read as a decimal number with a point (blanks around allowed); anything else gives 0.0.
[[nodiscard]] double _safe_amount(std::string_view text);

/// The currency symbol directly followed by the amount with "," thousands and two decimals:
/// "$1,234.50", "$-5.00".
[[nodiscard]] std::string money_text(std::string_view currency, double amount);

/// The document of a sale; `raw_fecha` is the stored text when the typed date could not be read.
[[nodiscard]] DocumentRecord sale_document(
    const persistence::VentaDB& venta, std::string_view currency, std::string_view raw_fecha = {});
/// The document of a repair order; `raw_recibimiento` as above.
[[nodiscard]] DocumentRecord repair_document(
    const persistence::EquipoDB& equipo, std::string_view currency, std::string_view raw_recibimiento = {});

/// Every live sale (with its items) and every live repair as documents, newest first; the sort is
/// stable, so among equal dates sales come first, each group in database order, and undated documents
/// come last. Any thread with its own session; throws what the database throws.
[[nodiscard]] DocumentList load_documents(persistence::Session& session, std::string_view currency);
/// The same in a session of its own from `sessions`, closed before returning.
[[nodiscard]] DocumentList load_documents(const persistence::SessionFactory& sessions, std::string_view currency);
/// At most `count` of the newest documents, read in a fraction of the whole list's time so that a screen
/// shows them while the rest is read: the newest sales and repairs by their stored dates, ordered as
/// `load_documents` orders them. Any thread with its own session; throws what the database throws.
[[nodiscard]] DocumentList load_newest_documents(
    persistence::Session& session, std::string_view currency, std::size_t count);

/// Tab indexes of the list.
inline constexpr int TAB_ALL = 0;
inline constexpr int TAB_SALES = 1;
inline constexpr int TAB_REPAIRS = 2;

/// The documents of `items`, in their order, that the tab keeps (1: sales, 2: repairs, any other: all)
/// and whose `search_terms` contain the lower case of `search` (not trimmed; empty matches all).
[[nodiscard]] DocumentList filter_documents(const DocumentList& items, std::string_view search, int tab_index);

/// The four texts of a deletion, chosen by the document's type.
struct DeletionCopy
{
    std::string title;
    std::string message;
    std::string confirm;
    std::string success;
};

/// The sale texts for type "VENTA", the workshop-order texts for any other type.
[[nodiscard]] DeletionCopy _delete_confirmation_copy(std::string_view type);

/// Marks the live row behind the document deleted (`isDeleted`, `deletedAt` = `now`, naive UTC) and
/// commits. Returns false, changing nothing, when no live row has that id. Only that row changes: a
/// sale's items and the stock stay. Throws what the database throws (nothing is then committed).
bool soft_delete_document(persistence::Session& session, const DocumentRecord& item, DateTime now);
/// The same in a session of its own from `sessions`: committed, or rolled back when it throws.
bool soft_delete_document(const persistence::SessionFactory& sessions, const DocumentRecord& item, DateTime now);

} // namespace qor::documents
