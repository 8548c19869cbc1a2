#pragma once

#include <vector>

#include "ui/views/vistrel/viewer_parts_internal.hpp"

namespace qor::ui::vistrel_parts {

/// The damage map: a card per marker the phone recorded, read only. UI thread.
class DamageMapPanel
{
public:
    explicit DamageMapPanel(ViewerBasics basics);
    DamageMapPanel(const DamageMapPanel&) = delete;
    DamageMapPanel& operator=(const DamageMapPanel&) = delete;

    /// The titled section holding the markers, made once.
    [[nodiscard]] QWidget* section();
    void render(const std::vector<MarkerEntry>& markers);

private:
    [[nodiscard]] velto::VeltoCard* marker_card(const MarkerEntry& marker) const;

    ViewerBasics m_basics;
    QWidget* m_box = nullptr;
    QVBoxLayout* m_markers = nullptr;
};

} // namespace qor::ui::vistrel_parts
