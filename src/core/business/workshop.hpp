#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/business/list_page.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

/// The workshop board's rules apart from its screen: the load of every live repair with its photo count
/// and inspection summary, the search, the row texts, the customer's status message and the edit and
/// soft deletion of a repair.
namespace qor::business {

class ClientLedgerService;

/// The statuses a repair moves through, in the order they are offered; any may follow any other.
inline constexpr std::array<std::string_view, 5> REPAIR_STATUSES {
    "Recibido",
    "En Revisión",
    "Reparado",
    "Sin Reparación",
    "Entregado",
};
inline constexpr std::string_view STATUS_DELIVERED = "Entregado";
/// The filter value that requires no status.
inline constexpr std::string_view STATUS_ALL = "TODOS";

/// Client-storage key of the status message template, and the template used when it is missing or empty.
inline constexpr std::string_view TEMPLATE_STORAGE_KEY = "wa_template";
inline constexpr std::string_view DEFAULT_STATUS_TEMPLATE =
    "Hola {cliente}, le informamos que su equipo {equipo} tiene el estado: {estado}. Total: {precio}.";

/// A repair that was deleted or removed since the board read it.
inline constexpr std::string_view MSG_REPAIR_UNAVAILABLE = "El equipo ya no está disponible.";

/// Characters of a fault shown in its row before it is cut with "...".
inline constexpr std::size_t FAULT_PREVIEW_LENGTH = 25;

/// A live repair as the board shows and acts on it: plain values, detached from any session. Missing
/// texts are empty.
struct RepairRow
{
    std::string id;
    std::string nombreCliente;
    std::string telefonoCliente;
    std::string marca;
    std::string modelo;
    std::string serial;
    std::string falla;
    std::string estado;
    std::string notasTecnicas;
    std::optional<double> precio;
    /// Live gallery photos, or 1 for a repair whose only image is its legacy primary image.
    int photo_count = 0;
    /// The photo of lowest position (or the legacy image); empty without photos.
    std::string first_photo_path;
    /// Name, brand, model and serial lower-cased, joined by U+001F: computed once by the load so that
    /// typing in the search does no case mapping. Empty: computed when searched.
    std::string search_key;

    bool operator==(const RepairRow&) const = default;
};

/// The newest live inspection of a repair with at least one usable capture: its status upper-cased
/// ("DRAFT" when empty) and the distinct angles captured with a local image.
struct InspectionSummary
{
    std::string status;
    std::int64_t captured = 0;

    bool operator==(const InspectionSummary&) const = default;
};
using InspectionSummaries = std::unordered_map<std::string, InspectionSummary>;

/// One load of the board.
struct WorkshopData
{
    /// Newest reception first; repairs without a reception time last.
    std::vector<RepairRow> repairs;
    InspectionSummaries inspections;
    /// A paged load: where the next page starts; empty when the load holds the last repair.
    std::optional<PageCursor> more;
};

/// What the board lists: the search and the status as `filter_repairs` reads them.
struct RepairQuery
{
    std::string search;
    std::string status;

    bool operator==(const RepairQuery&) const = default;
};
/// True when `query` keeps every repair: a search of blanks only and no status.
[[nodiscard]] bool keeps_every_repair(const RepairQuery& query);

/// Reads every live repair with its photos and the inspection summaries in one read transaction:
/// three queries whatever the number of repairs. When `first_rows` is above zero and there are more
/// repairs than that, `on_first_rows` is handed the first `first_rows` repairs, complete with their photos
/// and inspections (a look-up per repair), as soon as they are read and before the rest is; the
/// returned load holds every repair, those first ones unchanged at its head. Throws DatabaseError (also
/// what `on_first_rows` throws).
[[nodiscard]] WorkshopData load_workshop(persistence::Session& session,
    std::size_t first_rows = 0,
    const std::function<void(WorkshopData)>& on_first_rows = {});

/// Reads up to `limit` live repairs that `query` matches, after `after` (from the newest when empty), in the
/// order of `load_workshop`, each with its photos and inspection summary; the search and the status are
/// tested by SQL over every repair, with the rule of `filter_repairs`. When `first_rows` is above zero and
/// below `limit`, `on_first_rows` is handed the first `first_rows` of them (their own `more` set) as soon as
/// they are read; the returned load holds them unchanged at its head. Throws DatabaseError (also what
/// `on_first_rows` throws).
[[nodiscard]] WorkshopData load_workshop_page(persistence::Session& session,
    const RepairQuery& query,
    const std::optional<PageCursor>& after,
    std::size_t limit,
    std::size_t first_rows = 0,
    const std::function<void(WorkshopData)>& on_first_rows = {});

/// A board read for the screen, and the query its rows were read for.
struct BoardRead
{
    /// Empty when the whole board fitted in one read: its rows are then searched where they are held.
    RepairQuery query;
    WorkshopData data;
};

/// Reads the board's first `limit` repairs for `query` (empty when it keeps every repair). With
/// `may_fit` (the board was not longer than a read last time), a query first reads the whole board and
/// keeps it when it fits in `limit`; otherwise the repairs `query` matches are read by the database, the
/// first `first_rows` of them handed to `on_first_rows` as in `load_workshop_page`. Throws DatabaseError
/// (also what `on_first_rows` throws). Any thread.
[[nodiscard]] BoardRead read_workshop_board(persistence::SessionFactory& sessions,
    const RepairQuery& query,
    std::size_t limit,
    bool may_fit,
    std::size_t first_rows = 0,
    const std::function<void(WorkshopData)>& on_first_rows = {});

/// The next `limit` repairs of `query` after `after`, in their own session (`load_workshop_page`). Throws
/// DatabaseError. Any thread.
[[nodiscard]] WorkshopData read_workshop_page(
    persistence::SessionFactory& sessions, const RepairQuery& query, const PageCursor& after, std::size_t limit);

/// Fills `search_key` from the row's current values.
void prepare_search_key(RepairRow& repair);

/// Indexes of the repairs that match, in their order: `search` lower-cased and stripped must occur in
/// the lower-cased name, brand, model or serial (an empty term matches all), and the status must equal
/// `status` exactly unless it is STATUS_ALL or empty.
[[nodiscard]] std::vector<std::size_t> filter_repairs(
    const std::vector<RepairRow>& repairs, std::string_view search, std::string_view status);

/// Palette role of an inspection state.
enum class InspectionTone
{
    Warning,
    Success,
    Info,
};
struct InspectionState
{
    std::string label;
    InspectionTone tone = InspectionTone::Warning;
    /// Captured angles, 0 to 8.
    int count = 0;

