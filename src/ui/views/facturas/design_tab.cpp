/*
 * Builds the tab where the A4 invoice's font sizes and logo width are set with three sliders. The
 * sliders start from the given look and then hold the only current values: sizes() and fill() read
 * them on demand, and nothing is written back to the look. Moving the logo slider redraws the logo
 * and its pixel caption. Clicks on the two buttons are not handled here; the owner reaches the
 * buttons through the accessors.
 */
#include "ui/views/facturas/design_tab.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <string>

#include "ui/qt_text.hpp"
#include "ui/velto/controls.hpp"
#include "ui/velto/looks.hpp"
#include "ui/views/facturas/settings_fields_internal.hpp"

namespace qor::ui::facturas {

using velto::ButtonKind;
using velto::make_button;
using velto::make_text;

DesignTab::DesignTab(const InvoiceLook& look, const VeltoPalette& palette, QWidget* parent)
    : QWidget(parent)
{
    auto* design_column = new QVBoxLayout(this);
    m_header = make_slider(8, 24, 1, look.font_header, "sld_header", this);
    m_body = make_slider(8, 16, 1, look.font_body, "sld_body", this);
    m_logo = make_slider(40, 240, 10, look.logo_size, "sld_logo", this);
    design_column->addWidget(make_text(QStringLiteral("Encabezado"), this));
    design_column->addWidget(slider_row(m_header, QStringLiteral("%1 pts"), this));
    design_column->addWidget(make_text(QStringLiteral("Contenido"), this));
    design_column->addWidget(slider_row(m_body, QStringLiteral("%1 pts"), this));
    auto* logo_caption = new QHBoxLayout;
    logo_caption->addWidget(make_text(QStringLiteral("Tamaño del logo A4"), this));
    m_logo_value = weighted_text(QString(), palette.accent, 13, 700, this);
    m_logo_value->setObjectName(QStringLiteral("a4_logo_value"));
    // Taken from the slider rather than from the look, so the caption shows the value the slider
    // holds once its 40 to 240 range has been applied.
    m_logo_value->setText(QStringLiteral("%1 px").arg(m_logo->value()));
    logo_caption->addWidget(m_logo_value);
    logo_caption->addStretch(1);
    design_column->addLayout(logo_caption);
    design_column->addWidget(slider_row(m_logo, QStringLiteral("%1 px"), this));
    auto* upload_row = new QHBoxLayout;
    m_upload = make_button(QStringLiteral("Subir Logo"), ButtonKind::Elevated, "UPLOAD", {}, this);
    m_upload->setObjectName(QStringLiteral("btn_upload"));
    upload_row->addWidget(m_upload);
    m_logo_preview = new QLabel(this);
    m_logo_preview->setObjectName(QStringLiteral("img_logo_preview"));
    m_logo_preview->setAlignment(Qt::AlignCenter);
    // The first drawing is capped at 180 pixels: a logo size of 240 is shown 180 wide, one of 100
    // stays 100.
    show_logo_image(m_logo_preview, look.logo_path, std::min(180, look.logo_size));
    upload_row->addWidget(m_logo_preview);
    upload_row->addStretch(1);
    design_column->addLayout(upload_row);
    design_column->addWidget(divider(palette, this));
    m_preview = make_button(QStringLiteral("Vista previa A4"), ButtonKind::Filled, "PICTURE_AS_PDF_ROUNDED", {}, this);
    m_preview->setObjectName(QStringLiteral("btn_test_a4"));
    velto::style_filled_button(m_preview, palette.info, palette, velto::FilledSize::Action);
    design_column->addWidget(m_preview, 0, Qt::AlignLeft);
    design_column->addStretch(1);

    // Connected after the first values are set, so it runs only for later moves. With the tab as
    // context, the connection ends with the tab.
    QObject::connect(m_logo, &QSlider::valueChanged, this, [label = m_logo_value, image = m_logo_preview](int value) {
        // The path comes from the label, where show_logo_image leaves it, so a logo shown after
        // construction is kept when the slider moves.
        const std::string shown = ss(image->property("logo_path").toString());
        show_logo_image(image,
            shown.empty() ? std::nullopt : std::optional<std::string>(shown),
            documents::a4_logo_preview_width(value));
        label->setText(QStringLiteral("%1 px").arg(value));
    });
}

documents::InvoiceSizes DesignTab::sizes() const
{
    return documents::InvoiceSizes { static_cast<double>(m_header->value()),
        static_cast<double>(m_body->value()),
        static_cast<double>(m_logo->value()) };
}

// Writes just these three fields and leaves the rest of the form as the caller has it.
void DesignTab::fill(documents::SettingsForm& form) const
{
    form.header = m_header->value();
    form.body = m_body->value();
    form.logo = m_logo->value();
}

QPushButton* DesignTab::upload_button() const
{
    return m_upload;
}

QPushButton* DesignTab::preview_button() const
{
    return m_preview;
}

// A new logo must be put here through show_logo_image; a pixmap set directly would be replaced at
// the next slider move by the one from the stored path.
QLabel* DesignTab::logo_preview() const
{
    return m_logo_preview;
}

} // namespace qor::ui::facturas
