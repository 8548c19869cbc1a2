/*
 * Coordinates the viewer: it builds the page, turns control changes into background loads and
 * spreads each result over the panels. A control or a data change produces a Request for one
 * stage, start completes it from the controls and runs it on a worker, and apply stores the parts
 * that came back and redraws them. The selected equipment, history and detail kept here change
 * only in apply, so they describe the last applied load, while the drop-downs may already be
 * ahead. The m_filling flag stops the drop-downs from starting new loads while apply fills them.
 * build is run once, and cleanup ends the reactions to data changes.
 */
#include "ui/views/vistrel/state.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <filesystem>

#include "ui/desktop.hpp"
#include "ui/i18n.hpp"
#include "ui/velto/layouts.hpp"

namespace qor::ui::vistrel_parts {

// The parameter is moved into m_basics, so the panels are built from the member and not from the
// emptied parameter. Evidence and comparison share one PhotoCards, held by shared_ptr because its
// click handlers need weak references to it.
VistrelState::VistrelState(ViewerBasics basics, std::shared_ptr<const VistrelService> service, VistrelOptions options)
    : m_basics(std::move(basics))
    , m_service(std::move(service))
    , m_options(std::move(options))
    , m_selected_equipment_id(m_options.initial_equipment_id)
    , m_photos(std::make_shared<PhotoCards>(m_basics))
    , m_filters(m_basics)
    , m_selector(m_basics)
    , m_evidence(m_basics, m_photos)
    , m_comparison(m_basics, m_photos)
    , m_summary(m_basics)
    , m_kpis(m_basics)
    , m_damage_map(m_basics)
    , m_empty(m_basics)
{
    // Hidden until render_detail has an inspection to show. The widget gets its parent when build
    // adds it to the page's column.
    m_detail_panel = new QWidget;
    m_detail_panel->setObjectName(QStringLiteral("detail_panel"));
    m_detail_panel->hide();
}

const VistrelOptions& VistrelState::options() const
{
    return m_options;
}

void VistrelState::set_unsubscribe(std::function<void()> unsubscribe)
{
    m_unsubscribe = std::move(unsubscribe);
}

// ---------------------------------------------------------------------------------------------------------
// Building

QWidget* VistrelState::detail_panel()
{
    // Installs the panel's layout, so it is for one call, made by build.
    auto* detail_column = new QVBoxLayout(m_detail_panel);
    detail_column->setContentsMargins(0, 0, 0, 0);
    detail_column->setSpacing(14);
    detail_column->addWidget(
        m_summary.card(m_basics.root.data(), [this](QWidget* trigger) { export_report(trigger); }));
    detail_column->addWidget(m_evidence.row());
    detail_column->addWidget(m_damage_map.section());
    detail_column->addWidget(m_comparison.section());
    return m_detail_panel;
}

void VistrelState::build()
{
    QWidget* root = m_basics.root.data();
    const VeltoPalette& palette = m_basics.palette;
    // The controls are connected before they are placed in the page, so they must exist by now;
    // the equipment drop-down, for one, is made in its panel's constructor.
    connect_controls();
    QWidget* detail = detail_panel();
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("vistrel_body"), QMargins(20, 20, 20, 20), QMargins(0, 0, 6, 0));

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
    column->addLayout(header);
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.accent),
        0,
        Qt::AlignLeft);

    column->addWidget(m_filters.card());
    column->addWidget(m_kpis.widget());

    // The refresh button runs the same load as a filter change, so it keeps the current filters
    // and selected equipment.
    column->addWidget(m_selector.card(root, [this] { apply_filters(); }));
    column->addWidget(m_empty.widget());
    column->addWidget(detail);
    column->addStretch(1);
}

