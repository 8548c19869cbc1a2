/*
 * Builds and runs the print settings dialog of the invoices screen. open_config_dialog takes a
 * snapshot of the preferences, has the tab builders fill a shared ConfigControls record, then
 * connects previews, buttons and the two actions, so the connecting steps depend on the tabs
 * having been built first. Handlers hold the screen and the record weakly and do nothing once
 * either is gone. Edits stay in the widgets, and a picked logo in a pending file, until "Guardar"
 * checks the fields and writes them; the test print and the A4 preview use the unsaved values.
 * Printer names come from a worker whose result refills the dropdown.
 */
#include "ui/views/facturas/facturas_state.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "core/support/time.hpp"
#include "ui/dispose.hpp"
#include "ui/i18n.hpp"
#include "ui/open_url.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/dialogs.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/worker.hpp"

namespace qor::ui::facturas {

using velto::add_tab;
using velto::ButtonKind;
using velto::DropdownOption;
using velto::make_button;
using velto::make_dropdown;
using velto::make_switch;
using velto::make_text;
using velto::make_text_field;
using velto::text_field_edit;

namespace {

// The scroll area takes ownership of the content and has no parent itself until it is added to the
// tab widget. Being resizable, it stretches the content to the width of the tab and scrolls only
// when the content needs more room than the fixed dialog size gives.
QWidget* scrolling_tab(QWidget* content)
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    return scroll;
}
/// A handler of the open dialog: runs `fn` with the screen and the dialog's controls while both exist.
template <class Fn>
auto with_dialog(const std::weak_ptr<FacturasState>& weak, const std::weak_ptr<ConfigControls>& controls, Fn fn)
{
    // Only weak pointers are captured, so a connected handler prolongs the life of neither the
    // screen nor the controls. Both are locked for the whole call, which keeps the references
    // given to `fn` valid even if `fn` closes the dialog.
    return [weak, controls, fn = std::move(fn)] {
        const auto self = weak.lock();
        const auto dialog_controls = controls.lock();
        if (self && dialog_controls) {
            fn(*self, *dialog_controls);
        }
    };
}

} // namespace

