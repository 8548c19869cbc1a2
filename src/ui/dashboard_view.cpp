/*
 * Builds the dashboard screen: a home page with hero, figures, sales chart, priority card and
 * shortcuts, or a framed area holding one module screen. DashboardView fills a shared State,
 * registers its hooks on the page, creates the root widget and opens the home route; from then on
 * change_view swaps the body under that root. The home page starts a worker load whose result
 * comes back to apply_figures, which writes through weak pointers into the labels and the chart
 * slot. A change to a visual preference rebuilds the dashboard at once, queues the rebuild, or
 * leaves a flag on the page that change_view honours on the next return home. A rebuild clears the
 * page and runs DashboardView again, so code after it must not use the old state.
 */
#include "ui/dashboard_view.hpp"

#include <QCoreApplication>
#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <numeric>

#include "core/app/logging_config.hpp"
#include "core/business/profile.hpp"
#include "core/preferences/regions.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/assistant/assistant_view.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

using velto::VeltoPalette;

namespace {

constexpr int HOME_ROUTE = 0;
// The highest part of the circuit drawing lies 39 above the bottom edge, so 46 leaves a gap of 7
// under the texts.
constexpr int HERO_BOTTOM_MARGIN = 46;
constexpr int SETTINGS_ROUTE = 5;
constexpr int DOCUMENTS_ROUTE = 9;
constexpr int LINKED_PHONES_ROUTE = 14;

logging::Logger& dashboard_logger()
{
    // Its own logger outside the application tree: its records stay off the log file.
    return logging::get_logger("ui.dashboard_view");
}

} // namespace

// -------------------------------------------------------------------------------------------------------
// State

struct DashboardWidget::State
{
    // Not owned, and used without a null check: DashboardView sets it before the widget exists,
    // and the page has to outlive this state.
    Page* page = nullptr;
    std::shared_ptr<const UserData> user;
    DashboardOptions options;
    // The widget owns the state through a shared_ptr, so the way back is weak. It turns null when
    // the widget dies, which open_from_click and the preference callback test for.
    QPointer<DashboardWidget> root;
    QVBoxLayout* root_layout = nullptr;
    // The home page or module frame now on show. It is null until the first show_body.
    QPointer<QWidget> body;
    VeltoPalette palette;
    velto::VeltoMotion motion;
    // A snapshot taken when the dashboard is built. Later changes are not seen here; they reach
    // the screen through a rebuild, which takes a new snapshot.
    json::Object preferences;
    // Hands out one ticket per load. Leaving the home page or destroying the widget invalidates
    // it, so a late result is not applied.
    LoadSequence figure_loads;
    // Home page controls that the figures fill.
    QPointer<QLabel> sales_today;
    // This label and the next stay null when the repairs module is hidden, so they need the null
    // checks in apply_figures.
    QPointer<QLabel> in_progress;
    QPointer<QLabel> ready;
    QPointer<QLabel> low_stock;
    QPointer<QLabel> priority_value;
    QPointer<QLabel> week_total;
    QPointer<QWidget> chart_slot;

    // Formats with the preferred currency symbol, or with "$" when the preferences hold none.
    [[nodiscard]] std::string money(double amount) const
    {
        return preferences::format_money(
            amount, json::get_string(json::Value(preferences), "currency_symbol").value_or("$"), "");
    }

    // Replaces the body on show with `next`. The old one is hidden at once and deleted later, so
    // the two are not seen together.
    void show_body(QWidget* next)
    {
        if (!body.isNull()) {
            body->hide();
            // What the screen read is freed as it goes, in the arenas of the threads that read it: handed back
            // once it has gone (its children go after this signal), or a day of screens keeps it resident.
            QObject::connect(body.data(), &QObject::destroyed, QCoreApplication::instance(), [] {
                // The application is the context here because the body is already being destroyed
                // and the dashboard itself may be gone when the timer fires.
                QTimer::singleShot(0, QCoreApplication::instance(), [] { release_memory_on_worker(); });
            });
            // The click that led here may come from a button inside this body, such as the back
            // button of a module header. Deleting the body directly would destroy the sender in
            // the middle of its own signal.
            body->deleteLater();
        }
        body = next;
        // A module frame was already added to the layout by change_view, while the home page and
        // the not-found frame arrive without a place. The check keeps a frame from being added
        // twice.
        if (root_layout->indexOf(next) < 0) {
            root_layout->addWidget(next, 1);
        }
        next->show();
    }

    // The panel belongs to the page, not to this state. It is null when its factory failed or
    // returned nothing, and then the button does nothing.
    void toggle_assistant()
    {
        QWidget* panel = page->qor_assistant_view.data();
        if (panel == nullptr) {
            return;
        }
        panel->setVisible(!panel->isVisible());
        page->update();
    }

