/*
 * Builds a tabbed dialog for invoice print settings, runs its test print and sample preview, and
 * writes the result to the preference store and the screen's invoice look. The store, thermal and
 * hardware tabs start from one snapshot of the preferences, the design tab from the look; after
 * that the widgets hold the unsaved state, which the test, the preview and saving read back. An
 * uploaded logo waits in a pending file named by the look until saving writes it to its final
 * place or cancelling deletes it. The look is held weakly, so handlers check that it still lives
 * before they use it.
 */
#include "ui/views/facturas/print_settings_dialog.hpp"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "core/app/config.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "core/hardware/logo.hpp"
#include "core/hardware/preference_source.hpp"
#include "core/hardware/printer_manager.hpp"
#include "core/support/time.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/facturas/design_tab.hpp"
#include "ui/views/facturas/hardware_tab.hpp"
#include "ui/views/facturas/store_tab.hpp"
#include "ui/views/facturas/thermal_tab.hpp"
#include "ui/worker.hpp"

namespace qor::ui::facturas {

namespace {

// The scroll area takes ownership of the content through setWidget. Being resizable, it stretches
// the content to fill the view and scrolls only when the content's minimum size no longer fits.
QWidget* scrolling_tab(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    return scroll;
}

} // namespace

// The order of the steps matters: the page dialog needs the finished box, add_actions needs
// m_dialog, and connect_buttons needs the tabs that build_tabs creates. context.look must not be
// null, since it is used without a check.
PageDialog* PrintSettingsDialog::open(const PrintSettingsContext& context)
{
    remove_quietly(context.look->pending_logo_path);
    context.look->pending_logo_path.reset();

    auto* settings = new PrintSettingsDialog(context);
    QWidget* box = settings->build_tabs();
    auto* dialog = new PageDialog(QStringLiteral("Configuración"), box, context.palette);
    dialog->setObjectName(QStringLiteral("config_dialog"));
    // The tab pages sit on the dialog's own surface in either theme.
    velto::style_dialog_tabs(box, context.palette);
    settings->m_dialog = dialog;
    // The dialog becomes the owner, so this object and the connections made with it as context end
    // when the dialog is destroyed.
    settings->setParent(dialog);
    settings->connect_buttons();
    settings->add_actions();
    velto::open_screen_dialog(context.page, context.screen, dialog);
    settings->m_hardware->scan_printers(false);
    return dialog;
}

// The preference snapshot is taken once, so later changes to the store do not reach
// m_current_preferences. The test print and saving ask m_prefs for a fresh one instead.
PrintSettingsDialog::PrintSettingsDialog(const PrintSettingsContext& context)
    : m_page(context.page)
    , m_user_data(context.user_data)
    , m_prefs(context.prefs)
    , m_palette(context.palette)
    , m_currency(context.currency)
    , m_local_logo_path(context.local_logo_path)
    , m_look(context.look)
    , m_current_preferences(context.prefs.snapshot())
    , m_screen(context.screen)
{
}

QWidget* PrintSettingsDialog::build_tabs()
{
    // The lock needs no check here, because open still holds the context's shared pointer while
    // this runs.
    const auto look = m_look.lock();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("config_content"));
    const auto [dialog_width, dialog_height] = documents::_dialog_content_size(
        m_page.window()->width(), m_page.window()->height(), std::nullopt, std::nullopt);
    box->setFixedSize(static_cast<int>(dialog_width), static_cast<int>(dialog_height));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(0, 0, 0, 0);
    auto* tab_widget = new QTabWidget(box);
    tab_widget->setObjectName(QStringLiteral("config_tabs"));
    box_layout->addWidget(tab_widget);

    m_store = new StoreTab(m_current_preferences, m_user_data);
    velto::add_tab(tab_widget, scrolling_tab(m_store), QStringLiteral("Tienda"));
    m_design = new DesignTab(*look, m_palette);
    // The look remembers the preview label, so the file picker's callback in upload_logo can
    // refresh it without going through this object.
    look->current_preview_img = m_design->logo_preview();
    velto::add_tab(tab_widget, scrolling_tab(m_design), QStringLiteral("Diseño"));
    m_thermal = new ThermalTab(m_page, m_current_preferences, m_prefs, m_currency, m_palette);
    velto::add_tab(tab_widget, scrolling_tab(m_thermal), QStringLiteral("Térmica y etiquetas"));
    // Read before the hardware page is added, the count equals the index that page will get: with
    // three tabs in place it is 3, as indexes start at zero.
    const int hardware_index = tab_widget->count();
    m_hardware = new HardwareTab(m_page, m_screen.data(), m_current_preferences, m_palette);
    velto::add_tab(tab_widget, scrolling_tab(m_hardware), QStringLiteral("Hardware"));
    // The printers are read again whenever their tab is shown, so it lists what is installed by then.
    QObject::connect(
        tab_widget, &QTabWidget::currentChanged, tab_widget, guarded(m_page, [this, hardware_index](int index) {
            if (!m_look.expired() && index == hardware_index) {
                m_hardware->scan_printers(false);
            }
        }));
    return box;
}

