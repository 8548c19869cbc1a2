/*
 * Builds the cards the viewer state puts on its page: totals, the notice for an empty page,
 * photographed views, damage markers and past inspections. render_kpis and render_empty place what
 * they build, while the card methods only return a card, which the caller must add to a layout;
 * render_detail and render_comparison in detail.cpp do so. All of them read fields of VistrelState
 * such as palette, motion, equipment and inspection_box, so those have to be current before a
 * render starts. No card is kept for later updates: a new render makes new ones.
 */
#include "ui/views/vistrel/state.hpp"

#include "ui/velto/layouts.hpp"

namespace qor::ui::vistrel_parts {

// The value arrives ready to show, with any sign or percent mark already in it, because the tile
// adds nothing to it. The label is read as UTF-8, which captions such as "Daños activos" need.
// render_comparison uses the same tile for its figures.
velto::VeltoCard* VistrelState::kpi_card(
    std::string_view icon, const char* label, const std::string& value, const std::string& color)
{
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto* number = card_data(qs(value), "vistrel_value");
    number->setObjectName(QStringLiteral("kpi_value"));
    texts->addWidget(number);
    texts->addWidget(card_label(QString::fromUtf8(label), "vistrel_caption"));
    row->addLayout(texts, 1);
    velto::CardOptions card;
    // Spans are whole columns: five tiles share a line from xl on.
    card.col = velto::ColumnSpans { { "sm", 6 }, { "md", 4 }, { "xl", 2 } };
    card.padding = 10;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = motion;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("kpi_card"));
    return result;
}

// Sums the counters of the whole equipment list in one pass, then builds the tiles from the sums.
// With an empty list the tiles are still shown, with zeros.
void VistrelState::render_kpis()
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
    // The mean of the latest scores, one per piece of equipment however many inspections it has.
    // The empty case is split off because it would divide by zero. The casts keep the fraction
    // until whole formats it: scores 80 and 91 give 171 / 2 = 85.5, where integer division would
    // give 85.
    const std::string average = equipment.empty()
        ? std::string("0")
        : whole(static_cast<double>(scores) / static_cast<double>(equipment.size()));
    velto::ResponsiveRow* row = fresh_row(kpis_holder, "kpis_row", 10);
    // The spans set in kpi_card travel with the card, so the row takes them from col() and they
    // are written in one place.
    const auto add = [row](velto::VeltoCard* card) { row->add(card, card->col()); };
    add(kpi_card("SMARTPHONE_ROUNDED", "Equipos", std::to_string(equipment.size()), palette.accent));
    add(kpi_card("SHIELD_ROUNDED", "Inspecciones", std::to_string(inspections), palette.info));
    add(kpi_card("PHOTO_LIBRARY_ROUNDED", "Evidencias", std::to_string(captures), palette.success));
    add(kpi_card("WARNING_AMBER_ROUNDED", "Daños activos", std::to_string(damages), palette.warning));
    add(kpi_card("SPEED_ROUNDED", "Condición media", average + "%", palette.accent));
}

// Swaps the page to its empty state: the detail panel goes and the box with this notice appears.
// render_detail makes the opposite swap, so the two must stay in step or both areas would show at
// once. The old notice is cleared first, since otherwise repeated calls would stack one card under
// another.
void VistrelState::render_empty(const char* message)
{
    detail_panel->hide();
    velto::clear_layout(empty_panel);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    column->addWidget(velto::velto_icon("PHONE_ANDROID_ROUNDED", palette.accent, palette, 34, 66), 0, Qt::AlignHCenter);
    auto* title = styled(QStringLiteral("Aún no hay una inspección sincronizada"), 18, true, palette.text);
    title->setAlignment(Qt::AlignHCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* hint = styled(QString::fromUtf8(message), 11, false, palette.text_muted);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setWordWrap(true);
    column->addWidget(hint);
    column->addWidget(velto::velto_badge(QStringLiteral("CAPTURA DESDE ANDROID O iOS"), palette, palette.accent),
        0,
        Qt::AlignHCenter);
    velto::CardOptions card;
    card.padding = 28;
    card.radius = velto::VeltoRadii::LARGE;
    card.motion = motion;
    card.border_color = palette.accent;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("empty_card"));
    empty_panel->addWidget(result);
    empty_box->show();
}