    // The lock action is an optional hook on the page; with none set, the click has no effect.
    void lock()
    {
        if (page->qor_lock_dashboard) {
            page->qor_lock_dashboard();
        }
    }

    /// Opens a route from a click: a failing screen is logged and the shown screen stays.
    void open_from_click(int id)
    {
        try {
            if (!root.isNull()) {
                // Opening the home route with a refresh pending rebuilds the page and destroys
                // this state, so nothing after this call may read a member. The catch block uses
                // just the logger and the id.
                root->change_view(id);
            }
        } catch (...) {
            dashboard_logger().exception("Could not open route %s", id);
        }
    }

    QWidget* header_buttons(QWidget* parent);
    QWidget* build_home();
    /// A route's frame (its header, and the area its screen goes in), hidden.
    struct ModuleFrame
    {
        QWidget* area = nullptr;
        QWidget* container = nullptr;
    };
    ModuleFrame module_frame(int id);
    static void place_screen(const ModuleFrame& frame, QWidget* screen);
    QWidget* build_module(int id, QWidget* screen);
    QWidget* build_hero(QWidget* parent);
    QWidget* build_sales_card(QWidget* parent);
    QWidget* build_priority(QWidget* parent);
    void open_picker();
    void apply_figures(const DashboardFigures& figures);
    void load_figures(QWidget* home);
    /// Builds the whole dashboard again (header included) and opens `route` on it.
    void rebuild(int route = HOME_ROUTE);
};

// Used by both the hero and the module header, so the assistant and lock buttons look and act the
// same on either. The handlers capture `this` raw, which holds because the buttons live under the
// root widget, and that widget keeps the state alive.
QWidget* DashboardWidget::State::header_buttons(QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto* assistant = velto::make_icon_button(
        "SMART_TOY_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Abrir QOR Assistant"), box, 22);
    assistant->setObjectName(QStringLiteral("assistant_button"));
    QObject::connect(assistant, &QToolButton::clicked, box, guarded(*page, [this] { toggle_assistant(); }));
    auto* lock_button = velto::make_icon_button(
        "LOCK_ROUNDED", velto::to_qcolor(palette.text_muted), QStringLiteral("Bloquear"), box, 22);
    lock_button->setObjectName(QStringLiteral("lock_button"));
    QObject::connect(lock_button, &QToolButton::clicked, box, guarded(*page, [this] { lock(); }));
    row->addWidget(assistant);
    row->addWidget(lock_button);
    return box;
}

QWidget* DashboardWidget::State::build_hero(QWidget* parent)
{
    // The window width is read once, when the hero is built, and picks both its height and the
    // title size.
    const velto::VeltoLayout layout = velto::layout_for_width(page->window()->width());
    const int hero_height = layout.hero_compact ? 200 : 220;
    auto* hero = new QFrame(parent);
    hero->setObjectName(QStringLiteral("dashboard_hero"));
    hero->setFixedHeight(hero_height);
    velto::set_gradient_panel_look(hero,
        palette.hero_start,
        palette.mode == "light" ? palette.accent_soft : palette.surface_high,
        palette.divider,
        velto::VeltoRadii::HERO);
    auto* stack = new QGridLayout(hero);
    stack->setContentsMargins(0, 0, 0, 0);
    // Background and content share cell 0,0 of the grid. The content widget is created after the
    // background, so it is stacked on top and receives the clicks.
    stack->addWidget(velto::velto_circuit_background(palette, hero_height, hero), 0, 0);

    auto* content = new QWidget(hero);
    auto* column = new QVBoxLayout(content);
    // The circuit's bottom trace and its node lie 34 to 39 above the hero's bottom edge: the texts end
    // above them, so that no node sits on the tagline.
    column->setContentsMargins(28, 22, 22, HERO_BOTTOM_MARGIN);
    column->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette, {}, "VERIFIED_ROUNDED", content));
    top->addStretch(1);
    top->addWidget(header_buttons(content));
    column->addLayout(top);
    column->addStretch(1);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(16);
    // The logo is optional: with no path, or with a file that gives no pixmap, the row simply
    // starts with the store name.
    const std::string logo_path = json::get_string(json::Value(preferences), "brand_logo_path").value_or("");
    if (!logo_path.empty()) {
        const QPixmap logo = pixmap_from_file(logo_path);
        if (!logo.isNull()) {
            auto* image = new QLabel(content);
            image->setObjectName(QStringLiteral("dashboard_logo"));
            // The image is fitted inside 64 by 64 without distortion, so a 200 by 100 logo becomes
            // 64 by 32.
            image->setPixmap(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            identity->addWidget(image);
        }
    }
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    // A non-empty name in the preferences wins over the one in the user's record. If both are
    // missing the title is an empty text.
    const std::string store = json::get_string(json::Value(preferences), "store_name").value_or("");
    // The name comes from the phone and may be of any length: it is cut, never pushing the buttons away.
    auto* title = velto::elided_label(qs(store.empty() ? user->store_name.value_or("") : store), 1, content);
    velto::set_text_look(title, palette.hero_text, layout.hero_compact ? 24 : 30, 800);
    title->setObjectName(QStringLiteral("dashboard_store_name"));
    names->addWidget(title);
    // Over the accent-tinted end of the light hero the muted colour alone does not read.
    auto* subtitle = velto::weighted_text(QStringLiteral("Todo tu negocio en un solo lugar"),
        velto::readable_text(palette.text_muted, palette),
        14,
        500,
        content);
    subtitle->setObjectName(QStringLiteral("dashboard_tagline"));
    names->addWidget(subtitle);
    identity->addLayout(names, 1);
    auto* picker = velto::make_button(QStringLiteral("Todos los módulos"), velto::ButtonKind::Filled, {}, {}, content);
    picker->setObjectName(QStringLiteral("open_module_picker"));
    picker->setIcon(velto::make_icon("APPS_ROUNDED", velto::to_qcolor(velto::ink_on(palette.accent)), 18));
    QObject::connect(picker, &QPushButton::clicked, picker, guarded(*page, [this] { open_picker(); }));
    identity->addWidget(picker, 0, Qt::AlignBottom);
    column->addLayout(identity);
    stack->addWidget(content, 0, 0);
    return hero;
}