    bool operator==(const InspectionState&) const = default;
};
/// "SIN INSPECCIÓN" without a summary, "COMPLETA" for a complete one, else "EN CURSO n/8".
[[nodiscard]] InspectionState visual_inspection_state(const InspectionSummaries& summaries, const std::string& id);

/// The status chip's named colour: "green", "blue", "red", "orange", or "grey" for anything else.
[[nodiscard]] std::string status_color(std::string_view estado);
/// The fault as its row shows it: up to 25 characters, longer ones cut and followed by "...".
[[nodiscard]] std::string fault_preview(std::string_view falla);
/// The symbol and the price with "," groups and two decimals; missing or not finite counts as 0.
[[nodiscard]] std::string format_price(std::optional<double> precio, std::string_view currency_symbol);
/// "Brand Model" as a row shows it (one space, nothing stripped).
[[nodiscard]] std::string device_line(const RepairRow& repair);

/// The status message: `template_text` with {cliente}, {equipo}, {estado} and {precio} filled ("${precio}"
/// is read as "{precio}", "{{" and "}}" are literal braces). A template that cannot be filled (an unknown,
/// empty or numeric field, a lone brace) gives "Hola <cliente>, su equipo está: <estado>. Total: <precio>.".
[[nodiscard]] std::string whatsapp_status_message(
    std::string_view template_text, const RepairRow& repair, std::string_view currency_symbol);
/// The customer's phone as the chat link wants it: every "-", " " and "+" removed, nothing else.
[[nodiscard]] std::string whatsapp_phone(std::string_view telefono);

/// The price field's first text: the shortest decimal text of the stored number ("1500.0", "12.5").
[[nodiscard]] std::string price_field_text(std::optional<double> precio);
/// A typed price: a decimal number with optional sign, point and exponent, blanks around allowed; blank
/// is 0. Throws ValueError "Precio no válido: <text>" for anything else, infinities and NaN included.
[[nodiscard]] double parse_price_text(std::string_view text);

/// What the edit dialog hands back: the row it was opened on and the six values as typed.
struct RepairEdit
{
    RepairRow shown;
    std::string estado;
    std::string nombreCliente;
    std::string telefonoCliente;
    std::string falla;
    std::string precio_text;
    std::string notasTecnicas;
};

/// Stores the edit and books the repair's charge and deposit again. The move into "Entregado" from
/// another status stamps `fechaEntrega` with the local time. Throws ValueError for the price (nothing
/// stored), LookupError MSG_REPAIR_UNAVAILABLE when the repair was deleted or removed, StaleDataError
/// when a value the dialog showed changed since the board read it (nothing stored), and what the ledger
/// throws after the commit.
void save_repair_edit(persistence::SessionFactory& sessions,
    ClientLedgerService& ledger,
    const RepairEdit& edit,
    const Clock& clock = SystemClock::instance());

/// Marks the repair deleted (its photos, inspections and ledger movements stay). Throws LookupError
/// MSG_REPAIR_UNAVAILABLE and StaleDataError as `save_repair_edit` does.
void soft_delete_repair(persistence::SessionFactory& sessions, const RepairRow& shown);

/// True when the repair's stored device lock cannot be opened (the key was replaced or the value is
/// damaged); such a repair stays editable and keeps its stored lock. False for a missing repair.
[[nodiscard]] bool repair_lock_unavailable(persistence::SessionFactory& sessions, const std::string& id);

} // namespace qor::business
