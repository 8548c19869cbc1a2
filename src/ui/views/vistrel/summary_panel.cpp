/*
 * Builds the condition summary in two phases and then refills it in place. The constructor makes
 * the widgets whose content changes, `card` lays them out beside the export button, and `render`
 * rewrites those same widgets for each inspection. The score and progress labels are kept and
 * given new text, while the facts and the badge are cleared and built again. `card` has to place
 * the widgets before `render` has anything visible to update.
 */
#include "ui/views/vistrel/summary_panel.hpp"

#include <QPushButton>

#include <string>
#include <utility>

#include "ui/i18n.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/worker.hpp"

namespace qor::ui::vistrel_parts {

// The boxes and labels are made without a parent, so nothing in Qt owns them until `card` adds
// them to its layouts. The dash and the "Sin inspección seleccionada" text are what the card shows
// before the first `render`.
SummaryPanel::SummaryPanel(ViewerBasics basics)
    : m_basics(std::move(basics))
{
    const VeltoPalette& palette = m_basics.palette;
    m_meta_box = new QWidget;
    m_meta = new QVBoxLayout(m_meta_box);
    m_meta->setContentsMargins(0, 0, 0, 0);
    m_meta->setSpacing(4);
    m_badge_box = new QWidget;
    m_badge = new QHBoxLayout(m_badge_box);
    m_badge->setContentsMargins(0, 0, 0, 0);
    m_score = data_label(QStringLiteral("\u2014"), 36, true, palette.text);
    m_score->setObjectName(QStringLiteral("score_text"));
    m_progress = styled(QStringLiteral("Sin inspección seleccionada"), 11, false, palette.text_muted);
    m_progress->setObjectName(QStringLiteral("progress_text"));
    m_progress->setWordWrap(true);
}

// Meant to run once per panel: the member widgets can sit in only one layout tree, so a second
// call would pull them out of the first card.
QWidget* SummaryPanel::card(QObject* receiver, Export export_report)
{
    const VeltoPalette& palette = m_basics.palette;
    auto* summary_row = new velto::ResponsiveRow(12);
    summary_row->add(m_meta_box, velto::ColumnSpans { { "sm", 12 }, { "md", 7 } });
    auto* figures = new QWidget;
    auto* figures_row = new QHBoxLayout(figures);
    figures_row->setContentsMargins(0, 0, 0, 0);
    figures_row->setSpacing(14);
    auto* score_column = new QVBoxLayout;
    score_column->setSpacing(0);
    score_column->addWidget(styled(QStringLiteral("CONDICIÓN"), 9, false, palette.text_muted));
    score_column->addWidget(m_score);
    figures_row->addLayout(score_column);
    auto* status_column = new QVBoxLayout;
    status_column->setSpacing(6);
    status_column->addWidget(m_badge_box);
    status_column->addWidget(m_progress);
    figures_row->addLayout(status_column, 1);
    auto* export_button =
        velto::make_button(QStringLiteral("Exportar PDF"), velto::ButtonKind::Outlined, "PICTURE_AS_PDF_ROUNDED");
    export_button->setObjectName(QStringLiteral("export_pdf_button"));
    export_button->setIcon(velto::make_icon("PICTURE_AS_PDF_ROUNDED", velto::to_qcolor(palette.accent), 18));
    // The connection ends when either the button or `receiver` is destroyed, so the captured
    // button pointer is valid whenever the handler runs. The button is handed on as the trigger of
    // the export.
    QObject::connect(export_button,
        &QPushButton::clicked,
        receiver,
        guarded(*m_basics.page,
            [export_report = std::move(export_report), export_button] { export_report(export_button); }));
    figures_row->addWidget(export_button, 0, Qt::AlignVCenter);
    // The spans 7 and 5 add up to 12, so facts and figures share a line from md on, while 12 each
    // on sm stacks them.
    summary_row->add(figures, velto::ColumnSpans { { "sm", 12 }, { "md", 5 } });
    velto::CardOptions card_options;
    card_options.padding = 14;
    card_options.radius = velto::VeltoRadii::LARGE;
    card_options.motion = m_basics.motion;
    card_options.border_color = palette.accent;
    return velto::velto_card(summary_row, palette, card_options);
}

// A null `item` leaves the facts of the previous call standing; score, badge and progress are
// rewritten in either case.
void SummaryPanel::render(const InspectionSummary& summary, const InspectedEquipment* item)
{
    const VeltoPalette& palette = m_basics.palette;
    if (item != nullptr) {
        velto::clear_layout(m_meta);
        auto* label = velto::elided_label(qs(item->label()));
        label->setObjectName(QStringLiteral("equipment_label"));
        velto::set_text_look(label, palette.text, 16, 700);
        m_meta->addWidget(label);
        std::string meta = item->phone;
        if (!item->serial.empty()) {
            // The separator appears only after a phone: phone "555" with serial "A1" reads "555 ·
            // Serie A1", and without a phone just "Serie A1". With neither, the muted fallback
            // text below is used.
            meta += (meta.empty() ? "" : " · ") + source_text(QStringLiteral("Serie ")).toStdString() + item->serial;
        }
        auto* meta_label = meta.empty()
            ? styled(QStringLiteral("Sin teléfono ni número de serie"), 10, false, palette.text_muted)
            : data_label(qs(meta), 10, false, palette.text_muted);
        meta_label->setObjectName(QStringLiteral("equipment_meta_line"));
        m_meta->addWidget(meta_label);
    }
    m_score->setText(qs(std::to_string(summary.score) + "%"));
    // Both limits are inclusive: 80 takes the success colour, 79 and 55 the warning colour, 54 the
    // danger colour.
    const std::string score_color = summary.score >= 80 ? palette.success
        : summary.score >= 55                           ? palette.warning
                                                        : palette.danger;
    velto::set_text_look(m_score, score_color, 36, 700);
    m_score->setProperty("score_color", qs(score_color));
    // Clearing removes the old badge together with its trailing stretch; without it each render
    // would append another badge. The stretch is added again to keep the badge at the left edge.
    velto::clear_layout(m_badge);
    const bool complete = summary.status == business::INSPECTION_COMPLETE;
    m_badge->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                                : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
    m_badge->addStretch(1);
    // Only the fixed words go through `tr`; the counts and the date are joined outside it, so the
    // translated keys stay constant. The 8 is part of the text, not counted from the data.
    m_progress->setText(QString::number(summary.captured_angles.size()) + tr("/8 vistas · ")
        + QString::number(summary.unresolved_damage_count) + tr(" daños activos · ") + shown_date(summary.updated_at));
}

} // namespace qor::ui::vistrel_parts