// The card has two forms, chosen by whether the repairs module is visible: repairs ready to hand
// over, or products low in stock. Icon, title, hint and target route follow that one choice, and
// apply_figures makes it again from the same snapshot, so the number matches the title.
QWidget* DashboardWidget::State::build_priority(QWidget* parent)
{
    const bool repairs = business::module_visible(preferences, "repairs");
    auto* content = new QWidget(parent);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* top = new QHBoxLayout;
    top->addWidget(velto::velto_badge(QStringLiteral("PRIORIDAD"), palette, palette.warning, "BOLT_ROUNDED", content));
    top->addStretch(1);
    column->addLayout(top);
    auto* figure_row = new QHBoxLayout;
    figure_row->setSpacing(14);
    figure_row->addWidget(velto::velto_icon(
        repairs ? "BUILD_CIRCLE_ROUNDED" : "WARNING_AMBER_ROUNDED", palette.warning, palette, 24, 48, content));
    // The dash stands in until apply_figures writes the loaded number through this pointer.
    priority_value = velto::weighted_text(QStringLiteral("—"), palette.text, 30, 800, content);
    priority_value->setObjectName(QStringLiteral("priority_value"));
    figure_row->addWidget(priority_value);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = velto::weighted_text(
        repairs ? QStringLiteral("Equipos listos para entregar") : QStringLiteral("Productos con stock bajo"),
        palette.text,
        15,
        700,
        content);
    title->setObjectName(QStringLiteral("priority_title"));
    texts->addWidget(title);
    auto* hint = velto::weighted_text(repairs ? QStringLiteral("Avisa a tus clientes y entrega hoy.")
                                              : QStringLiteral("Repón antes de quedarte sin existencias."),
        palette.text_muted,
        12,
        400,
        content);
    hint->setWordWrap(true);
    texts->addWidget(hint);
    figure_row->addLayout(texts, 1);
    column->addLayout(figure_row);
    column->addStretch(1);
    auto* go = velto::make_button(QStringLiteral("Ver ahora"), velto::ButtonKind::Outlined, {}, {}, content);
    go->setObjectName(QStringLiteral("priority_open"));
    // The route has to agree with the figure shown: 2 goes with the ready repairs, 3 with the low
    // stock.
    const int target = repairs ? 2 : 3;
    // The target is captured by value because the local is gone by the time of the click.
    QObject::connect(go, &QPushButton::clicked, go, guarded(*page, [this, target] { open_from_click(target); }));
    column->addWidget(go, 0, Qt::AlignLeft);
    velto::CardOptions card_options;
    card_options.rail_color = palette.warning;
    card_options.bgcolor = palette.surface;
    auto* card = velto::velto_card(content, palette, card_options);
    card->setObjectName(QStringLiteral("dashboard_priority"));
    return card;
}

