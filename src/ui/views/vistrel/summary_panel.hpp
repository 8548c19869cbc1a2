#pragma once

#include <functional>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

/// The inspection's summary card: the repair's facts, the condition score, the status with the views and
/// damage counted, and the report export. UI thread.
class SummaryPanel
{
public:
    using Export = std::function<void(QWidget* trigger)>;

    explicit SummaryPanel(ViewerBasics basics);
    SummaryPanel(const SummaryPanel&) = delete;
    SummaryPanel& operator=(const SummaryPanel&) = delete;

    /// The card; its export button calls `export_report` while `receiver` lives.
    [[nodiscard]] QWidget* card(QObject* receiver, Export export_report);
    /// Shows `summary`, and the facts of `item` when it is listed.
    void render(const InspectionSummary& summary, const InspectedEquipment* item);

private:
    ViewerBasics m_basics;
    QWidget* m_meta_box = nullptr;
    QVBoxLayout* m_meta = nullptr;
    QWidget* m_badge_box = nullptr;
    QHBoxLayout* m_badge = nullptr;
    QLabel* m_score = nullptr;
    QLabel* m_progress = nullptr;
};

} // namespace qor::ui::vistrel_parts
