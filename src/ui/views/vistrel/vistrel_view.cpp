#include "ui/views/vistrel/vistrel_view.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "core/imaging/imaging.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/icons.hpp"
#include "ui/views/vistrel/loading.hpp"
#include "ui/views/vistrel/photos.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using namespace vistrel_view;
using namespace vistrel_parts;

QLabel* styled(const QString& spanish, int size, bool bold, const std::string& color)
{
    auto* label = make_text(spanish);
    label->setStyleSheet(label_style(size, bold, color));
    return label;
}

/// A label showing data (names, figures) as given.
QLabel* data_label(const QString& text, int size, bool bold, const std::string& color)
{
    auto* label = new QLabel(text);
    label->setStyleSheet(label_style(size, bold, color));
    return label;
}

QString tr(const char* spanish)
{
    return source_text(QString::fromUtf8(spanish));
}

/// A date as shown; only the words for a missing one are translated.
QString shown_date(const std::optional<DateTime>& value)
{
    return value ? QString::fromStdString(date_label(value)) : tr("Sin fecha");
}

std::string whole(double value)
{
    return std::to_string(static_cast<long long>(text::round_half_even(value)));
}

// ---------------------------------------------------------------------------------------------------
// The screen

struct VistrelState : std::enable_shared_from_this<VistrelState>
{
    Page* page = nullptr;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    std::shared_ptr<const VistrelService> service;
    std::shared_ptr<PictureCache> pictures = std::make_shared<PictureCache>();
    VistrelOptions options;
    LoadSequence loads;
    QPointer<QWidget> root;

    // Screen state.
    std::vector<InspectedEquipment> equipment;
    std::vector<InspectionSummary> history;
    std::optional<InspectionDetail> detail;
    std::optional<std::string> selected_equipment_id;
    bool active = true;
    std::function<void()> unsubscribe;
    /// Set while the drop-downs are filled by a load, so that their change handlers stay quiet.
    bool filling = false;

    QLineEdit* search = nullptr;
    QComboBox* phase_filter = nullptr;
    QComboBox* status_filter = nullptr;
    QComboBox* equipment_box = nullptr;
    QComboBox* inspection_box = nullptr;
    QComboBox* baseline_box = nullptr;
    QComboBox* current_box = nullptr;
    QVBoxLayout* kpis_holder = nullptr;
    QVBoxLayout* equipment_meta = nullptr;
    QHBoxLayout* status_badge = nullptr;
    QLabel* score_text = nullptr;
    QLabel* progress_text = nullptr;
    QVBoxLayout* angles_holder = nullptr;
    QVBoxLayout* markers_holder = nullptr;
    QVBoxLayout* history_holder = nullptr;
    QVBoxLayout* comparison_holder = nullptr;
    QWidget* detail_panel = nullptr;
    QVBoxLayout* empty_panel = nullptr;
    QWidget* empty_box = nullptr;

    void notify(const QString& message, const std::string& color = {}) const
    {
        page->show_snack(message, color);
    }

    [[nodiscard]] static std::optional<std::string> value_of(const QComboBox* box)
    {
        const QString value = box->currentData().toString();
        return value.isEmpty() ? std::nullopt : std::optional<std::string>(value.toStdString());
    }

    void start(Request request)
    {
        const std::uint64_t ticket = loads.begin();
        request.search = search->text().toStdString();
        request.phase = value_of(phase_filter).value_or("ALL");
        request.status = value_of(status_filter).value_or("ALL");
        request.initial_equipment_id = options.initial_equipment_id;
        if (request.stage == Stage::Filters) {
            request.selected_equipment_id = selected_equipment_id;
        }
        if (request.stage == Stage::Inspection || request.stage == Stage::Comparison) {
            request.selected_equipment_id = selected_equipment_id;
            request.baseline = value_of(baseline_box);
            request.current = value_of(current_box);
        }
        if (request.stage == Stage::Comparison) {
            request.inspection_id = value_of(inspection_box);
        }
        run_worker(
            *page,
            root.data(),
            loads,
            ticket,
            [service = service, pictures = pictures, request] { return load(*service, *pictures, request); },
            [self = shared_from_this()](const Loaded& loaded) { self->apply(loaded); });
    }

    static Request at_stage(Stage stage)
    {
        Request request;
        request.stage = stage;
        return request;
    }

    void apply_filters()
    {
        start(at_stage(Stage::Filters));
    }

    void equipment_changed()
    {
        Request request = at_stage(Stage::History);
        request.selected_equipment_id = value_of(equipment_box);
        start(std::move(request));
    }

    void select_inspection(const std::optional<std::string>& inspection_id)
    {
        Request request = at_stage(Stage::Inspection);
        request.inspection_id = inspection_id;
        start(std::move(request));
    }

    void render_comparison_request()
    {
        start(at_stage(Stage::Comparison));
    }