QWidget* DashboardWidget::State::build_sales_card(QWidget* parent)
{
    auto* content = new QWidget(parent);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* top = new QHBoxLayout;
    auto* title = velto::weighted_text(QStringLiteral("Ventas de los últimos 7 días"), palette.text, 15, 700, content);
    title->setObjectName(QStringLiteral("sales_title"));
    top->addWidget(title);
    top->addStretch(1);
    week_total =
        velto::weighted_text(QStringLiteral("—"), velto::readable_text(palette.accent, palette), 15, 800, content);
    week_total->setObjectName(QStringLiteral("sales_week_total"));
    top->addWidget(week_total);
    column->addLayout(top);
    // The slot keeps the chart's place in the card: apply_figures replaces what is inside it
    // without touching the rest of the column.
    chart_slot = new QWidget(content);
    auto* slot_layout = new QVBoxLayout(chart_slot);
    slot_layout->setContentsMargins(0, 0, 0, 0);
    // A chart without amounts fills the slot until the load ends. The "$" here is provisional, as
    // the chart that replaces it uses the preferred symbol; the 142 is passed in both places and
    // should stay equal.
    slot_layout->addWidget(velto::velto_mini_chart({}, last_seven_day_labels(), palette, motion, 142, "$"));
    column->addWidget(chart_slot);
    velto::CardOptions card_options;
    card_options.bgcolor = palette.surface;
    auto* card = velto::velto_card(content, palette, card_options);
    card->setObjectName(QStringLiteral("dashboard_sales_card"));
    return card;
}

// Builds a fresh home page on each call and points the state's label pointers at it, so loaded
// figures go to the newest page. The scroll area is returned without a parent; show_body gives it
// one by adding it to the root layout.
QWidget* DashboardWidget::State::build_home()
{
    const velto::VeltoLayout layout = velto::layout_for_width(page->window()->width());
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("dashboard_home"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("dashboard_home_inner"));
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(layout.page_padding, layout.page_padding, layout.page_padding, layout.page_padding);
    column->setSpacing(layout.section_gap);
    column->addWidget(build_hero(inner));

    auto* figures = new velto::ResponsiveRow(velto::VeltoSpacing::MD, inner);
    figures->setObjectName(QStringLiteral("dashboard_figures"));
    // The spans read as shares of a row: 12 puts a card alone, 6 puts two side by side, and 3 puts
    // four.
    const velto::ColumnSpans quarter { { "xs", 12 }, { "sm", 6 }, { "lg", 3 } };
    // Builds one metric card and returns its value label, which the caller stores for
    // apply_figures. It captures locals by reference, so it must not be kept beyond this function.
    auto metric = [&](const char* spanish, const char* icon, const std::string& color, const char* name) {
        auto* value = velto::weighted_text(QStringLiteral("—"), palette.text, 22, 800, inner);
        value->setObjectName(QString::fromLatin1(name));
        auto* card =
            velto::velto_metric_card(QString::fromUtf8(spanish), value, icon, color, palette, motion, nullptr, quarter);
        figures->add(card, quarter);
        return value;
    };
    sales_today = metric("Ventas de hoy", "PAYMENTS_ROUNDED", palette.success, "figure_sales_today");
    // Without the repairs module these two cards are left out and their pointers remain null,
    // which apply_figures takes as nothing to fill.
    if (business::module_visible(preferences, "repairs")) {
        in_progress = metric("En taller", "HANDYMAN_ROUNDED", palette.info, "figure_in_progress");
        ready = metric("Listos para entregar", "CHECK_CIRCLE_ROUNDED", palette.accent, "figure_ready");
    }
    low_stock = metric("Stock bajo", "WARNING_AMBER_ROUNDED", palette.warning, "figure_low_stock");
    column->addWidget(figures);

    auto* middle = new velto::ResponsiveRow(velto::VeltoSpacing::MD, inner);
    middle->add(build_sales_card(inner), velto::ColumnSpans { { "xs", 12 }, { "lg", 8 } });
    middle->add(build_priority(inner), velto::ColumnSpans { { "xs", 12 }, { "lg", 4 } });
    column->addWidget(middle);

    auto* quick_title = velto::weighted_text(QStringLiteral("Acceso rápido"), palette.text, 16, 700, inner);
    quick_title->setObjectName(QStringLiteral("quick_access_title"));
    column->addWidget(quick_title);
    auto* quick = new velto::ResponsiveRow(velto::VeltoSpacing::MD, inner);
    quick->setObjectName(QStringLiteral("quick_access"));
    for (const int id : visible_routes(preferences, { 1, 2, 3, 4 })) {
        // The result of find_route is used unchecked, so an id offered here must have a route
        // entry. The navigation data is copied, which lets the column spans be changed without
        // altering the shared entry.
        velto::NavSpec nav_spec = find_route(id)->nav;
        nav_spec.col = velto::ColumnSpans { { "xs", 12 }, { "sm", 6 } };
        auto* card =
            velto::velto_nav_card(nav_spec, palette, motion, guarded(*page, [this, id] { open_from_click(id); }), true);
        card->setObjectName(QStringLiteral("quick_card_%1").arg(id));
        quick->add(card, nav_spec.col);
    }
    column->addWidget(quick);
    column->addStretch(1);
    // The scroll area takes ownership of `inner`, so deleting the scroll area frees the whole home
    // page.
    scroll->setWidget(inner);
    // Started last, once the labels and the chart slot exist. The scroll area is passed along as
    // the page this load belongs to.
    load_figures(scroll);
    return scroll;
}