// Lists the system's printers on a worker and refills the printer dropdown, keeping the user's
// selection. `report` decides only whether a successful scan announces its count; a failed scan is
// shown either way. The button passes true, while opening the dialog and switching to the hardware
// tab pass false.
void FacturasState::scan_printers(const std::shared_ptr<ConfigControls>& controls, bool report)
{
    controls->scan_indicator->setVisible(true);
    struct Outcome
    {
        // Carries the result from the worker to the screen. An empty `error` means success, so
        // `names` may be empty without that being a failure: a computer with no printers gives an
        // empty list and no error text.
        std::vector<std::string> names;
        std::string error;
    };
    LoadSequence scans = controls->printer_scans;
    std::weak_ptr<FacturasState> weak = weak_from_this();
    // The dialog can close while the scan is running, which destroys these widgets. A QPointer
    // turns null at that moment, so the result handler can tell, where a raw pointer would dangle.
    QPointer<QComboBox> dropdown(controls->dd_printer);
    QPointer<QWidget> indicator(controls->scan_indicator);
    run_worker(
        *page,
        controls->dd_printer,
        scans,
        scans.begin(),
        []() -> Outcome {
            // The work captures nothing and touches no widget. A failure is turned into text here
            // and travels back as data, so the result handler deals with both outcomes.
            try {
                return Outcome { hardware::PrinterManager::get_system_printers(), {} };
            } catch (const std::exception& error) {
                return Outcome { {}, owner_failure("documents", error) };
            }
        },
        [weak, dropdown, indicator, report](const Outcome& outcome) {
            const auto self = weak.lock();
            if (!self || dropdown.isNull()) {
                return;
            }
            // The ring is hidden before the error is looked at, so a failed scan doesn't leave it
            // turning.
            if (!indicator.isNull()) {
                indicator->setVisible(false);
            }
            if (!outcome.error.empty()) {
                self->show_msg("No se pudo buscar impresoras: " + outcome.error, self->palette.danger);
                return;
            }
            // The selection is read when the result arrives, not when the scan started, so a
            // choice made in between is kept. It must be read before clear(), which empties the
            // dropdown and its current value with it.
            const QString selected = dropdown_value(dropdown.data());
            dropdown->clear();
            for (const std::string& name : outcome.names) {
                dropdown->addItem(qs(name), qs(name));
            }
            set_dropdown_value(dropdown.data(), selected);
            // With three names found the message reads "Encontrados: 3". Silent scans skip it, so
            // opening the tab doesn't raise a message each time.
            if (report) {
                self->show_msg("Encontrados: " + std::to_string(outcome.names.size()));
            }
        });
}
// Connects the controls that redraw something in the dialog: the two logo sliders, the label
// profile, and the label's size, gap and cut. Needs the tabs built, since it uses the pointers
// they store in the record. `box` is the context of each connection, so they end when the dialog's
// content is destroyed.
void FacturasState::connect_config_previews(const std::shared_ptr<ConfigControls>& c, QWidget* box)
{
    std::weak_ptr<FacturasState> weak = weak_from_this();
    std::weak_ptr<ConfigControls> controls = c;
    const auto with = [weak, controls](auto fn) { return with_dialog(weak, controls, std::move(fn)); };
    const auto update_label_preview = with([](FacturasState& self, ConfigControls& controls_ref) {
        // The label values combine the stored preferences with what is typed at this moment, so
        // the preview follows the fields without anything being saved.
        const json::Object label_values =
            documents::current_label_values(self.prefs->snapshot(), controls_ref.label_fields());
        std::vector<std::string> lines;
        try {
            lines = documents::label_preview_lines(label_values, self.currency);
        } catch (const std::exception& error) {
            // Half-typed sizes are normal while editing. If the lines can't be worked out, the
            // reason takes their place in the preview and the handler goes on to draw it.
            lines = { error.what() };
        }
        QLayout* layout = controls_ref.label_preview->layout();
        // takeAt hands over the layout item but not its widget, and deleting the item leaves the
        // widget alive. Both are deleted, the widget first because it is reached through the item;
        // otherwise old lines would stay behind in the preview under the new ones.
        while (QLayoutItem* child = layout->takeAt(0)) {
            delete child->widget();
            delete child;
        }
        for (const std::string& line : lines) {
            auto* text = new QLabel(qs(line), controls_ref.label_preview);
            velto::style_mono_text(text, "#101820", 11);
            layout->addWidget(text);
        }
    });
    const auto label_profile_changed = with([update_label_preview](FacturasState&, ConfigControls& controls_ref) {
        // Choosing a preset overwrites the three sizes and the cut switch. A key for which no
        // preset is found leaves the fields as they are, and only the preview is redrawn.
        if (const hardware::LabelProfile* preset =
                hardware::find_label_profile(ss(dropdown_value(controls_ref.dd_label_profile)))) {
            for (QObject* field : std::initializer_list<QObject*> { controls_ref.t_label_width,
                     controls_ref.t_label_height,
                     controls_ref.t_label_gap,
                     controls_ref.sw_manual_cut }) {
                // Each of these fields redraws the preview when it changes. With signals blocked,
                // the four assignments cause no redraw with a mix of old and new sizes; the single
                // call after the block draws the finished set.
                field->blockSignals(true);
            }
            controls_ref.t_label_width->setText(qs(text::format_general(preset->width_mm)));
            controls_ref.t_label_height->setText(qs(text::format_general(preset->height_mm)));
            controls_ref.t_label_gap->setText(qs(text::format_general(preset->gap_mm)));
            controls_ref.sw_manual_cut->setChecked(preset->manual_cut);
            for (QObject* field : std::initializer_list<QObject*> { controls_ref.t_label_width,
                     controls_ref.t_label_height,
                     controls_ref.t_label_gap,
                     controls_ref.sw_manual_cut }) {
                field->blockSignals(false);
            }
        }
        update_label_preview();
    });

    // Moving the slider changes the percentage text and the width of the placeholder frame. For 60
    // the text becomes "60%" and size_thermal_preview derives the frame's width from the same
    // number.
    QObject::connect(c->sld_thermal_logo,
        &QSlider::valueChanged,
        box,
        [label = c->thermal_logo_value, preview = c->thermal_logo_preview](int value) {
            label->setText(QStringLiteral("%1%").arg(value));
            size_thermal_preview(preview, value);
        });
    QObject::connect(
        c->sld_logo, &QSlider::valueChanged, box, [label = c->a4_logo_value, image = c->img_logo_preview](int value) {
            // show_logo_image leaves the path it drew in the label's "logo_path" property. Reading
            // it back here means a resize redraws the picture now on view, including one just
            // uploaded and not yet saved. An empty property stands for no logo and is passed on as
            // nullopt.
            const std::string shown = ss(image->property("logo_path").toString());
            show_logo_image(image,
                shown.empty() ? std::nullopt : std::optional<std::string>(shown),
                documents::a4_logo_preview_width(value));
            label->setText(QStringLiteral("%1 px").arg(value));
        });
    QObject::connect(c->dd_label_profile, &QComboBox::currentIndexChanged, box, guarded(*page, label_profile_changed));
    for (QLineEdit* field : { c->t_label_width, c->t_label_height, c->t_label_gap }) {
        QObject::connect(field, &QLineEdit::textChanged, box, guarded(*page, update_label_preview));
    }
    QObject::connect(c->sw_manual_cut, &QCheckBox::toggled, box, guarded(*page, update_label_preview));
    // The fields got their stored values before these connections existed, so nothing has drawn
    // the preview yet. This call draws it for the first time.
    update_label_preview();
}

