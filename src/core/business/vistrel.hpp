#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/time.hpp"

/// The inspection vocabulary that the desktop shares with the phone's device-condition inspections, and
/// the read-only service over the inspections the phone synchronised: summaries, lists, the comparison of
/// two phases and the A4 report.
namespace qor::business {

/// The phases of an inspection, in the order the viewer offers them.
inline constexpr std::array<std::string_view, 3> INSPECTION_TYPES { "ENTRY", "DELIVERY", "CLAIM" };

/// The angles an inspection photographs, in the order every list of angles is shown.
inline constexpr std::array<std::string_view, 8> CAPTURE_ANGLES {
    "FRONT",
    "BACK",
    "LEFT",
    "RIGHT",
    "TOP",
    "BOTTOM",
    "CAMERAS",
    "CHARGING_PORT",
};

inline constexpr std::array<std::string_view, 3> SEVERITIES { "LOW", "MEDIUM", "HIGH" };

inline constexpr std::array<std::string_view, 10> DAMAGE_TYPES {
    "CRACK",
    "IMPACT",
    "SCRATCH",
    "STAIN",
    "MOISTURE",
    "MISSING_PART",
    "MISSING_SCREW",
    "PREVIOUS_REPAIR",
    "VISIBLE_ADHESIVE",
    "BENT_FRAME",
};

/// Inspection statuses: being captured, and finished on the phone.
inline constexpr std::string_view INSPECTION_DRAFT = "DRAFT";
inline constexpr std::string_view INSPECTION_COMPLETE = "COMPLETE";

/// The viewer's records and service (apart from the workshop board's own inspection summary).
namespace vistrel {

inline constexpr std::string_view MSG_INSPECTION_UNAVAILABLE = "La inspección no está disponible en este dispositivo.";
inline constexpr std::string_view MSG_COMPARE_NEEDS_BOTH =
    "Se necesitan ambas inspecciones sincronizadas para comparar.";

/// One inspection as the viewer sees it.
struct InspectionSummary
{
    std::string id;
    std::string equipment_id;
    std::string phase;
    std::string status;
    std::int64_t score = 0;
    std::vector<std::string> captured_angles;
    std::vector<std::string> missing_angles;
    std::int64_t unresolved_damage_count = 0;
    std::optional<DateTime> updated_at;
    std::optional<DateTime> created_at;
    std::optional<DateTime> completed_at;
    std::int64_t total_damage_count = 0;

    bool operator==(const InspectionSummary&) const = default;
};

/// One repair device with usable inspections, as the viewer's device list shows it.
struct InspectedEquipment
{
    std::string id;
    std::string customer_name;
    std::string phone;
    std::string brand;
    std::string model;
    std::string serial;
    std::int64_t inspection_count = 0;
    std::int64_t capture_count = 0;
    std::int64_t unresolved_damage_count = 0;
    std::int64_t latest_score = 0;
    std::string latest_phase;
    std::string latest_status;
    std::optional<DateTime> updated_at;

