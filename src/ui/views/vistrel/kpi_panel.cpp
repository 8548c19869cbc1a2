#include "ui/views/vistrel/kpi_panel.hpp"

#include <QLabel>

#include <algorithm>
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
    const std::string values[] = {
        std::to_string(equipment.size()),
        std::to_string(inspections),
        std::to_string(captures),
        std::to_string(damages),
        average + "%",
    };
    if (m_values.empty() || std::ranges::any_of(m_values, [](const auto& label) { return label.isNull(); })) {
        build(values);
        return;
    }
    // The tiles stay: a filter's change only moves their figures.
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        m_values[i]->setText(qs(values[i]));
    }
}

void KpiPanel::build(const std::string (&values)[5])
{
    const VeltoPalette& palette = m_basics.palette;
    velto::ResponsiveRow* row = fresh_row(m_holder, "kpis_row", 10);
    m_values.clear();
    const auto add = [this, row](velto::VeltoCard* card) {
        row->add(card, card->col());
        m_values.push_back(card->findChild<QLabel*>(QStringLiteral("kpi_value")));
    };
    add(kpi_card(m_basics, "SMARTPHONE_ROUNDED", "Equipos", values[0], palette.accent));
    add(kpi_card(m_basics, "SHIELD_ROUNDED", "Inspecciones", values[1], palette.info));
    add(kpi_card(m_basics, "PHOTO_LIBRARY_ROUNDED", "Evidencias", values[2], palette.success));
    add(kpi_card(m_basics, "WARNING_AMBER_ROUNDED", "Daños activos", values[3], palette.warning));
    add(kpi_card(m_basics, "SPEED_ROUNDED", "Condición media", values[4], palette.accent));
}

} // namespace qor::ui::vistrel_parts