// Shows the visible modules as cards in a dialog; choosing one closes the dialog and opens the
// route through the same path as the quick access cards.
void DashboardWidget::State::open_picker()
{
    auto* grid_host = new QWidget;
    // Window width less 120, held between 320 and 760: a window of 1000 gives 760, one of 600
    // gives 480, and one of 400 gives 320 rather than 280.
    grid_host->setMinimumWidth(std::min(760, std::max(page->window()->width() - 120, 320)));
    auto* grid_column = new QVBoxLayout(grid_host);
    grid_column->setContentsMargins(0, 0, 0, 0);
    auto* grid = new velto::ResponsiveRow(velto::VeltoSpacing::SM, grid_host);
    grid->setObjectName(QStringLiteral("module_picker_grid"));
    grid_column->addWidget(grid);
    auto* dialog = new PageDialog(QStringLiteral("Todos los módulos"), grid_host, palette);
    dialog->setObjectName(QStringLiteral("module_picker"));
    // The handlers hold the dialog weakly, so one that runs after the dialog has been destroyed
    // skips the close instead of using a dead pointer.
    QPointer<PageDialog> dialog_alive(dialog);
    for (const int id : visible_routes(preferences, { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14 })) {
        // As on the home page, this is a copy with its own spans, and the id must have a route
        // entry.
        velto::NavSpec nav_spec = find_route(id)->nav;
        nav_spec.col = velto::ColumnSpans { { "xs", 12 }, { "sm", 6 }, { "md", 4 } };
        auto* card = velto::velto_nav_card(nav_spec,
            palette,
            motion,
            guarded(*page,
                [this, id, dialog_alive] {
                    // The picker is closed before the route is opened, so it does not stay over
                    // the page even when the chosen screen fails to build.
                    if (!dialog_alive.isNull()) {
                        page->close_dialog(dialog_alive.data());
                    }
                    open_from_click(id);
                }),
            true);
        card->setObjectName(QStringLiteral("picker_card_%1").arg(id));
        grid->add(card, nav_spec.col);
    }
    dialog->add_action(QStringLiteral("Cerrar"), [this, dialog_alive] {
        if (!dialog_alive.isNull()) {
            page->close_dialog(dialog_alive.data());
        }
    });
    page->open_dialog(dialog);
    page->update();
}