/// What the controls do: the drop-downs report only the user's changes, not those a load makes.
void VistrelState::connect_controls()
{
    QWidget* root = m_basics.root.data();
    Page& page = *m_basics.page;
    // Wraps a handler so that it does nothing while apply is filling the boxes. clear and
    // setCurrentIndex emit currentIndexChanged just as a user's choice does, so without this check
    // each fill would start another load from inside apply.
    const auto when_user = [this](auto fn) {
        return [this, fn] {
            if (!m_filling) {
                fn();
            }
        };
    };
    const auto on_change = [root, &page](QComboBox* box, auto fn) {
        QObject::connect(box, qOverload<int>(&QComboBox::currentIndexChanged), root, guarded(page, fn));
    };
    // The search field needs no such check because apply does not write to it. Each change of its
    // text starts a load.
    QObject::connect(m_filters.search(), &QLineEdit::textChanged, root, guarded(page, [this] { apply_filters(); }));
    on_change(m_filters.phase(), when_user([this] { apply_filters(); }));
    on_change(m_filters.status(), when_user([this] { apply_filters(); }));
    on_change(m_selector.equipment(), when_user([this] { equipment_changed(); }));
    on_change(m_evidence.inspection(), when_user([this] { select_inspection(value_of(m_evidence.inspection())); }));
    on_change(m_comparison.baseline(), when_user([this] { render_comparison_request(); }));
    on_change(m_comparison.current(), when_user([this] { render_comparison_request(); }));
}

// ---------------------------------------------------------------------------------------------------------
// Loads

void VistrelState::start(Request request)
{
    // Each call takes its own ticket, which run_worker receives with m_loads to tell this load
    // from later ones.
    const std::uint64_t ticket = m_loads.begin();
    // The controls are read here, on the UI thread, because the worker must not touch widgets. A
    // box with nothing selected counts as ALL.
    request.search = m_filters.search()->text().toStdString();
    request.phase = value_of(m_filters.phase()).value_or("ALL");
    request.status = value_of(m_filters.status()).value_or("ALL");
    request.initial_equipment_id = m_options.initial_equipment_id;
    // Each stage takes a different part of its input from here. Filters and the two later stages
    // use the last applied equipment, whereas History arrives with the new choice already set by
    // equipment_changed. Inspection arrives with its inspection id from the caller, while
    // Comparison reads it from the drop-down.
    if (request.stage == Stage::Filters) {
        request.selected_equipment_id = m_selected_equipment_id;
    }
    if (request.stage == Stage::Inspection || request.stage == Stage::Comparison) {
        request.selected_equipment_id = m_selected_equipment_id;
        request.baseline = value_of(m_comparison.baseline());
        request.current = value_of(m_comparison.current());
    }
    if (request.stage == Stage::Comparison) {
        request.inspection_id = value_of(m_evidence.inspection());
    }
    // The worker function gets shared pointers and a copy of the request, not this object. The
    // result callback holds a strong reference, so the state exists when apply runs.
    run_worker(
        *m_basics.page,
        m_basics.root.data(),
        m_loads,
        ticket,
        [service = m_service, pictures = m_basics.pictures, request] { return load(*service, *pictures, request); },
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
    // Read from the drop-down because m_selected_equipment_id still holds the previous choice
    // until apply receives the history.
    request.selected_equipment_id = value_of(m_selector.equipment());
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
    // Each item carries its key as data. findData returns -1 for a key that is not among the
    // choices, so a missing or outdated value leaves the box without a selection.
    box->setCurrentIndex(value ? box->findData(qs(*value)) : -1);
}

void VistrelState::apply(const Loaded& loaded)
{
    // Must be set before the first fill and stay set past the setCurrentIndex call in the detail
    // part, because all of them emit change signals.
    m_filling = true;
    // The parts are applied in dependency order: render_detail reads the equipment list, the
    // selected id and the history, so those are stored before it runs.
    if (loaded.relisted) {
        m_equipment = loaded.equipment;
        std::vector<std::pair<std::string, std::string>> repairs;
        for (const auto& item : m_equipment) {
            repairs.emplace_back(item.id, item.label());
        }
        fill(m_selector.equipment(), repairs, loaded.selected_equipment_id);
        render_kpis();
    }
    if (loaded.history_loaded) {
        m_selected_equipment_id = loaded.selected_equipment_id;
        m_history = loaded.history;
        std::vector<std::pair<std::string, std::string>> inspections;
        for (const auto& summary : m_history) {
            inspections.emplace_back(summary.id,
                source_text(phase_label(summary.phase)).toStdString() + " · "
                    + shown_date(summary.created_at).toStdString() + " · " + std::to_string(summary.score) + "%");
        }
        fill(m_evidence.inspection(), inspections, loaded.inspection_id);
        std::vector<std::pair<std::string, std::string>> phases;
        for (const auto& phase : loaded.phases) {
            phases.emplace_back(phase, source_text(phase_label(phase)).toStdString());
        }
        fill(m_comparison.baseline(), phases, loaded.baseline);
        fill(m_comparison.current(), phases, loaded.current);
    }
    if (loaded.detail_loaded) {
        m_detail = loaded.detail;
        // An inspection picked in the history list does not pass through the drop-down, so the
        // drop-down is brought in line here.
        if (m_detail && loaded.inspection_id) {
            QComboBox* inspection = m_evidence.inspection();
            inspection->setCurrentIndex(inspection->findData(qs(*loaded.inspection_id)));
        }
        render_detail();
    }
    // The comparison is skipped in just one case: a detail was loaded and came back empty, so the
    // panel has been hidden. A load without a detail, such as a change of phase in the comparison,
    // is still drawn.
    if (m_detail || !loaded.detail_loaded) {
        m_comparison.render(loaded.comparison);
    }
    m_filling = false;
}

// Only repairs and visual inspections affect this page. The load is started after the configured
// delay, and each relevant notice sets its own timer. A timer with root as its context does not
// fire once root is destroyed, and the handler also checks that cleanup has not run in the
// meantime.
void VistrelState::data_changed(const std::set<std::string>& record_types)
{
    if (!record_types.contains("repair") && !record_types.contains("visualInspection")) {
        return;
    }
    QTimer::singleShot(m_options.refresh_delay, m_basics.root.data(), [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->m_active) {
            self->apply_filters();
        }
    });
}

