#include "ui/views/vistrel/vistrel_view.hpp"

#include "ui/views/vistrel/state.hpp"

namespace qor::ui {

namespace {

using namespace vistrel_parts;

std::shared_ptr<VistrelState> make_state(Page& page, VistrelOptions options)
{
    auto state = std::make_shared<VistrelState>();
    state->page = &page;
    state->palette = velto::palette_for(
        page.storage_text("velto_theme_mode", "dark").empty() ? "dark" : page.storage_text("velto_theme_mode", "dark"),
        page.storage_text("velto_accent_color").empty() ? velto::DEFAULT_ACCENT
                                                        : page.storage_text("velto_accent_color"));
    state->motion = velto::motion_tokens(vistrel_view::storage_bool(page.storage_text("velto_reduce_motion")));
    state->service = std::make_shared<const VistrelService>(page.qor_database->SessionLocal);
    state->options = std::move(options);
    state->selected_equipment_id = state->options.initial_equipment_id;
    return state;
}

/// A column without margins named `name`, its layout kept in `layout`.
QWidget* column_box(const char* name, int spacing, QVBoxLayout*& layout)
{
    auto* box = new QWidget;
    box->setObjectName(QString::fromLatin1(name));
    layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return box;
}

/// The holders the loads fill and the drop-downs they list in.
struct Holders
{
    QWidget* search_field = nullptr;
    QWidget* meta_box = nullptr;
    QWidget* badge_box = nullptr;
    QWidget* kpis_box = nullptr;
    QWidget* angles_box = nullptr;
    QWidget* markers_box = nullptr;
    QWidget* history_box = nullptr;
    QWidget* comparison_box = nullptr;
};

Holders make_controls(VistrelState& state)
{
    const VeltoPalette& palette = state.palette;
    Holders holders;
    holders.search_field = make_filters(state);
    const auto combo = [](const char* name) {
        auto* box = velto::make_dropdown({});
        box->setObjectName(QString::fromLatin1(name));
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(8);
        return box;
    };
    state.equipment_box = combo("equipment");
    state.inspection_box = combo("inspection");
    state.baseline_box = combo("baseline");
    state.current_box = combo("current");
    holders.meta_box = new QWidget;
    state.equipment_meta = new QVBoxLayout(holders.meta_box);
    state.equipment_meta->setContentsMargins(0, 0, 0, 0);
    state.equipment_meta->setSpacing(4);
    holders.badge_box = new QWidget;
    state.status_badge = new QHBoxLayout(holders.badge_box);
    state.status_badge->setContentsMargins(0, 0, 0, 0);
    state.score_text = data_label(QStringLiteral("\u2014"), 36, true, palette.text);
    state.score_text->setObjectName(QStringLiteral("score_text"));
    state.progress_text = styled(QStringLiteral("Sin inspección seleccionada"), 11, false, palette.text_muted);
    state.progress_text->setObjectName(QStringLiteral("progress_text"));
    state.progress_text->setWordWrap(true);
    holders.kpis_box = column_box("kpis_holder", 0, state.kpis_holder);
    holders.angles_box = column_box("angles_holder", 0, state.angles_holder);
    holders.markers_box = column_box("markers_holder", 8, state.markers_holder);
    holders.history_box = column_box("history_holder", 8, state.history_holder);
    holders.comparison_box = column_box("comparison_holder", 10, state.comparison_holder);
    state.empty_box = column_box("empty_panel", 0, state.empty_panel);
    state.detail_panel = new QWidget;
    state.detail_panel->setObjectName(QStringLiteral("detail_panel"));
    state.detail_panel->hide();
    return holders;
}

void fill_detail_panel(VistrelState& state, const Holders& holders, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    auto* detail_column = new QVBoxLayout(state.detail_panel);
    detail_column->setContentsMargins(0, 0, 0, 0);
    detail_column->setSpacing(14);
    detail_column->addWidget(summary_card(state, holders.meta_box, holders.badge_box, root));
    detail_column->addWidget(evidence_row(state, holders.angles_box, holders.history_box));
    detail_column->addWidget(titled_section(state,
        "MY_LOCATION_ROUNDED",
        palette.warning,
        "Mapa de daños",
        "Marcas registradas desde el teléfono principal",
        velto::velto_badge(QStringLiteral("SOLO LECTURA"), palette, palette.warning),
        holders.markers_box));
    detail_column->addWidget(titled_section(state,
        "COMPARE_ROUNDED",
        palette.accent,
        "Comparación de condición",
        "Entrada, entrega o reclamación",
        phase_pickers(state),
        holders.comparison_box));
}

void fill_root(VistrelState& state, const Holders& holders, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    QVBoxLayout* column =
        velto::scrolling_body(root, QStringLiteral("vistrel_body"), QMargins(20, 20, 20, 20), QMargins(0, 0, 6, 0));

    column->addLayout(viewer_header(palette));
    column->addWidget(velto::velto_badge(QStringLiteral("SOLO LECTURA · RECIBIDO DEL MÓVIL"), palette, palette.accent),
        0,
        Qt::AlignLeft);

    column->addWidget(filters_card(state, holders.search_field));
    column->addWidget(holders.kpis_box);

    column->addWidget(selector_card(state, root));
    column->addWidget(state.empty_box);
    column->addWidget(state.detail_panel);
    column->addStretch(1);
}

/// Hears the phone's pushes while the screen lives; the page's cleanup ends the subscription.
void subscribe(Page& page, const std::shared_ptr<VistrelState>& state)
{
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
    const std::shared_ptr<VistrelState> state = make_state(page, std::move(options));
    QWidget* root = velto::screen_root(QStringLiteral("vistrel_view"), state->palette, vistrel_rules(state->palette));
    state->root = root;
    // The state lives as long as the screen; loads still running when it goes are never applied.
    QObject::connect(root, &QObject::destroyed, [state]() mutable { state->loads.invalidate(); });

    const Holders holders = make_controls(*state);
    connect_controls(state.get(), root);
    fill_detail_panel(*state, holders, root);
    fill_root(*state, holders, root);

    // Until the first load lands, the empty state says what the screen is for.
    state->render_kpis();
    state->render_detail();
    state->apply_filters();

    if (state->options.subscribe) {
        subscribe(page, state);
    }
    return root;
}

} // namespace qor::ui