// Writes one finished load into the home page. Each target is tested on its own, because some are
// not built for hidden modules and any may have been destroyed with its page.
void DashboardWidget::State::apply_figures(const DashboardFigures& figures)
{
    // The week's total is the sum of the daily amounts, and zero for an empty list. The start
    // value must be 0.0: with an integer 0 the sum would be cut at each step, so 10.5 and 4.25
    // would give 14 instead of 14.75.
    const double week = std::accumulate(figures.sales_by_day.begin(), figures.sales_by_day.end(), 0.0);
    if (!sales_today.isNull()) {
        sales_today->setText(qs(money(figures.sales_today)));
    }
    if (!in_progress.isNull()) {
        in_progress->setText(QString::number(figures.repairs_in_progress));
    }
    if (!ready.isNull()) {
        ready->setText(QString::number(figures.repairs_ready));
    }
    if (!low_stock.isNull()) {
        low_stock->setText(QString::number(figures.low_stock_products));
    }
    if (!priority_value.isNull()) {
        // The same test as in build_priority, so that the number belongs to the title already on
        // the card.
        const bool repairs = business::module_visible(preferences, "repairs");
        priority_value->setText(QString::number(repairs ? figures.repairs_ready : figures.low_stock_products));
    }
    if (!week_total.isNull()) {
        week_total->setText(qs(money(week)));
    }
    if (!chart_slot.isNull()) {
        QLayout* slot_layout = chart_slot->layout();
        // takeAt only detaches an item from the layout, so the widget and the item are both
        // deleted by hand. Deleting the old chart directly, not later, means the slot is empty
        // before the new one goes in.
        while (QLayoutItem* item = slot_layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        const std::string symbol = json::get_string(json::Value(preferences), "currency_symbol").value_or("$");
        slot_layout->addWidget(
            velto::velto_mini_chart(figures.sales_by_day, figures.day_labels, palette, motion, 142, symbol));
    }
    // The optional hook runs last, when the labels and the chart already show these figures.
    if (options.on_figures_applied) {
        options.on_figures_applied(figures);
    }
}

void DashboardWidget::State::load_figures(QWidget* home)
{
    // The worker gets its own share of the source, so reading the figures does not depend on this
    // state. The pointer is not null here because DashboardView puts in an empty source when none
    // was given.
    std::shared_ptr<DashboardFigureSource> source = options.figures;
    const std::uint64_t ticket = figure_loads.begin();
    // The state outlives the home page (a module route may be shown when the load ends), but the apply
    // only runs while that home page and this load are current.
    run_worker(
        *page,
        home,
        figure_loads,
        ticket,
        [source] { return source->load(); },
        [this](const DashboardFigures& figures) { apply_figures(figures); });
}

// Builds the header and the empty container of a module. The area has no parent yet: the caller
// must put it into the root layout or delete it.
DashboardWidget::State::ModuleFrame DashboardWidget::State::module_frame(int id)
{
    auto* area = new QWidget;
    // Hidden from the start, so that adding it to the dashboard does not show a half-built module
    // next to the current one. show_body makes it visible.
    area->hide();
    area->setObjectName(QStringLiteral("module_view"));
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(18, 14, 18, 18);
    column->setSpacing(12);

    auto* header = new QFrame(area);
    header->setObjectName(QStringLiteral("module_header"));
    velto::set_panel_look(header, palette.surface, palette.divider, 14);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 8, 12, 8);
    row->setSpacing(10);
    auto* back = velto::make_icon_button(
        "ARROW_BACK_ROUNDED", velto::to_qcolor(palette.text), QStringLiteral("Volver al inicio"), header, 22);
    back->setObjectName(QStringLiteral("back_button"));
    QObject::connect(back, &QToolButton::clicked, back, guarded(*page, [this] { open_from_click(HOME_ROUTE); }));
    row->addWidget(back);
    const RouteInfo* route = find_route(id);
    // An unknown id is allowed: the header then has no icon and an empty title but keeps its back
    // button, which is what the not-found view relies on.
    if (route != nullptr) {
        row->addWidget(velto::velto_icon(route->nav.icon, route->nav.color, palette, 18, 34, header));
    }
    auto* title = velto::weighted_text(route != nullptr ? route->nav.title : QString(), palette.text, 17, 700, header);
    title->setObjectName(QStringLiteral("module_title"));
    row->addWidget(title);
    row->addStretch(1);
    row->addWidget(velto::velto_badge(qs(std::string(velto::VELTO_BRAND)), palette, {}, {}, header));
    row->addWidget(header_buttons(header));
    column->addWidget(header);

    auto* container = new QWidget(area);
    container->setObjectName(QStringLiteral("module_area"));
    auto* container_layout = new QVBoxLayout(container);
    container_layout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(container, 1);
    return ModuleFrame { area, container };
}

void DashboardWidget::State::place_screen(const ModuleFrame& frame, QWidget* screen)
{
    // The container becomes the screen's parent, so the screen is destroyed along with its frame.
    screen->setParent(frame.container);
    frame.container->layout()->addWidget(screen);
}

// Builds frame and screen together, outside the dashboard. The not-found view uses it; change_view
// handles the other modules step by step so it can place the frame first.
QWidget* DashboardWidget::State::build_module(int id, QWidget* screen)
{
    const ModuleFrame frame = module_frame(id);
    place_screen(frame, screen);
    return frame.area;
}

// Everything needed after the clear is taken into locals first: the page, the user record, the
// options and the route. From the clear on, no member of this object may be read.
void DashboardWidget::State::rebuild(int route)
{
    Page& target = *page;
    // Held across the clear, which destroys this state; still the page's record when it was shared.
    const std::shared_ptr<const UserData> kept_user = user;
    // The copy carries the figure source, the screen factories and the hooks over to the new
    // dashboard.
    DashboardOptions options_copy = options;
    target.clear();
    DashboardWidget* next = DashboardView(target, *kept_user, std::move(options_copy));
    target.add(next);
    // DashboardView has already opened the home page. Going on to another route replaces that page
    // and invalidates the load it started.
    if (route != HOME_ROUTE) {
        next->change_view(route);
    }
    target.update();
}

// -------------------------------------------------------------------------------------------------------
// Placeholders of the screens still to come

