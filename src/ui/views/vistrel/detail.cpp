/*
 * Fills the detail side of the page from the loaded inspection, shows the comparison of two phases
 * and exports the report. render_detail is the entry for a selection: it either falls back to
 * render_empty or redraws header, score, views, markers and history from detail, equipment and
 * history. render_comparison depends only on the outcome it is given, plus palette and motion.
 * export_report takes the id from detail and hands run_action a work step and a step for its
 * outcome. The cards themselves come from the card methods of the same state.
 */
#include "ui/views/vistrel/state.hpp"

#include "ui/velto/data_text.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/looks.hpp"

namespace qor::ui::vistrel_parts {

// Redraws the whole panel from the current fields, so detail, equipment, history and the pickers
// must be set before the call. Without a loaded inspection only the empty notice is drawn.
void VistrelState::render_detail()
{
    if (!detail) {
        render_empty("Realiza Vistrel en el teléfono principal y sincroniza con esta computadora mediante Local Link.");
        return;
    }
    empty_box->hide();
    detail_panel->show();
    const InspectionSummary& summary = detail->summary;
    const auto item =
        std::ranges::find_if(equipment, [&](const auto& candidate) { return selected_equipment_id == candidate.id; });
    if (item != equipment.end()) {
        velto::clear_layout(equipment_meta);
        auto* label = velto::elided_label(qs(item->label()));
        label->setObjectName(QStringLiteral("equipment_label"));
        velto::set_text_look(label, palette.text, 16, 700);
        equipment_meta->addWidget(label);
        std::string meta = item->phone;
        if (!item->serial.empty()) {
            // The separator is added only when a phone comes before it: phone "555" with serial
            // "A1" gives "555 · Serie A1", and the serial alone gives "Serie A1".
            meta += (meta.empty() ? "" : " · ") + source_text(QStringLiteral("Serie ")).toStdString() + item->serial;
        }
        auto* meta_label = meta.empty()
            ? styled(QStringLiteral("Sin teléfono ni número de serie"), 10, false, palette.text_muted)
            : data_label(qs(meta), 10, false, palette.text_muted);
        meta_label->setObjectName(QStringLiteral("equipment_meta_line"));
        equipment_meta->addWidget(meta_label);
    }
    score_text->setText(qs(std::to_string(summary.score) + "%"));
    // Both limits are inclusive: 80 is already success, 79 and 55 are warning, 54 is danger.
    const std::string score_color = summary.score >= 80 ? palette.success
        : summary.score >= 55                           ? palette.warning
                                                        : palette.danger;
    velto::set_text_look(score_text, score_color, 36, 700);
    // Keeps the chosen colour readable on the label itself, next to the look set from it.
    score_text->setProperty("score_color", qs(score_color));
    velto::clear_layout(status_badge);
    const bool complete = summary.status == business::INSPECTION_COMPLETE;
    status_badge->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                                     : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
    status_badge->addStretch(1);
    // The 8 is part of the text and not taken from business::CAPTURE_ANGLES, so a change to that
    // list means changing this text and its translations too.
    progress_text->setText(QString::number(summary.captured_angles.size()) + tr("/8 vistas · ")
        + QString::number(summary.unresolved_damage_count) + tr(" daños activos · ") + shown_date(summary.updated_at));

    // One capture per view: a later entry for the same angle replaces the earlier one.
    std::map<std::string, CaptureEntry> captures;
    for (const CaptureEntry& capture : detail->captures) {
        captures[capture.angle] = capture;
    }
    velto::ResponsiveRow* angles = fresh_row(angles_holder, "angles_row", 10);
    // Goes through the fixed angles rather than the captures, so views without a photo get a
    // placeholder card and the order stays the same between inspections.
    for (const std::string_view code : business::CAPTURE_ANGLES) {
        const std::string angle(code);
        // Only this view's markers go to its card. A marker whose angle is not in the list gets no
        // dot, but still appears in the full marker list below.
        std::vector<MarkerEntry> markers;
        for (const MarkerEntry& marker : detail->markers) {
            if (marker.angle == angle) {
                markers.push_back(marker);
            }
        }
        const auto found = captures.find(angle);
        auto* card = capture_card(
            angle, found == captures.end() ? std::nullopt : std::optional<CaptureEntry>(found->second), markers);
        angles->add(card, card->col());
    }
    velto::clear_layout(markers_holder);
    if (detail->markers.empty()) {
        markers_holder->addWidget(
            styled(QStringLiteral("No se registraron daños en esta inspección."), 11, false, palette.text_muted));
    }
    for (const MarkerEntry& marker : detail->markers) {
        markers_holder->addWidget(marker_card(marker));
    }
    velto::clear_layout(history_holder);
    // history_card marks the open entry by the value of inspection_box, so the history has to be
    // redrawn when the selection changes.
    for (const InspectionSummary& entry : history) {
        history_holder->addWidget(history_card(entry));
    }
}

// Draws either the reason there is no comparison or the tiles and photo pairs, never both.
// ComparisonPanel::render in comparison_panel.cpp follows the same steps, so keep them in line.
void VistrelState::render_comparison(const ComparisonOutcome& outcome)
{
    velto::clear_layout(comparison_holder);
    if (outcome.message) {
        auto* message = data_label(source_text(*outcome.message),
            11,
            false,
            outcome.message_color == "warning" ? palette.warning : palette.text_muted);
        message->setObjectName(QStringLiteral("comparison_message"));
        message->setWordWrap(true);
        comparison_holder->addWidget(message);
        return;
    }
    const ComparisonResult& result = outcome.result;
    // Zero is treated as a rise and reads "+0". A negative change gets no added sign, since
    // to_string already writes the minus.
    const bool rising = result.score_change >= 0;
    auto* tiles = new velto::ResponsiveRow(8);
    tiles->setObjectName(QStringLiteral("comparison_tiles"));
    const auto add = [tiles](velto::VeltoCard* card) { tiles->add(card, card->col()); };
    add(kpi_card(rising ? "TRENDING_UP_ROUNDED" : "TRENDING_DOWN_ROUNDED",
        "Cambio de condición",
        (rising ? "+" : "") + std::to_string(result.score_change),
        rising ? palette.success : palette.danger));
    add(kpi_card("ADD_LOCATION_ALT_ROUNDED", "Daños nuevos", std::to_string(result.new_damage_count), palette.danger));
    add(kpi_card("HEALING_ROUNDED", "Daños resueltos", std::to_string(result.resolved_damage_count), palette.success));
    add(kpi_card("LINK_ROUNDED", "Sin cambios", std::to_string(result.unchanged_damage_count), palette.info));
    comparison_holder->addWidget(tiles);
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
    // Each angle gets a card with the baseline on the left and the current phase on the right,
    // even if one or both photos are missing.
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
            return found == captures.end() ? std::nullopt : std::optional<CaptureEntry>(found->second);
        };
        pair->addWidget(mini_capture(side(left), outcome.baseline.summary.phase, angle), 1);
        pair->addWidget(mini_capture(side(right), outcome.current.summary.phase, angle), 1);
        column->addLayout(pair);
        velto::CardOptions card;
        card.col = velto::ColumnSpans { { "sm", 12 }, { "lg", 6 } };
        card.padding = 9;
        card.radius = velto::VeltoRadii::MEDIUM;
        card.motion = motion;
        card.bgcolor = palette.surface_high;
        auto* built = velto::velto_card(content, palette, card);
        grid->add(built, built->col());
    }
    comparison_holder->addWidget(grid);
}

