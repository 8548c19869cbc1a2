#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/views/vistrel/photo_cards.hpp"
#include "ui/views/vistrel/viewer_parts_internal.hpp"

class QComboBox;

namespace qor::ui::vistrel_parts {

/// The evidence of the eight views beside the inspections' history and its picker. A history card
/// clicked goes to `pick`. UI thread.
class EvidencePanel
{
public:
    using Pick = std::function<void(const std::string& inspection_id)>;

    EvidencePanel(ViewerBasics basics, std::shared_ptr<PhotoCards> photos);
    EvidencePanel(const EvidencePanel&) = delete;
    EvidencePanel& operator=(const EvidencePanel&) = delete;

    /// The views and the history side by side, made once.
    [[nodiscard]] QWidget* row();
    [[nodiscard]] QComboBox* inspection() const;
    /// A card per view of `detail`, with its photo and damage dots where it has one.
    void render_angles(const InspectionDetail& detail);
    /// A card per inspection, the chosen one marked.
    void render_history(const std::vector<InspectionSummary>& history, const Pick& pick);

private:
    [[nodiscard]] velto::VeltoCard* capture_card(
        const std::string& angle, const std::optional<CaptureEntry>& capture, const std::vector<MarkerEntry>& markers);
    [[nodiscard]] velto::VeltoCard* history_card(const InspectionSummary& summary, const Pick& pick);

    ViewerBasics m_basics;
    std::shared_ptr<PhotoCards> m_photos;
    QComboBox* m_inspection = nullptr;
    QWidget* m_angles_box = nullptr;
    QVBoxLayout* m_angles = nullptr;
    QWidget* m_history_box = nullptr;
    QVBoxLayout* m_history = nullptr;
};

} // namespace qor::ui::vistrel_parts
