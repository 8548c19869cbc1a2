/*
 * Builds the settings screen as one scrollable grid of five cards, all filled from a single
 * snapshot of the preferences. SettingsView makes a shared SettingsState, ties it to the life of
 * the screen's root and calls rebuild, which puts a fresh build_body into the root's layout. Edits
 * go back through SettingsState::save: language, theme and motion as soon as they change, the
 * assistant's options when their button is clicked. The link card works differently: a worker
 * looks up the linked phone, and `link_loads` lets a rebuild or the end of the screen drop an
 * answer still on its way.
 */
#include "ui/views/settings_view.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <memory>

#include "core/app/logging_config.hpp"
#include "core/business/profile.hpp"
#include "core/preferences/regions.hpp"
#include "ui/dashboard_view.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui {

namespace {

using velto::VeltoPalette;

// Reads an integer preference. A missing key and a value of another JSON type both give
// `fallback`, so a rate stored as the text "200" shows as the default and not as 200.
int pref_int(const json::Object& snapshot, std::string_view key, int fallback)
{
    const auto found = snapshot.find(key);
    return found != snapshot.end() && found->second.is_int() ? static_cast<int>(found->second.as_int()) : fallback;
}

// Reads a preference as text whatever its JSON type, which is how the switches below can compare a
// stored flag with "true". A missing key gives an empty string, so the caller can't tell it from a
// stored empty text.
std::string pref_text(const json::Object& snapshot, std::string_view key)
{
    const auto found = snapshot.find(key);
    return found == snapshot.end() ? std::string() : text_form(found->second);
}

/// Starts the link and says what really happened: started, failed with the start's reason, or not
/// running although nothing failed.
void start_link(Page& page, LinkControl& controller)
{
    // The snack bar translates the sentence and the known phrases of the reason.
    const FailureHook failed { .prefix = QStringLiteral("No se pudo iniciar Local Link: "),
        .color = page.palette().danger,
        .handle =
            [](const ActionFailure& failure) {
                // Failures that are not a std::exception get no log line from here; the user is
                // still told through the prefix above.
                if (failure.is<std::exception>()) {
                    logging::get_logger("ui.settings_view").warning("Local Link did not start: %s", failure.text());
                }
                return false;
            },
        .unlogged = every_failure };
    // A false result means the start failed and the user has been told, so the status check below
    // must not add a second message.
    if (!try_told(page, failed, [&controller] { controller.ensure_started(); })) {
        return;
    }
    // A start that throws nothing is no proof that the link runs, so the message follows the state
    // the controller reports afterwards.
    if (controller.link_status() == "running") {
        page.show_snack(QStringLiteral("Local Link iniciado"));
    } else {
        page.show_snack(QStringLiteral("Local Link no se inició"), page.palette().warning);
    }
}

// What the screen's handlers share. They capture it as a bare `this`, so it has to outlive the
// widgets they are connected to; SettingsView ensures that by storing the shared pointer in a
// connection of the root. A task that may run after the screen is gone must not capture it, as the
// link's start button shows.
struct SettingsState
{
    // Borrowed from the caller of SettingsView and set before the first rebuild; the methods use
    // it without a null check.
    Page* page = nullptr;
    UserData user;
    // Turns null by itself when Qt deletes the screen, which rebuild takes as the sign to do
    // nothing.
    QPointer<QWidget> root;
    // The scroll area now in the root's layout. It is null before the first rebuild, so that call
    // has nothing to remove.
    QPointer<QWidget> body;
    // Tells the newest lookup of the linked phone from older ones. add_link_section begins a load;
    // rebuild and the root's destruction invalidate it.
    LoadSequence link_loads;

