#include "ui/views/facturas/facturas_view.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/velto/styling.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTabBar>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/documents/document_list.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "core/hardware/label_profiles.hpp"
#include "core/hardware/logo.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/screen_state.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/header.hpp"
#include "ui/velto/icons.hpp"
#include "ui/worker.hpp"

#include "ui/views/facturas/facturas_state.hpp"
#include "ui/views/facturas/print_settings_dialog.hpp"

namespace qor::ui::facturas {

using velto::make_icon_button;

namespace {
/// Documents shown before the whole list is read: more than the table's first view.
constexpr std::size_t FIRST_ROWS = 100;
} // namespace

void FacturasState::show_msg(const std::string& text, const std::string& color)
{
    facturas::show_msg(*page, palette, text, color);
}

void FacturasState::logo_step(const json::Object& preference_values)
{
    const auto text_of = [&preference_values](std::string_view key) {
        const auto found = preference_values.find(key);
        return found == preference_values.end() || found->second.is_null() ? std::string()
                                                                           : json::loose_text(found->second);
    };
    std::string stored = text_of("invoice_logo_path");
    if (stored.empty()) {
        stored = page->storage_text("cfg_logo_path");
    }
    const std::string brand_logo_path = text_of("brand_logo_path");
    std::optional<std::string> normalised;
    const auto forget_stored_logo = [this](const char* reason) {
        facturas_logger().warning("Logo de factura descartado: %s", reason);
        try {
            (void)prefs->update({ { "invoice_logo_path", "" } });
        } catch (const OSError& error) {
            // The screen still opens; the stored path is retried at the next opening.
            facturas_logger().error("No se pudo guardar la preferencia del logo: %s", error.what());
        }
    };
    try {
        std::optional<std::filesystem::path> source;
        if (file_exists(stored)) {
            source = std::filesystem::path(stored);
        } else if (file_exists(local_logo_path.string())) {
            source = local_logo_path;
        }
        if (source) {
            normalised = hardware::normalize_logo_to_png(*source, local_logo_path).string();
            (void)prefs->update({ { "invoice_logo_path", local_logo_path.string() } });
        }
    } catch (const ValueError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    } catch (const OSError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    } catch (const RuntimeError& error) {
        normalised.reset();
        forget_stored_logo(error.what());
    }
    look->invoice_logo_path = normalised;
    look->logo_path = normalised;
    if (!look->logo_path && file_exists(brand_logo_path)) {
        look->logo_path = brand_logo_path;
    }
}

void FacturasState::render_table(const DocumentList& items)
{
    table_rows = DocumentRows(items);
    if (!data_table.isNull()) {
        show_documents(data_table.data(), table_rows, palette);
    }
}

void FacturasState::filter_data()
{
    if (txt_search.isNull() || tabs.isNull()) {
        return;
    }
    render_table(documents::filter_documents(all_items, ss(txt_search->text()), tabs->currentIndex()));
}

void FacturasState::run_load_data()
{
    const std::shared_ptr<persistence::Database> database = page->qor_database;
    const std::string symbol = currency;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    set_loading(true);
    const std::uint64_t ticket = loads.begin();
    // Years of documents take a while to read: the newest are shown as soon as they are read.
    auto first_rows = ui_handover<DocumentList>(*page, root.data(), loads, ticket, [weak](DocumentList first) {
        if (const auto self = weak.lock()) {
            self->all_items = std::move(first);
            self->render_table(self->all_items);
        }
    });
    run_worker(
        *page,
        root.data(),
        loads,
        ticket,
        [database, symbol, first_rows] {
            if (!database) {
                throw RuntimeError("La base de datos no está disponible");
            }
            auto session = database->SessionLocal();
            first_rows(documents::load_newest_documents(session, symbol, FIRST_ROWS));
            return documents::load_documents(session, symbol);
        },
        [weak](DocumentList items) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->set_loading(false);
            self->all_items = std::move(items);
            self->render_table(self->all_items);
        },
        { .where = "documents", .handle = [weak](const ActionFailure& failure) {
             if (!failure.is<std::exception>()) {
                 return false;
             }
             const std::string sentence = failure.owner_sentence("documents");
             if (const auto self = weak.lock()) {
                 self->set_loading(false);
                 // One console line; the screen keeps what it shows.
                 facturas_logger().error("Error cargando historial: %s", sentence);
             }
             return true;
         } });
}

void FacturasState::set_loading(bool loading)
{
    if (!busy.isNull()) {
        busy->setVisible(loading);
    }
}

