/*
 * Builds the four tabs of the print settings dialog and the two previews whose size follows a
 * slider. Each builder creates its widgets, fills them with the starting values and stores the
 * pointers in the shared ConfigControls record, through which the dialog's handlers later read and
 * change them. Most starting values come from the preference snapshot in that record, which must
 * be filled beforehand; the design tab uses the screen's current sizes and logo. Apart from a
 * slider's own value text, nothing is connected here, so filling the fields triggers no preview or
 * scan.
 */
#include "ui/views/facturas/facturas_state.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/documents/document_list.hpp"
#include "core/documents/invoice_page.hpp"
#include "core/documents/print_settings.hpp"
#include "core/hardware/label_profiles.hpp"
#include "core/support/text.hpp"
#include "ui/i18n.hpp"
#include "ui/page.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/busy_ring.hpp"
#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/image_file.hpp"
#include "ui/velto/looks.hpp"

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

/// A labelled text field; `hint` is shown as given (already translated, or data).
QLineEdit* add_text_field(
    QVBoxLayout* column, QWidget* parent, const QString& label, const QString& hint, const char* name)
{
    // make_text_field returns a wrapper holding the label and the edit. The wrapper goes into the
    // column, while the inner edit is named and returned, so a caller's setText or setFixedWidth
    // acts on the edit and not on the labelled whole.
    QWidget* field = make_text_field({ label, {}, {}, {}, {} }, parent);
    QLineEdit* edit = text_field_edit(field);
    edit->setObjectName(QLatin1String(name));
    edit->setPlaceholderText(hint);
    column->addWidget(field);
    return edit;
}

QSlider* make_slider(int low, int high, int step, int value, const char* name, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QLatin1String(name));
    // The range must come before the value. A new slider runs from 0 to 99, so a logo size of 120
    // set first would be cut to 99. Afterwards the value is held within the given range: a header
    // of 30 on a slider from 8 to 24 becomes 24.
    slider->setRange(low, high);
    // The step applies to keyboard and page moves. It doesn't round the value itself, so a stored
    // 45 on a slider with step 10 stays 45.
    slider->setSingleStep(step);
    slider->setPageStep(step);
    slider->setTickInterval(step);
    slider->setValue(value);
    return slider;
}

/// A slider with its value text ("{value} pts") beside it.
QWidget* slider_row(QSlider* slider, const QString& pattern, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // The slider was created with the tab as its parent and moves into the row here, so the row
    // owns it along with its text.
    slider->setParent(row);
    layout->addWidget(slider, 1);
    auto* value = new QLabel(row);
    // The name is derived from the slider's, so "sld_header" gets a text named "sld_header_value".
    value->setObjectName(slider->objectName() + QStringLiteral("_value"));
    const auto show = [value, pattern](int number) { value->setText(QString(pattern).arg(number)); };
    // The slider already has its value, and valueChanged fires only on later changes, so the text
    // is filled once by hand. A value of 12 with the pattern "%1 pts" shows "12 pts".
    show(slider->value());
    QObject::connect(slider, &QSlider::valueChanged, value, show);
    layout->addWidget(value);
    return row;
}

QFrame* divider(const VeltoPalette& palette, QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    velto::set_fill(line, palette.divider);
    return line;
}

/// The stored preferences the settings dialog starts from, read as its fields show them.
struct StoredValues
{
    // A reference, not a copy: the preferences must outlive this object. The builders use it only
    // while they run, on the snapshot held by the controls' record.
    const json::Object& values;

    [[nodiscard]] std::string text(std::string_view key) const
    {
        // A missing key and a stored null both give an empty text, so the field appears blank.
        // Other types go through loose_text, which lets a value stored as something other than a
        // string still be shown.
        const auto found = values.find(key);
        return found == values.end() || found->second.is_null() ? std::string() : json::loose_text(found->second);
    }
    [[nodiscard]] double number(std::string_view key, double fallback) const
    {
        const auto found = values.find(key);
        // Only a value stored as a number is used. A missing key, a null or a text gives the
        // fallback, so the caller gets a usable number without checking.
        return found != values.end() && found->second.is_number() ? found->second.as_double() : fallback;
    }
    [[nodiscard]] bool flag(std::string_view key) const
    {
        const auto found = values.find(key);
        // A missing key counts as off. A present value needn't be a boolean; its truthiness
        // decides.
        return found != values.end() && found->second.truthy();
    }
};

