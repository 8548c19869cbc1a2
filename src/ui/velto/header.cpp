#include "ui/velto/header.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/velto/components.hpp"
#include "ui/velto/controls.hpp"

namespace qor::ui::velto {

QHBoxLayout* screen_header(const HeaderSpec& spec, const VeltoPalette& palette, QWidget* parent)
{
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->addWidget(velto_icon(spec.icon, spec.color, palette, spec.icon_size, spec.box_size, parent));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = styled_text(spec.title, palette.text, spec.title_size, true, parent);
    if (!spec.title_name.isEmpty()) {
        title->setObjectName(spec.title_name);
    }
    titles->addWidget(title);
    if (!spec.subtitle.isEmpty()) {
        titles->addWidget(styled_text(spec.subtitle, palette.text_muted, spec.subtitle_size, false, parent));
    }
    header->addLayout(titles, 1);
    return header;
}

} // namespace qor::ui::velto