void FacturasState::request_delete_item(const ItemRef& item)
{
    const documents::DeletionCopy copy = documents::_delete_confirmation_copy(item->type);
    velto::DeleteConfirmation texts;
    texts.title = qs(copy.title);
    texts.heading = qs(copy.title);
    texts.message = qs(copy.message);
    texts.cancel_text = QStringLiteral("Cancelar; conservar registro");
    texts.cancel_name = QStringLiteral("delete_cancel_button");
    texts.confirm_text = qs(copy.confirm);
    texts.confirm_name = QStringLiteral("delete_confirm_button");
    texts.filled = true;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    PageDialog* dialog = velto::delete_confirmation(
        *page, texts, palette, [weak, item](QWidget* button, const QPointer<PageDialog>& handle) {
            if (const auto self = weak.lock()) {
                self->soft_delete_item(item, button, handle);
            }
        });
    velto::open_screen_dialog(*page, root.data(), dialog);
}

void FacturasState::soft_delete_item(const ItemRef& item, QWidget* trigger, const QPointer<PageDialog>& dialog)
{
    const std::shared_ptr<persistence::Database> database = page->qor_database;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    FailureHook failed { .where = "delete document",
        .prefix = QStringLiteral("No se pudo eliminar el registro: "),
        .color = palette.danger };
    // The confirmation closes whatever the answer.
    failed.handle = [page = page, dialog](const ActionFailure&) {
        velto::close_screen_dialog(*page, dialog);
        return false;
    };
    run_action(
        *page,
        root.data(),
        trigger,
        [database, item] {
            if (!database) {
                throw RuntimeError("La base de datos no está disponible");
            }
            return documents::soft_delete_document(database->SessionLocal, *item, utc_now());
        },
        [weak, item, dialog](bool found) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            velto::close_screen_dialog(*self->page, dialog);
            if (found) {
                self->show_msg(documents::_delete_confirmation_copy(item->type).success, self->palette.danger);
                self->run_load_data();
            }
        },
        std::move(failed));
}

void FacturasState::open_config_dialog()
{
    (void)PrintSettingsDialog::open(
        PrintSettingsContext { *page, root.data(), user_data, *prefs, palette, currency, local_logo_path, look });
}

} // namespace qor::ui::facturas

