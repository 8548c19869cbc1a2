#include "ui/views/vistrel/vistrel_view.hpp"

#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "ui/views/vistrel/state.hpp"

namespace qor::ui {

namespace {

using namespace vistrel_parts;

/// The viewer's own look: the page's theme as stored, read where the screen is made.
ViewerBasics viewer_basics(Page& page)
{
    ViewerBasics basics;
    basics.page = &page;
    basics.palette = velto::palette_for(
        page.storage_text("velto_theme_mode", "dark").empty() ? "dark" : page.storage_text("velto_theme_mode", "dark"),
        page.storage_text("velto_accent_color").empty() ? velto::DEFAULT_ACCENT
                                                        : page.storage_text("velto_accent_color"));
    basics.motion = velto::motion_tokens(storage_bool(page, "velto_reduce_motion"));
    basics.pictures = std::make_shared<PictureCache>();
    return basics;
}

/// Hears the phone's pushes while the screen lives; the page's cleanup ends the subscription.
void subscribe(Page& page, const std::shared_ptr<VistrelState>& state)
{
    page.run_active_view_cleanup();
    std::weak_ptr<VistrelState> weak = state;
    state->set_unsubscribe(state->options().subscribe([weak](const std::set<std::string>& record_types) {
        if (auto self = weak.lock()) {
            self->data_changed(record_types);
        }
    }));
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
    ViewerBasics basics = viewer_basics(page);
    auto service = std::make_shared<const VistrelService>(page.qor_database->SessionLocal);
    QWidget* root = velto::screen_root(QStringLiteral("vistrel_view"), basics.palette, vistrel_rules(basics.palette));
    basics.root = root;
    const auto state = std::make_shared<VistrelState>(std::move(basics), std::move(service), std::move(options));
    // The state lives as long as the screen; loads still running when it goes are never applied.
    QObject::connect(root, &QObject::destroyed, [state]() mutable { state->invalidate(); });
    state->build();

    // Until the first load lands, the empty state says what the screen is for.
    state->render_kpis();
    state->render_detail();
    state->apply_filters();

    if (state->options().subscribe) {
        subscribe(page, state);
    }
    return root;
}

} // namespace qor::ui
