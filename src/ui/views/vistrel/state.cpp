#include "ui/views/vistrel/state.hpp"

#include "ui/velto/data_text.hpp"
#include "ui/velto/lists.hpp"

namespace qor::ui::vistrel_parts {

QLabel* styled(const QString& spanish, int size, bool bold, const std::string& color)
{
    return velto::styled_text(spanish, color, size, bold);
}

QLabel* data_label(const QString& text, int size, bool bold, const std::string& color)
{
    return velto::data_text(text, color, size, bold ? 700 : 400);
}

QLabel* card_label(const QString& spanish, std::string_view role)
{
    return velto::set_text_role(velto::make_text(spanish), role);
}

QLabel* card_data(const QString& text, std::string_view role)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return velto::set_text_role(label, role);
}

QString tr(const char* spanish)
{
    return source_text(QString::fromUtf8(spanish));
}

QString shown_date(const std::optional<DateTime>& value)
{
    return value ? QString::fromStdString(date_label(value)) : tr("Sin fecha");
}

std::string whole(double value)
{
    return std::to_string(static_cast<long long>(text::round_half_even(value)));
}

void VistrelState::notify(const QString& message, const std::string& color) const
{
    page->show_snack(message, color);
}

std::optional<std::string> VistrelState::value_of(const QComboBox* box)
{
    const QString value = box->currentData().toString();
    return value.isEmpty() ? std::nullopt : std::optional<std::string>(value.toStdString());
}

void VistrelState::start(Request request)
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

Request VistrelState::at_stage(Stage stage)
{
    Request request;
    request.stage = stage;
    return request;
}

void VistrelState::apply_filters()
{
    start(at_stage(Stage::Filters));
}

void VistrelState::equipment_changed()
{
    Request request = at_stage(Stage::History);
    request.selected_equipment_id = value_of(equipment_box);
    start(std::move(request));
}

void VistrelState::select_inspection(const std::optional<std::string>& inspection_id)
{
    Request request = at_stage(Stage::Inspection);
    request.inspection_id = inspection_id;
    start(std::move(request));
}

void VistrelState::render_comparison_request()
{
    start(at_stage(Stage::Comparison));
}

void VistrelState::fill(QComboBox* box,
    const std::vector<std::pair<std::string, std::string>>& choices,
    const std::optional<std::string>& value)
{
    box->clear();
    for (const auto& [key, text_value] : choices) {
        box->addItem(qs(text_value), qs(key));
    }
    box->setCurrentIndex(value ? box->findData(qs(*value)) : -1);
}

void VistrelState::apply(const Loaded& loaded)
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

void VistrelState::data_changed(const std::set<std::string>& record_types)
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

void VistrelState::cleanup()
{
    active = false;
    loads.invalidate();
    if (unsubscribe) {
        unsubscribe();
    }
}
} // namespace qor::ui::vistrel_parts
