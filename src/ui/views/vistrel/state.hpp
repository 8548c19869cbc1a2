#pragma once

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/page.hpp"
#include "ui/views/vistrel/comparison_panel.hpp"
#include "ui/views/vistrel/damage_map_panel.hpp"
#include "ui/views/vistrel/empty_panel.hpp"
#include "ui/views/vistrel/evidence_panel.hpp"
#include "ui/views/vistrel/filters_panel.hpp"
#include "ui/views/vistrel/kpi_panel.hpp"
#include "ui/views/vistrel/loading.hpp"
#include "ui/views/vistrel/photo_cards.hpp"
#include "ui/views/vistrel/selector_panel.hpp"
#include "ui/views/vistrel/summary_panel.hpp"
#include "ui/views/vistrel/viewer_parts_internal.hpp"
#include "ui/views/vistrel/vistrel_options.hpp"
#include "ui/worker.hpp"

class QComboBox;

/// The viewer: its loads and what they show, through the panels it composes. UI thread.
namespace qor::ui::vistrel_parts {

class VistrelState : public std::enable_shared_from_this<VistrelState>
{
public:
    /// Makes the panels over `basics.root`, which the caller lays out.
    VistrelState(ViewerBasics basics, std::shared_ptr<const VistrelService> service, VistrelOptions options);
    VistrelState(const VistrelState&) = delete;
    VistrelState& operator=(const VistrelState&) = delete;

    /// Lays the panels out on the screen's root and connects what the controls do; their handlers live
    /// as long as the root.
    void build();
    void apply_filters();
    /// The phone's pushes: the listed repairs are read again, a little later, when one of them changed.
    void data_changed(const std::set<std::string>& record_types);
    /// Stops the loads and the pushes for good (the page leaves the screen).
    void cleanup();
    /// Makes every running load stale (the screen went).
    void invalidate();
    void render_kpis();
    void render_detail();
    [[nodiscard]] const VistrelOptions& options() const;
    /// Keeps the end of the phone's subscription, called by `cleanup`.
    void set_unsubscribe(std::function<void()> unsubscribe);

private:
    void connect_controls();
    [[nodiscard]] QWidget* detail_panel();
    void start(Request request);
    static Request at_stage(Stage stage);
    void equipment_changed();
    void select_inspection(const std::optional<std::string>& inspection_id);
    void render_comparison_request();
    static void fill(QComboBox* box,
        const std::vector<std::pair<std::string, std::string>>& choices,
        const std::optional<std::string>& value);
    void apply(const Loaded& loaded);
    void export_report(QWidget* trigger);

    ViewerBasics m_basics;
    std::shared_ptr<const VistrelService> m_service;
    VistrelOptions m_options;
    LoadSequence m_loads;

    std::vector<InspectedEquipment> m_equipment;
    std::vector<InspectionSummary> m_history;
    std::optional<InspectionDetail> m_detail;
    std::optional<std::string> m_selected_equipment_id;
    bool m_active = true;
    std::function<void()> m_unsubscribe;
    /// Set while the drop-downs are filled by a load, so that their change handlers stay quiet.
    bool m_filling = false;

    std::shared_ptr<PhotoCards> m_photos;
    FiltersPanel m_filters;
    SelectorPanel m_selector;
    EvidencePanel m_evidence;
    ComparisonPanel m_comparison;
    SummaryPanel m_summary;
    KpiPanel m_kpis;
    DamageMapPanel m_damage_map;
    EmptyPanel m_empty;
    QWidget* m_detail_panel = nullptr;
};

} // namespace qor::ui::vistrel_parts