namespace qor::ui {

using namespace facturas;

namespace {

/// The header: the screen's icon and titles, its badge and the settings button (returned).
QToolButton* add_header(FacturasState& state, QVBoxLayout* column, QWidget* root)
{
    const VeltoPalette& palette = state.palette;
    velto::ScreenHeader wanted;
    wanted.icon = "RECEIPT_LONG_ROUNDED";
    wanted.color = palette.info;
    wanted.title = QStringLiteral("Centro de documentos");
    wanted.subtitle = QStringLiteral("Facturas, tickets y etiquetas listas para entregar");
    wanted.title_name = QStringLiteral("facturas_title");
    QHBoxLayout* header = velto::screen_header(wanted, palette, root);
    header->addWidget(
        velto::velto_badge(QStringLiteral("IMPRESIÓN PROFESIONAL"), palette, palette.info, "PRINT_ROUNDED", root));
    auto* btn_config = make_icon_button(
        "TUNE_ROUNDED", velto::to_qcolor(palette.accent), QStringLiteral("Configurar Factura y Hardware"), root, 25);
    btn_config->setObjectName(QStringLiteral("btn_config"));
    header->addWidget(btn_config);
    column->addLayout(header);
    return btn_config;
}

/// The search bar in its card.
QWidget* search_bar(FacturasState& state)
{
    const VeltoPalette& palette = state.palette;
    auto* search_row_holder = new QWidget;
    auto* search_row = new QHBoxLayout(search_row_holder);
    search_row->setContentsMargins(0, 0, 0, 0);
    search_row->setSpacing(8);
    search_row->addWidget(
        velto::make_icon_label("SEARCH_ROUNDED", velto::to_qcolor(palette.text_muted), 20, search_row_holder));
    auto* txt_search = new QLineEdit(search_row_holder);
    txt_search->setObjectName(QStringLiteral("txt_search"));
    txt_search->setPlaceholderText(source_text(QStringLiteral("Buscar por Cliente, ID o Equipo...")));
    txt_search->addAction(
        velto::make_icon("SEARCH", velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    velto::style_pill_field(txt_search, palette);
    search_row->addWidget(txt_search, 1);
    state.txt_search = txt_search;
    velto::CardOptions search_card;
    search_card.padding = 10;
    search_card.motion = state.motion;
    search_card.bgcolor = palette.surface_high;
    return velto::velto_card(search_row_holder, palette, search_card);
}

/// The document table; its icons print a document or ask before deleting it.
QTableView* document_table(const std::shared_ptr<FacturasState>& state, QWidget* panel)
{
    QTableView* table = make_document_table(state->palette, panel);
    state->data_table = table;
    std::weak_ptr<FacturasState> weak = state;
    QObject::connect(record_table_delegate(table),
        &RecordTableDelegate::action_triggered,
        table,
        guarded(*state->page, [weak](int row, int /*column*/, int action) {
            const auto self = weak.lock();
            const ItemRef item = self ? self->table_rows.item(row) : nullptr;
            if (!item) {
                return;
            }
            if (action == PRINT_ACTION) {
                self->open_print_options(item);
            } else if (action == DELETE_ACTION) {
                self->request_delete_item(item);
            }
        }));
    return table;
}

/// The document panel: the kind tabs over the table, in its card.
QWidget* document_panel(const std::shared_ptr<FacturasState>& state)
{
    const VeltoPalette& palette = state->palette;
    auto* panel = new QWidget;
    auto* panel_column = new QVBoxLayout(panel);
    panel_column->setContentsMargins(0, 0, 0, 0);
    panel_column->setSpacing(8);
    auto* tabs = new QTabBar(panel);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->setProperty("animation_ms", state->motion.standard_ms);
    tabs->addTab(
        velto::make_icon("LIST_ALT", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("TODAS")));
    tabs->addTab(
        velto::make_icon("SHOPPING_CART", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("VENTAS")));
    tabs->addTab(
        velto::make_icon("BUILD", velto::to_qcolor(palette.text), 18), source_text(QStringLiteral("REPARACIONES")));
    tabs->setCurrentIndex(0);
    tabs->setExpanding(false);
    tabs->setDrawBase(false);
    velto::style_underline_tabs(tabs, palette);
    auto* tab_row = new QHBoxLayout;
    tab_row->setContentsMargins(0, 0, 0, 0);
    tab_row->addWidget(tabs);
    tab_row->addStretch(1);
    // Shown while a load reads: a table still filling never looks like a shop without documents.
    auto* busy = new velto::BusyRing(20, velto::to_qcolor(palette.accent), panel);
    busy->setObjectName(QStringLiteral("documents_busy"));
    busy->setToolTip(source_text(QStringLiteral("Cargando documentos…")));
    busy->hide();
    tab_row->addWidget(busy);
    panel_column->addLayout(tab_row);
    state->tabs = tabs;
    state->busy = busy;

    QTableView* table = document_table(state, panel);
    panel_column->addWidget(table, 1);
    velto::CardOptions panel_card;
    panel_card.padding = 10;
    panel_card.motion = state->motion;
    panel_card.bgcolor = palette.surface_soft;
    auto* panel_frame = velto::velto_card(panel, palette, panel_card);
    panel_frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return panel_frame;
}

} // namespace

QWidget* FacturasView(Page& page, const UserData& user_data)
{
    // The documents are read on a worker, which says when there is no database.
    const ScreenContext context = screen_context(page, user_data, NeedsDatabase::No);
    auto state = std::make_shared<FacturasState>();
    state->page = context.page;
    state->user_data = *context.user;
    state->prefs = &page_preferences(page);
    const json::Object preference_values = state->prefs->snapshot();
    state->palette = context.palette;
    state->motion = context.motion;
    state->currency = documents::screen_currency(preference_values);
    state->local_logo_path = std::filesystem::absolute(config::get_user_data_path({ "branding", "invoice_logo.png" }));
    state->logo_step(preference_values);
    const auto int_pref = [&preference_values](std::string_view key, int fallback) {
        const auto found = preference_values.find(key);
        return found != preference_values.end() && found->second.is_int() ? static_cast<int>(found->second.as_int())
                                                                          : fallback;
    };
    state->look->font_header = int_pref("invoice_header_font_pt", 12);
    state->look->font_body = int_pref("invoice_body_font_pt", 10);
    state->look->logo_size = int_pref("invoice_logo_width_px", 100);
    const VeltoPalette& palette = state->palette;

    QWidget* root = velto::screen_root(QStringLiteral("facturas_view"), palette);
    state->root = root;
    // The state lives as long as the screen.
    QObject::connect(root, &QObject::destroyed, [state]() mutable {
        state->loads.invalidate();
        // Years of documents are freed on a worker: leaving the screen does not wait for it.
        dispose_on_worker(std::move(state->all_items));
    });

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    QToolButton* btn_config = add_header(*state, column, root);
    column->addWidget(search_bar(*state));
    column->addWidget(document_panel(state), 1);
    std::weak_ptr<FacturasState> weak = state;

    QObject::connect(state->txt_search, &QLineEdit::textChanged, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->filter_data();
        }
    }));
    QObject::connect(state->tabs, &QTabBar::currentChanged, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->filter_data();
        }
    }));
    QObject::connect(btn_config, &QToolButton::clicked, root, guarded(page, [weak] {
        if (const auto self = weak.lock()) {
            self->open_config_dialog();
        }
    }));

    state->run_load_data();
    return root;
}

} // namespace qor::ui