// Connects the scan, Bluetooth, logo upload and two test buttons. Both tests read the widgets
// directly, so the user can try settings before deciding to save them.
void FacturasState::connect_config_buttons(const std::shared_ptr<ConfigControls>& c, QWidget* box)
{
    std::weak_ptr<FacturasState> weak = weak_from_this();
    std::weak_ptr<ConfigControls> controls = c;
    const auto with = [weak, controls](auto fn) { return with_dialog(weak, controls, std::move(fn)); };
    // This handler locks the pointers itself instead of going through with_dialog, because
    // scan_printers needs the shared pointer to the controls and with_dialog passes only
    // references.
    QObject::connect(c->btn_scan, &QPushButton::clicked, box, guarded(*page, [weak, controls] {
        const auto self = weak.lock();
        if (const auto dialog_controls = controls.lock(); self && dialog_controls) {
            self->scan_printers(dialog_controls, true);
        }
    }));
    QObject::connect(c->btn_bt,
        &QPushButton::clicked,
        box,
        guarded(*page, with([](FacturasState& self, ConfigControls&) { self.open_windows_settings(); })));
    QObject::connect(c->btn_upload, &QPushButton::clicked, box, guarded(*page, [weak] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        // The answer of the file picker is handled in a callback with its own weak pointer, as the
        // screen may be gone by then. An empty list means nothing was picked and leaves the
        // present logo alone.
        self->page->pick_files(QStringLiteral("Subir Logo"), {}, false, [weak](const QStringList& files) {
            const auto picker_self = weak.lock();
            if (!picker_self || files.isEmpty()) {
                return;
            }
            try {
                // The picked image is converted into a separate pending file, not over the logo in
                // use. That lets "Cancelar" drop it by deleting one file, while "Guardar" moves it
                // into place.
                const std::filesystem::path pending =
                    config::get_user_data_path({ "branding", "invoice_logo_pending.png" });
                const std::string written =
                    hardware::normalize_logo_to_png(std::filesystem::path(ss(files.front())), pending).string();
                // Assigned only after the conversion has succeeded; if that throws, the path keeps
                // its earlier value and the message explains why. From here on both test buttons
                // prefer this logo.
                picker_self->pending_logo_path = written;
                if (!picker_self->current_preview_img.isNull()) {
                    QLabel* image = picker_self->current_preview_img.data();
                    // The label's "preview_width" property holds the width last asked for, so the
                    // new picture appears at the size the slider had already set.
                    show_logo_image(image, written, image->property("preview_width").toDouble());
                }
                picker_self->show_msg("Logo cargado. Guarda los cambios.", "cyan");
            } catch (const std::exception& error) {
                picker_self->show_msg(
                    std::string("El logo no es una imagen válida: ") + owner_failure("load logo", error),
                    picker_self->palette.danger);
            }
        });
    }));
    QObject::connect(c->btn_test_thermal,
        &QPushButton::clicked,
        box,
        guarded(*page, with([](FacturasState& self, ConfigControls& controls_ref) {
            // Without a selected printer there is nowhere to send the ticket, so the test stops
            // with a warning before any preferences are put together.
            const std::string printer = ss(dropdown_value(controls_ref.dd_printer));
            if (printer.empty()) {
                self.show_msg("Selecciona una impresora", self.palette.warning);
                return;
            }
            try {
                // The logo is the newly picked one if there is one, then the invoice logo in use,
                // then an empty path.
                const std::string logo =
                    self.pending_logo_path.value_or(self.invoice_logo_path.value_or(std::string()));
                // A set of preferences is built just for this test from the stored ones and the
                // dialog's values, and the printer manager reads that set. The stored preferences
                // aren't updated by a test.
                const json::Object test_preferences = documents::thermal_test_preferences(self.prefs->snapshot(),
                    printer,
                    ss(dropdown_value(controls_ref.dd_receipt_width)),
                    static_cast<double>(controls_ref.sld_thermal_logo->value()),
                    controls_ref.sw_receipt_manual_cut->isChecked(),
                    ss(controls_ref.t_receipt_gap->text()),
                    logo);
                const hardware::PrinterManager manager { hardware::PreferenceSource(test_preferences) };
                (void)manager.print_test_ticket(documents::test_store_info(ss(controls_ref.t_store_name->text()),
                    ss(controls_ref.t_store_address->text()),
                    ss(controls_ref.t_store_phone->text()),
                    self.user_data));
                self.show_msg("Prueba térmica enviada", self.palette.success);
            } catch (const std::exception& error) {
                self.show_msg(std::string("No se pudo imprimir la prueba: ") + owner_failure("test print", error),
                    self.palette.danger);
            }
        })));
    QObject::connect(c->btn_test_a4,
        &QPushButton::clicked,
        box,
        guarded(*page, with([](FacturasState& self, ConfigControls& controls_ref) {
            hardware::StoreInfo store = documents::test_store_info(ss(controls_ref.t_store_name->text()),
                ss(controls_ref.t_store_address->text()),
                ss(controls_ref.t_store_phone->text()),
                self.user_data);
            // The terms come from the first source that has text: the box in the dialog, then
            // "store_terms" from the snapshot taken on opening, then the fixed "Gracias.". With an
            // empty box and no stored entry the sample page therefore ends up with "Gracias.".
            std::string terms = ss(controls_ref.t_terms->toPlainText());
            if (terms.empty()) {
                const auto stored = controls_ref.current_preferences.find("store_terms");
                terms =
                    stored == controls_ref.current_preferences.end() ? std::string() : json::loose_text(stored->second);
            }
            store["terms"] = terms.empty() ? std::string("Gracias.") : terms;
            // The A4 page falls back to `logo_path`, where the thermal test falls back to
            // `invoice_logo_path`. With neither a pending nor a current logo the store gets a JSON
            // null.
            const std::optional<std::string> logo = self.pending_logo_path ? self.pending_logo_path : self.logo_path;
            store["logo_path"] = logo ? json::Value(*logo) : json::Value(nullptr);
            try {
                // The sizes are taken from the sliders and not from the screen's own members,
                // which change only on saving.
                self.generate_and_open_a4(documents::a4_sample_document(self.currency, local_now()),
                    store,
                    documents::InvoiceSizes { static_cast<double>(controls_ref.sld_header->value()),
                        static_cast<double>(controls_ref.sld_body->value()),
                        static_cast<double>(controls_ref.sld_logo->value()) });
            } catch (const std::exception& error) {
                self.show_msg(std::string("No se pudo abrir la vista previa: ") + owner_failure("preview", error),
                    self.palette.danger);
            }
        })));
}

