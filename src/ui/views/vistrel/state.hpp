#pragma once

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/data_text.hpp"
#include "ui/velto/icons.hpp"
#include "ui/views/vistrel/loading.hpp"
#include "ui/views/vistrel/photos.hpp"
#include "ui/views/vistrel/vistrel_view.hpp"
#include "ui/worker.hpp"

/// The viewer's state and its builders, one file per part: loads (state.cpp), cards (cards.cpp), photos
/// (photo_cards.cpp), the detail (detail.cpp), the panels around it (panels.cpp). UI thread.
namespace qor::ui::vistrel_parts {

using vistrel_view::angle_label;
using vistrel_view::contained_frame;
using vistrel_view::damage_label;
using vistrel_view::date_label;
using vistrel_view::DotPlacement;
using vistrel_view::ImageFrame;
using vistrel_view::marker_dot_placement;
using vistrel_view::phase_label;
using vistrel_view::severity_color;
using vistrel_view::severity_label;

/// A Spanish text, translated, in a colour, `size` pixels, bold or regular.
[[nodiscard]] QLabel* styled(const QString& spanish, int size, bool bold, const std::string& color);
/// A label showing data (names, figures) as given.
[[nodiscard]] QLabel* data_label(const QString& text, int size, bool bold, const std::string& color);
/// The texts the viewer makes in numbers (a card per view, marker, inspection and tile) take the look of
/// their `role` from the screen's sheet (vistrel_rules) instead of a sheet each: "vistrel_value" (figures),
/// "vistrel_caption", "vistrel_note", "vistrel_title", "vistrel_phase", "vistrel_score", "vistrel_mini_phase".
/// A Spanish text, translated.
[[nodiscard]] QLabel* card_label(const QString& spanish, std::string_view role);
/// Data shown as given.
[[nodiscard]] QLabel* card_data(const QString& text, std::string_view role);
[[nodiscard]] QString tr(const char* spanish);
/// A date as shown; only the words for a missing one are translated.
[[nodiscard]] QString shown_date(const std::optional<DateTime>& value);
[[nodiscard]] std::string whole(double value);

struct VistrelState : std::enable_shared_from_this<VistrelState>
{
    Page* page = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::shared_ptr<const VistrelService> service;
    std::shared_ptr<PictureCache> pictures = std::make_shared<PictureCache>();
    VistrelOptions options;
    LoadSequence loads;
    QPointer<QWidget> root;

    // Screen state.
    std::vector<InspectedEquipment> equipment;
    std::vector<InspectionSummary> history;
    std::optional<InspectionDetail> detail;
    std::optional<std::string> selected_equipment_id;
    bool active = true;
    std::function<void()> unsubscribe;
    /// Set while the drop-downs are filled by a load, so that their change handlers stay quiet.
    bool filling = false;

    QLineEdit* search = nullptr;
    QComboBox* phase_filter = nullptr;
    QComboBox* status_filter = nullptr;
    QComboBox* equipment_box = nullptr;
    QComboBox* inspection_box = nullptr;
    QComboBox* baseline_box = nullptr;
    QComboBox* current_box = nullptr;
    QVBoxLayout* kpis_holder = nullptr;
    QVBoxLayout* equipment_meta = nullptr;
    QHBoxLayout* status_badge = nullptr;
    QLabel* score_text = nullptr;
    QLabel* progress_text = nullptr;
    QVBoxLayout* angles_holder = nullptr;
    QVBoxLayout* markers_holder = nullptr;
    QVBoxLayout* history_holder = nullptr;
    QVBoxLayout* comparison_holder = nullptr;
    QWidget* detail_panel = nullptr;
    QVBoxLayout* empty_panel = nullptr;
    QWidget* empty_box = nullptr;

    // Loads.
    void notify(const QString& message, const std::string& color = {}) const;
    [[nodiscard]] static std::optional<std::string> value_of(const QComboBox* box);
    void start(Request request);
    static Request at_stage(Stage stage);
    void apply_filters();
    void equipment_changed();
    void select_inspection(const std::optional<std::string>& inspection_id);
    void render_comparison_request();
    static void fill(QComboBox* box,
        const std::vector<std::pair<std::string, std::string>>& choices,
        const std::optional<std::string>& value);
    void apply(const Loaded& loaded);
    void data_changed(const std::set<std::string>& record_types);
    void cleanup();
    // Cards.
    velto::VeltoCard* kpi_card(
        std::string_view icon, const char* label, const std::string& value, const std::string& color);
    void render_kpis();
    void render_empty(const char* message);
    velto::VeltoCard* capture_card(
        const std::string& angle, const std::optional<CaptureEntry>& capture, const std::vector<MarkerEntry>& markers);
    velto::VeltoCard* marker_card(const MarkerEntry& marker);
    velto::VeltoCard* history_card(const InspectionSummary& summary);
    // Photos.
    QWidget* photo_with_dots(
        const CaptureEntry& capture, const std::vector<MarkerEntry>& markers, const std::string& angle);
    QWidget* mini_capture(
        const std::optional<CaptureEntry>& capture, const std::string& phase, const std::string& angle);
    void show_image(QWidget* trigger, const CaptureEntry& capture, const std::string& angle);
    void open_zoom(const QImage& image, const CaptureEntry& capture, const std::string& angle);
    // Detail.
    void render_detail();
    void render_comparison(const ComparisonOutcome& outcome);
    void export_report(QWidget* trigger);
};

// The panels around the detail (panels.cpp).

/// The summary card: the inspection's facts, its condition score, its status and the report export.
[[nodiscard]] QWidget* summary_card(VistrelState& state, QWidget* meta_box, QWidget* badge_box, QWidget* root);
/// The evidence of the eight views beside the inspections' history.
[[nodiscard]] QWidget* evidence_row(VistrelState& state, QWidget* angles_box, QWidget* history_box);
/// A titled card of the detail: an icon, a title over a hint, something beside them, then the body.
[[nodiscard]] QWidget* titled_section(const VistrelState& state,
    std::string_view icon,
    const std::string& color,
    const char* title,
    const char* subtitle,
    QWidget* extra,
    QWidget* body);
/// The comparison's two phase pickers.
[[nodiscard]] QWidget* phase_pickers(VistrelState& state);
[[nodiscard]] QHBoxLayout* viewer_header(const VeltoPalette& palette);
/// The filters: the search field, the phase and the status.
[[nodiscard]] QWidget* filters_card(VistrelState& state, QWidget* search_field);
/// The synchronised repair to look at and the refresh button.
[[nodiscard]] QWidget* selector_card(VistrelState& state, QWidget* root);
/// The filters' controls: the search field (returned, the edit kept in the state), the phase and the status.
[[nodiscard]] QWidget* make_filters(VistrelState& state);
/// What the controls do: the drop-downs report only the user's changes, not those a load makes.
void connect_controls(VistrelState* s, QWidget* root);

/// The rules the screen adds to its style sheet: the card texts' roles, the damage dots on the photos and
/// the history's rails, drawn by the properties set on them.
[[nodiscard]] QString vistrel_rules(const VeltoPalette& palette);

} // namespace qor::ui::vistrel_parts