    /// "<customer or Sin cliente> · <brand model, or Equipo>".
    [[nodiscard]] std::string label() const;
    bool operator==(const InspectedEquipment&) const = default;
};

struct ViewerMetrics
{
    std::int64_t equipment_count = 0;
    std::int64_t inspection_count = 0;
    std::int64_t capture_count = 0;
    std::int64_t unresolved_damage_count = 0;
    std::int64_t average_score = 0;
};

struct CaptureEntry
{
    std::string id;
    std::string angle;
    std::string path;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<DateTime> captured_at;
    double quality = 0.0;
    double brightness = 0.0;
    double sharpness = 0.0;
    double stability = 0.0;
    double framing = 0.0;
    std::string sha256;
};

struct MarkerEntry
{
    std::string id;
    std::string angle;
    std::string type;
    std::string severity;
    double x = 0.0;
    double y = 0.0;
    std::string note;
    bool resolved = false;
};

struct InspectionDetail
{
    InspectionSummary summary;
    std::string notes;
    std::vector<CaptureEntry> captures;
    std::vector<MarkerEntry> markers;
};

struct ComparisonResult
{
    std::string baseline_id;
    std::string current_id;
    std::int64_t new_damage_count = 0;
    std::int64_t resolved_damage_count = 0;
    std::int64_t unchanged_damage_count = 0;
    std::int64_t baseline_score = 0;
    std::int64_t current_score = 0;
    std::int64_t score_change = 0;
};

/// A stored quality measure (a fraction 0..1 or a percentage 0..100, as a number or a text) as a
/// percentage held in 0..100; anything that is not a number is 0.
[[nodiscard]] double normalize_quality_percent(const persistence::Value& value);

/// The Spanish name of an angle code written exactly as stored ("CAMERAS" is "Cámaras"); nullopt for any
/// other text. The report and the viewer share these names and differ only in what they show without one.
[[nodiscard]] std::optional<std::string> angle_name(std::string_view code);
/// The Spanish name of a damage code written exactly as stored ("SCRATCH" is "Rayón"); nullopt otherwise.
[[nodiscard]] std::optional<std::string> damage_name(std::string_view code);
/// The display label of an angle code for the report ("Sin vista" for none; unknown codes title-cased).
[[nodiscard]] std::string report_angle_label(std::string_view value);
/// The display label of a damage code for the report ("Daño" for none; unknown codes title-cased).
[[nodiscard]] std::string report_damage_label(std::string_view value);
/// Each letter that starts the text or follows a non-letter upper-cased, every other letter lower-cased.
[[nodiscard]] std::string title_case(std::string_view text);

/// The report's file name for a phase at a local time: "vistrel-<phase>-YYYYmmdd-HHMMSS.pdf", the phase
/// lower-cased and kept to [a-z0-9_-] so that it can never leave the reports folder.
[[nodiscard]] std::string report_file_name(std::string_view phase, DateTime local_time);

/// Reads the inspections the phone synchronised. Only reads; one session per query, closed on every path.
class VistrelService
{
public:
    explicit VistrelService(persistence::SessionFactory session_factory);

    [[nodiscard]] std::vector<InspectedEquipment> list_inspected_equipment(std::string_view search = {},
        const std::optional<std::string>& phase = std::nullopt,
        const std::optional<std::string>& status = std::nullopt) const;
    [[nodiscard]] ViewerMetrics viewer_metrics(std::string_view search = {},
        const std::optional<std::string>& phase = std::nullopt,
        const std::optional<std::string>& status = std::nullopt) const;
    [[nodiscard]] std::vector<InspectionSummary> inspection_history(const std::string& equipment_id,
        const std::optional<std::string>& phase = std::nullopt,
        const std::optional<std::string>& status = std::nullopt) const;
    [[nodiscard]] std::optional<InspectionSummary> latest_for_equipment(
        const std::string& equipment_id, const std::optional<std::string>& phase = std::nullopt) const;
    /// The latest usable inspection's status, or "NOT_SCANNED".
    [[nodiscard]] std::string status_for_equipment(const std::string& equipment_id) const;
    /// Throws ValueError(MSG_INSPECTION_UNAVAILABLE) for a missing, deleted or capture-less inspection.
    [[nodiscard]] InspectionDetail inspection_detail(const std::string& inspection_id) const;
    /// Throws ValueError(MSG_COMPARE_NEEDS_BOTH) when a phase has no usable inspection.
    [[nodiscard]] ComparisonResult compare(const std::string& equipment_id,
        std::string_view baseline = "ENTRY",
        std::string_view current = "DELIVERY") const;
    /// Writes the A4 report of one inspection and returns its absolute path. Without a destination it
    /// lands in the data directory's "reports" folder. Pages are written one at a time.
    std::filesystem::path export_pdf(
        const std::string& inspection_id, const std::optional<std::filesystem::path>& destination = std::nullopt) const;

    [[nodiscard]] static bool has_capture(const persistence::VisualInspectionDB& inspection);
    [[nodiscard]] static bool matches_phase_status(const persistence::VisualInspectionDB& inspection,
        const std::optional<std::string>& phase,
        const std::optional<std::string>& status);
    [[nodiscard]] static InspectionSummary summary(const persistence::VisualInspectionDB& row);

private:
    persistence::SessionFactory m_session_factory;
};

} // namespace vistrel

} // namespace qor::business