// Adds the two closing actions. "Cancelar" drops the pending logo and closes. "Guardar" checks the
// fields, stores the logo, then the preferences, and closes only when all of that worked; any
// earlier exit leaves the dialog open with the user's input intact.
void FacturasState::add_config_actions(const std::shared_ptr<ConfigControls>& c, PageDialog* dialog)
{
    std::weak_ptr<FacturasState> weak = weak_from_this();
    std::weak_ptr<ConfigControls> controls = c;
    const auto with = [weak, controls](auto fn) { return with_dialog(weak, controls, std::move(fn)); };
    auto* cancel =
        dialog->add_action(QStringLiteral("Cancelar"), with([](FacturasState& self, ConfigControls& controls_ref) {
            // The file is removed before the path is reset, because the path is the only way to
            // find it. The preview label is let go before closing, so a picker answered later has
            // no label to draw on.
            remove_quietly(self.pending_logo_path);
            self.pending_logo_path.reset();
            self.current_preview_img = nullptr;
            velto::close_screen_dialog(*self.page, controls_ref.dialog);
        }));
    cancel->setObjectName(QStringLiteral("config_cancel_button"));
    auto* save = dialog->add_action(QStringLiteral("Guardar"),
        with([](FacturasState& self, ConfigControls& controls_ref) {
            const documents::LabelFields fields = controls_ref.label_fields();
            // The label fields and the feed gap are both checked before any file or preference is
            // touched, so a mistyped number can't leave a save half done.
            if (const auto wrong = documents::label_fields_error(fields)) {
                self.show_msg(*wrong, self.palette.warning);
                return;
            }
            const json::Object label_values = documents::current_label_values(self.prefs->snapshot(), fields);
            const auto gap = documents::read_feed_gap(ss(controls_ref.t_receipt_gap->text()));
            // This asks whether a value could be read at all, not how large it is.
            if (!gap) {
                self.show_msg(std::string(documents::MSG_INVALID_FEED_GAP), self.palette.warning);
                return;
            }
            // Runs only when a picked logo is waiting on disk. It comes before the preferences
            // because settings_save_values receives `invoice_logo_path`, which this block changes.
            // The pending file is deleted after its content has been written to the local logo,
            // and a failure returns before the preferences are updated.
            if (file_exists(self.pending_logo_path)) {
                try {
                    (void)hardware::normalize_logo_to_png(
                        std::filesystem::path(*self.pending_logo_path), self.local_logo_path);
                    std::filesystem::remove(std::filesystem::path(*self.pending_logo_path));
                } catch (const std::exception& error) {
                    self.show_msg(std::string("No se pudo guardar el logo: ") + owner_failure("save logo", error),
                        self.palette.danger);
                    return;
                }
                // Both paths move to the local copy, so A4 pages and thermal tickets show the same
                // new logo from now on.
                self.logo_path = self.local_logo_path.string();
                self.invoice_logo_path = self.local_logo_path.string();
                self.pending_logo_path.reset();
            }
            documents::SettingsForm form;
            form.store_name = ss(controls_ref.t_store_name->text());
            form.store_address = ss(controls_ref.t_store_address->text());
            form.store_phone = ss(controls_ref.t_store_phone->text());
            form.terms = ss(controls_ref.t_terms->toPlainText());
            form.header = controls_ref.sld_header->value();
            form.body = controls_ref.sld_body->value();
            form.logo = controls_ref.sld_logo->value();
            form.printer = ss(dropdown_value(controls_ref.dd_printer));
            form.paper = ss(dropdown_value(controls_ref.dd_receipt_width));
            form.thermal_logo = controls_ref.sld_thermal_logo->value();
            form.receipt_manual_cut = controls_ref.sw_receipt_manual_cut->isChecked();
            form.feed_gap = *gap;
            try {
                (void)self.prefs->update(documents::settings_save_values(form, label_values, self.invoice_logo_path));
            } catch (const std::exception& error) {
                self.show_msg(
                    std::string("No se pudo guardar la configuración: ") + owner_failure("save settings", error),
                    self.palette.danger);
                return;
            }
            // The screen takes over the new sizes only after the update has succeeded, so its
            // members don't run ahead of the stored preferences. The design tab starts its sliders
            // from these members the next time it opens.
            self.font_header = controls_ref.sld_header->value();
            self.font_body = controls_ref.sld_body->value();
            self.logo_size = controls_ref.sld_logo->value();
            self.current_preview_img = nullptr;
            self.show_msg("✅ Configuración de impresión guardada");
            velto::close_screen_dialog(*self.page, controls_ref.dialog);
        }),
        true);
    save->setObjectName(QStringLiteral("config_save_button"));
}

