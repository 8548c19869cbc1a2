/*
 * Lists the damage markers of one inspection as read-only cards in a titled section. The
 * constructor makes the box and its layout, section wraps the box once, and render can then be
 * called again for each newly shown inspection. The panel keeps no markers: what render receives
 * is turned into widgets and not stored.
 */
#include "ui/views/vistrel/damage_map_panel.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/layouts.hpp"

namespace qor::ui::vistrel_parts {

DamageMapPanel::DamageMapPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
{
    // column_box fills m_markers as well as returning the box. It is called in the body because
    // m_markers, declared after m_box, would otherwise be reset to nullptr by its own initializer.
    m_box = column_box("markers_holder", 8, m_markers);
}

QWidget* DamageMapPanel::section()
{
    const VeltoPalette& palette = m_basics.palette;
    return titled_section(m_basics,
        "MY_LOCATION_ROUNDED",
        palette.warning,
        "Mapa de daños",
        "Marcas registradas desde el teléfono principal",
        velto::velto_badge(QStringLiteral("SOLO LECTURA"), palette, palette.warning),
        m_box);
}

// Cards follow the order of the list, resolved markers included. An empty list leaves a single
// line saying that no damage was recorded, and the loop then adds nothing.
void DamageMapPanel::render(const std::vector<MarkerEntry>& markers)
{
    velto::clear_layout(m_markers);
    if (markers.empty()) {
        m_markers->addWidget(styled(
            QStringLiteral("No se registraron daños en esta inspección."), 11, false, m_basics.palette.text_muted));
    }
    for (const MarkerEntry& marker : markers) {
        m_markers->addWidget(marker_card(marker));
    }
}

// Follows the same rules as VistrelState::marker_card in cards.cpp, with palette and motion taken
// from m_basics; keep the two alike.
velto::VeltoCard* DamageMapPanel::marker_card(const MarkerEntry& marker) const
{
    const VeltoPalette& palette = m_basics.palette;
    // Normalized once, so that the colour and the badge below cannot disagree: an empty severity
    // becomes MEDIUM and "low" becomes "LOW".
    const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
    const std::string color = severity_color(severity, palette);
    QString label = source_text(damage_label(marker.type));
    // Unknown types keep their card and gain a suffix, so older records remain visible.
    if (std::ranges::find(business::DAMAGE_TYPES, text::upper(marker.type)) == business::DAMAGE_TYPES.end()) {
        label += source_text(QStringLiteral(" · legado"));
    }
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(velto::velto_icon("BUILD_CIRCLE_ROUNDED", color, palette, 16, 36));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = card_data(label, "vistrel_title");
    title->setObjectName(QStringLiteral("marker_label"));
    texts->addWidget(title);
    // Positions are stored relative to the picture, not in pixels; 0.5 and 0.75 read "50%, 75%".
    auto* position = card_data(source_text(angle_label(marker.angle)) + source_text(QStringLiteral(" · posición "))
            + qs(whole(marker.x * 100) + "%, " + whole(marker.y * 100) + "%"),
        "vistrel_caption");
    position->setObjectName(QStringLiteral("marker_position"));
    texts->addWidget(position);
    // The fixed sentence stands in for an empty note, so the row keeps its third line.
    auto* note = marker.note.empty() ? card_label(QStringLiteral("Sin observación adicional"), "vistrel_note")
                                     : card_data(qs(marker.note), "vistrel_note");
    note->setWordWrap(true);
    texts->addWidget(note);
    row->addLayout(texts, 1);
    row->addWidget(velto::velto_badge(source_text(severity_label(severity)), palette, color));
    row->addWidget(marker.resolved ? velto::velto_badge(QStringLiteral("RESUELTO"), palette, palette.success)
                                   : velto::velto_badge(QStringLiteral("ACTIVO"), palette, color));
    velto::CardOptions card;
    card.padding = 9;
    card.radius = velto::VeltoRadii::SMALL;
    card.motion = m_basics.motion;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("marker_card"));
    return result;
}

} // namespace qor::ui::vistrel_parts
