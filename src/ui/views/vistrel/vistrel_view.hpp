#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/business/vistrel.hpp"
#include "core/support/time.hpp"
#include "ui/screen.hpp"
#include "ui/velto/tokens.hpp"

class QWidget;

namespace qor::ui {

class Page;

/// Hears the record kinds each phone push changed; returns what ends the subscription (harmless twice).
using DataChangeSubscription =
    std::function<std::function<void()>(std::function<void(const std::set<std::string>& record_types)>)>;

struct VistrelOptions
{
    /// The repair the workshop opened the viewer for; it stays the selection whenever it is listed.
    std::optional<std::string> initial_equipment_id;
    /// Empty: the viewer has no live refresh and leaves the page's active-view cleanup alone.
    DataChangeSubscription subscribe;
    /// Pause between a phone push and the reload.
    std::chrono::milliseconds refresh_delay { 150 };
};

/// The subscription the page offers the viewer: the link controller's data-change events. Empty while the
/// page has no link controller.
[[nodiscard]] DataChangeSubscription page_data_changes(Page& page);

/// The read-only viewer of the inspections the phone synchronised (route 13, and the workshop's dialog for
/// one repair). Queries and photo decoding run on workers; only the newest load is applied.
[[nodiscard]] QWidget* VistrelView(
    Page& page, const UserData& user_data, const std::optional<std::string>& initial_equipment_id = std::nullopt);
[[nodiscard]] QWidget* VistrelView(Page& page, const UserData& user_data, VistrelOptions options);

namespace vistrel_view {

/// "05/03/2026 · 02:07 PM", or "05/03/2026" without the time; "Sin fecha" for none.
[[nodiscard]] std::string date_label(const std::optional<DateTime>& value, bool include_time = true);
/// The Spanish name of a damage type ("Rayón" for none; unknown codes title-cased).
[[nodiscard]] std::string damage_label(std::string_view value);
[[nodiscard]] std::string angle_label(std::string_view code);
[[nodiscard]] std::string phase_label(std::string_view code);
[[nodiscard]] std::string severity_label(std::string_view code);
/// The dot colour of a severity (already upper-cased).
[[nodiscard]] std::string severity_color(std::string_view severity, const velto::VeltoPalette& palette);

/// Where a photo fitted whole into a box is drawn.
struct ImageFrame
{
    double origin_x = 0.0;
    double origin_y = 0.0;
    double width = 160.0;
    double height = 112.0;
    bool operator==(const ImageFrame&) const = default;
};
/// The frame of a `source_width` x `source_height` photo (upright) in a `box_width` x `box_height` box; the
/// whole box for a size that is not positive.
[[nodiscard]] ImageFrame contained_frame(
    double source_width, double source_height, double box_width = 160.0, double box_height = 112.0);

/// A damage marker's dot: 18 x 18, centred on the marked point but kept inside the displayed photo.
struct DotPlacement
{
    double left = 0.0;
    double top = 0.0;
    std::string color;
    std::string tooltip;
};
[[nodiscard]] DotPlacement marker_dot_placement(
    const business::vistrel::MarkerEntry& marker, const ImageFrame& frame, const velto::VeltoPalette& palette);

} // namespace vistrel_view

} // namespace qor::ui