    static void fill(QComboBox* box,
        const std::vector<std::pair<std::string, std::string>>& choices,
        const std::optional<std::string>& value)
    {
        box->clear();
        for (const auto& [key, text_value] : choices) {
            box->addItem(qs(text_value), qs(key));
        }
        box->setCurrentIndex(value ? box->findData(qs(*value)) : -1);
    }

    void apply(const Loaded& loaded)
    {
        filling = true;
        if (loaded.relisted) {
            equipment = loaded.equipment;
            std::vector<std::pair<std::string, std::string>> repairs;
            for (const auto& item : equipment) {
                repairs.emplace_back(item.id, item.label());
            }
            fill(equipment_box, repairs, loaded.selected_equipment_id);
            render_kpis();
        }
        if (loaded.history_loaded) {
            selected_equipment_id = loaded.selected_equipment_id;
            history = loaded.history;
            std::vector<std::pair<std::string, std::string>> inspections;
            for (const auto& summary : history) {
                inspections.emplace_back(summary.id,
                    source_text(phase_label(summary.phase)).toStdString() + " · "
                        + shown_date(summary.created_at).toStdString() + " · " + std::to_string(summary.score) + "%");
            }
            fill(inspection_box, inspections, loaded.inspection_id);
            std::vector<std::pair<std::string, std::string>> phases;
            for (const auto& phase : loaded.phases) {
                phases.emplace_back(phase, source_text(phase_label(phase)).toStdString());
            }
            fill(baseline_box, phases, loaded.baseline);
            fill(current_box, phases, loaded.current);
        }
        if (loaded.detail_loaded) {
            detail = loaded.detail;
            if (detail && loaded.inspection_id) {
                inspection_box->setCurrentIndex(inspection_box->findData(qs(*loaded.inspection_id)));
            }
            render_detail();
        }
        if (detail || !loaded.detail_loaded) {
            render_comparison(loaded.comparison);
        }
        filling = false;
    }

    // ---- builders ----------------------------------------------------------------------------------

    velto::VeltoCard* kpi_card(
        std::string_view icon, const char* label, const std::string& value, const std::string& color)
    {
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(9);
        row->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* number = data_label(qs(value), 22, true, palette.text);
        number->setObjectName(QStringLiteral("kpi_value"));
        texts->addWidget(number);
        texts->addWidget(styled(QString::fromUtf8(label), 9, false, palette.text_muted));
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

    void render_kpis()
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
        velto::ResponsiveRow* row = fresh_row(kpis_holder, "kpis_row", 10);
        const auto add = [row](velto::VeltoCard* card) { row->add(card, card->col()); };
        add(kpi_card("SMARTPHONE_ROUNDED", "Equipos", std::to_string(equipment.size()), palette.accent));
        add(kpi_card("SHIELD_ROUNDED", "Inspecciones", std::to_string(inspections), palette.info));
        add(kpi_card("PHOTO_LIBRARY_ROUNDED", "Evidencias", std::to_string(captures), palette.success));
        add(kpi_card("WARNING_AMBER_ROUNDED", "Daños activos", std::to_string(damages), palette.warning));
        add(kpi_card("SPEED_ROUNDED", "Condición media", average + "%", palette.accent));
    }

    void render_empty(const char* message)
    {
        detail_panel->hide();
        clear_layout(empty_panel);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setSpacing(10);
        column->addWidget(
            velto::velto_icon("PHONE_ANDROID_ROUNDED", palette.accent, palette, 34, 66), 0, Qt::AlignHCenter);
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

    QWidget* photo_with_dots(
        const CaptureEntry& capture, const std::vector<MarkerEntry>& markers, const std::string& angle)
    {
        const auto picture = pictures->find(capture.path);
        const ImageFrame frame =
            picture && !picture->thumbnail.isNull() ? contained_frame(picture->width, picture->height) : ImageFrame {};
        auto* box = new PhotoBox(picture ? picture->thumbnail : QImage(), BOX_WIDTH, BOX_HEIGHT, "#020814", 12);
        box->setCursor(Qt::PointingHandCursor);
        box->on_click = [weak = weak_from_this(), box, capture, angle] {
            if (auto self = weak.lock()) {
                self->show_image(box, capture, angle);
            }
        };
        for (const MarkerEntry& marker : markers) {
            if (marker.resolved) {
                continue;
            }
            const DotPlacement placement = marker_dot_placement(marker, frame, palette);
            auto* dot = new QFrame(box);
            dot->setObjectName(QStringLiteral("marker_dot"));
            dot->setGeometry(
                static_cast<int>(std::lround(placement.left)), static_cast<int>(std::lround(placement.top)), 18, 18);
            dot->setStyleSheet(QStringLiteral("background: %1; border: 2px solid #FFFFFF; border-radius: 9px;")
                                   .arg(css(placement.color)));
            // Tooltip in Spanish labels translated piece by piece.
            const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
            dot->setToolTip(
                source_text(damage_label(marker.type)) + QStringLiteral(" · ") + source_text(severity_label(severity)));
            dot->setProperty("dot_left", placement.left);
            dot->setProperty("dot_top", placement.top);
        }
        auto* badge = velto::velto_badge(
            qs(whole(capture.quality) + "%"), palette, capture.quality >= 70 ? palette.success : palette.warning);
        badge->setParent(box);
        badge->adjustSize();
        badge->move(BOX_WIDTH - badge->width() - 6, 6);
        return box;
    }

    velto::VeltoCard* capture_card(
        const std::string& angle, const std::optional<CaptureEntry>& capture, const std::vector<MarkerEntry>& markers)
    {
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
            auto* note = styled(pending ? QStringLiteral("Adjunto pendiente") : QStringLiteral("Sin captura"),
                9,
                false,
                palette.text_muted);
            note->setAlignment(Qt::AlignHCenter);
            inner->addWidget(note);
            inner->addStretch(1);
            column->addWidget(placeholder, 0, Qt::AlignHCenter);
        }
        auto* row = new QHBoxLayout;
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(data_label(source_text(angle_label(angle)), 12, true, palette.text));
        auto* count = data_label(
            QString::number(markers.size()) + QLatin1Char(' ') + (markers.size() == 1 ? tr("marca") : tr("marcas")),
            9,
            false,
            palette.text_muted);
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
        result->setProperty("angle", qs(angle));
        return result;
    }