// Needs a loaded inspection, because the report is made from its id; without one the user gets a
// notice and no work is started.
void VistrelState::export_report(QWidget* trigger)
{
    if (!detail) {
        notify(tr("Selecciona una inspección antes de exportar."), palette.warning);
        return;
    }
    using Outcome = std::variant<std::filesystem::path, std::string>;
    // The work step owns copies of the service and the id and does not touch this state, so
    // choosing another inspection meanwhile does not change which one is exported. Its return type
    // is spelled out because the two returns differ: a path on success, a text on failure.
    run_action(
        *page,
        root.data(),
        trigger,
        [service = service, id = detail->summary.id]() -> Outcome {
            try {
                return service->export_pdf(id);
            } catch (const std::exception& error) {
                // Turns a standard exception into the failure text of the outcome, so the next
                // step can tell the user instead of the exception leaving the work step.
                return owner_failure("export inspection", error);
            }
        },
        [self = shared_from_this()](const Outcome& outcome) {
            if (const auto* failure = std::get_if<std::string>(&outcome)) {
                self->notify(tr("No se pudo crear el informe: ") + qs(*failure), self->palette.danger);
                return;
            }
            const auto& path = std::get<std::filesystem::path>(outcome);
            // By now the report exists, so failing to open it is no error: the full path goes to
            // the clipboard and the success notice, which shows only the file name, still follows.
            if (!open_with_default_app(path)) {
                self->page->set_clipboard(qs(path.string()));
            }
            self->notify(tr("Informe creado: ") + qs(path.filename().string()), self->palette.success);
        });
}
} // namespace qor::ui::vistrel_parts
