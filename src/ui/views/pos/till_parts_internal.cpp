#include "ui/views/pos/till_parts_internal.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "ui/velto/controls.hpp"
#include "ui/velto/icons.hpp"
#include "ui/velto/looks.hpp"
#include "ui/velto/styling.hpp"

namespace qor::ui::till {

QLabel* data_text(const QString& text, std::string_view color, int size, bool bold, QWidget* parent)
{
    return velto::set_text_look(new QLabel(text, parent), color, size, bold ? 700 : 400);
}

void set_total_look(QLabel* total, std::string_view color)
{
    velto::set_text_look(
        total, { .color = std::string(color), .size = 28, .weight = 800, .monospace = true, .see_through = false });
}

Field modern_input(const velto::VeltoPalette& palette,
    const char* name,
    const QString& label,
    std::string_view icon,
    std::optional<int> width,
    const QString& prefix,
    const QString& suffix,
    int height,
    int text_size)
{
    // The currency symbol and "%" are signs, not words: shown as they are.
    QWidget* container = velto::make_text_field({ label, {}, {}, prefix, suffix }, velto::FieldAffixes::AsData);
    QLineEdit* edit = velto::text_field_edit(container);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setFixedHeight(height);
    velto::set_field_look(edit,
        { .fill = palette.surface_high,
            .ink = palette.text,
            .border = palette.divider,
            .focus_border = palette.accent,
            .focus_fill = palette.surface,
            .text_size = text_size,
            .height = height });
    if (!icon.empty()) {
        edit->addAction(velto::make_icon(icon, velto::to_qcolor(palette.text_muted), 18), QLineEdit::LeadingPosition);
    }
    if (auto* shown = container->findChild<QLabel*>(QStringLiteral("field_label"))) {
        velto::set_text_look(shown, palette.text_muted, 11, 400);
    }
    if (width) {
        container->setFixedWidth(*width);
    }
    return { container, edit };
}

QComboBox* styled_dropdown(const velto::VeltoPalette& palette, QComboBox* dropdown, std::string_view background)
{
    velto::set_field_look(dropdown,
        { .fill = std::string(background),
            .ink = palette.text,
            .border = palette.divider,
            .focus_border = palette.accent,
            .padding_vertical = 8,
            .padding_horizontal = 8 });
    return dropdown;
}

} // namespace qor::ui::till
