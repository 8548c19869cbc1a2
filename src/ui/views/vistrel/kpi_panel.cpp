#include "ui/views/vistrel/kpi_panel.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace qor::ui::vistrel_parts {

KpiPanel::KpiPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
{
    m_box = column_box("kpis_holder", 0, m_holder);
}

QWidget* KpiPanel::widget() const
{
    return m_box;
}

void KpiPanel::render(const std::vector<InspectedEquipment>& equipment)
{
    const VeltoPalette& palette = m_basics.palette;
    std::int64_t inspections = 0;
    std::int64_t captures = 0;
    std::int64_t damages = 0;
    std::int64_t scores = 0;
    for (const auto& item : equipment) {
        inspections += item.inspection_count;
        captures += item.capture_count;
        damages += item.unresolved_damage_count;
        scores += item.latest_score;
    }
    const std::string average = equipment.empty()
        ? std::string("0")
        : whole(static_cast<double>(scores) / static_cast<double>(equipment.size()));
    velto::ResponsiveRow* row = fresh_row(m_holder, "kpis_row", 10);
    const auto add = [row](velto::VeltoCard* card) { row->add(card, card->col()); };
    add(kpi_card(m_basics, "SMARTPHONE_ROUNDED", "Equipos", std::to_string(equipment.size()), palette.accent));
    add(kpi_card(m_basics, "SHIELD_ROUNDED", "Inspecciones", std::to_string(inspections), palette.info));
    add(kpi_card(m_basics, "PHOTO_LIBRARY_ROUNDED", "Evidencias", std::to_string(captures), palette.success));
    add(kpi_card(m_basics, "WARNING_AMBER_ROUNDED", "Daños activos", std::to_string(damages), palette.warning));
    add(kpi_card(m_basics, "SPEED_ROUNDED", "Condición media", average + "%", palette.accent));
}

} // namespace qor::ui::vistrel_parts