    velto::VeltoCard* marker_card(const MarkerEntry& marker)
    {
        const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
        const std::string color = severity_color(severity, palette);
        QString label = source_text(damage_label(marker.type));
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
        auto* title = data_label(label, 12, true, palette.text);
        title->setObjectName(QStringLiteral("marker_label"));
        texts->addWidget(title);
        auto* position = data_label(source_text(angle_label(marker.angle)) + source_text(QStringLiteral(" · posición "))
                + qs(whole(marker.x * 100) + "%, " + whole(marker.y * 100) + "%"),
            9,
            false,
            palette.text_muted);
        position->setObjectName(QStringLiteral("marker_position"));
        texts->addWidget(position);
        auto* note = marker.note.empty()
            ? styled(QStringLiteral("Sin observación adicional"), 10, false, palette.text_muted)
            : data_label(qs(marker.note), 10, false, palette.text_muted);
        note->setWordWrap(true);
        texts->addWidget(note);
        row->addLayout(texts, 1);
        row->addWidget(velto::velto_badge(source_text(severity_label(severity)), palette, color));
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

    velto::VeltoCard* history_card(const InspectionSummary& summary)
    {
        const bool complete = summary.status == business::INSPECTION_COMPLETE;
        const bool selected = value_of(inspection_box) == summary.id;
        auto* content = new QWidget;
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* rail = new QFrame;
        rail->setFixedSize(4, 44);
        rail->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;")
                                .arg(css(selected ? palette.accent : palette.divider)));
        row->addWidget(rail);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(data_label(source_text(phase_label(summary.phase)), 11, true, palette.text));
        texts->addWidget(data_label(shown_date(summary.created_at), 9, false, palette.text_muted));
        row->addLayout(texts, 1);
        row->addWidget(data_label(qs(std::to_string(summary.score) + "%"), 13, true, palette.text));
        row->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                                : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
        velto::CardOptions card;
        card.padding = 8;
        card.radius = velto::VeltoRadii::SMALL;
        card.motion = motion;
        card.bgcolor = palette.surface_high;
        card.border_color = selected ? palette.accent : palette.divider;
        card.on_click = [weak = weak_from_this(), id = summary.id] {
            if (auto self = weak.lock()) {
                self->select_inspection(id);
            }
        };
        auto* result = velto::velto_card(content, palette, card);
        result->setObjectName(selected ? QStringLiteral("history_card_selected") : QStringLiteral("history_card"));
        return result;
    }

    QWidget* mini_capture(
        const std::optional<CaptureEntry>& capture, const std::string& phase, const std::string& angle)
    {
        const bool available = capture && photo_available(capture->path);
        auto* holder = new QWidget;
        holder->setObjectName(QStringLiteral("mini_capture"));
        auto* column = new QVBoxLayout(holder);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        auto* header = new QHBoxLayout;
        header->addWidget(data_label(source_text(phase_label(phase)), 10, true, palette.text));
        header->addStretch(1);
        auto* quality = data_label(
            capture ? qs(whole(capture->quality) + "%") : QStringLiteral("\u2014"), 9, false, palette.text_muted);
        quality->setObjectName(QStringLiteral("mini_quality"));
        header->addWidget(quality);
        column->addLayout(header);
        const auto picture = available ? pictures->find(capture->path) : nullptr;
        auto* box = new PhotoBox(picture ? picture->thumbnail : QImage(), 140, 128, palette.surface_high, 10, true);
        box->setMinimumWidth(60);
        box->setMaximumWidth(QWIDGETSIZE_MAX);
        box->setFixedHeight(128);
        if (!picture || picture->thumbnail.isNull()) {
            box->placeholder =
                velto::make_icon("HIDE_IMAGE_ROUNDED", velto::to_qcolor(palette.text_muted), 28).pixmap(28, 28);
        }
        if (available) {
            box->setCursor(Qt::PointingHandCursor);
            box->on_click = [weak = weak_from_this(), box, entry = *capture, angle] {
                if (auto self = weak.lock()) {
                    self->show_image(box, entry, angle);
                }
            };
        }
        column->addWidget(box);
        return holder;
    }