void VistrelState::cleanup()
{
    // Clearing the flag makes refresh timers that are already pending do nothing when they fire.
    m_active = false;
    m_loads.invalidate();
    if (m_unsubscribe) {
        m_unsubscribe();
    }
}

// Acts on the loads alone; the state stays active and subscribed, so later data changes still
// refresh it.
void VistrelState::invalidate()
{
    m_loads.invalidate();
}

// ---------------------------------------------------------------------------------------------------------
// What the loads show

void VistrelState::render_kpis()
{
    m_kpis.render(m_equipment);
}

void VistrelState::render_detail()
{
    if (!m_detail) {
        m_detail_panel->hide();
        m_empty.show("Realiza Vistrel en el teléfono principal y sincroniza con esta computadora mediante Local Link.");
        return;
    }
    m_empty.widget()->hide();
    m_detail_panel->show();
    // The equipment may be absent from the current list, in which case the summary gets a null
    // pointer. Otherwise the pointer leads into m_equipment and holds only until the next
    // relisting replaces that vector.
    const auto item = std::ranges::find_if(
        m_equipment, [&](const auto& candidate) { return m_selected_equipment_id == candidate.id; });
    m_summary.render(m_detail->summary, item != m_equipment.end() ? &*item : nullptr);
    m_evidence.render_angles(*m_detail);
    m_damage_map.render(m_detail->markers);
    // The evidence panel is a member of this object, so a strong reference stored in its handler
    // would form a cycle and keep the state alive.
    m_evidence.render_history(m_history, [weak = weak_from_this()](const std::string& id) {
        if (auto self = weak.lock()) {
            self->select_inspection(id);
        }
    });
}

void VistrelState::export_report(QWidget* trigger)
{
    const VeltoPalette& palette = m_basics.palette;
    if (!m_detail) {
        m_basics.page->show_snack(tr("Selecciona una inspección antes de exportar."), palette.warning);
        return;
    }
    // The id is copied at the click, so the report covers the inspection shown then even if
    // another one is selected while the file is being written.
    run_action(
        *m_basics.page,
        m_basics.root.data(),
        trigger,
        [service = m_service, id = m_detail->summary.id] { return service->export_pdf(id); },
        [self = shared_from_this()](const std::filesystem::path& path) {
            Page& page = *self->m_basics.page;
            // When no application opens the file, its full path goes to the clipboard so the user
            // can still find it. The message appears in both cases and shows the file name alone.
            if (!open_with_default_app(path)) {
                page.set_clipboard(qs(path.string()));
            }
            page.show_snack(tr("Informe creado: ") + qs(path.filename().string()), self->m_basics.palette.success);
        },
        FailureHook { .where = "export inspection",
            .prefix = QStringLiteral("No se pudo crear el informe: "),
            .color = palette.danger });
}

} // namespace qor::ui::vistrel_parts