// One photographed view, in one of three states: the photo with its marker dots, a capture whose
// photo is not available yet, or no capture at all. The markers have to be filtered to this angle
// by the caller, as render_detail does, because their number is shown as it comes.
velto::VeltoCard* VistrelState::capture_card(
    const std::string& angle, const std::optional<CaptureEntry>& capture, const std::vector<MarkerEntry>& markers)
{
    // The test on capture comes first: it keeps the path from being read when there is no capture.
    const bool available = capture && photo_available(capture->path);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (available) {
        column->addWidget(photo_with_dots(*capture, markers, angle), 0, Qt::AlignHCenter);
    } else {
        auto* placeholder =
            velto::rounded_frame(velto::to_qcolor(palette.surface_high), velto::to_qcolor(palette.divider), 12);
        placeholder->setObjectName(QStringLiteral("capture_placeholder"));
        // A fixed box size keeps the placeholder from shrinking to its icon and note.
        placeholder->setFixedSize(BOX_WIDTH, BOX_HEIGHT);
        auto* inner = new QVBoxLayout(placeholder);
        inner->setSpacing(4);
        inner->addStretch(1);
        // This branch is also reached with a capture whose photo cannot be shown, so having a
        // value here means the attachment is pending, not that the view was skipped.
        const bool pending = capture.has_value();
        inner->addWidget(velto::velto_icon(pending ? "CLOUD_DOWNLOAD_ROUNDED" : "HIDE_IMAGE_ROUNDED",
                             pending ? palette.warning : palette.text_muted,
                             palette,
                             28,
                             40),
            0,
            Qt::AlignHCenter);
        auto* note = card_label(
            pending ? QStringLiteral("Adjunto pendiente") : QStringLiteral("Sin captura"), "vistrel_caption");
        note->setAlignment(Qt::AlignHCenter);
        inner->addWidget(note);
        inner->addStretch(1);
        column->addWidget(placeholder, 0, Qt::AlignHCenter);
    }
    auto* row = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(card_data(source_text(angle_label(angle)), "vistrel_title"));
    // The singular is for exactly one marker; none reads "0 marcas". The count is shown even when
    // the photo, and so its dots, cannot be.
    auto* count = card_data(
        QString::number(markers.size()) + QLatin1Char(' ') + (markers.size() == 1 ? tr("marca") : tr("marcas")),
        "vistrel_caption");
    count->setObjectName(QStringLiteral("marker_count"));
    texts->addWidget(count);
    row->addLayout(texts, 1);
    row->addWidget(velto::velto_icon(available ? "OPEN_IN_FULL_ROUNDED" : "LOCK_OUTLINE_ROUNDED",
        available ? palette.accent : palette.text_muted,
        palette,
        17,
        28));
    column->addLayout(row);
    velto::CardOptions card;
    card.col = velto::ColumnSpans { { "sm", 12 }, { "md", 6 }, { "lg", 4 }, { "xl", 3 } };
    card.padding = 10;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = motion;
    card.border_color = available ? palette.accent : palette.divider;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("capture_card"));
    // The object name is shared by the capture cards, so this property is what tells one view from
    // another.
    result->setProperty("angle", qs(angle));
    return result;
}

// One damage marker as a row: what it is, where it sits, its note, its severity and whether it is
// resolved. DamageMapPanel::marker_card builds the same row, so a change of wording or rules
// belongs in both.
velto::VeltoCard* VistrelState::marker_card(const MarkerEntry& marker)
{
    // An empty severity counts as MEDIUM. Upper case is applied before both the colour and the
    // badge text are looked up, so "high" and "HIGH" give the same result.
    const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
    const std::string color = severity_color(severity, palette);
    QString label = source_text(damage_label(marker.type));
    // A type outside the current list is still shown, but tagged as legacy. The comparison ignores
    // case, so a known type stored in lower case does not get the tag.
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
    // The coordinates are fractions of the picture and are shown as percentages: x = 0.25 and y =
    // 0.5 read "25%, 50%".
    auto* position = card_data(source_text(angle_label(marker.angle)) + source_text(QStringLiteral(" · posición "))
            + qs(whole(marker.x * 100) + "%, " + whole(marker.y * 100) + "%"),
        "vistrel_caption");
    position->setObjectName(QStringLiteral("marker_position"));
    texts->addWidget(position);
    auto* note = marker.note.empty() ? card_label(QStringLiteral("Sin observación adicional"), "vistrel_note")
                                     : card_data(qs(marker.note), "vistrel_note");
    note->setWordWrap(true);
    texts->addWidget(note);
    row->addLayout(texts, 1);
    row->addWidget(velto::velto_badge(source_text(severity_label(severity)), palette, color));
    // A resolved marker gets the success colour whatever its severity; an active one repeats the
    // severity colour. The icon and the severity badge keep the severity colour in both cases.
    row->addWidget(marker.resolved ? velto::velto_badge(QStringLiteral("RESUELTO"), palette, palette.success)
                                   : velto::velto_badge(QStringLiteral("ACTIVO"), palette, color));
    velto::CardOptions card;
    card.padding = 9;
    card.radius = velto::VeltoRadii::SMALL;
    card.motion = motion;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("marker_card"));
    return result;
}

// One past inspection, which loads that inspection when clicked. The entry that is open now is
// marked through the rail property, the border colour and the object name, all three from the same
// flag.
velto::VeltoCard* VistrelState::history_card(const InspectionSummary& summary)
{
    const bool complete = summary.status == business::INSPECTION_COMPLETE;
    // The picker decides which entry is marked, not the loaded detail, so inspection_box must
    // already hold the new choice when the history is drawn.
    const bool selected = value_of(inspection_box) == summary.id;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* rail = new QFrame;
    rail->setFixedSize(4, 44);
    rail->setProperty("history_rail", selected ? QStringLiteral("selected") : QStringLiteral("plain"));
    row->addWidget(rail);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(card_data(source_text(phase_label(summary.phase)), "vistrel_phase"));
    texts->addWidget(card_data(shown_date(summary.created_at), "vistrel_caption"));
    row->addLayout(texts, 1);
    row->addWidget(card_data(qs(std::to_string(summary.score) + "%"), "vistrel_score"));
    row->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                            : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
    velto::CardOptions card;
    card.padding = 8;
    card.radius = velto::VeltoRadii::SMALL;
    card.motion = motion;
    card.bgcolor = palette.surface_high;
    card.border_color = selected ? palette.accent : palette.divider;
    // The click handler holds the state weakly, so a card does not keep the state alive and a
    // click after the state is gone does nothing. The id is copied because summary is only a
    // reference to the caller's entry and may not outlive this call.
    card.on_click = [weak = weak_from_this(), id = summary.id] {
        if (auto self = weak.lock()) {
            self->select_inspection(id);
        }
    };
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(selected ? QStringLiteral("history_card_selected") : QStringLiteral("history_card"));
    return result;
}
} // namespace qor::ui::vistrel_parts