    void render_detail()
    {
        if (!detail) {
            render_empty(
                "Realiza Vistrel en el teléfono principal y sincroniza con esta computadora mediante Local Link.");
            return;
        }
        empty_box->hide();
        detail_panel->show();
        const InspectionSummary& summary = detail->summary;
        const auto item = std::ranges::find_if(
            equipment, [&](const auto& candidate) { return selected_equipment_id == candidate.id; });
        if (item != equipment.end()) {
            clear_layout(equipment_meta);
            auto* label = velto::elided_label(qs(item->label()));
            label->setObjectName(QStringLiteral("equipment_label"));
            label->setStyleSheet(label_style(16, true, palette.text));
            equipment_meta->addWidget(label);
            std::string meta = item->phone;
            if (!item->serial.empty()) {
                meta +=
                    (meta.empty() ? "" : " · ") + source_text(QStringLiteral("Serie ")).toStdString() + item->serial;
            }
            auto* meta_label = meta.empty()
                ? styled(QStringLiteral("Sin teléfono ni número de serie"), 10, false, palette.text_muted)
                : data_label(qs(meta), 10, false, palette.text_muted);
            meta_label->setObjectName(QStringLiteral("equipment_meta_line"));
            equipment_meta->addWidget(meta_label);
        }
        score_text->setText(qs(std::to_string(summary.score) + "%"));
        const std::string score_color = summary.score >= 80 ? palette.success
            : summary.score >= 55                           ? palette.warning
                                                            : palette.danger;
        score_text->setStyleSheet(label_style(36, true, score_color));
        score_text->setProperty("score_color", qs(score_color));
        clear_layout(status_badge);
        const bool complete = summary.status == business::INSPECTION_COMPLETE;
        status_badge->addWidget(complete ? velto::velto_badge(QStringLiteral("COMPLETA"), palette, palette.success)
                                         : velto::velto_badge(QStringLiteral("EN PROGRESO"), palette, palette.warning));
        status_badge->addStretch(1);
        progress_text->setText(QString::number(summary.captured_angles.size()) + tr("/8 vistas · ")
            + QString::number(summary.unresolved_damage_count) + tr(" daños activos · ")
            + shown_date(summary.updated_at));

        std::map<std::string, CaptureEntry> captures;
        for (const CaptureEntry& capture : detail->captures) {
            captures[capture.angle] = capture;
        }
        velto::ResponsiveRow* angles = fresh_row(angles_holder, "angles_row", 10);
        for (const std::string_view code : business::CAPTURE_ANGLES) {
            const std::string angle(code);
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
        clear_layout(markers_holder);
        if (detail->markers.empty()) {
            markers_holder->addWidget(
                styled(QStringLiteral("No se registraron daños en esta inspección."), 11, false, palette.text_muted));
        }
        for (const MarkerEntry& marker : detail->markers) {
            markers_holder->addWidget(marker_card(marker));
        }
        clear_layout(history_holder);
        for (const InspectionSummary& entry : history) {
            history_holder->addWidget(history_card(entry));
        }
    }

    void render_comparison(const ComparisonOutcome& outcome)
    {
        clear_layout(comparison_holder);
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
        const bool rising = result.score_change >= 0;
        auto* tiles = new velto::ResponsiveRow(8);
        tiles->setObjectName(QStringLiteral("comparison_tiles"));
        const auto add = [tiles](velto::VeltoCard* card) { tiles->add(card, card->col()); };
        add(kpi_card(rising ? "TRENDING_UP_ROUNDED" : "TRENDING_DOWN_ROUNDED",
            "Cambio de condición",
            (rising ? "+" : "") + std::to_string(result.score_change),
            rising ? palette.success : palette.danger));
        add(kpi_card(
            "ADD_LOCATION_ALT_ROUNDED", "Daños nuevos", std::to_string(result.new_damage_count), palette.danger));
        add(kpi_card(
            "HEALING_ROUNDED", "Daños resueltos", std::to_string(result.resolved_damage_count), palette.success));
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
        for (const std::string_view code : business::CAPTURE_ANGLES) {
            const std::string angle(code);
            auto* content = new QWidget;
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(7);
            column->addWidget(data_label(source_text(angle_label(angle)), 11, true, palette.text));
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

    // ---- zoom and export ---------------------------------------------------------------------------

    void show_image(QWidget* trigger, const CaptureEntry& capture, const std::string& angle)
    {
        if (!photo_available(capture.path)) {
            notify(tr("La imagen todavía no está disponible en esta computadora."), palette.warning);
            return;
        }
        run_action(
            *page,
            root.data(),
            trigger,
            [path = capture.path] {
                try {
                    return imaging::decode(imaging::read_image_file(path));
                } catch (const std::exception&) {
                    return QImage(); // the dialog still opens: its panel stays dark
                }
            },
            [self = shared_from_this(), capture, angle](
                const QImage& image) { self->open_zoom(image, capture, angle); });
    }

    void open_zoom(const QImage& image, const CaptureEntry& capture, const std::string& angle)
    {
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("zoom_content"));
        content->setFixedSize(980, 700);
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        auto* header = new QHBoxLayout;
        header->addWidget(velto::velto_icon("IMAGE_SEARCH_ROUNDED", palette.accent, palette));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(data_label(source_text(angle_label(angle)), 18, true, palette.text));
        auto* subtitle = data_label(tr("Calidad ") + qs(whole(capture.quality)) + QStringLiteral("% · ")
                + QString::number(capture.width) + QStringLiteral(" × ") + QString::number(capture.height)
                + QStringLiteral(" px"),
            11,
            false,
            palette.text_muted);
        subtitle->setObjectName(QStringLiteral("zoom_subtitle"));
        texts->addWidget(subtitle);
        header->addLayout(texts, 1);
        header->addWidget(velto::velto_badge(QStringLiteral("ZOOM 5×"), palette, palette.accent));
        auto* close = make_icon_button("CLOSE_ROUNDED", velto::to_qcolor(palette.text), QStringLiteral("Cerrar"));
        close->setObjectName(QStringLiteral("zoom_close"));
        header->addWidget(close);
        column->addLayout(header);
        column->addWidget(new ZoomView(image), 1);
        auto* hint = styled(QStringLiteral("Usa la rueda del mouse o el gesto de pinza para ampliar la evidencia."),
            10,
            false,
            palette.text_muted);
        hint->setAlignment(Qt::AlignHCenter);
        column->addWidget(hint);
        auto* dialog = new PageDialog({}, content, palette);
        dialog->setObjectName(QStringLiteral("zoom_dialog"));
        QPointer<PageDialog> alive(dialog);
        QObject::connect(close, &QToolButton::clicked, dialog, [page = page, alive] {
            if (!alive.isNull()) {
                page->close_dialog(alive.data());
            }
        });
        page->open_dialog(dialog);
        page->update();
    }

    void export_report(QWidget* trigger)
    {
        if (!detail) {
            notify(tr("Selecciona una inspección antes de exportar."), palette.warning);
            return;
        }
        using Outcome = std::variant<std::filesystem::path, std::string>;
        run_action(
            *page,
            root.data(),
            trigger,
            [service = service, id = detail->summary.id]() -> Outcome {
                try {
                    return service->export_pdf(id);
                } catch (const std::exception& error) {
                    return owner_failure("export inspection", error);
                }
            },
            [self = shared_from_this()](const Outcome& outcome) {
                if (const auto* failure = std::get_if<std::string>(&outcome)) {
                    self->notify(tr("No se pudo crear el informe: ") + qs(*failure), self->palette.danger);
                    return;
                }
                const auto& path = std::get<std::filesystem::path>(outcome);
                if (!open_with_default_app(path)) {
                    self->page->set_clipboard(qs(path.string()));
                }
                self->notify(tr("Informe creado: ") + qs(path.filename().string()), self->palette.success);
            });
    }

    // ---- live refresh ------------------------------------------------------------------------------

    void data_changed(const std::set<std::string>& record_types)
    {
        if (!record_types.contains("repair") && !record_types.contains("visualInspection")) {
            return;
        }
        QTimer::singleShot(options.refresh_delay, root.data(), [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->active) {
                self->apply_filters();
            }
        });
    }

    void cleanup()
    {
        active = false;
        loads.invalidate();
        if (unsubscribe) {
            unsubscribe();
        }
    }
};

QWidget* labelled(const QString& spanish, QWidget* control, int width = 0)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(make_text(spanish, box));
    column->addWidget(control);
    if (width > 0) {
        box->setFixedWidth(width);
    }
    return box;
}

