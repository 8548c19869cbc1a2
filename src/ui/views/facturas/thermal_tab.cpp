/*
 * Edits the thermal receipt and sticker label settings and keeps two live previews, one of the
 * printed logo's width and one of the label's text. The constructor fills the widgets from the
 * stored preferences first and connects their signals afterwards, so loading does not set off the
 * handlers. From then on the widgets are the only copy of the unsaved values; the label preview
 * and the accessors read them on each call. Sizes stay plain text here, and the caller checks and
 * parses them when saving.
 */
#include "ui/views/facturas/thermal_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QVBoxLayout>

#include <initializer_list>
#include <utility>
#include <vector>

#include "core/hardware/label_profiles.hpp"
#include "core/support/text.hpp"
#include "ui/qt_text.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"
#include "ui/views/facturas/facturas_support.hpp"
#include "ui/views/facturas/settings_fields_internal.hpp"
#include "ui/worker.hpp"

namespace qor::ui::facturas {

using velto::DropdownOption;
using velto::make_dropdown;
using velto::make_switch;
using velto::make_text;

ThermalTab::ThermalTab(Page& page,
    const json::Object& preferences,
    preferences::PagePreferenceStore& prefs,
    std::string currency,
    const VeltoPalette& palette,
    QWidget* parent)
    : QWidget(parent)
    , m_prefs(prefs)
    , m_currency(std::move(currency))
{
    // The preferences are read only during construction, while m_prefs is kept for the later label
    // previews. connect_previews has to come last, as it uses widgets from both sections.
    const StoredValues stored { preferences };
    auto* thermal_column = new QVBoxLayout(this);
    thermal_column->setSpacing(9);
    add_receipt_section(stored, palette, thermal_column);
    add_label_section(stored, palette, thermal_column);
    thermal_column->addStretch(1);
    connect_previews(page);
}

/// The thermal receipt's paper, printed logo width, cut and final feed.
void ThermalTab::add_receipt_section(const StoredValues& stored, const VeltoPalette& palette, QVBoxLayout* column)
{
    column->addWidget(weighted_text(QStringLiteral("Ticket térmico"), palette.text, 16, 700, this));
    auto* paper_row = new QHBoxLayout;
    paper_row->addWidget(make_text(QStringLiteral("Papel térmico"), this));
    // The first string of each option is the key that paper returns, "58" or "80"; the second is
    // what the user sees.
    m_receipt_width = make_dropdown(
        { { QStringLiteral("58"), QStringLiteral("58 mm") }, { QStringLiteral("80"), QStringLiteral("80 mm") } }, this);
    m_receipt_width->setObjectName(QStringLiteral("dd_receipt_width"));
    m_receipt_width->setFixedWidth(180);
    set_dropdown_value(m_receipt_width, qs(stored.text("receipt_paper_mm")));
    paper_row->addWidget(m_receipt_width);
    // The cast drops any fraction, so a stored 62.5 becomes 62. Without a stored number the logo
    // takes 55 percent.
    const int thermal_percent = static_cast<int>(stored.number("receipt_logo_width_percent", 55));
    m_thermal_logo_value = weighted_text(QStringLiteral("%1%").arg(thermal_percent), palette.accent, 13, 700, this);
    m_thermal_logo_value->setObjectName(QStringLiteral("thermal_logo_value"));
    paper_row->addWidget(m_thermal_logo_value);
    paper_row->addStretch(1);
    column->addLayout(paper_row);
    column->addWidget(weighted_text(QStringLiteral("Ancho del logo impreso"), palette.text_muted, 11, 400, this));
    m_thermal_logo = make_slider(20, 95, 5, thermal_percent, "sld_thermal_logo", this);
    column->addWidget(m_thermal_logo);
    auto* preview_box = new QFrame(this);
    preview_box->setFixedHeight(76);
    preview_box->setObjectName(QStringLiteral("thermal_box"));
    velto::set_panel_look(preview_box, palette.surface_high, {}, 14);
    auto* preview_layout = new QHBoxLayout(preview_box);
    m_thermal_logo_preview = new QFrame(preview_box);
    m_thermal_logo_preview->setObjectName(QStringLiteral("thermal_logo_preview"));
    velto::set_panel_look(
        m_thermal_logo_preview, velto::with_alpha(palette.accent, 0.16), velto::with_alpha(palette.accent, 0.48), 10);
    auto* logo_word_layout = new QHBoxLayout(m_thermal_logo_preview);
    logo_word_layout->addWidget(
        weighted_text(QStringLiteral("LOGO"), palette.accent, 13, 700, m_thermal_logo_preview), 0, Qt::AlignCenter);
    // The slider's signal is not connected yet, so the preview gets its first size by hand.
    size_thermal_preview(m_thermal_logo_preview, thermal_percent);
    preview_layout->addWidget(m_thermal_logo_preview, 0, Qt::AlignCenter);
    column->addWidget(preview_box);
    auto* cut_row = new QHBoxLayout;
    m_receipt_manual_cut =
        make_switch(QStringLiteral("La impresora usa corte manual"), this, velto::to_qcolor(palette.accent));
    m_receipt_manual_cut->setObjectName(QStringLiteral("sw_receipt_manual_cut"));
    m_receipt_manual_cut->setChecked(stored.flag("receipt_manual_cut"));
    cut_row->addWidget(m_receipt_manual_cut);
    auto* gap_column = new QVBoxLayout;
    m_receipt_gap = add_text_field(gap_column, this, QStringLiteral("Avance final mm"), {}, "t_receipt_gap");
    m_receipt_gap->setFixedWidth(150);
    // The gap is kept as editable text and starts from 0 when no number is stored. The dialog
    // parses it through feed_gap_text when saving.
    m_receipt_gap->setText(qs(text::format_general(stored.number("receipt_feed_gap_mm", 0.0))));
    cut_row->addLayout(gap_column);
    cut_row->addStretch(1);
    column->addLayout(cut_row);
    column->addWidget(divider(palette, this));
}

/// The sticker label's size, cut and the preview of its fitted text.
void ThermalTab::add_label_section(const StoredValues& stored, const VeltoPalette& palette, QVBoxLayout* column)
{
    column->addWidget(weighted_text(QStringLiteral("Etiqueta adhesiva"), palette.text, 16, 700, this));
    std::vector<DropdownOption> label_options;
    for (const hardware::LabelProfile& preset : hardware::label_profiles()) {
        label_options.push_back({ qs(preset.key),
            qs(text::format_general(preset.width_mm) + " × " + text::format_general(preset.height_mm) + " mm") });
    }
    // The custom entry is added after the presets, for sizes the user types in.
    label_options.push_back({ QStringLiteral("custom"), QStringLiteral("Personalizada") });
    m_label_profile = make_dropdown(label_options, this);
    m_label_profile->setObjectName(QStringLiteral("dd_label_profile"));
    m_label_profile->setFixedWidth(220);
    // The stored profile is selected before the change handler is connected. Otherwise
    // take_label_profile would run and put the preset's sizes into the fields.
    set_dropdown_value(m_label_profile, qs(stored.text("label_profile")));
    column->addWidget(m_label_profile);
    auto* size_row = new QHBoxLayout;
    auto* width_column = new QVBoxLayout;
    auto* height_column = new QVBoxLayout;
    auto* gap_label_column = new QVBoxLayout;
    m_label_width = add_text_field(width_column, this, QStringLiteral("Ancho mm"), {}, "t_label_width");
    m_label_height = add_text_field(height_column, this, QStringLiteral("Alto mm"), {}, "t_label_height");
    m_label_gap = add_text_field(gap_label_column, this, QStringLiteral("Separación mm"), {}, "t_label_gap");
    m_label_width->setFixedWidth(110);
    m_label_height->setFixedWidth(110);
    m_label_gap->setFixedWidth(130);
    // Without stored numbers the label starts as 50 × 30 mm with a gap of 2 mm.
    m_label_width->setText(qs(text::format_general(stored.number("label_width_mm", 50.0))));
    m_label_height->setText(qs(text::format_general(stored.number("label_height_mm", 30.0))));
    m_label_gap->setText(qs(text::format_general(stored.number("label_gap_mm", 2.0))));
    size_row->addLayout(width_column);
    size_row->addLayout(height_column);
    size_row->addLayout(gap_label_column);
    size_row->addStretch(1);
    column->addLayout(size_row);
    m_manual_cut =
        make_switch(QStringLiteral("Corte manual / papel precortado"), this, velto::to_qcolor(palette.accent));
    m_manual_cut->setObjectName(QStringLiteral("sw_manual_cut"));
    m_manual_cut->setChecked(stored.flag("label_manual_cut"));
    column->addWidget(m_manual_cut);
    column->addWidget(
        weighted_text(QStringLiteral("Vista previa del texto autoajustado"), palette.text_muted, 11, 400, this));
    auto* white_box = new QFrame(this);
    white_box->setObjectName(QStringLiteral("label_preview_box"));
    // A label is printed black on white in either theme.
    velto::set_panel_look(white_box, "#FFFFFF", {}, 10);
    auto* white_layout = new QVBoxLayout(white_box);
    white_layout->setContentsMargins(12, 12, 12, 12);
    // The lines get a widget of their own, so update_label_preview can empty its layout without
    // touching the white box around it.
    m_label_preview = new QWidget(white_box);
    m_label_preview->setObjectName(QStringLiteral("label_preview"));
    auto* preview_lines = new QVBoxLayout(m_label_preview);
    preview_lines->setContentsMargins(0, 0, 0, 0);
    preview_lines->setSpacing(1);
    white_layout->addWidget(m_label_preview);
    column->addWidget(white_box);
}

void ThermalTab::connect_previews(Page& page)
{
    // This handler works on the two captured widgets alone, so each slider move changes the
    // percent text and the logo box together and leaves the label preview as it is.
    QObject::connect(m_thermal_logo,
        &QSlider::valueChanged,
        this,
        [label = m_thermal_logo_value, preview = m_thermal_logo_preview](int value) {
            label->setText(QStringLiteral("%1%").arg(value));
            size_thermal_preview(preview, value);
        });
    QObject::connect(
        m_label_profile, &QComboBox::currentIndexChanged, this, guarded(page, [this] { take_label_profile(); }));
    // textChanged also fires when code sets the text, unlike textEdited, which is why
    // take_label_profile blocks the fields while it fills them.
    for (QLineEdit* field : { m_label_width, m_label_height, m_label_gap }) {
        QObject::connect(field, &QLineEdit::textChanged, this, guarded(page, [this] { update_label_preview(); }));
    }
    QObject::connect(m_manual_cut, &QCheckBox::toggled, this, guarded(page, [this] { update_label_preview(); }));
    // Draws the first preview, since the fields were filled before their signals were connected.
    update_label_preview();
}

void ThermalTab::update_label_preview()
{
    // Combines a fresh snapshot of the store with the fields as they stand, so the preview follows
    // unsaved typing.
    const json::Object label_values = documents::current_label_values(m_prefs.snapshot(), label_fields());
    std::vector<std::string> lines;
    try {
        // Text that is still being typed may not make a valid label. An exception from here
        // becomes the preview's only line, so the user reads the reason in place of the label.
        lines = documents::label_preview_lines(label_values, m_currency);
    } catch (const std::exception& error) {
        lines = { error.what() };
    }
    QLayout* layout = m_label_preview->layout();
    // takeAt hands over the layout item, which does not own its widget, so both are deleted. The
    // loop ends when the layout is empty and takeAt returns null.
    while (QLayoutItem* child = layout->takeAt(0)) {
        delete child->widget();
        delete child;
    }
    for (const std::string& line : lines) {
        auto* text = new QLabel(qs(line), m_label_preview);
        velto::style_mono_text(text, "#101820", 11);
        layout->addWidget(text);
    }
}

/// A preset fills the size fields at once, the preview following once.
void ThermalTab::take_label_profile()
{
    // A choice that matches no preset leaves the size fields as they are, so the user can go on
    // from the current numbers.
    if (const hardware::LabelProfile* preset = hardware::find_label_profile(ss(dropdown_value(m_label_profile)))) {
        const std::initializer_list<QObject*> fields { m_label_width, m_label_height, m_label_gap, m_manual_cut };
        for (QObject* field : fields) {
            // Without the block, each changed field would redraw the preview at once, showing
            // mixes such as the new width with the old height. All four fields must be unblocked
            // again, or later typing would no longer update the preview.
            field->blockSignals(true);
        }
        m_label_width->setText(qs(text::format_general(preset->width_mm)));
        m_label_height->setText(qs(text::format_general(preset->height_mm)));
        m_label_gap->setText(qs(text::format_general(preset->gap_mm)));
        m_manual_cut->setChecked(preset->manual_cut);
        for (QObject* field : fields) {
            field->blockSignals(false);
        }
    }
    // Runs for unmatched choices too, because the profile key is itself one of the label fields.
    update_label_preview();
}

documents::LabelFields ThermalTab::label_fields() const
{
    // The values are matched by position: profile, width, height, gap, cut. The first four are all
    // strings, so swapping two of them would still compile.
    return documents::LabelFields { ss(dropdown_value(m_label_profile)),
        ss(m_label_width->text()),
        ss(m_label_height->text()),
        ss(m_label_gap->text()),
        m_manual_cut->isChecked() };
}

std::string ThermalTab::paper() const
{
    return ss(dropdown_value(m_receipt_width));
}

int ThermalTab::logo_percent() const
{
    // The slider's range keeps this between 20 and 95.
    return m_thermal_logo->value();
}

bool ThermalTab::receipt_manual_cut() const
{
    return m_receipt_manual_cut->isChecked();
}

std::string ThermalTab::feed_gap_text() const
{
    // Returned as typed, so the text may be empty or not a number; save refuses it when
    // read_feed_gap gives no value.
    return ss(m_receipt_gap->text());
}

void ThermalTab::fill(documents::SettingsForm& form) const
{
    // Only the receipt's paper, logo width and cut are set here. The dialog takes the feed gap and
    // the label fields through their own accessors, because both have to pass a check first.
    form.paper = paper();
    form.thermal_logo = logo_percent();
    form.receipt_manual_cut = receipt_manual_cut();
}

} // namespace qor::ui::facturas