void PrintSettingsDialog::connect_buttons()
{
    // Each button acts only while the screen's look lives.
    const auto with = [this](void (PrintSettingsDialog::*handler)()) {
        // The member pointer lets one wrapper serve three handlers. Because m_look is checked
        // first, each handler can lock the look and use it without testing for null.
        return guarded(m_page, [this, handler] {
            if (!m_look.expired()) {
                (this->*handler)();
            }
        });
    };
    QObject::connect(m_hardware->scan_button(), &QPushButton::clicked, this, guarded(m_page, [this] {
        if (!m_look.expired()) {
            m_hardware->scan_printers(true);
        }
    }));
    QObject::connect(m_hardware->bluetooth_button(), &QPushButton::clicked, this, guarded(m_page, [this] {
        if (!m_look.expired()) {
            open_windows_settings(m_page);
        }
    }));
    QObject::connect(m_design->upload_button(), &QPushButton::clicked, this, with(&PrintSettingsDialog::upload_logo));
    QObject::connect(m_hardware->test_button(), &QPushButton::clicked, this, with(&PrintSettingsDialog::test_thermal));
    QObject::connect(m_design->preview_button(), &QPushButton::clicked, this, with(&PrintSettingsDialog::preview_a4));
}

void PrintSettingsDialog::add_actions()
{
    // The look is checked as for the tab buttons, since cancel and save dereference it untested,
    // but these callbacks are handed to the dialog without the guarded wrapper.
    const auto with = [this](void (PrintSettingsDialog::*handler)()) {
        return [this, handler] {
            if (!m_look.expired()) {
                (this->*handler)();
            }
        };
    };
    auto* cancel_button = m_dialog->add_action(QStringLiteral("Cancelar"), with(&PrintSettingsDialog::cancel));
    cancel_button->setObjectName(QStringLiteral("config_cancel_button"));
    auto* save_button = m_dialog->add_action(QStringLiteral("Guardar"), with(&PrintSettingsDialog::save), true);
    save_button->setObjectName(QStringLiteral("config_save_button"));
}

void PrintSettingsDialog::show_msg(const std::string& text, const std::string& color) const
{
    facturas::show_msg(m_page, m_palette, text, color);
}

void PrintSettingsDialog::upload_logo()
{
    std::weak_ptr<InvoiceLook> weak = m_look;
    // The callback captures the page, a copy of the palette and a weak look, but not this object,
    // so it does not depend on the dialog still being there when the files arrive. An empty list,
    // or a look that is gone, ends it with nothing changed.
    m_page.pick_files(
        QStringLiteral("Subir Logo"), {}, false, [weak, page = &m_page, palette = m_palette](const QStringList& files) {
            const auto look = weak.lock();
            if (!look || files.isEmpty()) {
                return;
            }
            const FailureHook refused { .where = "load logo",
                .prefix = QStringLiteral("El logo no es una imagen válida: "),
                .color = palette.danger };
            (void)try_told(*page, refused, [&] {
                const std::filesystem::path pending =
                    config::get_user_data_path({ "branding", "invoice_logo_pending.png" });
                const std::string written =
                    hardware::normalize_logo_to_png(std::filesystem::path(ss(files.front())), pending).string();
                // Reached only when the image was normalised. If that throws, the look keeps the
                // pending path it had before.
                look->pending_logo_path = written;
                // The label may already be gone, as the dialog owning it can close first. Its
                // target width travels with it as a property, so the design tab is not needed
                // here.
                if (!look->current_preview_img.isNull()) {
                    QLabel* image = look->current_preview_img.data();
                    show_logo_image(image, written, image->property("preview_width").toDouble());
                }
                facturas::show_msg(*page, palette, "Logo cargado. Guarda los cambios.", "cyan");
            });
        });
}

void PrintSettingsDialog::test_thermal()
{
    const auto look = m_look.lock();
    const std::string printer = m_hardware->printer();
    if (printer.empty()) {
        show_msg("Selecciona una impresora", m_palette.warning);
        return;
    }
    const FailureHook failed {
        .where = "test print", .prefix = QStringLiteral("No se pudo imprimir la prueba: "), .color = m_palette.danger
    };
    (void)try_told(m_page, failed, [&] {
        // The logo is the first one present: the pending upload, then the saved invoice logo, then
        // an empty string. A logo that was just uploaded can so be tried on paper before it is
        // saved.
        const std::string logo = look->pending_logo_path.value_or(look->invoice_logo_path.value_or(std::string()));
        const json::Object test_preferences = documents::thermal_test_preferences(m_prefs.snapshot(),
            printer,
            m_thermal->paper(),
            static_cast<double>(m_thermal->logo_percent()),
            m_thermal->receipt_manual_cut(),
            m_thermal->feed_gap_text(),
            logo);
        // The printer manager reads from this temporary set of preferences, so the test uses the
        // values now in the tabs while the stored ones stay as they are.
        const hardware::PrinterManager manager { hardware::PreferenceSource(test_preferences) };
        (void)manager.print_test_ticket(m_store->test_store_info(m_user_data));
        show_msg("Prueba térmica enviada", m_palette.success);
    });
}