/// The summary card: the inspection's facts, its condition score, its status and the report export.
QWidget* summary_card(VistrelState& state, QWidget* meta_box, QWidget* badge_box, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    Page& page = *state.page;
    VistrelState* s = &state;
    auto* summary_row = new velto::ResponsiveRow(12);
    summary_row->add(meta_box, velto::ColumnSpans { { "sm", 12 }, { "md", 7 } });
    auto* figures = new QWidget;
    auto* figures_row = new QHBoxLayout(figures);
    figures_row->setContentsMargins(0, 0, 0, 0);
    figures_row->setSpacing(14);
    auto* score_column = new QVBoxLayout;
    score_column->setSpacing(0);
    score_column->addWidget(styled(QStringLiteral("CONDICIÓN"), 9, false, palette.text_muted));
    score_column->addWidget(state.score_text);
    figures_row->addLayout(score_column);
    auto* status_column = new QVBoxLayout;
    status_column->setSpacing(6);
    status_column->addWidget(badge_box);
    status_column->addWidget(state.progress_text);
    figures_row->addLayout(status_column, 1);
    auto* export_button = make_button(QStringLiteral("Exportar PDF"), ButtonKind::Outlined, "PICTURE_AS_PDF_ROUNDED");
    export_button->setObjectName(QStringLiteral("export_pdf_button"));
    export_button->setIcon(velto::make_icon("PICTURE_AS_PDF_ROUNDED", velto::to_qcolor(palette.accent), 18));
    QObject::connect(export_button, &QPushButton::clicked, root, guarded(page, [s, export_button] {
        s->export_report(export_button);
    }));
    figures_row->addWidget(export_button, 0, Qt::AlignVCenter);
    summary_row->add(figures, velto::ColumnSpans { { "sm", 12 }, { "md", 5 } });
    velto::CardOptions card;
    card.padding = 14;
    card.radius = velto::VeltoRadii::LARGE;
    card.motion = state.motion;
    card.border_color = palette.accent;
    return velto::velto_card(summary_row, palette, card);
}

