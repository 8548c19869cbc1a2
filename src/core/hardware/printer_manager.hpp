#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/hardware/escpos.hpp"
#include "core/hardware/label_profiles.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/spooler.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace qor::hardware {

/// The caller's store data, and the resolved ticket settings: a key-to-value mapping ("name",
/// "address", "phone", "terms", "currency_symbol", "logo_path", "paper_width_mm",
/// "logo_width_percent", "manual_cut", "feed_gap_mm", plus the caller's own keys).
using StoreInfo = json::Object;

/// One printed article of a sale ticket.
struct SaleLine
{
    std::string name;
    std::int64_t quantity = 1;
    double price = 0.0;
    bool operator==(const SaleLine&) const = default;
};

/// Sale lines in printable form, input order, deleted lines dropped. Stored rows: `nombreProducto`
/// (empty: "Artículo"), `cantidad` (at least 1), `precioUnitarioVenta` (null: 0). Loose mappings:
/// deleted flag `is_deleted`, else `isDeleted`; name `name`, `nombre`, `nombreProducto` (first set);
/// quantity `quantity`, else `cantidad` when that is absent or null (integers, whole-number text, a float
/// truncated; unreadable: 1; at least 1); price `price`, `precio`, `precioUnitarioVenta` (first not
/// null; unreadable: 0.0). Never fails on a line's values.
[[nodiscard]] std::vector<SaleLine> normalize_sale_items(const std::vector<persistence::VentaItemDB>& items);
[[nodiscard]] std::vector<SaleLine> normalize_sale_items(const json::Array& items);
[[nodiscard]] std::vector<SaleLine> normalize_sale_items(const std::vector<SaleLine>& items);

/// The moment of a sale as the caller has it: none, a date-time (printed "%d/%m/%Y %H:%M") or a text
/// printed as it is (an empty text prints no date line).
using SaleMoment = std::variant<std::monostate, DateTime, std::string>;

/// The printing service: builds the ESC/POS bytes of the sale ticket, the service-order ticket, the
/// test ticket and the equipment label, and sends each as one raw job to the installed spooler
/// (platform::current_spooler). Every print runs on the caller's thread and returns once the spooler
/// holds the job; every failure reaches the caller as an Error whose message the screen shows as it is.
/// Holds only its preference source; any thread.
class PrinterManager
{
public:
    static constexpr int DPI = hardware::DPI;

    /// The persistent preference store; when it cannot be made, an empty mapping (no message).
    PrinterManager();
    /// A given source: a snapshot mapping, the store, or PreferenceSource() for none.
    explicit PrinterManager(PreferenceSource preferences);

    [[nodiscard]] const PreferenceSource& preferences() const noexcept
    {
        return m_preferences;
    }

    /// Names of the spooler's local and connected printers, each once, in code-point order; empty where
    /// the spooler is not available. Spooler errors pass to the caller.
    [[nodiscard]] static std::vector<std::string> get_system_printers();

    [[nodiscard]] static Commands _commands();
    [[nodiscard]] static std::string _encode(std::string_view text);
    /// The currency symbol (store data's, else the preference's, "$" by default) directly followed by
    /// the amount with "," thousands and two decimals: "$-1,234.50". A false value counts as 0. Throws
    /// ValueError for text that is not a number, and "El importe no es válido" for a non-finite amount or
    /// one beyond 1e15.
    [[nodiscard]] std::string _money(const json::Value& value, const StoreInfo& store_info) const;
    /// Characters per line: 48 (compact 64) from 76 mm up, else 32 (compact 42); a false width counts as
    /// 80. Throws ValueError for a width that is not a number or not within ±1000 mm.
    [[nodiscard]] int _paper_columns(const StoreInfo& store_info, bool compact = false) const;
    [[nodiscard]] json::Value _get(std::string_view key, const json::Value& fallback = nullptr) const;

    /// The resolved ticket settings (a new mapping over a copy of `store_info`) and the printer to use:
    /// the preference `printer_name` when set, else `printer_name`.
    [[nodiscard]] std::pair<StoreInfo, std::string> resolve_receipt_settings(
        const StoreInfo& store_info = {}, const std::string& printer_name = {}) const;