namespace {

// Stands in for a known route that has neither a factory in the options nor a built screen. The
// route's subtitle tells what the module will be about.
QWidget* route_placeholder(Page& page, int id)
{
    const VeltoPalette palette = page.palette();
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(10);
    const RouteInfo* route = find_route(id);
    column->addWidget(
        velto::velto_badge(QStringLiteral("EN PREPARACIÓN"), palette, palette.warning, "SCHEDULE_ROUNDED", content),
        0,
        Qt::AlignLeft);
    auto* title = velto::make_text(QStringLiteral("Pantalla en preparación"), content);
    velto::set_text_look(title, palette.text, 20, 700);
    column->addWidget(title);
    auto* hint = velto::make_text(QStringLiteral("Este módulo llegará en una próxima versión."), content);
    velto::set_text_look(hint, palette.text_muted, 13);
    column->addWidget(hint);
    if (route != nullptr) {
        auto* what = velto::make_text(route->nav.subtitle, content);
        velto::set_text_look(what, palette.text_muted, 13);
        column->addWidget(what);
    }
    velto::CardOptions options;
    options.rail_color = palette.warning;
    auto* card = velto::velto_card(content, palette, options);
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("route_placeholder"));
    // Placeholders share one object name, so the id is kept as a property to tell them apart.
    screen->setProperty("route_id", id);
    auto* screen_layout = new QVBoxLayout(screen);
    screen_layout->setContentsMargins(0, 0, 0, 0);
    screen_layout->addWidget(card);
    screen_layout->addStretch(1);
    return screen;
}

// Shown for an id without a route entry. It is placed in a module frame, so the way back to the
// home page remains.
QWidget* not_found_view(Page& page)
{
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("view_not_found"));
    auto* column = new QVBoxLayout(screen);
    auto* text = velto::make_text(QStringLiteral("Vista no encontrada"), screen);
    text->setObjectName(QStringLiteral("view_not_found_text"));
    velto::set_text_look(text, page.palette().text_muted, 18, 700);
    column->addWidget(text, 0, Qt::AlignCenter);
    return screen;
}

} // namespace

// -------------------------------------------------------------------------------------------------------
// DashboardWidget

DashboardWidget::DashboardWidget(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
    setObjectName(QStringLiteral("dashboard_root"));
    // Completes the state: show_body and change_view use the root layout unchecked, so neither may
    // run before this constructor. No route is opened here; DashboardView does that afterwards.
    m_state->root = this;
    m_state->root_layout = new QVBoxLayout(this);
    m_state->root_layout->setContentsMargins(0, 0, 0, 0);
    velto::style_screen_root(this, m_state->palette);
}

DashboardWidget::~DashboardWidget()
{
    // Loads still running for this dashboard must not touch it.
    m_state->figure_loads.invalidate();
}

int DashboardWidget::active_route() const
{
    // The active route is kept on the page, so it can be read by whatever holds the page and does
    // not go away with this widget.
    return m_state->page->_qor_dashboard_active_route;
}

void DashboardWidget::change_view(int index)
{
    State& state = *m_state;
    Page& page = *state.page;
    // The cleanup of the screen being left runs first, while its widgets still exist.
    page.run_active_view_cleanup();
    page._qor_dashboard_active_route = index;
    // Cleared before the new screen is built, so a button which that screen sets during its
    // construction is kept.
    page.set_floating_action_button(nullptr);
    if (index == HOME_ROUTE) {
        // A visual preference changed while another module was open. The rebuild replaces this
        // whole widget and opens home itself, hence the immediate return.
        if (page._qor_dashboard_refresh_pending) {
            state.rebuild();
            return;
        }
        state.show_body(state.build_home());
        return;
    }
    // Leaving home drops a load still under way, since its page is about to be deleted. Coming
    // back builds a new page with a load of its own.
    state.figure_loads.invalidate();
    if (find_route(index) == nullptr) {
        state.show_body(state.build_module(index, not_found_view(page)));
        return;
    }
    // The frame goes into the dashboard first, hidden, so that the screen is moved once, into the tree it
    // stays in: each move of a screen works out again the look of every widget it holds.
    const State::ModuleFrame frame = state.module_frame(index);
    state.root_layout->addWidget(frame.area, 1);
    QWidget* screen = nullptr;
    try {
        // A factory given in the options comes first, then the built-in screen for the route, then
        // the placeholder.
        if (const auto custom = state.options.factories.find(index); custom != state.options.factories.end()) {
            screen = custom->second(page, *state.user);
        } else if (const auto built = route_screens().find(index); built != route_screens().end()) {
            screen = built->second(page, *state.user);
        } else {
            screen = route_placeholder(page, index);
        }
    } catch (...) {
        // The frame already sits in the root layout, so it has to be removed by hand. The body has
        // not been touched yet, as show_body comes last, and the rethrown error is logged by
        // open_from_click when a click started this.
        delete frame.area; // the shown screen stays
        throw;
    }
    State::place_screen(frame, screen);
    state.show_body(frame.area);
}