/// The evidence of the eight views beside the inspections' history.
QWidget* evidence_row(VistrelState& state, QWidget* angles_box, QWidget* history_box)
{
    const VeltoPalette& palette = state.palette;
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
    evidence_column->addWidget(angles_box);
    middle->add(evidence, velto::ColumnSpans { { "sm", 12 }, { "xl", 9 } });
    auto* history_content = new QWidget;
    auto* history_column = new QVBoxLayout(history_content);
    history_column->setContentsMargins(0, 0, 0, 0);
    history_column->setSpacing(9);
    history_column->addWidget(styled(QStringLiteral("Historial"), 16, true, palette.text));
    history_column->addWidget(styled(QStringLiteral("Inspecciones recibidas del móvil"), 9, false, palette.text_muted));
    history_column->addWidget(labelled(QStringLiteral("Inspección"), state.inspection_box));
    history_column->addWidget(history_box);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = state.motion;
    card.bgcolor = palette.surface_high;
    middle->add(velto::velto_card(history_content, palette, card), velto::ColumnSpans { { "sm", 12 }, { "xl", 3 } });
    return middle;
}

/// A titled card of the detail: an icon, a title over a hint, something beside them, then the body.
QWidget* titled_section(const VistrelState& state,
    std::string_view icon,
    const std::string& color,
    const char* title,
    const char* subtitle,
    QWidget* extra,
    QWidget* body)
{
    const VeltoPalette& palette = state.palette;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->setSpacing(9);
    header->addWidget(velto::velto_icon(icon, color, palette, 18, 38));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(styled(QString::fromUtf8(title), 16, true, palette.text));
    auto* hint = styled(QString::fromUtf8(subtitle), 9, false, palette.text_muted);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    header->addLayout(texts, 1);
    header->addWidget(extra);
    column->addLayout(header);
    column->addWidget(body);
    velto::CardOptions card;
    card.padding = 12;
    card.radius = velto::VeltoRadii::MEDIUM;
    card.motion = state.motion;
    return velto::velto_card(content, palette, card);
}

QHBoxLayout* viewer_header(const VeltoPalette& palette)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto::velto_icon("SHIELD_ROUNDED", palette.accent, palette, 27, 52));
    auto* heading = new QVBoxLayout;
    heading->setSpacing(1);
    heading->addWidget(data_label(QStringLiteral("QOR Vistrel"), 24, true, palette.text));
    auto* subtitle = styled(QStringLiteral("Centro de evidencia visual sincronizada"), 11, false, palette.text_muted);
    subtitle->setWordWrap(true);
    heading->addWidget(subtitle);
    header->addLayout(heading, 1);
    return header;
}

