#include "ui/views/vistrel/filters_panel.hpp"

#include <QComboBox>
#include <QLineEdit>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::vistrel_parts {

FiltersPanel::FiltersPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
{
    velto::TextFieldTexts search_texts;
    search_texts.label = QStringLiteral("Buscar equipo escaneado");
    search_texts.hint = QStringLiteral("Cliente, teléfono, marca, modelo o serie");
    m_search_field = velto::make_text_field(search_texts);
    m_search_field->setObjectName(QStringLiteral("search"));
    m_search = velto::text_field_edit(m_search_field);
    m_search->setObjectName(QStringLiteral("search_edit"));
    m_search->addAction(velto::make_icon("SEARCH_ROUNDED", velto::to_qcolor(m_basics.palette.text_muted), 18),
        QLineEdit::LeadingPosition);
    std::vector<velto::DropdownOption> phases { { QStringLiteral("ALL"), QStringLiteral("Todas") } };
    for (const std::string_view phase : business::INSPECTION_TYPES) {
        phases.push_back({ qs(std::string(phase)), qs(phase_label(phase)) });
    }
    m_phase = velto::make_dropdown(phases);
    m_phase->setObjectName(QStringLiteral("phase_filter"));
    m_status = velto::make_dropdown({ { QStringLiteral("ALL"), QStringLiteral("Todos") },
        { QStringLiteral("COMPLETE"), QStringLiteral("Completas") },
        { QStringLiteral("DRAFT"), QStringLiteral("En progreso") } });
    m_status->setObjectName(QStringLiteral("status_filter"));
}

QWidget* FiltersPanel::card()
{
    const VeltoPalette& palette = m_basics.palette;
    auto* filters = new velto::ResponsiveRow(10);
    filters->add(m_search_field, velto::ColumnSpans { { "sm", 12 }, { "md", 6 } });
    filters->add(labelled(QStringLiteral("Fase"), m_phase), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    filters->add(labelled(QStringLiteral("Estado"), m_status), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    velto::CardOptions filter_card;
    filter_card.padding = 10;
    filter_card.radius = velto::VeltoRadii::MEDIUM;
    filter_card.motion = m_basics.motion;
    filter_card.bgcolor = palette.surface_high;
    return velto::velto_card(filters, palette, filter_card);
}

QLineEdit* FiltersPanel::search() const
{
    return m_search;
}

QComboBox* FiltersPanel::phase() const
{
    return m_phase;
}

QComboBox* FiltersPanel::status() const
{
    return m_status;
}

} // namespace qor::ui::vistrel_parts