/// The phone's store identity is data, shown as it is; only the fixed hints are translated.
QString store_hint(const std::optional<std::string>& value, const char* fallback)
{
    // An empty name is treated like a missing one, otherwise the field would have no hint at all.
    // The fallback is decoded as UTF-8 because the hints contain accented letters.
    return value && !value->empty() ? qs(*value) : source_text(QString::fromUtf8(fallback));
}

} // namespace

// Draws the logo in a box 86 pixels high and `width` wide, and records both arguments on the
// label. The upload handler reads "preview_width" back to draw a new file at the present size, and
// the size slider reads "logo_path" back to redraw the present file at a new width, so the two
// properties have to be kept up to date here.
void show_logo_image(QLabel* image, const std::optional<std::string>& path, double width)
{
    // The widget gets whole pixels, cut and not rounded: 150.7 gives 150. The property keeps the
    // exact width.
    const int side = static_cast<int>(width);
    image->setFixedSize(side, 86);
    image->setProperty("preview_width", width);
    const QPixmap pixmap = path && !path->empty() ? pixmap_from_file(*path) : QPixmap();
    if (!pixmap.isNull()) {
        // The picture is fitted inside the box without distortion. For a box of 180 by 86, an
        // image of 400 by 200 is limited by its height (86 / 200 = 0.43) and drawn at 172 by 86.
        image->setPixmap(pixmap.scaled(side, 86, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        // Without a usable picture the old one must go, or the label would go on showing the
        // previous logo.
        image->clear();
    }
    image->setProperty("logo_path", qs(path.value_or(std::string())));
    // Visibility follows the path and not the picture: no path hides the label, while a path whose
    // file can't be read leaves an empty box of the same size.
    image->setVisible(path && !path->empty());
}

// Gives the placeholder frame the width that belongs to a logo percentage. The exact width is kept
// as a property, the frame takes its whole pixels, and the height stays at 54 so only the width
// tells the user something. Called when the tab is built and again on each slider move.
void size_thermal_preview(QFrame* preview, double percent)
{
    const double width = documents::thermal_logo_preview_width(percent);
    preview->setProperty("preview_width", width);
    preview->setFixedSize(static_cast<int>(width), 54);
}

// Builds the store tab. Each field holds the text stored for invoices, and its hint shows the
// identity in the user data. Qt shows a hint only while the field is empty, so a blank field lets
// the user see that identity without it becoming typed text that would be saved.
QWidget* FacturasState::config_store_tab(const std::shared_ptr<ConfigControls>& c)
{
    const StoredValues stored { c->current_preferences };
    auto* store_tab = new QWidget;
    auto* store_column = new QVBoxLayout(store_tab);
    c->t_store_name = add_text_field(store_column,
        store_tab,
        QStringLiteral("Nombre en la factura (opcional)"),
        store_hint(user_data.store_name, "Nombre recibido desde el móvil"),
        "t_store_name");
    c->t_store_address = add_text_field(store_column,
        store_tab,
        QStringLiteral("Dirección en la factura (opcional)"),
        store_hint(user_data.store_address, "Dirección recibida desde el móvil"),
        "t_store_address");
    c->t_store_phone = add_text_field(store_column,
        store_tab,
        QStringLiteral("Teléfono en la factura (opcional)"),
        store_hint(user_data.store_phone, "Teléfono recibido desde el móvil"),
        "t_store_phone");
    // These are the separate "invoice_" entries of the preferences, not the user data used for the
    // hints. An entry that isn't there leaves the field blank and its hint visible.
    c->t_store_name->setText(qs(stored.text("invoice_store_name")));
    c->t_store_address->setText(qs(stored.text("invoice_store_address")));
    c->t_store_phone->setText(qs(stored.text("invoice_store_phone")));
    store_column->addWidget(make_text(QStringLiteral("Términos de la factura"), store_tab));
    c->t_terms = new QPlainTextEdit(store_tab);
    c->t_terms->setObjectName(QStringLiteral("t_terms"));
    c->t_terms->setFixedHeight(100);
    c->t_terms->setPlainText(qs(stored.text("invoice_terms")));
    store_column->addWidget(c->t_terms);
    store_column->addStretch(1);
    return store_tab;
}

// Builds the design tab with the font and logo sizes of the A4 page. Its sliders start from the
// screen's members and not from the snapshot; "Guardar" writes the same three members back after a
// successful save.
QWidget* FacturasState::config_design_tab(const std::shared_ptr<ConfigControls>& c)
{
    auto* design_tab = new QWidget;
    auto* design_column = new QVBoxLayout(design_tab);
    c->sld_header = make_slider(8, 24, 1, font_header, "sld_header", design_tab);
    c->sld_body = make_slider(8, 16, 1, font_body, "sld_body", design_tab);
    c->sld_logo = make_slider(40, 240, 10, logo_size, "sld_logo", design_tab);
    design_column->addWidget(make_text(QStringLiteral("Encabezado"), design_tab));
    design_column->addWidget(slider_row(c->sld_header, QStringLiteral("%1 pts"), design_tab));
    design_column->addWidget(make_text(QStringLiteral("Contenido"), design_tab));
    design_column->addWidget(slider_row(c->sld_body, QStringLiteral("%1 pts"), design_tab));
    auto* logo_caption = new QHBoxLayout;
    logo_caption->addWidget(make_text(QStringLiteral("Tamaño del logo A4"), design_tab));
    c->a4_logo_value = weighted_text(QString(), palette.accent, 13, 700, design_tab);
    c->a4_logo_value->setObjectName(QStringLiteral("a4_logo_value"));
    // The text is taken from the slider and not from `logo_size`, so it shows the value after the
    // limits were applied: a size of 300 reads "240 px". Later changes come from the slider
    // handler in connect_config_previews.
    c->a4_logo_value->setText(QStringLiteral("%1 px").arg(c->sld_logo->value()));
    logo_caption->addWidget(c->a4_logo_value);
    logo_caption->addStretch(1);
    design_column->addLayout(logo_caption);
    design_column->addWidget(slider_row(c->sld_logo, QStringLiteral("%1 px"), design_tab));
    auto* upload_row = new QHBoxLayout;
    c->btn_upload = make_button(QStringLiteral("Subir Logo"), ButtonKind::Elevated, "UPLOAD", {}, design_tab);
    c->btn_upload->setObjectName(QStringLiteral("btn_upload"));
    upload_row->addWidget(c->btn_upload);
    c->img_logo_preview = new QLabel(design_tab);
    c->img_logo_preview->setObjectName(QStringLiteral("img_logo_preview"));
    c->img_logo_preview->setAlignment(Qt::AlignCenter);
    // The first preview is at most 180 pixels wide: a logo size of 240 is shown at 180, one of 120
    // at 120. This caps the preview only; the slider keeps the full size.
    show_logo_image(c->img_logo_preview, logo_path, std::min(180, logo_size));
    // The upload handler reaches the label through this member, because the file picker answers
    // later and its callback captures only the screen.
    current_preview_img = c->img_logo_preview;
    upload_row->addWidget(c->img_logo_preview);
    upload_row->addStretch(1);
    design_column->addLayout(upload_row);
    design_column->addWidget(divider(palette, design_tab));
    c->btn_test_a4 =
        make_button(QStringLiteral("Vista previa A4"), ButtonKind::Filled, "PICTURE_AS_PDF_ROUNDED", {}, design_tab);
    c->btn_test_a4->setObjectName(QStringLiteral("btn_test_a4"));
    velto::style_filled_button(c->btn_test_a4, palette.info, palette, velto::FilledSize::Action);
    design_column->addWidget(c->btn_test_a4, 0, Qt::AlignLeft);
    design_column->addStretch(1);
    return design_tab;
}

namespace {

/// The thermal receipt's paper, printed logo width, cut and final feed.
void add_receipt_section(const std::shared_ptr<ConfigControls>& c,
    const StoredValues& stored,
    const VeltoPalette& palette,
    QVBoxLayout* thermal_column,
    QWidget* thermal_tab)
{
    thermal_column->addWidget(weighted_text(QStringLiteral("Ticket térmico"), palette.text, 16, 700, thermal_tab));
    auto* paper_row = new QHBoxLayout;
    paper_row->addWidget(make_text(QStringLiteral("Papel térmico"), thermal_tab));
    // The first text of each pair is the value, the second what the user sees. The values are the
    // bare widths "58" and "80", so the stored "receipt_paper_mm" is turned into text before it is
    // selected.
    c->dd_receipt_width = make_dropdown(
        { { QStringLiteral("58"), QStringLiteral("58 mm") }, { QStringLiteral("80"), QStringLiteral("80 mm") } },
        thermal_tab);
    c->dd_receipt_width->setObjectName(QStringLiteral("dd_receipt_width"));
    c->dd_receipt_width->setFixedWidth(180);
    set_dropdown_value(c->dd_receipt_width, qs(stored.text("receipt_paper_mm")));
    paper_row->addWidget(c->dd_receipt_width);
    // Starts at 55 when no number is stored. A fraction is dropped, as the slider works in whole
    // percent: 57.5 becomes 57.
    const int thermal_percent = static_cast<int>(stored.number("receipt_logo_width_percent", 55));
    c->thermal_logo_value =
        weighted_text(QStringLiteral("%1%").arg(thermal_percent), palette.accent, 13, 700, thermal_tab);
    c->thermal_logo_value->setObjectName(QStringLiteral("thermal_logo_value"));
    paper_row->addWidget(c->thermal_logo_value);
    paper_row->addStretch(1);
    thermal_column->addLayout(paper_row);
    thermal_column->addWidget(
        weighted_text(QStringLiteral("Ancho del logo impreso"), palette.text_muted, 11, 400, thermal_tab));
    // This slider doesn't use slider_row, since its percentage already stands in the paper row
    // above. The handler in connect_config_previews keeps that text and the frame below in step
    // with it.
    c->sld_thermal_logo = make_slider(20, 95, 5, thermal_percent, "sld_thermal_logo", thermal_tab);
    thermal_column->addWidget(c->sld_thermal_logo);
    auto* preview_box = new QFrame(thermal_tab);
    // The box has a fixed height of 76 around a frame of 54, so the tab's layout doesn't shift
    // while the slider changes the frame's width.
    preview_box->setFixedHeight(76);
    preview_box->setObjectName(QStringLiteral("thermal_box"));
    velto::set_panel_look(preview_box, palette.surface_high, {}, 14);
    auto* preview_layout = new QHBoxLayout(preview_box);
    c->thermal_logo_preview = new QFrame(preview_box);
    c->thermal_logo_preview->setObjectName(QStringLiteral("thermal_logo_preview"));
    velto::set_panel_look(
        c->thermal_logo_preview, velto::with_alpha(palette.accent, 0.16), velto::with_alpha(palette.accent, 0.48), 10);
    // The word stands in for the picture: this preview shows how much of the paper's width the
    // logo takes, not the logo itself.
    auto* logo_word_layout = new QHBoxLayout(c->thermal_logo_preview);
    logo_word_layout->addWidget(
        weighted_text(QStringLiteral("LOGO"), palette.accent, 13, 700, c->thermal_logo_preview), 0, Qt::AlignCenter);
    // Sized once here because the slider's handler runs only on later changes; without it the
    // frame would not match the starting percentage.
    size_thermal_preview(c->thermal_logo_preview, thermal_percent);
    preview_layout->addWidget(c->thermal_logo_preview, 0, Qt::AlignCenter);
    thermal_column->addWidget(preview_box);
    auto* cut_row = new QHBoxLayout;
    c->sw_receipt_manual_cut =
        make_switch(QStringLiteral("La impresora usa corte manual"), thermal_tab, velto::to_qcolor(palette.accent));
    c->sw_receipt_manual_cut->setObjectName(QStringLiteral("sw_receipt_manual_cut"));
    c->sw_receipt_manual_cut->setChecked(stored.flag("receipt_manual_cut"));
    cut_row->addWidget(c->sw_receipt_manual_cut);
    auto* gap_column = new QVBoxLayout;
    c->t_receipt_gap = add_text_field(gap_column, thermal_tab, QStringLiteral("Avance final mm"), {}, "t_receipt_gap");
    c->t_receipt_gap->setFixedWidth(150);
    // Without a stored number the final feed starts at 0. "Guardar" reads this text back through
    // read_feed_gap and refuses to save when it can't.
    c->t_receipt_gap->setText(qs(text::format_general(stored.number("receipt_feed_gap_mm", 0.0))));
    cut_row->addLayout(gap_column);
    cut_row->addStretch(1);
    thermal_column->addLayout(cut_row);
    thermal_column->addWidget(divider(palette, thermal_tab));
}

/// The sticker label's size, cut and the preview of its fitted text.
void add_label_section(const std::shared_ptr<ConfigControls>& c,
    const StoredValues& stored,
    const VeltoPalette& palette,
    QVBoxLayout* thermal_column,
    QWidget* thermal_tab)
{
    thermal_column->addWidget(weighted_text(QStringLiteral("Etiqueta adhesiva"), palette.text, 16, 700, thermal_tab));
    std::vector<DropdownOption> label_options;
    // Each option carries the preset's key as its value, and the profile handler looks the preset
    // up by that same key. The visible text is only its width and height, so it can change without
    // affecting what is stored.
    for (const hardware::LabelProfile& preset : hardware::label_profiles()) {
        label_options.push_back({ qs(preset.key),
            qs(text::format_general(preset.width_mm) + " × " + text::format_general(preset.height_mm) + " mm") });
    }
    // "custom" comes after the presets for sizes typed by hand. It is added here and isn't part of
    // the list from label_profiles().
    label_options.push_back({ QStringLiteral("custom"), QStringLiteral("Personalizada") });
    c->dd_label_profile = make_dropdown(label_options, thermal_tab);
    c->dd_label_profile->setObjectName(QStringLiteral("dd_label_profile"));
    c->dd_label_profile->setFixedWidth(220);
    set_dropdown_value(c->dd_label_profile, qs(stored.text("label_profile")));
    thermal_column->addWidget(c->dd_label_profile);
    auto* size_row = new QHBoxLayout;
    // Each field gets a column of its own, because add_text_field appends to a vertical layout.
    // The three columns then stand side by side in one row.
    auto* width_column = new QVBoxLayout;
    auto* height_column = new QVBoxLayout;
    auto* gap_label_column = new QVBoxLayout;
    c->t_label_width = add_text_field(width_column, thermal_tab, QStringLiteral("Ancho mm"), {}, "t_label_width");
    c->t_label_height = add_text_field(height_column, thermal_tab, QStringLiteral("Alto mm"), {}, "t_label_height");
    c->t_label_gap = add_text_field(gap_label_column, thermal_tab, QStringLiteral("Separación mm"), {}, "t_label_gap");
    c->t_label_width->setFixedWidth(110);
    c->t_label_height->setFixedWidth(110);
    c->t_label_gap->setFixedWidth(130);
    // The sizes are read from their own entries and not from the selected profile, so sizes typed
    // by hand come back as they were saved. Without stored numbers the label starts as 50 by 30 mm
    // with a gap of 2 mm.
    c->t_label_width->setText(qs(text::format_general(stored.number("label_width_mm", 50.0))));
    c->t_label_height->setText(qs(text::format_general(stored.number("label_height_mm", 30.0))));
    c->t_label_gap->setText(qs(text::format_general(stored.number("label_gap_mm", 2.0))));
    size_row->addLayout(width_column);
    size_row->addLayout(height_column);
    size_row->addLayout(gap_label_column);
    size_row->addStretch(1);
    thermal_column->addLayout(size_row);
    c->sw_manual_cut =
        make_switch(QStringLiteral("Corte manual / papel precortado"), thermal_tab, velto::to_qcolor(palette.accent));
    c->sw_manual_cut->setObjectName(QStringLiteral("sw_manual_cut"));
    c->sw_manual_cut->setChecked(stored.flag("label_manual_cut"));
    thermal_column->addWidget(c->sw_manual_cut);
    thermal_column->addWidget(
        weighted_text(QStringLiteral("Vista previa del texto autoajustado"), palette.text_muted, 11, 400, thermal_tab));
    auto* white_box = new QFrame(thermal_tab);
    white_box->setObjectName(QStringLiteral("label_preview_box"));
    // A label is printed black on white in either theme.
    velto::set_panel_look(white_box, "#FFFFFF", {}, 10);
    auto* white_layout = new QVBoxLayout(white_box);
    white_layout->setContentsMargins(12, 12, 12, 12);
    // Left empty here. The handler in connect_config_previews fills it with one text per label
    // line and clears it before each redraw.
    c->label_preview = new QWidget(white_box);
    c->label_preview->setObjectName(QStringLiteral("label_preview"));
    // The layout has to exist before the first redraw, which takes it from the widget with
    // layout() and uses it without a check.
    auto* preview_lines = new QVBoxLayout(c->label_preview);
    preview_lines->setContentsMargins(0, 0, 0, 0);
    preview_lines->setSpacing(1);
    white_layout->addWidget(c->label_preview);
    thermal_column->addWidget(white_box);
}

} // namespace

// Puts the ticket and label settings in one tab, the ticket first. Both sections write into the
// same column and read the same snapshot; the stretch goes in last so that spare height gathers
// below them.
QWidget* FacturasState::config_thermal_tab(const std::shared_ptr<ConfigControls>& c)
{
    const StoredValues stored { c->current_preferences };
    auto* thermal_tab = new QWidget;
    auto* thermal_column = new QVBoxLayout(thermal_tab);
    thermal_column->setSpacing(9);
    add_receipt_section(c, stored, palette, thermal_column, thermal_tab);
    add_label_section(c, stored, palette, thermal_column, thermal_tab);
    thermal_column->addStretch(1);
    return thermal_tab;
}

// Builds the hardware tab. It only prepares the widgets: the printer list is filled by
// scan_printers, which the dialog starts on opening and again whenever this tab is shown.
QWidget* FacturasState::config_hardware_tab(const std::shared_ptr<ConfigControls>& c)
{
    const StoredValues stored { c->current_preferences };
    auto* hardware_tab = new QWidget;
    auto* hardware_column = new QVBoxLayout(hardware_tab);
    hardware_column->addWidget(make_text(QStringLiteral("Impresora"), hardware_tab));
    auto* printer_row = new QHBoxLayout;
    // Created without options, since asking the system for its printers is left to the worker. The
    // stored name is set right away, and the scan reads the dropdown's value before refilling it
    // and sets it again afterwards.
    c->dd_printer = make_dropdown({}, hardware_tab);
    c->dd_printer->setObjectName(QStringLiteral("dd_printer"));
    set_dropdown_value(c->dd_printer, qs(stored.text("printer_name")));
    printer_row->addWidget(c->dd_printer, 1);
    c->scan_indicator = new velto::BusyRing(20, velto::to_qcolor(palette.accent), hardware_tab);
    c->scan_indicator->setObjectName(QStringLiteral("scan_indicator"));
    c->scan_indicator->setFixedSize(20, 20);
    // Hidden until a scan starts. scan_printers shows it and hides it again when the result
    // arrives.
    c->scan_indicator->setVisible(false);
    printer_row->addWidget(c->scan_indicator);
    c->btn_scan = make_button(QStringLiteral("Refrescar"), ButtonKind::Elevated, "REFRESH", {}, hardware_tab);
    c->btn_scan->setObjectName(QStringLiteral("btn_scan"));
    printer_row->addWidget(c->btn_scan);
    hardware_column->addLayout(printer_row);
    hardware_column->addSpacing(10);
    c->btn_test_thermal =
        make_button(QStringLiteral("Prueba térmica"), ButtonKind::Filled, "PRINT_ROUNDED", {}, hardware_tab);
    c->btn_test_thermal->setObjectName(QStringLiteral("btn_test_thermal"));
    velto::style_filled_button(c->btn_test_thermal, palette.warning, palette, velto::FilledSize::Action);
    hardware_column->addWidget(c->btn_test_thermal, 0, Qt::AlignLeft);
    // The divider is kept in a variable and given a name because, unlike the others, it may have
    // to be hidden together with the button below it.
    QFrame* bt_divider = divider(palette, hardware_tab);
    bt_divider->setObjectName(QStringLiteral("bt_divider"));
    hardware_column->addWidget(bt_divider);
    // The button is created on every platform, even where it is hidden, so connect_config_buttons
    // can connect it without checking for a null pointer.
    c->btn_bt = make_button(QStringLiteral("Bluetooth (Windows)"), ButtonKind::Elevated, "BLUETOOTH", {}, hardware_tab);
    c->btn_bt->setObjectName(QStringLiteral("btn_bt"));
#ifndef Q_OS_WIN
    // Bluetooth printers are paired in the Windows settings; here printing goes to the system's print queues
    // only, so the button would promise what this computer cannot do. Its divider goes with it, or the tab
    // would end in a line with nothing under it.
    c->btn_bt->setVisible(false);
    bt_divider->setVisible(false);
#endif
    // A hidden widget takes no room in the layout, so where the button isn't shown the test button
    // is the last thing visible in the tab.
    hardware_column->addWidget(c->btn_bt, 0, Qt::AlignLeft);
    hardware_column->addStretch(1);
    return hardware_tab;
}

} // namespace qor::ui::facturas