/// The filters: the search field, the phase and the status.
QWidget* filters_card(VistrelState& state, QWidget* search_field)
{
    const VeltoPalette& palette = state.palette;
    auto* filters = new velto::ResponsiveRow(10);
    filters->add(search_field, velto::ColumnSpans { { "sm", 12 }, { "md", 6 } });
    filters->add(labelled(QStringLiteral("Fase"), state.phase_filter), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    filters->add(
        labelled(QStringLiteral("Estado"), state.status_filter), velto::ColumnSpans { { "sm", 6 }, { "md", 3 } });
    velto::CardOptions filter_card;
    filter_card.padding = 10;
    filter_card.radius = velto::VeltoRadii::MEDIUM;
    filter_card.motion = state.motion;
    filter_card.bgcolor = palette.surface_high;
    return velto::velto_card(filters, palette, filter_card);
}

/// The synchronised repair to look at and the refresh button.
QWidget* selector_card(VistrelState& state, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    Page& page = *state.page;
    VistrelState* s = &state;
    auto* selector = new QWidget;
    auto* selector_row = new QHBoxLayout(selector);
    selector_row->setContentsMargins(0, 0, 0, 0);
    selector_row->setSpacing(9);
    selector_row->addWidget(labelled(QStringLiteral("Equipo sincronizado"), state.equipment_box), 1);
    auto* refresh = make_icon_button(
        "REFRESH_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Actualizar datos sincronizados"));
    refresh->setObjectName(QStringLiteral("refresh_button"));
    QObject::connect(refresh, &QToolButton::clicked, root, guarded(page, [s] { s->apply_filters(); }));
    selector_row->addWidget(refresh, 0, Qt::AlignBottom);
    velto::CardOptions selector_card;
    selector_card.padding = 10;
    selector_card.radius = velto::VeltoRadii::MEDIUM;
    selector_card.motion = state.motion;
    return velto::velto_card(selector, palette, selector_card);
}

/// The filters' controls: the search field (returned, the edit kept in the state), the phase and the status.
QWidget* make_filters(VistrelState& state)
{
    const VeltoPalette& palette = state.palette;
    TextFieldTexts search_texts;
    search_texts.label = QStringLiteral("Buscar equipo escaneado");
    search_texts.hint = QStringLiteral("Cliente, teléfono, marca, modelo o serie");
    auto* search_field = make_text_field(search_texts);
    search_field->setObjectName(QStringLiteral("search"));
    state.search = text_field_edit(search_field);
    state.search->setObjectName(QStringLiteral("search_edit"));
    state.search->addAction(
        velto::make_icon("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    std::vector<DropdownOption> phases { { QStringLiteral("ALL"), QStringLiteral("Todas") } };
    for (const std::string_view phase : business::INSPECTION_TYPES) {
        phases.push_back({ qs(std::string(phase)), qs(phase_label(phase)) });
    }
    state.phase_filter = make_dropdown(phases);
    state.phase_filter->setObjectName(QStringLiteral("phase_filter"));
    state.status_filter = make_dropdown({ { QStringLiteral("ALL"), QStringLiteral("Todos") },
        { QStringLiteral("COMPLETE"), QStringLiteral("Completas") },
        { QStringLiteral("DRAFT"), QStringLiteral("En progreso") } });
    state.status_filter->setObjectName(QStringLiteral("status_filter"));
    return search_field;
}

/// What the controls do: the drop-downs report only the user's changes, not those a load makes.
void connect_controls(VistrelState* s, QWidget* root)
{
    Page& page = *s->page;
    const auto when_user = [s](auto fn) {
        return [s, fn] {
            if (!s->filling) {
                fn();
            }
        };
    };
    QObject::connect(s->search, &QLineEdit::textChanged, root, guarded(page, [s] { s->apply_filters(); }));
    QObject::connect(s->phase_filter,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->apply_filters(); })));
    QObject::connect(s->status_filter,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->apply_filters(); })));
    QObject::connect(s->equipment_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->equipment_changed(); })));
    QObject::connect(s->inspection_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->select_inspection(VistrelState::value_of(s->inspection_box)); })));
    QObject::connect(s->baseline_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->render_comparison_request(); })));
    QObject::connect(s->current_box,
        qOverload<int>(&QComboBox::currentIndexChanged),
        root,
        guarded(page, when_user([s] { s->render_comparison_request(); })));
}

} // namespace

DataChangeSubscription page_data_changes(Page& page)
{
    std::shared_ptr<LinkControl> controller = page.qor_local_link_controller;
    if (!controller) {
        return {};
    }
    return [controller](std::function<void(const std::set<std::string>& record_types)> listener) {
        return std::function<void()>(controller->subscribe_data_changes(std::move(listener)));
    };
}

QWidget* VistrelView(Page& page, const UserData& user_data, const std::optional<std::string>& initial_equipment_id)
{
    VistrelOptions options;
    options.initial_equipment_id = initial_equipment_id;
    options.subscribe = page_data_changes(page);
    return VistrelView(page, user_data, std::move(options));
}