void FacturasState::open_config_dialog()
{
    // A picked logo that was neither saved nor cancelled may remain from an earlier opening. It is
    // dropped first, or the tests and "Guardar" would use an image the new dialog doesn't show.
    remove_quietly(pending_logo_path);
    pending_logo_path.reset();

    auto c = std::make_shared<ConfigControls>();
    // The tabs read this snapshot by reference, so it must be filled before the first one is
    // built. It also makes all of them start from the same state of the preferences.
    c->current_preferences = prefs->snapshot();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("config_content"));
    const auto [dialog_width, dialog_height] =
        documents::_dialog_content_size(page->window()->width(), page->window()->height(), std::nullopt, std::nullopt);
    box->setFixedSize(static_cast<int>(dialog_width), static_cast<int>(dialog_height));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(0, 0, 0, 0);
    auto* tab_widget = new QTabWidget(box);
    tab_widget->setObjectName(QStringLiteral("config_tabs"));
    box_layout->addWidget(tab_widget);

    add_tab(tab_widget, scrolling_tab(config_store_tab(c)), QStringLiteral("Tienda"));
    add_tab(tab_widget, scrolling_tab(config_design_tab(c)), QStringLiteral("Diseño"));
    add_tab(tab_widget, scrolling_tab(config_thermal_tab(c)), QStringLiteral("Térmica y etiquetas"));
    // The count before adding a tab is the index it will get: three tabs are present, so the
    // hardware tab becomes index 3. Tabs added ahead of it later won't break the comparison below.
    const int hardware_index = tab_widget->count();
    add_tab(tab_widget, scrolling_tab(config_hardware_tab(c)), QStringLiteral("Hardware"));
    // The printers are read again whenever their tab is shown, so it lists what is installed by then.
    std::weak_ptr<FacturasState> weak = weak_from_this();
    std::weak_ptr<ConfigControls> weak_controls = c;
    QObject::connect(tab_widget,
        &QTabWidget::currentChanged,
        tab_widget,
        guarded(*page, [weak, weak_controls, hardware_index](int index) {
            const auto self = weak.lock();
            const auto controls = weak_controls.lock();
            if (self && controls && index == hardware_index) {
                self->scan_printers(controls, false);
            }
        }));

    PageDialog* dialog = new PageDialog(QStringLiteral("Configuración"), box, palette);
    dialog->setObjectName(QStringLiteral("config_dialog"));
    // The tab pages sit on the dialog's own surface in either theme.
    velto::style_dialog_tabs(box, palette);
    // The action handlers close the dialog through this pointer, so it is stored before they are
    // added.
    c->dialog = dialog;

    connect_config_previews(c, box);
    connect_config_buttons(c, box);
    add_config_actions(c, dialog);
    // The controls' record lives as long as the dialog.
    new ControlsHolder(c, dialog);
    velto::open_screen_dialog(*page, root.data(), dialog);
    // A first scan fills the printer list without waiting for the hardware tab to be opened;
    // "Guardar" reads that dropdown whichever tabs were visited.
    scan_printers(c, false);
}

} // namespace qor::ui::facturas
