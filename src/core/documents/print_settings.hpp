#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/documents/document_list.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/preferences/store.hpp"
#include "core/support/json.hpp"

/// The rules behind the documents centre's prints and its print and invoice settings dialog.
namespace qor::documents {

/// The screen's currency symbol: the preference `currency_symbol`, "$" when empty.
[[nodiscard]] std::string screen_currency(const json::Object& snapshot);

/// The store mapping of one print: "name", "address", "phone" (invoice preference, else the signed-in
/// user's store value), "terms" (`invoice_terms`, else `store_terms`, else "Gracias."),
/// "currency_symbol" and "logo_path" (the logo in effect, or null).
[[nodiscard]] hardware::StoreInfo print_store_info(const json::Object& snapshot,
    const persistence::User& user,
    std::string_view currency,
    const std::optional<std::string>& logo_path);

/// A typed decimal number: a point as the separator, blanks around allowed; nullopt for anything else,
/// the empty text included (a comma makes the text unreadable).
[[nodiscard]] std::optional<double> read_decimal(std::string_view text);

/// The ticket's final feed as typed: empty counts as 0, negatives become 0; nullopt when unreadable.
[[nodiscard]] std::optional<double> read_feed_gap(std::string_view text);

/// The dialog's label controls as they stand.
struct LabelFields
{
    /// A preset key of the label profiles or "custom".
    std::string profile;
    std::string width;
    std::string height;
    std::string gap;
    bool manual_cut = true;
};

/// A copy of `snapshot` with the five label preferences taken from the controls. When any size is
/// unreadable (empty included), all three sizes become the 50 x 30 preset's 50, 30 and 2: the preview
/// never fails on what is typed. No bounds are applied here.
[[nodiscard]] json::Object current_label_values(const json::Object& snapshot, const LabelFields& fields);

/// The sentence naming the first unreadable label size ("El ancho de la etiqueta no es válido", ...), or
/// nullopt when all three read. Saving refuses such values instead of storing the preset's.
[[nodiscard]] std::optional<std::string> label_fields_error(const LabelFields& fields);

/// The warning shown when the final feed cannot be read.
inline constexpr std::string_view MSG_INVALID_FEED_GAP = "El avance final del ticket no es válido";

/// The settings dialog's values as Save reads them.
struct SettingsForm
{
    std::string store_name;
    std::string store_address;
    std::string store_phone;
    std::string terms;
    double header = 12;
    double body = 10;
    double logo = 100;
    /// The selected printer, empty when none.
    std::string printer;
    /// The selected paper key ("58", "80", or a stored value that is no option), empty when none.
    std::string paper;
    double thermal_logo = 55;
    bool receipt_manual_cut = false;
    double feed_gap = 0.0;
};

/// The 18 preferences Save writes, in order: the store texts and terms as typed, the three A4 sizes, the
/// invoice logo path ("" when none), the printer, paper, ticket logo width, cut and feed, then the five
/// label values of `label_values`. The store coerces them.
[[nodiscard]] preferences::PreferenceValues settings_save_values(
    const SettingsForm& form, const json::Object& label_values, const std::optional<std::string>& invoice_logo_path);

/// The settings dialog's content box (width, height) from the page's and the window's sizes: the first
/// usable (present and above 0) of the page's and the window's, else 1024 x 820; then 96 narrower and 180
/// lower, within 360..720 wide and 300..610 high.
[[nodiscard]] std::pair<double, double> _dialog_content_size(std::optional<double> page_width,
    std::optional<double> page_height,
    std::optional<double> window_width,
    std::optional<double> window_height);

/// Width of the ticket logo preview box for a slider value: max(38, 170 x n / 100), n its whole part.
[[nodiscard]] double thermal_logo_preview_width(double slider_value);
/// Width of the A4 logo preview image: min(180, n), n the slider value's whole part.
[[nodiscard]] double a4_logo_preview_width(double slider_value);

/// The preferences of a test ticket: `snapshot` with the printer, paper width (its key's whole number,
/// 80 when none), logo width percent, cut, feed and the invoice logo (the pending one first) replaced.
/// Throws ValueError with MSG_INVALID_FEED_GAP for an unreadable feed.
[[nodiscard]] json::Object thermal_test_preferences(const json::Object& snapshot,
    const std::string& printer,
    std::string_view paper_key,
    std::optional<double> thermal_logo,
    bool manual_cut,
    std::string_view feed_gap_text,
    const std::string& logo_path);

/// The store mapping of the dialog's tests: each typed field, else the signed-in user's value.
[[nodiscard]] hardware::StoreInfo test_store_info(
    std::string_view name, std::string_view address, std::string_view phone, const persistence::User& user);

/// The fixed sample repair of the label preview.
[[nodiscard]] persistence::EquipoDB label_sample();

/// The label lines the printer would print for the sample repair with these label values.
/// Throws ValueError for a size the label profile refuses (not finite, beyond 1000 mm).
[[nodiscard]] std::vector<std::string> label_preview_lines(const json::Object& label_values, std::string_view currency);

/// The sample document of the A4 preview, dated `now` (local time).
[[nodiscard]] DocumentRecord a4_sample_document(std::string_view currency, DateTime now);

} // namespace qor::documents
