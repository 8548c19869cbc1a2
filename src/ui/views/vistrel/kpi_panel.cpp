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
    if (m_tiles.empty() || std::ranges::any_of(m_tiles, [](const Tile& tile) {
            return tile.value.isNull() || tile.caption.isNull();
        })) {
        build(values);
        return;
    }
    // The tiles stay: a load only moves their figures, and says their captions in the language of now.
    for (std::size_t i = 0; i < m_tiles.size(); ++i) {
        m_tiles[i].value->setText(qs(values[i]));
        m_tiles[i].caption->setText(tr(m_tiles[i].spanish));
    }
}

void KpiPanel::build(const std::string (&values)[5])
{
    const VeltoPalette& palette = m_basics.palette;
    velto::ResponsiveRow* row = fresh_row(m_holder, "kpis_row", 10);
    m_tiles.clear();
    const auto add = [this, row, &values](
                         std::string_view icon, const char* spanish, std::size_t at, const std::string& color) {
        velto::VeltoCard* card = kpi_card(m_basics, icon, spanish, values[at], color);
        row->add(card, card->col());
        m_tiles.push_back(Tile { card->findChild<QLabel*>(QStringLiteral("kpi_value")),
            card->findChild<QLabel*>(QStringLiteral("kpi_caption")),
            spanish });
    };
    add("SMARTPHONE_ROUNDED", "Equipos", 0, palette.accent);
    add("SHIELD_ROUNDED", "Inspecciones", 1, palette.info);
    add("PHOTO_LIBRARY_ROUNDED", "Evidencias", 2, palette.success);
    add("WARNING_AMBER_ROUNDED", "Daños activos", 3, palette.warning);
    add("SPEED_ROUNDED", "Condición media", 4, palette.accent);
}

} // namespace qor::ui::vistrel_parts