QWidget* VistrelView(Page& page, const UserData& /*user_data*/, VistrelOptions options)
{
    if (!page.qor_database) {
        throw RuntimeError("No hay una base de datos abierta.");
    }
    auto state = std::make_shared<VistrelState>();
    state->page = &page;
    state->palette = velto::palette_for(
        page.storage_text("velto_theme_mode", "dark").empty() ? "dark" : page.storage_text("velto_theme_mode", "dark"),
        page.storage_text("velto_accent_color").empty() ? velto::DEFAULT_ACCENT
                                                        : page.storage_text("velto_accent_color"));
    state->motion = velto::motion_tokens(storage_bool(page.storage_text("velto_reduce_motion")));
    state->service = std::make_shared<const VistrelService>(page.qor_database->SessionLocal);
    state->options = std::move(options);
    state->selected_equipment_id = state->options.initial_equipment_id;
    const VeltoPalette& palette = state->palette;
    VistrelState* s = state.get();

    QWidget* root = velto::screen_root(QStringLiteral("vistrel_view"), palette);
    state->root = root;
    // The state lives as long as the screen; loads still running when it goes are never applied.
    QObject::connect(root, &QObject::destroyed, [state]() mutable { state->loads.invalidate(); });

    // Controls.
    QWidget* search_field = make_filters(*state);
    const auto combo = [](const char* name) {
        auto* box = make_dropdown({});
        box->setObjectName(QString::fromLatin1(name));
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(8);
        return box;
    };
    state->equipment_box = combo("equipment");
    state->inspection_box = combo("inspection");
    state->baseline_box = combo("baseline");
    state->current_box = combo("current");
    auto* meta_box = new QWidget;
    state->equipment_meta = new QVBoxLayout(meta_box);
    state->equipment_meta->setContentsMargins(0, 0, 0, 0);
    state->equipment_meta->setSpacing(4);
    auto* badge_box = new QWidget;
    state->status_badge = new QHBoxLayout(badge_box);
    state->status_badge->setContentsMargins(0, 0, 0, 0);
    state->score_text = data_label(QStringLiteral("\u2014"), 36, true, palette.text);
    state->score_text->setObjectName(QStringLiteral("score_text"));
    state->progress_text = styled(QStringLiteral("Sin inspección seleccionada"), 11, false, palette.text_muted);
    state->progress_text->setObjectName(QStringLiteral("progress_text"));
    state->progress_text->setWordWrap(true);
    const auto column_box = [](const char* name, int spacing, QVBoxLayout*& layout) {
        auto* box = new QWidget;
        box->setObjectName(QString::fromLatin1(name));
        layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(spacing);
        return box;
    };
    QWidget* kpis_box = column_box("kpis_holder", 0, state->kpis_holder);
    QWidget* angles_box = column_box("angles_holder", 0, state->angles_holder);
    QWidget* markers_box = column_box("markers_holder", 8, state->markers_holder);
    QWidget* history_box = column_box("history_holder", 8, state->history_holder);
    QWidget* comparison_box = column_box("comparison_holder", 10, state->comparison_holder);
    state->empty_box = column_box("empty_panel", 0, state->empty_panel);
    state->detail_panel = new QWidget;
    state->detail_panel->setObjectName(QStringLiteral("detail_panel"));
    state->detail_panel->hide();

    connect_controls(s, root);

    // Detail panel.
    auto* detail_column = new QVBoxLayout(state->detail_panel);
    detail_column->setContentsMargins(0, 0, 0, 0);
    detail_column->setSpacing(14);
    detail_column->addWidget(summary_card(*state, meta_box, badge_box, root));
    detail_column->addWidget(evidence_row(*state, angles_box, history_box));
    detail_column->addWidget(titled_section(*state,
        "MY_LOCATION_ROUNDED",
        palette.warning,
        "Mapa de daños",
        "Marcas registradas desde el teléfono principal",
        velto::velto_badge(QStringLiteral("SOLO LECTURA"), palette, palette.warning),
        markers_box));
    auto* phase_pickers = new QWidget;
    auto* pickers_row = new QHBoxLayout(phase_pickers);
    pickers_row->setContentsMargins(0, 0, 0, 0);
    pickers_row->setSpacing(9);
    pickers_row->addWidget(labelled(QStringLiteral("Comparar desde"), state->baseline_box, 150));
    pickers_row->addWidget(labelled(QStringLiteral("Contra"), state->current_box, 150));
    detail_column->addWidget(titled_section(*state,
        "COMPARE_ROUNDED",
        palette.accent,
        "Comparación de condición",
        "Entrada, entrega o reclamación",
        phase_pickers,
        comparison_box));

    // Root.
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("vistrel_body"), QMargins(20, 20, 20, 20), QMargins(0, 0, 6, 0));

    column->addLayout(viewer_header(palette));
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.accent),
        0,
        Qt::AlignLeft);

    column->addWidget(filters_card(*state, search_field));
    column->addWidget(kpis_box);

    column->addWidget(selector_card(*state, root));
    column->addWidget(state->empty_box);
    column->addWidget(state->detail_panel);
    column->addStretch(1);

    // Until the first load lands, the empty state says what the screen is for.
    state->render_kpis();
    state->render_detail();
    state->apply_filters();

    if (state->options.subscribe) {
        page.run_active_view_cleanup();
        std::weak_ptr<VistrelState> weak = state;
        state->unsubscribe = state->options.subscribe([weak](const std::set<std::string>& record_types) {
            if (auto self = weak.lock()) {
                self->data_changed(record_types);
            }
        });
        page._qor_active_view_cleanup = [weak] {
            if (auto self = weak.lock()) {
                self->cleanup();
            }
        };
    }
    return root;
}

} // namespace qor::ui