// Prepares state, page hooks and assistant, then returns the root widget with its home page
// already built and loading. The caller adds the widget to the page, as rebuild does.
DashboardWidget* DashboardView(Page& page, const UserData& user_data, DashboardOptions options)
{
    const ScreenContext context = screen_context(page, user_data, NeedsDatabase::No);
    auto state = std::make_shared<DashboardWidget::State>();
    state->page = context.page;
    state->user = context.user;
    state->palette = context.palette;
    state->motion = context.motion;
    state->options = std::move(options);
    // Guarantees a source, so load_figures can call it without a check.
    if (!state->options.figures) {
        state->options.figures = std::make_shared<EmptyFigureSource>();
    }
    auto& preferences = page_preferences(page);
    state->preferences = preferences.snapshot();
    page.set_theme_mode(state->palette.mode);
    page.set_bgcolor(state->palette.canvas);
    // Must be reset before home is opened below: with the flag still set, change_view would
    // rebuild, which would call this function again without end.
    page._qor_dashboard_refresh_pending = false;

    // The page keeps the callback below, so it holds the state weakly; a strong pointer would keep
    // the state alive after its widget is gone.
    std::weak_ptr<DashboardWidget::State> weak = state;
    page.on_qor_preferences_changed = [weak](const preferences::PreferenceValues& changed, const json::Object&) {
        const auto alive = weak.lock();
        if (!alive || alive->root.isNull()) {
            return;
        }
        // One visual key among the changes is enough. An empty set of changes gives false and
        // leaves the screen alone.
        const bool visual = std::any_of(
            changed.begin(), changed.end(), [](const auto& entry) { return is_dashboard_visual_key(entry.first); });
        if (!visual) {
            return;
        }
        if (alive->page->_qor_dashboard_active_route == HOME_ROUTE) {
            // The locked pointer keeps the old state in memory until this callback returns, even
            // though the rebuild destroys its widget.
            alive->rebuild();
        } else if (alive->page->_qor_dashboard_active_route == SETTINGS_ROUTE) {
            // The change was most likely made on the settings screen itself: the whole screen shows it at
            // once, header included. Later, from the event loop: the control that made the change is
            // still inside its own signal.
            QMetaObject::invokeMethod(
                alive->root.data(),
                [weak] {
                    // Checked again because the user may have left the settings, or the dashboard
                    // may have been replaced, between queueing and running.
                    if (const auto current = weak.lock(); current && !current->root.isNull()
                        && current->page->_qor_dashboard_active_route == SETTINGS_ROUTE) {
                        current->rebuild(SETTINGS_ROUTE);
                    }
                },
                Qt::QueuedConnection);
        } else {
            // Another module is open, and a rebuild now would throw its screen away. The flag puts
            // it off until home is opened.
            alive->page->_qor_dashboard_refresh_pending = true;
        }
    };

    // The controller is stored on the page, so a rebuilt dashboard finds it there and does not
    // make a second one. After a failure it stays empty, and the next dashboard tries again.
    if (!page.qor_local_link_controller && page.make_local_link_controller) {
        try {
            page.qor_local_link_controller = page.make_local_link_controller();
        } catch (const std::exception& failure) {
            dashboard_logger().warning("Local Link se iniciará desde Ajustes: %s", failure.what());
        }
    }
    page.set_floating_action_button(nullptr);
    page._qor_dashboard_active_route = HOME_ROUTE;

    // The panel is an overlay of the page, not part of the dashboard body, and is built only while
    // the page has none. A panel that is still alive is reused by a rebuilt dashboard.
    if (page.qor_assistant_view.isNull()) {
        const ScreenFactory make_assistant = state->options.assistant_factory
            ? state->options.assistant_factory
            : ScreenFactory([](Page& target, const UserData& user) { return AssistantView(target, user); });
        try {
            QWidget* panel = make_assistant(page, user_data);
            // A factory may return null to offer no assistant; the toggle button then finds no
            // panel.
            if (panel != nullptr) {
                page.qor_assistant_view = panel;
                page.append_overlay(panel);
            }
        } catch (...) {
            // The shop keeps working without its assistant: the button stays, inert.
            dashboard_logger().exception("Could not build the assistant panel");
        }
    }

    auto* root = new DashboardWidget(state);
    root->change_view(HOME_ROUTE);

    // Comes after the home page is built. The local shared pointer is copied into the task, so the
    // controller stays alive until the task has run.
    if (const auto controller = page.qor_local_link_controller) {
        try {
            if (controller->has_unrevoked_device()) {
                page.run_task([controller] {
                    // The task has its own catch because it may run after the outer try block has
                    // been left.
                    try {
                        controller->ensure_started();
                    } catch (const std::exception& failure) {
                        dashboard_logger().warning("Local Link se iniciará desde Ajustes: %s", failure.what());
                    }
                });
            }
        } catch (const std::exception& failure) {
            dashboard_logger().warning("Local Link se iniciará desde Ajustes: %s", failure.what());
        }
    }
    return root;
}

} // namespace qor::ui
