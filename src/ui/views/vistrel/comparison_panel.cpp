/*
 * Shows two phases of a repair against each other: tiles with the change in figures, then a card
 * per view with both photos side by side. The constructor makes the two pickers and the holder,
 * section wraps them in a titled block, and render refills the holder from a finished
 * ComparisonOutcome. The panel neither compares nor reacts to the pickers; it hands them out
 * through baseline and current for others to read. Photos are drawn by the shared PhotoCards.
 */
#include "ui/views/vistrel/comparison_panel.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ui/i18n.hpp"
#include "ui/velto/layouts.hpp"

namespace qor::ui::vistrel_parts {

ComparisonPanel::ComparisonPanel(ViewerBasics basics, std::shared_ptr<PhotoCards> photos)
    : m_basics(std::move(basics))
    , m_photos(std::move(photos))
    , m_baseline(viewer_combo("baseline"))
    , m_current(viewer_combo("current"))
{
    // column_box also sets m_holder, so this has to stay in the body. m_holder is declared after
    // m_box, and its nullptr initializer would run after an m_box entry in the list above and wipe
    // the layout pointer.
    m_box = column_box("comparison_holder", 10, m_holder);
}

// Wraps the existing pickers and box in new widgets. A Qt widget has one parent, so a second call
// would pull them out of the first section.
QWidget* ComparisonPanel::section()
{
    auto* pickers = new QWidget;
    auto* row = new QHBoxLayout(pickers);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(labelled(QStringLiteral("Comparar desde"), m_baseline, 150));
    row->addWidget(labelled(QStringLiteral("Contra"), m_current, 150));
    return titled_section(m_basics,
        "COMPARE_ROUNDED",
        m_basics.palette.accent,
        "Comparación de condición",
        "Entrada, entrega o reclamación",
        pickers,
        m_box);
}

QComboBox* ComparisonPanel::baseline() const
{
    return m_baseline;
}

QComboBox* ComparisonPanel::current() const
{
    return m_current;
}

// Replaces whatever the holder showed before. A message in the outcome means there is no
// comparison, so the result and both sides are read only when it is absent.
void ComparisonPanel::render(const ComparisonOutcome& outcome)
{
    const VeltoPalette& palette = m_basics.palette;
    velto::clear_layout(m_holder);
    if (outcome.message) {
        auto* message = data_label(source_text(*outcome.message),
            11,
            false,
            outcome.message_color == "warning" ? palette.warning : palette.text_muted);
        message->setObjectName(QStringLiteral("comparison_message"));
        message->setWordWrap(true);
        m_holder->addWidget(message);
        return;
    }
    const ComparisonResult& result = outcome.result;
    // No change counts as rising: 0 shows as "+0" in the success colour. The plus is added by
    // hand, while to_string brings the minus itself, so 7 gives "+7" and -12 gives "-12".
    const bool rising = result.score_change >= 0;
    auto* tiles = new velto::ResponsiveRow(8);
    tiles->setObjectName(QStringLiteral("comparison_tiles"));
    const auto add = [tiles](velto::VeltoCard* card) { tiles->add(card, card->col()); };
    add(kpi_card(m_basics,
        rising ? "TRENDING_UP_ROUNDED" : "TRENDING_DOWN_ROUNDED",
        "Cambio de condición",
        (rising ? "+" : "") + std::to_string(result.score_change),
        rising ? palette.success : palette.danger));
    add(kpi_card(
        m_basics, "ADD_LOCATION_ALT_ROUNDED", "Daños nuevos", std::to_string(result.new_damage_count), palette.danger));
    add(kpi_card(
        m_basics, "HEALING_ROUNDED", "Daños resueltos", std::to_string(result.resolved_damage_count), palette.success));
    add(kpi_card(m_basics, "LINK_ROUNDED", "Sin cambios", std::to_string(result.unchanged_damage_count), palette.info));
    m_holder->addWidget(tiles);
    // Indexes one side by view. When a side has two captures of the same angle, the later one in
    // the list wins.
    const auto by_angle = [](const InspectionDetail& side) {
        std::map<std::string, CaptureEntry> out;
        for (const CaptureEntry& capture : side.captures) {
            out[capture.angle] = capture;
        }
        return out;
    };
    const auto left = by_angle(outcome.baseline);
    const auto right = by_angle(outcome.current);
    auto* grid = new velto::ResponsiveRow(8);
    grid->setObjectName(QStringLiteral("comparison_grid"));
    // The fixed list of angles sets the order and the number of cards, so a view missing on both
    // sides still gets its card and a capture with an angle outside the list is not shown.
    for (const std::string_view code : business::CAPTURE_ANGLES) {
        const std::string angle(code);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(7);
        column->addWidget(card_data(source_text(angle_label(angle)), "vistrel_phase"));
        auto* pair = new QHBoxLayout;
        pair->setSpacing(8);
        const auto side = [&](const std::map<std::string, CaptureEntry>& captures) {
            const auto found = captures.find(angle);
            // The explicit optional gives both branches a common type. An empty one tells
            // mini_capture that this side has no photo of the view.
            return found == captures.end() ? std::nullopt : std::optional<CaptureEntry>(found->second);
        };
        pair->addWidget(m_photos->mini_capture(side(left), outcome.baseline.summary.phase, angle), 1);
        pair->addWidget(m_photos->mini_capture(side(right), outcome.current.summary.phase, angle), 1);
        column->addLayout(pair);
        velto::CardOptions card;
        card.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 6 } };
        card.padding = 9;
        card.radius = velto::VeltoRadii::MEDIUM;
        card.motion = m_basics.motion;
        card.bgcolor = palette.surface_high;
        auto* built = velto::velto_card(content, palette, card);
        grid->add(built, built->col());
    }
    m_holder->addWidget(grid);
}

} // namespace qor::ui::vistrel_parts