    void rebuild();
    QWidget* section(const QString& title,
        const char* icon,
        const std::string& color,
        QWidget* content,
        const VeltoPalette& palette);
    // Returns a widget without a parent; the caller has to put it into a layout.
    QWidget* build_body();
    // The body's sections, one function each.
    void add_language_section(velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot);
    void add_look_section(velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot);
    void add_link_section(velto::ResponsiveRow* grid, const VeltoPalette& palette);
    void add_assistant_section(velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot);
    void add_phone_owned_section(velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot);
    void save(const preferences::PreferenceValues& values);
};

// The one way from the cards to the stored preferences. It takes just the keys being changed: one
// for language, theme or motion, four for the assistant.
void SettingsState::save(const preferences::PreferenceValues& values)
{
    // A change of look or language reaches the dashboard, which builds the whole screen again.
    page_preferences(*page).update(values);
}

// Wraps a section's content in the common card: icon and title on top, content below, and a rail
// in the icon's colour. `content` comes in without a parent and belongs to the card afterwards, so
// the caller adds only the returned card to the grid.
QWidget* SettingsState::section(
    const QString& title, const char* icon, const std::string& color, QWidget* content, const VeltoPalette& palette)
{
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(velto::velto_icon(icon, color, palette, 18, 34, holder));
    auto* heading = velto::make_text(title, holder);
    velto::set_text_look(heading, palette.text, 15, 700);
    top->addWidget(heading, 1);
    column->addLayout(top);
    content->setParent(holder);
    column->addWidget(content);
    // Takes up the spare height, so a short section stays at the top when its card is stretched to
    // match a taller neighbour.
    column->addStretch(1);
    velto::CardOptions options;
    options.bgcolor = palette.surface;
    options.rail_color = color;
    return velto::velto_card(holder, palette, options);
}

/// Language: the one setting chosen on this computer rather than pushed by the phone.
void SettingsState::add_language_section(
    velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot)
{
    // Widths out of twelve columns: the card fills the row on a narrow screen, and two cards share
    // a row from "lg" up.
    const velto::ColumnSpans half { { "xs", 12 }, { "lg", 6 } };
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(velto::make_text(QStringLiteral("Idioma de la interfaz"), content));
    auto* languages = velto::make_dropdown({ { QStringLiteral("es"), QStringLiteral("Español") },
                                               { QStringLiteral("en"), QStringLiteral("English") },
                                               { QStringLiteral("fr"), QStringLiteral("Français") },
                                               { QStringLiteral("pt-BR"), QStringLiteral("Português (Brasil)") } },
        content);
    languages->setObjectName(QStringLiteral("settings_language"));
    // findData gives -1 for a code that is not in the list, and the max turns that into entry 0. A
    // missing preference is looked up as "", gives -1 and so shows Español. The index is set
    // before the handler is connected, so showing the stored language does not write it back.
    languages->setCurrentIndex(std::max(0, languages->findData(qs(pref_text(snapshot, "language")))));
    QObject::connect(languages, &QComboBox::currentIndexChanged, languages, guarded(*page, [this, languages](int) {
        const std::string code = languages->currentData().toString().toStdString();
        // With no entry selected the current data is an invalid variant and its text is empty;
        // "es" is stored then, the same language an unknown code shows.
        save({ { "language", code.empty() ? std::string("es") : code } });
    }));
    layout->addWidget(languages);
    auto* helper = velto::make_text(QStringLiteral("Se aplica al instante en todas las pantallas."), content);
    helper->setWordWrap(true);
    velto::set_text_look(helper, palette.text_muted, 12);
    layout->addWidget(helper);
    grid->add(section(QStringLiteral("Idioma"), "LANGUAGE_ROUNDED", palette.accent, content, palette), half);
}

/// Look of this computer.
void SettingsState::add_look_section(
    velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot)
{
    const velto::ColumnSpans half { { "xs", 12 }, { "lg", 6 } };
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(velto::make_text(QStringLiteral("Tema"), content));
    auto* theme = velto::make_dropdown(
        { { QStringLiteral("dark"), QStringLiteral("Oscuro") }, { QStringLiteral("light"), QStringLiteral("Claro") } },
        content);
    theme->setObjectName(QStringLiteral("settings_theme"));
    // Same order and same fallback as the language list: an unknown or missing mode selects entry
    // 0, the dark theme, and nothing is saved because the handler is connected later.
    theme->setCurrentIndex(std::max(0, theme->findData(qs(pref_text(snapshot, "theme_mode")))));
    QObject::connect(theme, &QComboBox::currentIndexChanged, theme, guarded(*page, [this, theme](int) {
        save({ { "theme_mode", theme->currentData().toString().toStdString() } });
    }));
    layout->addWidget(theme);
    auto* reduce = velto::make_switch(QStringLiteral("Reducir animaciones"), content, velto::to_qcolor(palette.accent));
    reduce->setObjectName(QStringLiteral("settings_reduce_motion"));
    // Anything whose text is not exactly "true" leaves the switch off, a missing preference
    // included. It is set before the connection below, so filling it in saves nothing.
    reduce->setChecked(pref_text(snapshot, "reduce_motion") == "true");
    QObject::connect(reduce, &QCheckBox::toggled, reduce, guarded(*page, [this](bool on) {
        save({ { "reduce_motion", on } });
    }));
    layout->addWidget(reduce);
    grid->add(section(QStringLiteral("Apariencia"), "PALETTE_ROUNDED", "#8E6CD8", content, palette), half);
}

/// Link with the phone.
void SettingsState::add_link_section(velto::ResponsiveRow* grid, const VeltoPalette& palette)
{
    const velto::ColumnSpans half { { "xs", 12 }, { "lg", 6 } };
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* status = velto::make_text(QStringLiteral("Comprobando el vínculo…"), content);
    status->setObjectName(QStringLiteral("settings_link_status"));
    status->setWordWrap(true);
    layout->addWidget(status);
    auto* start =
        velto::make_button(QStringLiteral("Iniciar Local Link"), velto::ButtonKind::Outlined, {}, {}, content);
    start->setObjectName(QStringLiteral("settings_start_link"));
    layout->addWidget(start, 0, Qt::AlignLeft);
    // A copy of the shared pointer, captured by the click handler, the queued start and the
    // worker, so the controller stays alive for them even if the page lets go of its own.
    std::shared_ptr<LinkControl> controller = page->qor_local_link_controller;
    // A page without a controller gets a disabled button. The click handler relies on this: it
    // dereferences the controller without testing it.
    start->setEnabled(static_cast<bool>(controller));
    QObject::connect(start, &QPushButton::clicked, start, guarded(*page, [target = page, controller, start] {
        if (action_busy(start)) {
            return; // the start asked for is still queued
        }
        // Marked before the task is queued, so a second click that arrives before the task has run
        // meets the busy test above and does not queue another start.
        set_action_busy(start, true);
        // The screen may be closed before the task runs. That is why it captures the page, the
        // controller and a guarded pointer to the button, and not `this`.
        target->run_task([target, controller, button = QPointer<QWidget>(start)] {
            // The button is released before the start is tried, so it can be used again whether
            // the start succeeds or fails. If the screen has gone meanwhile there is no button to
            // release, but the link is still started.
            if (!button.isNull()) {
                set_action_busy(button.data(), false);
            }
            start_link(*target, *controller);
        });
    }));
    // The access check reads the device store from disk: off the UI thread.
    run_worker(
        *page,
        status,
        link_loads,
        link_loads.begin(),
        [controller]() -> std::optional<std::string> {
            // Runs on the worker. Having no controller is answered like having no linked phone, so
            // the label does not stay at its "checking" text.
            if (!controller) {
                return std::nullopt;
            }
            try {
                return controller->linked_device_name();
            } catch (const std::exception&) {
                return std::nullopt; // any failure of the check counts as no access
            }
        },
        [status](const std::optional<std::string>& device) {
            // Only the fixed words go through source_text; the device's name is joined on
            // afterwards, exactly as the controller gave it.
            status->setText(device ? source_text(QStringLiteral("Teléfono vinculado: ")) + qs(*device)
                                   : source_text(QStringLiteral("Sin teléfono vinculado")));
        });
    grid->add(
        section(QStringLiteral("Vínculo con el teléfono"), "PHONELINK_ROUNDED", "#2B72C8", content, palette), half);
}

/// The assistant on this computer.
void SettingsState::add_assistant_section(
    velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot)
{
    const velto::ColumnSpans half { { "xs", 12 }, { "lg", 6 } };
    auto* content = new QWidget;
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(12);
    layout->setVerticalSpacing(8);
    auto* name_field = velto::make_text_field({ QStringLiteral("Nombre del asistente"), {}, {}, {}, {} }, content);
    QLineEdit* name = velto::text_field_edit(name_field);
    name->setObjectName(QStringLiteral("settings_assistant_name"));
    name->setText(qs(pref_text(snapshot, "assistant_name")));
    // `content` is handed over here with its children already in place.
    layout->addWidget(name_field, 0, 0, 1, 2);
    auto* voice = velto::make_switch(QStringLiteral("Voz del asistente"), content, velto::to_qcolor(palette.accent));
    voice->setObjectName(QStringLiteral("settings_assistant_voice"));
    voice->setChecked(pref_text(snapshot, "assistant_voice_enabled") == "true");
    layout->addWidget(voice, 1, 0, 1, 2);
    layout->addWidget(velto::make_text(QStringLiteral("Velocidad de la voz"), content), 2, 0);
    auto* rate = new QSpinBox(content);
    rate->setObjectName(QStringLiteral("settings_voice_rate"));
    // The range has to be set before the value, because a spin box clamps what it is given to the
    // range in force. With Qt's default of 0 to 99, the fallback 165 would end up as 99.
    rate->setRange(80, 300);
    rate->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // A stored rate outside the range is shown at the nearest limit: 500 appears as 300, and 300
    // is what the next save writes.
    rate->setValue(pref_int(snapshot, "assistant_voice_rate", 165));
    layout->addWidget(rate, 2, 1);
    layout->addWidget(velto::make_text(QStringLiteral("Voz número"), content), 3, 0);
    auto* voice_id = new QSpinBox(content);
    voice_id->setObjectName(QStringLiteral("settings_voice_id"));
    voice_id->setRange(0, 99);
    voice_id->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // A missing or non-integer value shows voice 0, and a stored number above 99 shows as 99.
    voice_id->setValue(pref_int(snapshot, "assistant_voice_id", 0));
    layout->addWidget(voice_id, 3, 1);
    auto* save_button = velto::make_button(QStringLiteral("Guardar"), velto::ButtonKind::Filled, {}, {}, content);
    save_button->setObjectName(QStringLiteral("settings_save_assistant"));
    QObject::connect(
        save_button, &QPushButton::clicked, save_button, guarded(*page, [this, name, voice, rate, voice_id] {
            // Nothing on this card is stored until the click. The four values go out in one
            // update, so a half-edited set is not written; the name is taken as typed, even when
            // empty.
            save({ { "assistant_name", name->text().toStdString() },
                { "assistant_voice_enabled", voice->isChecked() },
                { "assistant_voice_rate", rate->value() },
                { "assistant_voice_id", voice_id->value() } });
            page->show_snack(QStringLiteral("Ajustes guardados"));
        }));
    layout->addWidget(save_button, 4, 0, 1, 2, Qt::AlignLeft);
    grid->add(section(QStringLiteral("Asistente"), "SUPPORT_AGENT_ROUNDED", "#1B8A70", content, palette), half);
}

/// What the phone decides (store identity, region, currency, business profile): shown, never edited here.
void SettingsState::add_phone_owned_section(
    velto::ResponsiveRow* grid, const VeltoPalette& palette, const json::Object& snapshot)
{
    const velto::ColumnSpans half { { "xs", 12 }, { "lg", 6 } };
    auto* content = new QWidget;
    auto* layout = new QGridLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(16);
    layout->setVerticalSpacing(6);
    auto* note = velto::make_text(QStringLiteral("Estos datos llegan desde el teléfono principal."), content);
    velto::set_text_look(note, palette.text_muted, 12);
    layout->addWidget(note, 0, 0, 1, 2);
    // Hidden by the business type or by the phone's list alike, named as the module cards name them.
    QStringList hidden;
    // Walks the dashboard's own routes, so a route added there with a module appears here without
    // a change. Routes with an empty module name are skipped, since there is no module to be
    // hidden.
    for (const RouteInfo& route : dashboard_routes()) {
        if (!route.module.empty() && !business::module_visible(snapshot, route.module)) {
            hidden << source_text(route.nav.title);
        }
    }
    const QString hidden_text = hidden.join(QStringLiteral(", "));
    // Finished texts, in the order shown. The business type, the hidden modules and "Ninguno" pass
    // through source_text here; what the store itself entered is shown as it came. The currency
    // joins code and symbol, as in "USD · $".
    const std::pair<QString, QString> rows[] = {
        { QStringLiteral("Nombre"), qs(pref_text(snapshot, "store_name")) },
        { QStringLiteral("Dirección"), qs(pref_text(snapshot, "store_address")) },
        { QStringLiteral("Teléfono"), qs(pref_text(snapshot, "store_phone")) },
        { QStringLiteral("Región"), qs(pref_text(snapshot, "region_code")) },
        { QStringLiteral("Moneda"),
            qs(pref_text(snapshot, "currency_code") + " · " + pref_text(snapshot, "currency_symbol")) },
        { QStringLiteral("Tipo de negocio"),
            source_text(qs(business::profile_title(
                snapshot.count("business_type") ? snapshot.at("business_type") : json::Value()))) },
        { QStringLiteral("Módulos ocultos"),
            hidden_text.isEmpty() ? source_text(QStringLiteral("Ninguno")) : hidden_text },
    };
    // Row 0 holds the note, so the data starts at row 1. The same number names the value's label:
    // the store's name is settings_business_1, the currency settings_business_5 and the hidden
    // modules settings_business_7. Inserting a row shifts the names after it.
    int line = 1;
    for (const auto& [label, value] : rows) {
        auto* key = velto::make_text(label, content);
        velto::set_text_look(key, palette.text_muted, 13);
        // Values come from the phone and may be long: cut to two lines rather than widening the screen.
        auto* shown = velto::elided_label(value.isEmpty() ? QStringLiteral("—") : value, 2, content);
        shown->setObjectName(QStringLiteral("settings_business_%1").arg(line));
        velto::set_text_look(shown, palette.text, 13, 600);
        layout->addWidget(key, line, 0);
        layout->addWidget(shown, line, 1);
        ++line;
    }
    // The values get the spare width, while the labels keep the width they need.
    layout->setColumnStretch(1, 1);
    grid->add(section(QStringLiteral("Datos del negocio"), "STORE_ROUNDED", palette.warning, content, palette), half);
}

// Creates a complete new body from the page's present palette and preferences. Both are read once
// and passed down, so the cards agree with each other even if a preference changes meanwhile.
// Building it also starts a new lookup of the linked phone, through add_link_section.
QWidget* SettingsState::build_body()
{
    const VeltoPalette palette = page->palette();
    const json::Object snapshot = page_preferences(*page).snapshot();
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("settings_body"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 6, 0);
    column->setSpacing(velto::VeltoSpacing::LG);
    auto* grid = new velto::ResponsiveRow(velto::VeltoSpacing::LG, inner);

    // The order of these calls is the order of the cards in the grid.
    add_language_section(grid, palette, snapshot);
    add_look_section(grid, palette, snapshot);
    add_link_section(grid, palette);
    add_assistant_section(grid, palette, snapshot);
    add_phone_owned_section(grid, palette, snapshot);

    column->addWidget(grid);
    column->addStretch(1);
    // The scroll area owns `inner` from here, so deleting the returned widget deletes the whole
    // body.
    scroll->setWidget(inner);
    return scroll;
}

// Replaces the body and keeps the root, so whoever holds the screen's widget is not affected. The
// root must already have its layout, because the new body is added to it.
void SettingsState::rebuild()
{
    if (root.isNull()) {
        return;
    }
    // Comes before the old body is removed: a lookup still running was started for that body's
    // status label and must not deliver its answer now.
    link_loads.invalidate();
    QLayout* layout = root->layout();
    if (!body.isNull()) {
        layout->removeWidget(body);
        // deleteLater leaves the old body alive until control returns to the event loop; hiding it
        // keeps it from showing beside the new one during that time.
        body->hide();
        body->deleteLater();
    }
    // The root outlives its bodies, so its own style has to be refreshed to match the palette the
    // new body is built with.
    velto::style_screen_root(root, page->palette());
    body = build_body();
    layout->addWidget(body);
}

} // namespace

QWidget* SettingsView(Page& page, const UserData& user_data)
{
    // Shared so that the connection below can own it; after this function returns, that connection
    // is what keeps the state alive.
    auto state = std::make_shared<SettingsState>();
    state->page = &page;
    state->user = user_data;
    QWidget* root = velto::screen_root(QStringLiteral("settings_view"), page.palette());
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // Must be set before rebuild, which returns at once when the root is null and would leave the
    // screen empty. The layout has to exist by then too.
    state->root = root;
    // The connection keeps the state as long as the screen's root lives.
    QObject::connect(root, &QObject::destroyed, [state] { state->link_loads.invalidate(); });
    // The first build takes the same path as a later one; with no former body, the removal step is
    // skipped.
    state->rebuild();
    return root;
}

} // namespace qor::ui
