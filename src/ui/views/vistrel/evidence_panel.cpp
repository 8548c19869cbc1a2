#include "ui/views/vistrel/evidence_panel.hpp"

#include <QFrame>

#include <map>
#include <utility>

#include "ui/i18n.hpp"
#include "ui/velto/layouts.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::vistrel_parts {

EvidencePanel::EvidencePanel(ViewerBasics basics, std::shared_ptr<PhotoCards> photos)
    : m_basics(std::move(basics))
    , m_photos(std::move(photos))
    , m_inspection(viewer_combo("inspection"))
{
    m_angles_box = column_box("angles_holder", 0, m_angles);
    m_history_box = column_box("history_holder", 8, m_history);
}

QWidget* EvidencePanel::row()
{
    const VeltoPalette& palette = m_basics.palette;
    auto* middle = new velto::ResponsiveRow(12);
    auto* evidence = new QWidget;
    auto* evidence_column = new QVBoxLayout(evidence);
    evidence_column->setContentsMargins(0, 0, 0, 0);
    evidence_column->setSpacing(10);
    auto* evidence_header = new QHBoxLayout;
    evidence_header->addWidget(styled(QStringLiteral("Evidencia 360°"), 17, true, palette.text));
    evidence_header->addStretch(1);
    evidence_header->addWidget(velto::velto_badge(QStringLiteral("8 VISTAS"), palette, palette.accent));
    evidence_column->addLayout(evidence_header);
    evidence_column->addWidget(m_angles_box);
    middle->add(evidence, velto::ColumnSpans { { "sm", 12 }, { "xl", 9 } });
    auto* history_content = new QWidget;
    auto* history_column = new QVBoxLayout(history_content);
    history_column->setContentsMargins(0, 0, 0, 0);
    history_column->setSpacing(9);
    history_column->addWidget(styled(QStringLiteral("Historial"), 16, true, palette.text));
    history_column->addWidget(styled(QStringLiteral("Inspecciones recibidas del móvil"), 9, false, palette.text_muted));
    history_column->addWidget(labelled(QStringLiteral("Inspección"), m_inspection));
    history_column->addWidget(m_history_box);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = m_basics.motion;
    card.bgcolor = palette.surface_high;
    middle->add(velto::velto_card(history_content, palette, card), velto::ColumnSpans { { "sm", 12 }, { "xl", 3 } });
    return middle;
}

QComboBox* EvidencePanel::inspection() const
{
    return m_inspection;
}

void EvidencePanel::render_angles(const InspectionDetail& detail)
{
    std::map<std::string, CaptureEntry> captures;
    for (const CaptureEntry& capture : detail.captures) {
        captures[capture.angle] = capture;
    }
    velto::ResponsiveRow* angles = fresh_row(m_angles, "angles_row", 10);
    for (const std::string_view code : business::CAPTURE_ANGLES) {
        const std::string angle(code);
        std::vector<MarkerEntry> markers;
        for (const MarkerEntry& marker : detail.markers) {
            if (marker.angle == angle) {
                markers.push_back(marker);
            }
        }
        const auto found = captures.find(angle);
        auto* card = capture_card(
            angle, found == captures.end() ? std::nullopt : std::optional<CaptureEntry>(found->second), markers);
        angles->add(card, card->col());
    }
}

void EvidencePanel::render_history(const std::vector<InspectionSummary>& history, const Pick& pick)
{
    velto::clear_layout(m_history);
    for (const InspectionSummary& entry : history) {
        m_history->addWidget(history_card(entry, pick));
    }
}

velto::VeltoCard* EvidencePanel::capture_card(
    const std::string& angle, const std::optional<CaptureEntry>& capture, const std::vector<MarkerEntry>& markers)
{
    const VeltoPalette& palette = m_basics.palette;
    const bool available = capture && photo_available(capture->path);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (available) {
        column->addWidget(m_photos->photo_with_dots(*capture, markers, angle), 0, Qt::AlignHCenter);
    } else {
        auto* placeholder =
            velto::rounded_frame(velto::to_qcolor(palette.surface_high), velto::to_qcolor(palette.divider), 12);
        placeholder->setObjectName(QStringLiteral("capture_placeholder"));
        placeholder->setFixedSize(BOX_WIDTH, BOX_HEIGHT);
        auto* inner = new QVBoxLayout(placeholder);
        inner->setSpacing(4);
        inner->addStretch(1);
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
    auto* row_layout = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(card_data(source_text(angle_label(angle)), "vistrel_title"));
    auto* count = card_data(
        QString::number(markers.size()) + QLatin1Char(' ') + (markers.size() == 1 ? tr("marca") : tr("marcas")),
        "vistrel_caption");
    count->setObjectName(QStringLiteral("marker_count"));
    texts->addWidget(count);
    row_layout->addLayout(texts, 1);
    row_layout->addWidget(velto::velto_icon(available ? "OPEN_IN_FULL_ROUNDED" : "LOCK_OUTLINE_ROUNDED",
        available ? palette.accent : palette.text_muted,
        palette,
        17,
        28));
    column->addLayout(row_layout);
    velto::CardOptions card;
    card.col = velto::ColumnSpans { { "sm", 12 }, { "md", 6 }, { "lg", 4 }, { "xl", 3 } };
    card.padding = 10;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = m_basics.motion;
    card.border_color = available ? palette.accent : palette.divider;
    card.bgcolor = palette.surface_high;
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(QStringLiteral("capture_card"));
    result->setProperty("angle", qs(angle));
    return result;
}

velto::VeltoCard* EvidencePanel::history_card(const InspectionSummary& summary, const Pick& pick)
{
    const VeltoPalette& palette = m_basics.palette;
    const bool complete = summary.status == business::INSPECTION_COMPLETE;
    const bool selected = value_of(m_inspection) == summary.id;
    auto* content = new QWidget;
    auto* row_layout = new QHBoxLayout(content);
    row_layout->setContentsMargins(0, 0, 0, 0);
    row_layout->setSpacing(8);
    auto* rail = new QFrame;
    rail->setFixedSize(4, 44);
    rail->setProperty("history_rail", selected ? QStringLiteral("selected") : QStringLiteral("plain"));
    row_layout->addWidget(rail);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(card_data(source_text(phase_label(summary.phase)), "vistrel_phase"));
    texts->addWidget(card_data(shown_date(summary.created_at), "vistrel_caption"));
    row_layout->addLayout(texts, 1);
    row_layout->addWidget(card_data(qs(std::to_string(summary.score) + "%"), "vistrel_score"));
    row_layout->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                                   : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
    velto::CardOptions card;
    card.padding = 8;
    card.radius = velto::VeltoRadii::SMALL;
    card.motion = m_basics.motion;
    card.bgcolor = palette.surface_high;
    card.border_color = selected ? palette.accent : palette.divider;
    card.on_click = [pick, id = summary.id] { pick(id); };
    auto* result = velto::velto_card(content, palette, card);
    result->setObjectName(selected ? QStringLiteral("history_card_selected") : QStringLiteral("history_card"));
    return result;
}

} // namespace qor::ui::vistrel_parts