void PrintSettingsDialog::preview_a4()
{
    const auto look = m_look.lock();
    hardware::StoreInfo store = m_store->test_store_info(m_user_data);
    std::string terms = m_store->terms();
    // Terms come from the typed text, then from the stored store_terms, then from the fixed
    // "Gracias.". Only an empty text falls through; a single space counts as typed and is used.
    if (terms.empty()) {
        const auto stored = m_current_preferences.find("store_terms");
        terms = stored == m_current_preferences.end() ? std::string() : json::loose_text(stored->second);
    }
    store["terms"] = terms.empty() ? std::string("Gracias.") : terms;
    // A pending upload wins over the look's saved logo. With neither, logo_path is set to a JSON
    // null rather than left out.
    const std::optional<std::string> logo = look->pending_logo_path ? look->pending_logo_path : look->logo_path;
    store["logo_path"] = logo ? json::Value(*logo) : json::Value(nullptr);
    const FailureHook failed {
        .where = "preview", .prefix = QStringLiteral("No se pudo abrir la vista previa: "), .color = m_palette.danger
    };
    (void)try_told(m_page, failed, [&] {
        generate_and_open_a4(
            m_page, m_palette, *look, documents::a4_sample_document(m_currency, local_now()), store, m_design->sizes());
    });
}

void PrintSettingsDialog::cancel()
{
    const auto look = m_look.lock();
    // The pending file is dropped together with its path, so the look does not name a deleted
    // file. The preferences were never touched, so there is nothing else to undo.
    remove_quietly(look->pending_logo_path);
    look->pending_logo_path.reset();
    look->current_preview_img = nullptr;
    velto::close_screen_dialog(m_page, m_dialog);
}

void PrintSettingsDialog::save()
{
    // Input is checked before anything is written: a bad label field or feed gap shows a warning
    // and leaves the dialog open with files, preferences and look unchanged.
    const auto look = m_look.lock();
    const documents::LabelFields fields = m_thermal->label_fields();
    if (const auto wrong = documents::label_fields_error(fields)) {
        show_msg(*wrong, m_palette.warning);
        return;
    }
    const json::Object label_values = documents::current_label_values(m_prefs.snapshot(), fields);
    const auto gap = documents::read_feed_gap(m_thermal->feed_gap_text());
    if (!gap) {
        show_msg(std::string(documents::MSG_INVALID_FEED_GAP), m_palette.warning);
        return;
    }
    // The logo is stored before the preferences because settings_save_values takes the look's
    // invoice_logo_path, which must already name the new file by then.
    if (file_exists(look->pending_logo_path)) {
        const FailureHook failed {
            .where = "save logo", .prefix = QStringLiteral("No se pudo guardar el logo: "), .color = m_palette.danger
        };
        if (!try_told(m_page, failed, [&] {
                (void)hardware::normalize_logo_to_png(
                    std::filesystem::path(*look->pending_logo_path), m_local_logo_path);
                std::filesystem::remove(std::filesystem::path(*look->pending_logo_path));
            })) {
            return;
        }
        // Both paths change only after the file was written and the pending one removed. Clearing
        // the pending path also means that, if storing the preferences fails below, pressing save
        // again skips the logo step.
        look->logo_path = m_local_logo_path.string();
        look->invoice_logo_path = m_local_logo_path.string();
        look->pending_logo_path.reset();
    }
    documents::SettingsForm form;
    m_store->fill(form);
    m_design->fill(form);
    form.printer = m_hardware->printer();
    m_thermal->fill(form);
    // ThermalTab::fill leaves out the feed gap and the label fields. The gap is added here as the
    // value parsed above, and the label values go to settings_save_values separately.
    form.feed_gap = *gap;
    const FailureHook failed { .where = "save settings",
        .prefix = QStringLiteral("No se pudo guardar la configuración: "),
        .color = m_palette.danger };
    if (!try_told(m_page, failed, [&] {
            (void)m_prefs.update(documents::settings_save_values(form, label_values, look->invoice_logo_path));
        })) {
        return;
    }
    // The look takes the new sizes only after the store update succeeded, so a failed save does
    // not leave the screen with sizes that were not stored.
    look->font_header = form.header;
    look->font_body = form.body;
    look->logo_size = form.logo;
    // The label belongs to the dialog about to close, so the look lets go of it first.
    look->current_preview_img = nullptr;
    show_msg("✅ Configuración de impresión guardada");
    velto::close_screen_dialog(m_page, m_dialog);
}

} // namespace qor::ui::facturas