    /// Resolve, build and send a sale ticket. Returns true once the spooler holds the job.
    bool print_pos_ticket(std::string_view sale_id,
        const SaleMoment& fecha,
        const std::vector<SaleLine>& items_cart,
        const json::Value& total,
        const StoreInfo& store_info = {},
        const std::string& printer_name = {}) const;
    bool print_pos_ticket(std::string_view sale_id,
        const SaleMoment& fecha,
        const std::vector<persistence::VentaItemDB>& items_cart,
        const json::Value& total,
        const StoreInfo& store_info = {},
        const std::string& printer_name = {}) const;
    bool print_pos_ticket(std::string_view sale_id,
        const SaleMoment& fecha,
        const json::Array& items_cart,
        const json::Value& total,
        const StoreInfo& store_info = {},
        const std::string& printer_name = {}) const;
    /// Resolve, build and send the service-order ticket of a repair.
    bool print_reception_ticket(const persistence::EquipoDB& equipo,
        const StoreInfo& store_info = {},
        const std::string& printer_name = {}) const;
    /// Resolve, build and send the test ticket.
    bool print_test_ticket(const StoreInfo& store_info = {}, const std::string& printer_name = {}) const;
    /// Build and send an equipment label to exactly `printer_name` (no preference replaces it); the
    /// profile is `profile_from_preferences` when none is given.
    bool print_equipment_label(const persistence::EquipoDB& equipo,
        const StoreInfo& store_info,
        const std::string& printer_name,
        const std::optional<LabelProfile>& profile = std::nullopt) const;

    /// The fitted lines of a label: name (upper case), phone, brand and model, order, price, date; the
    /// optional middle lines only as far as the label's height allows.
    [[nodiscard]] std::vector<std::string> build_label_lines(const persistence::EquipoDB& equipo,
        const StoreInfo& store_info,
        const std::optional<LabelProfile>& profile = std::nullopt) const;
    [[nodiscard]] std::string _build_equipment_label(const persistence::EquipoDB& equipo,
        const StoreInfo& store_info,
        const std::optional<LabelProfile>& profile = std::nullopt) const;
    /// The bytes of the documents, finish included, from resolved settings.
    [[nodiscard]] std::string _build_reception_content(
        const persistence::EquipoDB& equipo, const StoreInfo& store_info) const;
    [[nodiscard]] std::string _build_sales_content(std::string_view sale_id,
        const SaleMoment& fecha,
        const std::vector<SaleLine>& items,
        const json::Value& total,
        const StoreInfo& store_info) const;
    [[nodiscard]] std::string _build_test_content(const StoreInfo& store_info) const;
    /// The raster logo of the settings (or the `brand_logo_path` preference); empty without a usable
    /// logo. Throws ValueError only for a paper width or logo percent that is not a valid number.
    [[nodiscard]] std::string _logo_command(const StoreInfo& store_info) const;
    /// The feed or cut that ends a ticket or label (see `finish`).
    [[nodiscard]] static std::string _finish(bool manual_cut, const json::Value& gap_mm);
    /// One raw job "QOR Rarorive" of `data` on `printer_name`. Throws RuntimeError MSG_NO_SPOOLER when
    /// the spooler service cannot be reached, ValueError "Selecciona una impresora" for an
    /// empty name (before any spooler call), and the spooler's error otherwise, after ending a started
    /// document and closing an opened printer (an error of that clean-up wins).
    static void _print_raw(std::string_view data, const std::string& printer_name);

private:
    PreferenceSource m_preferences;
};

/// The message of a print without a reachable spooler.
inline constexpr std::string_view MSG_NO_SPOOLER = platform::MSG_SPOOLER_NOT_RUNNING;
inline constexpr std::string_view MSG_NO_PRINTER = "Selecciona una impresora";
/// The name every job carries in the print queue.
inline constexpr std::string_view DOCUMENT_NAME = "QOR Rarorive";

} // namespace qor::hardware
